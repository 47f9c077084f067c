// The composition exchange reaches a session only through journals, so every
// case here forges one: catalog, page, proposal event, queued proposal and
// decision blocks written with the journal codec, their records appended in
// order, each admitted or refused by the session's own rules.
#include "harness/composition_admission.hpp"

#include "frame/units.hpp"
#include "harness/composition_view.hpp"
#include "harness/render.hpp"
#include "harness/request.hpp"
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
using journal::ChangeAction;
using journal::Decision;
using journal::DecisionOutcome;
using journal::Entry;
using journal::Projection;
using journal::RefusalKind;
using testing::bytes_of;
using testing::message;
using testing::record_prompt;
using testing::state_digest;

// The three helpers build the error a case expects, of a given kind and with the exact text. The
// cases compare whole errors with EXPECT_EQ, so a changed message in admission fails a row here
// even when the refusal itself still happens.
HarnessError integrity(std::string text) { return HarnessError::integrity(std::move(text)); }
HarnessError proposal_error(std::string text) { return HarnessError::proposal(std::move(text)); }
HarnessError access(std::string text) { return HarnessError::access(std::move(text)); }

json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Where in the exchange a forge stands.
enum class Stage { Catalog, Page, Proposed, Queued, Decision };

// One composition exchange over the session's last request: a catalog of its
// two messages, a page of both cards, a model proposal (park the first) that
// also goes through the queue, and the accepted decision with its elision.
// Cases change the values before each stage is stored.
struct Forge {
  // A forge keeps a reference to the session. The case loops therefore swap a fresh session into
  // the fixture's member first and build the forge afterwards, so that the forge sees the fresh
  // one.
  explicit Forge(Session& s) : session(s) {}

  Session& session;
  journal::Catalog catalog;
  // The catalog address inside the page is filled by run(), because it is only known once the
  // possibly changed catalog has been stored.
  journal::Page page;
  journal::Actor actor{"model-a", "harness-a"};
  journal::Proposal proposal;
  std::optional<journal::Proposal> queued_proposal;  // the proposal unless set
  // When false, run() leaves queued_cid empty, appends no queued record and never calls the tweak
  // for Stage::Queued. The submission and the decision then both name no queued proposal.
  bool queue = true;
  // run() sets seq and payload: seq from the journal length just before the Proposed tweak,
  // payload after it. A case that changes payload in a tweak would see it overwritten, while
  // origin and sources keep their forged values.
  frame::EventBody event;
  frame::CidSet parents;
  Decision decision;
  // Called once before each stage is stored, after run() has filled in what that stage takes from
  // the earlier ones. A change made here therefore lands in the stored block. The default does
  // nothing, so run() can call it without a check.
  std::function<void(Forge&, Stage)> tweak = [](Forge&, Stage) {};

  // Filled as the stages are stored.
  Cid catalog_cid, page_cid, actor_cid, event_cid, decision_cid;
  // Stays empty for an exchange without the queue. It holds the address of the queued block as
  // computed before that block is stored.
  std::optional<Cid> queued_cid;

  RunStore& store() { return session.store(); }
  // Bytes of the view as render_projection writes it, which is the figure a decision must report.
  // The projection has to be in the store already, since value() gives a failed read no other way
  // out.
  std::uint64_t rendered(const Cid& projection) {
    const Projection view = journal::read_projection(store(), projection).value();
    return render_projection(view, store()).value().size();
  }
  // What the decision must say when the harness refuses the proposal.
  void refuse(RefusalKind kind) {
    // A refusal leaves the view as it was: no after view, no elisions, and a size measured on the
    // before view instead of the after view. It reads decision.before, so a case that changes that
    // field must do so before calling refuse().
    decision.outcome = DecisionOutcome::refused(kind);
    decision.after.reset();
    decision.elisions.clear();
    decision.bytes = rendered(decision.before);
  }

  // Appends the records in order; the first refusal and its stage.
  std::expected<void, std::pair<Stage, HarnessError>> run() {
    // Pairs an error with the stage it arose at, so a case can tell a refusal at the intended
    // record from the same text raised earlier or later.
    auto fail = [](Stage stage, HarnessError error) { return std::unexpected(std::pair{stage, std::move(error)}); };
    // The first tweak runs before anything is stored, so it is also the place to change the actor,
    // the proposal, the queue flag or the policy: all of them are read further down.
    tweak(*this, Stage::Catalog);
    // Storing a block and admitting it are separate steps. The store accepts a forged catalog and
    // gives it an address; only the record appended next puts it before the session's rules.
    catalog_cid = journal::put_catalog(store(), catalog).value();
    if (auto r = append_journal_record(session, rec::CompositionCatalog{catalog_cid}); !r) {
      return fail(Stage::Catalog, r.error());
    }
    // Set before the Page tweak, so that a case can point the page at another catalog and have
    // that choice survive.
    page.catalog = catalog_cid;
    tweak(*this, Stage::Page);
    page_cid = journal::put_catalog_page(store(), page).value();
    if (auto r = append_journal_record(session, rec::CompositionPage{page_cid}); !r) {
      return fail(Stage::Page, r.error());
    }

    // The actor is stored and copied into the queued block before the Proposed tweak. A case that
    // changes the actor has to do it at Stage::Catalog or Stage::Page, or the change reaches
    // neither block.
    actor_cid = journal::put_actor_record(store(), actor).value();
    // This is a snapshot. Changing catalog_cid or proposal at Stage::Proposed alters the
    // submission below but not this queued block, and without queued_proposal both start from the
    // same proposal.
    journal::Queued queued{catalog_cid, actor, queued_proposal.value_or(proposal)};
    // The submission has to name the queued block, yet the queued record follows the proposal
    // event in the journal. The address is therefore worked out from the content first and the
    // block is stored later.
    if (queue) queued_cid = journal::queued_cid(queued).value();
    // The event takes the next journal position, so this must be read after the catalog and page
    // records are appended. Reading it earlier would leave the number behind by those records.
    event.seq = session.journal_length();
    tweak(*this, Stage::Proposed);
    // Built after the tweak, from the stored addresses and the proposal as it now stands. The
    // payload is the encoded submission, and the event is encoded last because its address covers
    // the payload, the attribution and the parents.
    journal::Submission submission{queued_cid, catalog_cid, actor_cid, proposal};
    event.payload = store().put_source(journal::encode_submission(submission).value()).value();
    const auto event_bytes = frame::encode_event_node({event, parents}).value();
    event_cid = frame::store_and_address(store(), event_bytes).value();
    if (auto r = append_journal_record(session, rec::CompositionProposed{event_cid}); !r) {
      return fail(Stage::Proposed, r.error());
    }

    if (queue) {
      tweak(*this, Stage::Queued);
      const Cid stored = journal::put_queued(store(), queued).value();
      if (auto r = append_journal_record(session, rec::CompositionQueued{stored}); !r) {
        return fail(Stage::Queued, r.error());
      }
    }

    // These five fields are copied from what the earlier stages stored, so a case that forges an
    // earlier stage still gets a decision that agrees with it. The views, outcome, elisions and
    // size stay as the case set them up.
    decision.queued = queued_cid;
    decision.catalog = catalog_cid;
    decision.proposal = event_cid;
    decision.actor = actor_cid;
    // Taken from the catalog, so a case that lowers the budget at Stage::Catalog gets a decision
    // under the same policy without changing it there too.
    decision.policy = catalog.policy;
    // Runs after the copies above; otherwise a forged queued, catalog, proposal, actor or policy
    // would be overwritten before it was stored.
    tweak(*this, Stage::Decision);
    decision_cid = journal::put_decision(store(), decision).value();
    if (auto r = append_journal_record(session, rec::Composition{decision_cid}); !r) {
      return fail(Stage::Decision, r.error());
    }
    return {};
  }
};

