/*
 * Carries out the Env interface with direct system calls, and implements the part of File that
 * owns a descriptor. Path text is turned into a SysPath before the system sees it; a failing call
 * becomes a SysError made from errno, and a successful open becomes a File that carries its
 * descriptor and name. Descriptors are opened close-on-exec, which covers exec but not a bare
 * fork(); for that, a process-wide list guarded by a mutex names the descriptors a forked child
 * closes at once. A File must leave that list before its descriptor is closed or handed on, which
 * File::release() sees to. Callers reach the one PosixEnv object through default_env().
 */
#include "platform/env.hpp"

#include "base/expected.hpp"
#include "platform/file_util.hpp"
#include "platform/sys_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <pthread.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

namespace sorv::platform {

namespace {

// The descriptors a child made by fork() closes as it starts
// (File::close_in_forked_children). The fork handlers hold the mutex across
// the fork, so the child's copy of the list is whole; the child's handler
// does only what is safe between fork and anything else (close, no memory).
struct ForkClosed {
  std::mutex mutex;
  // Descriptor numbers, not File objects, so moving a File needs no change here. A File enters its
  // number at most once, while its fork_closed_ is false.
  std::vector<int> fds;
};
// The fork handlers take no arguments, so they find the list through this pointer. It is set
// before they are registered and is therefore not null when they run.
ForkClosed* fork_closed_list = nullptr;

// Waits until no other thread is in the middle of changing the list, then keeps it still until the
// fork is over.
void before_fork() { fork_closed_list->mutex.lock(); }
void after_fork_in_parent() { fork_closed_list->mutex.unlock(); }
void after_fork_in_child() {
  // The child has its own copies of the descriptors, so closing them leaves the parent's open.
  for (int fd : fork_closed_list->fds) ::close(fd);
  // Clearing a vector of ints keeps its storage, so no memory is freed here.
  fork_closed_list->fds.clear();
  // The child's only thread is the copy of the one that locked the mutex in before_fork, so it may
  // unlock it.
  fork_closed_list->mutex.unlock();
}

// Creates the list and registers the handlers on first use. Initialization of a local static runs
// once even when several threads arrive together, so the handlers are not registered twice.
ForkClosed& fork_closed() {
  static ForkClosed* list = [] {
    // Must come before pthread_atfork: another thread may fork as soon as the handlers are in
    // place, and they use the pointer unchecked.
    fork_closed_list = new ForkClosed();  // never destroyed: a fork may come late
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return fork_closed_list;
  }();
  return *list;
}

// Before the descriptor is closed or handed on: once closed, its number may
// name another file that a child must keep.
void forget_fork_closed(int fd) {
  ForkClosed& list = fork_closed();
  std::lock_guard lock(list.mutex);
  // Erasing a number that is not listed does nothing, as in a forked child, whose list was
  // emptied.
  std::erase(list.fds, fd);
}

}  // namespace

// The source is left with -1 and a false flag, so closing it later touches neither the descriptor
// nor the fork list. The number on the list stays valid because the descriptor itself does not
// change.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      fork_closed_(std::exchange(other.fork_closed_, false)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the very descriptor it is to keep.
  if (this != &other) {
    // The old descriptor goes first, while fd_ and fork_closed_ still describe it; overwriting
    // them earlier would leak it and leave its number on the list.
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    fork_closed_ = std::exchange(other.fork_closed_, false);
  }
  return *this;
}

void File::close() {
  // release() takes the number off the fork list before the close. In the other order another
  // thread could be given the same number in between, and a fork would then close the wrong file
  // in the child.
  const int fd = release();
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd != -1) ::close(fd);
}

// Gives up ownership without closing: the caller must close the returned number. An empty File
// returns -1, so a second call is harmless.
int File::release() {
  if (fork_closed_) {
    forget_fork_closed(fd_);
    fork_closed_ = false;
  }
  return std::exchange(fd_, -1);
}

// Has an effect only in children forked after this call. An empty File, or one already on the
// list, is left as it is.
void File::close_in_forked_children() {
  if (fd_ == -1 || fork_closed_) return;
  ForkClosed& list = fork_closed();
  std::lock_guard lock(list.mutex);
  list.fds.push_back(fd_);
  // Set only after push_back has succeeded: if that throws, the flag still agrees with the list.
  fork_closed_ = true;
}

