// Envs for tests. FaultEnv fails chosen operations and counts every call.
//
//   FaultEnv env(default_env());
//   env.fail_nth(Op::Sync, 1);               // the next sync fails with EIO
//   env.fail_on_path(Op::SyncDir, dir);      // every sync of `dir` fails
//
// Operations on an open File are matched by the path it was opened with;
// publish and rename by their destination. open_at and open_beneath count and
// fail as an Open of the joined path, so a rule on a file's path holds however it is
// opened; likewise list_dir_at is a ListDir of the directory's path,
// remove_at and remove_dir_at a Remove, create_dir_at a CreateDirs (as
// create_dir is), rename_at a Rename, stat_at a Stat or an Lstat,
// read_link_at a Read (of the link's own text) and make_link_at a Link, each
// of the joined path, write_gather and set_size a Write, and seek_extent a
// Seek.
#pragma once

#include "platform/env.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorv::platform {

enum class Op : std::uint8_t {
  CreateDirs,
  CanonicalPath,
  Stat,
  Fstat,
  Open,
  Read,
  Write,
  Sync,
  SyncDir,
  Publish,
  Rename,
  Remove,
  Lock,
  Unlock,
  RandomBytes,
  ListDir,
  Lstat,
  Link,
  Chmod,
  ProbeProcess,
  CurrentDir,
  Duplicate,
  Close,
  Seek,
};
inline constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::Seek) + 1;

class FaultEnv : public EnvWrapper {
 public:
  explicit FaultEnv(Env& target) : EnvWrapper(target) {}

  // The `n`th call of `op` from now on (1 for the very next) fails with `err`.
  void fail_nth(Op op, int n, int err = EIO);
  // Every call of `op` on exactly `path` fails with `err`.
  void fail_on_path(Op op, std::string path, int err = EIO);
  // Writes (gathered ones too) accept at most `cap` bytes each; 0 makes
  // them accept nothing.
  void cap_writes(std::size_t cap) { write_cap_ = cap; }
  // random_bytes fills with `byte` instead of asking the system, so every
  // temporary name comes out the same.
  void fix_random(std::uint8_t byte) { fixed_random_ = byte; }
  // wall_now() runs `by` ahead of the real-time clock, from this call on.
  void advance_wall_clock(std::chrono::system_clock::duration by) { wall_offset_ += by; }
  // probe_process reports `err` for `pid` (0: the process exists), as if the
  // system said so; process_start of `pid` gives `start`.
  void fake_process(std::int64_t pid, int err, std::optional<std::uint64_t> start = std::nullopt) {
    fake_processes_.push_back({pid, err, start});
  }
  // now() runs `by` ahead of the clock it wraps, from this call on.
  void advance_clock(std::chrono::steady_clock::duration by) { clock_offset_ += by; }
  // Drops every rule; the counts stay.
  void clear();

  // Calls of `op` seen so far, failed ones included.
  int count(Op op) const { return counts_[static_cast<std::size_t>(op)]; }
  // Paths that publish and rename moved something to, in order.
  const std::vector<std::string>& published() const { return published_; }

