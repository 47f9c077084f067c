#include "config/write/config_lock.hpp"

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/files/read_text.hpp"
#include "platform/durable_replace.hpp"
#include "platform/file_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace sorv::config {

using platform::Env;
using platform::ErrorKind;
using platform::File;
using platform::fresh_token;
using platform::PathParts;
using platform::split_file_name;
using platform::SysError;

namespace {

std::string beside(const std::optional<PathParts>& parts, std::string_view path, const std::string& name) {
  if (!parts) return platform::join_path(path, name);
  return parts->parent.empty() ? name : platform::join_path(parts->parent, name);
}

std::optional<std::string> read_text(Env& env, const std::string& path) {
  auto text = read_text_file(env, path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_permission(const SysError& e) { return e.code == EACCES || e.code == EPERM; }

// Writes the record, syncs it; the file stays open (and flock-held) for the
// caller to close.
std::expected<void, SysError> write_record(Env& env, File& file, const std::string& record) {
  if (auto all = platform::write_all(env, file, base::bytes_of(record)); !all) return all;
  return env.sync(file);
}

// Removes a leftover temporary file: old enough, and not held by a writer
// (every writer holds its temporary file's advisory lock until the name is
// gone, so a slow one keeps its file). Best effort.
bool remove_abandoned(Env& env, const std::string& path, std::chrono::system_clock::time_point now) {
  auto info = env.lstat(path);
  if (!info || info->type != platform::FileType::Regular) return false;
  if (!(info->modified + kLockTempAge < now)) return false;
  auto file = env.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!file) return false;
  if (!env.lock(*file)) return false;
  return env.remove(path).has_value();
}

// Removes leftover temporary files of the lock.
void sweep_temp_files(Env& env, const PathParts& lock) {
  auto names = env.list_dir(lock.parent, lock.name + ".");
  if (!names) return;
  const auto now = env.wall_now();
  for (const std::string& name : *names) {
    if (name.ends_with(".tmp")) (void)remove_abandoned(env, platform::join_path(lock.parent, name), now);
  }
}

// The process id in a temporary name of a replace of `target_name`,
// ".{target_name}.{pid}-{nanos}-{n}.tmp"; none for any other name.
std::optional<std::int64_t> replace_writer(std::string_view name, std::string_view target_name) {
  const std::string prefix = "." + std::string(target_name) + ".";
  if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
  std::string_view token = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  std::optional<std::uint64_t> pid;
  for (int part = 0; part < 3; ++part) {
    const std::size_t dash = part < 2 ? token.find('-') : token.size();
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view digits = token.substr(0, dash);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    auto number = base::parse_unsigned_decimal(digits);
    if (!number) return std::nullopt;
    if (part == 0) pid = number;
    token.remove_prefix(part < 2 ? dash + 1 : dash);
  }
  if (!pid || *pid > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(*pid);
}

// Whether `path` still names the file open as `file`.
bool names_open_file(Env& env, const std::string& path, const File& file) {
  auto named = env.lstat(path);
  auto open = env.fstat(file);
  return named && open && named->device == open->device && named->inode == open->inode;
}

enum class Refusal : std::uint8_t { Permission, Exists };

// One try at creating the lock file; the lock, or the refusal to judge, or
// an error that ends the acquisition.
struct Attempt {
  std::optional<ConfigLock> lock;
  std::optional<Refusal> refusal;
  std::optional<SysError> error;
};

Attempt judge_failure(const SysError& e) {
  if (is_permission(e)) return Attempt{std::nullopt, Refusal::Permission, std::nullopt};
  if (e.is(ErrorKind::AlreadyExists)) return Attempt{std::nullopt, Refusal::Exists, std::nullopt};
  return Attempt{std::nullopt, std::nullopt, e};
}

Attempt try_create(Env& env, const std::string& lock_path, const PathParts& parts, const std::string& token,
                   std::int64_t pid, const std::string& rest) {
  const std::string record = std::to_string(pid) + ":" + rest + "\n";
  const std::string temp = beside(parts, lock_path, parts.name + "." + fresh_token(env) + ".tmp");
  {
    auto file = env.open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!file) return judge_failure(file.error());
    // Held until the name is gone, so that no sweep removes it under us.
    (void)env.lock(*file);
    if (auto written = write_record(env, *file, record); !written) {
      file->close();
      (void)env.remove(temp);
      return judge_failure(written.error());
    }
    auto linked = env.link(temp, lock_path);
    (void)env.remove(temp);
    if (linked) return Attempt{ConfigLock(env, lock_path, token, pid, rest), std::nullopt, std::nullopt};
    if (linked.error().is(ErrorKind::AlreadyExists)) return judge_failure(linked.error());
  }
  // No hard links here: create the lock file itself. It holds no record
  // until the write below; its advisory lock tells a taker that it is being
  // written rather than abandoned.
  auto file = env.open(lock_path, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!file) return judge_failure(file.error());
  (void)env.lock(*file);
  if (auto written = write_record(env, *file, record); !written) return judge_failure(written.error());
  return Attempt{ConfigLock(env, lock_path, token, pid, rest), std::nullopt, std::nullopt};
}

std::string give_up_message(Env& env, const std::string& lock_path, Refusal refusal) {
  const std::string shown = base::lossy_utf8(lock_path);
  if (refusal == Refusal::Permission) {
    return "could not acquire " + shown + " — permission denied; check the lock directory permissions";
  }
  const std::string reason = "another live process appears to be writing it; try again";
  if (auto text = read_text(env, lock_path)) {
    if (auto record = parse_lock_record(*text)) {
      return "could not acquire " + shown + " — " + reason + " (held by pid " + std::to_string(record->first) + ")";
    }
  }
  return "could not acquire " + shown + " — " + reason;
}

}  // namespace

std::size_t sweep_replace_temp_files(Env& env, const std::string& target) {
  auto parts = split_file_name(target);
  if (!parts) return 0;
  const std::string dir = parts->parent.empty() ? std::string(".") : parts->parent;
  const std::string name = base::lossy_utf8(parts->name);
  auto names = env.list_dir(dir, "." + name + ".");
  if (!names) return 0;
  const auto now = env.wall_now();
  const std::int64_t self = ::getpid();
  std::size_t removed = 0;
  for (const std::string& entry : *names) {
    auto pid = replace_writer(entry, name);
    if (!pid) continue;
    // A writer of an earlier version held no lock on its file: while a process
    // of that id lives, the file may still be being written.
    if (*pid != self) {
      auto probe = env.probe_process(*pid);
      if (probe || probe.error().code == EPERM) continue;
    }
    if (remove_abandoned(env, platform::join_path(dir, entry), now)) ++removed;
  }
  return removed;
}

std::string lock_path_for(std::string_view target) {
  auto parts = split_file_name(target);
  return beside(parts, target, parts ? base::lossy_utf8(parts->name) + ".lock" : std::string(".lock"));
}

std::string reclaim_path_for(std::string_view lock_path) {
  auto parts = split_file_name(lock_path);
  return beside(parts, lock_path, parts ? base::lossy_utf8(parts->name) + ".reclaim" : std::string(".reclaim"));
}

std::optional<std::pair<std::int64_t, std::string>> parse_lock_record(std::string_view text) {
  if (!base::check_utf8(text)) return std::nullopt;
  text = base::trim_white_space(text);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  bool negative = false;
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
    negative = number[0] == '-';
    number.remove_prefix(1);
  }
  auto magnitude = base::parse_unsigned_decimal(number, negative ? std::uint64_t{1} << 63 : INT64_MAX);
  if (!magnitude || negative || *magnitude < 1 || rest.empty()) return std::nullopt;
  return std::pair{static_cast<std::int64_t>(*magnitude), std::string(rest)};
}

