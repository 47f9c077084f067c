/*
 * Exercises the accepted-view lookups and the occurrence check on an in-memory session. The
 * fixture records events, builds two projections over them, and files a hand-made decision as
 * accepted through test access to the session. Tests then move the context, root or pins and see
 * which requests stay bound, which are refused and where the base view comes from. Order matters:
 * a decision copies the session's root and revisions when it is accepted, so whatever is recorded
 * afterwards can end its view.
 */
#include "harness/composition_view.hpp"

#include "harness/event_admission.hpp"
#include "harness/semantic_pins.hpp"
#include "harness/session_test_support.hpp"
#include "harness/transcript.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

namespace rec = journal::records;
using journal::Decision;
using journal::Entry;
using journal::Projection;
using testing::bytes_of;
using testing::record_intervention;
using testing::record_prompt;
using testing::SessionAccess;

// These build expected errors with the factories the checks use, so a comparison covers a whole
// error value instead of only a failure.
HarnessError integrity(std::string text) { return HarnessError::integrity(std::move(text)); }
HarnessError proposal(std::string text) { return HarnessError::proposal(std::string(text)); }

// Holds a session with two admitted events and two renderable projections: `view` shows the prompt
// alone, `other_view` the prompt and the note. Nothing is accepted at the start, so each test
// chooses when to call `accept`.
class CompositionViewTest : public ::testing::Test {
 protected:
  CompositionViewTest() : session(create_in_memory_session({}).value()) {
    prompt = record_prompt(session, "fix the parser").value();
    note = record_intervention(session, "tests fail", prompt).value();
    const Cid objective = record_prompt(session, "objective").value();
    // Pinned before any test accepts a decision, because a pin snapshot clears the accepted
    // composition. EXPECT is used since a constructor cannot use the ASSERT macros, which return
    // from the function.
    EXPECT_TRUE(append_journal_record(session, rec::SemanticPins{{"o", {{journal::PinKind::Objective, objective}}}}));
    view = put_view({complete(prompt)});
    other_view = put_view({complete(prompt), complete(note)});
  }

  // The whole material of an admitted event, under the role it shows.
  Entry complete(const Cid& event) {
    // Works only for an admitted event; an entry for any other event has to be built by hand.
    const Cid source = session.events().at(event).payload.payload;
    const auto material = session.store().load_source(source).value();
    const std::string role(message_role(parse_material(material).value()));
    return Entry{event, source, role, {0, material.size()}};
  }
  Cid put_view(std::vector<Entry> entries) {
    // The message array is empty because rendering refuses a template that already has messages in
    // it.
    const Cid templ = session.store().put_source(bytes_of(R"({"messages":[]})")).value();
    return journal::put_projection(session.store(), Projection{1, "json-messages-v1", "messages", templ, entries})
        .value();
  }

  // A decision made under the session's current root and revisions, showing
  // `after`; filed under a Cid of its own and accepted.
  Cid accept(std::optional<Cid> after) {
    Decision decision;
    decision.run = session.run_id();
    decision.root = session.root();
    decision.context_revision = session.context_revision();
    decision.pin_revision = session.composition().pin_revision();
    decision.pins = current_pins_cid(session).value();
    // Filler: the view checks read only the root, the two revisions and `after`, so any Cid serves
    // for these fields.
    decision.catalog = decision.proposal = decision.actor = decision.policy = decision.before = session.run_id();
    decision.after = after;
    // Computed once all the fields are set, so that the Cid stands for the finished decision,
    // including its `after`.
    const Cid cid = journal::decision_cid(decision).value();
    SessionAccess::put_decision(session, cid, decision);
    SessionAccess::set_accepted_composition(session, cid);
    return cid;
  }

  // A record that moves the context revision but keeps root and pins.
  void move_context() { ASSERT_TRUE(testing::record_transcript(session, {prompt})); }

  Session session;
  // These refer to content of the current `session`; a test that replaces the session must rebuild
  // the ones it goes on to use.
  Cid prompt, note, view, other_view;
};

// With nothing accepted, a request is valid only when it names no composition. Naming one is a
// binding mismatch even though the projection itself is fine.
TEST_F(CompositionViewTest, NoAcceptedCompositionBindsNothing) {
  EXPECT_EQ(find_accepted_view(session), nullptr);
  EXPECT_EQ(check_request_composition(session, view).value(), std::nullopt);
  // The binding check reads only the composition and the projection, so the view's Cid can stand
  // in for the third field.
  EXPECT_TRUE(check_request_composition_binding(session, {std::nullopt, view, view, "openai"}));
  EXPECT_EQ(check_request_composition_binding(session, {view, view, view, "openai"}).error(),
            integrity("request composition binding mismatch"));

  // An accepted Cid that names no admitted decision yields nothing either.
  SessionAccess::set_accepted_composition(session, view);
  EXPECT_EQ(find_accepted_view(session), nullptr);
  EXPECT_EQ(check_request_composition(session, view).value(), std::nullopt);
}

