#include "tools/workspace.hpp"

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "platform/file_util.hpp"
#include "platform/sys_path.hpp"
#include "platform/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace sorv::tools {

namespace {

using Fd = platform::UniqueFd;

using platform::with_sys_path;

// Every system call of this file takes its names through these, as a
// SysPath: a name cut at a NUL would be another file, so it fails with EINVAL
// instead, like any name the system refuses.
int open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
  return with_sys_path(name, [&](const char* path) {
    int fd;
    do fd = ::openat(dir, path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
  });
}

int stat_at(int dir, const std::string& name, struct stat& st, int flags) {
  return with_sys_path(name, [&](const char* path) { return ::fstatat(dir, path, &st, flags); });
}

int mkdir_at(int dir, const std::string& name, mode_t mode) {
  return with_sys_path(name, [&](const char* path) { return ::mkdirat(dir, path, mode); });
}

int unlink_at(int dir, const std::string& name, int flags) {
  return with_sys_path(name, [&](const char* path) { return ::unlinkat(dir, path, flags); });
}

int rename_at(int dir, const std::string& from, const std::string& to) {
  return with_sys_path(from, [&](const char* from_path) {
    return with_sys_path(to, [&](const char* to_path) { return ::renameat(dir, from_path, dir, to_path); });
  });
}

ToolsError os_error() { return ToolsError::os(errno); }

std::string refusal(std::string_view rel, std::string_view why) { return ToolsError::refusal(rel, why).message; }

ToolsError link_escape(std::string_view rel) {
  return {refusal(rel, "path escapes the workspace through a symbolic link")};
}

ToolsError inside_git(std::string_view rel) {
  return {refusal(rel, "path is inside the repository's .git directory")};
}

ToolsError cannot_write(std::string_view rel, const platform::SysError& error) {
  return {"cannot write '" + std::string(rel) + "': " + platform::os_error_text(error)};
}

using platform::fd_path;

bool lies_within(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// The components of `rel` that name something: no empty ones, no ".".
std::vector<std::string> name_components(std::string_view rel) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (!part.empty() && part != ".") names.emplace_back(part);
    i = j + 1;
  }
  return names;
}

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
Unread open_failure() {
  if (errno == ENXIO) return {Unread::Why::NotRegular};
  return {Unread::Why::System, errno};
}

