#include "eval/evaluators.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>
#include <variant>

#include "base/expected.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/git.hpp"
#include "core/imports.hpp"
#include "eval/runner.hpp"
#include "json/record.hpp"
#include "platform/file_util.hpp"

namespace sorv::eval {
namespace {

namespace fs = std::filesystem;
using platform::Env;
using platform::File;
using platform::FileInfo;
using platform::FileType;
using platform::SysError;

using platform::FileId;

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(base::trim_white_space(base::lossy_utf8(bytes)));
}

// A text file's contents when it reads and is UTF-8.
std::optional<std::string> read_utf8(Env& env, const fs::path& path) {
  auto text = read_whole_file(path, env);
  if (!text || !base::check_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

template <class Check>
class Simple final : public Evaluator {
 public:
  explicit Simple(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  EvalResult evaluate(const EvalContext& ctx) const override { return Check{}(name_, ctx); }

 private:
  std::string_view name_;
};

// --- diff_nonempty -----------------------------------------------------------------

struct DiffNonempty {
  EvalResult operator()(std::string_view name, const EvalContext& ctx) const {
    const std::string& diff = ctx.reply.diff;
    if (!ctx.reply.empty_diff && !base::trim_white_space(base::lossy_utf8(diff)).empty()) {
      return EvalResult::pass(name, "captured " + std::to_string(diff.size()) + " bytes of diff");
    }
    return EvalResult::fail(name, "captured diff is empty (worker produced no edits)");
  }
};

// --- diff_applies ------------------------------------------------------------------

std::string does_not_exist(const fs::path& p) {
  return base::check_utf8(p.native()) ? "Path \"" + p.native() + "\" does not exist or you don't have access!"
                                      : "Path does not exist Or you don't have access!";
}

// A scratch directory of the checks: "sorv-eval-" and six alphanumerics,
// made with the sticky bit and no permission for anyone else. A workspace may
// hold the temporary directory (its tmp/), so a check's copy may lie inside
// the baseline it copies, and so may the copies of checks beside it, in this
// process or any other: none of them is part of the baseline, and a copy that
// walked into one would copy itself, level after level, or what another
// process is writing or removing. The bit is set by the mkdir that makes the
// directory, so it marks it from the moment it exists until it is gone, to
// every process; git never makes a directory with it, nor does anything the
// module writes in a workspace.
constexpr platform::TempNaming kScratchNaming{"sorv-eval-", "", false};
constexpr mode_t kScratchMode = S_ISVTX | 0700;

bool scratch_name(std::string_view name) { return platform::is_temp_name(name, kScratchNaming); }

bool is_scratch(std::string_view name, const FileInfo& info) {
  return info.type == FileType::Directory && !info.link && (info.mode & S_ISVTX) != 0 && (info.mode & 077) == 0 &&
         scratch_name(name);
}

// The copy of a baseline as git sees its work tree, which is what
// `git apply --check` reads there: the directories, files and symbolic links
// by the names the directories hold, whatever bytes those are. A link is
// copied as a link holding the same text, never followed, whether it leads
// out of the baseline, into it (a second name of one of its directories or
// files) or nowhere, so that a change beyond a link is refused as git
// refuses it, and a change of the link is judged against its text. Every name
// is opened from its directory's descriptor without following a link, and
// the open descriptor decides what is copied: nothing outside the baseline is
// opened, listed or read, however names are swapped meanwhile. A file keeps
// its permission bits and its holes, and the names of one file (hard links)
// stay names of one file, so a large file, sparse or named many times, is
// written once and only where it holds data.
//
// At the top, the baseline's own `.git` stays behind, whatever it is: a
// gitdir file or a link (a linked worktree, a submodule checkout), or a
// directory whose common directory lies elsewhere, would make the `git init`
// of the copy re-initialise another repository and rewrite its
// configuration. The check needs only the files; `git init` gives the copy a
// repository of its own.
//
// The destination, and every scratch directory of the checks, is left out
// wherever it lies in the baseline; so is a name of a scratch directory's
// form that is gone when the copy looks at it (removed since the listing).
class BaselineCopy {
 public:
  BaselineCopy(Env& env, FileId destination) : env_(env), destination_(destination) {}

  // Copies what is in the directory open as `from`, whose path is
  // `from_path`, into the directory open as `to`.
  std::expected<void, std::string> tree(const File& from, const fs::path& from_path, const File& to, bool top) {
    auto names = env_.list_dir_at(from, "");
    if (!names) return std::unexpected(platform::system_text(names.error()));
    for (const std::string& name : *names) {
      if (top && name == ".git") continue;
      SORV_TRY(entry(from, name, from_path / name, to));
    }
    return {};
  }

 private:
  std::expected<void, std::string> entry(const File& from, const std::string& name, const fs::path& source,
                                         const File& to) {
    auto lst = env_.stat_at(from, name, false);
    if (!lst) {
      if (gone_scratch(name, lst.error())) return {};
      return std::unexpected(does_not_exist(source));
    }
    if (is_scratch(name, *lst)) return {};
    if (lst->link) return as_system(copy_link(from, name, to));
    int flags = O_RDONLY | O_NOFOLLOW;
    if (lst->type == FileType::Directory) {
      flags |= O_DIRECTORY;
    } else if (lst->type == FileType::Regular) {
      flags |= O_NONBLOCK | O_NOCTTY;
    } else {
      return std::unexpected(not_a_file(source));
    }
    auto opened = env_.open_at(from, name, flags, 0);
    if (!opened) {
      if (gone_scratch(name, opened.error())) return {};
      return std::unexpected(platform::system_text(opened.error()));
    }
    const FileInfo st = SORV_TRY(as_system(env_.fstat(*opened)));
    if (st.type == FileType::Regular) return as_system(copy_file(*opened, st, to, name));
    if (st.type != FileType::Directory) return std::unexpected(not_a_file(source));
    if (st.id() == destination_ || is_scratch(name, st)) return {};
    if (auto made = env_.create_dir_at(to, name, 0777); !made && !made.error().is(platform::ErrorKind::AlreadyExists))
      return std::unexpected(platform::system_text(made.error()));
    const File into = SORV_TRY(as_system(env_.open_at(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0)));
    return tree(*opened, source, into, false);
  }

  // A name of a scratch directory's form, listed and gone since: one a check
  // beside the copy has removed.
  static bool gone_scratch(std::string_view name, const SysError& error) {
    return error.is(platform::ErrorKind::NotFound) && scratch_name(name);
  }

  // Copies the regular file open as `in`, described by `st`, to a new file
  // `name` in the directory `to`, or names there the copy already made of it.
  std::expected<void, SysError> copy_file(File& in, const FileInfo& st, const File& to, const std::string& name) {
    const std::string target = platform::join_path(to.path(), name);
    const FileId id = st.id();
    if (st.links > 1) {
      if (auto copied = copies_.find(id); copied != copies_.end()) return env_.link(copied->second, target);
    }
    File out = SORV_TRY(env_.open_at(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st.mode));
    SORV_TRY(platform::copy_file_data(env_, in, out, st.size));
    // The umask narrowed the bits at creation; the copy has the source's own.
    SORV_TRY(env_.chmod(out, st.mode));
    if (st.links > 1) copies_.emplace(id, target);
    return {};
  }

  std::expected<void, SysError> copy_link(const File& from, const std::string& name, const File& to) {
    const std::string text = SORV_TRY(env_.read_link_at(from, name));
    return env_.make_link_at(text, to, name);
  }

  static std::string not_a_file(const fs::path& p) { return "Path \"" + p.native() + "\" is not a file!"; }

  template <class T>
  static std::expected<T, std::string> as_system(std::expected<T, SysError> result) {
    if (!result) return std::unexpected(platform::system_text(result.error()));
    return std::move(*result);
  }
  static std::expected<void, std::string> as_system(std::expected<void, SysError> result) {
    if (!result) return std::unexpected(platform::system_text(result.error()));
    return {};
  }

  Env& env_;
  FileId destination_;
  // The copy made of each file with more than one name, by its identity.
  std::map<FileId, std::string> copies_;
};

}  // namespace

std::expected<void, std::string> copy_baseline(Env& env, const fs::path& baseline, const fs::path& to) {
  auto st = env.stat(baseline.native());
  if (!st) return std::unexpected(does_not_exist(baseline));
  if (st->type != FileType::Directory) {
    return std::unexpected(base::check_utf8(baseline.native())
                               ? "Path \"" + baseline.native() + "\" is not a directory!"
                               : std::string("Path is not a directory!"));
  }
  // The baseline itself is where the caller says, links and all; only what
  // lies inside it is copied.
  auto from = env.open(baseline.native(), O_RDONLY | O_DIRECTORY, 0);
  if (!from) return std::unexpected(platform::system_text(from.error()));
  auto into = env.open(to.native(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!into) return std::unexpected(platform::system_text(into.error()));
  auto into_info = env.fstat(*into);
  if (!into_info) return std::unexpected(platform::system_text(into_info.error()));
  return BaselineCopy(env, into_info->id()).tree(*from, baseline, *into, true);
}

namespace {

// `text` as the info/attributes of the repository `git init` made in `dir`.
std::expected<void, SysError> write_attributes(Env& env, const std::string& dir, std::string_view text) {
  const std::string info = dir + "/.git/info";
  SORV_TRY(env.create_dirs(info, 0777));
  File out = SORV_TRY(env.open(info + "/attributes", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
  return platform::write_all(env, out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A private scratch directory, removed with everything in it, and marked as
// one for every copy while it exists.
class TempDir {
 public:
  static std::expected<TempDir, std::string> create(Env& env) {
    std::error_code ec;
    fs::path asked = fs::temp_directory_path(ec);
    if (ec) asked = "/tmp";
    asked = fs::absolute(asked, ec);
    if (ec) return std::unexpected(path_text(asked) + ": " + platform::os_error_text(ec.value()));
    // Where others may move what lies in the temporary directory, or in any
    // directory on the way to it, the scratch directory could be exchanged
    // for one of the caller's (or another user's), which the check would
    // fill and remove with all it holds: it goes in /tmp then, and nowhere
    // where names hold on the way to neither. Judged on what the walk opened.
    std::optional<std::string> base_dir;
    std::string open_to_others;  // where names do not hold on the way to `asked`, and why
    for (const fs::path& candidate : {asked, fs::path("/tmp")}) {
      auto walked = platform::walk_where_names_hold(env, candidate.native());
      if (!walked) return std::unexpected(path_text(candidate) + ": " + platform::system_text(walked.error()));
      if (walked->holds()) {
        base_dir = std::move(walked->path);
        break;
      }
      if (!open_to_others.empty()) continue;
      open_to_others = walked->stopped_at.empty()
                           ? "it " + platform::why_names_do_not_hold(walked->info)
                           : "'" + base::lossy_utf8(walked->stopped_at) + "' on the way to it " + walked->why;
    }
    if (!base_dir) {
      return std::unexpected(path_text(asked) + ": " + open_to_others +
                             ", so a scratch directory made there could be moved; nor does /tmp keep what is made "
                             "in it");
    }
    auto made = platform::create_temp_dir(env, *base_dir, kScratchNaming.prefix, kScratchMode);
    if (!made) return std::unexpected(platform::system_text(made.error()));
    TempDir dir(env, fs::path(std::move(*made)));
    // Unmarked, it would be copied by the checks of other processes whose
    // baseline holds it; a file system that drops the bit fails the check.
    auto info = env.lstat(dir.path_.native());
    if (!info) return std::unexpected(platform::system_text(info.error()));
    if (!is_scratch(dir.path_.filename().native(), *info)) {
      return std::unexpected(path_text(dir.path_) + ": the file system does not keep the sticky bit that marks it");
    }
    return dir;
  }
  TempDir(TempDir&& other) noexcept : env_(other.env_), path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (!path_.empty()) platform::remove_tree(env_, path_.native());
  }
  const fs::path& path() const { return path_; }

 private:
  TempDir(Env& env, fs::path p) : env_(env), path_(std::move(p)) {}
  Env& env_;
  fs::path path_;
};

// The settings of the clone that decide what `git apply` accepts and name
// no program: carried to the check in the copy, so that its verdict is the
// one git gives in the clone.
struct CloneSettings {
  std::vector<std::string> config;  // "key=value", or "key" for a bare true
  std::string attributes;           // the copy's info/attributes
};

constexpr std::string_view kApplyKeys[] = {
    "core.autocrlf",   "core.eol",        "core.safecrlf",    "core.filemode",          "core.symlinks",
    "core.ignorecase", "core.whitespace", "apply.whitespace", "apply.ignorewhitespace",
};

// What git skips of an attribute file, as git does: a file this large, a
// line this long.
constexpr std::uint64_t kAttributeFileLimit = std::uint64_t{100} << 20;
constexpr std::size_t kAttributeLineLimit = 2048;

// The command the check stands for, in the clone and in its copy.
const std::array<std::string, 3> kApplyArgs = {"apply", "--check", "--ignore-space-change"};

// An attribute file as git reads it: nothing where it is missing, not a
// regular file, or too large to be read; through a final link only where
// `follow` (git reads the work tree's own files without following one).
std::expected<std::string, std::string> read_attribute_file(Env& env, const fs::path& path, bool follow) {
  auto file = env.open(path.native(), O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW), 0);
  if (!file) {
    if (file.error().is(platform::ErrorKind::NotFound)) return {};
    return std::unexpected(path_text(path) + ": " + platform::system_text(file.error()));
  }
  auto info = env.fstat(*file);
  if (!info) return std::unexpected(path_text(path) + ": " + platform::system_text(info.error()));
  if (info->type != FileType::Regular || info->size >= kAttributeFileLimit) return {};
  auto text = platform::read_open_regular_file(env, *file, *info, kAttributeFileLimit);
  if (!text) return std::unexpected(path_text(path) + ": " + platform::system_text(text.error()));
  return std::move(*text);
}

// The clone's settings, read through the hardened runner in the baseline:
// those of its repository and worktree (with what they include), not the
// user's or the system's, which no check reads. A baseline outside any
// repository has none; a configuration git refuses fails the check, as it
// fails git in the clone. `copy` is the copy of the baseline's work tree.
std::expected<CloneSettings, std::string> clone_settings(Env& env, const fs::path& baseline, const fs::path& copy) {
  CloneSettings out;
  const std::array<std::string, 4> list_args = {"config", "-z", "--show-scope", "--list"};
  auto listed = core::read_git(baseline.native(), list_args);
  if (!listed) return std::unexpected(platform::os_error_text(listed.error()));
  if (!listed->success()) return std::unexpected("git config failed: " + trimmed_lossy(listed->err));
  // Each entry: the scope, NUL, the key, then a newline and the value unless
  // the key stands alone, NUL.
  const std::string_view listing = listed->out;
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t scope_end = listing.find('\0', at);
    if (scope_end == std::string_view::npos) break;
    std::size_t end = listing.find('\0', scope_end + 1);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view scope = listing.substr(at, scope_end - at);
    const std::string_view entry = listing.substr(scope_end + 1, end - scope_end - 1);
    at = end + 1;
    if (scope != "local" && scope != "worktree") continue;
    const std::string_view key = entry.substr(0, entry.find('\n'));
    const auto wanted = [&](std::string_view k) { return base::ascii_iequals(key, k); };
    if (!std::any_of(std::begin(kApplyKeys), std::end(kApplyKeys), wanted)) continue;
    std::string setting(entry);
    if (const std::size_t newline = setting.find('\n'); newline != std::string::npos) setting[newline] = '=';
    out.config.push_back(std::move(setting));
  }

  // Git reads the whole configuration before the patch, and stops at a value
  // it refuses, in any key, carried or not: the command itself, given no
  // patch, says whether it can run in the clone.
  std::vector<std::string> probe_args(kApplyArgs.begin(), kApplyArgs.end());
  probe_args.emplace_back("--allow-empty");
  auto probed = core::read_git(baseline.native(), probe_args);
  if (!probed) return std::unexpected(platform::os_error_text(probed.error()));
  if (!probed->success()) return std::unexpected("git apply failed: " + trimmed_lossy(probed->err));

  const std::array<std::string, 3> path_args = {"rev-parse", "--git-path", "info/attributes"};
  auto where = core::read_git(baseline.native(), path_args);
  if (!where) return std::unexpected(platform::os_error_text(where.error()));
  if (!where->success()) return out;  // no repository, no attributes of its own
  std::string_view named = where->out;
  if (named.ends_with('\n')) named.remove_suffix(1);
  const fs::path path = named.starts_with('/') ? fs::path(named) : baseline / named;
  const std::string text = SORV_TRY(read_attribute_file(env, path, true));
  if (text.empty()) return out;
  // The macros of the work tree's top-level attributes, which the copy holds
  // as they are, may be used there. Those the copy's file cannot give (a
  // link, say), git in the copy does not read either.
  const std::string top_level = read_attribute_file(env, copy / ".gitattributes", false).value_or(std::string());
  out.attributes = apply_attributes(text, top_level);
  return out;
}

struct DiffApplies {
  EvalResult operator()(std::string_view name, const EvalContext& ctx) const {
    std::string diff = ctx.reply.diff;
    std::string_view label = "captured diff";
    if (ctx.reply.raw_emission) {
      if (auto raw = diff_from_raw_emission(*ctx.reply.raw_emission)) {
        diff = std::move(*raw);
        label = "raw emission";
      }
    }
    if (base::trim_white_space(base::lossy_utf8(diff)).empty()) return EvalResult::fail(name, "no diff to apply");
    auto temp = TempDir::create(*ctx.env);
    if (!temp) return EvalResult::fail(name, "tempdir: " + temp.error());
    if (auto copied = copy_baseline(*ctx.env, ctx.baseline, temp->path()); !copied) {
      return EvalResult::fail(name, "copy baseline: copy " + path_text(ctx.baseline) + " -> " +
                                        path_text(temp->path()) + ": " + base::lossy_utf8(copied.error()));
    }
    auto settings = clone_settings(*ctx.env, ctx.baseline, temp->path());
    if (!settings) return EvalResult::fail(name, "clone settings: " + base::lossy_utf8(settings.error()));
    const std::string dir = temp->path().native();
    const std::array<std::string, 4> init_args = {"init", "-q", "-b", "main"};
    auto init = core::run_git(dir, init_args);
    if (!init) return EvalResult::fail(name, "git init: " + platform::os_error_text(init.error()));
    auto inited = run_child(*init);
    if (!inited) return EvalResult::fail(name, "git init: " + platform::os_error_text(inited.error()));
    if (!inited->success()) {
      return EvalResult::fail(name, "git init: git init failed: " + base::lossy_utf8(inited->err));
    }
    if (!settings->attributes.empty()) {
      if (auto written = write_attributes(*ctx.env, dir, settings->attributes); !written)
        return EvalResult::fail(name, "clone settings: " + platform::system_text(written.error()));
    }
    // The clone's settings on the command line: above what `git init` wrote
    // for the copy's file system, and gone with the command.
    std::vector<std::string> apply_args;
    for (const std::string& setting : settings->config) {
      apply_args.emplace_back("-c");
      apply_args.push_back(setting);
    }
    apply_args.insert(apply_args.end(), kApplyArgs.begin(), kApplyArgs.end());
    auto apply = core::run_git(dir, apply_args);
    if (!apply) return EvalResult::fail(name, "spawn git apply: " + platform::os_error_text(apply.error()));
    ChildSpec spec = std::move(*apply);
    spec.input = diff;
    auto applied = run_child(spec);
    if (!applied) return EvalResult::fail(name, "spawn git apply: " + platform::os_error_text(applied.error()));
    // Git that stops reading the diff and exits with a failure (a setting it
    // refuses, say) cuts the write short: its status and words say why.
    const bool git_refused =
        applied->input_error && applied->input_error->code == EPIPE && applied->exit_code.value_or(0) != 0;
    if (applied->input_error && !git_refused) {
      return EvalResult::fail(name, "write diff to git apply: " + platform::os_error_text(*applied->input_error));
    }
    if (applied->success()) return EvalResult::pass(name, "git apply --check accepted the " + std::string(label));
    return EvalResult::fail(
        name, "git apply --check rejected the " + std::string(label) + ": " + trimmed_lossy(applied->err));
  }
};

// --- rust_compiles, tests_pass -----------------------------------------------------

std::expected<ChildResult, SysError> run_cargo(const EvalContext& ctx, std::string_view subcommand) {
  ChildSpec spec;
  spec.program = "cargo";
  spec.args = {std::string(subcommand), "--quiet", "--manifest-path", (ctx.workspace / "Cargo.toml").native()};
  spec.env = current_environment();
  set_env(spec.env, "CARGO_TARGET_DIR", (ctx.workspace / "target").native());
  // Cargo runs where the caller does, and works in the workspace, which
  // the run must see whole wherever it lies.
  spec.shared_dirs = {ctx.workspace.native()};
  return run_child(spec);
}

std::optional<EvalResult> rust_preconditions(std::string_view name, const EvalContext& ctx) {
  if (!ctx.test_case.is_rust()) return EvalResult::skip(name, "non-Rust case \u2014 skipped");
  const fs::path manifest = ctx.workspace / "Cargo.toml";
  if (!ctx.env->stat(manifest.native())) return EvalResult::fail(name, "no Cargo.toml at " + path_text(manifest));
  return std::nullopt;
}

EvalResult cargo_result(std::string_view name, std::string_view what, const std::expected<ChildResult, SysError>& ran) {
  if (!ran) return EvalResult::fail(name, "invoke cargo: " + platform::os_error_text(ran.error()));
  if (ran->success()) return EvalResult::pass(name, "cargo " + std::string(what) + " succeeded");
  return EvalResult::fail(name, "cargo " + std::string(what) + " failed: " + trimmed_lossy(ran->err));
}

struct RustCompiles {
  EvalResult operator()(std::string_view name, const EvalContext& ctx) const {
    if (auto early = rust_preconditions(name, ctx)) return std::move(*early);
    return cargo_result(name, "check", run_cargo(ctx, "check"));
  }
};

// Whether what a search for a test met says only that nothing there can be
// read as one: a name gone, one that is not a directory, or not a file that
// can be read, or one this user may not read. Any other failure (no memory,
// no descriptor, the disk's error) leaves the search unfinished.
bool holds_nothing_to_read(const SysError& error) {
  if (error.is(platform::ErrorKind::NotFound) || error.is(platform::ErrorKind::InvalidData)) return true;
  switch (error.code) {
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case EACCES:
    case EPERM:
    case ENXIO: return true;
    default: return false;
  }
}

// Where a search for a test could not go on, and why.
struct SearchError {
  fs::path at;
  SysError error;
};

// Whether a ".rs" file below `dir` holds "#[test]", in depth-first order;
// a link to a directory is not entered. What holds nothing to read is
// passed over; any other failure ends the search.
std::expected<bool, SearchError> find_test(Env& env, const fs::path& dir) {
  auto names = env.list_dir(dir.native(), "");
  if (!names) {
    if (holds_nothing_to_read(names.error())) return false;
    return std::unexpected(SearchError{dir, std::move(names.error())});
  }
  for (const std::string& name : *names) {
    const fs::path p = dir / name;
    auto lst = env.lstat(p.native());
    if (!lst && !holds_nothing_to_read(lst.error())) return std::unexpected(SearchError{p, std::move(lst.error())});
    if (lst && lst->type == FileType::Directory) {
      if (auto found = find_test(env, p); !found || *found) return found;
      continue;
    }
    if (p.extension() != ".rs") continue;
    auto text = read_whole_file(p, env);
    if (!text) {
      if (holds_nothing_to_read(text.error())) continue;
      return std::unexpected(SearchError{p, std::move(text.error())});
    }
    if (base::check_utf8(*text) && text->find("#[test]") != std::string::npos) return true;
  }
  return false;
}

struct TestsPass {
  EvalResult operator()(std::string_view name, const EvalContext& ctx) const {
    if (auto early = rust_preconditions(name, ctx)) return std::move(*early);
    // A search that could not finish is no verdict: a crate with tests
    // would pass unrun.
    auto found = find_test(*ctx.env, ctx.workspace / "src");
    if (found && !*found) found = find_test(*ctx.env, ctx.workspace / "tests");
    if (!found) {
      return EvalResult::fail(name, "search for #[test] at " + path_text(found.error().at) + ": " +
                                        platform::os_error_text(found.error().error));
    }
    if (!*found) return EvalResult::skip(name, "no #[test] found \u2014 skipped");
    return cargo_result(name, "test", run_cargo(ctx, "test"));
  }
};

// --- pattern_match -----------------------------------------------------------------

RE2::Options quiet_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

struct PatternMatch {
  EvalResult operator()(std::string_view name, const EvalContext& ctx) const {
    const auto& patterns = ctx.test_case.expected_patterns;
    if (patterns.empty()) return EvalResult::pass(name, "no expected_patterns configured");
    std::vector<std::unique_ptr<RE2>> compiled;
    for (const std::string& p : patterns) {
      auto re = std::make_unique<RE2>(p, quiet_options());
      if (!re->ok()) return EvalResult::fail(name, "invalid pattern '" + p + "': " + re->error());
      compiled.push_back(std::move(re));
    }
    std::size_t matched = 0;
    for (const auto& re : compiled) matched += RE2::PartialMatch(ctx.reply.diff, *re) ? 1 : 0;
    const std::size_t n = compiled.size();
    if (matched == 0)
      return EvalResult::fail(name, "no expected pattern matched the diff (tried " + std::to_string(n) + ")");
    return EvalResult{std::string(name), true, double(matched) / double(n),
                      std::to_string(matched) + "/" + std::to_string(n) + " patterns matched", false};
  }
};

// --- python_imports ----------------------------------------------------------------

constexpr std::array<std::string_view, 6> kSkippedDirs = {"venv",   ".venv",       ".git",
                                                          "target", "__pycache__", "node_modules"};

void crawl(Env& env, const fs::path& root, const fs::path& dir, std::set<FileId>& entered,
           std::vector<std::pair<std::string, std::string>>& out) {
  auto names = env.list_dir(dir.native(), "");
  if (!names) return;
  for (const std::string& name : *names) {
    const fs::path path = dir / name;
    if (auto st = env.stat(path.native()); st && st->type == FileType::Directory) {
      if (std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end()) continue;
      if (!entered.insert(st->id()).second) continue;
      crawl(env, root, path, entered, out);
      continue;
    }
    if (path.extension() != ".py") continue;
    if (auto text = read_utf8(env, path)) out.emplace_back(path_text(path.lexically_relative(root)), std::move(*text));
  }
}

struct PythonImports {
  EvalResult operator()(std::string_view name, const EvalContext& ctx) const {
    if (!base::ascii_iequals(ctx.test_case.language, "python"))
      return EvalResult::skip(name, "non-Python case \u2014 skipped");
    const fs::path surface_path = ctx.test_case.case_dir / "python_surface.json";
    auto surface_text = read_utf8(*ctx.env, surface_path);
    if (!surface_text) return EvalResult::skip(name, "no python_surface.json \u2014 module check skipped");
    auto declared = parse_python_surface(*surface_text);
    if (!declared) return EvalResult::fail(name, "invalid " + path_text(surface_path) + ": " + declared.error());
    std::set<std::string, std::less<>> known(python_standard_modules().begin(), python_standard_modules().end());
    known.insert(declared->begin(), declared->end());

    auto files = crawl_python_files(ctx.workspace, *ctx.env);
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (files.empty()) return EvalResult::pass(name, "no Python files in output");
    std::size_t total = 0, resolved = 0;
    std::vector<std::string> fabricated;
    for (const auto& [path, text] : files) {
      for (const core::ImportRecord& import : core::extract_imports(text)) {
        ++total;
        if (module_is_known(import.module, known)) {
          ++resolved;
        } else {
          fabricated.push_back(path + ":" + std::to_string(import.line) + " `" + import.module + "`");
        }
      }
    }
    if (total == 0) return EvalResult::pass(name, "no imports to resolve");
    if (fabricated.empty()) {
      return EvalResult::pass(
          name, std::to_string(resolved) + "/" + std::to_string(total) + " imports resolve to real modules");
    }
    std::string list;
    for (const std::string& f : fabricated) list += (list.empty() ? "" : ", ") + f;
    return EvalResult{std::string(name), false, double(resolved) / double(total),
                      std::to_string(fabricated.size()) + " fabricated module import(s) [module-level/crawl]: " + list,
                      false};
  }
};

// --- output_matches ----------------------------------------------------------------

struct Trim {};
struct Collapse {};
struct TrailingNewline {};
struct Numeric {};
struct Extract {
  std::shared_ptr<RE2> re;
};
using Step = std::variant<Trim, Collapse, TrailingNewline, Numeric, Extract>;

std::string apply_step(const Step& step, std::string_view text) {
  if (std::holds_alternative<Trim>(step)) return std::string(base::trim_white_space(text));
  if (std::holds_alternative<Collapse>(step)) return collapse_whitespace(text);
  if (std::holds_alternative<TrailingNewline>(step)) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
  }
  if (const auto* extract = std::get_if<Extract>(&step)) {
    const RE2& re = *extract->re;
    if (re.NumberOfCapturingGroups() < 1) return std::string(text);
    re2::StringPiece groups[2];
    if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups, 2) || groups[1].data() == nullptr) {
      return std::string(text);
    }
    return std::string(groups[1]);
  }
  return std::string(text);  // numeric_tolerance changes the comparison, not the text
}

std::optional<double> parse_number(std::string_view text) {
  text = base::trim_white_space(text);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // from_chars also reads "nan(chars)"; only the plain words count.
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  return value;
}

struct OutputMatches {
  EvalResult operator()(std::string_view name, const EvalContext& ctx) const {
    const TestCase& c = ctx.test_case;
    if (!c.expected_output) return EvalResult::pass(name, "no expected_output configured");
    if (!c.output_match) return EvalResult::pass(name, "no [output_match] configured");
    const OutputMatch& match = *c.output_match;
    if (match.run.empty()) return EvalResult::fail(name, "[output_match].run is empty");
    RunSpec spec;
    spec.timeout_ms = match.timeout_ms;
    spec.command = match.run;
    spec.cwd = ctx.workspace.native();
    const RunOutcome outcome = run_with_timeout(spec);
    if (outcome.timed_out) {
      return EvalResult::fail(name, "run timed out after " + std::to_string(match.timeout_ms.value_or(0)) +
                                        " ms: " + quoted_list(match.run));
    }
    if (outcome.exit_code != 0) {
      const std::string status = outcome.exit_code ? "Some(" + std::to_string(*outcome.exit_code) + ")" : "None";
      return EvalResult::fail(name, "run exited with " + status +
                                        " (stderr: " + std::string(base::trim_white_space(outcome.stderr_text)) + ")");
    }
    auto [warnings, matched] = normalize_and_compare(outcome.stdout_text, *c.expected_output, match);
    std::string w;
    if (!warnings.empty()) {
      w = " (normalize warnings: ";
      for (std::size_t i = 0; i < warnings.size(); ++i) w += (i ? "; " : "") + warnings[i];
      w += ")";
    }
    if (matched) return EvalResult::pass(name, "stdout matched expected_output" + w);
    return EvalResult::fail(name, "stdout != expected_output (" + std::to_string(outcome.stdout_text.size()) + " vs " +
                                      std::to_string(c.expected_output->size()) + " bytes)" + w);
  }
};

}  // namespace

// --- registry ----------------------------------------------------------------------

EvaluatorHandle evaluator_by_name(std::string_view name) {
  if (name == kDiffNonempty) return std::make_shared<Simple<DiffNonempty>>(kDiffNonempty);
  if (name == kDiffApplies) return std::make_shared<Simple<DiffApplies>>(kDiffApplies);
  if (name == kRustCompiles) return std::make_shared<Simple<RustCompiles>>(kRustCompiles);
  if (name == kTestsPass) return std::make_shared<Simple<TestsPass>>(kTestsPass);
  if (name == kPatternMatch) return std::make_shared<Simple<PatternMatch>>(kPatternMatch);
  if (name == kPythonImports) return std::make_shared<Simple<PythonImports>>(kPythonImports);
  if (name == kOutputMatches) return std::make_shared<Simple<OutputMatches>>(kOutputMatches);
  return nullptr;
}

std::vector<EvaluatorHandle> default_evaluators() {
  std::vector<EvaluatorHandle> out;
  for (std::string_view name :
       {kDiffNonempty, kDiffApplies, kRustCompiles, kTestsPass, kPatternMatch, kPythonImports}) {
    out.push_back(evaluator_by_name(name));
  }
  return out;
}

// --- pieces ------------------------------------------------------------------------

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = base::next_code_point(text, i);
    if (base::is_white_space(c)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.append(text.substr(start, i - start));
      in_run = false;
    }
  }
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + base::debug_quoted(items[i]);
  return out + "]";
}