// Holds one session with two prompts and a recorded request, plus the addresses the forges refer
// to. Cases that need a clean start swap a new session into the member and call start() again,
// which also renews first, second and both.
class CompositionAdmissionTest : public ::testing::Test {
 protected:
  // The setup sits in start() because GoogleTest's ASSERT macros return from the enclosing
  // function without a value, which a constructor does not allow. The case loops reuse it for
  // their fresh sessions.
  CompositionAdmissionTest() : session(create_in_memory_session({}).value()) { start(session); }

  // Two operator prompts and a request showing both: the earlier prompt may
  // be parked, the later (the latest operator input) may not.
  void start(Session& s) {
    // The order matters: the request below has to repeat the recorded transcript message by
    // message, and the second prompt has to come last to be the latest operator input, which the
    // harness refuses to park.
    first = record_prompt(s, "first question").value();
    second = record_prompt(s, "second question").value();
    ASSERT_TRUE(testing::record_transcript(s, {first, second}));
    auto sent = record_request(
        s,
        parse(R"({"messages":[)" + message("user", "first question") + "," + message("user", "second question") + "]}"),
        "openai");
    ASSERT_TRUE(sent) << sent.error();
    // The projection of the recorded request is the view with both messages. It serves as the
    // starting view and the universe of the first catalog, and as the view an inverse proposal
    // returns to.
    both = sent->projection;
  }

  Projection view_of(const Cid& projection) { return journal::read_projection(session.store(), projection).value(); }
  // Starts from the full view and replaces only its entries, so the new projection differs from it
  // in selection and order and in nothing else.
  Cid put_view(std::vector<Entry> entries) {
    Projection view = view_of(both);
    view.entries = std::move(entries);
    return journal::put_projection(session.store(), view).value();
  }
  Entry entry_of(const Cid& event) {
    for (const Entry& entry : view_of(both).entries) {
      if (entry.event == event) return entry;
    }
    // The function returns a value, so it cannot use ASSERT. It marks the test as failed and hands
    // back an empty entry, and the caller carries on with that.
    ADD_FAILURE() << "no entry";
    return {};
  }
  // An elision unit of the whole material of `event`, sealed under `root`.
  Cid put_elision_unit(const Cid& event, std::uint64_t end_cut = 0) {
    // The unit covers the bytes from 0 up to size - end_cut. With the default 0 that is the whole
    // occurrence; with 1 the last byte is left uncovered, which is how a case gets a well-formed
    // unit that does not match its occurrence. end_cut must not exceed the size, or the
    // subtraction wraps.
    const Entry entry = entry_of(event);
    const auto material = session.store().load_source(entry.source).value();
    const Cid root = session.events().at(event).payload.root;
    auto unit = frame::seal_elision(frame::UnitOp::Elide, material, 0, material.size() - end_cut, root).value();
    return frame::put_unit(session.store(), unit.derivation()).value();
  }

  // The exchange that parks `first`, consistent in every field.
  Forge park_first() {
    Forge f(session);
    const Composition& composition = session.composition();
    // On a first exchange nothing precedes the catalog: no offered catalog to continue, no
    // composition head and no pins, hence the empty optionals. Without a continuation the before
    // view and the universe must be the same projection, and the entries must be those of the
    // universe.
    f.catalog = {std::nullopt,
                 session.run_id(),
                 session.root(),
                 *session.indexes().last_request(),
                 std::nullopt,
                 both,
                 both,
                 journal::put_policy(session.store(), 100000).value(),
                 composition.context_revision(),
                 composition.pin_revision(),
                 std::nullopt,
                 view_of(both).entries};
    const std::string a = message("user", "first question"), b = message("user", "second question");
    // One page shows the whole inventory, so it starts at offset 0 and names no next offset.
    // Neither card is parked, and only the second is required, as the latest operator input. The
    // previews are the full message texts, with their byte lengths as sizes.
    f.page = {session.run_id(),
              std::nullopt,
              0,
              std::nullopt,
              {{first.to_string(), false, false, a.size(), a}, {second.to_string(), false, true, b.size(), b}}};
    // No expected head, one change and no inverse. The change names an occurrence that the page
    // has shown and gives a reason that is neither blank nor too long; the queue insists on both.
    f.proposal = {std::nullopt, {{first, ChangeAction::Park, "the second question supersedes it"}}, std::nullopt};
    f.event = {session.root(), frame::Origin::Model, frame::EventKind::observation(), session.run_id(), 0, {}, 0};
    // The proposal event must stand on exactly the occurrences of the catalog's before view.
    // Leaving one out gets the event refused for its attribution.
    f.parents = {first, second};
    Decision& d = f.decision;
    d.version = 1;
    d.run = session.run_id();
    d.root = session.root();
    d.context_revision = composition.context_revision();
    d.pin_revision = composition.pin_revision();
    d.before = both;
    // Parking the first of two entries leaves a view of the second alone. The elision below
    // accounts for the one that left, and the size is that of the smaller view.
    d.after = put_view({entry_of(second)});
    d.outcome = DecisionOutcome::accepted();
    d.elisions = {{first, put_elision_unit(first)}};
    d.bytes = f.rendered(*d.after);
    return f;
  }

