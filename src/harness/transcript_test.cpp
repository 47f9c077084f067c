/*
 * Checks how single host messages are read (role, tool texts, identifiers, material), how lists of
 * them are synced into a session, and how occurrences are loaded back as JSON. The sync tests run
 * sync_transcript on a session and compare the entries with its events, journal length and two
 * transcripts. A successful sync sets the current transcript, while the recorded one changes
 * through journaled records, so much of what is expected turns on which of the two holds an event.
 * A randomized test compares the reuse a session offers with a plain reference built from both
 * transcripts. Journal counts include the one record a new session starts with.
 */
#include "harness/transcript.hpp"

#include "harness/host_messages.hpp"
#include "harness/message_projection.hpp"
#include "harness/replies.hpp"
#include "harness/request.hpp"
#include "harness/restore.hpp"
#include "harness/session_test_support.hpp"
#include "journal/journal_read.hpp"
#include "platform/temp_dir.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

using frame::EventKindTag;
using frame::Origin;
using testing::config_from;
using testing::record_prompt;
using testing::record_transcript;
using testing::state_digest;

const HarnessError kAborted = session_aborted();

// A literal that does not parse fails the test but does not stop it: the caller goes on with a
// default Value, and the text in the failure message tells which literal was at fault.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

std::vector<json::Value> parse_all(std::initializer_list<std::string_view> texts) {
  std::vector<json::Value> values;
  for (std::string_view text : texts) values.push_back(parse(text));
  return values;
}

// Drops source, role and span, since transcripts and record_transcript deal in event Cids alone.
std::vector<Cid> events_of(const std::vector<Entry>& entries) {
  std::vector<Cid> events;
  for (const Entry& entry : entries) events.push_back(entry.event);
  return events;
}

// The result refers into the session's own index, so the session must outlive it. ASSERT_NE cannot
// be used in a function that returns a value, so a missing event is reported by EXPECT_NE and the
// static empty node is returned, which keeps the caller from dereferencing end().
const frame::EventNode& node_of(const Session& session, const Cid& event) {
  static const frame::EventNode kNone{};
  auto found = session.events().find(event);
  EXPECT_NE(found, session.events().end());
  return found == session.events().end() ? kNone : found->second;
}

// Reads the newest journal record back from the store by the head Cid, so a test sees what was
// really appended and not an in-memory copy. value() throws if the node cannot be read, which
// fails the test.
journal::JournalRecord head_record(Session& session) {
  return journal::fetch_journal_node(session.store(), session.head()).value().payload;
}

// The journal of such a session already has length 1, which is the base of the counts below: one
// synced message gives 2, three give 4.
Session fresh(const SessionConfig& config = {}) { return std::move(create_in_memory_session(config).value()); }

TEST(MessageTest, Roles) {
  // Pins the order of the rules. A string role wins even when it is empty or unknown, so an empty
  // role beside the type "reasoning" stays empty and does not become "assistant". The type is
  // consulted only when no string role exists, and a value that is not an object falls through to
  // "user".
  const struct {
    std::string_view message;
    std::string_view role;
  } kCases[] = {
      {R"({"role":"system","content":"s"})", "system"},
      {R"({"role":"critic"})", "critic"},
      {R"({"role":"","type":"reasoning"})", ""},
      {R"({"type":"reasoning"})", "assistant"},
      {R"({"type":"function_call","call_id":"c"})", "assistant"},
      {R"({"type":"function_call_output","output":"o"})", "tool"},
      {R"({"type":"message"})", "user"},
      // A role that is no string is ignored: the type decides.
      {R"({"role":7,"type":"function_call_output"})", "tool"},
      {R"({"role":null})", "user"},
      {R"({"type":3})", "user"},
      {R"({})", "user"},
      {R"("plain text")", "user"},
      {R"([{"role":"system"}])", "user"},
  };
  for (const auto& c : kCases) {
    // The role may be a view into the parsed temporary, which lives until the comparison in this
    // statement is done. Keeping the view for a later statement would leave it dangling.
    EXPECT_EQ(message_role(parse(c.message)), c.role) << c.message;
  }
}

TEST(MessageTest, ToolResultTexts) {
  using Texts = std::vector<std::string_view>;
  // In the block array, only "a" and "b" qualify: the text block has another type, the second
  // tool_result has an array as its content, and "x" is not an object. An assistant message with
  // an "output" member gives nothing, because that member counts for tool messages alone.
  const struct {
    std::string_view message;
    Texts texts;
  } kCases[] = {
      {R"({"role":"tool","content":"out"})", {"out"}},
      // "output" is consulted only when "content" is absent.
      {R"({"role":"tool","content":["out"],"output":"o"})", {}},
      {R"({"role":"tool","output":"o"})", {"o"}},
      {R"({"type":"function_call_output","output":"o"})", {"o"}},
      {R"({"role":"tool"})", {}},
      {R"({"role":"user","content":[{"type":"tool_result","content":"a"},{"type":"text","text":"t"},)"
       R"({"type":"tool_result","content":[{"type":"text"}]},"x",{"type":"tool_result","content":"b"}]})",
       {"a", "b"}},
      {R"({"role":"user","content":"tool_result"})", {}},
      {R"({"role":"assistant","output":"o"})", {}},
      {R"(["content"])", {}},
  };
  for (const auto& c : kCases) {
    // The texts are views into the message, so it is held by name for as long as they are
    // compared.
    const json::Value message = parse(c.message);
    EXPECT_EQ(tool_result_texts(message), c.texts) << c.message;
  }
}

