// The lock file that keeps two processes from rewriting one configuration
// file at once. A lock is held while "<file>.lock" exists; its record,
// "{pid}:{token}:{start}\n", names the holder, its start time and the
// acquisition. A taker that finds the lock held judges whether the holder is
// gone, and removes a stale lock only while it holds the advisory lock of
// "<file>.lock.reclaim", so that two takers never both judge and unlink. The
// reclaim file lives only while a taker checks: each removes its name as it
// lets go, and a taker whose lock turns out to be on a file that no longer
// has the name starts over with the name's.
//
// A lock is stale only on proof that its holder is gone: the recorded process
// does not exist, or a process with that id exists but started at another
// time than the record says (the id was reused). A lock file that holds no
// record yet is being written by a taker that still holds its advisory lock;
// only once nobody holds that, and the file is old enough, is it stale. Age
// alone never takes a lock from a slow live holder.
#pragma once

#include "platform/env.hpp"
#include "platform/sys_error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sorv::config {

// Holder checks before an acquisition gives up, and the wait between two.
inline constexpr int kLockHolderChecks = 100;
inline constexpr std::chrono::milliseconds kLockWait{20};
// Age after which a lock file without a record is stale (once nobody is
// writing it): empty, and holding something else.
inline constexpr std::chrono::milliseconds kEmptyLockAge{200};
inline constexpr std::chrono::seconds kUnreadableLockAge{30};
// Age after which a leftover temporary file of the lock may be swept.
inline constexpr std::chrono::seconds kLockTempAge{2};

// "{target}.lock" beside the target; ".lock" below a path without a name.
std::string lock_path_for(std::string_view target);
// "{lock}.reclaim" beside the lock file.
std::string reclaim_path_for(std::string_view lock_path);

// The process id (at least 1) and the rest of a lock record, or none.
std::optional<std::pair<std::int64_t, std::string>> parse_lock_record(std::string_view text);

// Syncs the directory that holds `path`; nothing for a bare name or a root.
std::expected<void, platform::SysError> sync_parent_dir(platform::Env& env, const std::string& path);

// A system error, or "could not acquire {} — ..." after the holder checks.
struct LockError {
  std::variant<platform::SysError, std::string> error;
  // Lock errors have no causes: this is also the text with its causes.
  std::string display() const;
};

// A held lock; released when dropped.
class ConfigLock {
 public:
  ConfigLock(platform::Env& env, std::string path, std::string token, std::int64_t pid, std::string record_rest)
      : env_(&env), path_(std::move(path)), token_(std::move(token)), pid_(pid), rest_(std::move(record_rest)) {}
  ~ConfigLock();
  ConfigLock(ConfigLock&& other) noexcept;
  ConfigLock& operator=(ConfigLock&& other) noexcept;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;

  const std::string& path() const { return path_; }
  const std::string& token() const { return token_; }
  std::int64_t pid() const { return pid_; }
  // What follows "{pid}:" in the record this acquisition wrote.
  const std::string& record_rest() const { return rest_; }
  bool held() const { return env_ != nullptr; }

  friend void release_config_lock(ConfigLock& lock);

 private:
  platform::Env* env_;
  std::string path_;
  std::string token_;
  std::int64_t pid_;
  std::string rest_;
};

// Removes the temporary files that killed writers of durable replaces of
// `target` left beside it (".{name}.{pid}-{nanos}-{n}.tmp"): as for the lock's
// own, a file is taken only once it is older than kLockTempAge and nobody
// holds its advisory lock; and a file whose named process still lives is left
// alone, for its writer may be of an earlier version that took no lock.
// Returns how many it removed; best effort. The migration calls it while it
// holds the lock of `target`.
std::size_t sweep_replace_temp_files(platform::Env& env, const std::string& target);

// Takes the lock at `lock_path` (from lock_path_for), waiting for a live
// holder for at most kLockHolderChecks checks.
std::expected<ConfigLock, LockError> acquire_config_lock(platform::Env& env, const std::string& lock_path);

// Removes the lock file if it still holds this lock's record, and syncs its
// directory; never fails. The lock is no longer held afterwards.
void release_config_lock(ConfigLock& lock);

enum class LockState : std::uint8_t { Live, Stale };
// The judgement of a held lock file at `now`, as a holder check makes it
// (while holding the reclaim lock).
LockState judge_lock_file(platform::Env& env, const std::string& lock_path, std::chrono::system_clock::time_point now);

}  // namespace sorv::config
