#include "tools/workspace.hpp"

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "platform/beneath.hpp"
#include "platform/file_util.hpp"

#include <fcntl.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace sorv::tools {

namespace {

using platform::Env;
using platform::File;
using platform::SysError;

ToolsError os_error(const SysError& error) { return ToolsError::os(platform::errno_of(error)); }

std::expected<File, ToolsError> os_result(std::expected<File, SysError> opened) {
  if (!opened) return std::unexpected(os_error(opened.error()));
  return std::move(*opened);
}

std::string refusal(std::string_view rel, std::string_view why) { return ToolsError::refusal(rel, why).message; }

ToolsError link_escape(std::string_view rel) {
  return {refusal(rel, "path escapes the workspace through a symbolic link")};
}

ToolsError inside_git(std::string_view rel) { return {refusal(rel, "path is inside the repository's .git directory")}; }

ToolsError cannot_write(std::string_view rel, const platform::SysError& error) {
  return {"cannot write '" + std::string(rel) + "': " + platform::os_error_text(error)};
}

// A directory the write needed could not be made (a read-only mount, a full
// disk): which one, and for which file.
ToolsError cannot_create_dir(std::string_view rel, std::string_view dir, const platform::SysError& error) {
  return {"cannot write '" + std::string(rel) + "': cannot create directory '" + std::string(dir) +
          "': " + platform::os_error_text(error)};
}

using platform::path_names;

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

bool names_git(const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), ".git") != names.end();
}

std::string read_refusal(std::string_view shown, std::string_view why) {
  return "refusing to read '" + std::string(shown) + "': " + std::string(why);
}

// "file too large: {size} bytes (max {limit})"; a size of 0 stands for one
// found past the limit only while it was read.
std::string too_large(std::uint64_t size, std::uint64_t limit) {
  const std::string shown = size == 0 ? "more than " + std::to_string(limit) : std::to_string(size);
  return "file too large: " + shown + " bytes (max " + std::to_string(limit) + ")";
}

// Why a bounded read took nothing.
struct Unread {
  enum class Why : std::uint8_t { System, NotRegular, TooLarge } why;
  int code = 0;            // System: the errno
  std::uint64_t size = 0;  // TooLarge: the size the metadata gave, 0 when the file grew past the limit
};

ToolsError unread_error(const Unread& unread, std::string_view shown, std::uint64_t limit) {
  switch (unread.why) {
    case Unread::Why::System: return ToolsError::os(unread.code);
    case Unread::Why::NotRegular: return {read_refusal(shown, "not a regular file")};
    case Unread::Why::TooLarge: break;
  }
  return {read_refusal(shown, too_large(unread.size, limit))};
}

// An open that failed: a socket, or a device without a driver, cannot be
// opened at all, and is still only not a regular file.
Unread open_failure(const SysError& error) {
  if (error.code == ENXIO) return {Unread::Why::NotRegular};
  return {Unread::Why::System, platform::errno_of(error)};
}

// The file open (read-only, non-blocking), read only when it is a regular
// file of at most `limit` bytes: type and size are taken from the
// descriptor, and no more than `limit` and one byte are read, whatever the
// size said. A directory is EISDIR, as reading it would say.
std::expected<std::string, Unread> read_capped(Env& env, File file, std::uint64_t limit) {
  auto info = env.fstat(file);
  if (!info) return std::unexpected(Unread{Unread::Why::System, platform::errno_of(info.error())});
  if (info->type == platform::FileType::Directory) return std::unexpected(Unread{Unread::Why::System, EISDIR});
  if (info->type != platform::FileType::Regular) return std::unexpected(Unread{Unread::Why::NotRegular});
  if (info->size > limit) return std::unexpected(Unread{Unread::Why::TooLarge, 0, info->size});
  auto bytes = platform::read_open_regular_file(env, file, *info, limit);
  if (!bytes) {
    if (bytes.error() == platform::SysError::too_large(limit)) return std::unexpected(Unread{Unread::Why::TooLarge});
    return std::unexpected(Unread{Unread::Why::System, platform::errno_of(bytes.error())});
  }
  return std::move(*bytes);
}

bool is_valid_utf8(std::string_view text) { return base::check_utf8(text).has_value(); }

}  // namespace

// ---------------------------------------------------------------------------
// Shared rules