  Session session;
  Cid first, second, both;
};

// Follows one accepted exchange through to its effect: the session's indexes and transcript take
// on the new view, and the next request is held to it.
TEST_F(CompositionAdmissionTest, AcceptedDecisionBecomesTheViewRequestsMustCarry) {
  Forge f = park_first();
  auto ran = f.run();
  ASSERT_TRUE(ran) << ran.error().second;
  const Composition& composition = session.composition();
  EXPECT_EQ(composition.accepted_composition(), f.decision_cid);
  EXPECT_EQ(composition.composition_head(), f.decision_cid);
  // The decision answers the queued proposal, and admitting it takes that proposal off the queue.
  EXPECT_TRUE(composition.queued_proposals().empty());
  EXPECT_EQ(composition.latest_catalog(), f.catalog_cid);
  EXPECT_EQ(composition.catalog_pages().at(f.catalog_cid), std::set<Cid>{f.page_cid});
  EXPECT_TRUE(composition.proposals().contains(f.event_cid));
  // The parked prompt has left both transcripts, although its event stays in the journal and can
  // be offered again by a later catalog.
  EXPECT_EQ(session.transcript(), std::vector<Cid>{second});
  EXPECT_EQ(session.recorded_transcript(), std::vector<Cid>{second});
  EXPECT_TRUE(session.indexes().units().contains(f.decision.elisions[0].unit));
  EXPECT_TRUE(session.indexes().projections().contains(*f.decision.after));
  ASSERT_NE(find_accepted_view(session), nullptr);

  const std::string b = message("user", "second question");
  // The full conversation was a valid request before the decision. Now it carries a message the
  // accepted view has parked, so it is refused; the request after it succeeds in the same session,
  // so this refusal does not give the session up.
  auto differs =
      record_request(session, parse(R"({"messages":[)" + message("user", "first question") + "," + b + "]}"), "openai");
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error(), proposal_error("request differs from accepted composition"));
  auto carried = record_request(session, parse(R"({"messages":[)" + b + "]}"), "openai");
  ASSERT_TRUE(carried) << carried.error();
  // The recorded request names the decision it was made under and carries exactly the projection
  // that decision accepted.
  EXPECT_EQ(carried->composition, f.decision_cid);
  EXPECT_EQ(carried->projection, *f.decision.after);
}

// The exchange after `decided`: a catalog continuing its catalog over the
// session's current view, and a model proposal (no queue) to return to the
// view before `decided`; the decision accepts it.
Forge inverse_exchange(Session& session, const Forge& decided, const Cid& both) {
  Forge f(session);
  const Composition& composition = session.composition();
  // An accepted decision leaves its after view in force. A refused one has no after view, so the
  // view stays the one it started from.
  const Cid before = decided.decision.after.value_or(decided.decision.before);
  f.catalog = decided.catalog;
  // The rest of the catalog is copied from the earlier exchange; these lines change what a
  // decision moves. The universe stays at both entries, since the current view adds nothing to
  // what was offered: after parking, the view is {second} and the universe is still {first,
  // second}.
  f.catalog.offered = decided.catalog_cid;
  f.catalog.expected_head = composition.composition_head();
  f.catalog.before = before;
  f.catalog.universe = both;
  f.page = decided.page;
  f.page.expected_head = composition.composition_head();
  const Projection view = journal::read_projection(session.store(), before).value();
  // A card is parked when its occurrence is in the universe but not in the current view. After the
  // first exchange that marks the first card and not the second; after a refused decision it marks
  // neither.
  for (journal::Card& card : f.page.cards) {
    card.parked =
        std::ranges::none_of(view.entries, [&card](const Entry& e) { return e.event.to_string() == card.cid; });
  }
  // Inverse proposals cannot go through the queue, which refuses them. run() then replaces the
  // queued address copied from the earlier decision with an empty one.
  f.queue = false;
  // The proposal names the current head and the decision to undo, and carries no changes: an
  // inverse that has some is answered as stale.
  f.proposal = {composition.composition_head(), {}, decided.decision_cid};
  f.event = decided.event;
  f.parents.clear();
  // The parents follow the view now in force, so after parking the event stands on the second
  // prompt alone.
  for (const Entry& entry : view.entries) f.parents.insert(entry.event);
  f.decision = decided.decision;
  f.decision.expected_head = composition.composition_head();
  f.decision.before = before;
  f.decision.after = both;
  // Set explicitly because the copied decision may have been a refusal. Both occurrences are back
  // in the view, so there is nothing left to elide and the size is that of the full view.
  f.decision.outcome = DecisionOutcome::accepted();
  f.decision.elisions.clear();
  f.decision.bytes = f.rendered(both);
  return f;
}

// Parks the first prompt and then undoes it, checking that the second decision restores the
// original transcript and its order.
TEST_F(CompositionAdmissionTest, InverseProposalReturnsThroughAContinuedCatalog) {
  Forge first_exchange = park_first();
  ASSERT_TRUE(first_exchange.run());
  Forge back = inverse_exchange(session, first_exchange, both);
  auto ran = back.run();
  ASSERT_TRUE(ran) << ran.error().second;
  EXPECT_EQ(session.composition().accepted_composition(), back.decision_cid);
  EXPECT_EQ(session.transcript(), (std::vector<Cid>{first, second}));
  // The continued catalog offers the parked occurrence again.
  EXPECT_TRUE(journal::read_catalog_page(session.store(), back.page_cid).value().cards[0].parked);
}

