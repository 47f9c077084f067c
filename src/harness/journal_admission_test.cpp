/*
 * Drives journal admission through real appends, with records that hold and records that break a
 * chosen rule. The fixture owns one in-memory session, and its helpers can store an event without
 * admitting it, so a bad event gets as far as the record that names it. A refused append leaves
 * the session aborted, so a test that goes on takes a new session or clears the flag. An event's
 * position is part of its encoding, so it has to be built when the journal has the length it
 * claims.
 */
#include "harness/journal_admission.hpp"

#include "frame/units.hpp"
#include "harness/session_test_support.hpp"
#include "journal/journal_read.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

namespace rec = journal::records;
using frame::EventKind;
using frame::Origin;
using testing::bytes_of;
using testing::config_from;
using testing::message;
using testing::record_intervention;
using testing::record_prompt;
using testing::record_transcript;

HarnessError integrity(std::string message) { return HarnessError::integrity(std::move(message)); }

class AdmissionTest : public ::testing::Test {
 protected:
  // With the default configuration the journal starts with the genesis node alone and no context
  // revision.
  AdmissionTest() : session(create_in_memory_session({}).value()) {}

  // An event built by hand, stored but not admitted.
  Cid put_event(frame::EventBody body, frame::CidSet parents = {}) {
    // Encodes and stores the node without running the event rules. `events()` does not hold it
    // until a record naming it has been admitted.
    auto bytes = frame::encode_event_node({std::move(body), std::move(parents)}).value();
    return frame::store_and_address(session.store(), bytes).value();
  }
  Cid put_material(std::string_view text) { return session.store().put_source(bytes_of(text)).value(); }

  // An operator prompt carrying exactly `payload`.
  Cid record_raw(std::string_view payload) {
    // Unlike `put_event`, this runs the event rules and then appends a record. The payload need
    // not be a message, or even JSON, which the transcript cases rely on.
    auto event = admit_event(session, Origin::Operator, EventKind::observation(), bytes_of(payload), {}, {}, 0);
    // The streamed text is evaluated only when the expectation fails, so `error()` is not called
    // on a success.
    EXPECT_TRUE(event) << event.error().display();
    EXPECT_TRUE(append_journal_record(session, rec::Observation{*event}));
    return *event;
  }

  std::expected<Cid, HarnessError> append(journal::JournalRecord record) {
    // Works on whichever session the fixture holds at the moment, including one a test has swapped
    // in.
    return append_journal_record(session, std::move(record));
  }

  Session session;
};

TEST_F(AdmissionTest, RunRecordIsNeverAdmitted) {
  // Taking the payload of the genesis node gives a genuine run record, so its kind alone causes
  // the refusal.
  auto genesis = journal::fetch_journal_node(session.store(), session.run_id()).value();
  EXPECT_EQ(append(genesis.payload).error(), integrity("nested run record"));
}

TEST_F(AdmissionTest, ResumeContract) {
  const Cid head = session.head();
  // The head is right and the session is not hermetic, so only the authority can fail.
  EXPECT_EQ(append(rec::Resume{head, "someone-else"}).error(), HarnessError::access("resume contract mismatch"));

  Session again = create_in_memory_session({}).value();
  // Any admitted record will do: it moves the head off the genesis node, which leaves `run_id`
  // naming a stale one.
  ASSERT_TRUE(record_transcript(again, {}));
  // Only the node right after the head it names.
  EXPECT_EQ(append_journal_record(again, rec::Resume{again.run_id(), "local-session"}).error(),
            HarnessError::access("resume contract mismatch"));

  Session fresh = create_in_memory_session({}).value();
  // Gives the session a context revision. Without it the comparison after the resume would be
  // between two empty values and prove nothing.
  ASSERT_TRUE(record_transcript(fresh, {}));
  const auto revision = fresh.context_revision();
  ASSERT_TRUE(revision);
  ASSERT_TRUE(append_journal_record(fresh, rec::Resume{fresh.head(), "local-session"}));
  // A resume changes nothing a request is built from.
  EXPECT_EQ(fresh.context_revision(), revision);

  // Head and authority are both right here, which leaves the hermetic setting as the reason.
  Session hermetic = create_in_memory_session(config_from(R"({"hermetic": true, "admitted_inputs": ["a"]})")).value();
  EXPECT_EQ(append_journal_record(hermetic, rec::Resume{hermetic.head(), "local-session"}).error(),
            HarnessError::access("resume contract mismatch"));
}