std::expected<void, SysError> sync_parent_dir(Env& env, const std::string& path) {
  auto parts = split_file_name(path);
  if (!parts || parts->parent.empty()) return {};
  return env.sync_dir(parts->parent);
}

std::string LockError::display() const {
  if (const auto* sys = std::get_if<SysError>(&error)) return platform::os_error_text(*sys);
  return std::get<std::string>(error);
}

ConfigLock::~ConfigLock() {
  if (env_) release_config_lock(*this);
}

ConfigLock::ConfigLock(ConfigLock&& other) noexcept
    : env_(std::exchange(other.env_, nullptr)),
      path_(std::move(other.path_)),
      token_(std::move(other.token_)),
      pid_(other.pid_),
      rest_(std::move(other.rest_)) {}

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
  if (this != &other) {
    if (env_) release_config_lock(*this);
    env_ = std::exchange(other.env_, nullptr);
    path_ = std::move(other.path_);
    token_ = std::move(other.token_);
    pid_ = other.pid_;
    rest_ = std::move(other.rest_);
  }
  return *this;
}

void release_config_lock(ConfigLock& lock) {
  Env* env = std::exchange(lock.env_, nullptr);
  if (!env) return;
  auto text = read_text(*env, lock.path_);
  if (!text) return;
  auto record = parse_lock_record(*text);
  if (!record || record->first != lock.pid_ || record->second != lock.rest_) return;
  (void)env->remove(lock.path_);
  (void)sync_parent_dir(*env, lock.path_);
}