TEST(MessageTest, ToolExchangeIds) {
  using Ids = std::set<std::string, std::less<>>;
  // A tool_use block gives its "id" and ignores its "tool_use_id", while a tool_result block does
  // the reverse, hence the "no" values that must not appear. Identifiers that are numbers, list
  // items that are not objects and a "tool_calls" that is not an array are passed over without an
  // error. The set merges the two members that both say "same".
  const struct {
    std::string_view message;
    Ids ids;
  } kCases[] = {
      {R"({"role":"tool","tool_call_id":"t1","content":"x"})", {"t1"}},
      {R"({"type":"function_call","call_id":"c1"})", {"c1"}},
      {R"({"role":"assistant","tool_calls":[{"id":"b"},{"id":"a"},{"id":1},"c",{"function":{}}]})", {"a", "b"}},
      {R"({"role":"assistant","content":[{"type":"tool_use","id":"u1","tool_use_id":"no"},)"
       R"({"type":"tool_result","tool_use_id":"u2","id":"no"},{"tool_use_id":"u3"},{"type":"tool_use"}]})",
       {"u1", "u2", "u3"}},
      {R"({"tool_call_id":"same","call_id":"same","tool_calls":{"id":"not an array"}})", {"same"}},
      {R"({"tool_call_id":5})", {}},
      {R"("text")", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(tool_exchange_ids(parse(c.message)), c.ids) << c.message;
  }
}

TEST(MessageTest, BytesAreTheCompactCanonicalText) {
  // One input covers several rules of the writer: the members come out as content, n, role; the
  // control character stays escaped; the escaped accented letter becomes its two UTF-8 bytes; the
  // escaped slash becomes a plain one; and 1.50 shortens to 1.5.
  const json::Value message = parse("{ \"role\" : \"user\",\n \"content\" : \"a\\u0001\\u00e9\\n\\/\", \"n\": 1.50 }");
  EXPECT_EQ(message_bytes(message), "{\"content\":\"a\\u0001\xc3\xa9\\n/\",\"n\":1.5,\"role\":\"user\"}");
  EXPECT_EQ(message_source(message_bytes(message)),
            ipld::cid_of_bytes(ipld::Codec::Raw, std::string_view(message_bytes(message))));
  // Member order and whitespace are not material; number forms are.
  EXPECT_EQ(message_bytes(parse(R"({"b":1,"a":[1, 2]})")), message_bytes(parse(R"({"a":[1,2],"b":1})")));
  // The integer 1 and the float 1.0 keep different texts, so a host that changes the number form
  // gets a new occurrence and not a reused one.
  EXPECT_NE(message_bytes(parse(R"({"n":1})")), message_bytes(parse(R"({"n":1.0})")));
}

// Each kind of message becomes the event and record its origin calls for.
TEST(SyncTranscriptTest, Classification) {
  // The origin follows from the role, except that a tool_result block overrides it: the same block
  // gives Origin::Tool under "user" and under "system". An unknown role such as "critic" counts as
  // the operator's. The kind is an intervention exactly in the rows whose origin is the harness.
  const struct {
    std::string_view message;
    Origin origin;
    EventKindTag kind;
  } kCases[] = {
      {R"({"role":"user","content":"hi"})", Origin::Operator, EventKindTag::Observation},
      {R"({"role":"critic","content":"hm"})", Origin::Operator, EventKindTag::Observation},
      {R"({"role":"system","content":"be brief"})", Origin::Harness, EventKindTag::Intervention},
      {R"({"role":"developer","content":""})", Origin::Harness, EventKindTag::Intervention},
      {R"({"role":"assistant","content":"ok"})", Origin::Model, EventKindTag::Observation},
      {R"({"type":"reasoning","summary":[]})", Origin::Model, EventKindTag::Observation},
      {R"({"role":"tool","tool_call_id":"t","content":["no text"]})", Origin::Tool, EventKindTag::Observation},
      {R"({"type":"function_call_output","call_id":"c","output":"o"})", Origin::Tool, EventKindTag::Observation},
      // A tool result that matches no retrieved page is tool output, whoever
      // hands it back.
      {R"({"role":"user","content":[{"type":"tool_result","content":"r"}]})", Origin::Tool, EventKindTag::Observation},
      {R"({"role":"system","content":[{"type":"tool_result","content":"r"}]})", Origin::Tool,
       EventKindTag::Observation},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // A new session per row keeps the root, the journal length and the transcripts at their
    // starting values, so no row depends on the one before it.
    Session session = fresh();
    // Must be read before the sync, because an operator message moves session.root() to a new root
    // and the old one could then no longer be compared.
    const Cid genesis_root = session.root();
    const json::Value message = parse(c.message);
    auto entries = sync_transcript(session, std::span(&message, 1));
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    const Entry& entry = entries->front();
    const std::string bytes = message_bytes(message);
    // The span covers the whole material, from 0 to its size in bytes. Both the source and the
    // size come from the compact text, not from the literal in the table.
    EXPECT_EQ(entry, (Entry{entry.event, message_source(bytes), std::string(message_role(message)),
                            frame::Span{0, bytes.size()}}));

    const frame::EventBody& body = node_of(session, entry.event).payload;
    EXPECT_EQ(body.origin, c.origin);
    EXPECT_EQ(body.kind.tag, c.kind);
    EXPECT_EQ(body.payload, entry.source);
    EXPECT_TRUE(body.sources.empty());
    const bool intervention = c.kind == EventKindTag::Intervention;
    // In this setting an intervention sits at depth 1 and an observation at depth 0, whatever the
    // observation's origin.
    EXPECT_EQ(body.depth, intervention ? 1u : 0u);
    // An operator observation starts a turn under a root of its own.
    EXPECT_EQ(body.root != genesis_root, c.origin == Origin::Operator);
    EXPECT_EQ(session.root(), body.root);
    EXPECT_EQ(head_record(session), intervention ? journal::JournalRecord(journal::records::Intervention{entry.event})
                                                 : journal::JournalRecord(journal::records::Observation{entry.event}));
    // The starting record plus one for the message: the sync itself leaves no transcript record,
    // which is also why the recorded transcript is still empty below.
    EXPECT_EQ(session.journal_length(), 2u);
    EXPECT_EQ(session.transcript(), std::vector<Cid>{entry.event});
    EXPECT_TRUE(session.recorded_transcript().empty());
    EXPECT_EQ(load_entry_messages(session, *entries).value(), std::vector<json::Value>{message});
  }
}

// A tool result repeating a retrieved page is the harness's material handed
// back: an intervention caused by the retrievals that produced the page.
TEST(SyncTranscriptTest, RetrievedPagesComeBackAsInterventions) {
  // Two ordinary prompts stand in for the retrieval events. "page one" is registered under both,
  // so a message that repeats it has two causes, and "page two" adds the second one again.
  Session session = fresh();
  const Cid first = record_prompt(session, "look it up").value();
  const Cid second = record_prompt(session, "and again").value();
  testing::SessionAccess::add_retrieved_text(session, "page one", first);
  testing::SessionAccess::add_retrieved_text(session, "page one", second);
  testing::SessionAccess::add_retrieved_text(session, "page two", second);

  // One matching page is enough to make the whole message an intervention, although "page three"
  // matches nothing. The second message differs from "page two" by a trailing space and so counts
  // as plain tool output.
  const auto messages = parse_all({
      R"({"role":"user","content":[{"type":"tool_result","content":"page one"},)"
      R"({"type":"tool_result","content":"page two"},{"type":"tool_result","content":"page three"}]})",
      R"({"role":"tool","content":"page two "})",
  });
  auto entries = sync_transcript(session, messages);
  ASSERT_TRUE(entries) << entries.error();
  const frame::EventNode& returned = node_of(session, (*entries)[0].event);
  EXPECT_EQ(returned.payload.origin, Origin::Harness);
  EXPECT_EQ(returned.payload.kind.tag, EventKindTag::Intervention);
  // The causes of the two matching pages are merged into one set, so `second` appears once
  // although both pages name it. There is no previous message to add, as this is the first of the
  // list.
  EXPECT_EQ(returned.parents, (frame::CidSet{first, second}));
  // Pages match byte for byte only.
  const frame::EventNode& tool = node_of(session, (*entries)[1].event);
  EXPECT_EQ(tool.payload.origin, Origin::Tool);
  EXPECT_EQ(tool.parents, frame::CidSet{(*entries)[0].event});
}

TEST(SyncTranscriptTest, Parents) {
  Session session = fresh();
  // Any admitted event will do as the latest reply, so a prompt is entered in the index directly
  // and no request or model turn is needed.
  const Cid reply = record_prompt(session, "stands in for a reply").value();
  session.indexes().record_reply(reply);

  const auto messages = parse_all({
      R"({"role":"system","content":"s"})",
      R"({"role":"assistant","content":"a"})",
      R"({"role":"tool","content":"t"})",
      R"({"role":"developer","content":"d"})",
      R"({"role":"user","content":"u"})",
  });
  auto entries = sync_transcript(session, messages);
  ASSERT_TRUE(entries) << entries.error();
  const std::vector<Cid> events = events_of(*entries);
  // The previous message always; the latest reply for model and tool origins.
  EXPECT_TRUE(node_of(session, events[0]).parents.empty());
  // Each message links to the one before it. The reply is added for the assistant and tool
  // messages, but not for the system, developer and user ones, even though it is known to the
  // session throughout.
  EXPECT_EQ(node_of(session, events[1]).parents, (frame::CidSet{events[0], reply}));
  EXPECT_EQ(node_of(session, events[2]).parents, (frame::CidSet{events[1], reply}));
  EXPECT_EQ(node_of(session, events[3]).parents, frame::CidSet{events[2]});
  EXPECT_EQ(node_of(session, events[4]).parents, frame::CidSet{events[3]});
  // The 2 are the starting record and the prompt that stands in for the reply; the five messages
  // add one record each, which makes 7.
  EXPECT_EQ(session.journal_length(), 2u + messages.size());
}

TEST(SyncTranscriptTest, ReusesOccurrences) {
  Session session = fresh();
  const auto messages = parse_all({
      R"({"role":"system","content":"s"})",
      R"({"role":"user","content":"u"})",
      R"({"role":"assistant","content":"a"})",
  });
  const auto first = sync_transcript(session, messages).value();
  const std::uint64_t length = session.journal_length();
  // The starting record and three new events. The later checks compare with this length to tell
  // reuse from a new admission.
  EXPECT_EQ(length, 4u);

  // The same messages, however written, append nothing and match the same
  // occurrences.
  const auto respelled = parse_all({
      R"({ "content": "s", "role": "system" })",
      R"({"content":"u","role":"user"})",
      R"({"content":"a","role":"assistant"})",
  });
  EXPECT_EQ(sync_transcript(session, respelled).value(), first);
  EXPECT_EQ(sync_transcript(session, messages).value(), first);
  EXPECT_EQ(session.journal_length(), length);

  // A prefix, then the full list again: occurrences outlive a shorter sync
  // only in the recorded transcript, so the dropped ones are admitted anew.
  EXPECT_EQ(sync_transcript(session, std::span(messages).first(1)).value(), std::vector<Entry>{first[0]});
  EXPECT_EQ(session.transcript(), std::vector<Cid>{first[0].event});
  auto again = sync_transcript(session, messages).value();
  EXPECT_EQ(again[0], first[0]);
  // The system message is matched and the other two get new events with the same material, so the
  // journal grows by exactly 2.
  EXPECT_NE(again[1].event, first[1].event);
  EXPECT_EQ(session.journal_length(), length + 2);

  // Once recorded, they are matched from the recorded transcript too.
  ASSERT_TRUE(record_transcript(session, events_of(first)));
  // Empties the current transcript so that the next match can come only from the recorded one.
  // Otherwise the newer user and assistant occurrences from `again` would be offered first and the
  // result would not equal `first`.
  ASSERT_TRUE(sync_transcript(session, {}));
  EXPECT_TRUE(session.transcript().empty());
  EXPECT_EQ(sync_transcript(session, messages).value(), first);

  // An empty list gives no entries and an empty transcript.
  EXPECT_EQ(sync_transcript(session, {}).value(), std::vector<Entry>{});
  EXPECT_TRUE(session.transcript().empty());
}

TEST(SyncTranscriptTest, EachOccurrenceIsUsedOncePerCall) {
  Session session = fresh();
  const json::Value message = parse(R"({"role":"user","content":"again"})");
  const auto once = sync_transcript(session, std::span(&message, 1)).value();
  const std::uint64_t length = session.journal_length();

  const std::vector<json::Value> twice{message, message};
  // The first copy takes the only occurrence there is. The second finds none left and becomes a
  // new event, which shares the source Cid but has the first copy as its parent, so the two events
  // differ.
  const auto entries = sync_transcript(session, twice).value();
  EXPECT_EQ(entries[0], once[0]);
  EXPECT_NE(entries[1].event, once[0].event);
  EXPECT_EQ(entries[1].source, once[0].source);
  EXPECT_EQ(node_of(session, entries[1].event).parents, frame::CidSet{once[0].event});
  EXPECT_EQ(session.journal_length(), length + 1);
  // Both occurrences now match, in the transcript's order.
  EXPECT_EQ(sync_transcript(session, twice).value(), entries);
  EXPECT_EQ(session.journal_length(), length + 1);
}

TEST(SyncTranscriptTest, RefusalsBeforeAnyChange) {
  const auto messages = parse_all({R"({"role":"user","content":"u"})"});

  Session session = fresh();
  const Cid prompt = record_prompt(session, "p").value();
  // Puts the prompt on the current transcript, so that the checks after the refusal can show that
  // it was neither cleared nor replaced.
  session.conversation().extend_turn(prompt);
  journal::ToolCallView open;
  open.id = prompt;
  // A queued call without a delivery leaves the batch incomplete. The prompt's Cid serves as the
  // call's id, since the refusal needs no more than an open entry.
  session.tool_calls().queue(open);
  EXPECT_EQ(
      sync_transcript(session, messages).error(),
      HarnessError::integrity("tool batch is incomplete; record delivery or interrupt_tool_batch before continuation"));
  EXPECT_FALSE(session.aborted());
  EXPECT_EQ(session.journal_length(), 2u);
  EXPECT_EQ(session.transcript(), std::vector<Cid>{prompt});

  // Closes the open call first, so that the next refusal can have no other cause than the aborted
  // flag. The session is then refused by both the sync and the read of the recorded transcript.
  session.tool_calls().deliver(prompt, prompt);
  testing::SessionAccess::set_aborted(session, true);
  EXPECT_EQ(sync_transcript(session, messages).error(), kAborted);
  EXPECT_EQ(restored_messages(session).error(), kAborted);
  EXPECT_TRUE(session.aborted());
  EXPECT_EQ(session.journal_length(), 2u);
}

// A failure part-way keeps what was appended before it; only a failed append
// gives the session up.
TEST(SyncTranscriptTest, FailuresPartWay) {
  // The second message holds 1100 letters, more than the 1024 bytes allowed in the first block,
  // while the first message fits. The long string is a temporary, which lives until parse_all has
  // returned its parsed copies.
  const auto messages = parse_all({
      R"({"role":"user","content":"u"})",
      R"({"role":"assistant","content":")" + std::string(1100, 'x') + R"("})",
  });
  {
    Session session = fresh(config_from(R"({"max_record_bytes": 1024})"));
    const Cid prompt = record_prompt(session, "p").value();
    session.conversation().extend_turn(prompt);
    EXPECT_EQ(sync_transcript(session, messages).error(), HarnessError::budget("record bytes exceed limit 1024"));
    EXPECT_FALSE(session.aborted());
    // The starting record, the prompt and the user message that went in before the failure. The
    // transcript still holds just the prompt, because it is replaced only when the whole call
    // succeeds.
    EXPECT_EQ(session.journal_length(), 3u);
    EXPECT_EQ(session.transcript(), std::vector<Cid>{prompt});
    // The message recorded before the failure is in no transcript: the next
    // sync records it anew, and that occurrence is reused from then on.
    const json::Value& first = messages.front();
    const auto entries = sync_transcript(session, std::span(&first, 1)).value();
    EXPECT_EQ(session.journal_length(), 4u);
    EXPECT_EQ(sync_transcript(session, std::span(&first, 1)).value(), entries);
  }
  {
    // The starting record and the user message use up the 2 allowed nodes, so it is the append of
    // the assistant message that fails. Unlike the refusal in the block above, this aborts the
    // session.
    Session session = fresh(config_from(R"({"max_history_nodes": 2})"));
    EXPECT_EQ(sync_transcript(session, messages).error(), HarnessError::budget("session journal"));
    EXPECT_TRUE(session.aborted());
    EXPECT_EQ(session.journal_length(), 2u);
    EXPECT_TRUE(session.transcript().empty());
    // Even an empty list, which would append nothing, is refused once the session is aborted.
    EXPECT_EQ(sync_transcript(session, {}).error(), kAborted);
  }
}

// A restore rebuilds the recorded transcript, so the host's messages match
// the same occurrences again.
TEST(SyncTranscriptTest, RestoreRebuildsTheTranscript) {
  // Declared outside the inner block, so the directory outlasts both the first session and the
  // restored one.
  platform::TempDir dir;
  const std::string store_dir = dir / "store";
  const auto messages = parse_all({
      R"({"role":"system","content":"s"})",
      R"({"role":"user","content":"u"})",
      R"({"role":"assistant","content":"a"})",
      R"({"type":"function_call","call_id":"c","name":"f","arguments":"{}"})",
      R"({"type":"function_call_output","call_id":"c","output":"o"})",
  });
  std::vector<Entry> entries;
  std::string digest;
  Cid head;
  {
    auto store = run_store::open_run_store(store_dir, 1 << 20);
    ASSERT_TRUE(store);
    Session session = std::move(create_session(std::move(*store), {}).value());
    entries = sync_transcript(session, messages).value();
    // A sync alone leaves no journal record of the transcript, so without this step the restored
    // session would have no recorded transcript to match the messages against.
    ASSERT_TRUE(record_transcript(session, events_of(entries)));
    EXPECT_EQ(restored_messages(session).value(), messages);
    digest = state_digest(session);
    head = session.head();
  }
  auto restored = restore(store_dir, head, "local-session");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(state_digest(*restored), digest);
  EXPECT_EQ(restored_messages(*restored).value(), messages);
  // Taken before start_turn, so the last comparison shows that neither the new turn nor the sync
  // appends a record. The entries equal the ones from before the restore, down to their event
  // Cids.
  const std::uint64_t length = restored->journal_length();
  start_turn(*restored);
  EXPECT_EQ(sync_transcript(*restored, messages).value(), entries);
  EXPECT_EQ(restored->journal_length(), length);
}

// What a sync may reuse, gathered the plain way from both transcripts on
// every call: per material, the current transcript's occurrences, then the
// recorded one's, each event once.
std::vector<std::optional<Cid>> rebuilt_reuse(const Session& session, std::span<const json::Value> messages) {
  // Keyed by the source Cid of the material, not by the event. With A and B in the current
  // transcript and B and C in the recorded one, all of the same material, the queue is A, B, C,
  // and a fourth request for it finds nothing.
  std::map<Cid, std::deque<Cid>> queues;
  std::set<Cid> seen;
  // The order of this list is part of the rule: it puts the current transcript's occurrences ahead
  // of the recorded one's in each queue.
  for (const std::vector<Cid>* transcript : {&session.transcript(), &session.recorded_transcript()}) {
    for (const Cid& event : *transcript) {
      // An event may stand in both transcripts. Without this check it would be queued twice and
      // offered to two messages.
      if (!seen.insert(event).second) continue;
      auto found = session.events().find(event);
      if (found != session.events().end()) queues[found->second.payload.payload].push_back(event);
    }
  }
  std::vector<std::optional<Cid>> reused;
  for (const json::Value& message : messages) {
    // For material that neither transcript holds, the lookup creates an empty queue, which then
    // gives nothing for that message.
    std::deque<Cid>& queue = queues[message_source(message_bytes(message))];
    if (queue.empty()) {
      reused.emplace_back();
    } else {
      reused.emplace_back(queue.front());
      // Taking the occurrence out is what limits it to one use per call.
      queue.pop_front();
    }
  }
  return reused;
}

// The session keeps the recorded transcript grouped by material as records
// change it, and a sync groups only what the current transcript holds
// beyond what it shares with the recorded one. Whatever moved the two
// transcripts, and after a restore, the occurrences offered for reuse must be
// those a pool rebuilt from both transcripts offers.
TEST(SyncTranscriptTest, KeptPoolEqualsARebuiltOne) {
  const std::vector<std::string> texts{"yes", "no", "again", "why", "done"};
  // The layout matters to the index arithmetic below: the system message is at 0, user messages
  // are at the odd places 1 to 9 and assistant messages at the even places 2 to 10, which makes 11
  // in total.
  std::vector<json::Value> vocabulary{chat_message_value("system", "rules")};
  for (const std::string& text : texts) {
    vocabulary.push_back(chat_message_value("user", text));
    vocabulary.push_back(chat_message_value("assistant", text));
  }
  // Every message of the vocabulary, more often than any transcript could
  // hold it, so that every queue is drained.
  auto expect_same_pool = [&vocabulary](const Session& session, const std::string& step) {
    std::vector<json::Value> probe;
    // With 3 events in one transcript and 2 in the other this gives 6 rounds, or 66 messages. No
    // material can have more than 5 occurrences, so the last round must find nothing. Probing does
    // not change the session and so does not disturb the sequence of steps.
    const std::size_t rounds = session.transcript().size() + session.recorded_transcript().size() + 1;
    for (std::size_t i = 0; i < rounds; ++i) probe.insert(probe.end(), vocabulary.begin(), vocabulary.end());
    EXPECT_EQ(reused_occurrences(session, probe), rebuilt_reuse(session, probe)) << step;
  };

  platform::TempDir dir;
  // A fixed seed repeats the same run with the same standard library. The standard leaves the
  // algorithm of uniform_int_distribution open, so another library may draw other steps.
  std::mt19937 random(20261214);
  // Draws from 0 to n - 1, as both bounds of the distribution are inclusive. n must not be 0,
  // because n - 1 would then wrap to the largest size_t.
  auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  // A conversation drawn from the vocabulary: at times the system message
  // first, then user and assistant messages, repeats included.
  auto conversation = [&] {
    std::vector<json::Value> messages;
    if (pick(2) == 0) messages.push_back(vocabulary[0]);
    // Between 0 and 8 messages, so an empty conversation can occur and is a valid input to the
    // steps that use it.
    const std::size_t length = pick(9);
    // Draws from places 1 to 10, which leaves out the system message, so it can appear at the
    // front only.
    for (std::size_t i = 0; i < length; ++i) messages.push_back(vocabulary[1 + pick(vocabulary.size() - 1)]);
    return messages;
  };

  // `count` steps, each drawn at random, counting each kind in `steps`.
  auto mixed_steps = [&](Session& session, int count, std::map<std::string, int>& steps) {
    for (int i = 0; i < count; ++i) {
      std::string step;
      switch (pick(7)) {
        case 0:
          step = "sync";
          ASSERT_TRUE(sync_transcript(session, conversation())) << i;
          break;
        case 1:
          step = "record messages";
          ASSERT_TRUE(record_messages(session, conversation())) << i;
          break;
        case 2:
          step = "start turn";
          start_turn(session);
          break;
        case 3: {
          step = "host message";
          // A host message needs a parent. With neither an event nor a transcript to supply one
          // the draw is skipped: `continue` applies to the loop, so the step is not counted and
          // the pool is not compared.
          if (!session.indexes().last_event() && session.transcript().empty()) continue;
          // The newest transcript event if there is one, else the last event of the session. The
          // check above guarantees that last_event() holds a value whenever the transcript is
          // empty, so the dereference is valid.
          const Cid parent =
              session.transcript().empty() ? *session.indexes().last_event() : session.transcript().back();
          ASSERT_TRUE(record_host_message(session, texts[pick(texts.size())], parent)) << i;
          break;
        }
        case 4: {
          step = "model turn";
          std::vector<json::Value> messages = conversation();
          // Index 1 + 2k picks a user message (1, 3, 5, 7 or 9), so the request has at least one
          // message and ends with the user's, whatever conversation() gave.
          messages.push_back(vocabulary[1 + 2 * pick(texts.size())]);
          json::Value::Object body;
          body.emplace("messages", json::Value(json::Value::Array(messages.begin(), messages.end())));
          const auto request = record_request(session, json::Value(std::move(body)), "json");
          ASSERT_TRUE(request) << i << " " << request.error();
          const std::string& text = texts[pick(texts.size())];
          // A full turn, in order: the reply needs the request's Cid, and the model message, the
          // verdict and the outcome all name the reply.
          const Cid reply = record_reply(session, request->request, testing::bytes_of(text)).value();
          ASSERT_TRUE(record_model_message(session, reply, text)) << i;
          ASSERT_TRUE(record_verdict(session, reply, frame::ReplyVerdict::Answer)) << i;
          ASSERT_TRUE(record_outcome(session, reply, "deliver", text)) << i;
          break;
        }
        case 5: {
          // A transcript record that does not extend the recorded one.
          step = "reordered record";
          // A copy, so that it can be reordered without touching the session. A recorded A, B, C
          // becomes C, B: the order is reversed and the former first event dropped. With one event
          // or none, an empty transcript is recorded.
          std::vector<Cid> entries = session.recorded_transcript();
          std::ranges::reverse(entries);
          if (!entries.empty()) entries.pop_back();
          ASSERT_TRUE(record_transcript(session, std::move(entries))) << i;
          break;
        }
        case 6:
          step = "project";
          ASSERT_TRUE(project(session, conversation(), 1 << 20)) << i;
          break;
      }
      ++steps[step];
      // Compared after each step that ran, with the step's number and name in the message, so a
      // mismatch points to the step that caused it and not to the end of the run.
      expect_same_pool(session, std::to_string(i) + " " + step);
      // An aborted session would refuse later syncs, so the run stops at the step that gave it up.
      ASSERT_FALSE(session.aborted()) << i;
    }
  };

  {
    Session session = fresh();
    std::map<std::string, int> steps;
    mixed_steps(session, 150, steps);
    ASSERT_FALSE(HasFatalFailure());
    // Every kind of step ran, several times.
    EXPECT_EQ(steps.size(), 7u);
    // The average is about 21 steps of each kind in 150 draws. The lower limit guards against a
    // run that passes because some kind of step hardly ever happened.
    for (const auto& [step, count] : steps) EXPECT_GE(count, 5) << step;
  }

  // The same on disk, then restored.
  std::string digest;
  Cid head;
  {
    // The session is destroyed at the end of this block, before restore opens the same directory.
    // The counts of this shorter run are not checked.
    Session session = std::move(create_session(run_store::open_run_store(dir.path(), 1 << 22).value(), {}).value());
    std::map<std::string, int> steps;
    mixed_steps(session, 30, steps);
    ASSERT_FALSE(HasFatalFailure());
    // A sync is not journaled: end on a record, so that the restore has the
    // same transcripts to compare.
    ASSERT_TRUE(record_messages(session, conversation()));
    // Taken after the last record, so that the digest and the head describe the same state as the
    // one restore rebuilds.
    digest = state_digest(session);
    head = session.head();
  }
  auto restored = restore(dir.path(), head, "local-session");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(state_digest(*restored), digest);
  // The grouping kept by the restored session was built from the journal, not carried over, so it
  // is checked once as restored and again after a new turn has started.
  expect_same_pool(*restored, "restored");
  start_turn(*restored);
  expect_same_pool(*restored, "restored, next turn");
}

TEST(LoaderTest, Refusals) {
  Session session = fresh();
  // Already in compact form with its members in order, so the stored material equals this text
  // byte for byte and the spans below can be counted in it. It is 33 bytes long.
  const std::string text = R"({"content":"hello","role":"user"})";
  const Entry entry = sync_transcript(session, std::vector<json::Value>{parse(text)}).value().front();
  // The reader accepts 127 nested arrays and stops at the 128th bracket, which is the column in
  // the expected error. 200 levels are well past that.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Cid broken = session.store().put_source(testing::bytes_of("{\"role\":")).value();
  const Cid nested = session.store().put_source(testing::bytes_of(deep)).value();
  const Cid unknown = message_source("never stored");
  // The root named by the event's body: a genuine Cid that the session uses, but not one of the
  // events in its index.
  const Cid not_admitted = node_of(session, entry.event).payload.root;

  // Varies one good entry: the event stays the same, while the span, the role and the source can
  // be replaced one by one, so each row differs from a loadable entry only in what it tests.
  auto with = [&entry](frame::Span span, std::string role = "user", std::optional<Cid> source = {}) {
    return Entry{entry.event, source.value_or(entry.source), std::move(role), span};
  };
  using Messages = std::expected<std::vector<json::Value>, HarnessError>;
  const std::vector<json::Value> whole{parse(text)};
  // The loaders run while this table is built, one after another on the same session, and the loop
  // below merely compares. In the "entry" row neither the span 3 to 4 nor the role "ignored"
  // matters, because load_entry_messages reads the whole source. Bytes 11 to 18 are "hello" with
  // its quotes, a JSON string whose role falls back to "user". Its last row fails as a whole
  // although its first entry loads, because "User" is not "user" byte for byte.
  const struct {
    const char* name;
    Messages got;
    Messages want;
  } kCases[] = {
      {"batch event absent", load_batch_messages(session.events(), session.store(), std::vector{entry.event, unknown}),
       std::unexpected(HarnessError::integrity("batch transcript event is absent"))},
      {"batch", load_batch_messages(session.events(), session.store(), std::vector{entry.event}), whole},
      {"restored event absent", load_restored_messages(session, std::vector{not_admitted}),
       std::unexpected(HarnessError::integrity("restored message is not admitted"))},
      {"entry", load_entry_messages(session, std::vector{with({3, 4}, "ignored")}), whole},
      {"entry source absent", load_entry_messages(session, std::vector{with({0, 0}, "user", unknown)}),
       std::unexpected(HarnessError::storage("source absent: " + unknown.to_string()))},
      {"entry not json", load_entry_messages(session, std::vector{with({0, 0}, "user", broken)}),
       std::unexpected(HarnessError::integrity("EOF while parsing a value at line 1 column 8"))},
      {"entry nested too deep", load_entry_messages(session, std::vector{with({0, 0}, "user", nested)}),
       std::unexpected(HarnessError::integrity("recursion limit exceeded at line 1 column 128"))},
      {"selected whole", load_selected_messages(session.store(), std::vector{entry}), whole},
      {"selected part", load_selected_messages(session.store(), std::vector{with({11, 18}, "user")}),
       std::vector<json::Value>{json::Value("hello")}},
      {"selected reversed", load_selected_messages(session.store(), std::vector{with({5, 3})}),
       std::unexpected(HarnessError::integrity("selected span is absent"))},
      {"selected past the end", load_selected_messages(session.store(), std::vector{with({0, text.size() + 1})}),
       std::unexpected(HarnessError::integrity("selected span is absent"))},
      {"selected cut", load_selected_messages(session.store(), std::vector{with({0, 5})}),
       std::unexpected(HarnessError::integrity("EOF while parsing a string at line 1 column 5"))},
      {"selected role differs",
       load_selected_messages(session.store(), std::vector{entry, with({0, text.size()}, "User")}),
       std::unexpected(HarnessError::integrity("recorded role differs from selected material"))},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
  // Failed reads return an error and leave the session usable, unlike a failed append.
  EXPECT_FALSE(session.aborted());

  // restored_messages reads the recorded transcript; a fresh one is empty.
  EXPECT_EQ(restored_messages(session).value(), std::vector<json::Value>{});
  // Puts an unknown Cid behind a good event in the recorded transcript. The first message can be
  // loaded, yet the call returns the error and no partial list.
  session.conversation().replace({entry.event, not_admitted}, session.events());
  EXPECT_EQ(restored_messages(session).error(), HarnessError::integrity("restored message is not admitted"));
  EXPECT_FALSE(session.aborted());
}

}  // namespace
}  // namespace sorv::harness