bool is_skipped_entry(std::string_view name) {
  if (name.empty()) return false;
  return name.front() == '.' || name == "node_modules" || name == "target";
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::expected<void, ToolsError> check_workspace_relative(std::string_view rel) {
  // The system would see the name only up to the NUL: "..\0" as "..".
  if (rel.find('\0') != std::string_view::npos)
    return std::unexpected(ToolsError{refusal(rel, "path contains a NUL byte")});
  bool escapes = rel.starts_with('/');
  for (const auto& name : path_names(rel)) escapes = escapes || name == "..";
  if (escapes)
    return std::unexpected(ToolsError{refusal(rel, "path escapes the workspace (absolute or `..` component)")});
  return {};
}

std::expected<void, ToolsError> check_writable_relative(std::string_view rel) {
  SORV_TRY(check_workspace_relative(rel));
  if (names_git(path_names(rel))) return std::unexpected(inside_git(rel));
  return {};
}

std::string normal_relative(std::string_view rel) { return join_names(path_names(rel)); }

// ---------------------------------------------------------------------------
// Reading

std::expected<std::string, ToolsError> read_text_file(const std::string& path, Env& env) {
  // Non-blocking, so that a FIFO put in the file's place cannot stall the open.
  auto file = env.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  auto bytes = file ? read_capped(env, std::move(*file), kMaxReadBytes) : std::unexpected(open_failure(file.error()));
  if (!bytes) {
    const Unread& unread = bytes.error();
    if (unread.why == Unread::Why::TooLarge && unread.size != 0)
      return std::unexpected(ToolsError{too_large(unread.size, kMaxReadBytes)});
    return std::unexpected(unread_error(unread, path, kMaxReadBytes));
  }
  if (auto valid = base::check_utf8(*bytes); !valid)
    return std::unexpected(ToolsError{"file is not valid UTF-8: " + valid.error().display()});
  return std::move(*bytes);
}

// ---------------------------------------------------------------------------
// Searching

namespace {

struct Search {
  Env& env;
  const RE2& regex;
  platform::Root root;
  std::vector<platform::FileId> ancestors;
  std::vector<Hit> hits;

  bool full() const { return hits.size() >= kMaxHits; }

  // Passes over what read_text_file refuses.
  void search_file(File file, const std::string& path) {
    auto bytes = read_capped(env, std::move(file), kMaxReadBytes);
    if (!bytes || !is_valid_utf8(*bytes)) return;
    std::uint64_t number = 0;
    for (std::string_view line : split_lines(*bytes)) {
      ++number;
      if (full()) return;
      if (RE2::PartialMatch(line, regex)) hits.push_back(Hit{path, std::string(line), number});
    }
  }

  // `dir` is open on the directory `path` names, at `names` below the root.
  // Each entry is judged by what opening it gave, never by an earlier look
  // at its name.
  std::expected<void, ToolsError> search_dir(const File& dir, const std::string& path,
                                             const std::vector<std::string>& names) {
    if (full()) return {};
    auto listed = env.list_dir_at(dir, "");
    if (!listed) return std::unexpected(os_error(listed.error()));
    std::vector<std::string>& entries = *listed;
    std::sort(entries.begin(), entries.end());
    for (const auto& name : entries) {
      if (full()) break;
      if (is_skipped_entry(name)) continue;
      auto lst = env.stat_at(dir, name, false);
      if (!lst) continue;
      // A FIFO, a device or a socket is not even opened.
      if (!lst->link && lst->type == platform::FileType::Other) continue;
      std::vector<std::string> entry_names;
      auto opened =
          platform::open_beneath(env, root, dir, names, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, &entry_names);
      if (!opened) {
        // An unreadable directory fails the search, as one that cannot be
        // listed does; a link leading out, or anything else, is passed over.
        if (!lst->link && lst->type == platform::FileType::Directory && !platform::turned_away(opened.error()))
          return std::unexpected(os_error(opened.error()));
        continue;
      }
      auto st = env.fstat(*opened);
      if (!st) continue;
      const std::string entry_path = platform::join_path(path, name);
      if (st->type == platform::FileType::Directory) {
        const platform::FileId id = st->id();
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
        ancestors.push_back(id);
        auto searched = search_dir(*opened, entry_path, entry_names);
        ancestors.pop_back();
        if (!searched) return searched;
      } else if (st->type == platform::FileType::Regular) {
        search_file(std::move(*opened), entry_path);
      }
    }
    return {};
  }
};

}  // namespace

std::expected<std::vector<Hit>, ToolsError> search_workspace(std::string_view pattern, const std::string& root,
                                                             Env& env) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMaxMem);
  const RE2 regex(pattern, options);
  if (!regex.ok()) {
    if (regex.error_code() == RE2::ErrorPatternTooLarge)
      return std::unexpected(ToolsError{"invalid regex: Compiled regex exceeds size limit of " +
                                        std::to_string(kRegexMaxMem) + " bytes."});
    return std::unexpected(ToolsError{"invalid regex: " + regex.error()});
  }
  auto dir = env.open(root, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(os_error(dir.error()));
  auto st = env.fstat(*dir);
  if (!st) return std::unexpected(os_error(st.error()));
  Search search{env, regex, {*dir, st->id()}, {st->id()}, {}};
  if (auto done = search.search_dir(*dir, root, {}); !done) return std::unexpected(done.error());
  return std::move(search.hits);
}