std::pair<std::vector<std::string>, bool> normalize_and_compare(std::string_view actual, std::string_view expected,
                                                                const OutputMatch& match) {
  std::vector<std::string> warnings;
  std::vector<Step> steps;
  bool numeric = false;
  for (const std::string& n : match.normalize) {
    if (n == "trim") {
      steps.emplace_back(Trim{});
    } else if (n == "collapse_whitespace") {
      steps.emplace_back(Collapse{});
    } else if (n == "trailing_newline") {
      steps.emplace_back(TrailingNewline{});
    } else if (n == "numeric_tolerance") {
      steps.emplace_back(Numeric{});
      numeric = true;
    } else if (n == "regex_extract") {
      if (!match.extract_pattern) {
        warnings.emplace_back("regex_extract: no extract_pattern configured; skipped");
        continue;
      }
      auto re = std::make_shared<RE2>(*match.extract_pattern, quiet_options());
      if (!re->ok()) {
        warnings.push_back("regex_extract: invalid pattern " + base::debug_quoted(*match.extract_pattern) + ": " +
                           re->error());
        continue;
      }
      steps.emplace_back(Extract{std::move(re)});
    } else {
      warnings.push_back("unknown normalize strategy " + base::debug_quoted(n) + "; skipped");
    }
  }
  std::string a(actual), e(expected);
  for (const Step& step : steps) {
    a = apply_step(step, a);
    e = apply_step(step, e);
  }
  if (numeric) {
    const auto x = parse_number(a);
    const auto y = parse_number(e);
    if (x && y) return {std::move(warnings), std::abs(*x - *y) <= match.epsilon.value_or(1e-9)};
  }
  return {std::move(warnings), a == e};
}

