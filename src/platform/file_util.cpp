#include "platform/file_util.hpp"

#include "base/expected.hpp"
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>

namespace sorv::platform {

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty directory is the current one: the name stays relative.
  if (!out.empty() && out.back() != '/') out += '/';
  std::size_t skip = 0;
  while (skip < name.size() && name[skip] == '/') ++skip;
  out.append(name.substr(skip));
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // "" or only separators
  std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string(".");
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::expected<void, SysError> write_all(Env& env, File& file, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = env.write(file, data);
    if (!n) {
      if (n.error().is(ErrorKind::Interrupted)) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(SysError::write_zero());
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

std::expected<void, SysError> write_all_pieces(Env& env, File& file, std::span<const std::string_view> pieces) {
  // A window of the pieces still to go, the first one cut where the last
  // write stopped; the window is small, the pieces may be many.
  constexpr std::size_t kWindow = 1024;
  std::array<std::span<const std::uint8_t>, kWindow> window;
  std::size_t next = 0, offset = 0;
  for (;;) {
    while (next < pieces.size() && offset == pieces[next].size()) ++next, offset = 0;
    if (next == pieces.size()) return {};
    std::size_t count = 0;
    for (std::size_t i = next; i < pieces.size() && count < kWindow; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(offset) : pieces[i];
      if (!piece.empty()) window[count++] = {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()};
    }
    auto n = env.write_gather(file, std::span(window.data(), count));
    if (!n) {
      if (n.error().is(ErrorKind::Interrupted)) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(SysError::write_zero());
    for (std::size_t left = *n; left > 0 && next < pieces.size();) {
      const std::size_t step = std::min(left, pieces[next].size() - offset);
      offset += step;
      left -= step;
      if (offset == pieces[next].size()) ++next, offset = 0;
    }
  }
}

std::expected<void, SysError> copy_file_data(Env& env, File& from, File& to, std::uint64_t size) {
  std::array<std::uint8_t, 65536> buffer;
  std::uint64_t at = 0;
  while (at < size) {
    const std::optional<std::uint64_t> data = SORV_TRY(env.seek_extent(from, at, Extent::Data));
    if (!data || *data >= size) break;
    const std::optional<std::uint64_t> hole = SORV_TRY(env.seek_extent(from, *data, Extent::Hole));
    const std::uint64_t end = std::min(hole.value_or(size), size);
    SORV_TRY(env.seek(from, *data));
    SORV_TRY(env.seek(to, *data));
    for (at = *data; at < end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
      const std::size_t n = SORV_TRY(env.read(from, std::span(buffer.data(), want)));
      if (n == 0) {
        // The file ended sooner than it said: the copy ends there too.
        size = at;
        break;
      }
      SORV_TRY(write_all(env, to, std::span(buffer.data(), n)));
      at += n;
    }
  }
  return env.set_size(to, size);
}

namespace {

// Grows `bytes` to `size` and lets `fill` put bytes after the ones kept;
// `bytes` ends with what it returns. A string is not zero-filled first: it
// keeps only bytes that `fill` wrote.
template <class Fill>
void fill_to(std::string& bytes, std::size_t size, Fill& fill) {
  bytes.resize_and_overwrite(size,
                             [&](char* data, std::size_t n) { return fill(reinterpret_cast<std::uint8_t*>(data), n); });
}
template <class Fill>
void fill_to(std::vector<std::uint8_t>& bytes, std::size_t size, Fill& fill) {
  bytes.resize(size);
  bytes.resize(fill(bytes.data(), size));
}

// Bounded read of an open file, into a byte vector or a string.
// `info` is the open file's metadata.
template <class Bytes>
std::expected<Bytes, SysError> read_judged_file(Env& env, File& file, const FileInfo& info, std::uint64_t limit) {
  if (info.type != FileType::Regular) return std::unexpected(SysError::not_regular_file());
  if (info.size > limit) return std::unexpected(SysError::too_large(limit));

  // One byte past the limit is enough to know the file grew too far.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  const std::size_t size = static_cast<std::size_t>(info.size);
  std::size_t have = 0;
  bool ended = false;
  std::optional<SysError> failed;
  // Reads until `data` holds `room` bytes or the file ends; returns how many it holds.
  auto fill = [&](std::uint8_t* data, std::size_t room) {
    while (have < room) {
      const std::size_t asked = room - have;
      auto n = env.read(file, std::span(data + have, asked));
      if (!n) {
        failed = n.error();
        break;
      }
      have += *n;
      // Short of the byte past the reported size: that is the end.
      if (*n == 0 || (have == size && *n < asked)) {
        ended = true;
        break;
      }
    }
    return have;
  };
  Bytes bytes;
  std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(info.size + 1, cap));
  for (;;) {
    fill_to(bytes, room, fill);
    if (failed) return std::unexpected(*failed);
    if (ended || room == cap) break;
    room = static_cast<std::size_t>(std::min<std::uint64_t>(cap, room + 8192));
  }
  file.close();
  if (have > limit) return std::unexpected(SysError::too_large(limit));
  return bytes;
}

// Bounded read of a file from the result of opening it; `is_unopenable_kind`
// tells an open failure that only means "not a regular file".
std::expected<std::vector<std::uint8_t>, SysError> read_opened(Env& env, std::expected<File, SysError> opened,
                                                               std::uint64_t limit,
                                                               const std::function<bool()>& is_unopenable_kind) {
  if (!opened) {
    // A socket cannot be opened at all; it is still just not a record.
    if (!opened.error().is(ErrorKind::NotFound) && is_unopenable_kind()) {
      return std::unexpected(SysError::not_regular_file());
    }
    return std::unexpected(opened.error());
  }
  auto info = env.fstat(*opened);
  if (!info) return std::unexpected(info.error());
  return read_judged_file<std::vector<std::uint8_t>>(env, *opened, *info, limit);
}

bool stat_says_not_regular(Env& env, const std::string& path) {
  auto info = env.stat(path);
  return info && info->type != FileType::Regular;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SysError> read_regular_file(Env& env, const std::string& path,
                                                                     std::uint64_t limit) {
  return read_opened(env, env.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0), limit,
                     [&] { return stat_says_not_regular(env, path); });
}

std::expected<std::vector<std::uint8_t>, SysError> read_regular_file_at(Env& env, const File& dir,
                                                                        const std::string& name, std::uint64_t limit) {
  return read_opened(env, env.open_at(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0), limit,
                     [&] { return stat_says_not_regular(env, join_path(dir.path(), name)); });
}

std::expected<std::string, SysError> read_open_regular_file(Env& env, File& file, std::uint64_t limit) {
  auto info = env.fstat(file);
  if (!info) return std::unexpected(info.error());
  return read_judged_file<std::string>(env, file, *info, limit);
}

std::expected<std::string, SysError> read_open_regular_file(Env& env, File& file, const FileInfo& info,
                                                            std::uint64_t limit) {
  return read_judged_file<std::string>(env, file, info, limit);
}

std::string fd_path(int fd) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (buf.empty() || buf.front() != '/') return {};  // "pipe:[..]", "anon_inode:..."
  return buf;
}

bool lies_within(std::string_view path, std::string_view root) {
  if (path.empty() || root.empty()) return false;
  if (root == "/") return path.front() == '/';
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

bool opened_within(const File& file, std::string_view root_real) { return lies_within(fd_path(file.fd()), root_real); }

std::expected<File, SysError> reopen(Env& env, const File& file, int flags) {
  std::string named = file.path();
  auto opened = env.open("/proc/self/fd/" + std::to_string(file.fd()), flags, 0);
  if (!opened) return std::unexpected(opened.error());
  return File(opened->release(), std::move(named));
}

namespace {

constexpr std::string_view kAlphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `count` uniform alphanumerics: bytes at or above 248 (= 4 * 62) are dropped
// so that the modulo does not favour the first characters.
std::expected<std::string, SysError> random_alphanumerics(Env& env, std::size_t count) {
  std::string out;
  std::array<std::uint8_t, 16> pool;
  while (out.size() < count) {
    if (auto got = env.random_bytes(pool); !got) return std::unexpected(got.error());
    for (std::uint8_t b : pool) {
      if (b >= 248) continue;
      out += kAlphanumerics[b % kAlphanumerics.size()];
      if (out.size() == count) break;
    }
  }
  return out;
}

// The directory temporary files are made in and swept from: named by a path,
// or held open.
class TempHome {
 public:
  TempHome(Env& env, const std::string& path) : env_(env), path_(path) {}
  TempHome(Env& env, const File& dir) : env_(env), path_(dir.path()), dir_(&dir) {}

  std::string join(std::string_view name) const { return join_path(path_, name); }
  std::expected<File, SysError> open(const std::string& name, int flags, mode_t mode) const {
    return dir_ ? env_.open_at(*dir_, name, flags, mode) : env_.open(join(name), flags, mode);
  }
  std::expected<void, SysError> remove(const std::string& name) const {
    return dir_ ? env_.remove_at(*dir_, name) : env_.remove(join(name));
  }
  std::expected<std::vector<std::string>, SysError> list(std::string_view prefix) const {
    return dir_ ? env_.list_dir_at(*dir_, prefix) : env_.list_dir(path_, prefix);
  }

 private:
  Env& env_;
  const std::string& path_;
  const File* dir_ = nullptr;
};

std::expected<TempFile, SysError> create_temp_in(Env& env, const TempHome& home, mode_t mode, const TempNaming& naming,
                                                 std::string_view part) {
  const std::size_t fixed = naming.prefix.size() + kTempRandomChars + naming.suffix.size();
  if (!naming.named) part = {};
  if (fixed < kMaxNameBytes) part = part.substr(0, kMaxNameBytes - fixed);
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    auto random = random_alphanumerics(env, kTempRandomChars);
    if (!random) return std::unexpected(random.error());
    std::string name = std::string(naming.prefix).append(part).append(*random).append(naming.suffix);
    auto file = home.open(name, O_RDWR | O_CREAT | O_EXCL, mode);
    if (!file) {
      if (!file.error().is(ErrorKind::AlreadyExists)) return std::unexpected(file.error());
      continue;
    }
    // Between the creation and the lock a sweep may take the file for a dead
    // writer's and remove it: then the lock is refused while the sweep holds
    // it, or the file has no name left once it is ours. Either way its name
    // is not ours to use, nor to remove.
    if (auto locked = env.lock(*file); !locked) {
      if (locked.error().is(ErrorKind::WouldBlock)) continue;
      file->close();
      (void)home.remove(name);
      return std::unexpected(locked.error());
    }
    auto info = env.fstat(*file);
    if (!info) {
      file->close();
      (void)home.remove(name);
      return std::unexpected(info.error());
    }
    if (info->links == 0) continue;
    // A copy of this process made by fork() must not keep the lock once
    // this writer is gone.
    file->close_in_forked_children();
    std::string path = home.join(name);
    return TempFile{std::move(*file), std::move(path), std::move(name)};
  }
  return std::unexpected(SysError::too_many_temporary_files());
}

std::size_t sweep_in(Env& env, const TempHome& home, const TempNaming& naming) {
  auto names = home.list(naming.prefix);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    if (!is_temp_name(name, naming)) continue;
    auto file = home.open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, 0);
    if (!file) continue;
    // Refused while its writer lives; granted once the writer is gone.
    if (!env.lock(*file)) continue;
    auto info = env.fstat(*file);
    // No name left: another sweep removed it after this one opened it.
    if (!info || info->type != FileType::Regular || info->links == 0) continue;
    if (home.remove(name)) ++removed;
    // Closing drops the lock, after the name is gone.
  }
  return removed;
}

// A directory in `dir` opened to be emptied, when it is still the directory
// `seen` was of. One its owner may not read, search or write (a program can
// leave its scratch directories so) is given the owner's rights, which only
// the owner, or root, may give it, and never through a link.
std::optional<File> open_to_empty(Env& env, const File& dir, const std::string& name, const FileInfo& seen) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  auto sub = env.open_at(dir, name, kFlags, 0);
  if (!sub && sub.error().code == EACCES && env.chmod_at(dir, name, 0700)) sub = env.open_at(dir, name, kFlags, 0);
  if (!sub) return std::nullopt;
  auto info = env.fstat(*sub);
  if (!info || info->id() != seen.id()) return std::nullopt;
  if ((info->mode & 0700) != 0700) (void)env.chmod(*sub, info->mode | 0700);
  return std::move(*sub);
}

// The depth a removal descends to at most: a directory below it is moved
// up to the removal's top first. So however deep the tree, the walk holds a
// few descriptors, and a bounded one, which must reach the bottom before it
// can remove anything, still gets on.
constexpr std::size_t kMaxLevels = 16;

// One directory on the way down from the removal's top.
struct Level {
  Level(File d, std::string n) : dir(std::move(d)), name(std::move(n)) {}
  File dir;
  std::string name;  // in the level above
  std::vector<std::string> names;
  std::size_t next = 0;
  bool listed = false;
  bool more = false;  // the listing stopped at its bound
};

bool spend(RemovalBudget* budget) {
  if (!budget) return true;
  if (budget->entries == 0) return false;
  --budget->entries;
  return true;
}

// Lists what `level` holds, a budget's worth at most: a directory of a
// million names costs a bounded walk no more than its budget.
void list(Env& env, Level& level, const RemovalBudget* budget) {
  const std::size_t limit = budget ? std::max<std::size_t>(budget->entries, 1) : kAllNames;
  auto names = env.list_dir_at(level.dir, "", limit);
  level.names = names ? std::move(*names) : std::vector<std::string>{};
  level.next = 0;
  level.listed = true;
  level.more = budget && level.names.size() >= limit;
}

}  // namespace

