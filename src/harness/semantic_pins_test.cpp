/*
 * Exercises pin admission through real journal appends, the context check on its own, and both
 * again through a restore from disk. Helpers record operator or harness events with chosen
 * payloads, and the tests pin those events by Cid. A refused append aborts its session, so tests
 * of refusals build a new session for each case, while the context check can run many cases on
 * one. The restore tests write a store in an inner block, let the session go, and reopen the
 * directory.
 */
#include "harness/semantic_pins.hpp"

#include "harness/restore.hpp"
#include "harness/session_test_support.hpp"
#include "platform/temp_dir.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

namespace rec = journal::records;
using frame::EventKind;
using frame::Origin;
using journal::Entry;
using journal::PinKind;
using journal::Pins;
using testing::bytes_of;
using testing::message;
using testing::record_prompt;

// A second copy of the text in check_semantic_pins; changing either one alone fails
// ContextsMustKeepEveryPin.
constexpr std::string_view kOmits = "context omits a current semantic pin (possibly a stale revision)";

HarnessError integrity(std::string text) { return HarnessError::integrity(std::move(text)); }
HarnessError invalid_snapshot() { return integrity("invalid semantic pin snapshot"); }
HarnessError mismatch() { return integrity("semantic pin origin or envelope mismatch"); }

// An event of `origin` carrying exactly `payload`, admitted by its record.
std::expected<Cid, HarnessError> record_event(Session& session, Origin origin, std::string_view payload) {
  // Any other origin is recorded as an observation. For an operator observation admit_event stores
  // a new prompt root, while a harness intervention takes the session's own root.
  const bool harness = origin == Origin::Harness;
  const EventKind kind = harness ? EventKind::intervention() : EventKind::observation();
  // A harness intervention needs a cause; the latest event will do.
  frame::CidSet parents;
  if (harness && !session.events().empty()) parents.insert(session.events().begin()->first);
  // This only stores the event and yields its Cid. The record appended below brings it into
  // session.events(), without which a pin on it would be refused as absent.
  auto event = admit_event(session, origin, kind, bytes_of(payload), parents, {}, harness ? 1 : 0);
  if (!event) return event;
  journal::JournalRecord record = rec::Observation{*event};
  if (harness) record = rec::Intervention{*event};
  if (auto appended = append_journal_record(session, std::move(record)); !appended) {
    return std::unexpected(appended.error());
  }
  return event;
}

// check_semantic_pins looks at `event` alone; `source` is a separate argument so that a case can
// name a pinned event's payload without naming the event.
Entry entry_for(const Cid& event, const Cid& source) { return Entry{event, source, "user", {0, 1}}; }

// An in-memory session with three admitted events, one fit for each admissible kind. Setup unwraps
// its results with value(), which throws on an error, so no test body runs on a half-built
// session.
class PinsTest : public ::testing::Test {
 protected:
  PinsTest() : session(create_in_memory_session({}).value()) {
    objective = record_prompt(session, "fix the parser").value();
    target = record_event(session, Origin::Harness, message("user", "src/parse.cpp")).value();
    // The "system" role is allowed for ObservedFacts only; the target above therefore has to be a
    // "user" message.
    facts = record_event(session, Origin::Harness, message("system", "tests fail")).value();
  }

  // Goes through the whole append: the node is stored, admitted and staged, and the Cid returned
  // is the one the pin revision must equal.
  std::expected<Cid, HarnessError> append_pins(Pins pins) {
    return append_journal_record(session, rec::SemanticPins{std::move(pins)});
  }

  Session session;
  Cid objective, target, facts;
};

