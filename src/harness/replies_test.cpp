/*
 * Tests how replies and their follow-up records change a session, from two sides. RepliesTest
 * drives the public operations and checks payloads, refusals and whether a refusal aborts the
 * session. ReplyAdmissionTest goes round those operations: Forge stores hand-built events and
 * appends records for them, so that admission's own checks answer. RecordedRequestTest uses
 * requests made by record_request, then restores a journal from disk and compares state digests.
 * Table rows run on a fresh Turn, since a refused append leaves the session aborted and a verdict
 * or failure uses up the pending reply.
 */
#include "harness/replies.hpp"

#include "harness/host_messages.hpp"
#include "harness/journal_admission.hpp"
#include "harness/request.hpp"
#include "harness/restore.hpp"
#include "harness/session_test_support.hpp"
#include "harness/side_records.hpp"
#include "journal/projection.hpp"
#include "journal/request_record.hpp"
#include "platform/temp_dir.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

namespace rec = journal::records;
using frame::EventKind;
using frame::Origin;
using frame::ReplyVerdict;
using journal::TurnDisposition;
using testing::bytes_of;
using testing::record_prompt;

// A request as request admission leaves it: its projection (one entry per
// event of `shown`) and record stored, and the request among `requests`.
Cid forge_request(Session& session, const std::vector<Cid>& shown) {
  RunStore& store = session.store();
  journal::Projection projection{1, "json-messages-v1", "messages", store.put_source(bytes_of("{}")).value(), {}};
  // Repeated Cids in `shown` are kept as separate entries, which lets a test check that the reply
  // merges them.
  for (const Cid& event : shown) {
    projection.entries.push_back({event, store.put_source(bytes_of("m")).value(), "user", {0, 1}});
  }
  const Cid projection_cid = journal::put_projection(store, projection).value();
  const journal::RequestRecord record{std::nullopt, projection_cid, store.put_source(bytes_of("bytes")).value(),
                                      "json"};
  const Cid request = journal::put_request_record(store, record).value();
  // The request is put straight into the session's set, so no journal record covers it and its
  // projection is never admitted. A row in ForgedRecordsAreRefused depends on that.
  testing::SessionAccess::add_request(session, request);
  return request;
}

// A session with an operator prompt, a request that showed it, and the reply.
struct Turn {
  // Members initialise in declaration order and each initialiser uses those above it, so the order
  // session, prompt, request, reply must stay.
  Session session = create_in_memory_session({}).value();
  Cid prompt = record_prompt(session, "p").value();
  Cid request = forge_request(session, {prompt, prompt});
  Cid reply = record_reply(session, request, bytes_of("model says")).value();
};

using Result = std::expected<void, HarnessError>;

