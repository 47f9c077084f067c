/*
 * Exercises side requests, replies and failures, and the navigation time and call budgets, on
 * in-memory sessions. The record tests build a catalog as JSON text, record a request from it and
 * read the resulting events back from the session; refusals are also checked for leaving the
 * session usable. The guard tests use a clock moved by hand where time matters, so limits can be
 * hit to the nanosecond, and start_turn to clear the budgets between steps.
 */
#include "harness/side_records.hpp"

#include "harness/replies.hpp"
#include "harness/session_test_support.hpp"
#include "platform/env.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

using frame::Origin;
using testing::bytes_of;
using testing::config_from;
using testing::record_prompt;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Calling value() on a failed parse throws, so a malformed catalog literal stops the test instead
// of passing for a refusal.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Writes the cards in the order given and keeps repeats, so a test controls both. The
// "host_pinned" and "bytes" members are extras that the request code does not read.
std::string catalog_of(std::initializer_list<Cid> cids) {
  std::string out = R"({"host_pinned":[],"candidates":[)";
  bool first = true;
  for (const Cid& cid : cids) {
    if (!first) out += ',';
    first = false;
    out += R"({"bytes":3,"cid":")" + cid.to_string() + R"("})";
  }
  return out + "]}";
}

TEST(NavigationRequestTest, CandidatesBecomeSourcesAndParents) {
  Session session = create_in_memory_session({}).value();
  const Cid a = record_prompt(session, "a").value();
  const Cid b = record_prompt(session, "b").value();
  // The list b, a, b is out of order and holds a repeat; the expected sets below contain two Cids.
  const Cid request = record_navigation_request(session, parse(catalog_of({b, a, b})), "which?").value();
  const frame::EventNode& node = session.events().at(request);
  EXPECT_EQ(node.payload.sources, (frame::CidSet{a, b}));
  EXPECT_EQ(node.parents, (frame::CidSet{a, b}));
  EXPECT_EQ(node.payload.origin, Origin::Harness);
  EXPECT_EQ(node.payload.depth, 1u);
  const auto material = session.store().load_source(node.payload.payload).value();
  EXPECT_EQ(std::string(material.begin(), material.end()), "which?");

  const Cid empty = record_navigation_request(session, parse(R"({"candidates":[]})"), "none").value();
  EXPECT_TRUE(session.events().at(empty).parents.empty());
  EXPECT_TRUE(session.events().at(empty).payload.sources.empty());

  // The reply derives from the same candidates and names the request.
  ASSERT_TRUE(record_side_reply(session, request, R"({"select":[]})"));
  // record_side_reply gives back no Cid, so the reply is found by position: its seq is one less
  // than the journal length, for example seq 6 in a journal of 7.
  const frame::EventNode* reply = nullptr;
  for (const auto& [cid, n] : session.events()) {
    if (n.payload.seq + 1 == session.journal_length()) reply = &n;
  }
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->payload.sources, (frame::CidSet{a, b}));
  EXPECT_EQ(reply->parents, (frame::CidSet{a, b, request}));
}

TEST(NavigationRequestTest, Refusals) {
  Session session = create_in_memory_session({}).value();
  const Cid prompt = record_prompt(session, "p").value();
  // This event is of harness origin, which makes it unfit as a candidate although it is admitted.
  const Cid host = testing::record_intervention(session, "h", prompt).value();
  const std::string bad_cid = "bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy";
  struct Case {
    std::string catalog;
    HarnessError error;
  };
  const HarnessError no_array = HarnessError::integrity("catalog has no candidate array");
  const HarnessError no_cid = HarnessError::integrity("catalog card has no CID");
  const HarnessError evidence = HarnessError::access("harness or generated material is not relevance evidence");
  // The rows go inward from the candidate array to the card, the Cid text and the event it names.
  // Codec refusals are computed by calling the codec, so its wording is not fixed here. In the row
  // with prompt and host, prompt alone would be accepted, as the request after the loop shows, so
  // the refusal comes from host.
  const Case kCases[] = {
      {"[]", no_array},
      {R"({"candidates":{}})", no_array},
      {R"({"cards":[]})", no_array},
      {R"({"candidates":[{"bytes":1}]})", no_cid},
      {R"({"candidates":[{"cid":7}]})", no_cid},
      {R"({"candidates":["b"]})", no_cid},
      {R"({"candidates":[{"cid":"not a cid"}]})",
       HarnessError::integrity(ipld::parse_dag_cbor_cid("not a cid").error().display())},
      {R"({"candidates":[{"cid":")" + bad_cid + R"("}]})",
       HarnessError::integrity(ipld::parse_dag_cbor_cid(bad_cid).error().display())},
      {catalog_of({prompt, host}), evidence},
      {catalog_of({session.run_id()}), evidence},
  };
  for (const Case& c : kCases) {
    // One session serves all rows, so the head is taken anew for each. An unchanged head shows
    // that the refusal appended nothing.
    const Cid head = session.head();
    auto refused = record_navigation_request(session, parse(c.catalog), "q");
    ASSERT_FALSE(refused) << c.catalog;
    EXPECT_EQ(refused.error(), c.error) << c.catalog;
    EXPECT_EQ(session.head(), head) << c.catalog;
    EXPECT_FALSE(session.aborted()) << c.catalog;
  }
  // A side request is harness material too.
  const Cid request = record_navigation_request(session, parse(catalog_of({prompt})), "q").value();
  EXPECT_EQ(record_navigation_request(session, parse(catalog_of({request})), "q").error(), evidence);
}

