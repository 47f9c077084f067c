#include "config/write/config_lock.hpp"

#include "config/write/migrate.hpp"
#include "platform/durable_replace.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace sorv::config {
namespace {

using namespace std::chrono_literals;
using platform::age_file;
using platform::FaultEnv;
using platform::list_dir;
using platform::Op;
using platform::read_file;
using platform::TempDir;
using platform::write_file;

platform::Env& env() { return platform::default_env(); }

// The pid of a process that has exited and been reaped.
std::int64_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ConfigLock, ParseLockRecord) {
  using Parsed = std::optional<std::pair<std::int64_t, std::string>>;
  const std::pair<const char*, Parsed> cases[] = {
      {" 42:abc\n", std::pair{42, "abc"}},
      {"42:a:b", std::pair{42, "a:b"}},
      {"+42:x", std::pair{42, "x"}},
      {"9223372036854775807:x", std::pair{INT64_MAX, "x"}},
      {"42:", std::nullopt},
      {":abc", std::nullopt},
      {"0:x", std::nullopt},
      {"-3:x", std::nullopt},
      {"42 :x", std::nullopt},
      {"abc", std::nullopt},
      {"9223372036854775808:x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expect] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_lock_record(text), expect);
  }
}

TEST(ConfigLock, Paths) {
  EXPECT_EQ(lock_path_for("/home/u/.sorv/config.toml"), "/home/u/.sorv/config.toml.lock");
  EXPECT_EQ(reclaim_path_for("/home/u/.sorv/config.toml.lock"), "/home/u/.sorv/config.toml.lock.reclaim");
  EXPECT_EQ(lock_path_for("config.toml"), "config.toml.lock");
  EXPECT_EQ(lock_path_for("/"), "/.lock");
}

TEST(ConfigLock, TakesWritesItsRecordAndReleasesOnlyItsOwn) {
  TempDir dir;
  const std::string lock_path = lock_path_for(dir / "config.toml");
  {
    auto lock = acquire_config_lock(env(), lock_path);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(lock->pid(), ::getpid());
    EXPECT_TRUE(lock->token().starts_with(std::to_string(::getpid()) + "-"));
    const std::string record = read_file(lock_path);
    EXPECT_EQ(record, std::to_string(::getpid()) + ":" + lock->record_rest() + "\n");
    EXPECT_TRUE(lock->record_rest().starts_with(lock->token() + ":")) << "the start time follows the token";
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});

  // Someone else's record under the name stays when this lock is dropped.
  auto lock = acquire_config_lock(env(), lock_path);
  ASSERT_TRUE(lock.has_value());
  write_file(lock_path, "1:someone-else\n");
  release_config_lock(*lock);
  EXPECT_FALSE(lock->held());
  EXPECT_EQ(read_file(lock_path), "1:someone-else\n");
}

TEST(ConfigLock, StalenessNeedsProofThatTheHolderIsGone) {
  TempDir dir;
  const std::string lock_path = dir / "config.toml.lock";
  const std::string self = std::to_string(::getpid());
  FaultEnv faults(env());
  faults.fake_process(4242, 0, 777);  // alive, started at 777
  faults.fake_process(4343, EPERM);   // alive, someone else's
  const auto now = faults.wall_now();
  struct Case {
    const char* what;
    std::string record;
    LockState expect;
  };
  const Case cases[] = {
      {"own live process", self + ":t", LockState::Live},
      {"dead process", std::to_string(dead_pid()) + ":t", LockState::Stale},
      {"pid beyond pid_t", "2147483648:t", LockState::Stale},
      {"alive, same start", "4242:t:777", LockState::Live},
      {"alive, other start (pid reused)", "4242:t:778", LockState::Stale},
      {"alive, no start recorded", "4242:t", LockState::Live},
      {"someone else's process", "4343:t:1", LockState::Live},
      {"not UTF-8", "\xff\xfe", LockState::Live},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(lock_path, c.record);
    EXPECT_EQ(judge_lock_file(faults, lock_path, now), c.expect);
  }
  ::unlink(lock_path.c_str());
  EXPECT_EQ(judge_lock_file(faults, lock_path, now), LockState::Live) << "missing";
}

