/*
 * Exercises the calls through which a host puts material into a session: plain text, a JSON
 * envelope, a raw intervention and a whole message list. The tests build an in-memory session,
 * record a prompt where a parent event is needed, make the call, and read the outcome back through
 * the event index, the source store and the journal head. Refusals are checked by their error and
 * by the session not having moved. The transcript the turn shows is checked apart from the one a
 * journal record has fixed.
 */
#include "harness/host_messages.hpp"

#include "harness/session_test_support.hpp"
#include "harness/transcript.hpp"
#include "journal/journal_read.hpp"

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

using frame::Origin;
using testing::bytes_of;
using testing::record_prompt;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Goes from the event to the Cid of its material and loads those bytes, so a test compares what
// was stored, not what was passed in. The event must already be in the session's index.
std::string payload_of(Session& session, const Cid& event) {
  const auto bytes = session.store().load_source(session.events().at(event).payload.payload).value();
  return std::string(bytes.begin(), bytes.end());
}

journal::JournalRecord head_record(Session& session) {
  return journal::fetch_journal_node(session.store(), session.head()).value().payload;
}

TEST(HostMessagesTest, HostMessageIsAUserEnvelope) {
  Session session = create_in_memory_session({}).value();
  const Cid prompt = record_prompt(session, "p").value();
  const Cid event = record_host_message(session, "hi", prompt).value();
  const std::string expected = R"({"content":"hi","role":"user"})";
  // The opening brace and the content member take 15 bytes, the comma 1, the role member 13 and
  // the closing brace 1, which leaves no room for whitespace.
  ASSERT_EQ(expected.size(), 30u);
  EXPECT_EQ(payload_of(session, event), expected);
  const frame::EventNode& node = session.events().at(event);
  EXPECT_EQ(node.parents, (frame::CidSet{prompt}));
  EXPECT_EQ(node.payload.origin, Origin::Harness);
  EXPECT_EQ(node.payload.kind, frame::EventKind::intervention());
  EXPECT_EQ(node.payload.depth, 1u);
  // The journal files the message as an intervention, although its material reads like a user
  // turn.
  EXPECT_EQ(head_record(session), journal::JournalRecord(journal::records::Intervention{event}));
  // This turn shows it; no record has fixed it.
  EXPECT_EQ(session.transcript(), (std::vector<Cid>{event}));
  EXPECT_TRUE(session.recorded_transcript().empty());

  // The same message as an envelope, members in any order, is the same
  // material.
  Session again = create_in_memory_session({}).value();
  // A parent must be an event of the same session, so the prompt is recorded again instead of
  // reusing the first session's Cid.
  const Cid prompt_again = record_prompt(again, "p").value();
  const Cid enveloped =
      record_host_envelope(again, parse(R"({ "role": "user", "content": "hi" })"), prompt_again).value();
  // The input had spaces and put the role first, so equal bytes show that the envelope is encoded
  // anew and not stored as received.
  EXPECT_EQ(payload_of(again, enveloped), expected);
}

TEST(HostMessagesTest, EnvelopeRoles) {
  struct Case {
    const char* message;
    bool accepted;
  };
  // A message with neither role nor type passes, and so does a bare string; what is refused is a
  // role or type that belongs to another party. Case matters: "user" passes and "User" does not.
  const Case kCases[] = {
      {R"({"role":"user","content":"u"})", true},
      {R"({"role":"tool","content":"t","tool_call_id":"c"})", true},
      {R"({"type":"function_call_output","call_id":"c","output":"o"})", true},
      {R"({"content":"neither role nor type"})", true},
      {R"("a bare string")", true},
      {R"({"role":"assistant","content":"a"})", false},
      {R"({"role":"system","content":"s"})", false},
      {R"({"type":"function_call","call_id":"c"})", false},
      {R"({"role":"User","content":"u"})", false},
  };
  for (const Case& c : kCases) {
    Session session = create_in_memory_session({}).value();
    const Cid prompt = record_prompt(session, "p").value();
    // Taken after the prompt, so the comparison below covers the envelope call alone.
    const Cid head = session.head();
    auto event = record_host_envelope(session, parse(c.message), prompt);
    EXPECT_EQ(event.has_value(), c.accepted) << c.message;
    if (!c.accepted) {
      EXPECT_EQ(event.error(), HarnessError::integrity("host envelope must be a user or tool message")) << c.message;
      EXPECT_EQ(session.head(), head) << c.message;
      // The refusal comes before any append, so the session stays usable.
      EXPECT_FALSE(session.aborted()) << c.message;
    }
  }
}