bool remove_tree_at(Env& env, const File& parent, const std::string& name, RemovalBudget* budget) {
  if (!spend(budget)) return false;
  auto top = env.stat_at(parent, name, false);
  if (!top) return top.error().is(ErrorKind::NotFound);
  if (top->type != FileType::Directory) return env.remove_at(parent, name).has_value();
  auto parent_info = env.fstat(parent);
  if (!parent_info || top->device != parent_info->device) return false;
  auto first = open_to_empty(env, parent, name, *top);
  if (!first) return false;
  std::vector<Level> levels;
  levels.emplace_back(std::move(*first), name);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (!level.listed) list(env, level, budget);
    if (level.next < level.names.size()) {
      if (!spend(budget)) return false;
      const std::string entry = level.names[level.next++];
      auto info = env.stat_at(level.dir, entry, false);
      if (!info) continue;
      if (info->type != FileType::Directory) {
        (void)env.remove_at(level.dir, entry);
        continue;
      }
      // What is mounted there is not this tree's.
      if (info->device != top->device) continue;
      auto sub = open_to_empty(env, level.dir, entry, *info);
      if (!sub) {
        (void)env.remove_dir_at(level.dir, entry);  // taken meanwhile, or left
        continue;
      }
      if (levels.size() < kMaxLevels) {
        levels.emplace_back(std::move(*sub), entry);
        continue;
      }
      // Named by its inode, which no other directory in the tree shares.
      // Moving a directory rewrites its "..", which needs its owner's
      // rights, given as it was opened.
      const std::string moved = ".deep-" + std::to_string(info->inode);
      if (env.move_at(level.dir, entry, levels.front().dir, moved)) {
        levels.front().more = true;  // listed again once emptied
      }
      continue;
    }
    if (level.more) {
      level.listed = false;
      continue;
    }
    // Emptied as far as it goes: removed from the level above.
    const std::string done = std::move(level.name);
    levels.pop_back();
    if (levels.empty()) break;
    (void)env.remove_dir_at(levels.back().dir, done);
  }
  return env.remove_dir_at(parent, name).has_value();
}