// A lock file without a record goes stale only with age, and never while
// its creator (which holds its advisory lock) is still writing it.
TEST(ConfigLock, ARecordlessLockFileIsStaleOnlyOnceNobodyWritesIt) {
  TempDir dir;
  const std::string lock_path = dir / "config.toml.lock";
  const auto now = env().wall_now();
  struct Case {
    const char* content;
    std::chrono::milliseconds age;
    LockState expect;
  };
  const Case cases[] = {
      {"", 0ms, LockState::Live},
      {"", 300ms, LockState::Stale},
      {"garbage", 1000ms, LockState::Live},
      {"garbage", 31000ms, LockState::Stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content) + " " + std::to_string(c.age.count()));
    write_file(lock_path, c.content);
    EXPECT_EQ(judge_lock_file(env(), lock_path, now + c.age), c.expect);
    // The same file held by a writer in another open description is live.
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(judge_lock_file(env(), lock_path, now + c.age), LockState::Live);
    ::close(fd);
  }
  // A modification time in the future is live.
  write_file(lock_path, "");
  EXPECT_EQ(judge_lock_file(env(), lock_path, now - 10s), LockState::Live);
}

TEST(ConfigLock, AStaleLockIsReclaimedInTheSameCall) {
  TempDir dir;
  const std::string lock_path = dir / "config.toml.lock";
  write_file(lock_path, std::to_string(dead_pid()) + ":old-token\n");
  auto lock = acquire_config_lock(env(), lock_path);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  EXPECT_NE(read_file(lock_path), std::to_string(dead_pid()) + ":old-token\n");
  // Nobody holds the reclaim file any more, and it is gone.
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"config.toml.lock"});
}

// The taker before this one lets go of the reclaim file this one has open,
// removing its name, and a third takes a new file under the name; this one's
// lock on the old file then comes through. It judges nothing under that lock:
// it starts over with the file under the name, and waits while the third
// holds it.
class ReclaimHandedOn : public platform::EnvWrapper {
 public:
  explicit ReclaimHandedOn(const std::string& lock_path)
      : EnvWrapper(env()), lock_path_(lock_path), reclaim_(reclaim_path_for(lock_path)) {}
  ~ReclaimHandedOn() override { hand_back(); }

  std::expected<void, platform::SysError> lock(platform::File& file) override {
    if (file.path() == reclaim_) {
      if (++locks_ == 1) {
        std::filesystem::remove(reclaim_);
        third_ = ::open(reclaim_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        EXPECT_EQ(::flock(third_, LOCK_EX), 0);
      } else if (locks_ == 3) {
        hand_back();
      }
    }
    return EnvWrapper::lock(file);
  }
  std::expected<void, platform::SysError> remove(const std::string& path) override {
    if (path == lock_path_ && third_ != -1) removed_while_held_ = true;
    return EnvWrapper::remove(path);
  }

  int locks() const { return locks_; }
  bool removed_while_held() const { return removed_while_held_; }

 private:
  void hand_back() {
    if (third_ != -1) ::close(std::exchange(third_, -1));
  }
  std::string lock_path_;
  std::string reclaim_;
  int locks_ = 0;
  int third_ = -1;
  bool removed_while_held_ = false;
};

TEST(ConfigLock, NoTakerJudgesUnderAReclaimFileThatLostItsName) {
  TempDir dir;
  const std::string lock_path = dir / "config.toml.lock";
  write_file(lock_path, std::to_string(dead_pid()) + ":old-token\n");
  ReclaimHandedOn handed(lock_path);
  auto lock = acquire_config_lock(handed, lock_path);
  ASSERT_TRUE(lock.has_value()) << lock.error().display();
  EXPECT_FALSE(handed.removed_while_held());
  EXPECT_EQ(handed.locks(), 3);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"config.toml.lock"});
}

TEST(ConfigLock, GivingUpNamesTheHolder) {
  TempDir dir;
  const std::string lock_path = dir / "config.toml.lock";
  const std::string shown = lock_path;
  auto held = acquire_config_lock(env(), lock_path);
  ASSERT_TRUE(held.has_value());
  auto again = acquire_config_lock(env(), lock_path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "could not acquire " + shown +
                                         " — another live process appears to be writing it; try again (held by pid " +
                                         std::to_string(::getpid()) + ")");
  EXPECT_FALSE(std::filesystem::exists(lock_path + ".reclaim"));
  held = std::unexpected(LockError{std::string()});  // drops the lock

  // Refused by permissions everywhere: the link, then the direct create.
  FaultEnv faults(env());
  faults.fail_on_path(Op::Link, lock_path, EPERM);
  faults.fail_on_path(Op::Open, lock_path, EACCES);
  auto denied = acquire_config_lock(faults, lock_path);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().display(),
            "could not acquire " + shown + " — permission denied; check the lock directory permissions");
  EXPECT_EQ(faults.count(Op::Link), kLockHolderChecks);
  EXPECT_FALSE(std::filesystem::exists(lock_path));

  // Any other failure ends the acquisition at once.
  FaultEnv broken(env());
  broken.fail_on_path(Op::Open, lock_path + ".reclaim", EROFS);
  broken.fail_on_path(Op::Link, lock_path, EEXIST);
  auto ro = acquire_config_lock(broken, lock_path);
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error().display(), "Read-only file system (os error 30)");
}