// While the view is in force, a request must both carry its projection and name its composition.
// Leaving out the composition is an Integrity mismatch, whereas carrying another projection is
// already refused as a Proposal error before the two compositions are compared.
TEST_F(CompositionViewTest, AcceptedViewBindsRequestsThatCarryIt) {
  const Cid accepted = accept(view);
  ASSERT_NE(find_accepted_view(session), nullptr);
  EXPECT_EQ(find_accepted_view(session)->after, view);
  EXPECT_EQ(check_request_composition(session, view).value(), accepted);
  EXPECT_EQ(check_request_composition(session, other_view).error(),
            proposal("request differs from accepted composition"));
  EXPECT_TRUE(check_request_composition_binding(session, {accepted, view, view, "openai"}));
  EXPECT_EQ(check_request_composition_binding(session, {std::nullopt, view, view, "openai"}).error(),
            integrity("request composition binding mismatch"));
  // The view's own refusal passes through the binding check unchanged.
  EXPECT_EQ(check_request_composition_binding(session, {accepted, other_view, view, "openai"}).error(),
            proposal("request differs from accepted composition"));
  EXPECT_EQ(composition_base_view(session).value(), view);
}

// A decision that holds but has no `after` still blocks: no projection can equal it, and the base
// view reports an error rather than turning to the last request.
TEST_F(CompositionViewTest, AcceptedDecisionWithoutAView) {
  accept(std::nullopt);
  EXPECT_EQ(check_request_composition(session, view).error(), proposal("request differs from accepted composition"));
  EXPECT_EQ(composition_base_view(session).error(), integrity("accepted composition has no view"));
}

// Once only the context has moved, the strict lookup finds nothing, yet `view` stays bound through
// the comparison that skips the context revision. `other_view` changes from refused to unbound, so
// a request carrying it must now name no composition.
TEST_F(CompositionViewTest, MovedContextStillBindsTheAcceptedProjection) {
  const Cid accepted = accept(view);
  move_context();
  EXPECT_EQ(find_accepted_view(session), nullptr);
  EXPECT_EQ(check_request_composition(session, view).value(), accepted);
  EXPECT_EQ(check_request_composition(session, other_view).value(), std::nullopt);
  EXPECT_TRUE(check_request_composition_binding(session, {accepted, view, view, "openai"}));
  EXPECT_TRUE(check_request_composition_binding(session, {std::nullopt, other_view, view, "openai"}));
}

// Each case accepts a view, checks that it is in force, applies its change and expects both the
// lookup and the request binding to come back empty.
TEST_F(CompositionViewTest, NewRootOrPinsEndTheView) {
  const struct {
    const char* name;
    // Returns void so that the lambdas can use ASSERT macros. A failed one leaves only the lambda,
    // and the loop still runs its expectations.
    std::function<void(Session&)> change;
  } kCases[] = {
      {"new root", [](Session& s) { ASSERT_TRUE(record_prompt(s, "next turn")); }},
      // A snapshot drops the accepted composition itself; naming it again by
      // hand shows that the new pin revision alone ends the view as well.
      {"new pins",
       [](Session& s) {
         // Copied by value, because the append below clears the session's own.
         const auto accepted = s.composition().accepted_composition();
         const Cid objective = record_prompt(s, "new objective").value();
         const Cid root = s.root();
         ASSERT_TRUE(append_journal_record(s, rec::SemanticPins{{"n", {{journal::PinKind::Objective, objective}}}}));
         EXPECT_EQ(s.composition().accepted_composition(), std::nullopt);
         SessionAccess::set_accepted_composition(s, accepted);
         ASSERT_EQ(s.root(), root);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Session fresh = create_in_memory_session({}).value();
    // Each case starts from a new session, so an earlier case's records and acceptance cannot leak
    // in. The old session goes into `fresh` and dies with this iteration, which is why `prompt`
    // and `view` are made again below.
    std::swap(fresh, session);
    prompt = record_prompt(session, "fix the parser").value();
    view = put_view({complete(prompt)});
    accept(view);
    ASSERT_NE(find_accepted_view(session), nullptr);
    c.change(session);
    EXPECT_EQ(find_accepted_view(session), nullptr);
    // The binding that outlives a moved context also requires equal root and pin revision, so
    // carrying the same projection is not enough here.
    EXPECT_EQ(check_request_composition(session, view).value(), std::nullopt);
  }
}

// Walks through the fallback in stages: no request at all, a recorded request, an accepted view
// that has lapsed, and a request that cannot be read.
TEST_F(CompositionViewTest, BaseViewFallsBackToTheLastRequest) {
  EXPECT_EQ(composition_base_view(session).error(), proposal("composition requires a recorded request"));
  const Cid bytes = session.store().put_source(bytes_of(R"({"messages":[]})")).value();
  const Cid request = journal::put_request_record(session.store(), {std::nullopt, other_view, bytes, "openai"}).value();
  SessionAccess::set_last_request(session, request);
  EXPECT_EQ(composition_base_view(session).value(), other_view);

  // A view no longer in force falls back as well.
  accept(view);
  move_context();
  // Gives `other_view` from the request, not the `view` accepted just above, because the context
  // moved after the acceptance.
  EXPECT_EQ(composition_base_view(session).value(), other_view);

  // Read errors pass through with their own kind.
  const Cid missing = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("no such request"));
  // The accepted view is still out of force here, so the lookup reaches this unreadable request.
  SessionAccess::set_last_request(session, missing);
  auto refused = composition_base_view(session);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HarnessErrorKind::Storage);
}