// Follows a snapshot from append to the session state, then replaces it with a wider one, so that
// the pins, the pin revision and the context revision are seen to move together both times.
TEST_F(PinsTest, AdmittedSnapshotBecomesThePinsAndTheRevision) {
  const Pins pins{"fix the parser", {{PinKind::Objective, objective}}};
  // Read before the append, since the carrying node has this head as its parent; a head read
  // afterwards would give another Cid.
  const Cid head = session.head();
  auto node = append_pins(pins);
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(session.composition().pins(), pins);
  // The revision is the node that carried the record, and the context moved
  // to it too.
  const journal::JournalNode carried{rec::SemanticPins{pins}, {head}};
  // The node is rebuilt here from the pins and the old head, which checks the returned Cid
  // independently of the append.
  EXPECT_EQ(*node, journal::journal_node_cid(carried).value());
  EXPECT_EQ(session.composition().pin_revision(), *node);
  EXPECT_EQ(session.context_revision(), *node);
  EXPECT_EQ(current_pins_cid(session).value(), journal::pins_cid(pins).value());

  // All three admissible kinds; "system" is fine for the observed facts.
  const Pins all{"fix the parser",
                 {{PinKind::Objective, objective}, {PinKind::SelectedTarget, target}, {PinKind::ObservedFacts, facts}}};
  auto second = append_pins(all);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(session.composition().pins(), all);
  EXPECT_EQ(session.composition().pin_revision(), *second);
  EXPECT_EQ(session.context_revision(), *second);
}