  std::expected<void, SysError> create_dirs(const std::string& path, mode_t mode) override;
  std::expected<std::string, SysError> canonical_path(const std::string& path) override;
  std::expected<FileInfo, SysError> stat(const std::string& path) override;
  std::expected<FileInfo, SysError> fstat(const File& file) override;
  std::expected<File, SysError> open(const std::string& path, int flags, mode_t mode) override;
  std::expected<File, SysError> open_at(const File& dir, const std::string& name, int flags, mode_t mode) override;
  std::expected<File, SysError> open_beneath(const File& dir, const std::string& rel, int flags, mode_t mode) override;
  // open_beneath fails with ENOSYS, as on a system without the call.
  void without_open_beneath() { without_open_beneath_ = true; }
  std::expected<std::vector<std::string>, SysError> list_dir(const std::string& path, std::string_view prefix) override;
  std::expected<std::vector<std::string>, SysError> list_dir_at(const File& dir, std::string_view prefix,
                                                                std::size_t limit = kAllNames) override;
  std::expected<FileInfo, SysError> stat_at(const File& dir, const std::string& name, bool follow) override;
  std::expected<void, SysError> create_dir(const std::string& path, mode_t mode) override;
  std::expected<void, SysError> create_dir_at(const File& dir, const std::string& name, mode_t mode) override;
  std::expected<void, SysError> remove_dir_at(const File& dir, const std::string& name) override;
  std::expected<void, SysError> rename_at(const File& dir, const std::string& from, const std::string& to) override;
  std::expected<void, SysError> move_at(const File& from_dir, const std::string& from, const File& to_dir,
                                        const std::string& to) override;
  std::expected<File, SysError> duplicate(const File& file) override;
  std::expected<void, SysError> close(File& file) override;
  std::expected<void, SysError> seek(File& file, std::uint64_t offset) override;
  std::expected<std::optional<std::uint64_t>, SysError> seek_extent(File& file, std::uint64_t offset,
                                                                    Extent kind) override;
  std::expected<void, SysError> set_size(File& file, std::uint64_t size) override;
  std::expected<std::size_t, SysError> read(File& file, std::span<std::uint8_t> buf) override;
  std::expected<std::size_t, SysError> write(File& file, std::span<const std::uint8_t> data) override;
  std::expected<std::size_t, SysError> write_gather(File& file,
                                                    std::span<const std::span<const std::uint8_t>> pieces) override;
  std::expected<void, SysError> sync(File& file) override;
  std::expected<void, SysError> sync_dir(const std::string& path) override;
  std::expected<void, SysError> publish(const std::string& from, const std::string& to) override;
  std::expected<void, SysError> rename(const std::string& from, const std::string& to) override;
  std::expected<void, SysError> remove(const std::string& path) override;
  std::expected<void, SysError> remove_at(const File& dir, const std::string& name) override;
  std::expected<void, SysError> lock(File& file) override;
  std::expected<void, SysError> unlock(File& file) override;
  std::expected<void, SysError> random_bytes(std::span<std::uint8_t> out) override;
  std::expected<FileInfo, SysError> lstat(const std::string& path) override;
  std::expected<void, SysError> link(const std::string& from, const std::string& to) override;
  std::expected<std::string, SysError> read_link_at(const File& dir, const std::string& name) override;
  std::expected<void, SysError> make_link_at(const std::string& target, const File& dir,
                                             const std::string& name) override;
  std::expected<void, SysError> chmod(File& file, mode_t mode) override;
  std::expected<void, SysError> chmod_at(const File& dir, const std::string& name, mode_t mode) override;
  std::expected<void, SysError> probe_process(std::int64_t pid) override;
  std::optional<std::uint64_t> process_start(std::int64_t pid) override;
  std::expected<std::string, SysError> current_dir() override;
  std::chrono::system_clock::time_point wall_now() override { return EnvWrapper::wall_now() + wall_offset_; }
  std::chrono::steady_clock::time_point now() override { return EnvWrapper::now() + clock_offset_; }

 private:
  struct FakeProcess {
    std::int64_t pid;
    int err;
    std::optional<std::uint64_t> start;
  };

  struct Rule {
    Op op;
    int remaining;  // calls to let through before failing; -1 for path rules
    std::optional<std::string> path;
    int err;
  };

  // Counts the call and returns the injected errno, if a rule fires.
  std::optional<int> hit(Op op, const std::string& path);

  std::array<int, kOpCount> counts_{};
  std::vector<Rule> rules_;
  std::optional<std::size_t> write_cap_;
  std::optional<std::uint8_t> fixed_random_;
  bool without_open_beneath_ = false;
  std::vector<std::string> published_;
  std::chrono::steady_clock::duration clock_offset_{};
  std::chrono::system_clock::duration wall_offset_{};
  std::vector<FakeProcess> fake_processes_;
};

// A real-time clock that reads `offset` after the last change (ctime) of the
// file at `path`, whatever the time: how long ago a file changed is judged
// without waiting, where no call could set that time back.
class ClockAfterChange : public EnvWrapper {
 public:
  ClockAfterChange(Env& target, std::string path, std::chrono::milliseconds offset)
      : EnvWrapper(target), path_(std::move(path)), offset_(offset) {}
  std::chrono::system_clock::time_point wall_now() override;

 private:
  std::string path_;
  std::chrono::milliseconds offset_;
};

// Syncs nothing, for building long journals quickly and for models of the
// disk that keep their own account of durability.
class NoSyncEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::expected<void, SysError> sync(File&) override { return {}; }
  std::expected<void, SysError> sync_dir(const std::string&) override { return {}; }
  bool concurrent_reads() const override { return target().concurrent_reads(); }
};

}  // namespace sorv::platform