namespace {

// Takes a name of `prefix` and random alphanumerics by `make`, which fails
// with AlreadyExists where the name is taken.
template <class Make>
std::expected<std::string, SysError> take_temp_name(Env& env, std::string_view prefix, Make make) {
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    auto random = random_alphanumerics(env, kTempRandomChars);
    if (!random) return std::unexpected(random.error());
    std::string name = std::string(prefix) + *random;
    auto made = make(name);
    if (made) return name;
    if (!made.error().is(ErrorKind::AlreadyExists)) return std::unexpected(made.error());
  }
  return std::unexpected(SysError::too_many_temporary_files());
}

}  // namespace

std::expected<std::string, SysError> create_temp_dir(Env& env, const std::string& parent, std::string_view prefix,
                                                     mode_t mode) {
  auto name =
      take_temp_name(env, prefix, [&](const std::string& n) { return env.create_dir(join_path(parent, n), mode); });
  if (!name) return std::unexpected(name.error());
  return join_path(parent, *name);
}

std::expected<std::string, SysError> create_temp_dir_at(Env& env, const File& parent, std::string_view prefix,
                                                        mode_t mode) {
  return take_temp_name(env, prefix, [&](const std::string& n) { return env.create_dir_at(parent, n, mode); });
}

void remove_tree(Env& env, const std::string& path) {
  auto parent = parent_path(path);
  if (!parent) return;
  auto holder = env.open(*parent, O_RDONLY | O_DIRECTORY, 0);
  if (!holder) return;
  std::string_view trimmed = path;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string name(trimmed.substr(trimmed.rfind('/') + 1));  // npos + 1 is 0
  (void)remove_tree_at(env, *holder, name);
}