// What a catalog or proposal following a decision is held to.
TEST_F(CompositionAdmissionTest, ExchangesAfterADecision) {
  using Tweak = std::function<void(Forge&, Stage)>;
  struct Case {
    std::string name;
    // A refused first decision moves the composition head but not the view, which separates the
    // rules about the head from those about the view.
    bool first_refused;  // the first decision refuses (no changes) instead of parking
    Tweak tweak;
    std::optional<std::pair<Stage, HarnessError>> refused;
  };
  // Makes a tweak that acts at a single stage. With an empty change it leaves the exchange
  // consistent, which is how the rows that only depend on their setup are written.
  auto at = [](Stage stage, std::function<void(Forge&)> change) -> Tweak {
    return [stage, change](Forge& f, Stage now) {
      if (now == stage) change(f);
    };
  };
  // For proposals the harness itself answers as stale: the setup goes in at the start, and the
  // decision is turned into the matching refusal at the end, so the exchange as a whole is
  // admitted.
  auto stale = [](std::function<void(Forge&)> setup) -> Tweak {
    return [setup](Forge& f, Stage now) {
      if (now == Stage::Catalog) setup(f);
      if (now == Stage::Decision) f.refuse(RefusalKind::Stale);
    };
  };
  // The two view rows differ in where they fail. The view in force is {second}. A catalog over
  // {second, first} does extend it, but appends an occurrence the universe already holds, so it
  // counts as repeated. A catalog over {first, second} does not begin with {second}, so it is no
  // continuation at all.
  const std::vector<Case> cases = {
      {"inverse back to the first view", false, at(Stage::Catalog, [](Forge&) {}), std::nullopt},
      {"continued view that repeats an offered occurrence", false,
       at(Stage::Catalog, [&](Forge& f) { f.catalog.before = put_view({entry_of(second), entry_of(first)}); }),
       std::pair{Stage::Catalog, integrity("continued occurrence repeated")}},
      {"continued view that reorders the view before", false,
       at(Stage::Catalog, [&](Forge& f) { f.catalog.before = both; }),
       std::pair{Stage::Catalog, proposal_error("catalog view is not an append-only continuation")}},
      {"continuing a catalog whose decision was refused", true, at(Stage::Catalog, [](Forge&) {}),
       std::pair{Stage::Catalog, proposal_error("catalog head changed")}},
      {"inverse of a refused decision", true, stale([](Forge& f) { f.catalog.offered.reset(); }), std::nullopt},
      {"inverse carrying changes", false,
       stale([&](Forge& f) { f.proposal.changes = {{first, ChangeAction::Include, "r"}}; }), std::nullopt},
      {"second decision without the head", false,
       at(Stage::Decision, [](Forge& f) { f.decision.expected_head.reset(); }),
       std::pair{Stage::Decision, integrity("composition decision context mismatch")}},
      // What the offered catalog was made under moved before the continuation.
      {"continuing a catalog made under other pins", false,
       at(Stage::Catalog,
          [&](Forge& f) {
            // The pins are recorded after the first decision and before the second catalog, whose
            // copied pin revision still belongs to the earlier state. ASSERT leaves only this
            // lambda, so a failure here is recorded while the row goes on.
            const journal::Pins pins{"answer the first question", {{journal::PinKind::Objective, first}}};
            ASSERT_TRUE(append_journal_record(f.session, rec::SemanticPins{pins}));
          }),
       std::pair{Stage::Catalog, proposal_error("catalog pins changed")}},
      {"continuing a catalog of an earlier turn", false,
       at(Stage::Catalog, [](Forge& f) { ASSERT_TRUE(record_prompt(f.session, "third question")); }),
       std::pair{Stage::Catalog, proposal_error("catalog pins changed")}},
  };
  for (const Case& c : cases) {
    Session fresh = create_in_memory_session({}).value();
    // Puts the fresh session in the member and the used one in the local, which is destroyed at
    // the end of the iteration. The lambdas in the table reach first, second and both through the
    // fixture, so they see the values start() sets next.
    std::swap(fresh, session);
    start(session);
    Forge one = park_first();
    if (c.first_refused) {
      // Without changes the harness answers NoProgress, so the forged decision must say the same
      // to be admitted.
      one.proposal.changes.clear();
      one.tweak = [](Forge& f, Stage now) {
        if (now == Stage::Decision) f.refuse(RefusalKind::NoProgress);
      };
    }
    ASSERT_TRUE(one.run()) << c.name;
    // Has to come after the first exchange has run, because it reads the composition head and the
    // addresses that run() filled in.
    Forge two = inverse_exchange(session, one, both);
    two.tweak = c.tweak;
    auto ran = two.run();
    if (!c.refused) {
      EXPECT_TRUE(ran) << c.name << ": " << ran.error().second;
      continue;
    }
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().first, c.refused->first) << c.name;
    EXPECT_EQ(ran.error().second, c.refused->second) << c.name;
    EXPECT_TRUE(session.aborted()) << c.name;
  }

  // A proposal is decided once, whatever the first outcome.
  Session fresh = create_in_memory_session({}).value();
  std::swap(fresh, session);
  start(session);
  Forge one = park_first();
  ASSERT_TRUE(one.run());
  // A new decision on the proposal event that has already been decided. Its head and before view
  // are brought up to date, so neither of them explains the refusal.
  Decision again = one.decision;
  again.expected_head = one.decision_cid;
  again.before = *one.decision.after;
  again.after.reset();
  again.elisions.clear();
  const Cid stored = journal::put_decision(session.store(), again).value();
  EXPECT_EQ(append_journal_record(session, rec::Composition{stored}).error(),
            integrity("composition decision context mismatch"));
}

