// File services behind one small interface, so that tests can put a
// fault-injecting Env (fault_env.hpp) between a component and the disk.
//
// Every descriptor is opened close-on-exec: a child process never inherits a
// file, and in particular never a run's lock. Paths are plain strings with '/'
// separators; nothing here interprets them beyond what the system does.
#pragma once

#include "platform/sys_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorv::platform {

enum class FileType : std::uint8_t { Regular, Directory, Other };

// What Env::seek_extent looks for: the next bytes the file system holds, or
// the next hole (a range it holds no bytes for, which reads as zeros).
enum class Extent : std::uint8_t { Data, Hole };

// A file's identity, its device and inode: two names with the same pair are
// one file.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

struct FileInfo {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  // Names the file has; 0 once every name was removed while it was open.
  std::uint64_t links = 1;
  // Permission bits (the low 12 bits of st_mode).
  mode_t mode = 0;
  // Last modification, on the real-time clock.
  std::chrono::system_clock::time_point modified{};
  // Last change of the contents or of the metadata (ctime), on the same
  // clock; unlike `modified`, no caller can set it back.
  std::chrono::system_clock::time_point changed{};
  // The file's identity.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  FileId id() const { return {device, inode}; }
  // The owning user: in a directory other users may write, a name proves
  // nothing of whose the file is.
  uid_t owner = 0;
  // Set by the calls that do not follow a final link when the name is one.
  bool link = false;
};

// An open descriptor and the path it was opened by (for messages and for
// fault injection by path). Closes on destruction; movable, not copyable.
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() { close(); }
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ != -1; }

  // Idempotent; a failing close is ignored, as nothing useful can follow it.
  // Env::close is the one that reports.
  void close();
  // Gives up the descriptor without closing it: the caller owns it now.
  int release();

  // From now until this File lets go of it, a child made by fork() closes
  // its copy of the descriptor as it starts: it gets no share of the open
  // file, so a lock taken on the file (flock belongs to the open file, and
  // a fork shares that) is held by this process alone and goes when it dies.
  // A child that runs a program never had the descriptor anyway
  // (close-on-exec).
  void close_in_forked_children();

 private:
  int fd_ = -1;
  std::string path_;
  bool fork_closed_ = false;
};

// No bound on the names a listing returns.
inline constexpr std::size_t kAllNames = static_cast<std::size_t>(-1);

class Env {
 public:
  virtual ~Env() = default;

