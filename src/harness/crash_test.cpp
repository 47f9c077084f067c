// Crash safety of the run: whatever a crash interrupts, a restore from the
// head file either succeeds at the last durable head or refuses; it never
// accepts a torn state, and every append that returned survives.
#include "harness/power_loss_env.hpp"
#include "harness/restore.hpp"
#include "harness/session_test_support.hpp"
#include "journal/journal_read.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

namespace rec = journal::records;
using platform::NoSyncEnv;
using platform::read_file;
using platform::TempDir;
using testing::KillEnv;
using testing::message;
using testing::PowerLossEnv;
using testing::record_intervention;
using testing::record_prompt;
using testing::state_digest;

constexpr std::string_view kAuthority = "local-session";

// The next record of a run, decided by its position alone, so that any
// restored prefix can be checked against what the writer meant to write:
// prompts at odd positions, harness notes on the latest prompt at even ones.
std::expected<Cid, HarnessError> append_next(Session& s) {
  const std::uint64_t at = s.journal_length;
  if (at % 2 == 1) return record_prompt(s, "p" + std::to_string(at));
  const Cid* latest = nullptr;
  std::uint64_t latest_seq = 0;
  for (const auto& [cid, node] : s.events) {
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
  for (const auto& [cid, node] : s.events) {
    const std::string seq = std::to_string(node.payload.seq);
    const std::string expected = node.payload.origin == frame::Origin::Operator ? message("user", "p" + seq)
                                                                                : message("system", "n" + seq);
    auto material = s.store.load_source(node.payload.payload).value();
    EXPECT_EQ(std::string(material.begin(), material.end()), expected);
  }
}

std::optional<Cid> head_on_disk(const std::string& store_dir, const Cid& run) {
  const std::string path = store_dir + "/heads/" + run.to_string();
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::string text = read_file(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto head = frame::parse_dag_cbor_cid(text);
  if (!head) return std::nullopt;
  return *head;
}

Cid parent_of(const std::string& store_dir, const Cid& node) {
  auto store = open_run_store(store_dir, 1 << 20).value();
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
  const Cid resumed = restored->head;
  restored = std::unexpected(HarnessError::storage("released"));
  auto again = restore(store_dir, resumed, kAuthority);
  EXPECT_TRUE(again) << again.error();
  if (!again) return resumed;
  EXPECT_EQ(state_digest(*again), digest);
  return again->head;
}

class CrashTest : public ::testing::Test {
 protected:
  std::string store_dir() const { return dir / "store"; }

  Cid create_run() {
    auto store = open_run_store(store_dir(), 1 << 20).value();
    Session s = create_session(std::move(store), {}).value();
    return s.run_id;
  }

  TempDir dir;
};

TEST_F(CrashTest, WriterKilledAtRandomMoments) {
  const Cid run = create_run();
  std::mt19937 random(20240601);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int rounds = 0;
  int rounds_with_appends = 0;
  while (rounds < 40 && std::chrono::steady_clock::now() < deadline) {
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
        const std::string line = s->head.to_string() + "\n";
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
      last = frame::parse_dag_cbor_cid(reported.substr(from, reported.size() - 1 - from)).value();
    }
    if (last) {
      ++rounds_with_appends;
      EXPECT_TRUE(head == *last || parent_of(store_dir(), head) == *last) << "round " << rounds;
    }
    restore_and_check(store_dir(), run);
  }
  EXPECT_GE(rounds, 10);
  EXPECT_GE(rounds_with_appends * 2, rounds);
}

TEST_F(CrashTest, WriterKilledAtEveryFileOperationOfAnAppend) {
  const Cid run = create_run();
  for (std::uint64_t nth = 1;; ++nth) {
    const Cid start = *head_on_disk(store_dir(), run);
    pid_t child = ::fork();
    if (child == 0) {
      auto s = restore(store_dir(), start, kAuthority);
      if (!s) ::_exit(1);
      // The kill comes at the nth operation of this one append.
      KillEnv killer{platform::default_env(), nth};
      auto store = open_run_store(store_dir(), 1 << 20, killer).value();
      s->store = std::move(store);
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
    restore_and_check(store_dir(), run);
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
        auto opened = open_run_store(store, 1 << 20, env);
        if (!opened) return std::unexpected(opened.error());
        return create_session(std::move(*opened), {});
      }();
      if (session) {
        run = session->run_id;
        returned.push_back(session->head);
        for (int i = 0; i < kAppends && append_next(*session); ++i) returned.push_back(session->head);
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
      const Cid durable = parent_of(image.path(), restored->head);
      EXPECT_TRUE(durable == returned.back() || parent_of(image.path(), durable) == returned.back())
          << "cut " << cut;
    } else {
      // Creation never returned: whatever head a crash left must restore.
      const std::string heads = image.path() + "/heads";
      if (!std::filesystem::exists(heads)) continue;
      for (const auto& name : platform::list_dir(heads)) {
        auto cid = frame::parse_dag_cbor_cid(name).value();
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