// An open tool call refuses host messages before anything is stored; an
// explicit intervention is still recorded, and leaves the transcript alone.
TEST(HostMessagesTest, OpenToolBatch) {
  Session session = create_in_memory_session({}).value();
  const Cid prompt = record_prompt(session, "p").value();
  // The open call is queued straight into the session's state, without a reply or a batch record;
  // the prompt's Cid serves as its id.
  journal::ToolCallView open;
  open.id = prompt;
  session.tool_calls().queue(open);
  const Cid head = session.head();
  const HarnessError incomplete =
      HarnessError::integrity("tool batch is incomplete; record delivery or interrupt_tool_batch before continuation");
  EXPECT_EQ(record_host_message(session, "hi", prompt).error(), incomplete);
  // A tool message would pass the role check, so this refusal is due to the open call.
  EXPECT_EQ(record_host_envelope(session, parse(R"({"role":"tool","content":"t"})"), prompt).error(), incomplete);
  EXPECT_EQ(session.head(), head);
  EXPECT_FALSE(session.aborted());

  const Cid event = record_intervention(session, "raw \x01 text", prompt).value();
  // The control byte shows that an intervention keeps its text byte for byte, with no envelope and
  // no JSON escaping.
  EXPECT_EQ(payload_of(session, event), "raw \x01 text");
  EXPECT_EQ(session.events().at(event).parents, (frame::CidSet{prompt}));
  EXPECT_TRUE(session.transcript().empty());
}

TEST(HostMessagesTest, AbortedSessionRefusesEnvelopesFirst) {
  Session session = create_in_memory_session({}).value();
  const Cid prompt = record_prompt(session, "p").value();
  // Only the flag is set; the prompt is admitted and no call is open, so nothing else can cause
  // the refusals.
  testing::SessionAccess::set_aborted(session, true);
  // Even an envelope the role check would refuse.
  EXPECT_EQ(record_host_envelope(session, parse(R"({"role":"assistant","content":"a"})"), prompt).error(),
            session_aborted());
  EXPECT_EQ(record_intervention(session, "x", prompt).error(), session_aborted());
}

TEST(HostMessagesTest, InterventionUnderAnUnknownParentAborts) {
  Session session = create_in_memory_session({}).value();
  record_prompt(session, "p").value();
  // The run's Cid names the genesis journal node and no event, so it is a well-formed parent that
  // the event index lacks.
  EXPECT_FALSE(record_intervention(session, "x", session.run_id()));
  EXPECT_FALSE(session.aborted());  // the frame rules refuse the event before any append
  // The genesis node and the prompt's record make two; the refused intervention added none.
  EXPECT_EQ(session.journal_length(), 2u);
}

TEST(HostMessagesTest, RecordMessagesFixesTheTranscript) {
  Session session = create_in_memory_session({}).value();
  const auto messages = json::parse_array(R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])");
  ASSERT_TRUE(record_messages(session, *messages));
  const auto events = session.recorded_transcript();
  ASSERT_EQ(events.size(), 2u);
  // Fixing a transcript sets both lists, unlike a host message, which changes only the shown one.
  EXPECT_EQ(session.transcript(), events);
  EXPECT_EQ(head_record(session), journal::JournalRecord(journal::records::Transcript{events}));

  // The same messages again reuse their occurrences.
  ASSERT_TRUE(record_messages(session, *messages));
  // An event's Cid covers its journal position, so a message entered a second time would have a
  // new Cid and the lists would differ.
  EXPECT_EQ(session.recorded_transcript(), events);
  // An empty list is a valid transcript and replaces the earlier one.
  ASSERT_TRUE(record_messages(session, {}));
  EXPECT_TRUE(session.recorded_transcript().empty());
}

}  // namespace
}  // namespace sorv::harness
