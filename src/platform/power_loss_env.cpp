/*
 * Simulates crashes for code that does its file work through an Env, either by tracking what would
 * survive a power cut or by dying at a chosen call. In the first wrapper each operation is charged
 * against a budget, forwarded to the real target, and only on success mirrored into an in-memory
 * model. The model keeps names apart from inodes: file syncs update an inode's bytes, and
 * directory syncs copy the current names into a durable snapshot. The image is built by walking
 * those snapshots from the root, so a file appears only if its name was synced. The second wrapper
 * keeps just a counter.
 */
#include "platform/power_loss_env.hpp"

#include "platform/file_util.hpp"
#include "platform/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace sorv::platform {

namespace {

std::unexpected<SysError> dead() { return std::unexpected(SysError::from_errno(EIO)); }

// The directory holding `path` and the entry's name in it.
std::pair<std::string, std::string> split(const std::string& path) {
  auto slash = path.rfind('/');
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// `root` needs to come without a trailing slash, because inside() expects the separator at index
// root_.size().
PowerLossEnv::PowerLossEnv(Env& target, std::string root) : EnvWrapper(target), root_(std::move(root)) {
  // The root exists durably with whatever it holds now (nothing, in tests).
  durable_entries_[root_];
}

// The count rises even for refused operations, while the budget falls only for permitted ones.
// After cut_after(2), two operations run and the third gets EIO, leaving ops() three higher.
bool PowerLossEnv::alive() {
  ++ops_;
  if (!budget_) return true;
  if (*budget_ == 0) return false;
  --*budget_;
  return true;
}

// The separator check keeps siblings out: with root "/r", "/r/f" is inside but "/rx/f" is not. The
// root itself is not inside either, so sync_dir() tests for it separately.
bool PowerLossEnv::inside(const std::string& path) const {
  return path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/';
}

// The inode number travels with the name, so bytes synced before a rename stay durable under the
// new one. An entry already at `to` is replaced, but its inode stays in inodes_ because a durable
// snapshot may still refer to it.
void PowerLossEnv::entry_moved(const std::string& from, const std::string& to) {
  auto found = current_.find(from);
  if (found == current_.end()) return;
  std::uint64_t inode = found->second;
  current_.erase(found);
  current_[to] = inode;
}

std::expected<void, SysError> PowerLossEnv::create_dirs(const std::string& path, mode_t mode) {
  if (!alive()) return dead();
  auto made = target().create_dirs(path, mode);
  if (made && inside(path)) {
    // Registers each missing ancestor as well as the leaf. With root "/r" and path "/r/a/b", `at`
    // runs from 3 and stops at 4 and 6, giving "/r/a" and "/r/a/b".
    for (std::size_t at = root_.size() + 1; at <= path.size(); ++at) {
      if (at != path.size() && path[at] != '/') continue;
      std::string prefix = path.substr(0, at);
      if (!current_.contains(prefix)) {
        current_[prefix] = next_inode_;
        inodes_[next_inode_++] = Inode{true, std::nullopt};
      }
    }
  }
  return made;
}

std::expected<File, SysError> PowerLossEnv::open(const std::string& path, int flags, mode_t mode) {
  if (!alive()) return dead();
  auto file = target().open(path, flags, mode);
  // A path already tracked keeps its inode, so reopening it with truncation leaves the last synced
  // bytes durable until the next sync.
  if (file && inside(path) && (flags & O_CREAT) && !current_.contains(path)) {
    current_[path] = next_inode_;
    inodes_[next_inode_++] = Inode{};
  }
  return file;
}

// By the joined path, so that a file created this way is tracked as one
// opened by its path is.
std::expected<File, SysError> PowerLossEnv::open_at(const File& dir, const std::string& name, int flags, mode_t mode) {
  // The budget is charged inside open(); calling alive() here too would count the operation twice.
  return open(join_path(dir.path(), name), flags, mode);
}

std::expected<std::vector<std::string>, SysError> PowerLossEnv::list_dir(const std::string& path,
                                                                         std::string_view prefix) {
  if (!alive()) return dead();
  return target().list_dir(path, prefix);
}

std::expected<std::size_t, SysError> PowerLossEnv::read(File& file, std::span<std::uint8_t> buf) {
  if (!alive()) return dead();
  return target().read(file, buf);
}

std::expected<std::size_t, SysError> PowerLossEnv::write(File& file, std::span<const std::uint8_t> data) {
  if (!alive()) return dead();
  return target().write(file, data);
}

std::expected<std::size_t, SysError> PowerLossEnv::write_gather(File& file,
                                                                std::span<const std::span<const std::uint8_t>> pieces) {
  if (!alive()) return dead();
  return target().write_gather(file, pieces);
}

std::expected<void, SysError> PowerLossEnv::set_size(File& file, std::uint64_t size) {
  if (!alive()) return dead();
  return target().set_size(file, size);
}

std::expected<void, SysError> PowerLossEnv::sync(File& file) {
  if (!alive()) return dead();
  auto synced = target().sync(file);
  if (synced) {
    auto found = current_.find(file.path());
    // Takes the whole file as it stands after the sync. Reading it back bypasses read(), so it
    // uses no budget.
    if (found != current_.end()) inodes_[found->second].durable = read_file(file.path());
  }
  return synced;
}

std::expected<void, SysError> PowerLossEnv::sync_dir(const std::string& path) {
  if (!alive()) return dead();
  auto synced = target().sync_dir(path);
  if (synced && (path == root_ || inside(path))) {
    auto& entries = durable_entries_[path];
    // Rebuilt from scratch so that names removed or moved away since the last sync vanish from the
    // snapshot.
    entries.clear();
    for (const auto& [entry, inode] : current_) {
      auto [dir, name] = split(entry);
      // Only direct children match: syncing "/r" records "a" but not "/r/a/f", which needs a sync
      // of "/r/a".
      if (dir == path) entries[name] = inode;
    }
  }
  return synced;
}

std::expected<void, SysError> PowerLossEnv::publish(const std::string& from, const std::string& to) {
  if (!alive()) return dead();
  auto moved = target().publish(from, to);
  if (moved) entry_moved(from, to);
  return moved;
}

std::expected<void, SysError> PowerLossEnv::rename(const std::string& from, const std::string& to) {
  if (!alive()) return dead();
  auto moved = target().rename(from, to);
  if (moved) entry_moved(from, to);
  return moved;
}

std::expected<void, SysError> PowerLossEnv::remove(const std::string& path) {
  if (!alive()) return dead();
  auto removed = target().remove(path);
  // The durable snapshot keeps the name, so the file still appears in the image until its
  // directory is synced.
  if (removed) current_.erase(path);
  return removed;
}

std::expected<FileInfo, SysError> PowerLossEnv::stat(const std::string& path) {
  if (!alive()) return dead();
  return target().stat(path);
}

void PowerLossEnv::write_image(const std::string& dir, const std::string& image) const {
  auto entries = durable_entries_.find(dir);
  if (entries == durable_entries_.end()) return;
  for (const auto& [name, id] : entries->second) {
    // Inodes are never erased, so at() finds the number even for an entry since removed.
    const Inode& inode = inodes_.at(id);
    const std::string target_path = image + "/" + name;
    if (inode.directory) {
      ::mkdir(target_path.c_str(), 0700);
      // A directory that was never synced itself has no snapshot, so it comes out empty.
      write_image(dir + "/" + name, target_path);
    } else {
      std::ofstream out(target_path, std::ios::binary);
      if (inode.durable) out << *inode.durable;
    }
  }
}

void PowerLossEnv::materialize(const std::string& image) const { write_image(root_, image); }

// Runs before the call is forwarded, so with nth_ at 3 two operations reach the target and the
// third does not. SIGKILL cannot be caught, so no destructors or exit handlers run.
void KillEnv::tick() {
  if (nth_ != 0 && ++seen_ == nth_) ::kill(::getpid(), SIGKILL);
}

std::expected<void, SysError> KillEnv::create_dirs(const std::string& path, mode_t mode) {
  tick();
  return target().create_dirs(path, mode);
}

std::expected<File, SysError> KillEnv::open(const std::string& path, int flags, mode_t mode) {
  tick();
  return target().open(path, flags, mode);
}

// Forwards to the target's own open_at() rather than through open(), which would tick a second
// time.
std::expected<File, SysError> KillEnv::open_at(const File& dir, const std::string& name, int flags, mode_t mode) {
  tick();
  return target().open_at(dir, name, flags, mode);
}

std::expected<std::size_t, SysError> KillEnv::write(File& file, std::span<const std::uint8_t> data) {
  tick();
  return target().write(file, data);
}

std::expected<std::size_t, SysError> KillEnv::write_gather(File& file,
                                                           std::span<const std::span<const std::uint8_t>> pieces) {
  tick();
  return target().write_gather(file, pieces);
}

std::expected<void, SysError> KillEnv::set_size(File& file, std::uint64_t size) {
  tick();
  return target().set_size(file, size);
}

std::expected<void, SysError> KillEnv::sync(File& file) {
  tick();
  return target().sync(file);
}

std::expected<void, SysError> KillEnv::sync_dir(const std::string& path) {
  tick();
  return target().sync_dir(path);
}

// Dying here leaves the target's publish not started, so the step before it is the last one that
// took effect.
std::expected<void, SysError> KillEnv::publish(const std::string& from, const std::string& to) {
  tick();
  return target().publish(from, to);
}

std::expected<void, SysError> KillEnv::rename(const std::string& from, const std::string& to) {
  tick();
  return target().rename(from, to);
}

std::expected<void, SysError> KillEnv::remove(const std::string& path) {
  tick();
  return target().remove(path);
}

}  // namespace sorv::platform