// Throws away the success value and keeps the error, so that operations returning a Cid fit the
// same table column as those returning void.
template <typename T>
Result drop(std::expected<T, HarnessError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// An event holds the Cid of its payload, not the bytes, so this takes two steps: find the event in
// the session, then load the source from the store. An event that was not admitted makes `at`
// throw.
std::string payload_of(Session& session, const Cid& event) {
  const auto bytes = session.store().load_source(session.events().at(event).payload.payload).value();
  return std::string(bytes.begin(), bytes.end());
}

// Follows one reply through its normal life: recorded, given a model message, judged a question,
// then closed by an outcome. The pending set is checked along the way, because the message must
// leave the reply in it and the verdict must take it out.
TEST(RepliesTest, ReplyRecordsThePendingCurrentReply) {
  Turn t;
  const frame::EventNode& node = t.session.events().at(t.reply);
  // The projection lists the prompt twice; the reply names it once.
  EXPECT_EQ(node.parents, (frame::CidSet{t.prompt}));
  EXPECT_EQ(node.payload.origin, Origin::Model);
  EXPECT_EQ(node.payload.depth, 0u);
  EXPECT_EQ(t.session.replies(), (std::set<Cid>{t.reply}));
  EXPECT_EQ(t.session.indexes().last_event(), t.reply);
  EXPECT_TRUE(t.session.indexes().shown_events().contains(t.prompt));

  // A model message joins both transcripts and leaves the reply pending.
  const Cid text = record_model_message(t.session, t.reply, "hello").value();
  EXPECT_EQ(payload_of(t.session, text), R"({"content":"hello","role":"assistant"})");
  EXPECT_EQ(t.session.recorded_transcript(), (std::vector<Cid>{text}));
  EXPECT_EQ(t.session.replies(), (std::set<Cid>{t.reply}));

  // The verdict must be Question for the next step: await_operator after an Answer verdict is
  // refused by admission, as a LifeCycle row shows.
  ASSERT_TRUE(record_verdict(t.session, t.reply, ReplyVerdict::Question));
  EXPECT_TRUE(t.session.replies().empty());
  EXPECT_EQ(t.session.indexes().verdicts().at(t.reply), ReplyVerdict::Question);
  // The reply is no longer pending here, and the outcome is still accepted, since record_outcome
  // looks it up among the session's events.
  ASSERT_TRUE(record_outcome(t.session, t.reply, "await_operator", "ask"));
  EXPECT_EQ(t.session.indexes().outcomes().at(t.reply), TurnDisposition::AwaitOperator);
}

TEST(RepliesTest, Payloads) {
  struct Case {
    const char* name;
    std::function<Result(Turn&)> call;
    std::string payload;
  };
  // The failure row expects its inner quotes unescaped, because the error text is stored raw; the
  // outcome row expects a JSON message instead. A verdict payload is a bare JSON string.
  const Case kCases[] = {
      {"verdict answer", [](Turn& t) { return record_verdict(t.session, t.reply, ReplyVerdict::Answer); },
       R"("answer")"},
      {"verdict narration", [](Turn& t) { return record_verdict(t.session, t.reply, ReplyVerdict::Narration); },
       R"("narration")"},
      {"verdict question", [](Turn& t) { return record_verdict(t.session, t.reply, ReplyVerdict::Question); },
       R"("question")"},
      {"failure", [](Turn& t) { return record_failure(t.session, t.reply, "timeout \"x\""); }, R"(timeout "x")"},
      {"outcome", [](Turn& t) { return record_outcome(t.session, t.reply, "continue", "done"); },
       R"({"content":"done","role":"assistant"})"},
  };
  for (const Case& c : kCases) {
    // A new turn per row is needed because a verdict or failure ends the reply's pending state,
    // and the next row would then be refused.
    Turn t;
    ASSERT_TRUE(c.call(t)) << c.name;
    // The newest event carries the position of the last node.
    const Cid* newest = nullptr;
    for (const auto& [cid, n] : t.session.events()) {
      // Positions count from zero, so in a journal of length 6 the newest event has seq 5, and 5 +
      // 1 matches the length. The map is ordered by Cid, not by age, hence the search.
      if (n.payload.seq + 1 == t.session.journal_length()) newest = &cid;
    }
    ASSERT_NE(newest, nullptr) << c.name;
    const frame::EventNode& event = t.session.events().at(*newest);
    EXPECT_EQ(payload_of(t.session, *newest), c.payload) << c.name;
    EXPECT_EQ(event.parents, (frame::CidSet{t.reply})) << c.name;
    EXPECT_EQ(event.payload.origin, Origin::Harness) << c.name;
    EXPECT_EQ(event.payload.depth, 1u) << c.name;
  }
  EXPECT_EQ(verdict_text(ReplyVerdict::Answer).size(), 8u);
  // The word has 8 letters and the two quotes bring it to 10.
  EXPECT_EQ(verdict_text(ReplyVerdict::Question).size(), 10u);
}

// The life of a reply, one refusal per row: its exact display, and whether
// the session is left aborted. A refusal before the append leaves it usable;
// one by admission aborts it.
TEST(RepliesTest, LifeCycle) {
  struct Case {
    const char* name;
    std::function<Result(Turn&)> call;
    std::string display;
    // Expected state after the refusal: false when the operation turned the call down before
    // storing anything, true when admission did so after the event was stored.
    bool aborted;
  };
  // Shared text for a name that differs from a valid one by its capital letter alone, which shows
  // that matching is case-sensitive. The "frame integrity: " prefix comes from display(), not from
  // the message given to the error.
  const std::string unknown_outcome =
      "frame integrity: unknown variant `Deliver`, expected one of `continue`, `tool_dispatch`, "
      "`await_operator`, `deliver`, `incomplete`, `cancelled`, `failed`";
  const Case kCases[] = {
      {"reply to an unrecorded request", [](Turn& t) { return drop(record_reply(t.session, t.reply, bytes_of("x"))); },
       "frame access denied: reply has no admitted request", false},
      {"second verdict",
       [](Turn& t) {
         (void)record_verdict(t.session, t.reply, ReplyVerdict::Answer);
         // Set-up results in these rows are dropped on purpose; the row is judged by its last
         // call. Had the first verdict not taken effect, this one would succeed and the row would
         // fail at ASSERT_FALSE.
         return record_verdict(t.session, t.reply, ReplyVerdict::Answer);
       },
       "frame integrity: verdict requires an unadjudicated observation", false},
      {"failure after a verdict",
       [](Turn& t) {
         (void)record_verdict(t.session, t.reply, ReplyVerdict::Answer);
         return record_failure(t.session, t.reply, "late");
       },
       "frame integrity: failure requires an unadjudicated observation", false},
      {"verdict after a failure",
       [](Turn& t) {
         (void)record_failure(t.session, t.reply, "broken");
         // A failure takes the reply off the pending set just as a verdict does, so whichever of
         // the two comes first shuts out the other.
         return record_verdict(t.session, t.reply, ReplyVerdict::Answer);
       },
       "frame integrity: verdict requires an unadjudicated observation", false},
      {"second model message",
       [](Turn& t) {
         (void)record_model_message(t.session, t.reply, "one");
         // The reply is still pending here, so this refusal comes from the check for an existing
         // model message, though the text is the same as for a closed reply.
         return drop(record_model_message(t.session, t.reply, "two"));
       },
       "frame integrity: model text requires an unadjudicated reply", false},
      {"model message after an outcome",
       [](Turn& t) {
         (void)record_outcome(t.session, t.reply, "continue", "");
         // Even "continue", with no verdict before it, ends the pending state, so model text has
         // to be recorded ahead of any outcome.
         return drop(record_model_message(t.session, t.reply, "late"));
       },
       "frame integrity: model text requires an unadjudicated reply", false},
      {"outcome name in another case", [](Turn& t) { return record_outcome(t.session, t.reply, "Deliver", ""); },
       unknown_outcome, false},
      {"empty outcome name", [](Turn& t) { return record_outcome(t.session, t.reply, "", ""); },
       "frame integrity: unknown variant ``, expected one of `continue`, `tool_dispatch`, `await_operator`, "
       "`deliver`, `incomplete`, `cancelled`, `failed`",
       false},
      {"tool dispatch as an outcome", [](Turn& t) { return record_outcome(t.session, t.reply, "tool_dispatch", ""); },
       "frame integrity: tool dispatch requires normalized call records", false},
      {"outcome of an unknown event", [](Turn& t) { return record_outcome(t.session, t.request, "continue", ""); },
       "frame integrity: outcome observation is absent", false},
      {"outcome naming the operator prompt",
       [](Turn& t) { return record_outcome(t.session, t.prompt, "continue", ""); },
       "frame integrity: outcome must name a model observation", false},
      {"adjudication request after a verdict",
       [](Turn& t) {
         (void)record_verdict(t.session, t.reply, ReplyVerdict::Answer);
         return drop(record_adjudication_request(t.session, t.reply, "judge"));
       },
       "frame integrity: adjudication requires an unadjudicated reply", false},
      {"tool output without a name", [](Turn& t) { return drop(retain_tool_output(t.session, "", bytes_of("o"))); },
       "frame integrity: tool output requires a name", false},
      // Refused by admission after the event was stored: the session aborts.
      {"delivery after a narration verdict",
       [](Turn& t) {
         (void)record_verdict(t.session, t.reply, ReplyVerdict::Narration);
         return record_outcome(t.session, t.reply, "deliver", "done");
       },
       "frame integrity: delivery requires an admitted answer verdict", true},
      {"delivery after a failure",
       [](Turn& t) {
         (void)record_failure(t.session, t.reply, "broken");
         // The failure leaves no verdict behind, so delivery is refused with the same words as
         // after a wrong one.
         return record_outcome(t.session, t.reply, "deliver", "done");
       },
       "frame integrity: delivery requires an admitted answer verdict", true},
      {"delivery without any verdict", [](Turn& t) { return record_outcome(t.session, t.reply, "deliver", "d"); },
       "frame integrity: delivery requires an admitted answer verdict", true},
      {"awaiting the operator without a question",
       [](Turn& t) {
         (void)record_verdict(t.session, t.reply, ReplyVerdict::Answer);
         return record_outcome(t.session, t.reply, "await_operator", "?");
       },
       "frame integrity: awaiting operator requires a question verdict", true},
      {"an outcome after a terminal one",
       [](Turn& t) {
         (void)record_outcome(t.session, t.reply, "continue", "");
         (void)record_outcome(t.session, t.reply, "failed", "");
         // Here "continue" is accepted, "failed" then replaces it, and "incomplete" finds a
         // terminal outcome in place. The third call is the one that aborts the session.
         return record_outcome(t.session, t.reply, "incomplete", "");
       },
       "frame integrity: reply already has a terminal control outcome", true},
      {"continue twice",
       [](Turn& t) {
         (void)record_outcome(t.session, t.reply, "continue", "");
         // A first "continue" can give way to incomplete, cancelled or failed, but not to another
         // "continue".
         return record_outcome(t.session, t.reply, "continue", "");
       },
       "frame integrity: reply already has a terminal control outcome", true},
  };
  for (const Case& c : kCases) {
    Turn t;
    const auto result = c.call(t);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), c.display) << c.name;
    EXPECT_EQ(t.session.aborted(), c.aborted) << c.name;
  }
}

