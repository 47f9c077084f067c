// Calls that append several records move the run's head once, at their end.
// One that fails at any file operation leaves the head, in memory and on
// disk, where the call found it: the blocks it stored stay unnamed, and the
// run restores at that head.
#include "harness/host_messages.hpp"
#include "harness/message_projection.hpp"
#include "harness/replies.hpp"
#include "harness/request.hpp"
#include "harness/restore.hpp"
#include "harness/session_test_support.hpp"
#include "harness/tool_batch.hpp"
#include "harness/tool_calls.hpp"
#include "journal/journal_read.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

using platform::FaultEnv;
using platform::Op;
using platform::read_file;
using platform::TempDir;

constexpr std::string_view kAuthority = "local-session";

std::vector<json::Value> messages(std::string_view text) { return json::parse_array(text).value(); }

const json::Value& model_body() {
  static const json::Value body = json::parse(R"({"model":"m"})").value();
  return body;
}

// The messages of the request every run starts with, and the same
// conversation two messages on.
const std::vector<json::Value> kSeen = messages(R"([{"role":"system","content":"be brief"},)"
                                                R"({"role":"user","content":"q"}])");
const std::vector<json::Value> kMore = messages(R"([{"role":"system","content":"be brief"},)"
                                                R"({"role":"user","content":"q"},)"
                                                R"({"role":"assistant","content":")" +
                                                std::string(300, 'a') + R"("},{"role":"user","content":"q2"}])");

// Two calls the model asked for, and the envelope that carries them.
const std::string kCalls = R"([{"function":{"arguments":"{\"path\":\"a\"}","name":"read"},"id":"c0"},)"
                           R"({"function":{"arguments":"{\"path\":\"b\"}","name":"read"},"id":"c1"}])";
std::vector<json::Value> batch_messages() {
  std::vector<json::Value> out = kSeen;
  out.push_back(json::parse(R"({"content":"","role":"assistant","tool_calls":)" + kCalls + "}").value());
  return out;
}

std::string head_file(const Session& s) { return read_file(*checkpoint_path(s)); }

// A run to call into: its request of kSeen recorded, and what `prepare`
// adds; the head the caller last saw is the head it ends at.
struct PreparedRun {
  std::string dir;
  Session session;
};

// The reply to the run's request, which asks for tools.
Cid reply_asking_for_tools(Session& s) {
  const Cid request = *s.requests().begin();
  return record_reply(s, request, base::bytes_of("calls please")).value();
}

struct Call {
  const char* what;
  std::function<void(Session&)> prepare;
  // The call under test; a restore is made of the prepared run, dropped.
  std::function<bool(Session&)> run;
  bool restores = false;
};

class FailedCallTest : public ::testing::Test {
 protected:
  PreparedRun fresh_run(const Call& call) {
    faulty.clear();
    const std::string store = dir / ("run" + std::to_string(++runs));
    Session s = create_session(run_store::open_run_store(store, 1 << 20, faulty).value(), {}).value();
    EXPECT_TRUE(record_rendered_request(s, model_body(), "openai", kSeen));
    if (call.prepare) call.prepare(s);
    return PreparedRun{store, std::move(s)};
  }

  TempDir dir;
  platform::NoSyncEnv fast{platform::default_env()};
  FaultEnv faulty{fast};
  int runs = 0;
};

