// `git` inside workspaces that a model has just written to, hardened so that
// nothing the workspace or the user's configuration names is run: no hooks,
// filter, textconv, external diff or merge drivers, fsmonitor, pager, editor,
// askpass, credential helper, ssh command or ext transport.
//
// `run_git` prepares the command; `run_prepared` runs it as a child with
// the prepared environment only, standard input from /dev/null, standard
// output and error captured, no other inherited descriptor, and in a session
// of its own, so it has no controlling terminal.
#pragma once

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

struct PreparedCommand {
  std::string program;            // an absolute path
  std::vector<std::string> args;  // without the program itself
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment, in order
};

struct CommandOutput {
  // The exit status, or minus the signal number that ended the child.
  int status = 0;
  std::string out;
  std::string err;

  bool success() const { return status == 0; }
};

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
// it runs inside a submodule.
std::expected<PreparedCommand, platform::SysError> run_git(std::string_view dir, std::span<const std::string> args);

// Runs the command to its end and collects its output. Blocks the calling
// thread; fails only when the child cannot be started or waited for.
std::expected<CommandOutput, platform::SysError> run_prepared(const PreparedCommand& command);

}  // namespace sorv::core