// ---------------------------------------------------------------------------
// Writing

struct Workspace::State {
  Env& env;
  File root;
  platform::FileId root_id;
  platform::Root beneath() const { return {root, root_id}; }
  // Directories (below the root, links followed) already swept of abandoned
  // temporary files.
  std::set<std::string> swept;
};

Workspace::Workspace(std::unique_ptr<State> state) : state_(std::move(state)) {}
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;
Workspace::~Workspace() = default;

namespace {

// Where a relative path leads: its directory, opened, and its last name.
struct Place {
  File dir;
  std::string name;
  std::vector<std::string> resolved;  // the directory's path below the root, links followed
  bool parent_missing = false;        // only without `create`
  // Directories made on the way, innermost last: (the directory holding it, its name).
  std::vector<std::pair<File, std::string>> created;
};

void remove_created(Env& env, std::vector<std::pair<File, std::string>>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) (void)env.remove_dir_at(it->first, it->second);
}

bool is_errno(const std::expected<File, SysError>& opened, int code) { return !opened && opened.error().code == code; }

// Walks the directories of `rel` from the root into `place`, the way every
// tool opens below a root (platform/beneath.hpp); with `create`, missing
// directories are made.
std::expected<void, ToolsError> walk_to(Env& env, platform::Root root, std::string_view rel, bool create,
                                        Place& place) {
  SORV_TRY(check_writable_relative(rel));
  std::vector<std::string> names = path_names(rel);
  if (names.empty()) return std::unexpected(ToolsError::os(EISDIR));
  place.name = names.back();
  names.pop_back();
  platform::BeneathWalk walk(env, root);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto entered = walk.enter(name);
    if (!entered && entered.error().code == ENOENT) {
      if (!create) {
        place.parent_missing = true;
        place.resolved = walk.names();
        place.resolved.insert(place.resolved.end(), names.begin() + static_cast<std::ptrdiff_t>(i), names.end());
        place.dir = SORV_TRY(os_result(walk.take_dir()));
        return {};
      }
      // The directory a new one is made in is kept open, to remove it from
      // there should the write fail.
      File holder = SORV_TRY(os_result(env.duplicate(walk.dir())));
      if (auto made = env.create_dir_at(holder, name, 0777); made) {
        place.created.emplace_back(std::move(holder), name);
      } else if (!made.error().is(platform::ErrorKind::AlreadyExists)) {
        std::vector<std::string> shown = walk.names();
        shown.push_back(name);
        return std::unexpected(cannot_create_dir(rel, join_names(shown), made.error()));
      }
      entered = walk.enter(name);
    }
    if (!entered) {
      if (entered.error().code == EXDEV) return std::unexpected(link_escape(rel));
      return std::unexpected(os_error(entered.error()));
    }
    if (names_git(walk.names())) return std::unexpected(inside_git(rel));
  }
  place.resolved = walk.names();
  place.dir = SORV_TRY(os_result(walk.take_dir()));
  return {};
}

// walk_to, which leaves no directory it made behind when it fails.
std::expected<Place, ToolsError> locate(Env& env, platform::Root root, std::string_view rel, bool create) {
  Place place;
  if (auto walked = walk_to(env, root, rel, create, place); !walked) {
    remove_created(env, place.created);
    return std::unexpected(walked.error());
  }
  return place;
}

// Where a final link leads: nothing for a dangling link or a missing name;
// a refusal when it leaves the root.
struct Final {
  bool exists = false;
  bool link = false;
  bool is_dir = false;
  mode_t mode = 0;
  std::string resolved;  // the file's path below the root
};