TEST_F(AdmissionTest, ContextRevisionFollowsContextChangingRecords) {
  // The genesis node does not count as a context change.
  EXPECT_EQ(session.context_revision(), std::nullopt);
  auto prompt = record_prompt(session, "p");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(session.context_revision(), session.head());
  // Kept before the resume, since the head then moves on to the resume's node while the revision
  // must stay here.
  const Cid after_prompt = session.head();
  ASSERT_TRUE(append(rec::Resume{session.head(), "local-session"}));
  EXPECT_EQ(session.context_revision(), after_prompt);
  ASSERT_TRUE(record_transcript(session, {*prompt}));
  // The revision goes straight from the prompt's node to the transcript's and passes over the
  // resume.
  EXPECT_EQ(session.context_revision(), session.head());
}

TEST_F(AdmissionTest, OperatorPromptMovesTheActiveRoot) {
  auto first = record_prompt(session, "first");
  ASSERT_TRUE(first);
  // A copy, because the next prompt replaces the active root.
  const Cid first_root = session.root();
  // A prompt is held to its own root, not the active one.
  auto second = record_prompt(session, "second");
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(session.root(), first_root);
  EXPECT_EQ(session.root(), session.events().at(*second).payload.root);

  // A model observation of the turn before no longer fits.
  const Cid stale = put_event(
      {first_root, Origin::Model, EventKind::observation(), put_material("late"), session.journal_length(), {}, 0});
  // The position and the material are in order, so the old root is the one rule broken.
  EXPECT_EQ(append(rec::Observation{stale}).error(), integrity("event names a different active root"));
}

TEST_F(AdmissionTest, EventRecordRefusals) {
  auto prompt = record_prompt(session, "p");
  ASSERT_TRUE(prompt);
  const Cid material = put_material("m");
  // A function and not a value, so the position is read when a case builds its event, after the
  // loop has put in a new session.
  const auto at = [&] { return session.journal_length(); };
  // A well-formed address of bytes that were not stored; it serves both as an unknown parent and
  // as an unknown event.
  const Cid absent = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("absent"));

  struct Case {
    const char* name;
    // Called inside the loop, because root, position and prompt belong to the session of that
    // iteration. The captures are references and so see the current values.
    std::function<journal::JournalRecord()> record;
    HarnessError error;
  };
  const Case kCases[] = {
      {"relabelled intervention",
       [&] {
         // The event is a valid intervention; only the record kind around it is wrong. The next
         // case is the reverse.
         return rec::Observation{
             put_event({session.root(), Origin::Harness, EventKind::intervention(), material, at(), {}, 1}, {*prompt})};
       },
       integrity("journal record relabels the event operation")},
      {"relabelled observation",
       [&] {
         return rec::Intervention{
             put_event({session.root(), Origin::Tool, EventKind::observation(), material, at(), {}, 0})};
       },
       integrity("journal record relabels the event operation")},
      {"wrong position",
       [&] {
         // After the prompt the journal holds two nodes, so the event would have to claim position
         // 2, but it claims 3.
         return rec::Observation{
             put_event({session.root(), Origin::Tool, EventKind::observation(), material, at() + 1, {}, 0})};
       },
       integrity("event occurrence differs from its journal position")},
      {"prompt under another root",
       [&] {
         // The active root is right for other origins, but an operator prompt is held to a root of
         // its own.
         return rec::Observation{
             put_event({session.root(), Origin::Operator, EventKind::observation(), material, at(), {}, 0})};
       },
       integrity("operator event root differs from its occurrence")},
      {"unadmitted parent",
       [&] {
         return rec::Intervention{
             put_event({session.root(), Origin::Harness, EventKind::intervention(), material, at(), {}, 1}, {absent})};
       },
       integrity("event reference is absent or unauthorized: " + absent.to_string())},
      {"event never stored", [&] { return rec::Observation{absent}; },
       HarnessError::storage("node not found: " + absent.to_string())},
      {"material never stored",
       [&] {
         // Sources are addressed with the Raw codec and nodes with DagCbor, which is why this Cid
         // is made differently from `absent`.
         const Cid missing = ipld::cid_of_bytes(ipld::Codec::Raw, std::string_view("never stored"));
         return rec::Observation{
             put_event({session.root(), Origin::Tool, EventKind::observation(), missing, at(), {}, 0})};
       },
       HarnessError::storage("source absent: " +
                             ipld::cid_of_bytes(ipld::Codec::Raw, std::string_view("never stored")).to_string())},
      {"tool output before any reply",
       [&] {
         // Origin and tool name are correct. The parent is a prompt and no reply has been
         // recorded, so the invocation parent is what is lacking.
         return rec::ToolOutput{
             put_event({session.root(), Origin::Tool, EventKind::observation(), material, at(), {}, 0}, {*prompt}),
             "ls"};
       },
       integrity("tool output lacks its name, origin, or invocation parent")},
      {"model message without a recorded reply",
       [&] {
         // The text is a proper assistant message, so the refusal comes from naming a prompt where
         // an observed reply is required.
         const Cid text = put_material(message("assistant", "hi"));
         return rec::ModelMessage{
             put_event({session.root(), Origin::Model, EventKind::observation(), text, at(), {}, 0}, {*prompt}),
             *prompt};
       },
       integrity("model message lacks its observed reply or assistant text")},
  };
  for (const auto& c : kCases) {
    Session fresh = create_in_memory_session({}).value();
    // The helpers work on the fixture's member, so the new session has to be swapped in; the old
    // one is destroyed at the end of the iteration.
    std::swap(fresh, session);
    // Assigned to the outer variable because the case lambdas refer to it for their parents.
    prompt = record_prompt(session, "p");
    ASSERT_TRUE(prompt);
    put_material("m");  // the same Cid as `material`, in this session's store
    // Counted after the prompt, so an unchanged size shows that the refused event was not entered.
    const auto events = session.events().size();
    auto refused = append(c.record());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    EXPECT_EQ(session.events().size(), events) << c.name;
    EXPECT_TRUE(session.aborted()) << c.name;
  }
}