std::expected<TempFile, SysError> create_temp_file(Env& env, const std::string& dir, mode_t mode) {
  return create_temp_in(env, TempHome(env, dir), mode, kLockedTempNaming, {});
}

std::expected<TempFile, SysError> create_temp_file_at(Env& env, const File& dir, mode_t mode, const TempNaming& naming,
                                                      std::string_view part) {
  return create_temp_in(env, TempHome(env, dir), mode, naming, part);
}

bool names_hold(const FileInfo& dir) {
  const uid_t uid = ::geteuid();
  if (dir.owner != uid && dir.owner != 0) return false;
  return (dir.mode & 022) == 0 || (dir.mode & S_ISVTX) != 0;
}

std::string why_names_do_not_hold(const FileInfo& dir) {
  if (dir.owner != ::geteuid() && dir.owner != 0) return "belongs to another user, who may move anything in it";
  return "may be written by other users and is not sticky";
}

std::string_view why_another_may_replace(const FileInfo& dir, const FileInfo& entry) {
  if (entry.owner == ::geteuid() || entry.owner == 0) return {};
  // Another user's link is its owner's to point elsewhere, wherever it lies.
  if (entry.link) return "is a link of another user's, who may replace it";
  // Where others may write a sticky directory, each may rename its own
  // entries there at any time (the sticky bit only keeps them from others').
  if ((dir.mode & 022) != 0) return "belongs to another user, who may rename it in the sticky directory that holds it";
  return {};
}