TEST(SideReplyTest, NeedsARecordedSideRequest) {
  Session session = create_in_memory_session({}).value();
  const Cid prompt = record_prompt(session, "p").value();
  const HarnessError no_request = HarnessError::integrity("navigation reply has no recorded request");
  // The prompt is an admitted event but no harness intervention, so being known to the session is
  // not enough to be answered.
  for (const Cid& request : {prompt, session.run_id()}) {
    EXPECT_EQ(record_side_reply(session, request, "r").error(), no_request);
    EXPECT_EQ(record_side_failure(session, request, "e").error(), no_request);
  }
  EXPECT_FALSE(session.aborted());
}

// A failure is stored as a reply whose text is {"failure":error}: the two
// cannot be told apart in the journal.
TEST(SideReplyTest, FailureText) {
  EXPECT_EQ(side_failure_text("ab"), R"({"failure":"ab"})");
  // Expected text is a raw literal: the backslashes in it are real characters, so the quote and
  // the newline must each come out as a two-character escape.
  EXPECT_EQ(side_failure_text("say \"no\"\n"), R"({"failure":"say \"no\"\n"})");

  Session session = create_in_memory_session({}).value();
  const Cid prompt = record_prompt(session, "p").value();
  const Cid request = record_navigation_request(session, parse(catalog_of({prompt})), "q").value();
  ASSERT_TRUE(record_side_failure(session, request, "ab"));
  // The head is kept to show that the second reply is journalled as well, although its text equals
  // the stored failure and both answer one request.
  const Cid failure_head = session.head();
  ASSERT_TRUE(record_side_reply(session, request, R"({"failure":"ab"})"));
  ASSERT_NE(session.head(), failure_head);
  // Both events hold the same material.
  std::vector<Cid> payloads;
  for (const auto& [cid, node] : session.events()) {
    // Replies have the request among their parents while the request does not name itself, so this
    // picks exactly the two answers.
    if (node.parents.contains(request)) payloads.push_back(node.payload.payload);
  }
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], payloads[1]);
}

TEST(AdjudicationRequestTest, NamesAPendingReply) {
  Session session = create_in_memory_session({}).value();
  const Cid prompt = record_prompt(session, "p").value();
  const HarnessError not_pending = HarnessError::integrity("adjudication requires an unadjudicated reply");
  // A prompt is an event but not a pending reply, which is enough for the refusal.
  EXPECT_EQ(record_adjudication_request(session, prompt, "judge").error(), not_pending);
  EXPECT_FALSE(session.aborted());
}

TEST(AccountNavigationElapsedTest, AddsWithSaturation) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> charges;
    Elapsed total;
  };
  // Totals are pairs of seconds and nanoseconds. Two charges of 999 ms make 1998 ms, hence 1 and
  // 998,000,000. The largest charge, 18446744073709551615 ms, leaves a remainder of 615 ms after
  // division by 1000, hence 615,000,000.
  const Case kCases[] = {
      {"nothing", {0}, {0, 0}},
      {"seconds and millis", {1500}, {1, 500'000'000}},
      {"one carry", {999, 999}, {1, 998'000'000}},
      {"largest charge", {kMaxU64}, {kMaxU64 / 1000, 615'000'000}},
      // 1000 of them stay below the largest second count, the next passes it.
      {"past the largest duration", std::vector<std::uint64_t>(1001, kMaxU64), {kMaxU64, 999'999'999}},
  };
  for (const Case& c : kCases) {
    Session session = create_in_memory_session({}).value();
    for (std::uint64_t ms : c.charges) account_navigation_elapsed(session, ms);
    EXPECT_EQ(session.budgets().navigation_elapsed(), c.total) << c.name;
  }
  // Once at the largest duration it stays there.
  Session session = create_in_memory_session({}).value();
  // Starting from the largest duration, one more millisecond would carry into the seconds and wrap
  // them to zero if the sum did not saturate.
  session.budgets().add_elapsed({kMaxU64, 999'999'999});
  account_navigation_elapsed(session, 1);
  EXPECT_EQ(session.budgets().navigation_elapsed(), (Elapsed{kMaxU64, 999'999'999}));
}

using Work = std::expected<int, HarnessError>;