// Every case stores its projection successfully; it is the check on reading it back that accepts
// or refuses. The refused cases change one property each, so the expected text shows which rule
// stopped them.
TEST_F(CompositionViewTest, ComposedViewsShowWholeAdmittedOccurrencesOnce) {
  // The Cid of bytes that are never stored, used first as an unadmitted event and later as an
  // unreadable projection.
  const Cid absent = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("never admitted"));
  const Cid note_source = session.events().at(note).payload.payload;
  // The two span helpers take the entry by value and move one end by a single byte, the smallest
  // change that makes an occurrence incomplete.
  auto shortened = [](Entry entry) {
    --entry.span.end;
    return entry;
  };
  auto offset = [](Entry entry) {
    ++entry.span.start;
    return entry;
  };
  // Keeps the prompt's event and span but points at the note's material. The source comparison
  // comes before the span check, so this is reported as a substitution whatever the two lengths
  // are.
  auto relabelled_source = [&](Entry entry) {
    entry.source = note_source;
    return entry;
  };
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::optional<HarnessError> error;
  } kCases[] = {
      {"no entries", {}, std::nullopt},
      {"whole occurrences", {complete(prompt), complete(note)}, std::nullopt},
      {"unadmitted event",
       {complete(prompt), Entry{absent, note_source, "user", {0, 1}}},
       integrity("composition source is not admitted")},
      {"repeated occurrence",
       {complete(prompt), complete(note), complete(prompt)},
       integrity("composition substitutes or repeats an occurrence")},
      {"another event's material",
       {relabelled_source(complete(prompt))},
       integrity("composition substitutes or repeats an occurrence")},
      {"part of the material",
       {complete(prompt), shortened(complete(note))},
       integrity("composition requires complete message occurrences")},
      {"material from its second byte",
       {offset(complete(note))},
       integrity("composition requires complete message occurrences")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Cid projection = put_view(c.entries);
    auto checked = check_composition_events(session, projection);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      ASSERT_TRUE(checked) << checked.error();
      // A successful check hands back the entries unchanged and in their stored order.
      EXPECT_EQ(checked->entries, c.entries);
    }
  }
  // A view must render: a template whose message array is not empty does not.
  const Cid full_template = session.store().put_source(bytes_of(R"({"messages":[1]})")).value();
  // Its single entry is whole and admitted, so it passes the per-entry checks and only the final
  // rendering can refuse it.
  const Cid unrenderable =
      journal::put_projection(session.store(),
                              Projection{1, "json-messages-v1", "messages", full_template, {complete(prompt)}})
          .value();
  EXPECT_EQ(check_composition_events(session, unrenderable).error(),
            integrity("request template must contain an empty message array"));
  // The projection itself must be readable.
  EXPECT_EQ(check_composition_events(session, absent).error().kind, HarnessErrorKind::Storage);
  // Refusals come back as values; after all of the failures above the session is still usable.
  EXPECT_FALSE(session.aborted());
}

}  // namespace
}  // namespace sorv::harness