TEST(ConfigLock, TheDirectCreateIsUsedWithoutHardLinks) {
  TempDir dir;
  const std::string lock_path = dir / "config.toml.lock";
  FaultEnv faults(env());
  faults.fail_on_path(Op::Link, lock_path, EPERM);
  {
    auto lock = acquire_config_lock(faults, lock_path);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(read_file(lock_path), std::to_string(::getpid()) + ":" + lock->record_rest() + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(lock_path));
}

// Leftover temporary files of the lock are swept once they are old and
// nobody holds them; a slow writer's file stays.
TEST(ConfigLock, TheSweepSparesLiveWritersAndOtherFiles) {
  TempDir dir;
  const std::string lock_path = dir / "config.toml.lock";
  const std::string abandoned = dir / "config.toml.lock.1-2-3.tmp";
  const std::string young = dir / "config.toml.lock.1-2-4.tmp";
  const std::string written = dir / "config.toml.lock.1-2-5.tmp";
  const std::string other = dir / "config.toml.1-2-6.tmp";
  for (const auto& path : {abandoned, young, written, other}) write_file(path, "");
  age_file(abandoned, 3s);
  age_file(written, 3s);
  age_file(other, 3s);
  const int fd = ::open(written.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  {
    auto lock = acquire_config_lock(env(), lock_path);
    ASSERT_TRUE(lock.has_value());
  }
  ::close(fd);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"config.toml.1-2-6.tmp", "config.toml.lock.1-2-4.tmp",
                                                            "config.toml.lock.1-2-5.tmp"}));
}

// Stops a writer in the sync of its temporary file, after telling the test
// through a pipe which file that is.
class StallingEnv : public platform::EnvWrapper {
 public:
  StallingEnv(platform::Env& target, int tell) : EnvWrapper(target), tell_(tell) {}
  std::expected<void, platform::SysError> sync(platform::File& file) override {
    const std::string& path = file.path();
    if (::write(tell_, path.data(), path.size()) != static_cast<ssize_t>(path.size())) ::_exit(2);
    for (;;) ::pause();
  }

 private:
  int tell_;
};

// A replace of `target` in another process, stopped with its temporary file
// written: the process and that file.
std::pair<pid_t, std::string> stalled_writer(const std::string& target) {
  int tell[2];
  EXPECT_EQ(::pipe(tell), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(tell[0]);
    StallingEnv stalling(env(), tell[1]);
    (void)platform::replace_file_durably(stalling, target, "[initiative]\n");
    ::_exit(1);
  }
  ::close(tell[1]);
  char buf[4096];
  const ssize_t n = ::read(tell[0], buf, sizeof buf);
  ::close(tell[0]);
  EXPECT_GT(n, 0);
  return {pid, std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0)};
}

