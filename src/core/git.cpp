#include "core/git.hpp"

#include "platform/sys_path.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <set>

namespace sorv::core {
namespace {

using platform::SysError;

// The settings that keep git from starting any other program, in force on
// the command line (above every configuration file).
constexpr std::string_view kFixedSettings[] = {
    "core.fsmonitor=",
    "core.hooksPath=/dev/null",
    "core.pager=cat",
    "core.sshCommand=false",
    "core.askpass=",
    "core.editor=false",
    "protocol.ext.allow=never",
    "diff.external=",
    // A submodule's changes in the short form, read in this process: the
    // inline form runs `git diff` inside the submodule, and recursion runs
    // other commands there, each reading the submodule's own configuration.
    "diff.submodule=short",
    "submodule.recurse=false",
    // The user's attribute file could name drivers too; the repository's own
    // drivers are overridden by name (below).
    "core.attributesFile=/dev/null",
    "credential.helper=",
    "sequence.editor=false",
    "gpg.program=false",
    "gpg.ssh.program=false",
    "gpg.x509.program=false",
    "commit.gpgSign=false",
    "tag.gpgSign=false",
    "log.showSignature=false",
    // No background gc or maintenance child outliving the command.
    "gc.auto=0",
    "maintenance.auto=false",
};

// The search path the child gets: the absolute entries only, so that no
// program git starts by name (cat, false) is looked up in the workspace.
std::string absolute_entries(std::string_view search_path) {
  std::string out;
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t colon = search_path.find(':', start);
    if (colon == std::string_view::npos) colon = search_path.size();
    const std::string_view entry = search_path.substr(start, colon - start);
    if (!entry.empty() && entry.front() == '/') {
      if (!out.empty()) out += ':';
      out += entry;
    }
    start = colon + 1;
  }
  return out;
}

std::optional<std::string> real_path(std::string_view path) {
  const auto resolve = [](const char* p) { return ::realpath(p, nullptr); };
  std::unique_ptr<char, decltype(&std::free)> real(platform::with_sys_path(path, resolve), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The directory above `dir`, absolute, where git must stop looking for a
// repository.
std::optional<std::string> ceiling_of(std::string_view dir) {
  std::optional<std::string> real = real_path(dir);
  if (!real) return std::nullopt;
  std::string path = std::move(*real);
  const std::size_t slash = path.rfind('/');
  if (path == "/" || slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A configuration key "section.subsection.variable" split, the section and
// variable lower case as git lists them.
struct Key {
  std::string_view section, subsection, variable;
};
std::optional<Key> split_key(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  return Key{key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1)};
}

// The entries of a listing git wrote with -z, each ended by a NUL (the last
// one may lack it).
std::vector<std::string_view> nul_separated(std::string_view listing) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    entries.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// Overrides for every driver or program the listed configuration defines by
// name: filters do nothing, textconv passes the text through, external diff
// and merge drivers name no program (git reports the failure and runs
// nothing), remote programs are git's own.
std::vector<std::pair<std::string, std::string>> driver_overrides(std::string_view listing, std::string_view cat) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string_view key : nul_separated(listing)) {
    const auto parts = split_key(key);
    if (!parts) continue;
    const std::string name(key.substr(0, key.size() - parts->variable.size()));  // "section.sub."
    const auto& [section, sub, variable] = *parts;
    if (section == "filter" && (variable == "clean" || variable == "smudge" || variable == "process")) {
      out.emplace_back(key, "");
      out.emplace_back(name + "required", "false");
    } else if (section == "diff" && variable == "textconv") {
      out.emplace_back(key, cat);
    } else if ((section == "diff" && variable == "command") || (section == "merge" && variable == "driver")) {
      out.emplace_back(key, "");
    } else if (section == "remote" && variable == "uploadpack") {
      out.emplace_back(key, "git-upload-pack");
    } else if (section == "remote" && (variable == "receivepack")) {
      out.emplace_back(key, "git-receive-pack");
    }
  }
  return out;
}

// `command`, which lists what git found as `verb` ("config", "ls-files"),
// run to its end: a listing that did not exit with its output read whole
// may have left out what it was run to find, so it is an error, never an
// empty or failed listing.
std::expected<CommandOutput, SysError> run_whole(const PreparedCommand& command, std::string_view verb) {
  auto ran = run_prepared(command);
  if (!ran) return ran;
  if (auto how = unfinished(*ran))
    return std::unexpected(SysError::invalid_data("git " + std::string(verb) + ": " + *how));
  return ran;
}

// The paths of the gitlinks in an index listing ("ls-files -s -z").
std::vector<std::string_view> gitlinks(std::string_view listing) {
  std::vector<std::string_view> out;
  for (const std::string_view entry : nul_separated(listing)) {
    const std::size_t tab = entry.find('\t');
    if (entry.starts_with("160000 ") && tab != std::string_view::npos) out.push_back(entry.substr(tab + 1));
  }
  return out;
}

// `base` with `args` in `where`; in a submodule with the GIT_DIR git gives
// the command it runs there, so that the same configuration is read.
std::expected<CommandOutput, platform::SysError> run_in(const PreparedCommand& base, const std::string& where,
                                                        bool submodule, std::initializer_list<const char*> args) {
  PreparedCommand command = base;
  command.cwd = where;
  if (submodule) command.env.emplace_back("GIT_DIR", ".git");
  command.args.insert(command.args.end(), args.begin(), args.end());
  return run_whole(command, *args.begin());
}

// Collects the overrides for every configuration git reads while it runs a
// command: that of the repository, with its included and worktree files
// (`git config` reads them as every other command does), and that of each
// checked-out submodule, nested ones too, which the `git status` that git
// runs in there to see whether the submodule has changes reads. `git config`
// and `git ls-files` start nothing a configuration names.
struct DriverScan {
  const PreparedCommand& base;
  std::string cat;
  std::vector<std::pair<std::string, std::string>> overrides;
  std::set<std::string> seen;  // real paths of the submodules listed

  // False when git could not read the configuration at `where`.
  std::expected<bool, platform::SysError> repository(const std::string& where, bool submodule) {
    auto listed = run_in(base, where, submodule, {"config", "-z", "--name-only", "--list"});
    if (!listed) return std::unexpected(listed.error());
    if (!listed->success()) return false;
    auto found = driver_overrides(listed->out, cat);
    overrides.insert(overrides.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    // ":/" takes the whole index from a subdirectory too; the paths stay
    // relative to `where`.
    auto index = run_in(base, where, submodule, {"ls-files", "-s", "-z", "--", ":/"});
    if (!index) return std::unexpected(index.error());
    if (!index->success()) return true;
    for (std::string_view path : gitlinks(index->out)) {
      const std::string inside = where + "/" + std::string(path);
      struct stat st;
      if (platform::with_sys_path(inside + "/.git", [&](const char* p) { return ::stat(p, &st); }) != 0)
        continue;  // not checked out: git leaves it alone
      std::optional<std::string> real = real_path(inside);
      if (!real || !seen.insert(std::move(*real)).second) continue;
      if (auto nested = repository(inside, true); !nested) return std::unexpected(nested.error());
    }
    return true;
  }
};

SysError spawn_error(SysError error, std::string_view what) {
  error.message = std::string(what) + ": " + error.message;
  return error;
}

}  // namespace

std::optional<std::string> find_executable_on_path(std::string_view name, std::string_view search_path) {
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t colon = search_path.find(':', start);
    if (colon == std::string_view::npos) colon = search_path.size();
    const std::string_view entry = search_path.substr(start, colon - start);
    start = colon + 1;
    if (entry.empty() || entry.front() != '/') continue;
    std::string candidate(entry);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st;
    if (platform::with_sys_path(candidate, [&](const char* path) { return ::stat(path, &st); }) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return candidate;
  }
  return std::nullopt;
}

std::expected<PreparedCommand, SysError> run_git(std::string_view dir, std::span<const std::string> args) {
  const char* path = std::getenv("PATH");
  std::optional<std::string> git = path ? find_executable_on_path("git", path) : std::nullopt;
  if (!git)
    return std::unexpected(
        SysError{platform::ErrorKind::NotFound, 0, "git executable not found in an absolute PATH entry"});
  PreparedCommand command;
  command.program = std::move(*git);
  command.cwd = std::string(dir);
  // A repository's parts (a linked worktree's, a submodule's, alternates)
  // may lie in the temporary directory, where git's writes must reach them
  // rather than a copy of the run's own, and git names nothing there by its id.
  command.own_temp_dirs = false;
  command.args.emplace_back("--no-optional-locks");
  for (std::string_view setting : kFixedSettings) {
    command.args.emplace_back("-c");
    command.args.emplace_back(setting);
  }
  auto& env = command.env;
  env.emplace_back("PATH", absolute_entries(path));
  if (const char* home = std::getenv("HOME")) env.emplace_back("HOME", home);
  env.emplace_back("LC_ALL", "C");
  env.emplace_back("LANG", "C");
  env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
  env.emplace_back("GIT_CONFIG_SYSTEM", "/dev/null");
  env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  env.emplace_back("GIT_PAGER", "cat");
  env.emplace_back("GIT_ATTR_NOSYSTEM", "1");
  if (auto ceiling = ceiling_of(dir)) env.emplace_back("GIT_CEILING_DIRECTORIES", std::move(*ceiling));

  // What a configuration defines by name can only be overridden by name.
  // Keys go through the environment, not "-c", because a subsection may
  // hold "=", which "-c" would split at; the environment reaches the git
  // that runs in a submodule as well.
  DriverScan scan{command, find_executable_on_path("cat", env.front().second).value_or(""), {}, {}};
  auto listed = scan.repository(command.cwd, false);
  if (!listed) return std::unexpected(listed.error());
  // A configuration git refused, in a listing that ran to its exit, makes
  // git itself stop before any driver.
  if (*listed) {
    env.emplace_back("GIT_CONFIG_COUNT", std::to_string(scan.overrides.size()));
    for (std::size_t i = 0; i < scan.overrides.size(); ++i) {
      env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), scan.overrides[i].first);
      env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), scan.overrides[i].second);
    }
  }
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