std::vector<std::pair<std::string, std::string>> crawl_python_files(const std::filesystem::path& root, Env& env) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<FileId> entered;
  if (auto st = env.stat(root.native())) entered.insert(st->id());
  crawl(env, root, root, entered, out);
  return out;
}

bool module_is_known(std::string_view module, const std::set<std::string, std::less<>>& known) {
  for (std::size_t dot = 0;; ++dot) {
    dot = module.find('.', dot);
    if (known.contains(module.substr(0, dot))) return true;
    if (dot == std::string_view::npos) return false;
  }
}

const std::vector<std::string_view>& python_standard_modules() {
  static const std::vector<std::string_view> modules = {
      "__future__", "__main__", "abc",     "argparse",    "asyncio",   "base64",  "collections",
      "contextlib", "copy",     "csv",     "dataclasses", "datetime",  "decimal", "enum",
      "functools",  "glob",     "hashlib", "io",          "itertools", "json",    "logging",
      "math",       "os",       "pathlib", "random",      "re",        "shutil",  "subprocess",
      "sys",        "tempfile", "time",    "typing",      "unittest",  "uuid",    "warnings"};
  return modules;
}

namespace {

// python_surface.json: what else it holds is no concern of the evaluator.
struct PythonSurface {
  std::vector<std::string> modules;
  static constexpr auto kFields = std::tuple{base::field<&PythonSurface::modules>("modules")};
};

constexpr auto kPythonSurfaceShape =
    json::shape_of<PythonSurface>("struct PythonSurface", {.skip_unknown_keys = true, .fields_have_defaults = true});

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_python_surface(std::string_view text) {
  PythonSurface surface;
  auto read = json::read_document(text, [&](json::Reader& reader) -> std::expected<void, json::Error> {
    return json::read_declared(reader, kPythonSurfaceShape, surface,
                               [&](std::vector<std::string>& modules, const auto&) -> std::expected<void, json::Error> {
                                 return json::read_array(reader, [&]() -> std::expected<void, json::Error> {
                                   auto s = reader.read_string();
                                   if (!s) return std::unexpected(std::move(s.error()));
                                   modules.emplace_back(*s);
                                   return {};
                                 });
                               });
  });
  if (!read) return std::unexpected(read.error().display());
  return std::move(surface.modules);
}

std::optional<std::string> diff_from_raw_emission(std::string_view raw) {
  std::string_view t = raw;
  while (!t.empty() && t.front() == '\n') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  std::string candidate;
  if (t.size() >= 3 && t.starts_with("```")) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= t.size();) {
      std::size_t end = t.find('\n', start);
      if (end == std::string_view::npos) end = t.size();
      std::string_view line = t.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      start = end + 1;
    }
    lines.erase(lines.begin());
    if (!lines.empty() && base::trim_white_space(lines.back()) == "```") lines.pop_back();
    for (std::size_t i = 0; i < lines.size(); ++i)
      candidate += std::string(lines[i]) + (i + 1 < lines.size() ? "\n" : "");
    candidate += '\n';
  } else {
    candidate = std::string(raw);
  }
  const std::size_t first = candidate.find_first_not_of("\r\n");
  candidate.erase(0, first == std::string::npos ? candidate.size() : first);
  const bool header = candidate.starts_with("--- ") || candidate.find("\n--- ") != std::string::npos;
  const bool plus = candidate.find("\n+++ ") != std::string::npos;
  const bool hunk = candidate.find("\n@@ ") != std::string::npos || candidate.find("@@ -") != std::string::npos;
  if (!(header && plus && hunk)) return std::nullopt;
  if (!candidate.ends_with('\n')) candidate += '\n';
  return candidate;
}