TEST_F(AdmissionTest, ToolOutputAndModelMessageAfterAReply) {
  auto prompt = record_prompt(session, "p");
  ASSERT_TRUE(prompt);
  // What reply admission would have recorded about the latest reply.
  session.indexes().record_reply(*prompt);

  // Built once and used by both appends below. The refused one adds no node, so the position still
  // fits the second.
  const Cid output = put_event(
      {session.root(), Origin::Tool, EventKind::observation(), put_material("out"), session.journal_length(), {}, 0},
      {*prompt});
  EXPECT_EQ(append(rec::ToolOutput{output, ""}).error(),
            integrity("tool output lacks its name, origin, or invocation parent"));
  // The refused append aborted the session. Clearing the flag keeps the same session, with its
  // recorded reply, usable for the next step.
  testing::SessionAccess::set_aborted(session, false);
  ASSERT_TRUE(append(rec::ToolOutput{output, "ls"}));

  // Reads the journal length at each call, so an event has to be appended before another node
  // takes its position.
  auto model_event = [&](std::string_view text) {
    return put_event(
        {session.root(), Origin::Model, EventKind::observation(), put_material(text), session.journal_length(), {}, 0},
        {*prompt});
  };
  // The role is right but the content is null, so there is no assistant text.
  EXPECT_EQ(append(rec::ModelMessage{model_event(R"({"content":null,"role":"assistant"})"), *prompt}).error(),
            integrity("model message lacks its observed reply or assistant text"));
  testing::SessionAccess::set_aborted(session, false);
  const Cid said = model_event(message("assistant", "done"));
  ASSERT_TRUE(append(rec::ModelMessage{said, *prompt}));
  // The message alone makes up both lists; the prompt is an admitted event, but no transcript has
  // named it.
  EXPECT_EQ(session.transcript(), std::vector<Cid>{said});
  EXPECT_EQ(session.recorded_transcript(), std::vector<Cid>{said});
  // One model message per reply.
  EXPECT_EQ(append(rec::ModelMessage{model_event(message("assistant", "again")), *prompt}).error(),
            integrity("model message lacks its observed reply or assistant text"));
}