std::expected<Final, ToolsError> inspect_final(Env& env, const Place& place, platform::Root root,
                                               std::string_view rel) {
  Final out;
  std::vector<std::string> resolved = place.resolved;
  resolved.push_back(place.name);
  out.resolved = join_names(resolved);
  if (place.parent_missing) return out;
  auto lst = env.stat_at(place.dir, place.name, false);
  if (!lst) {
    if (lst.error().code == ENOENT) return out;
    return std::unexpected(os_error(lst.error()));
  }
  if (!lst->link) {
    out.exists = true;
    out.is_dir = lst->type == platform::FileType::Directory;
    out.mode = lst->mode;
    return out;
  }
  out.link = true;
  // Dangling, wherever it points: the link itself is what gets replaced.
  if (auto any = env.open_at(place.dir, place.name, O_PATH, 0); !any && any.error().code == ENOENT) return out;
  platform::BeneathWalk walk(env, root, place.dir, place.resolved);
  auto target = walk.open(place.name, O_PATH);
  if (!target) {
    if (target.error().code == EXDEV) return std::unexpected(link_escape(rel));
    if (target.error().code == ENOENT) return out;
    return std::unexpected(os_error(target.error()));
  }
  std::vector<std::string> names = walk.names();
  if (walk.final_name() != ".") names.push_back(walk.final_name());
  if (names_git(names)) return std::unexpected(inside_git(rel));
  auto st = env.fstat(*target);
  if (!st) return std::unexpected(os_error(st.error()));
  out.exists = true;
  out.is_dir = st->type == platform::FileType::Directory;
  out.mode = st->mode;
  out.resolved = join_names(names);
  return out;
}

// Temporary files of the writes: a dot, the target's name and a dot, random
// characters, ".sorv-tmp". The target's name keeps the names of two targets
// apart in a listing; the random characters keep them apart in any case.
constexpr platform::TempNaming kTempNaming{".", kTempSuffix, true};

// A temporary file written and waiting to be renamed over its target. Its
// descriptor holds the lock that tells sweeps its writer is alive: it is
// closed only after the temporary name is gone.
struct Staged {
  Place place;
  File temp;
  std::string temp_name;
};

// The directories made on the way to a file stay only once its temporary
// file is written: a write that fails takes them away again.
std::expected<Staged, ToolsError> stage_in(Env& env, Place& place, platform::Root root, std::string_view rel,
                                           std::span<const std::string_view> contents, std::set<std::string>& swept) {
  const Final final = SORV_TRY(inspect_final(env, place, root, rel));
  if (final.is_dir) return std::unexpected(ToolsError::os(EISDIR));
  const bool keep_mode = final.exists && !final.link;
  // What killed writers left here goes before this writer adds its own.
  if (swept.insert(join_names(place.resolved)).second)
    platform::sweep_abandoned_temp_files_at(env, place.dir, kTempNaming);
  const mode_t mode = keep_mode ? final.mode : 0666;
  auto temp = platform::create_temp_file_at(env, place.dir, mode, kTempNaming, place.name + ".");
  if (!temp) return std::unexpected(cannot_write(rel, temp.error()));
  Staged staged{{}, std::move(temp->file), std::move(temp->name)};
  auto fail = [&](const SysError& error) -> std::expected<Staged, ToolsError> {
    (void)env.remove_at(place.dir, staged.temp_name);
    return std::unexpected(cannot_write(rel, error));
  };
  // The umask applied at creation must not narrow a kept mode.
  if (keep_mode) {
    if (auto changed = env.chmod(staged.temp, mode); !changed) return fail(changed.error());
  }
  if (auto written = platform::write_all_pieces(env, staged.temp, contents); !written) return fail(written.error());
  // A write error the file system defers to the close (NFS) shows on closing
  // any descriptor of the file; the lock stays with the one kept.
  auto copy = env.duplicate(staged.temp);
  if (!copy) return fail(copy.error());
  if (auto closed = env.close(*copy); !closed) return fail(closed.error());
  staged.place = std::move(place);
  return staged;
}

std::expected<Staged, ToolsError> stage(Env& env, platform::Root root, std::string_view rel,
                                        std::span<const std::string_view> contents, std::set<std::string>& swept) {
  Place place = SORV_TRY(locate(env, root, rel, true));
  auto staged = stage_in(env, place, root, rel, contents, swept);
  if (!staged) remove_created(env, place.created);
  return staged;
}

}  // namespace

std::expected<Workspace, ToolsError> Workspace::open(const std::string& root, bool create, Env& env) {
  const std::string path = root.empty() ? std::string(".") : root;
  auto dir = env.open(path, O_RDONLY | O_DIRECTORY, 0);
  if (is_errno(dir, ENOENT) && create) {
    // A file in the way of the root is a directory missing, as the open
    // below would say.
    if (auto made = env.create_dirs(path, 0777); !made)
      return std::unexpected(
          made.error().is(platform::ErrorKind::AlreadyExists)
              ? ToolsError::os(ENOTDIR)
              : ToolsError{"cannot create directory '" + path + "': " + platform::os_error_text(made.error())});
    dir = env.open(path, O_RDONLY | O_DIRECTORY, 0);
  }
  if (!dir) return std::unexpected(os_error(dir.error()));
  auto st = env.fstat(*dir);
  if (!st) return std::unexpected(os_error(st.error()));
  return Workspace(std::make_unique<State>(State{env, std::move(*dir), st->id(), {}}));
}