TEST_F(FailedCallTest, AFailureAtAnyFileOperationLeavesTheHeadWhereTheCallFoundIt) {
  const Call calls[] = {
      {"request with two new messages", nullptr,
       [](Session& s) { return !!record_rendered_request(s, model_body(), "openai", kMore); }},
      {"transcript with two new messages", nullptr, [](Session& s) { return !!record_messages(s, kMore); }},
      {"projection that elides", nullptr, [](Session& s) { return !!project(s, kMore, 300); }},
      {"tool batch with its envelope", [](Session& s) { (void)reply_asking_for_tools(s); },
       [](Session& s) { return !!begin_tool_batch(s, *s.indexes().last_event(), messages(kCalls), batch_messages()); }},
      {"interruption of two open calls",
       [](Session& s) {
         ASSERT_TRUE(begin_tool_batch(s, reply_asking_for_tools(s), messages(kCalls), batch_messages()));
       },
       [](Session& s) { return !!interrupt_tool_batch(s, "stop"); }},
      {"restore that closes two open calls",
       [](Session& s) {
         ASSERT_TRUE(begin_tool_batch(s, reply_asking_for_tools(s), messages(kCalls), batch_messages()));
       },
       nullptr, true},
  };
  struct Fault {
    Op op;
    int err;
  };
  const Fault faults[] = {
      {Op::Open, ENOSPC}, {Op::Write, ENOSPC}, {Op::Sync, EIO},      {Op::Publish, ENOSPC},
      {Op::Stat, EIO},    {Op::SyncDir, EIO},  {Op::Rename, ENOSPC}, {Op::Read, EIO},
  };
  for (const Call& call : calls) {
    for (const Fault& fault : faults) {
      for (int nth = 1;; ++nth) {
        SCOPED_TRACE(std::string(call.what) + ": operation " + std::to_string(static_cast<int>(fault.op)) +
                     " fails at its call " + std::to_string(nth));
        ASSERT_LT(nth, 300) << "the call never got through";
        PreparedRun run = fresh_run(call);
        const Cid start = run.session.head();
        const std::uint64_t length = run.session.journal_length();
        ASSERT_EQ(head_file(run.session), start.to_string() + "\n");

        const std::string head_path = *checkpoint_path(run.session);
        const std::vector<Cid> transcript = run.session.recorded_transcript();
        // A restore closes each open call with a notice of its own.
        std::uint64_t open_calls = 0;
        for (const auto& [invocation, slot] : run.session.tool_calls().calls()) open_calls += slot.delivery ? 0 : 1;
        faulty.fail_nth(fault.op, nth, fault.err);
        if (call.restores) {
          drop_session(std::move(run.session));
          auto restored = restore(run.dir, start, kAuthority, std::nullopt, faulty);
          if (restored) {
            EXPECT_TRUE(restored->tool_calls().complete());
            EXPECT_EQ(head_file(*restored), restored->head().to_string() + "\n");
            break;
          }
        } else {
          if (call.run(run.session)) {
            EXPECT_NE(run.session.head(), start);
            EXPECT_EQ(head_file(run.session), run.session.head().to_string() + "\n");
            break;
          }
          // Aborted once it had appended; a failure before that leaves the
          // session as it was.
          EXPECT_EQ(run.session.head(), start);
          EXPECT_EQ(run.session.journal_length(), length);
          drop_session(std::move(run.session));
        }
        EXPECT_EQ(read_file(head_path), start.to_string() + "\n");

        faulty.clear();
        auto restored = restore(run.dir, start, kAuthority, std::nullopt, faulty);
        ASSERT_TRUE(restored) << restored.error();
        // What the caller last saw is all there, and nothing of the failed
        // call: the resume record and the notices follow the start.
        EXPECT_EQ(restored->journal_length(), length + 1 + open_calls);
        const std::vector<Cid>& now = restored->recorded_transcript();
        ASSERT_EQ(now.size(), transcript.size() + open_calls);
        EXPECT_TRUE(std::equal(transcript.begin(), transcript.end(), now.begin()));
      }
    }
  }
}

// The head replacement's rename done, the sync of "heads" failed: the new
// head is in place all the same. The call puts the old one back; where even
// that fails before its rename, the session's head follows the file, so that
// it names the head a restore finds.
TEST_F(FailedCallTest, AHeadSyncFailureAfterTheRename) {
  const Call call{"request with two new messages", nullptr, nullptr};
  struct Case {
    const char* what;
    bool put_back_fails;
  };
  for (const Case c : {Case{"the old head goes back", false}, Case{"the old head cannot go back", true}}) {
    SCOPED_TRACE(c.what);
    PreparedRun run = fresh_run(call);
    const Cid start = run.session.head();
    // The store directory's sync, then that of "heads" after the rename.
    faulty.fail_nth(Op::SyncDir, 2);
    if (c.put_back_fails) faulty.fail_nth(Op::Rename, 2, ENOSPC);
    auto failed = record_rendered_request(run.session, model_body(), "openai", kMore);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HarnessErrorKind::Storage);
    EXPECT_TRUE(run.session.aborted());
    const Cid head = run.session.head();
    EXPECT_EQ(head == start, !c.put_back_fails);
    EXPECT_EQ(head_file(run.session), head.to_string() + "\n");
    drop_session(std::move(run.session));
    faulty.clear();
    auto restored = restore(run.dir, head, kAuthority, std::nullopt, faulty);
    EXPECT_TRUE(restored) << restored.error();
  }
}

// A refusal for the input leaves the store and the writer sound: the new
// messages the call had recorded before it stay, the head file moves to them
// once, and the session goes on.
TEST_F(FailedCallTest, ARefusalAfterNewMessagesKeepsThem) {
  PreparedRun run = fresh_run(Call{"projection", nullptr, nullptr});
  const Cid start = run.session.head();
  const std::uint64_t length = run.session.journal_length();
  const int renames = faulty.count(Op::Rename);
  EXPECT_EQ(project(run.session, kMore, 100).error(),
            HarnessError::budget("protected inputs and re-read pointer do not fit"));
  EXPECT_FALSE(run.session.aborted());
  EXPECT_GT(run.session.journal_length(), length);
  EXPECT_EQ(head_file(run.session), run.session.head().to_string() + "\n");
  EXPECT_EQ(faulty.count(Op::Rename), renames + 1);  // one head replacement
  EXPECT_NE(run.session.head(), start);
  EXPECT_TRUE(record_messages(run.session, kMore));
}

}  // namespace
}  // namespace sorv::harness
