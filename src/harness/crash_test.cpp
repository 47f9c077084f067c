// Crash safety of the run: whatever a crash interrupts, a restore from the
// head file either succeeds at the last durable head or refuses; it never
// accepts a torn state, and every append that returned survives.
#include "harness/request.hpp"
#include "harness/restore.hpp"
#include "harness/session_test_support.hpp"
#include "journal/journal_read.hpp"
#include "platform/fault_env.hpp"
#include "platform/file_util.hpp"
#include "platform/power_loss_env.hpp"
#include "platform/temp_dir.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

namespace rec = journal::records;
using platform::KillEnv;
using platform::NoSyncEnv;
using platform::PowerLossEnv;
using platform::read_file;
using platform::TempDir;
using testing::message;
using testing::record_intervention;
using testing::record_prompt;
using testing::state_digest;

constexpr std::string_view kAuthority = "local-session";

// The next record of a run, decided by its position alone, so that any
// restored prefix can be checked against what the writer meant to write:
// prompts at odd positions, harness notes on the latest prompt at even ones.
std::expected<Cid, HarnessError> append_next(Session& s) {
  const std::uint64_t at = s.journal_length();
  if (at % 2 == 1) return record_prompt(s, "p" + std::to_string(at));
  const Cid* latest = nullptr;
  std::uint64_t latest_seq = 0;
  for (const auto& [cid, node] : s.events()) {
    if (node.payload.origin == frame::Origin::Operator && node.payload.seq >= latest_seq) {
      latest = &cid;
      latest_seq = node.payload.seq;
    }
  }
  if (!latest) return record_prompt(s, "p" + std::to_string(at));
  return record_intervention(s, "n" + std::to_string(at), *latest);
}

// Every event of the restored run holds what append_next writes at its seq.
void expect_intended_events(Session& s) {
  for (const auto& [cid, node] : s.events()) {
    const std::string seq = std::to_string(node.payload.seq);
    const std::string expected =
        node.payload.origin == frame::Origin::Operator ? message("user", "p" + seq) : message("system", "n" + seq);
    auto material = s.store().load_source(node.payload.payload).value();
    EXPECT_EQ(std::string(material.begin(), material.end()), expected);
  }
}

std::optional<Cid> head_on_disk(const std::string& store_dir, const Cid& run) {
  const std::string path = store_dir + "/heads/" + run.to_string();
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::string text = read_file(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto head = ipld::parse_dag_cbor_cid(text);
  if (!head) return std::nullopt;
  return *head;
}

Cid parent_of(const std::string& store_dir, const Cid& node) {
  auto store = run_store::open_run_store(store_dir, 1 << 20).value();
  return *journal::fetch_journal_node(store, node).value().parents.begin();
}

// Restores from the head file, checks the run against what was meant, and
// restores once more to prove the replay is stable. Returns the last head.
Cid restore_and_check(const std::string& store_dir, const Cid& run) {
  auto head = head_on_disk(store_dir, run);
  EXPECT_TRUE(head);
  auto restored = restore(store_dir, *head, kAuthority);
  EXPECT_TRUE(restored) << restored.error();
  if (!restored) return *head;
  expect_intended_events(*restored);
  const std::string digest = state_digest(*restored);
  const Cid resumed = restored->head();
  restored = std::unexpected(HarnessError::storage("released"));
  auto again = restore(store_dir, resumed, kAuthority);
  EXPECT_TRUE(again) << again.error();
  if (!again) return resumed;
  EXPECT_EQ(state_digest(*again), digest);
  return again->head();
}

// Temporary files of the locked kind in the store directory and in "heads".
std::vector<std::string> temp_files(const std::string& store_dir) {
  std::vector<std::string> out;
  for (const std::string& dir : {store_dir, store_dir + "/heads"}) {
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& name : platform::list_dir(dir)) {
      if (platform::is_locked_temp_name(name)) out.push_back(dir + "/" + name);
    }
  }
  return out;
}

class CrashTest : public ::testing::Test {
 protected:
  std::string store_dir() const { return dir / "store"; }

  Cid create_run() {
    auto store = run_store::open_run_store(store_dir(), 1 << 20).value();
    Session s = create_session(std::move(store), {}).value();
    return s.run_id();
  }

  TempDir dir;
};