namespace {

constexpr std::string_view kBlank = " \t\r\n";

// The C-quoted text at the start of `line`, as git reads a quoted pattern:
// the text and where the quote ends, or nothing where git would take the
// pattern unquoted.
std::optional<std::pair<std::string, std::size_t>> unquoted(std::string_view line) {
  std::string out;
  for (std::size_t i = 1; i < line.size();) {
    const char c = line[i++];
    if (c == '"') return std::pair{std::move(out), i};
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i == line.size()) return std::nullopt;
    const char e = line[i++];
    constexpr std::string_view kEscapes = "abfnrtv\\\"", kMeanings = "\a\b\f\n\r\t\v\\\"";
    if (const std::size_t at = kEscapes.find(e); at != std::string_view::npos) {
      out += kMeanings[at];
    } else if (e >= '0' && e <= '3' && i + 1 < line.size() && line[i] >= '0' && line[i] <= '7' && line[i + 1] >= '0' &&
               line[i + 1] <= '7') {
      out += static_cast<char>(((e - '0') << 6) | ((line[i] - '0') << 3) | (line[i + 1] - '0'));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A pattern written so that git reads it back as `pattern`.
std::string quoted_pattern(std::string_view pattern) {
  const bool plain =
      pattern.find_first_of(kBlank) == std::string_view::npos && !pattern.starts_with('"') && !pattern.starts_with('#');
  if (plain) return std::string(pattern);
  std::string out = "\"";
  for (const char c : pattern) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool attribute_name_valid(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.starts_with("builtin_")) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
  });
}

// The attribute a state sets ("text", "-text", "!text", "eol=crlf").
std::string_view state_attribute(std::string_view state) {
  std::string_view name = state.substr(0, state.find('='));
  if (name.starts_with('-') || name.starts_with('!')) name.remove_prefix(1);
  return name;
}

// One line of an attribute file as git splits it: the pattern (or "[attr]"
// and a macro's name) and the states. Nothing for a line git skips: a blank
// one, a comment, or one with a name git refuses.
struct AttributeLine {
  bool macro = false;
  std::string pattern;  // the macro's name for a macro
  std::vector<std::string_view> states;
};

std::optional<AttributeLine> attribute_line(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  if (line.size() >= kAttributeLineLimit) return std::nullopt;
  const std::size_t first = line.find_first_not_of(kBlank);
  if (first == std::string_view::npos || line[first] == '#') return std::nullopt;
  line.remove_prefix(first);
  AttributeLine out;
  std::string_view states;
  if (auto quoted = line.starts_with('"') ? unquoted(line) : std::nullopt) {
    out.pattern = std::move(quoted->first);
    states = line.substr(quoted->second);
  } else {
    const std::size_t end = std::min(line.find_first_of(kBlank), line.size());
    out.pattern = std::string(line.substr(0, end));
    states = line.substr(end);
  }
  constexpr std::string_view kMacro = "[attr]";
  if (out.pattern.size() > kMacro.size() && out.pattern.starts_with(kMacro)) {
    std::string_view name = std::string_view(out.pattern).substr(kMacro.size());
    name.remove_prefix(std::min(name.find_first_not_of(kBlank), name.size()));
    name = name.substr(0, name.find_first_of(kBlank));
    if (!attribute_name_valid(name)) return std::nullopt;
    out.macro = true;
    out.pattern = std::string(name);
  } else if (out.pattern.empty() || out.pattern.starts_with('!')) {
    return std::nullopt;  // git ignores negative patterns
  }
  for (std::size_t at = states.find_first_not_of(kBlank); at != std::string_view::npos;
       at = states.find_first_not_of(kBlank, at)) {
    const std::size_t end = std::min(states.find_first_of(kBlank, at), states.size());
    const std::string_view state = states.substr(at, end - at);
    if (!attribute_name_valid(state_attribute(state))) return std::nullopt;
    out.states.push_back(state);
    at = end;
  }
  return out;
}

}  // namespace