LockState judge_lock_file(Env& env, const std::string& lock_path, std::chrono::system_clock::time_point now) {
  auto text = read_text(env, lock_path);
  if (!text) return LockState::Live;
  if (auto record = parse_lock_record(*text)) {
    const std::int64_t pid = record->first;
    if (pid > 2147483647) return LockState::Stale;
    auto probe = env.probe_process(pid);
    if (!probe && probe.error().code != EPERM) return LockState::Stale;
    // A process with that id exists; it is the holder unless the record
    // names another start time (the holder died and the id was reused).
    const std::string& rest = record->second;
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) return LockState::Live;
    auto recorded = base::parse_unsigned_decimal(std::string_view(rest).substr(colon + 1));
    auto actual = env.process_start(pid);
    if (recorded && actual && *recorded != *actual) return LockState::Stale;
    return LockState::Live;
  }
  // No record: a taker that created the file itself may still be writing it,
  // and holds its advisory lock while it does.
  auto file = env.open(lock_path, O_RDONLY | O_NONBLOCK, 0);
  if (!file) return LockState::Live;
  if (!env.lock(*file)) return LockState::Live;
  auto info = env.fstat(*file);
  if (!info || info->modified > now) return LockState::Live;
  const auto age = now - info->modified;
  if (text->empty()) return age > kEmptyLockAge ? LockState::Stale : LockState::Live;
  return age > kUnreadableLockAge ? LockState::Stale : LockState::Live;
}

std::expected<ConfigLock, LockError> acquire_config_lock(Env& env, const std::string& lock_path) {
  auto fail = [](SysError e) { return std::unexpected(LockError{std::move(e)}); };
  auto parts = split_file_name(lock_path);
  if (parts && !parts->parent.empty()) {
    if (auto made = env.create_dirs(parts->parent, 0777); !made) return fail(made.error());
    sweep_temp_files(env, *parts);
  }
  const PathParts lock_parts = parts ? *parts : PathParts{lock_path, "lock"};

  const std::int64_t pid = ::getpid();
  const std::string token = fresh_token(env);
  std::string rest = token;
  if (auto start = env.process_start(pid)) rest += ":" + std::to_string(*start);

  const std::string reclaim = reclaim_path_for(lock_path);
  int checks = 0;
  Refusal last = Refusal::Exists;
  for (bool first = true;; first = false) {
    if (!first && checks >= kLockHolderChecks) return std::unexpected(LockError{give_up_message(env, lock_path, last)});
    Attempt attempt = try_create(env, lock_path, lock_parts, token, pid, rest);
    if (attempt.lock) return std::move(*attempt.lock);
    if (attempt.error) return fail(*attempt.error);
    last = *attempt.refusal;

    auto file = env.open(reclaim, O_RDWR | O_CREAT, 0666);
    if (!file) return fail(file.error());
    ++checks;
    if (auto locked = env.lock(*file); !locked) {
      if (!locked.error().is(ErrorKind::WouldBlock)) return fail(locked.error());
      file->close();
      std::this_thread::sleep_for(kLockWait);
      continue;
    }
    // The holder before us removed the name as it let go: a lock on a file
    // the others no longer find keeps nobody out, so start over with the
    // file the name has now.
    if (!names_open_file(env, reclaim, *file)) {
      file->close();
      continue;
    }
    // Nobody is left holding the reclaim file once this check lets go of it;
    // a taker that opened it meanwhile finds the name gone and makes its own.
    auto let_go = [&] {
      (void)env.remove(reclaim);
      file->close();
    };
    if (judge_lock_file(env, lock_path, env.wall_now()) == LockState::Live) {
      let_go();
      std::this_thread::sleep_for(kLockWait);
      continue;
    }
    if (auto removed = env.remove(lock_path); !removed) {
      let_go();
      if (!removed.error().is(ErrorKind::NotFound)) return fail(removed.error());
      std::this_thread::sleep_for(kLockWait);
      continue;
    }
    auto synced = sync_parent_dir(env, lock_path);
    let_go();
    if (!synced) return fail(synced.error());
  }
}

}  // namespace sorv::config