namespace {

// procfs: /proc/self, /proc/PID/cwd, /dev/fd/N (a link to /proc/self/fd/N)
// name another file in each process that looks them up, or none in one
// whose namespace shows other processes.
bool names_differ_per_process(std::uint64_t file_system) { return file_system == PROC_SUPER_MAGIC; }

}  // namespace

std::expected<HeldWalk, SysError> walk_where_names_hold(Env& env, std::string_view path) {
  if (!path.starts_with('/')) {
    return std::unexpected(SysError{ErrorKind::InvalidInput, EINVAL, "not an absolute path: " + std::string(path)});
  }
  // What no program could open by its path is not taken either.
  if (path.size() >= PATH_MAX) return std::unexpected(SysError::from_errno(ENAMETOOLONG));
  constexpr int kStep = O_PATH | O_NOFOLLOW;
  const auto stopped = [](std::string at, std::string_view why, bool per_process = false) {
    HeldWalk stop;
    stop.stopped_at = std::move(at);
    stop.why = why;
    stop.per_process = per_process;
    return stop;
  };
  // The directories from "/" down to where the walk stands, as opened, with
  // their paths.
  struct Step {
    File dir;
    FileInfo info;
    std::string path;
  };
  std::vector<Step> steps;
  {
    File root = SORV_TRY(env.open("/", O_PATH | O_DIRECTORY, 0));
    const FileInfo info = SORV_TRY(env.fstat(root));
    steps.push_back({std::move(root), info, "/"});
  }
  // The names still to walk, the next one last.
  std::vector<std::string> left = path_names(path);
  std::reverse(left.begin(), left.end());
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.back());
    left.pop_back();
    if (name == "..") {
      if (steps.size() > 1) steps.pop_back();
      continue;
    }
    const Step& at = steps.back();
    if (!names_hold(at.info)) return stopped(at.path, why_names_do_not_hold(at.info));
    File next = SORV_TRY(env.open_at(at.dir, name, kStep, 0));
    const FileInfo info = SORV_TRY(env.fstat(next));
    std::string next_path = join_path(at.path, name);
    // Judged as it descends: a name that ".." later climbs out of was
    // judged on the way in.
    if (const std::string_view why = why_another_may_replace(at.info, info); !why.empty())
      return stopped(std::move(next_path), why);
    if (names_differ_per_process(SORV_TRY(env.file_system_type(next)))) {
      return stopped(std::move(next_path), "names another file in each process that looks it up", true);
    }
    if (info.link) {
      if (++links > kMaxPathLinks) return std::unexpected(SysError::from_errno(ELOOP));
      // Read from what was opened: the name itself may only be changed by
      // this user or root, as its directory holds names.
      const std::string target = SORV_TRY(env.read_link_at(next, ""));
      if (target.starts_with('/')) steps.resize(1);
      std::vector<std::string> names = path_names(target);
      left.insert(left.end(), names.rbegin(), names.rend());
      continue;
    }
    if (info.type != FileType::Directory) return std::unexpected(SysError::from_errno(ENOTDIR));
    steps.push_back({std::move(next), info, std::move(next_path)});
  }
  if (steps.back().path.size() >= PATH_MAX) return std::unexpected(SysError::from_errno(ENAMETOOLONG));
  HeldWalk reached;
  reached.dir = SORV_TRY(env.open_at(steps.back().dir, ".", O_RDONLY | O_DIRECTORY, 0));
  // The very directory the last step holds.
  reached.info = steps.back().info;
  reached.path = std::move(steps.back().path);
  return reached;
}

bool is_temp_name(std::string_view name, const TempNaming& naming) {
  const std::size_t fixed = naming.prefix.size() + kTempRandomChars + naming.suffix.size();
  if (naming.named ? name.size() <= fixed : name.size() != fixed) return false;
  if (!name.starts_with(naming.prefix) || !name.ends_with(naming.suffix)) return false;
  return std::ranges::all_of(name.substr(name.size() - naming.suffix.size() - kTempRandomChars, kTempRandomChars),
                             [](char c) { return kAlphanumerics.find(c) != std::string_view::npos; });
}

bool is_locked_temp_name(std::string_view name) { return is_temp_name(name, kLockedTempNaming); }

std::size_t sweep_abandoned_temp_files(Env& env, const std::string& dir) {
  return sweep_in(env, TempHome(env, dir), kLockedTempNaming);
}

std::size_t sweep_abandoned_temp_files_at(Env& env, const File& dir, const TempNaming& naming) {
  return sweep_in(env, TempHome(env, dir), naming);
}

}  // namespace sorv::platform