// max_catalog_entries bounds the entries of a catalog, the cards of a page and
// the changes of a proposal: the limit passes, one more is refused. The
// exchange has two entries, two cards and one change unless a case adds more.
TEST_F(CompositionAdmissionTest, CatalogEntryLimits) {
  using Tweak = std::function<void(Forge&, Stage)>;
  struct Case {
    std::string name;
    std::uint64_t max_catalog_entries;
    Tweak tweak;
    std::optional<std::pair<Stage, HarnessError>> refused;  // nothing: admitted
  };
  auto at = [](Stage stage, std::function<void(Forge&)> change) -> Tweak {
    return [stage, change](Forge& f, Stage now) {
      if (now == stage) change(f);
    };
  };
  // Pairs a setup with the refusal the harness computes from it. The row is then expected to be
  // admitted, since a decision that reports the right refusal is a valid record.
  auto refusal = [](std::function<void(Forge&)> setup, RefusalKind kind) -> Tweak {
    return [setup, kind](Forge& f, Stage now) {
      if (now == Stage::Catalog) setup(f);
      if (now == Stage::Decision) f.refuse(kind);
    };
  };
  // Two changes evaluate to no progress (the second includes what is shown);
  // a third, repeating an occurrence, crosses a limit of two.
  auto two_changes = [&](Forge& f) {
    // The park alone would be accepted, but including an occurrence that is already in view ends
    // the evaluation with NoProgress. The row thus checks the limit without depending on an
    // accepted view.
    f.proposal.changes = {{first, ChangeAction::Park, "r"}, {second, ChangeAction::Include, "r"}};
  };
  auto three_changes = [&](Forge& f) {
    two_changes(f);
    // Under a limit of 2 the count alone makes this InvalidChange. Under 64 the count passes, and
    // the second change gives NoProgress before the repeated occurrence is reached, so the two
    // outcomes show which rule applied.
    f.proposal.changes.push_back({first, ChangeAction::Include, "r"});
  };
  // The same limit shows up at different stages. A catalog of two entries under a limit of 1 fails
  // at the catalog, three cards under 2 fail at the page, and three changes under 2 fail at the
  // queued record. Outside the queue the proposal event is admitted, and the limit appears as the
  // harness's refusal in the decision.
  const std::vector<Case> cases = {
      {"catalog and page at the limit", 2, at(Stage::Catalog, [](Forge&) {}), std::nullopt},
      {"catalog past the limit", 1, at(Stage::Catalog, [](Forge&) {}),
       std::pair{Stage::Catalog, integrity("invalid composition catalog")}},
      {"page past the limit", 2, at(Stage::Page, [](Forge& f) { f.page.cards.push_back(f.page.cards[0]); }),
       std::pair{Stage::Page, integrity("substituted catalog page")}},
      {"queued proposal at the limit", 2, refusal(two_changes, RefusalKind::NoProgress), std::nullopt},
      {"queued proposal past the limit", 2, at(Stage::Catalog, three_changes),
       std::pair{Stage::Queued, proposal_error("invalid model composition proposal")}},
      {"proposal past the limit outside the queue", 2,
       refusal(
           [&](Forge& f) {
             f.queue = false;
             three_changes(f);
           },
           RefusalKind::InvalidChange),
       std::nullopt},
      {"the same proposal under the default limit", 64,
       refusal(
           [&](Forge& f) {
             f.queue = false;
             three_changes(f);
           },
           RefusalKind::NoProgress),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SessionConfig config;
    config.max_catalog_entries = c.max_catalog_entries;
    Session fresh = create_in_memory_session(config).value();
    std::swap(fresh, session);
    start(session);
    Forge f = park_first();
    f.tweak = c.tweak;
    auto ran = f.run();
    if (!c.refused) {
      EXPECT_TRUE(ran) << c.name << ": " << ran.error().second;
      EXPECT_FALSE(session.aborted()) << c.name;
      continue;
    }
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().first, c.refused->first) << c.name;
    EXPECT_EQ(ran.error().second, c.refused->second) << c.name;
    EXPECT_TRUE(session.aborted()) << c.name;
  }
}

// Writes an exchange to a store on disk, restores it twice and compares state digests, so that
// admission during restore must lead to the same state as admission on append.
TEST_F(CompositionAdmissionTest, RestoreRebuildsTheComposedState) {
  platform::TempDir dir;
  const std::string store_dir = dir / "store";
  Cid head;
  std::string digest;
  {
    Session s =
        create_session(run_store::open_run_store(store_dir, SessionConfig{}.max_record_bytes).value(), {}).value();
    // The forge and its helpers work on the fixture's member, so the session backed by the
    // directory takes its place for a while. It is swapped back at the end of the block and
    // destroyed there, before restore opens the same directory.
    std::swap(s, session);
    start(session);
    Forge f = park_first();
    auto ran = f.run();
    ASSERT_TRUE(ran) << ran.error().second;
    // The digest and the head are taken while the session is still in the member; both describe
    // the journal with the decision as its last composition record.
    digest = state_digest(session);
    head = session.head();
    std::swap(s, session);
  }
  auto restored = restore(store_dir, head, "local-session");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(state_digest(*restored), digest);
  // The second restore starts from the head the restored session reports, after that session has
  // been dropped and so no longer holds the directory. An equal digest shows that restoring did
  // not alter the composed state.
  const Cid again = restored->head();
  drop_session(std::move(*restored));
  auto twice = restore(store_dir, again, "local-session");
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(state_digest(*twice), digest);
  EXPECT_NE(find_accepted_view(*twice), nullptr);
}