// Covers the accepted side of the LifeCycle refusals: which outcomes may replace "continue", and
// delivery after an answer verdict.
TEST(RepliesTest, RepeatedOutcomesThatEndTheTurn) {
  for (const char* first : {"continue"}) {
    for (const char* then : {"incomplete", "cancelled", "failed"}) {
      Turn t;
      ASSERT_TRUE(record_outcome(t.session, t.reply, first, ""));
      ASSERT_TRUE(record_outcome(t.session, t.reply, then, "")) << then;
      // The index keeps one outcome per reply, so the later one must have replaced "continue".
      EXPECT_EQ(t.session.indexes().outcomes().at(t.reply), journal::parse_turn_disposition(then).value());
    }
  }
  // An outcome may follow a verdict, and names a reply that is no longer
  // pending.
  Turn t;
  ASSERT_TRUE(record_verdict(t.session, t.reply, ReplyVerdict::Answer));
  ASSERT_TRUE(record_outcome(t.session, t.reply, "deliver", "done"));
  EXPECT_TRUE(t.session.replies().empty());
}

// The caller passes no parent to retain_tool_output; the test shows that the session's current
// reply is used for it.
TEST(RepliesTest, RetainedToolOutputFollowsTheCurrentReply) {
  Turn t;
  const Cid output = retain_tool_output(t.session, "ls", bytes_of("a b")).value();
  EXPECT_EQ(t.session.events().at(output).parents, (frame::CidSet{t.reply}));
  EXPECT_EQ(t.session.events().at(output).payload.origin, Origin::Tool);

  // Before any reply the output has no parent, and admission refuses it.
  Session fresh = create_in_memory_session({}).value();
  EXPECT_EQ(retain_tool_output(fresh, "ls", bytes_of("a")).error(),
            HarnessError::integrity("tool output lacks its name, origin, or invocation parent"));
  // The missing parent is found by admission, after the event was stored, so the session ends up
  // aborted; an empty tool name is caught earlier and leaves it usable.
  EXPECT_TRUE(fresh.aborted());
}