TEST_F(AdmissionTest, TranscriptEntriesNeedARoleOrAnItemType) {
  // An absent error means the entry is accepted. Any string will do as a role, but not a number,
  // while a type has to be a known one: "reasoning" passes and "image" does not. Text that is not
  // JSON fails earlier, with the parser's own message.
  const struct {
    std::string payload;
    std::optional<HarnessError> error;
  } kCases[] = {
      {R"({"role":"user","content":"x"})", std::nullopt},
      {R"({"role":"anything"})", std::nullopt},
      {R"({"type":"function_call_output","call_id":"c"})", std::nullopt},
      {R"({"type":"reasoning"})", std::nullopt},
      {R"({"role":7})", integrity("transcript message has no admitted role or item type")},
      {R"({"type":"image"})", integrity("transcript message has no admitted role or item type")},
      {"[]", integrity("transcript message has no admitted role or item type")},
      {"{}", integrity("transcript message has no admitted role or item type")},
      {"not json", integrity("expected ident at line 1 column 2")},
  };
  for (const auto& c : kCases) {
    Session fresh = create_in_memory_session({}).value();
    std::swap(fresh, session);
    // Admitted whatever its payload says; the message rules apply only once a transcript names the
    // event.
    const Cid entry = record_raw(c.payload);
    auto recorded = record_transcript(session, {entry});
    if (!c.error) {
      EXPECT_TRUE(recorded) << c.payload << ": " << recorded.error().display();
      EXPECT_EQ(session.recorded_transcript(), std::vector<Cid>{entry});
    } else {
      ASSERT_FALSE(recorded) << c.payload;
      EXPECT_EQ(recorded.error(), *c.error) << c.payload;
      // The session is new, so an empty list shows that the refused record left no trace.
      EXPECT_TRUE(session.recorded_transcript().empty());
    }
  }

  Session fresh = create_in_memory_session({}).value();
  std::swap(fresh, session);
  const Cid entry = record_raw(message("user", "x"));
  ASSERT_TRUE(record_transcript(session, {entry}));
  // An empty transcript replaces the one before it, so both lists are cleared.
  ASSERT_TRUE(record_transcript(session, {}));
  EXPECT_TRUE(session.transcript().empty());
  EXPECT_TRUE(session.recorded_transcript().empty());
  // The run's Cid names a journal node and not an event, so it cannot be an entry.
  EXPECT_EQ(record_transcript(session, {session.run_id()}).error(), transcript_event_absent());
}

TEST_F(AdmissionTest, ElisionIsProvenAgainstItsUnit) {
  auto prompt = record_prompt(session, "a prompt long enough to elide");
  ASSERT_TRUE(prompt);
  const frame::EventNode& source = session.events().at(*prompt);
  const auto material = session.store().load_source(source.payload.payload).value();

  // Seals a unit over the first five bytes of the prompt's material and records an event carrying
  // the same five bytes. Only the root is left open, so it alone can make unit and event disagree.
  auto elide = [&](const Cid& unit_root) -> std::expected<Cid, HarnessError> {
    auto unit = frame::seal_elision(frame::UnitOp::Elide, material, 0, 5, unit_root).value();
    // Stored before the event is made, because the event's kind names the unit by its Cid.
    const Cid unit_cid = frame::put_unit(session.store(), unit.derivation()).value();
    auto event = admit_event(session, Origin::Operator, EventKind::elision(unit_cid), std::span(material).subspan(0, 5),
                             {*prompt}, {*prompt}, 0);
    // A refusal by the event rules or by the append is passed on alike, so the caller need not
    // know which step failed.
    if (!event) return event;
    auto appended = append(rec::Observation{*event});
    if (!appended) return std::unexpected(appended.error());
    return event;
  };
  // The root of the source event is the one the unit has to be sealed under.
  auto elided = elide(source.payload.root);
  ASSERT_TRUE(elided) << elided.error().display();
  EXPECT_TRUE(session.events().contains(*elided));

  // A unit sealed under another root (the run's) does not describe the event.
  const Cid run_root =
      std::get<rec::Run>(journal::fetch_journal_node(session.store(), session.run_id()).value().payload).root;
  auto foreign = elide(run_root);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), integrity("invalid event: elision unit, source, or root does not match the event"));
}

}  // namespace
}  // namespace sorv::harness