std::optional<std::string> unfinished(const CommandOutput& output) {
  if (output.supervisor_lost) return "run lost";
  if (output.timed_out) return "timed out";
  if (output.signal) return "killed by signal " + std::to_string(*output.signal);
  if (output.output_cut_short) return "output cut short";
  if (!output.exit_code) return "no exit status";
  return std::nullopt;
}

std::expected<CommandOutput, SysError> read_git(std::string_view dir, std::span<const std::string> args) {
  auto command = run_git(dir, args);
  if (!command) return std::unexpected(command.error());
  return run_whole(*command, args.empty() ? std::string_view() : std::string_view(args.front()));
}

std::expected<CommandOutput, SysError> run_prepared(const PreparedCommand& command) {
  platform::ChildSpec spec = command;
  // A diff is wanted whole, however long.
  spec.output_cap = std::numeric_limits<std::size_t>::max();
  // No controlling terminal to prompt on.
  spec.new_session = true;
  auto ran = platform::run_child(spec);
  if (!ran) {
    // A name refused before any system call keeps its own text.
    if (ran.error().is(platform::ErrorKind::InvalidInput)) return std::unexpected(ran.error());
    return std::unexpected(spawn_error(ran.error(), "could not start " + command.program));
  }
  return std::move(*ran);
}

}  // namespace sorv::core