// Events built by hand over a turn, stored but not admitted.
struct Forge {
  // Held by reference, so the turn must outlive its Forge.
  Turn& t;

  // Stores an event without touching the session's state, so a test can choose any origin, kind,
  // parents, sources and depth. Its seq is the journal length at the time of the call, the place
  // the next append will take. Build the event right before appending it, with no other record in
  // between.
  Cid event(Origin origin, EventKind kind, frame::CidSet parents, frame::CidSet sources = {}, std::uint32_t depth = 0) {
    const frame::EventBody body{t.session.root(),
                                origin,
                                kind,
                                t.session.store().put_source(bytes_of("x")).value(),
                                t.session.journal_length(),
                                std::move(sources),
                                depth};
    auto bytes = frame::encode_event_node({body, std::move(parents)}).value();
    return frame::store_and_address(t.session.store(), bytes).value();
  }
  Result append(journal::JournalRecord record) { return drop(append_journal_record(t.session, std::move(record))); }
};

// Each row's record differs from an acceptable one in the point its name or data shows, and must
// be refused with admission's own message. The event is well encoded and stored in each case, so
// the refusal concerns what it says, not a missing block.
TEST(ReplyAdmissionTest, ForgedRecordsAreRefused) {
  struct Case {
    const char* name;
    std::function<journal::JournalRecord(Forge&)> record;
    std::string text;
    // Rows that leave this out expect Integrity; the intervention in an unrecorded request sets
    // Access.
    HarnessErrorKind kind = HarnessErrorKind::Integrity;
  };
  const Case kCases[] = {
      {"reply without the shown prompt",
       [](Forge& f) { return rec::Reply{f.event(Origin::Model, EventKind::observation(), {}), f.t.request}; },
       "reply omits dispatched antecedents"},
      {"reply from the tool",
       [](Forge& f) { return rec::Reply{f.event(Origin::Tool, EventKind::observation(), {f.t.prompt}), f.t.request}; },
       "reply is not a model observation"},
      {"reply to an unrecorded request",
       [](Forge& f) { return rec::Reply{f.event(Origin::Model, EventKind::observation(), {f.t.prompt}), f.t.prompt}; },
       "reply names an unrecorded request"},
      {"verdict record that relabels its event",
       [](Forge& f) {
         // The event's kind says Narration while the record says Answer. Parent, source and depth
         // are as for a real verdict, which leaves that mismatch as the cause.
         const Cid e =
             f.event(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Narration), {f.t.reply}, {f.t.reply}, 1);
         return rec::Verdict{e, f.t.reply, ReplyVerdict::Answer};
       },
       "verdict names another observation"},
      {"failure without its reply as parent",
       [](Forge& f) {
         // The event hangs off the prompt while the record names the reply.
         const Cid e = f.event(Origin::Harness, EventKind::intervention(), {f.t.prompt}, {}, 1);
         return rec::Failure{e, f.t.reply};
       },
       "failure is not parented on its reply"},
      {"outcome without the reply as source",
       [](Forge& f) {
         // The reply is given as parent, but the sources are left empty; an outcome needs it in
         // both places.
         const Cid e = f.event(Origin::Harness, EventKind::intervention(), {f.t.reply}, {}, 1);
         return rec::Outcome{e, f.t.reply, TurnDisposition::Continue};
       },
       "control outcome has no model observation source"},
      {"tool dispatch outcome record",
       [](Forge& f) {
         // The event is built like that of any other outcome, so the disposition alone is what
         // gets refused. record_outcome stops the same name before an event exists.
         const Cid e = f.event(Origin::Harness, EventKind::intervention(), {f.t.reply}, {f.t.reply}, 1);
         return rec::Outcome{e, f.t.reply, TurnDisposition::ToolDispatch};
       },
       "tool dispatch requires a lifecycle batch"},
      // Admission's own words for what the session operations refuse first
      // in theirs ("... an unadjudicated observation").
      {"verdict for an event that is no pending reply",
       [](Forge& f) {
         const Cid e =
             f.event(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Answer), {f.t.prompt}, {f.t.prompt}, 1);
         return rec::Verdict{e, f.t.prompt, ReplyVerdict::Answer};
       },
       "verdict requires an unadjudicated reply"},
      {"failure for an event that is no pending reply",
       [](Forge& f) {
         const Cid e = f.event(Origin::Harness, EventKind::intervention(), {f.t.prompt}, {}, 1);
         return rec::Failure{e, f.t.prompt};
       },
       "failure requires an unadjudicated reply"},
      {"intervention in an unrecorded request",
       [](Forge& f) {
         const Cid e = f.event(Origin::Harness, EventKind::intervention(), {f.t.prompt}, {}, 1);
         return rec::RequestIntervention{f.t.prompt, e};
       },
       "intervention has no admitted request", HarnessErrorKind::Access},
      {"intervention in a request whose projection was never admitted",
       [](Forge& f) {
         // The request is known to the session, which gets past the Access check above, but
         // forge_request never admitted its projection.
         const Cid e = f.event(Origin::Harness, EventKind::intervention(), {f.t.prompt}, {}, 1);
         return rec::RequestIntervention{f.t.request, e};
       },
       "request intervention has no admitted projection"},
      {"outcome naming a verdict event",
       [](Forge& f) {
         // Parent and source are the reply, yet the record names the operator prompt, which is not
         // a model reply.
         const Cid e = f.event(Origin::Harness, EventKind::intervention(), {f.t.reply}, {f.t.reply}, 1);
         return rec::Outcome{e, f.t.prompt, TurnDisposition::Continue};
       },
       "control outcome requires a recorded model reply"},
  };
  for (const Case& c : kCases) {
    Turn t;
    Forge f{t};
    // Counted before the row forges its event: storing one must not add it to the session, and
    // neither may the refused append.
    const auto events = t.session.events().size();
    const auto refused = f.append(c.record(f));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
    // Compares the bare message rather than display(), so the texts in this table carry no prefix.
    EXPECT_EQ(refused.error().message, c.text) << c.name;
    EXPECT_EQ(t.session.events().size(), events) << c.name;
    EXPECT_EQ(t.session.replies(), (std::set<Cid>{t.reply})) << c.name;
  }
}