namespace {

// Reads errno, so it has to follow the failed call directly, before anything else that may change
// errno.
std::unexpected<SysError> last_error() { return std::unexpected(SysError::from_errno(errno)); }

// Where the system clock counts more coarsely than nanoseconds, the cast drops the remainder: with
// a microsecond clock, 5 s and 1250 ns become 5 s and 1 microsecond.
std::chrono::system_clock::time_point wall_time(const struct timespec& at) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)));
}

// Shared by all the stat methods. Anything that is neither a regular file nor a directory keeps
// the type a new FileInfo starts with.
FileInfo info_of(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::Directory;
  }
  // A negative size would turn into a huge number in the unsigned field, so it is reported as 0.
  info.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.owner = st.st_uid;
  // Can be true only when the caller did not follow links, as in lstat() or in stat_at() with
  // `follow` false; otherwise st describes the link's target.
  info.link = S_ISLNK(st.st_mode);
#if defined(__APPLE__)
  const struct timespec& mtime = st.st_mtimespec;
  const struct timespec& ctime = st.st_ctimespec;
#else
  const struct timespec& mtime = st.st_mtim;
  const struct timespec& ctime = st.st_ctim;
#endif
  info.modified = wall_time(mtime);
  info.changed = wall_time(ctime);
  return info;
}

int full_sync(int fd) {
#if defined(F_FULLFSYNC)
  // Through the drive's cache; some file systems refuse it, and then fsync is
  // the best there is.
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    if (errno != EINTR) break;
  }
#endif
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Follows symbolic links, so a link to a directory counts as one. Any failure of stat gives false,
// and errno may be changed.
bool is_directory(const SysPath& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in an open directory stream that begin with `prefix`, but "."
// and ".."; closes the stream. A null stream is the error of opening it.
std::expected<std::vector<std::string>, SysError> names_in(DIR* stream, std::string_view prefix,
                                                           std::size_t limit = kAllNames) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  // Owns the stream from here on, so every return closes it; for a null stream the deleter is not
  // run.
  std::unique_ptr<DIR, CloseDir> dir(stream);
  if (!dir) return last_error();
  std::vector<std::string> names;
  // The limit counts the names kept: entries skipped for their prefix, and "." and "..", do not
  // use it up.
  while (names.size() < limit) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // clearing it first is what lets the two be told apart.
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    // Only a view into the stream's entry, which the next readdir may overwrite, so a name that is
    // kept is copied into the vector.
    std::string_view name(entry->d_name);
    if (name != "." && name != ".." && name.starts_with(prefix)) names.emplace_back(name);
  }
  // The error value is built before the stream is closed on the way out, so closedir cannot
  // disturb errno first.
  if (errno != 0) return last_error();
  return names;
}

// Has no fields: what lasts from call to call lives in the File objects and in the system, so one
// object can serve all callers.
class PosixEnv final : public Env {
 public:
  // A new directory's entry lives in its parent: syncing the parent makes the
  // directory survive a power loss, as the files later published in it do.
  std::expected<void, SysError> made_durable(const std::string& path) {
    auto parent = parent_path(path);
    return sync_dir(parent ? *parent : std::string("."));
  }

  // Tries the whole path first and goes up only when a parent is missing. For a/b/c where only a
  // exists, the first mkdir fails with ENOENT, the recursive call makes a/b and syncs a, and then
  // a/b/c is made and a/b synced. The missing parents get the same mode. A directory that already
  // exists is a success, and its parent is not synced.
  std::expected<void, SysError> create_dirs(const std::string& path, mode_t mode) override {
    if (path.empty()) return {};
    const SysPath sys = SORV_TRY(SysPath::from(path));
    if (::mkdir(sys.c_str(), mode) == 0) return made_durable(path);
    // Kept in a variable because is_directory() may overwrite errno.
    int err = errno;
    if (err == EEXIST && is_directory(sys)) return {};
    if (err != ENOENT) return std::unexpected(SysError::from_errno(err));
    auto parent = parent_path(path);
    // Ends the recursion: with no parent, or with the root or the working directory as parent,
    // there is nothing further up to make, so the ENOENT stands.
    if (!parent || *parent == "/" || *parent == ".") return std::unexpected(SysError::from_errno(err));
    if (auto made = create_dirs(*parent, mode); !made) return made;
    if (::mkdir(sys.c_str(), mode) == 0) return made_durable(path);
    err = errno;
    // Another process may have made it in between.
    if (err == EEXIST && is_directory(sys)) return {};
    return std::unexpected(SysError::from_errno(err));
  }