// The temporary file of a migration writer that was killed is swept by the
// next migration of that file, under its lock; a live writer's file stays,
// and so does every name that is not a writer's of this file.
TEST(ConfigLock, AMigrationSweepsWhatAKilledWriterLeft) {
  TempDir dir;
  const std::string target = dir / "config.toml";
  write_file(target, "[tenacity]\ndefault = \"relaxed\"\n");
  // The migration's clock reads the quiet period after the target's last
  // change, before any temporary file below was made.
  platform::ClockAfterChange settled(env(), target, kQuietPeriod);

  auto [killed, killed_temp] = stalled_writer(target);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  auto [live, live_temp] = stalled_writer(target);
  ASSERT_TRUE(std::filesystem::exists(killed_temp));
  ASSERT_TRUE(std::filesystem::exists(live_temp));
  EXPECT_TRUE(killed_temp.starts_with(dir / ".config.toml." + std::to_string(killed) + "-")) << killed_temp;

  const std::string gone = std::to_string(dead_pid());
  const std::string held = dir / ".config.toml." + gone + "-1-2.tmp";  // its lock taken below
  const std::vector<std::string> kept = {
      live_temp,
      held,
      dir / ".config.toml." + gone + "-1-3.tmp",                        // young
      dir / ".config.toml." + std::to_string(live) + "-1-4.tmp",       // its process lives
      dir / ".config.toml.bak.tmp",                                    // not a writer's name
      dir / ".config.toml." + gone + "-1.tmp",
      dir / ".other.toml." + gone + "-1-5.tmp",                        // another file's
  };
  for (const auto& path : kept)
    if (path != live_temp) write_file(path, "");
  for (const auto& path : kept)
    if (!path.ends_with("-1-3.tmp")) age_file(path, 3s);
  age_file(killed_temp, 3s);
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  std::vector<ConfigWarning> warnings;
  auto text = migrate_legacy_labels(settled, target, true, [&](ConfigWarning w) { warnings.push_back(std::move(w)); });
  ::close(fd);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(read_file(target), "[initiative]\ndefault = \"patient\"\n");
  EXPECT_FALSE(std::filesystem::exists(killed_temp));
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// Writers in separate processes append a line each under the lock with a
// durable replace. Every append either lands whole or is refused with the
// lock's own text; none is lost and none interleaves with another.
TEST(ConfigLockContention, EveryWriteIsAppliedOrRefusedNeverLost) {
  TempDir dir;
  const std::string target = dir / "config.toml";
  write_file(target, "");
  constexpr int kWriters = 6;
  constexpr int kWrites = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int applied = 0;
      for (int i = 0; i < kWrites; ++i) {
        auto lock = acquire_config_lock(env(), lock_path_for(target));
        if (!lock) {
          const bool expected =
              lock.error().display().starts_with("could not acquire " + lock_path_for(target) + " — ");
          ::_exit(expected ? 100 + applied : 250);
        }
        std::string text = read_file(target);
        text += "w" + std::to_string(w) + " " + std::to_string(i) + "\n";
        if (!platform::replace_file_durably(env(), target, text)) ::_exit(251);
        ++applied;
      }
      ::_exit(applied);
    }
    children.push_back(pid);
  }
  int applied = 0;
  std::map<int, int> per_writer;
  for (int w = 0; w < kWriters; ++w) {
    int status = 0;
    ::waitpid(children[w], &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_LT(code, 250) << "writer " << w << " failed in an unexpected way";
    per_writer[w] = code >= 100 ? code - 100 : code;
    applied += per_writer[w];
  }
  // Each writer's lines are all there, whole and in order.
  std::istringstream lines(read_file(target));
  std::map<int, int> next;
  int total = 0;
  for (std::string line; std::getline(lines, line); ++total) {
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d", &w, &i), 2) << line;
    EXPECT_EQ(line, "w" + std::to_string(w) + " " + std::to_string(i));
    EXPECT_EQ(i, next[w]++);
  }
  EXPECT_EQ(total, applied);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], per_writer[w]);
  // Neither the lock nor, after all that contention, its reclaim file stays.
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"config.toml"});
}

// Several processes load one user file with old labels at once: it is
// rewritten exactly once, and no load sees a torn file.
TEST(ConfigLockContention, ConcurrentLoadsMigrateTheFileOnce) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  write_file(path, "[tenacity]\ndefault = \"relaxed\"\n");
  constexpr int kLoads = 6;
  std::vector<pid_t> children;
  for (int n = 0; n < kLoads; ++n) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<ConfigWarning> warnings;
      platform::ClockAfterChange settled(env(), path, kQuietPeriod);
      auto text =
          migrate_legacy_labels(settled, path, true, [&](ConfigWarning w) { warnings.push_back(std::move(w)); });
      if (!text || *text != "[initiative]\ndefault = \"patient\"\n") ::_exit(3);
      if (warnings.empty()) ::_exit(0);
      if (warnings.size() == 1 && warnings[0].message.starts_with("sorv: migrated config ")) ::_exit(1);
      ::_exit(2);
    }
    children.push_back(pid);
  }
  int migrated = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LE(WEXITSTATUS(status), 1);
    migrated += WEXITSTATUS(status);
  }
  EXPECT_EQ(migrated, 1);
  EXPECT_EQ(read_file(path), "[initiative]\ndefault = \"patient\"\n");
}

}  // namespace
}  // namespace sorv::config