// The parents of a reply must include what its request showed, but may go beyond it. Here the
// request showed {prompt} and the reply names {prompt, other}.
TEST(ReplyAdmissionTest, AReplyMayNameMoreThanItWasShown) {
  Turn t;
  Forge f{t};
  // Recorded before the reply is forged, because this append moves the journal on and the forged
  // event takes its seq from the journal length.
  const Cid other = record_prompt(t.session, "other").value();
  const Cid reply = f.event(Origin::Model, EventKind::observation(), {t.prompt, other});
  ASSERT_TRUE(f.append(rec::Reply{reply, t.request}));
  EXPECT_TRUE(t.session.replies().contains(reply));
}

// After a tool batch has dispatched the reply's calls, the operator may be
// awaited without a question verdict once every call is closed, and only by
// an intervention.
TEST(ReplyAdmissionTest, ClosedDispatch) {
  Turn t;
  Forge f{t};
  journal::ToolCallView call;
  // The call is keyed by the prompt's Cid, and `deliver` below uses the same key to close it.
  call.id = t.prompt;
  call.reply = t.reply;
  // Queued straight into the session's call table without a batch record; until it is delivered
  // the call counts as open.
  t.session.tool_calls().queue(call);
  // What the batch's admission records for its reply.
  t.session.indexes().record_outcome(t.reply, TurnDisposition::ToolDispatch);

  // Makes a new event per attempt, so its seq matches the journal length at that moment.
  auto await = [&] {
    const Cid e = f.event(Origin::Harness, EventKind::intervention(), {t.reply}, {t.reply}, 1);
    return f.append(rec::Outcome{e, t.reply, TurnDisposition::AwaitOperator});
  };
  // With the call still open, the earlier tool dispatch blocks any wait for the operator.
  EXPECT_EQ(await().error(), HarnessError::integrity("reply already has a terminal control outcome"));

  // The refusal left the session aborted. Clearing the flag lets the second attempt be judged on
  // the closed call alone.
  testing::SessionAccess::set_aborted(t.session, false);
  t.session.tool_calls().deliver(t.prompt, t.reply);
  // Accepted with no question verdict on the reply; the closed dispatch is what permits it.
  ASSERT_TRUE(await());
  EXPECT_EQ(t.session.indexes().outcomes().at(t.reply), TurnDisposition::AwaitOperator);
}