  std::expected<std::string, SysError> canonical_path(const std::string& path) override {
    const SysPath sys = SORV_TRY(SysPath::from(path));
    // realpath allocates the result with malloc when given no buffer, so it is released with free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(sys.c_str(), nullptr), &std::free);
    if (!resolved) return last_error();
    return std::string(resolved.get());
  }

  std::expected<FileInfo, SysError> stat(const std::string& path) override {
    const SysPath sys = SORV_TRY(SysPath::from(path));
    struct stat st;
    if (::stat(sys.c_str(), &st) != 0) return last_error();
    return info_of(st);
  }

  std::expected<FileInfo, SysError> fstat(const File& file) override {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) return last_error();
    return info_of(st);
  }

  // Returns the number by which the system tells kinds of file system apart; two mounts of the
  // same kind give the same number.
  std::expected<std::uint64_t, SysError> file_system_type(const File& file) override {
    struct statfs fs;
    if (::fstatfs(file.fd(), &fs) != 0) return last_error();
    return static_cast<std::uint64_t>(fs.f_type);
  }

  std::expected<File, SysError> open(const std::string& path, int flags, mode_t mode) override {
    const SysPath sys = SORV_TRY(SysPath::from(path));
    // Each File's name is had before its descriptor, which a shortage of
    // memory for the name would otherwise leave open.
    std::string named = path;
    for (;;) {
      int fd = ::open(sys.c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) return File(fd, std::move(named));
      if (errno != EINTR) return last_error();
    }
  }

  // The name is looked up from the open directory, so this still reaches the right place after
  // dir.path() has been renamed. An absolute name would ignore `dir`, as openat does.
  std::expected<File, SysError> open_at(const File& dir, const std::string& name, int flags, mode_t mode) override {
    // Named as the File will be: the name alone may be the last of many.
    auto sys = SysPath::from(name);
    if (!sys) return std::unexpected(SysError::nul_in_path(join_path(dir.path(), name)));
    std::string named = join_path(dir.path(), name);
    for (;;) {
      int fd = ::openat(dir.fd(), sys->c_str(), flags | O_CLOEXEC, mode);
      if (fd >= 0) return File(fd, std::move(named));
      if (errno != EINTR) return last_error();
    }
  }

  // The kernel checks every step of the path: a/../b may be opened, while ../b, an absolute path
  // or a symbolic link anywhere on the way fails. Where the build has no openat2 the answer is
  // ENOSYS, not a less strict open.
  std::expected<File, SysError> open_beneath(const File& dir, const std::string& rel, int flags, mode_t mode) override {
    auto sys = SysPath::from(rel);
    if (!sys) return std::unexpected(SysError::nul_in_path(join_path(dir.path(), rel)));
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // The mode is taken only with a flag that creates.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    std::string named = join_path(dir.path(), rel);
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dir.fd(), sys->c_str(), &how, sizeof how);
      if (fd >= 0) return File(static_cast<int>(fd), std::move(named));
      if (errno != EINTR) return last_error();
    }
#else
    (void)flags;
    (void)mode;
    return std::unexpected(SysError::from_errno(ENOSYS));
