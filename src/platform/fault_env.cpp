/*
 * Wraps another Env and makes chosen calls fail on demand. An overridden operation usually passes
 * its Op and a path to hit(), which counts the call and checks it against the stored rules; a rule
 * that fires becomes the returned error, otherwise the call goes on to EnvWrapper. Injected
 * failures come before the wrapped call, so nothing has been changed on disk, and only close still
 * releases its descriptor. Further state shapes calls that no rule stopped: a cap on writes, fixed
 * random bytes, fake processes and a switch that disables open_beneath. Successful publishes and
 * renames are recorded in published_. ClockAfterChange is separate and derives the wall time from
 * a file's change time.
 */
#include "platform/fault_env.hpp"

#include "platform/file_util.hpp"

#include <algorithm>
#include <stdexcept>

namespace sorv::platform {

// Counting starts when the rule is added and n is 1 for the very next call. With n = 3, remaining
// starts at 2, two calls pass and the third fails. The rule fires once and is then dropped.
void FaultEnv::fail_nth(Op op, int n, int err) { rules_.push_back(Rule{op, n - 1, std::nullopt, err}); }

// A path rule has no countdown: it fires on every matching call until clear(). The -1 is a filler,
// as hit() looks at the path first and never reads remaining for such a rule.
void FaultEnv::fail_on_path(Op op, std::string path, int err) { rules_.push_back(Rule{op, -1, std::move(path), err}); }

// Drops the rules and the substituted behaviour but keeps counts_, published_ and
// without_open_beneath_, so totals taken afterwards still include earlier calls.
void FaultEnv::clear() {
  rules_.clear();
  write_cap_.reset();
  fixed_random_.reset();
  fake_processes_.clear();
}

// Returns the errno to inject, or nothing if the call may go ahead. The count goes up in either
// case. When several rules match, the one added first supplies the errno.
std::optional<int> FaultEnv::hit(Op op, const std::string& path) {
  ++counts_[static_cast<std::size_t>(op)];
  std::optional<int> fired;
  for (auto it = rules_.begin(); it != rules_.end();) {
    if (it->op != op) {
      ++it;
      continue;
    }
    if (it->path) {
      // Paths are compared as plain strings, so another spelling of the same file does not match.
      if (*it->path == path && !fired) fired = it->err;
      ++it;
      continue;
    }
    // Every nth rule counts this call, even when another one fires.
    if (it->remaining-- == 0) {
      // Two nth rules that fall due on the same call are both used up here, though only the
      // earlier one's errno is reported.
      if (!fired) fired = it->err;
      // erase returns the iterator to the next rule, so the loop must not advance again.
      it = rules_.erase(it);
      continue;
    }
    ++it;
  }
  return fired;
}

// Returns from the enclosing method when a rule fires, so it has to stand before any work with
// side effects. The do/while wrapper makes it a single statement.
#define SORV_FAULT(op, path)                                                          \
  do {                                                                                \
    if (auto err = hit(op, path)) return std::unexpected(SysError::from_errno(*err)); \
  } while (0)

std::expected<void, SysError> FaultEnv::create_dirs(const std::string& path, mode_t mode) {
  SORV_FAULT(Op::CreateDirs, path);
  return EnvWrapper::create_dirs(path, mode);
}

std::expected<std::string, SysError> FaultEnv::canonical_path(const std::string& path) {
  SORV_FAULT(Op::CanonicalPath, path);
  return EnvWrapper::canonical_path(path);
}

std::expected<FileInfo, SysError> FaultEnv::stat(const std::string& path) {
  SORV_FAULT(Op::Stat, path);
  return EnvWrapper::stat(path);
}

std::expected<FileInfo, SysError> FaultEnv::fstat(const File& file) {
  // Calls that take an open File are matched on the path stored in it, not on a path looked up
  // anew.
  SORV_FAULT(Op::Fstat, file.path());
  return EnvWrapper::fstat(file);
}

std::expected<File, SysError> FaultEnv::open(const std::string& path, int flags, mode_t mode) {
  SORV_FAULT(Op::Open, path);
  return EnvWrapper::open(path, flags, mode);
}

std::expected<File, SysError> FaultEnv::open_beneath(const File& dir, const std::string& rel, int flags, mode_t mode) {
  // All three ways to open a file share Op::Open, so an nth rule counts them together, and
  // relative names are matched as the joined path.
  SORV_FAULT(Op::Open, join_path(dir.path(), rel));
  // ENOSYS is what a system without this call would answer. The check comes after the rules, so
  // the attempt is counted and an injected error takes precedence.
  if (without_open_beneath_) return std::unexpected(SysError::from_errno(ENOSYS));
  return EnvWrapper::open_beneath(dir, rel, flags, mode);
}

std::expected<File, SysError> FaultEnv::open_at(const File& dir, const std::string& name, int flags, mode_t mode) {
  SORV_FAULT(Op::Open, join_path(dir.path(), name));
  return EnvWrapper::open_at(dir, name, flags, mode);
}

std::expected<std::vector<std::string>, SysError> FaultEnv::list_dir(const std::string& path, std::string_view prefix) {
  SORV_FAULT(Op::ListDir, path);
  return EnvWrapper::list_dir(path, prefix);
}

std::expected<std::vector<std::string>, SysError> FaultEnv::list_dir_at(const File& dir, std::string_view prefix,
                                                                        std::size_t limit) {
  SORV_FAULT(Op::ListDir, dir.path());
  return EnvWrapper::list_dir_at(dir, prefix, limit);
}

std::expected<FileInfo, SysError> FaultEnv::stat_at(const File& dir, const std::string& name, bool follow) {
  // The same method is counted under two operations: a rule on Op::Stat leaves calls that do not
  // follow links alone, and the reverse.
  SORV_FAULT(follow ? Op::Stat : Op::Lstat, join_path(dir.path(), name));
  return EnvWrapper::stat_at(dir, name, follow);
}

std::expected<void, SysError> FaultEnv::create_dir(const std::string& path, mode_t mode) {
  // Shares Op::CreateDirs with create_dirs, so rules and counts do not tell the two apart.
  SORV_FAULT(Op::CreateDirs, path);
  return EnvWrapper::create_dir(path, mode);
}

std::expected<void, SysError> FaultEnv::create_dir_at(const File& dir, const std::string& name, mode_t mode) {
  SORV_FAULT(Op::CreateDirs, join_path(dir.path(), name));
  return EnvWrapper::create_dir_at(dir, name, mode);
}

std::expected<void, SysError> FaultEnv::remove_dir_at(const File& dir, const std::string& name) {
  SORV_FAULT(Op::Remove, join_path(dir.path(), name));
  return EnvWrapper::remove_dir_at(dir, name);
}

std::expected<void, SysError> FaultEnv::rename_at(const File& dir, const std::string& from, const std::string& to) {
  // Built once because it serves both the rule, which matches the destination, and the record of
  // what was published.
  const std::string path = join_path(dir.path(), to);
  SORV_FAULT(Op::Rename, path);
  auto done = EnvWrapper::rename_at(dir, from, to);
  // Only a rename that really took place is recorded, so published_ lists destinations in the
  // order in which they appeared.
  if (done) published_.push_back(path);
  return done;
}

std::expected<void, SysError> FaultEnv::move_at(const File& from_dir, const std::string& from, const File& to_dir,
                                                const std::string& to) {
  // Matched on the destination, like the other renames; the source path plays no part in the
  // rules.
  SORV_FAULT(Op::Rename, join_path(to_dir.path(), to));
  return EnvWrapper::move_at(from_dir, from, to_dir, to);
}

std::expected<File, SysError> FaultEnv::duplicate(const File& file) {
  SORV_FAULT(Op::Duplicate, file.path());
  return EnvWrapper::duplicate(file);
}

std::expected<void, SysError> FaultEnv::close(File& file) {
  // The descriptor goes whether or not the close is made to fail, as a real
  // failing close leaves none behind.
  if (auto err = hit(Op::Close, file.path())) {
    // The File is closed directly, not through the wrapped Env, because the injected error
    // replaces whatever result that would give.
    file.close();
    return std::unexpected(SysError::from_errno(*err));
  }
  return EnvWrapper::close(file);
}

std::expected<void, SysError> FaultEnv::seek(File& file, std::uint64_t offset) {
  SORV_FAULT(Op::Seek, file.path());
  return EnvWrapper::seek(file, offset);
}

std::expected<std::optional<std::uint64_t>, SysError> FaultEnv::seek_extent(File& file, std::uint64_t offset,
                                                                            Extent kind) {
  SORV_FAULT(Op::Seek, file.path());
  return EnvWrapper::seek_extent(file, offset, kind);
}

std::expected<void, SysError> FaultEnv::set_size(File& file, std::uint64_t size) {
  // Resizing counts as a write for the rules, but the write cap does not apply to it.
  SORV_FAULT(Op::Write, file.path());
  return EnvWrapper::set_size(file, size);
}

std::expected<std::size_t, SysError> FaultEnv::read(File& file, std::span<std::uint8_t> buf) {
  SORV_FAULT(Op::Read, file.path());
  return EnvWrapper::read(file, buf);
}

std::expected<std::size_t, SysError> FaultEnv::write(File& file, std::span<const std::uint8_t> data) {
  SORV_FAULT(Op::Write, file.path());
  // Produces short writes: with a cap of 4, a 10-byte buffer passes on 4 bytes and the caller has
  // to come back for the other 6.
  if (write_cap_) data = data.first(std::min(*write_cap_, data.size()));
  // A cap of zero ends here and reports a successful write of nothing, which lets a caller's
  // handling of no progress be tested.
  if (data.empty()) return 0;
  return EnvWrapper::write(file, data);
}

std::expected<std::size_t, SysError> FaultEnv::write_gather(File& file,
                                                            std::span<const std::span<const std::uint8_t>> pieces) {
  SORV_FAULT(Op::Write, file.path());
  if (!write_cap_) return EnvWrapper::write_gather(file, pieces);
  // The pieces that fit under the cap, the last one cut short.
  std::vector<std::span<const std::uint8_t>> capped;
  // With a cap of 5 and pieces of 3 and 4 bytes, the first goes in whole and leaves room for 2,
  // the second is cut to 2, and the loop stops. Only views are collected; the bytes are not
  // copied.
  std::size_t room = *write_cap_;
  for (auto piece : pieces) {
    if (room == 0) break;
    capped.push_back(piece.first(std::min(room, piece.size())));
    room -= capped.back().size();
  }
  // Room that has not shrunk means there is nothing to write: the cap is zero or the pieces hold
  // no bytes.
  if (room == *write_cap_) return 0;
  return EnvWrapper::write_gather(file, capped);
}

std::expected<void, SysError> FaultEnv::sync(File& file) {
  SORV_FAULT(Op::Sync, file.path());
  return EnvWrapper::sync(file);
}

std::expected<void, SysError> FaultEnv::sync_dir(const std::string& path) {
  SORV_FAULT(Op::SyncDir, path);
  return EnvWrapper::sync_dir(path);
}

std::expected<void, SysError> FaultEnv::publish(const std::string& from, const std::string& to) {
  // Rules match the final name, not the temporary one, whose name a test may not know in advance.
  SORV_FAULT(Op::Publish, to);
  auto done = EnvWrapper::publish(from, to);
  if (done) published_.push_back(to);
  return done;
}

std::expected<void, SysError> FaultEnv::rename(const std::string& from, const std::string& to) {
  SORV_FAULT(Op::Rename, to);
  auto done = EnvWrapper::rename(from, to);
  if (done) published_.push_back(to);
  return done;
}

std::expected<void, SysError> FaultEnv::remove(const std::string& path) {
  SORV_FAULT(Op::Remove, path);
  return EnvWrapper::remove(path);
}

std::expected<void, SysError> FaultEnv::remove_at(const File& dir, const std::string& name) {
  SORV_FAULT(Op::Remove, join_path(dir.path(), name));
  return EnvWrapper::remove_at(dir, name);
}

std::expected<void, SysError> FaultEnv::lock(File& file) {
  SORV_FAULT(Op::Lock, file.path());
  return EnvWrapper::lock(file);
}

std::expected<void, SysError> FaultEnv::unlock(File& file) {
  SORV_FAULT(Op::Unlock, file.path());
  return EnvWrapper::unlock(file);
}

std::expected<void, SysError> FaultEnv::random_bytes(std::span<std::uint8_t> out) {
  SORV_FAULT(Op::RandomBytes, std::string());
  // Every byte gets the same value, so repeated calls return identical output and names derived
  // from it collide. An injected failure still comes first.
  if (fixed_random_) {
    std::fill(out.begin(), out.end(), *fixed_random_);
    return {};
  }
  return EnvWrapper::random_bytes(out);
}

std::expected<FileInfo, SysError> FaultEnv::lstat(const std::string& path) {
  SORV_FAULT(Op::Lstat, path);
  return EnvWrapper::lstat(path);
}

std::expected<void, SysError> FaultEnv::link(const std::string& from, const std::string& to) {
  SORV_FAULT(Op::Link, to);
  return EnvWrapper::link(from, to);
}

std::expected<std::string, SysError> FaultEnv::read_link_at(const File& dir, const std::string& name) {
  // Counted together with reads of file content, so an nth rule on Op::Read has to allow for both.
  SORV_FAULT(Op::Read, join_path(dir.path(), name));
  return EnvWrapper::read_link_at(dir, name);
}

std::expected<void, SysError> FaultEnv::make_link_at(const std::string& target, const File& dir,
                                                     const std::string& name) {
  // The path matched is that of the new link; the text it will hold is not looked at.
  SORV_FAULT(Op::Link, join_path(dir.path(), name));
  return EnvWrapper::make_link_at(target, dir, name);
}

std::expected<void, SysError> FaultEnv::chmod(File& file, mode_t mode) {
  SORV_FAULT(Op::Chmod, file.path());
  return EnvWrapper::chmod(file, mode);
}

std::expected<void, SysError> FaultEnv::chmod_at(const File& dir, const std::string& name, mode_t mode) {
  SORV_FAULT(Op::Chmod, join_path(dir.path(), name));
  return EnvWrapper::chmod_at(dir, name, mode);
}

std::expected<void, SysError> FaultEnv::probe_process(std::int64_t pid) {
  // The pid in decimal stands in for a path, so fail_on_path with "42" hits probes of process 42.
  SORV_FAULT(Op::ProbeProcess, std::to_string(pid));
  for (const FakeProcess& fake : fake_processes_) {
    if (fake.pid != pid) continue;
    // An err of 0 declares the faked process alive without asking the system. The first entry for
    // a pid decides.
    if (fake.err == 0) return {};
    return std::unexpected(SysError::from_errno(fake.err));
  }
  return EnvWrapper::probe_process(pid);
}

// Neither counted nor open to rules. A fake's start is returned even if its probe reports an
// error, so a test can set the two separately.
std::optional<std::uint64_t> FaultEnv::process_start(std::int64_t pid) {
  for (const FakeProcess& fake : fake_processes_) {
    if (fake.pid == pid) return fake.start;
  }
  return EnvWrapper::process_start(pid);
}

std::expected<std::string, SysError> FaultEnv::current_dir() {
  SORV_FAULT(Op::CurrentDir, std::string());
  return EnvWrapper::current_dir();
}

#undef SORV_FAULT

// The file is looked up again on each call, so this clock moves only when the file's change time
// does. The result is that time plus a fixed distance, independent of the machine's clock at the
// moment of asking.
std::chrono::system_clock::time_point ClockAfterChange::wall_now() {
  auto info = target().stat(path_);
  // The return type has no place for an error, so a file that cannot be read for its times raises
  // an exception.
  if (!info) throw std::runtime_error("cannot stat " + path_ + " for the clock");
  return info->changed + offset_;
}

}  // namespace sorv::platform