// A request recorded the way the host records one.
struct RecordedTurn {
  // The body holds a single user message, so the last transcript entry after record_request is the
  // prompt the request showed. Unlike Turn, this goes through record_request, which admits the
  // projection too.
  explicit RecordedTurn(Session s) : session(std::move(s)) {
    auto body = json::parse(R"({"model":"m","messages":[{"role":"user","content":"q"}]})").value();
    recorded = record_request(session, std::move(body), "json").value();
    prompt = session.transcript().back();
    reply = harness::record_reply(session, recorded.request, bytes_of("a")).value();
  }

  Session session;
  RecordedRequest recorded;
  Cid prompt;
  Cid reply;
};

TEST(RecordedRequestTest, ReplyAndRequestIntervention) {
  RecordedTurn t(create_in_memory_session({}).value());
  EXPECT_EQ(t.session.events().at(t.reply).parents, (frame::CidSet{t.prompt}));
  EXPECT_EQ(t.session.replies(), (std::set<Cid>{t.reply}));

  // Appends an intervention for the recorded request with harness origin and depth 1 fixed,
  // leaving parents and sources as the parts under test.
  auto intervention = [&](frame::CidSet parents, frame::CidSet sources = {}) {
    const frame::EventBody body{t.session.root(),
                                Origin::Harness,
                                EventKind::intervention(),
                                t.session.store().put_source(bytes_of("stop")).value(),
                                t.session.journal_length(),
                                std::move(sources),
                                1};
    auto bytes = frame::encode_event_node({body, std::move(parents)}).value();
    const Cid event = frame::store_and_address(t.session.store(), bytes).value();
    return append_journal_record(t.session, rec::RequestIntervention{t.recorded.request, event});
  };
  const HarnessError provenance = HarnessError::integrity("request intervention has invalid provenance or antecedents");
  // An extra parent is refused here, though a reply may have one. Of the three attempts, {prompt,
  // reply} is too much, {} too little, and {prompt}, just what the request showed, passes.
  EXPECT_EQ(intervention({t.prompt, t.reply}).error(), provenance);
  // Needed after each refusal, since the next attempt would otherwise start on an aborted session.
  testing::SessionAccess::set_aborted(t.session, false);
  EXPECT_EQ(intervention({}).error(), provenance);
  testing::SessionAccess::set_aborted(t.session, false);
  ASSERT_TRUE(intervention({t.prompt}));
  // The request's reply is untouched by it.
  EXPECT_EQ(t.session.replies(), (std::set<Cid>{t.reply}));
}