#endif
  }

  std::expected<std::vector<std::string>, SysError> list_dir(const std::string& path,
                                                             std::string_view prefix) override {
    const SysPath sys = SORV_TRY(SysPath::from(path));
    return names_in(::opendir(sys.c_str()), prefix);
  }

  std::expected<std::vector<std::string>, SysError> list_dir_at(const File& dir, std::string_view prefix,
                                                                std::size_t limit) override {
    // A descriptor of its own: the stream owns and moves the one it reads.
    int fd;
    do fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
      // Saved because the close that follows may change errno. The descriptor is closed by hand
      // only here; after a successful fdopendir it belongs to the stream, which names_in closes.
      const int err = errno;
      ::close(fd);
      return std::unexpected(SysError::from_errno(err));
    }
    return names_in(stream, prefix, limit);
  }

  std::expected<FileInfo, SysError> stat_at(const File& dir, const std::string& name, bool follow) override {
    const SysPath sys = SORV_TRY(SysPath::from(name));
    struct stat st;
    if (::fstatat(dir.fd(), sys.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return info_of(st);
  }

  // Stricter than create_dirs: an existing directory is an error, a missing parent is not made,
  // and the parent is not synced.
  std::expected<void, SysError> create_dir(const std::string& path, mode_t mode) override {
    const SysPath sys = SORV_TRY(SysPath::from(path));
    if (::mkdir(sys.c_str(), mode) != 0) return last_error();
    return {};
  }

  std::expected<void, SysError> create_dir_at(const File& dir, const std::string& name, mode_t mode) override {
    const SysPath sys = SORV_TRY(SysPath::from(name));
    if (::mkdirat(dir.fd(), sys.c_str(), mode) != 0) return last_error();
    return {};
  }

  // Removes only an empty directory; remove_at is the counterpart for other entries.
  std::expected<void, SysError> remove_dir_at(const File& dir, const std::string& name) override {
    const SysPath sys = SORV_TRY(SysPath::from(name));
    if (::unlinkat(dir.fd(), sys.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
  }

  // Replaces an existing `to_name`, unlike move_at, which fails with EEXIST.
  std::expected<void, SysError> rename_at(const File& dir, const std::string& from_name,
                                          const std::string& to_name) override {
    const SysPath from = SORV_TRY(SysPath::from(from_name));
    const SysPath to = SORV_TRY(SysPath::from(to_name));
    if (::renameat(dir.fd(), from.c_str(), dir.fd(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, SysError> move_at(const File& from_dir, const std::string& from_name, const File& to_dir,
                                        const std::string& to_name) override {
    const SysPath from = SORV_TRY(SysPath::from(from_name));
    const SysPath to = SORV_TRY(SysPath::from(to_name));
    if (::renameat2(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str(), RENAME_NOREPLACE) != 0) return last_error();
    return {};
  }

  // The copy shares the open file with the original: seeking one moves both, and a lock taken by
  // lock() lasts until it is undone or both are closed. Its number is not on the fork list unless
  // close_in_forked_children is called on the copy.
  std::expected<File, SysError> duplicate(const File& file) override {
    std::string named = file.path();
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return last_error();
    return File(fd, std::move(named));
  }

  // Unlike File::close(), reports what the system says on closing, which may be a late write
  // error. The File is empty afterwards even on failure, and closing an empty one succeeds.
  std::expected<void, SysError> close(File& file) override {
    const int fd = file.release();
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd != -1 && ::close(fd) != 0) return last_error();
    return {};
  }

  std::expected<void, SysError> seek(File& file, std::uint64_t offset) override {
    // A larger offset would become negative in the cast to off_t.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(SysError::from_errno(EINVAL));
    if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
    return {};
  }

  // Finds the next data or hole at or after `offset` and moves the file position there. The end of
  // a file counts as a hole: in 100 bytes without gaps, a hole sought from 0 is at 100, and data
  // sought from 100 is not found, which is nullopt and not an error.
  std::expected<std::optional<std::uint64_t>, SysError> seek_extent(File& file, std::uint64_t offset,
                                                                    Extent kind) override {
    // No file reaches past the largest off_t, so this is the same answer as for an offset beyond
    // the end.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
    const off_t at = ::lseek(file.fd(), static_cast<off_t>(offset), kind == Extent::Data ? SEEK_DATA : SEEK_HOLE);
    if (at >= 0) return static_cast<std::uint64_t>(at);
    if (errno == ENXIO) return std::nullopt;
    return last_error();
  }

  std::expected<void, SysError> set_size(File& file, std::uint64_t size) override {
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(SysError::from_errno(EFBIG));
    for (;;) {
      if (::ftruncate(file.fd(), static_cast<off_t>(size)) == 0) return {};
      if (errno != EINTR) return last_error();
    }
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

  bool concurrent_reads() const override { return true; }

  // A result of 0 for a non-empty buffer is the end of the file; fewer bytes than asked for is not
  // an error.
  std::expected<std::size_t, SysError> read(File& file, std::span<std::uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(file.fd(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

  // One system call: the count may be less than data.size(), and the caller goes on from there.
  std::expected<std::size_t, SysError> write(File& file, std::span<const std::uint8_t> data) override {
    ssize_t n = ::write(file.fd(), data.data(), data.size());
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  std::expected<std::size_t, SysError> write_gather(File& file,
                                                    std::span<const std::span<const std::uint8_t>> pieces) override {
    // The system takes at most IOV_MAX pieces at a time; the rest is a
    // short write, which callers go on from.
    std::array<iovec, IOV_MAX> vectors;
    // With an IOV_MAX of 1024, 1500 pieces are cut to the first 1024. The bound also makes the
    // cast to int below exact.
    const std::size_t count = std::min(pieces.size(), vectors.size());
    // iovec has no const pointer, hence the const_cast; writev only reads from the pieces.
    for (std::size_t i = 0; i < count; ++i)
      vectors[i] = {const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
    ssize_t n = ::writev(file.fd(), vectors.data(), static_cast<int>(count));
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  std::expected<void, SysError> sync(File& file) override {
    if (full_sync(file.fd()) != 0) return last_error();
    return {};
  }

  std::expected<void, SysError> sync_dir(const std::string& path) override {
    auto dir = open(path, O_RDONLY | O_DIRECTORY, 0);
    if (!dir) return std::unexpected(dir.error());
    return sync(*dir);
  }

  // Gives the file its final name only if that name is free; an existing `to` is an error and
  // stays untouched. Nothing is synced here, so surviving a power loss takes a sync of the content
  // and of the directory as well.
  std::expected<void, SysError> publish(const std::string& from_text, const std::string& to_text) override {
    const SysPath from = SORV_TRY(SysPath::from(from_text));
    const SysPath to = SORV_TRY(SysPath::from(to_text));
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only a file system without the flag falls through to the link.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_error();
#elif defined(__APPLE__) && defined(RENAME_EXCL)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
    if (errno != ENOTSUP) return last_error();
#endif
    // link also refuses an existing name, so the rule holds on this way too. Until the unlink, the
    // file is visible under both names.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    // The content is published under `to`; a leftover temporary name is
    // harmless and is not worth failing the publication for.
    ::unlink(from.c_str());
    return {};
  }

  // Replaces an existing `to` in one step, where publish() would fail.
  std::expected<void, SysError> rename(const std::string& from_text, const std::string& to_text) override {
    const SysPath from = SORV_TRY(SysPath::from(from_text));
    const SysPath to = SORV_TRY(SysPath::from(to_text));
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, SysError> remove(const std::string& path) override {
    const SysPath sys = SORV_TRY(SysPath::from(path));
    if (::unlink(sys.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, SysError> remove_at(const File& dir, const std::string& name) override {
    const SysPath sys = SORV_TRY(SysPath::from(name));
    if (::unlinkat(dir.fd(), sys.c_str(), 0) != 0) return last_error();
    return {};
  }

  // Does not wait: a lock held elsewhere comes back as the EWOULDBLOCK error. The lock belongs to
  // the open file, not to the process, so a forked child's copy of the descriptor keeps it held
  // after the parent closes its own; close_in_forked_children prevents that.
  std::expected<void, SysError> lock(File& file) override {
    for (;;) {
      if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return {};
      if (errno != EINTR) return last_error();
    }
  }

  std::expected<void, SysError> unlock(File& file) override {
    for (;;) {
      if (::flock(file.fd(), LOCK_UN) == 0) return {};
      if (errno != EINTR) return last_error();
    }
  }

  // Describes a symbolic link itself, where stat() describes what it points to.
  std::expected<FileInfo, SysError> lstat(const std::string& path) override {
    const SysPath sys = SORV_TRY(SysPath::from(path));
    struct stat st;
    if (::lstat(sys.c_str(), &st) != 0) return last_error();
    return info_of(st);
  }

  std::expected<void, SysError> link(const std::string& from_text, const std::string& to_text) override {
    const SysPath from = SORV_TRY(SysPath::from(from_text));
    const SysPath to = SORV_TRY(SysPath::from(to_text));
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<std::string, SysError> read_link_at(const File& dir, const std::string& name) override {
    const SysPath sys = SORV_TRY(SysPath::from(name));
    // A link's text may be as long as the file system allows; grow until it fits.
    std::string text(256, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(dir.fd(), sys.c_str(), text.data(), text.size());
      if (n < 0) return last_error();
      // A full buffer may mean a cut-off text, so only a shorter result is accepted: a target of
      // exactly 256 bytes is read again with 512.
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        return text;
      }
      text.resize(text.size() * 2);
    }
  }

  std::expected<void, SysError> make_link_at(const std::string& target_text, const File& dir,
                                             const std::string& name) override {
    const SysPath target = SORV_TRY(SysPath::from(target_text));
    const SysPath sys = SORV_TRY(SysPath::from(name));
    if (::symlinkat(target.c_str(), dir.fd(), sys.c_str()) != 0) return last_error();
    return {};
  }

  std::expected<void, SysError> chmod(File& file, mode_t mode) override {
    for (;;) {
      if (::fchmod(file.fd(), mode) == 0) return {};
      if (errno != EINTR) return last_error();
    }
  }

  // The flag keeps the change from reaching through a symbolic link to its target.
  std::expected<void, SysError> chmod_at(const File& dir, const std::string& name, mode_t mode) override {
    const SysPath sys = SORV_TRY(SysPath::from(name));
    for (;;) {
      if (::fchmodat(dir.fd(), sys.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return {};
      if (errno != EINTR) return last_error();
    }
  }

  std::expected<void, SysError> probe_process(std::int64_t pid) override {
    // Ids beyond pid_t would wrap into another process (or a group).
    if (pid < 1 || pid > 2147483647) return std::unexpected(SysError::from_errno(ESRCH));
    // Signal 0 delivers nothing and only checks. ESRCH means there is no such process, while EPERM
    // means there is one that this user may not signal.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return last_error();
    return {};
  }

  // The start time, in clock ticks since boot, tells a process from a later one that was given the
  // same id. A process that is gone, or a line that does not parse, gives nullopt.
  std::optional<std::uint64_t> process_start(std::int64_t pid) override {
#if defined(__linux__)
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return std::nullopt;
    // The command name in parentheses may hold blanks and parentheses; the
    // fields after the last ')' are plain. starttime is field 22, the 20th
    // after the name.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Each round overwrites `field`: the first reads field 3, the state, and the twentieth leaves
    // field 22.
    for (int i = 0; i < 20; ++i) {
      if (!(fields >> field)) return std::nullopt;
    }
    std::uint64_t start = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return std::nullopt;
      start = start * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return start;
#else
    (void)pid;
    return std::nullopt;
#endif
  }

  std::expected<std::string, SysError> current_dir() override {
    // With a null buffer getcwd allocates as much as the path needs, which free gives back.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return last_error();
    return std::string(cwd.get());
  }

  std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }

  // Fills the span from the front: 600 bytes take calls of 256, 256 and 88. On an error the part
  // already filled stays filled, and the caller must not use the buffer as complete.
  std::expected<void, SysError> random_bytes(std::span<std::uint8_t> out) override {
    // getentropy serves at most 256 bytes a call.
    while (!out.empty()) {
      std::size_t n = out.size() < 256 ? out.size() : 256;
      if (::getentropy(out.data(), n) != 0) return last_error();
      out = out.subspan(n);
    }
    return {};
  }
};

}  // namespace

Env& default_env() {
  static PosixEnv* env = new PosixEnv();  // never destroyed: locks may outlive statics
  return *env;
}

}  // namespace sorv::platform