std::expected<std::string, ToolsError> Workspace::resolve(std::string_view rel) const {
  const Place place = SORV_TRY(locate(state_->env, state_->beneath(), rel, false));
  return SORV_TRY(inspect_final(state_->env, place, state_->beneath(), rel)).resolved;
}

std::expected<std::optional<ExistingFile>, ToolsError> Workspace::read_existing(std::string_view rel) const {
  Env& env = state_->env;
  const Place place = SORV_TRY(locate(env, state_->beneath(), rel, false));
  const Final final = SORV_TRY(inspect_final(env, place, state_->beneath(), rel));
  if (!final.exists) return std::nullopt;
  if (final.is_dir) return std::unexpected(ToolsError::os(EISDIR));
  // The name may have turned into a link since it was looked at: what opens
  // decides, and it opens only below the root.
  platform::BeneathWalk walk(env, state_->beneath(), place.dir, place.resolved);
  auto file = walk.open(place.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) {
    if (file.error().code == EXDEV) return std::unexpected(link_escape(rel));
    return std::unexpected(unread_error(open_failure(file.error()), rel, kMaxPatchTargetBytes));
  }
  auto bytes = read_capped(env, std::move(*file), kMaxPatchTargetBytes);
  if (!bytes) return std::unexpected(unread_error(bytes.error(), rel, kMaxPatchTargetBytes));
  if (!is_valid_utf8(*bytes)) return std::unexpected(ToolsError{"stream did not contain valid UTF-8"});
  return ExistingFile{std::move(*bytes), final.mode};
}

std::expected<void, ToolsError> Workspace::write(std::string_view rel, std::string_view contents) const {
  Env& env = state_->env;
  Staged staged = SORV_TRY(stage(env, state_->beneath(), rel, std::span(&contents, 1), state_->swept));
  const File& dir = staged.place.dir;
  if (auto renamed = env.rename_at(dir, staged.temp_name, staged.place.name); !renamed) {
    (void)env.remove_at(dir, staged.temp_name);
    remove_created(env, staged.place.created);
    return std::unexpected(cannot_write(rel, renamed.error()));
  }
  return {};
}

std::expected<void, ToolsError> Workspace::write_together(std::span<const FileWrite> writes) const {
  Env& env = state_->env;
  std::vector<Staged> staged;
  staged.reserve(writes.size());
  auto discard_from = [&](std::size_t first) {
    for (std::size_t i = first; i < staged.size(); ++i) (void)env.remove_at(staged[i].place.dir, staged[i].temp_name);
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) remove_created(env, it->place.created);
  };
  for (const FileWrite& w : writes) {
    auto one = stage(env, state_->beneath(), w.rel, w.contents, state_->swept);
    if (!one) {
      discard_from(0);
      return std::unexpected(one.error());
    }
    staged.push_back(std::move(*one));
  }
  for (std::size_t i = 0; i < staged.size(); ++i) {
    auto renamed = env.rename_at(staged[i].place.dir, staged[i].temp_name, staged[i].place.name);
    if (renamed) continue;
    // Best effort: put back what the files held before this call.
    for (std::size_t j = 0; j < i; ++j) {
      if (writes[j].previous) {
        (void)write(writes[j].rel, *writes[j].previous);
      } else {
        (void)env.remove_at(staged[j].place.dir, staged[j].place.name);
      }
    }
    discard_from(i);
    return std::unexpected(cannot_write(writes[i].rel, renamed.error()));
  }
  return {};
}

std::expected<void, ToolsError> write_atomic(const std::string& root, std::string_view rel, std::string_view contents,
                                             Env& env) {
  SORV_TRY(check_workspace_relative(rel));
  const Workspace workspace = SORV_TRY(Workspace::open(root, true, env));
  return workspace.write(rel, contents);
}

std::expected<std::vector<std::string>, ToolsError> apply_whole_files(
    const std::string& workspace, std::span<const std::pair<std::string, std::string>> entries, Env& env) {
  std::vector<std::string> written;
  if (entries.empty()) return written;
  std::optional<Workspace> opened;
  for (const auto& [rel, contents] : entries) {
    SORV_TRY(check_workspace_relative(rel));
    if (!opened) opened.emplace(SORV_TRY(Workspace::open(workspace, true, env)));
    SORV_TRY(opened->write(rel, contents));
    written.push_back(rel);
  }
  return written;
}

}  // namespace sorv::tools