// Every rule of the exchange: the stage it refuses at and its text, or the
// refusal the harness computes, which the decision must report and which is
// then admitted.
TEST_F(CompositionAdmissionTest, ForgedExchanges) {
  using Tweak = std::function<void(Forge&, Stage)>;
  auto at = [](Stage stage, std::function<void(Forge&)> change) -> Tweak {
    return [stage, change](Forge& f, Stage now) {
      if (now == stage) change(f);
    };
  };
  // One text of exactly 4096 bytes and one of 4097. They pin the bound from both sides for actor
  // texts and change reasons: the first passes, the second is refused.
  const std::string long_text(kMaxProposalTextBytes, 'x');
  const std::string too_long(kMaxProposalTextBytes + 1, 'x');
  struct Case {
    std::string name;
    Tweak tweak;
    std::optional<std::pair<Stage, HarnessError>> refused;  // nothing: admitted
  };
  // As in the limit cases, the setup breaks the proposal and the decision then reports the
  // refusal. Changing nothing but the proposal would leave the decision claiming acceptance, which
  // is refused as misreported.
  auto refusal = [&](std::function<void(Forge&)> setup, RefusalKind kind) -> Tweak {
    return [setup, kind](Forge& f, Stage now) {
      if (now == Stage::Catalog) setup(f);
      if (now == Stage::Decision) f.refuse(kind);
    };
  };
  // The list is copied while the table is built, before the loop creates its sessions. These rows
  // therefore need start() to give the two prompts the same addresses in every fresh session.
  auto changes = [](std::vector<journal::Change> list) { return [list](Forge& f) { f.proposal.changes = list; }; };
  // The queue refuses unknown occurrences, blank or overlong reasons and inverses by itself.
  // Taking the proposal out of the queue lets the fault reach the harness's verdict, where it
  // becomes InvalidChange.
  auto unqueued = [](std::function<void(Forge&)> then) {
    return [then](Forge& f) {
      f.queue = false;
      then(f);
    };
  };
  const HarnessError bad_catalog = integrity("invalid composition catalog");
  const HarnessError substituted_page = integrity("substituted catalog page");
  const HarnessError attribution = integrity("invalid composition proposal attribution");
  const HarnessError bad_queued = proposal_error("invalid model composition proposal");
  const HarnessError unoffered = proposal_error("proposal requires offered occurrences and bounded reasons");
  const HarnessError mismatch = integrity("composition decision context mismatch");
  const HarnessError misreported = integrity("refusal mutated the view or misreported its cause");
  const HarnessError candidate = integrity("composition candidate or budget was substituted");
  const HarnessError unbound = integrity("composition elision is not bound to its occurrence");
  // A well-formed address of content that no step here stores or records, for rows that need a
  // reference to something the session does not know.
  const Cid stranger = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("stranger"));

  // The rows follow the order of the stages, and within the decision the order of its checks:
  // context, queue, verdict, accepted view. The verdict rows also fix precedence: a summarise
  // change gives Unsupported even when an earlier change repeats an occurrence, so unsupported
  // actions are looked for before the changes are judged one by one.
  const std::vector<Case> cases = {
      {"consistent exchange", at(Stage::Catalog, [](Forge&) {}), std::nullopt},
      // Catalogs.
      {"catalog of another run", at(Stage::Catalog, [&](Forge& f) { f.catalog.run = stranger; }),
       std::pair{Stage::Catalog, bad_catalog}},
      {"catalog under another root", at(Stage::Catalog, [&](Forge& f) { f.catalog.root = first; }),
       std::pair{Stage::Catalog, bad_catalog}},
      {"catalog expecting a head", at(Stage::Catalog, [&](Forge& f) { f.catalog.expected_head = stranger; }),
       std::pair{Stage::Catalog, bad_catalog}},
      {"catalog of another request", at(Stage::Catalog, [&](Forge& f) { f.catalog.request = stranger; }),
       std::pair{Stage::Catalog, bad_catalog}},
      {"catalog over another view",
       at(Stage::Catalog,
          [&](Forge& f) {
            // View, universe and entries all change together, so the catalog agrees with itself
            // and is refused only because it is not over the view of the session's last request.
            f.catalog.before = f.catalog.universe = put_view({entry_of(second)});
            f.catalog.entries = {entry_of(second)};
          }),
       std::pair{Stage::Catalog, bad_catalog}},
      {"catalog universe wider than its view without a continuation",
       at(Stage::Catalog, [&](Forge& f) { f.catalog.universe = put_view({entry_of(second), entry_of(first)}); }),
       std::pair{Stage::Catalog, bad_catalog}},
      {"catalog entries differ from the universe",
       at(Stage::Catalog, [&](Forge& f) { f.catalog.entries.pop_back(); }), std::pair{Stage::Catalog, bad_catalog}},
      {"catalog of another context revision",
       at(Stage::Catalog, [&](Forge& f) { f.catalog.context_revision = stranger; }),
       std::pair{Stage::Catalog, bad_catalog}},
      {"catalog naming pins the session lacks", at(Stage::Catalog, [&](Forge& f) { f.catalog.pins = stranger; }),
       std::pair{Stage::Catalog, bad_catalog}},
      {"catalog continuing one never offered", at(Stage::Catalog, [&](Forge& f) { f.catalog.offered = stranger; }),
       std::pair{Stage::Catalog, access("offered catalog absent")}},
      // Pages.
      {"page with a changed preview", at(Stage::Page, [](Forge& f) { f.page.cards[0].preview = "{}"; }),
       std::pair{Stage::Page, substituted_page}},
      {"page calling an offered card parked", at(Stage::Page, [](Forge& f) { f.page.cards[0].parked = true; }),
       std::pair{Stage::Page, substituted_page}},
      {"page dropping a required flag", at(Stage::Page, [](Forge& f) { f.page.cards[1].required = false; }),
       std::pair{Stage::Page, substituted_page}},
      {"first page claiming to be the last",
       at(Stage::Page, [](Forge& f) { f.page.cards.pop_back(); }), std::pair{Stage::Page, substituted_page}},
      {"first page of two",
       at(Stage::Page,
          [](Forge& f) {
            // A shorter page is fine as long as it says where the next one starts: one card from
            // offset 0 leads to next offset 1. The row above drops the card without that offset
            // and is refused.
            f.page.cards.pop_back();
            f.page.next_offset = 1;
          }),
       std::nullopt},
      {"page past the universe",
       at(Stage::Page,
          [](Forge& f) {
            // Offsets count from 0, so with two entries the valid ones are 0 and 1. Offset 2
            // equals the number of entries and already lies outside.
            f.page.offset = 2;
            f.page.cards.pop_back();
          }),
       std::pair{Stage::Page, proposal_error("catalog offset outside inventory")}},
      {"page without cards", at(Stage::Page, [](Forge& f) { f.page.cards.clear(); }),
       std::pair{Stage::Page, proposal_error("catalog offset outside inventory")}},
      {"page of a catalog never offered", at(Stage::Page, [&](Forge& f) { f.page.catalog = stranger; }),
       std::pair{Stage::Page, access("catalog outside session")}},
      // Proposal events.
      {"proposal by a tool", at(Stage::Proposed, [](Forge& f) { f.event.origin = frame::Origin::Tool; }),
       std::pair{Stage::Proposed, attribution}},
      // The frame's own rules refuse it before attribution is looked at.
      {"proposal drawing on sources", at(Stage::Proposed, [&](Forge& f) { f.event.sources = {first}; }),
       std::pair{Stage::Proposed,
                 integrity("invalid event: observations must be external and have no derivation sources")}},
      {"proposal not over the catalog's view", at(Stage::Proposed, [&](Forge& f) { f.parents = {second}; }),
       std::pair{Stage::Proposed, attribution}},
      {"actor without a model", at(Stage::Catalog, [](Forge& f) { f.actor.model.clear(); }),
       std::pair{Stage::Proposed, attribution}},
      {"actor harness past the bound", at(Stage::Catalog, [&](Forge& f) { f.actor.harness = too_long; }),
       std::pair{Stage::Proposed, attribution}},
      {"actor texts at the bound",
       at(Stage::Catalog,
          [&](Forge& f) {
            f.actor.model = long_text;
            f.actor.harness = long_text;
          }),
       std::nullopt},
      {"proposal over a catalog never offered",
       at(Stage::Proposed,
          [&](Forge& f) {
            // The other catalog is stored but no record for it is appended, so its address can be
            // read yet was never offered to this session. The queued block was built earlier and
            // still names the admitted one.
            journal::Catalog other = f.catalog;
            other.request = stranger;
            f.catalog_cid = journal::put_catalog(f.store(), other).value();
          }),
       std::pair{Stage::Proposed, attribution}},
      // Queued proposals.
      {"queued inverse",
       at(Stage::Catalog,
          [&](Forge& f) {
            f.queued_proposal = f.proposal;
            f.queued_proposal->inverse = stranger;
          }),
       std::pair{Stage::Queued, bad_queued}},
      {"queued without a harness", at(Stage::Catalog, [](Forge& f) { f.actor.harness.clear(); }),
       std::pair{Stage::Proposed, attribution}},
      {"queued twice",
       at(Stage::Queued,
          [](Forge& f) {
            // This is the same block run() is about to append, so the extra record is admitted and
            // the regular one becomes the duplicate that gets refused.
            journal::Queued queued{f.catalog_cid, f.actor, f.proposal};
            ASSERT_TRUE(append_journal_record(f.session, rec::CompositionQueued{
                                                             journal::put_queued(f.store(), queued).value()}));
          }),
       std::pair{Stage::Queued, bad_queued}},
      {"queued reason of white space only",
       at(Stage::Catalog, [&](Forge& f) { f.proposal.changes[0].reason = " \t\u3000"; }),
       std::pair{Stage::Queued, unoffered}},
      {"queued reason past the bound",
       at(Stage::Catalog, [&](Forge& f) { f.proposal.changes[0].reason = too_long; }),
       std::pair{Stage::Queued, unoffered}},
      {"queued reason at the bound", at(Stage::Catalog, [&](Forge& f) { f.proposal.changes[0].reason = long_text; }),
       std::nullopt},
      {"queued change of a card never shown",
       at(Stage::Page,
          [](Forge& f) {
            // A valid last page: it starts at offset 1 and holds only the second card. The first
            // card was then never shown, so the proposal to park it is refused even though the
            // catalog contains it.
            f.page.offset = 1;
            f.page.cards.erase(f.page.cards.begin());
          }),
       std::pair{Stage::Queued, unoffered}},
      // Decisions: context.
      {"decision on an unadmitted proposal", at(Stage::Decision, [&](Forge& f) { f.decision.proposal = first; }),
       std::pair{Stage::Decision, integrity("unadmitted composition proposal")}},
      {"decision of another version", at(Stage::Decision, [](Forge& f) { f.decision.version = 2; }),
       std::pair{Stage::Decision, mismatch}},
      {"decision hiding its queued proposal", at(Stage::Decision, [](Forge& f) { f.decision.queued.reset(); }),
       std::pair{Stage::Decision, mismatch}},
      {"decision expecting a head", at(Stage::Decision, [&](Forge& f) { f.decision.expected_head = stranger; }),
       std::pair{Stage::Decision, mismatch}},
      {"decision by another actor", at(Stage::Decision, [&](Forge& f) { f.decision.actor = stranger; }),
       std::pair{Stage::Decision, mismatch}},
      {"decision under another policy",
       at(Stage::Decision, [&](Forge& f) { f.decision.policy = journal::put_policy(f.store(), 1).value(); }),
       std::pair{Stage::Decision, mismatch}},
      {"decision from another view", at(Stage::Decision, [&](Forge& f) { f.decision.before = *f.decision.after; }),
       std::pair{Stage::Decision, mismatch}},
      {"decision of another pin revision",
       at(Stage::Decision, [&](Forge& f) { f.decision.pin_revision = stranger; }),
       std::pair{Stage::Decision, mismatch}},
      {"decision naming pins the session lacks", at(Stage::Decision, [&](Forge& f) { f.decision.pins = stranger; }),
       std::pair{Stage::Decision, mismatch}},
      {"decision with an objective and no pins",
       at(Stage::Decision, [](Forge& f) { f.decision.objective_ref = "o"; }), std::pair{Stage::Decision, mismatch}},
      // Decisions: the queue.
      {"decision skipping the first queued proposal",
       at(Stage::Queued,
          [](Forge& f) {
            // A different reason gives this proposal its own address, so it is no duplicate and
            // takes the front of the queue. The decision answers the one behind it and is refused
            // for skipping.
            journal::Queued earlier{f.catalog_cid, f.actor, f.proposal};
            earlier.proposal.changes[0].reason = "an earlier one";
            ASSERT_TRUE(append_journal_record(f.session, rec::CompositionQueued{
                                                             journal::put_queued(f.store(), earlier).value()}));
          }),
       std::pair{Stage::Decision, integrity("queued proposal absent or reordered")}},
      {"submission differing from its queued proposal",
       at(Stage::Catalog,
          [](Forge& f) {
            // Only the queued copy gets the other reason; the submission keeps the original. The
            // two agree on the occurrence and action, which shows that the reason is part of the
            // comparison.
            f.queued_proposal = f.proposal;
            f.queued_proposal->changes[0].reason = "another reason";
          }),
       std::pair{Stage::Decision, integrity("queued proposal substituted")}},
      // Decisions: the harness's own verdict, which the decision must report.
      {"stale expected head",
       refusal([&](Forge& f) { f.proposal.expected_head = stranger; }, RefusalKind::Stale), std::nullopt},
      {"stale head reported as accepted", at(Stage::Catalog, [&](Forge& f) { f.proposal.expected_head = stranger; }),
       std::pair{Stage::Decision, misreported}},
      {"summarise, even after an invalid change",
       refusal(changes({{first, ChangeAction::Park, "r"},
                        {first, ChangeAction::Park, "r"},
                        {second, ChangeAction::Summarise, "r"}}),
               RefusalKind::Unsupported),
       std::nullopt},
      {"the same occurrence twice",
       refusal(changes({{first, ChangeAction::Park, "r"}, {first, ChangeAction::Include, "r"}}),
               RefusalKind::InvalidChange),
       std::nullopt},
      {"an occurrence outside the universe",
       refusal(unqueued(changes({{stranger, ChangeAction::Park, "r"}})), RefusalKind::InvalidChange), std::nullopt},
      {"a reason of white space", refusal(unqueued(changes({{first, ChangeAction::Park, "  "}})),
                                          RefusalKind::InvalidChange),
       std::nullopt},
      {"a reason past the bound", refusal(unqueued(changes({{first, ChangeAction::Park, too_long}})),
                                          RefusalKind::InvalidChange),
       std::nullopt},
      {"an inverse of no decision",
       refusal(unqueued([&](Forge& f) { f.proposal = {std::nullopt, {}, stranger}; }), RefusalKind::InvalidChange),
       std::nullopt},
      {"including what is shown", refusal(changes({{second, ChangeAction::Include, "r"}}), RefusalKind::NoProgress),
       std::nullopt},
      {"no changes at all", refusal(changes({}), RefusalKind::NoProgress), std::nullopt},
      {"parking the latest operator input", refusal(changes({{second, ChangeAction::Park, "r"}}),
                                                    RefusalKind::RequiredInput),
       std::nullopt},
      {"a budget below the selection",
       refusal([&](Forge& f) { f.catalog.policy = journal::put_policy(f.store(), 3).value(); }, RefusalKind::Capacity),
       std::nullopt},
      {"a budget one byte below the rendered view",
       refusal([&](Forge& f) {
         // decision.after is set by park_first(), so its size can be used this early. One byte
         // less gives Capacity, while the row that follows sets exactly the rendered size and is
         // accepted.
         f.catalog.policy = journal::put_policy(f.store(), f.rendered(*f.decision.after) - 1).value();
       }, RefusalKind::Capacity),
       std::nullopt},
      {"a budget of exactly the rendered view",
       at(Stage::Catalog,
          [&](Forge& f) { f.catalog.policy = journal::put_policy(f.store(), f.rendered(*f.decision.after)).value(); }),
       std::nullopt},
      {"a refusal of the wrong kind",
       [](Forge& f, Stage now) {
         // An empty change list makes the verdict NoProgress. Reporting Capacity is still a
         // refusal, but the cause has to match as well.
         if (now == Stage::Catalog) f.proposal.changes.clear();
         if (now == Stage::Decision) f.refuse(RefusalKind::Capacity);
       },
       std::pair{Stage::Decision, misreported}},
      {"a refusal misreporting its size",
       [](Forge& f, Stage now) {
         if (now == Stage::Catalog) f.proposal.changes.clear();
         if (now != Stage::Decision) return;
         // The size is raised after refuse() has computed it, so that the refusal is right in kind
         // and wrong by a single byte.
         f.refuse(RefusalKind::NoProgress);
         ++f.decision.bytes;
       },
       std::pair{Stage::Decision, misreported}},
      {"a refusal that changes the view",
       [](Forge& f, Stage now) {
         if (now == Stage::Catalog) f.proposal.changes.clear();
         if (now != Stage::Decision) return;
         // refuse() clears the after view, so it is saved first and put back. That leaves a
         // refusal with the right kind and size that still carries a view.
         const auto after = f.decision.after;
         f.refuse(RefusalKind::NoProgress);
         f.decision.after = after;
       },
       std::pair{Stage::Decision, misreported}},
      // Decisions: the accepted view.
      {"accepted without its view", at(Stage::Decision, [](Forge& f) { f.decision.after.reset(); }),
       std::pair{Stage::Decision, integrity("accepted decision lacks its projection")}},
      {"accepted another view",
       at(Stage::Decision,
          [](Forge& f) {
            // The elisions go along with the view, since nothing would be parked in it. The
            // refusal comes from comparing the view with the one the harness selects for itself.
            f.decision.after = f.decision.before;
            f.decision.elisions.clear();
          }),
       std::pair{Stage::Decision, candidate}},
      {"accepted view with a misreported size", at(Stage::Decision, [](Forge& f) { ++f.decision.bytes; }),
       std::pair{Stage::Decision, candidate}},
      {"accepted view reported as refused",
       at(Stage::Decision, [](Forge& f) { f.decision.outcome = DecisionOutcome::refused(RefusalKind::Stale); }),
       std::pair{Stage::Decision, candidate}},
      {"elision missing", at(Stage::Decision, [](Forge& f) { f.decision.elisions.clear(); }),
       std::pair{Stage::Decision, integrity("composition elision closure differs")}},
      {"elision of another occurrence", at(Stage::Decision, [&](Forge& f) { f.decision.elisions[0].occurrence = second; }),
       std::pair{Stage::Decision, unbound}},
      {"elision unit short of the occurrence",
       at(Stage::Decision, [&](Forge& f) { f.decision.elisions[0].unit = put_elision_unit(first, 1); }),
       std::pair{Stage::Decision, unbound}},
  };

  // Every row gets its own session, because an admitted record changes the state and a refused one
  // gives the session up.
  for (const Case& c : cases) {
    Session fresh = create_in_memory_session({}).value();
    std::swap(fresh, session);
    start(session);
    Forge f = park_first();
    f.tweak = c.tweak;
    auto ran = f.run();
    if (!c.refused) {
      EXPECT_TRUE(ran) << c.name << ": " << ran.error().second;
      EXPECT_FALSE(session.aborted()) << c.name;
      // EXPECT does not stop the row, so the head is compared only when the exchange ran. It must
      // be the decision for the rows that report a refusal too, since an admitted refusal also
      // becomes the composition head.
      if (ran) {
        EXPECT_EQ(session.composition().composition_head(), f.decision_cid) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(ran) << c.name;
    EXPECT_EQ(ran.error().first, c.refused->first) << c.name;
    EXPECT_EQ(ran.error().second, c.refused->second) << c.name;
    // A refusal on append gives the session up.
    EXPECT_TRUE(session.aborted()) << c.name;
  }
}

}  // namespace
}  // namespace sorv::harness