// Every record kind of replies, host messages and side exchanges, restored
// from the directory: the same state, the same pending replies.
TEST(RecordedRequestTest, RestoreRebuildsTheSameState) {
  platform::TempDir dir;
  std::string digest;
  // Digest and head live outside the inner block, because they are what remains to compare against
  // once the first session is gone.
  Cid head;
  {
    // The block ends this session and its store before the directory is opened again, so the
    // restored state has to come from disk.
    RecordedTurn t(create_session(run_store::open_run_store(dir.path(), 1 << 20).value(), {}).value());
    Session& s = t.session;
    ASSERT_TRUE(record_model_message(s, t.reply, "a"));
    // Has to come before the verdict: an adjudication request is refused once the reply is no
    // longer pending.
    const Cid adjudication = record_adjudication_request(s, t.reply, "judge?").value();
    ASSERT_TRUE(record_side_failure(s, adjudication, "timeout"));
    ASSERT_TRUE(retain_tool_output(s, "ls", bytes_of("x y")));
    ASSERT_TRUE(record_verdict(s, t.reply, ReplyVerdict::Answer));
    ASSERT_TRUE(record_outcome(s, t.reply, "deliver", "a"));

    auto body = json::parse(R"({"messages":[{"role":"user","content":"q2"}]})").value();
    const RecordedRequest second = record_request(s, std::move(body), "json").value();
    const Cid failed = harness::record_reply(s, second.request, bytes_of("b")).value();
    ASSERT_TRUE(record_failure(s, failed, "unparsable"));
    // "continue" followed by "failed" puts two outcomes for one reply in the journal, so the
    // restore has to apply the replacement in order.
    ASSERT_TRUE(record_outcome(s, failed, "continue", ""));
    ASSERT_TRUE(record_outcome(s, failed, "failed", ""));
    // A second reply to the same request. It is left without verdict, failure or outcome so that
    // the restored session has something pending to rebuild.
    const Cid pending = harness::record_reply(s, second.request, bytes_of("c")).value();

    const Cid host = record_host_message(s, "more", pending).value();
    ASSERT_TRUE(record_host_envelope(s, json::parse(R"({"role":"tool","content":"t"})").value(), host));
    ASSERT_TRUE(record_intervention(s, "raw", host));
    // The candidate must carry a Cid known only at run time, so the JSON is pieced together from
    // the prompt's text form.
    const Cid navigation =
        record_navigation_request(
            s, json::parse(R"({"candidates":[{"cid":")" + t.prompt.to_string() + R"("}]})").value(), "which?")
            .value();
    ASSERT_TRUE(record_side_reply(s, navigation, "this"));
    ASSERT_TRUE(record_messages(
        s, json::parse_array(R"([{"role":"user","content":"q"},{"role":"user","content":"z"}])").value()));
    // The first reply was closed by its verdict and the second by its failure, which leaves this
    // one.
    EXPECT_EQ(s.replies(), (std::set<Cid>{pending}));
    ASSERT_FALSE(s.aborted());
    // Digest and head are taken after the last record; anything appended later would be missing
    // from the digest compared below.
    digest = testing::state_digest(s);
    head = s.head();
  }
  auto restored = restore(dir.path(), head, "local-session");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(testing::state_digest(*restored), digest);
}

}  // namespace
}  // namespace sorv::harness
