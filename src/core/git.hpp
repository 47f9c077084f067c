// `git` inside workspaces that a model has just written to, hardened so that
// nothing the workspace or the user's configuration names is run: no hooks,
// filter, textconv, external diff or merge drivers, fsmonitor, pager, editor,
// askpass, credential helper, ssh command or ext transport.
//
// `run_git` prepares the command; `run_prepared` runs it under the platform's
// child runner, with the prepared environment only, standard input from
// /dev/null, standard output and error captured whole, no other inherited
// descriptor, and in a session of its own, so it has no controlling terminal;
// nothing it starts outlives the run or its caller.
#pragma once

#include "platform/child_process.hpp"
#include "platform/sys_error.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorv::core {

// A command ready to run: `program` an absolute path, `env` the whole
// environment, in order; what the platform's child runner takes.
using PreparedCommand = platform::ChildSpec;

// What a run gave, as every child the module starts reports it: the output,
// and the exit code or the signal that ended it.
using CommandOutput = platform::ChildResult;

// The first "<entry>/<name>" of the absolute entries of `search_path` (split
// at ':') that is a regular file with an execute bit, following symbolic
// links; relative and empty entries are never searched.
std::optional<std::string> find_executable_on_path(std::string_view name, std::string_view search_path);

// `git` with the hardening options, then `args`, in `dir`. Reads PATH now;
// fails with a not-found error when no absolute PATH entry holds git. The
// configuration `git` would read in `dir` is listed first (by running `git
// config`, which runs nothing the configuration names), with that of every
// checked-out submodule, nested ones too, where git runs itself to see whether
// a submodule has changes; every filter, diff and merge driver and remote
// program they define is overridden as well, in the command and in the git
// it runs inside a submodule. A listing that did not exit with its output
// whole (lost, timed out, killed, cut short) fails the command ("git config:
// run lost", ...); one git ran and refused leaves the configuration to git,
// which then stops before any driver.
std::expected<PreparedCommand, platform::SysError> run_git(std::string_view dir, std::span<const std::string> args);

// Runs the command to its end and collects its output. Blocks the calling
// thread; fails only when the child cannot be started.
std::expected<CommandOutput, platform::SysError> run_prepared(const PreparedCommand& command);

// How a run ended that did not exit with its output read to the end ("run
// lost", "timed out", "killed by signal N", "output cut short"); nothing for
// one that did, the only kind whose status and output tell what git found.
std::optional<std::string> unfinished(const CommandOutput& output);

// `git args...` in `dir` through `run_git` and `run_prepared`, for a command
// whose output is read as what git found: a run that did not exit with its
// output whole fails ("git <args[0]>: run lost", ...). One that exited is
// returned, whatever its status.
std::expected<CommandOutput, platform::SysError> read_git(std::string_view dir, std::span<const std::string> args);

}  // namespace sorv::core