// The entry is valid in each case, so the text length alone decides: 4096 bytes equals
// kMaxObjectiveBytes and passes, 4097 is one too many, and 0 counts as an empty objective.
TEST_F(PinsTest, ObjectiveTextBounds) {
  const struct {
    std::size_t bytes;
    bool admitted;
  } kCases[] = {{1, true}, {4096, true}, {4097, false}, {0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    // A refusal aborts the session, and an aborted one would fail the following case with a
    // different error.
    Session fresh = create_in_memory_session({}).value();
    const Cid prompt = record_prompt(fresh, "p").value();
    auto appended =
        append_journal_record(fresh, rec::SemanticPins{{std::string(c.bytes, 'o'), {{PinKind::Objective, prompt}}}});
    EXPECT_EQ(appended.has_value(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(appended.error(), invalid_snapshot());
    }
  }
}

// Every refusal leaves the pins as they were and aborts the appending
// session.
TEST_F(PinsTest, Refusals) {
  // A well-formed Cid that no event here bears, so the lookup fails and not the parsing of a Cid.
  const Cid absent = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("never admitted"));
  struct Case {
    const char* name;
    // An operator event and a harness event with these payloads are recorded
    // first, as `op` and `hs`.
    std::string operator_payload;
    std::string harness_payload;
    // A function, because the Cids it pins are known only once the case's two events have been
    // recorded in its own session.
    std::function<Pins(const Cid& op, const Cid& hs)> pins;
    HarnessError error;
  };
  const std::string user = message("user", "u");
  // The expected errors follow the order of admission: the snapshot's shape, then for each entry
  // the event lookup, the parse of its material, and last the one mismatch error shared by kind,
  // repetition, origin and envelope.
  const Case kCases[] = {
      {"no entries", user, user, [](const Cid&, const Cid&) { return Pins{"o", {}}; }, invalid_snapshot()},
      {"target without objective", user, user,
       [](const Cid&, const Cid& hs) { return Pins{"o", {{PinKind::SelectedTarget, hs}}}; }, invalid_snapshot()},
      {"objective not admitted", user, user,
       [&](const Cid&, const Cid&) { return Pins{"o", {{PinKind::Objective, absent}}}; },
       integrity("pin event absent")},
      // Key order decides: the absent objective is met before the facts.
      {"absent objective before bad facts", user, "not json",
       [&](const Cid&, const Cid& hs) {
         // Were the facts met first, the error would be the reader's, as in the next case.
         return Pins{"o", {{PinKind::Objective, absent}, {PinKind::ObservedFacts, hs}}};
       },
       integrity("pin event absent")},
      {"material not json", user, "not json",
       [](const Cid& op, const Cid& hs) { return Pins{"o", {{PinKind::Objective, op}, {PinKind::ObservedFacts, hs}}}; },
       integrity("expected ident at line 1 column 2")},
      {"latest operator", user, user,
       [](const Cid& op, const Cid&) { return Pins{"o", {{PinKind::Objective, op}, {PinKind::LatestOperator, op}}}; },
       mismatch()},
      {"system constraint", user, user,
       [](const Cid& op, const Cid& hs) {
         // The harness event has a fitting origin and envelope and is pinned once, so its kind
         // alone refuses it.
         return Pins{"o", {{PinKind::Objective, op}, {PinKind::SystemConstraint, hs}}};
       },
       mismatch()},
      {"live tool exchange", user, user,
       [](const Cid& op, const Cid& hs) {
         return Pins{"o", {{PinKind::Objective, op}, {PinKind::LiveToolExchange, hs}}};
       },
       mismatch()},
      {"same occurrence twice", user, user,
       [](const Cid& op, const Cid& hs) {
         // A harness "user" message suits both kinds, so the target entry passes and the facts
         // entry fails only because its event is already in the pinned set.
         return Pins{"o", {{PinKind::Objective, op}, {PinKind::SelectedTarget, hs}, {PinKind::ObservedFacts, hs}}};
       },
       mismatch()},
      {"objective on a harness event", user, user,
       [](const Cid&, const Cid& hs) { return Pins{"o", {{PinKind::Objective, hs}}}; }, mismatch()},
      {"target on an operator event", user, user,
       [](const Cid& op, const Cid&) { return Pins{"o", {{PinKind::Objective, op}, {PinKind::SelectedTarget, op}}}; },
       mismatch()},
      {"facts on an operator event", user, user,
       [](const Cid& op, const Cid&) { return Pins{"o", {{PinKind::Objective, op}, {PinKind::ObservedFacts, op}}}; },
       mismatch()},
      {"third member", R"({"content":"c","name":"n","role":"user"})", user,
       [](const Cid& op, const Cid&) { return Pins{"o", {{PinKind::Objective, op}}}; }, mismatch()},
      {"content not a string", R"({"content":["c"],"role":"user"})", user,
       [](const Cid& op, const Cid&) { return Pins{"o", {{PinKind::Objective, op}}}; }, mismatch()},
      {"content missing", R"({"name":"c","role":"user"})", user,
       [](const Cid& op, const Cid&) { return Pins{"o", {{PinKind::Objective, op}}}; }, mismatch()},
      {"assistant role", message("assistant", "a"), user,
       [](const Cid& op, const Cid&) { return Pins{"o", {{PinKind::Objective, op}}}; }, mismatch()},
      {"role not a string", R"({"content":"c","role":1})", user,
       [](const Cid& op, const Cid&) { return Pins{"o", {{PinKind::Objective, op}}}; }, mismatch()},
      {"not an object", R"(["user","c"])", user,
       [](const Cid& op, const Cid&) { return Pins{"o", {{PinKind::Objective, op}}}; }, mismatch()},
      {"system objective", message("system", "s"), user,
       [](const Cid& op, const Cid&) { return Pins{"o", {{PinKind::Objective, op}}}; }, mismatch()},
      {"system target", user, message("system", "s"),
       [](const Cid& op, const Cid& hs) {
         // The same event would pass as ObservedFacts; under SelectedTarget its "system" role is
         // what fails.
         return Pins{"o", {{PinKind::Objective, op}, {PinKind::SelectedTarget, hs}}};
       },
       mismatch()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Session fresh = create_in_memory_session({}).value();
    // Recording puts no demand on the envelope, so malformed messages, and even text that is not
    // JSON, become admitted events and reach the pin checks.
    const Cid op = record_event(fresh, Origin::Operator, c.operator_payload).value();
    const Cid hs = record_event(fresh, Origin::Harness, c.harness_payload).value();
    // Pins admitted before the refusal stay.
    const Pins before{"before", {{PinKind::Objective, *record_prompt(fresh, "before")}}};
    ASSERT_TRUE(append_journal_record(fresh, rec::SemanticPins{before}));
    const auto revision = fresh.composition().pin_revision();
    const Cid accepted = fresh.head();
    // Set after the earlier pins were admitted, as that admission would have dropped it. The head
    // serves merely as a Cid to compare with later.
    testing::SessionAccess::set_accepted_composition(fresh, accepted);

    auto refused = append_journal_record(fresh, rec::SemanticPins{c.pins(op, hs)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    // The abort comes from append_journal_record, which aborts on any failed admission; the
    // composition can still be read and must show the state from before the refused record.
    EXPECT_TRUE(fresh.aborted());
    EXPECT_EQ(fresh.composition().pins(), before);
    EXPECT_EQ(fresh.composition().pin_revision(), revision);
    EXPECT_EQ(fresh.composition().accepted_composition(), accepted);
  }
}

// Sets an accepted composition under the first snapshot and expects it gone once later snapshots
// are admitted. Replacing pins is an ordinary append, so the session must stay usable.
TEST_F(PinsTest, NewSnapshotEndsTheAcceptedComposition) {
  ASSERT_TRUE(append_pins({"first", {{PinKind::Objective, objective}}}));
  const auto first_revision = session.composition().pin_revision();
  testing::SessionAccess::set_accepted_composition(session, session.head());

  // Replaced whole, never merged: the second snapshot drops the target.
  ASSERT_TRUE(append_pins({"second", {{PinKind::Objective, objective}, {PinKind::SelectedTarget, target}}}));
  ASSERT_TRUE(append_pins({"third", {{PinKind::Objective, objective}}}));
  EXPECT_EQ(session.composition().pins(), (Pins{"third", {{PinKind::Objective, objective}}}));
  // The first and third snapshots pin the same event, yet their nodes differ in objective text and
  // parent, so the revision is a new one.
  EXPECT_NE(session.composition().pin_revision(), first_revision);
  EXPECT_EQ(session.composition().accepted_composition(), std::nullopt);
  EXPECT_FALSE(session.aborted());
}

// Calls the check directly with hand-made entries, first without pins and then with two, to show
// that each pin is required and that additional or repeated entries do no harm.
TEST_F(PinsTest, ContextsMustKeepEveryPin) {
  // The Cid of the objective's payload, not of its event. The last case below uses it as the
  // source of another event's entry, which must not count as keeping the objective.
  const Cid source = session.events().at(objective).payload.payload;
  const Cid other = session.events().at(target).payload.payload;
  // Without pins anything goes, nothing included.
  EXPECT_TRUE(check_semantic_pins(session, {}));
  EXPECT_TRUE(check_semantic_pins(session, std::vector{entry_for(target, other)}));

  ASSERT_TRUE(append_pins({"o", {{PinKind::Objective, objective}, {PinKind::ObservedFacts, facts}}}));
  const Cid facts_source = session.events().at(facts).payload.payload;
  const struct {
    const char* name;
    std::vector<Entry> entries;
    bool kept;
  } kCases[] = {
      {"empty", {}, false},
      {"both pins and more",
       {entry_for(target, other), entry_for(facts, facts_source), entry_for(objective, source)},
       true},
      {"a pin twice",
       {entry_for(objective, source), entry_for(objective, source), entry_for(facts, facts_source)},
       true},
      {"one pin missing", {entry_for(objective, source), entry_for(target, other)}, false},
      // The occurrence is the entry's event; showing its material elsewhere
      // does not keep it.
      {"pinned only as a source", {entry_for(target, source), entry_for(facts, facts_source)}, false},
  };
  for (const auto& c : kCases) {
    auto checked = check_semantic_pins(session, c.entries);
    EXPECT_EQ(checked.has_value(), c.kept) << c.name;
    if (!c.kept) {
      EXPECT_EQ(checked.error(), HarnessError::proposal(std::string(kOmits))) << c.name;
    }
  }
  // Failed checks only read the session, so unlike refused appends they do not abort it.
  EXPECT_FALSE(session.aborted());
}

// Compares the whole state digest before and after a restore. The prompt recorded after the second
// snapshot shows that the pins outlast later records and need not sit at the head.
TEST(PinsRestoreTest, RestoredSessionHoldsTheLastSnapshot) {
  platform::TempDir dir;
  const std::string store_dir = dir / "store";
  std::string digest;
  Cid head;
  {
    // Scoped to this block so that the session and its writer lock are gone before restore opens
    // the same directory.
    Session s = create_session(run_store::open_run_store(store_dir, 1 << 20).value(), {}).value();
    const Cid prompt = record_prompt(s, "objective").value();
    const Cid note = record_event(s, Origin::Harness, message("system", "facts")).value();
    ASSERT_TRUE(append_journal_record(s, rec::SemanticPins{{"first", {{PinKind::Objective, prompt}}}}));
    ASSERT_TRUE(append_journal_record(
        s, rec::SemanticPins{{"second", {{PinKind::Objective, prompt}, {PinKind::ObservedFacts, note}}}}));
    ASSERT_TRUE(record_prompt(s, "later"));
    digest = testing::state_digest(s);
    head = s.head();
  }
  auto restored = restore(store_dir, head, "local-session");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(testing::state_digest(*restored), digest);
  // Equal digests would prove little about pins if the digest left them out; this shows that it
  // names the second snapshot and its Objective entry.
  EXPECT_NE(digest.find("pins second Objective="), std::string::npos) << digest;
}

// A journal written elsewhere is held to the same rules: a snapshot its
// writer should have refused stops the restore.
TEST(PinsRestoreTest, ForgedSnapshotsAreRefused) {
  platform::TempDir dir;
  const std::string store_dir = dir / "store";
  // Declared outside the block because the forged nodes and their pins need these Cids after the
  // session that made them has ended.
  Cid run, head, prompt, note;
  {
    Session s = create_session(run_store::open_run_store(store_dir, 1 << 20).value(), {}).value();
    prompt = record_prompt(s, "objective").value();
    note = record_event(s, Origin::Harness, message("user", "target")).value();
    run = s.run_id();
    head = s.head();
  }
  // The forged node follows the head, and the head file names it.
  auto forge = [&](Pins pins) {
    auto store = run_store::open_run_store(store_dir, 1 << 20).value();
    // Stores the node without admitting it, which is how an invalid snapshot gets into the
    // journal. Each forgery has the same `head` as its parent, so a refused one is not in the
    // history of the next.
    const Cid node = journal::put_journal_node(store, {rec::SemanticPins{std::move(pins)}, {head}}).value();
    platform::write_file(store_dir + "/heads/" + run.to_string(), node.to_string() + "\n");
    return node;
  };
  // The last case pins `head`, the Cid of a journal node: it exists in the store but is not an
  // admitted event, so the lookup among the session's events fails.
  const struct {
    const char* name;
    Pins pins;
    HarnessError error;
  } kCases[] = {
      {"target only", {"o", {{PinKind::SelectedTarget, note}}}, invalid_snapshot()},
      {"objective on a harness event", {"o", {{PinKind::Objective, note}}}, mismatch()},
      {"absent event", {"o", {{PinKind::Objective, head}}}, integrity("pin event absent")},
  };
  for (const auto& c : kCases) {
    auto refused = restore(store_dir, forge(c.pins), "local-session");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  // A valid snapshot forged in the same manner is restored, so the refusals above come from what
  // the snapshots pin and not from how they were written.
  auto restored = restore(store_dir, forge({"o", {{PinKind::Objective, prompt}}}), "local-session");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->composition().pins(), (Pins{"o", {{PinKind::Objective, prompt}}}));
}

}  // namespace
}  // namespace sorv::harness