namespace {

// The lines git reads of an attribute file.
std::vector<AttributeLine> attribute_lines(std::string_view text) {
  if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  std::vector<AttributeLine> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (auto line = attribute_line(text.substr(at, end - at))) lines.push_back(std::move(*line));
    at = end + 1;
  }
  return lines;
}

bool decides_the_check(std::string_view attribute) {
  return attribute == "text" || attribute == "eol" || attribute == "crlf" || attribute == "whitespace" ||
         attribute == "ident";
}

}  // namespace

std::string apply_attributes(std::string_view text, std::string_view top_level) {
  const std::vector<AttributeLine> lines = attribute_lines(text);
  // Whether a macro's expansion applies to a path is decided by the first
  // state of the macro itself that git meets for it, set, unset, unspecified
  // or given a value, whichever file defines the macro: the built-in
  // `binary`, which a definition of either file replaces, or one of them.
  std::set<std::string, std::less<>> macros = {"binary"};
  const std::vector<AttributeLine> top = attribute_lines(top_level);
  for (const std::vector<AttributeLine>* file : {&lines, &top}) {
    for (const AttributeLine& line : *file) {
      if (line.macro) macros.insert(line.pattern);
    }
  }
  std::string out;
  for (const AttributeLine& line : lines) {
    std::string states;
    for (const std::string_view state : line.states) {
      const std::string_view attribute = state_attribute(state);
      if (decides_the_check(attribute)) {
        (states += ' ') += state;
      } else if (macros.contains(attribute)) {
        // Only a set macro expands: a value decides no more than
        // "unspecified" does, and names nothing.
        const bool value = !state.starts_with('-') && !state.starts_with('!') && state.find('=') != state.npos;
        (states += value ? " !" : " ") += value ? attribute : state;
      }
    }
    // A macro stays defined, with what it sets of the above, so that a use
    // of it in the work tree's attributes means the same.
    if (line.macro) {
      out += "[attr]" + line.pattern + states + "\n";
    } else if (!states.empty()) {
      out += quoted_pattern(line.pattern) + states + "\n";
    }
  }
  return out;
}

}  // namespace sorv::eval