// A clock that moves only when told to.
class StoppedClock : public platform::EnvWrapper {
 public:
  // Only now() is overridden; the rest of the environment is the default one behind the wrapper.
  StoppedClock() : EnvWrapper(platform::default_env()) {}
  std::chrono::steady_clock::time_point now() override { return at_; }
  void advance(std::chrono::steady_clock::duration by) { at_ += by; }

 private:
  // The start of one hour leaves room to go backwards. The overrun test advances about 4 seconds
  // in total and then steps back 5, which from zero would give a negative time.
  std::chrono::steady_clock::time_point at_{std::chrono::hours(1)};
};

TEST(NavigationGuardTest, ElapsedTimeAtTheBound) {
  StoppedClock clock;
  Session session = create_in_memory_session(config_from(R"({"max_elapsed_ms": 1500})"), clock).value();
  const HarnessError over = HarnessError::budget("navigation elapsed time");
  // The clock stands still in this test, so the guard itself charges nothing and the elapsed time
  // is exactly what the test adds.
  auto run = [&] { return navigation_guard(session, false, [] { return Work(7); }); };

  // A time equal to the budget still lets an operation start.
  account_navigation_elapsed(session, 1500);
  EXPECT_FALSE(navigation_time_exceeded(session));
  EXPECT_EQ(run().value(), 7);
  session.budgets().add_elapsed({0, 1});
  EXPECT_TRUE(navigation_time_exceeded(session));
  // Over it, the work does not run and no call is counted.
  int ran = 0;
  // Counting is requested here to show that the time check comes before the count: the call total
  // stays at 0.
  auto counted = navigation_guard(session, true, [&] { return Work(++ran); });
  EXPECT_EQ(counted.error(), over);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(session.budgets().navigation_calls(), 0u);

  start_turn(session);
  EXPECT_EQ(run().value(), 7);
  // A charge this large lasts no longer than the turn: the next start_turn makes the same work run
  // again.
  account_navigation_elapsed(session, kMaxU64);
  EXPECT_EQ(run().error(), over);
  start_turn(session);
  EXPECT_EQ(run().value(), 7);
}

TEST(NavigationGuardTest, WorkThatOverrunsIsDiscarded) {
  StoppedClock clock;
  Session session = create_in_memory_session(config_from(R"({"max_elapsed_ms": 1000})"), clock).value();
  auto slow = [&](std::chrono::steady_clock::duration by) {
    return navigation_guard(session, false, [&] {
      // Advancing inside the work places the change between the guard's two clock readings, so the
      // guard charges exactly this duration.
      clock.advance(by);
      return Work(1);
    });
  };
  // Work that takes exactly the budget passes; a nanosecond more, and its
  // result is replaced, though it ran.
  EXPECT_EQ(slow(std::chrono::milliseconds(1000)).value(), 1);
  EXPECT_EQ(session.budgets().navigation_elapsed(), (Elapsed{1, 0}));
  start_turn(session);
  EXPECT_EQ(slow(std::chrono::nanoseconds(1'000'000'001)).error(), HarnessError::budget("navigation elapsed time"));
  // The time is charged although the result was discarded, so later operations of the turn are
  // refused too.
  EXPECT_EQ(session.budgets().navigation_elapsed(), (Elapsed{1, 1}));
  // The work's own error gives way too.
  start_turn(session);
  auto failing = navigation_guard(session, false, [&] {
    clock.advance(std::chrono::seconds(2));
    return Work(std::unexpect, HarnessError::integrity("work failed"));
  });
  EXPECT_EQ(failing.error(), HarnessError::budget("navigation elapsed time"));
  // A clock that goes back charges nothing.
  start_turn(session);
  // The end reading lies 5 seconds before the start. The result is kept and the total stays zero.
  EXPECT_EQ(slow(-std::chrono::seconds(5)).value(), 1);
  EXPECT_EQ(session.budgets().navigation_elapsed(), Elapsed{});
}

TEST(NavigationGuardTest, CallCountAtTheBound) {
  Session session = create_in_memory_session(config_from(R"({"max_navigation_calls": 2})")).value();
  int ran = 0;
  auto call = [&] { return navigation_guard(session, true, [&] { return Work(++ran); }); };
  // With a limit of 2 the calls see counts 0 and 1 and run; the third sees 2 and is refused,
  // leaving both the count and ran at 2.
  EXPECT_EQ(call().value(), 1);
  EXPECT_EQ(call().value(), 2);
  EXPECT_EQ(call().error(), HarnessError::budget("navigation time or calls"));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(session.budgets().navigation_calls(), 2u);
  // Uncounted work still runs.
  EXPECT_EQ(navigation_guard(session, false, [&] { return Work(++ran); }).value(), 3);
  start_turn(session);
  EXPECT_EQ(session.budgets().navigation_calls(), 0u);
  // The result is 4 because ran belongs to the test and is not reset with the turn: two counted
  // calls, one uncounted, then this one.
  EXPECT_EQ(call().value(), 4);
}

}  // namespace
}  // namespace sorv::harness