TEST_F(CrashTest, WriterKilledAtRandomMoments) {
  const Cid run = create_run();
  std::mt19937 random(20240601);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int rounds = 0;
  int rounds_with_appends = 0;
  std::size_t left_behind = 0;
  // At least ten rounds however slow the machine; more while time allows.
  while (rounds < 40 && (rounds < 10 || std::chrono::steady_clock::now() < deadline)) {
    ++rounds;
    const Cid start = *head_on_disk(store_dir(), run);
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(reports[0]);
      auto s = restore(store_dir(), start, kAuthority);
      if (!s) ::_exit(1);
      for (;;) {
        auto appended = append_next(*s);
        if (!appended) ::_exit(2);
        const std::string line = s->head().to_string() + "\n";
        if (::write(reports[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
      }
    }
    ::close(reports[1]);
    // Every other round lets the stream of appends start before the kill,
    // however slow the restore before it (a sanitizer build); the others may
    // also land inside that restore.
    std::string reported;
    char buf[4096];
    if (rounds % 2 == 0) {
      for (ssize_t n; reported.find('\n') == std::string::npos && (n = ::read(reports[0], buf, sizeof buf)) > 0;)
        reported.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child stopped by itself: " << WEXITSTATUS(status);
    for (ssize_t n; (n = ::read(reports[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
    ::close(reports[0]);

    // The head file names the last append that returned, or the one the
    // kill interrupted after its head was replaced; or, with no append
    // returned, the start, its resume record or the first append.
    const Cid head = *head_on_disk(store_dir(), run);
    std::optional<Cid> last;
    if (auto nl = reported.rfind('\n', reported.size() - 2); !reported.empty()) {
      const std::size_t from = nl == std::string::npos ? 0 : nl + 1;
      last = ipld::parse_dag_cbor_cid(reported.substr(from, reported.size() - 1 - from)).value();
    }
    if (last) {
      ++rounds_with_appends;
      EXPECT_TRUE(head == *last || parent_of(store_dir(), head) == *last) << "round " << rounds;
    }
    left_behind += temp_files(store_dir()).size();
    restore_and_check(store_dir(), run);
    // Taking the run's lock reclaimed what the killed writer left.
    EXPECT_EQ(temp_files(store_dir()), std::vector<std::string>{}) << "round " << rounds;
  }
  // Every even round waits for an append before the kill.
  EXPECT_GE(rounds_with_appends, rounds / 2);
  std::printf("temporary files left by killed writers, all reclaimed: %zu\n", left_behind);
}

TEST_F(CrashTest, WriterKilledAtEveryFileOperationOfAnAppend) {
  const Cid run = create_run();
  int kills_leaving_temporaries = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    const Cid start = *head_on_disk(store_dir(), run);
    pid_t child = ::fork();
    if (child == 0) {
      auto s = restore(store_dir(), start, kAuthority);
      if (!s) ::_exit(1);
      // The kill comes at the nth operation of this one append.
      KillEnv killer{platform::default_env(), nth};
      auto store = run_store::open_run_store(store_dir(), 1 << 20, killer).value();
      s->store() = std::move(store);
      ::_exit(append_next(*s) ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
      // The append ran to its end without meeting the nth operation.
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_GT(nth, 10u);
      restore_and_check(store_dir(), run);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    if (!temp_files(store_dir()).empty()) ++kills_leaving_temporaries;
    restore_and_check(store_dir(), run);
    EXPECT_EQ(temp_files(store_dir()), std::vector<std::string>{}) << "kill at operation " << nth;
  }
  // Kills between a temporary file's creation and its publication, of a
  // block, a source or the head, each left one.
  EXPECT_GE(kills_leaving_temporaries, 3);
}

// A request recording makes many appends (the transcript's new events, the
// projection, the request) and stores blocks between them. Killed at any of
// its file operations, the run restores at the head the file names, and every
// request the restored run holds replays to its committed bytes.
TEST_F(CrashTest, WriterKilledAtEveryFileOperationOfARequest) {
  const Cid run = create_run();
  const std::vector<json::Value> messages =
      json::parse_array(R"([{"role":"system","content":"be brief"},{"role":"user","content":"q"},)"
                        R"({"role":"assistant","content":"a"},{"role":"user","content":"q2"}])")
          .value();
  auto restore_at_disk_head = [&] {
    const Cid head = *head_on_disk(store_dir(), run);
    auto restored = restore(store_dir(), head, kAuthority);
    EXPECT_TRUE(restored) << restored.error();
    if (!restored) return std::size_t{0};
    EXPECT_EQ(parent_of(store_dir(), restored->head()), head);  // the resume record follows it
    for (const Cid& request : restored->requests()) {
      auto bytes = replay(*restored, request);
      EXPECT_TRUE(bytes) << bytes.error();
    }
    return restored->requests().size();
  };

  for (std::uint64_t nth = 1;; ++nth) {
    const Cid start = *head_on_disk(store_dir(), run);
    pid_t child = ::fork();
    if (child == 0) {
      auto s = restore(store_dir(), start, kAuthority);
      if (!s) ::_exit(1);
      KillEnv killer{platform::default_env(), nth};
      auto store = run_store::open_run_store(store_dir(), 1 << 20, killer).value();
      s->store() = std::move(store);
      auto recorded = record_rendered_request(*s, json::parse(R"({"model":"m"})").value(), "openai", messages);
      ::_exit(recorded ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_GT(nth, 20u);
      EXPECT_GE(restore_at_disk_head(), 1u);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    restore_at_disk_head();
    ASSERT_EQ(temp_files(store_dir()), std::vector<std::string>{}) << "kill at operation " << nth;
  }
}

// Stops its process at the sync of its first temporary file in `dir`, after
// reporting the file's path on `report`: pauses there until a byte arrives
// on `resume`, or dies.
class StopAtTempSyncEnv : public platform::EnvWrapper {
 public:
  enum class Action { Pause, Die };
  StopAtTempSyncEnv(Env& target, std::string dir, Action action, int report, int resume)
      : EnvWrapper(target), dir_(std::move(dir)), action_(action), report_(report), resume_(resume) {}

  std::expected<void, platform::SysError> sync(platform::File& file) override {
    const std::string& path = file.path();
    if (!stopped_ && platform::parent_path(path) == dir_ &&
        platform::is_locked_temp_name(path.substr(path.rfind('/') + 1))) {
      stopped_ = true;
      const std::string line = path + "\n";
      if (::write(report_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
      if (action_ == Action::Die) ::kill(::getpid(), SIGKILL);
      char go;
      if (::read(resume_, &go, 1) != 1) ::_exit(4);
    }
    return EnvWrapper::sync(file);
  }

 private:
  std::string dir_;
  Action action_;
  int report_;
  int resume_;
  bool stopped_ = false;
};

// A writer in a child process: restores `run` and makes one append whose
// first temporary file in `stop_dir` stops it.
pid_t spawn_stopping_writer(const std::string& store_dir, const Cid& run, const std::string& stop_dir,
                            StopAtTempSyncEnv::Action action, int report, int resume,
                            std::initializer_list<int> parent_ends) {
  pid_t child = ::fork();
  if (child != 0) return child;
  // Without the parent's ends of its pipes, the child sees the parent's
  // death as the end of its resume pipe.
  for (int fd : parent_ends) ::close(fd);
  auto s = restore(store_dir, *head_on_disk(store_dir, run), kAuthority);
  if (!s) ::_exit(1);
  StopAtTempSyncEnv stopping{platform::default_env(), stop_dir, action, report, resume};
  auto store = run_store::open_run_store(store_dir, 1 << 20, stopping);
  if (!store) ::_exit(1);
  s->store() = std::move(*store);
  ::_exit(append_next(*s) ? 0 : 2);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TEST_F(CrashTest, ALiveWriterKeepsItsTemporaryFilesWhileAnotherRunRestarts) {
  using Action = StopAtTempSyncEnv::Action;
  struct Case {
    const char* what;
    bool live_in_heads;  // else the live file is a block's, the dead one the head's
  };
  int n = 0;
  for (const Case& c : {Case{"live block, dead head", false}, Case{"live head, dead block", true}}) {
    SCOPED_TRACE(c.what);
    const std::string store = dir / ("store" + std::to_string(n++));
    const auto create = [&] {
      return create_session(run_store::open_run_store(store, 1 << 20).value(), {}).value().run_id();
    };
    const Cid live_run = create();
    const Cid dead_run = create();
    const std::string heads = store + "/heads";
    const std::string live_dir = c.live_in_heads ? heads : store;
    const std::string dead_dir = c.live_in_heads ? store : heads;

    int live_report[2], live_resume[2], dead_report[2];
    ASSERT_EQ(::pipe(live_report), 0);
    ASSERT_EQ(::pipe(live_resume), 0);
    ASSERT_EQ(::pipe(dead_report), 0);
    const pid_t live = spawn_stopping_writer(store, live_run, live_dir, Action::Pause, live_report[1], live_resume[0],
                                             {live_report[0], live_resume[1], dead_report[0], dead_report[1]});
    // Only the children keep these ends, so a child that fails reads as the
    // end of its report, not as a hang.
    ::close(live_report[1]);
    ::close(live_resume[0]);
    const std::string live_temp = read_line(live_report[0]);
    const pid_t dead = spawn_stopping_writer(store, dead_run, dead_dir, Action::Die, dead_report[1], -1,
                                             {live_report[0], live_resume[1], dead_report[0]});
    ::close(dead_report[1]);
    const std::string dead_temp = read_line(dead_report[0]);
    const auto cleanup = [&] {
      for (int fd : {live_report[0], live_resume[1], dead_report[0]}) ::close(fd);
      ::kill(live, SIGKILL);
      ::waitpid(live, nullptr, 0);
    };
    if (live_temp.empty() || dead_temp.empty()) {
      cleanup();
      FAIL() << "a writer stopped before its temporary file";
    }
    int status = 0;
    ::waitpid(dead, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(std::filesystem::exists(live_temp));
    ASSERT_TRUE(std::filesystem::exists(dead_temp));

    // The killed run restarts, and writes on, while the other is mid-write.
    {
      auto restarted = restore(store, *head_on_disk(store, dead_run), kAuthority);
      ASSERT_TRUE(restarted) << restarted.error();
      EXPECT_FALSE(std::filesystem::exists(dead_temp));
      EXPECT_TRUE(std::filesystem::exists(live_temp));
      ASSERT_TRUE(append_next(*restarted));
      EXPECT_EQ(temp_files(store), std::vector<std::string>{live_temp});
    }

    // The paused writer finishes its append with the file it kept.
    ASSERT_EQ(::write(live_resume[1], "g", 1), 1);
    ::waitpid(live, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(temp_files(store), std::vector<std::string>{});
    for (int fd : {live_report[0], live_resume[1], dead_report[0]}) ::close(fd);
    restore_and_check(store, live_run);
    restore_and_check(store, dead_run);
  }
}

TEST_F(CrashTest, PowerLossKeepsEveryReturnedAppend) {
  constexpr int kAppends = 4;
  for (std::uint64_t cut = 0;; ++cut) {
    TempDir disk, image;
    const std::string store = disk / "store";
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    NoSyncEnv fast{platform::default_env()};
    PowerLossEnv env{fast, store};
    env.cut_after(cut);

    std::optional<Cid> run;
    std::vector<Cid> returned;  // heads of the appends that returned
    {
      auto session = [&]() -> std::expected<Session, HarnessError> {
        return create_session(SORV_TRY(run_store::open_run_store(store, 1 << 20, env)), {});
      }();
      if (session) {
        run = session->run_id();
        returned.push_back(session->head());
        for (int i = 0; i < kAppends && append_next(*session); ++i) returned.push_back(session->head());
      }
    }
    const bool finished = !env.is_cut();
    env.materialize(image.path());

    if (run) {
      // Creation returned, so its head is durable; so is every append that
      // returned, and nothing later than the one the cut interrupted.
      auto head = head_on_disk(image.path(), *run);
      ASSERT_TRUE(head) << "cut " << cut;
      auto restored = restore(image.path(), *head, kAuthority);
      ASSERT_TRUE(restored) << "cut " << cut << ": " << restored.error();
      expect_intended_events(*restored);
      const Cid durable = parent_of(image.path(), restored->head());
      EXPECT_TRUE(durable == returned.back() || parent_of(image.path(), durable) == returned.back()) << "cut " << cut;
    } else {
      // Creation never returned: whatever head a crash left must restore.
      const std::string heads = image.path() + "/heads";
      if (!std::filesystem::exists(heads)) continue;
      for (const auto& name : platform::list_dir(heads)) {
        auto cid = ipld::parse_dag_cbor_cid(name).value();
        auto head = head_on_disk(image.path(), cid);
        ASSERT_TRUE(head);
        EXPECT_TRUE(restore(image.path(), *head, kAuthority)) << "cut " << cut;
      }
    }
    if (finished) {
      EXPECT_EQ(returned.size(), static_cast<std::size_t>(kAppends + 1));
      EXPECT_GT(cut, 50u);
      break;
    }
  }
}

}  // namespace
}  // namespace sorv::harness