// The file open on `fd` (read-only, non-blocking), read only when it is a
// regular file of at most `limit` bytes: type and size are taken from the
// descriptor, and no more than `limit` and one byte are read, whatever the
// size said. A directory is EISDIR, as reading it would say.
std::expected<std::string, Unread> read_capped(Fd fd, const std::string& shown, std::uint64_t limit) {
  platform::Env& env = platform::default_env();
  platform::File file(fd.release(), shown);
  auto info = env.fstat(file);
  if (!info) return std::unexpected(Unread{Unread::Why::System, info.error().code});
  if (info->type == platform::FileType::Directory) return std::unexpected(Unread{Unread::Why::System, EISDIR});
  if (info->type != platform::FileType::Regular) return std::unexpected(Unread{Unread::Why::NotRegular});
  if (info->size > limit) return std::unexpected(Unread{Unread::Why::TooLarge, 0, info->size});
  auto bytes = platform::read_open_regular_file(env, file, *info, limit);
  if (!bytes) {
    if (bytes.error() == platform::SysError::too_large(limit)) return std::unexpected(Unread{Unread::Why::TooLarge});
    return std::unexpected(Unread{Unread::Why::System, bytes.error().code});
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
  for (const auto& name : name_components(rel)) escapes = escapes || name == "..";
  if (escapes) return std::unexpected(ToolsError{refusal(rel, "path escapes the workspace (absolute or `..` component)")});
  return {};
}

std::expected<void, ToolsError> check_writable_relative(std::string_view rel) {
  SORV_TRY(check_workspace_relative(rel));
  if (names_git(name_components(rel))) return std::unexpected(inside_git(rel));
  return {};
}

std::string normal_relative(std::string_view rel) { return join_names(name_components(rel)); }

// ---------------------------------------------------------------------------
// Reading

std::expected<std::string, ToolsError> read_text_file(const std::string& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot stall the open.
  Fd fd(open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  auto bytes = fd ? read_capped(std::move(fd), path, kMaxReadBytes) : std::unexpected(open_failure());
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

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct Search {
  const RE2& regex;
  std::string root_real;
  std::vector<DirId> ancestors;
  std::vector<Hit> hits;

  bool full() const { return hits.size() >= kMaxHits; }

  // Passes over what read_text_file refuses.
  void search_file(Fd fd, const std::string& path) {
    auto bytes = read_capped(std::move(fd), path, kMaxReadBytes);
    if (!bytes || !is_valid_utf8(*bytes)) return;
    std::uint64_t number = 0;
    for (std::string_view line : split_lines(*bytes)) {
      ++number;
      if (full()) return;
      if (RE2::PartialMatch(line, regex)) hits.push_back(Hit{path, std::string(line), number});
    }
  }

  // `dir` is open on the directory `path` names.
  std::expected<void, ToolsError> search_dir(Fd dir, const std::string& path) {
    if (full()) return {};
    const int dir_fd = dir.get();
    DIR* stream = ::fdopendir(dir_fd);
    if (!stream) return std::unexpected(os_error());
    dir.release();  // the stream owns the descriptor from here
    struct Closer {
      DIR* s;
      ~Closer() { ::closedir(s); }
    } closer{stream};
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (!entry) break;
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (full()) break;
      if (is_skipped_entry(name)) continue;
      const std::string entry_path = platform::join_path(path, name);
      struct stat lst {}, st {};
      if (stat_at(dir_fd, name, lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (stat_at(dir_fd, name, st, 0) != 0) continue;
      const bool link = S_ISLNK(lst.st_mode);
      if (S_ISDIR(st.st_mode)) {
        Fd sub(open_at(dir_fd, name, O_RDONLY | O_DIRECTORY));
        if (!sub) return std::unexpected(os_error());
        if (link) {
          struct stat opened {};
          if (::fstat(sub.get(), &opened) != 0) continue;
          if (!lies_within(fd_path(sub.get()), root_real)) continue;
          const DirId id{opened.st_dev, opened.st_ino};
          if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
        }
        ancestors.push_back(DirId{st.st_dev, st.st_ino});
        auto searched = search_dir(std::move(sub), entry_path);
        ancestors.pop_back();
        if (!searched) return searched;
      } else if (S_ISREG(st.st_mode)) {
        Fd file(open_at(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
        if (!file) continue;
        if (link && !lies_within(fd_path(file.get()), root_real)) continue;
        search_file(std::move(file), entry_path);
      }
    }
    return {};
  }
};

}  // namespace

std::expected<std::vector<Hit>, ToolsError> search_workspace(std::string_view pattern, const std::string& root) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kRegexMaxMem);
  const RE2 regex(pattern, options);
  if (!regex.ok()) {
    if (regex.error_code() == RE2::ErrorPatternTooLarge)
      return std::unexpected(
          ToolsError{"invalid regex: Compiled regex exceeds size limit of " + std::to_string(kRegexMaxMem) + " bytes."});
    return std::unexpected(ToolsError{"invalid regex: " + regex.error()});
  }
  Fd dir(open_at(AT_FDCWD, root, O_RDONLY | O_DIRECTORY));
  if (!dir) return std::unexpected(os_error());
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(os_error());
  Search search{regex, fd_path(dir.get()), {DirId{st.st_dev, st.st_ino}}, {}};
  if (auto done = search.search_dir(std::move(dir), root); !done) return std::unexpected(done.error());
  return std::move(search.hits);
}

// ---------------------------------------------------------------------------
// Writing

struct Workspace::State {
  Fd root;
  std::string root_real;
  // Directories (below the root, links followed) already swept of abandoned
  // temporary files.
  std::set<std::string> swept;
};

Workspace::Workspace(std::unique_ptr<State> state) : state_(std::move(state)) {}
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;
Workspace::~Workspace() = default;

namespace {

// Creates `path` and its missing ancestors (mode 0777 before the umask).
std::expected<void, int> create_directories(const std::string& path) {
  std::string prefix;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    prefix = path.substr(0, j);
    if (!prefix.empty() && mkdir_at(AT_FDCWD, prefix, 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    i = j + 1;
  }
  struct stat st {};
  if (stat_at(AT_FDCWD, path, st, 0) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return {};
}

// Where a relative path leads: its directory, opened, and its last name.
struct Place {
  Fd dir;
  std::string name;
  std::vector<std::string> resolved;  // the directory's path below the root, links followed
  bool parent_missing = false;        // only without `create`
  // Directories made on the way, innermost last: (the directory holding it, its name).
  std::vector<std::pair<Fd, std::string>> created;
};

// Walks the directories of `rel` from the root. A link is followed when what it
// opens lies inside the root; with `create`, missing directories are made.
std::expected<Place, ToolsError> locate(int root, const std::string& root_real, std::string_view rel, bool create) {
  SORV_TRY(check_writable_relative(rel));
  std::vector<std::string> names = name_components(rel);
  Place place;
  if (names.empty()) return std::unexpected(ToolsError::os(EISDIR));
  place.name = names.back();
  names.pop_back();
  place.dir = Fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!place.dir) return std::unexpected(os_error());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    Fd next(open_at(place.dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (!next && errno == ENOENT) {
      if (!create) {
        place.parent_missing = true;
        place.resolved.insert(place.resolved.end(), names.begin() + static_cast<std::ptrdiff_t>(i), names.end());
        return place;
      }
      if (mkdir_at(place.dir.get(), name, 0777) == 0) {
        place.created.emplace_back(Fd(::fcntl(place.dir.get(), F_DUPFD_CLOEXEC, 0)), name);
      } else if (errno != EEXIST) {
        return std::unexpected(os_error());
      }
      next = Fd(open_at(place.dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    }
    if (!next && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat lst {};
      if (stat_at(place.dir.get(), name, lst, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error());
      if (!S_ISLNK(lst.st_mode)) return std::unexpected(ToolsError::os(ENOTDIR));
      next = Fd(open_at(place.dir.get(), name, O_RDONLY | O_DIRECTORY));
      if (!next) {
        // A dangling link cannot be shown to stay inside.
        if (errno == ENOENT) return std::unexpected(link_escape(rel));
        return std::unexpected(os_error());
      }
      const std::string real = fd_path(next.get());
      if (!lies_within(real, root_real)) return std::unexpected(link_escape(rel));
      place.resolved = name_components(std::string_view(real).substr(std::min(real.size(), root_real.size())));
      if (names_git(place.resolved)) return std::unexpected(inside_git(rel));
    } else if (!next) {
      return std::unexpected(os_error());
    } else {
      place.resolved.push_back(name);
    }
    place.dir = std::move(next);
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

std::expected<Final, ToolsError> inspect_final(const Place& place, const std::string& root_real, std::string_view rel) {
  Final out;
  std::vector<std::string> resolved = place.resolved;
  resolved.push_back(place.name);
  out.resolved = join_names(resolved);
  if (place.parent_missing) return out;
  struct stat lst {};
  if (stat_at(place.dir.get(), place.name, lst, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return out;
    return std::unexpected(os_error());
  }
  if (!S_ISLNK(lst.st_mode)) {
    out.exists = true;
    out.is_dir = S_ISDIR(lst.st_mode);
    out.mode = lst.st_mode & 07777;
    return out;
  }
  out.link = true;
  Fd target(open_at(place.dir.get(), place.name, O_PATH));
  if (!target) {
    if (errno == ENOENT) return out;  // dangling: the link itself is what gets replaced
    return std::unexpected(os_error());
  }
  const std::string real = fd_path(target.get());
  if (!lies_within(real, root_real)) return std::unexpected(link_escape(rel));
  const auto names = name_components(std::string_view(real).substr(std::min(real.size(), root_real.size())));
  if (names_git(names)) return std::unexpected(inside_git(rel));
  struct stat st {};
  if (::fstat(target.get(), &st) != 0) return std::unexpected(os_error());
  out.exists = true;
  out.is_dir = S_ISDIR(st.st_mode);
  out.mode = st.st_mode & 07777;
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
  platform::File temp;
  std::string temp_name;
};

std::expected<Staged, ToolsError> stage(int root, const std::string& root_real, std::string_view rel,
                                        std::string_view contents, std::set<std::string>& swept) {
  Place place = SORV_TRY(locate(root, root_real, rel, true));
  const Final final = SORV_TRY(inspect_final(place, root_real, rel));
  if (final.is_dir) return std::unexpected(ToolsError::os(EISDIR));
  const bool keep_mode = final.exists && !final.link;
  platform::Env& env = platform::default_env();
  const platform::File dir(::fcntl(place.dir.get(), F_DUPFD_CLOEXEC, 0), join_names(place.resolved));
  if (!dir.is_open()) return std::unexpected(os_error());
  // What killed writers left here goes before this writer adds its own.
  if (swept.insert(dir.path()).second) platform::sweep_abandoned_temp_files_at(env, dir, kTempNaming);
  const mode_t mode = keep_mode ? final.mode : 0666;
  auto temp = platform::create_temp_file_at(env, dir, mode, kTempNaming, place.name + ".");
  if (!temp) return std::unexpected(cannot_write(rel, temp.error()));
  Staged staged{std::move(place), std::move(temp->file), std::move(temp->name)};
  auto fail = [&](const platform::SysError& error) -> std::expected<Staged, ToolsError> {
    (void)env.remove_at(dir, staged.temp_name);
    return std::unexpected(cannot_write(rel, error));
  };
  // The umask applied at creation must not narrow a kept mode.
  if (keep_mode) {
    if (auto changed = env.chmod(staged.temp, mode); !changed) return fail(changed.error());
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(contents.data());
  if (auto written = platform::write_all(env, staged.temp, std::span(data, contents.size())); !written)
    return fail(written.error());
  // A write error the file system defers to the close (NFS) shows on closing
  // any descriptor of the file; the lock stays with the one kept.
  const int copy = ::fcntl(staged.temp.fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0 || ::close(copy) != 0) return fail(platform::SysError::from_errno(errno));
  return staged;
}

void remove_created(std::vector<std::pair<Fd, std::string>>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) unlink_at(it->first.get(), it->second, AT_REMOVEDIR);
}

}  // namespace

std::expected<Workspace, ToolsError> Workspace::open(const std::string& root, bool create) {
  const std::string path = root.empty() ? std::string(".") : root;
  Fd fd(open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY));
  if (!fd && errno == ENOENT && create) {
    if (auto made = create_directories(path); !made) return std::unexpected(ToolsError::os(made.error()));
    fd = Fd(open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY));
  }
  if (!fd) return std::unexpected(os_error());
  auto state = std::make_unique<State>();
  state->root_real = fd_path(fd.get());
  state->root = std::move(fd);
  return Workspace(std::move(state));
}

std::expected<std::string, ToolsError> Workspace::resolve(std::string_view rel) const {
  const Place place = SORV_TRY(locate(state_->root.get(), state_->root_real, rel, false));
  return SORV_TRY(inspect_final(place, state_->root_real, rel)).resolved;
}

std::expected<std::optional<ExistingFile>, ToolsError> Workspace::read_existing(std::string_view rel) const {
  const Place place = SORV_TRY(locate(state_->root.get(), state_->root_real, rel, false));
  const Final final = SORV_TRY(inspect_final(place, state_->root_real, rel));
  if (!final.exists) return std::nullopt;
  if (final.is_dir) return std::unexpected(ToolsError::os(EISDIR));
  Fd file(open_at(place.dir.get(), place.name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file) return std::unexpected(unread_error(open_failure(), rel, kMaxPatchTargetBytes));
  // The link may have been changed since it was looked at: the descriptor decides.
  if (final.link && !lies_within(fd_path(file.get()), state_->root_real)) return std::unexpected(link_escape(rel));
  auto bytes = read_capped(std::move(file), std::string(rel), kMaxPatchTargetBytes);
  if (!bytes) return std::unexpected(unread_error(bytes.error(), rel, kMaxPatchTargetBytes));
  if (!is_valid_utf8(*bytes)) return std::unexpected(ToolsError{"stream did not contain valid UTF-8"});
  return ExistingFile{std::move(*bytes), final.mode};
}

std::expected<void, ToolsError> Workspace::write(std::string_view rel, std::string_view contents) const {
  Staged staged = SORV_TRY(stage(state_->root.get(), state_->root_real, rel, contents, state_->swept));
  const int dir = staged.place.dir.get();
  if (rename_at(dir, staged.temp_name, staged.place.name) != 0) {
    const int code = errno;
    unlink_at(dir, staged.temp_name, 0);
    remove_created(staged.place.created);
    return std::unexpected(cannot_write(rel, platform::SysError::from_errno(code)));
  }
  return {};
}

std::expected<void, ToolsError> Workspace::write_together(std::span<const FileWrite> writes) const {
  std::vector<Staged> staged;
  staged.reserve(writes.size());
  auto discard_from = [&](std::size_t first) {
    for (std::size_t i = first; i < staged.size(); ++i)
      unlink_at(staged[i].place.dir.get(), staged[i].temp_name, 0);
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) remove_created(it->place.created);
  };
  for (const FileWrite& w : writes) {
    auto one = stage(state_->root.get(), state_->root_real, w.rel, w.contents, state_->swept);
    if (!one) {
      discard_from(0);
      return std::unexpected(one.error());
    }
    staged.push_back(std::move(*one));
  }
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const int dir = staged[i].place.dir.get();
    if (rename_at(dir, staged[i].temp_name, staged[i].place.name) == 0) continue;
    const int code = errno;
    // Best effort: put back what the files held before this call.
    for (std::size_t j = 0; j < i; ++j) {
      if (writes[j].previous) {
        (void)write(writes[j].rel, *writes[j].previous);
      } else {
        unlink_at(staged[j].place.dir.get(), staged[j].place.name, 0);
      }
    }
    discard_from(i);
    return std::unexpected(cannot_write(writes[i].rel, platform::SysError::from_errno(code)));
  }
  return {};
}

std::expected<void, ToolsError> write_atomic(const std::string& root, std::string_view rel,
                                             std::string_view contents) {
  SORV_TRY(check_workspace_relative(rel));
  const Workspace workspace = SORV_TRY(Workspace::open(root, true));
  return workspace.write(rel, contents);
}

std::expected<std::vector<std::string>, ToolsError> apply_whole_files(
    const std::string& workspace, std::span<const std::pair<std::string, std::string>> entries) {
  std::vector<std::string> written;
  if (entries.empty()) return written;
  std::optional<Workspace> opened;
  for (const auto& [rel, contents] : entries) {
    SORV_TRY(check_workspace_relative(rel));
    if (!opened) opened.emplace(SORV_TRY(Workspace::open(workspace, true)));
    SORV_TRY(opened->write(rel, contents));
    written.push_back(rel);
  }
  return written;
}

}  // namespace sorv::tools