  // mkdir -p: every missing component is made with `mode` (less the umask); an
  // existing directory is accepted, an existing non-directory is an error.
  virtual std::expected<void, SysError> create_dirs(const std::string& path, mode_t mode) = 0;
  // realpath: absolute, every link and "." and ".." resolved.
  virtual std::expected<std::string, SysError> canonical_path(const std::string& path) = 0;
  // Metadata, following symbolic links.
  virtual std::expected<FileInfo, SysError> stat(const std::string& path) = 0;
  virtual std::expected<FileInfo, SysError> fstat(const File& file) = 0;
  // The type of the file system that holds the open file, as statfs(2)
  // gives it (f_type); works on a descriptor opened with O_PATH.
  virtual std::expected<std::uint64_t, SysError> file_system_type(const File& file) = 0;
  // open(2) with O_CLOEXEC added to `flags`.
  virtual std::expected<File, SysError> open(const std::string& path, int flags, mode_t mode) = 0;
  // openat(2) relative to the open directory `dir`, O_CLOEXEC added: `name`
  // is looked up from the directory, not from the root. The File's path is
  // the two joined, for messages and fault injection.
  virtual std::expected<File, SysError> open_at(const File& dir, const std::string& name, int flags, mode_t mode) = 0;
  // The relative path `rel` opened below the open directory `dir` in one
  // call (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS), O_CLOEXEC
  // added: ELOOP when a symbolic link lies anywhere on it, EXDEV when it
  // would go above `dir`, ENOSYS where the system has no such call. Named as
  // open_at names.
  virtual std::expected<File, SysError> open_beneath(const File& dir, const std::string& rel, int flags,
                                                     mode_t mode) = 0;
  // Names in a directory that begin with `prefix` ("" for all but "." and
  // ".."), in no order.
  virtual std::expected<std::vector<std::string>, SysError> list_dir(const std::string& path,
                                                                     std::string_view prefix) = 0;
  // list_dir of the open directory `dir`; at most `limit` names, for a walk
  // whose cost must not grow with what others put in the directory.
  virtual std::expected<std::vector<std::string>, SysError> list_dir_at(const File& dir, std::string_view prefix,
                                                                        std::size_t limit = kAllNames) = 0;
  // Metadata of `name` looked up from the open directory `dir`; without
  // `follow`, of a final symbolic link itself (as lstat).
  virtual std::expected<FileInfo, SysError> stat_at(const File& dir, const std::string& name, bool follow) = 0;
  // mkdir(2): one directory, made with `mode` less the umask; AlreadyExists
  // when the name is taken. Nothing is synced.
  virtual std::expected<void, SysError> create_dir(const std::string& path, mode_t mode) = 0;
  // The same from the open directory `dir`.
  virtual std::expected<void, SysError> create_dir_at(const File& dir, const std::string& name, mode_t mode) = 0;
  // unlinkat(2) with AT_REMOVEDIR: removes the empty directory `name`.
  virtual std::expected<void, SysError> remove_dir_at(const File& dir, const std::string& name) = 0;
  // renameat(2) inside the open directory `dir`: replaces `to` in one step.
  virtual std::expected<void, SysError> rename_at(const File& dir, const std::string& from, const std::string& to) = 0;
  // Moves `from` in the open directory `from_dir` to `to` in `to_dir`,
  // never over a name that exists (AlreadyExists).
  virtual std::expected<void, SysError> move_at(const File& from_dir, const std::string& from, const File& to_dir,
                                                const std::string& to) = 0;
  // A second descriptor of the same open file (close-on-exec), under the
  // same path; a lock taken by one is held by both.
  virtual std::expected<File, SysError> duplicate(const File& file) = 0;
  // Closes the descriptor and reports what closing it reported: a write
  // error the file system defers to the close (NFS) shows only there.
  virtual std::expected<void, SysError> close(File& file) = 0;
  // Moves the file's offset to `offset` bytes from its start.
  virtual std::expected<void, SysError> seek(File& file, std::uint64_t offset) = 0;
  // lseek(2) with SEEK_DATA or SEEK_HOLE: where the first data, or the first
  // hole, at or after `offset` begins, and the file's offset moved there.
  // The end of the file counts as a hole; nothing when no data lies at or
  // after `offset` (or `offset` is past the end). A file system that keeps no
  // holes gives the whole file as data.
  virtual std::expected<std::optional<std::uint64_t>, SysError> seek_extent(File& file, std::uint64_t offset,
                                                                            Extent kind) = 0;
  // ftruncate(2), retried while interrupted: the file ends at `size`; what
  // that adds reads as zeros and, where the file system keeps holes, takes
  // no space.
  virtual std::expected<void, SysError> set_size(File& file, std::uint64_t size) = 0;
  // One read; 0 at end of file. Interrupted reads are retried.
  virtual std::expected<std::size_t, SysError> read(File& file, std::span<std::uint8_t> buf) = 0;
  // One write; may accept fewer bytes than given, and reports EINTR as
  // Interrupted (write_all retries both).
  virtual std::expected<std::size_t, SysError> write(File& file, std::span<const std::uint8_t> data) = 0;
  // One write of the pieces in order, as if they were one (writev); like
  // write, it may accept fewer bytes than given and reports EINTR as
  // Interrupted. A wrapper that changes write changes this too.
  virtual std::expected<std::size_t, SysError> write_gather(File& file,
                                                            std::span<const std::span<const std::uint8_t>> pieces) = 0;
  // The strongest sync the platform has (F_FULLFSYNC where it exists, else
  // fsync), retried while interrupted.
  virtual std::expected<void, SysError> sync(File& file) = 0;
  // Open the directory for reading, sync it as above, close it.
  virtual std::expected<void, SysError> sync_dir(const std::string& path) = 0;
  // Moves `from` to `to` only if `to` does not exist (AlreadyExists
  // otherwise): an exclusive rename where the system has one, else a hard
  // link followed by the removal of `from`.
  virtual std::expected<void, SysError> publish(const std::string& from, const std::string& to) = 0;
  // rename(2): replaces `to` in one step.
  virtual std::expected<void, SysError> rename(const std::string& from, const std::string& to) = 0;
  virtual std::expected<void, SysError> remove(const std::string& path) = 0;
  // unlinkat(2): removes `name`, not a directory, from the open directory
  // `dir`; a link is removed, not what it leads to.
  virtual std::expected<void, SysError> remove_at(const File& dir, const std::string& name) = 0;
  // flock(LOCK_EX | LOCK_NB): WouldBlock while another open file description
  // holds it, in this process or another.
  virtual std::expected<void, SysError> lock(File& file) = 0;
  virtual std::expected<void, SysError> unlock(File& file) = 0;
  // The system's random source (getentropy).
  virtual std::expected<void, SysError> random_bytes(std::span<std::uint8_t> out) = 0;
  // Metadata of the path itself: a final symbolic link is not followed (its
  // type is Other).
  virtual std::expected<FileInfo, SysError> lstat(const std::string& path) = 0;
  // link(2): a second name for `from`; AlreadyExists when `to` exists.
  virtual std::expected<void, SysError> link(const std::string& from, const std::string& to) = 0;
  // readlinkat(2): what the symbolic link `name` in the open directory `dir`
  // holds, as written, resolved against nothing.
  virtual std::expected<std::string, SysError> read_link_at(const File& dir, const std::string& name) = 0;
  // symlinkat(2): a symbolic link `name` in the open directory `dir` that
  // holds `target` as given; AlreadyExists when the name is taken.
  virtual std::expected<void, SysError> make_link_at(const std::string& target, const File& dir,
                                                     const std::string& name) = 0;
  // fchmod(2), retried while interrupted.
  virtual std::expected<void, SysError> chmod(File& file, mode_t mode) = 0;
  // fchmodat(2) of `name` in the open directory `dir`, for a directory that
  // cannot be opened until it is. A final link is never followed: a link
  // swapped in for the name fails (EOPNOTSUPP), whatever it leads to.
  virtual std::expected<void, SysError> chmod_at(const File& dir, const std::string& name, mode_t mode) = 0;
  // kill(pid, 0): whether a process with that id exists (EPERM: it does, but
  // belongs to someone else).
  virtual std::expected<void, SysError> probe_process(std::int64_t pid) = 0;
  // When the process with that id started, in the system's own unit (clock
  // ticks since boot on Linux); none where the system does not tell. A
  // reused pid has another start time, so together they name one process.
  virtual std::optional<std::uint64_t> process_start(std::int64_t pid) = 0;
  // getcwd(3).
  virtual std::expected<std::string, SysError> current_dir() = 0;
  // The real-time clock, which file modification times are measured by.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // A monotonic clock (steady_clock); the session measures its time budgets
  // by it, so a test double can move time.
  virtual std::chrono::steady_clock::time_point now() = 0;

  // Whether open_at, fstat, read and close of read-only files may be called
  // from several threads at once. A test double that counts or records
  // calls says no, and then its callers read on one thread.
  virtual bool concurrent_reads() const { return false; }
};

// The process-wide POSIX Env; never destroyed.
Env& default_env();

// Forwards every call to another Env; subclasses override what they change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  std::expected<void, SysError> create_dirs(const std::string& path, mode_t mode) override {
    return target_.create_dirs(path, mode);
  }
  std::expected<std::string, SysError> canonical_path(const std::string& path) override {
    return target_.canonical_path(path);
  }
  std::expected<FileInfo, SysError> stat(const std::string& path) override { return target_.stat(path); }
  std::expected<FileInfo, SysError> fstat(const File& file) override { return target_.fstat(file); }
  std::expected<File, SysError> open(const std::string& path, int flags, mode_t mode) override {
    return target_.open(path, flags, mode);
  }
  std::expected<File, SysError> open_at(const File& dir, const std::string& name, int flags, mode_t mode) override {
    return target_.open_at(dir, name, flags, mode);
  }
  std::expected<File, SysError> open_beneath(const File& dir, const std::string& rel, int flags, mode_t mode) override {
    return target_.open_beneath(dir, rel, flags, mode);
  }
  std::expected<std::vector<std::string>, SysError> list_dir(const std::string& path,
                                                             std::string_view prefix) override {
    return target_.list_dir(path, prefix);
  }
  std::expected<std::vector<std::string>, SysError> list_dir_at(const File& dir, std::string_view prefix,
                                                                std::size_t limit = kAllNames) override {
    return target_.list_dir_at(dir, prefix, limit);
  }
  std::expected<FileInfo, SysError> stat_at(const File& dir, const std::string& name, bool follow) override {
    return target_.stat_at(dir, name, follow);
  }
  std::expected<void, SysError> create_dir(const std::string& path, mode_t mode) override {
    return target_.create_dir(path, mode);
  }
  std::expected<void, SysError> create_dir_at(const File& dir, const std::string& name, mode_t mode) override {
    return target_.create_dir_at(dir, name, mode);
  }
  std::expected<void, SysError> remove_dir_at(const File& dir, const std::string& name) override {
    return target_.remove_dir_at(dir, name);
  }
  std::expected<void, SysError> rename_at(const File& dir, const std::string& from, const std::string& to) override {
    return target_.rename_at(dir, from, to);
  }
  std::expected<void, SysError> move_at(const File& from_dir, const std::string& from, const File& to_dir,
                                        const std::string& to) override {
    return target_.move_at(from_dir, from, to_dir, to);
  }
  std::expected<File, SysError> duplicate(const File& file) override { return target_.duplicate(file); }
  std::expected<void, SysError> close(File& file) override { return target_.close(file); }
  std::expected<void, SysError> seek(File& file, std::uint64_t offset) override { return target_.seek(file, offset); }
  std::expected<std::optional<std::uint64_t>, SysError> seek_extent(File& file, std::uint64_t offset,
                                                                    Extent kind) override {
    return target_.seek_extent(file, offset, kind);
  }
  std::expected<void, SysError> set_size(File& file, std::uint64_t size) override {
    return target_.set_size(file, size);
  }
  std::expected<std::size_t, SysError> read(File& file, std::span<std::uint8_t> buf) override {
    return target_.read(file, buf);
  }
  std::expected<std::size_t, SysError> write(File& file, std::span<const std::uint8_t> data) override {
    return target_.write(file, data);
  }
  std::expected<std::size_t, SysError> write_gather(File& file,
                                                    std::span<const std::span<const std::uint8_t>> pieces) override {
    return target_.write_gather(file, pieces);
  }
  std::expected<void, SysError> sync(File& file) override { return target_.sync(file); }
  std::expected<void, SysError> sync_dir(const std::string& path) override { return target_.sync_dir(path); }
  std::expected<void, SysError> publish(const std::string& from, const std::string& to) override {
    return target_.publish(from, to);
  }
  std::expected<void, SysError> rename(const std::string& from, const std::string& to) override {
    return target_.rename(from, to);
  }
  std::expected<void, SysError> remove(const std::string& path) override { return target_.remove(path); }
  std::expected<void, SysError> remove_at(const File& dir, const std::string& name) override {
    return target_.remove_at(dir, name);
  }
  std::expected<void, SysError> lock(File& file) override { return target_.lock(file); }
  std::expected<void, SysError> unlock(File& file) override { return target_.unlock(file); }
  std::expected<void, SysError> random_bytes(std::span<std::uint8_t> out) override { return target_.random_bytes(out); }
  std::expected<FileInfo, SysError> lstat(const std::string& path) override { return target_.lstat(path); }
  std::expected<std::uint64_t, SysError> file_system_type(const File& file) override {
    return target_.file_system_type(file);
  }
  std::expected<void, SysError> link(const std::string& from, const std::string& to) override {
    return target_.link(from, to);
  }
  std::expected<std::string, SysError> read_link_at(const File& dir, const std::string& name) override {
    return target_.read_link_at(dir, name);
  }
  std::expected<void, SysError> make_link_at(const std::string& target, const File& dir,
                                             const std::string& name) override {
    return target_.make_link_at(target, dir, name);
  }
  std::expected<void, SysError> chmod(File& file, mode_t mode) override { return target_.chmod(file, mode); }
  std::expected<void, SysError> chmod_at(const File& dir, const std::string& name, mode_t mode) override {
    return target_.chmod_at(dir, name, mode);
  }
  std::expected<void, SysError> probe_process(std::int64_t pid) override { return target_.probe_process(pid); }
  std::optional<std::uint64_t> process_start(std::int64_t pid) override { return target_.process_start(pid); }
  std::expected<std::string, SysError> current_dir() override { return target_.current_dir(); }
  std::chrono::system_clock::time_point wall_now() override { return target_.wall_now(); }
  std::chrono::steady_clock::time_point now() override { return target_.now(); }

 private:
  Env& target_;
};

}  // namespace sorv::platform
