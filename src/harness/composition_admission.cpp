/*
 * Checks each composition record against session state and stored objects before it may change the
 * session. A catalog is offered over the current view, pages of its cards are filed, proposals are
 * queued or arrive as model events, and a decision then closes a proposal. Most checks recompute
 * the expected value and compare it with the recorded one, so catalog pages and decisions are
 * replayed rather than believed. The offered catalogs are the shared gate: paging, queueing,
 * proposing and continuing all start from one. An ordinary "no" to a proposal is a RefusalKind,
 * while a HarnessError stops the admission itself.
 */
#include "harness/composition_admission.hpp"

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "frame/records.hpp"
#include "frame/strict_read.hpp"
#include "frame/units.hpp"
#include "harness/composition_view.hpp"
#include "harness/journal_admission.hpp"
#include "harness/message_selection.hpp"
#include "harness/render.hpp"
#include "harness/semantic_pins.hpp"
#include "harness/transcript.hpp"
#include "journal/pins.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sorv::harness {

namespace {

using journal::Catalog;
using journal::Decision;
using journal::Entry;
using journal::Projection;
using journal::RefusalKind;
using journal::Submission;

// The longest card preview, in Unicode scalar values.
constexpr std::size_t kPreviewScalars = 96;

// The limit counts bytes, not characters, and a text of exactly that many bytes passes.
bool bounded_text(std::string_view text) { return !text.empty() && text.size() <= kMaxProposalTextBytes; }

// A reason says something (not only white space) and is bounded.
bool acceptable_reason(std::string_view reason) {
  // Emptiness is judged on the trimmed text but length on the raw text, so a short reason padded
  // with spaces beyond the limit is still refused.
  return !base::trim_white_space(reason).empty() && reason.size() <= kMaxProposalTextBytes;
}

// Leaves out the entries and the schema: two views that list different occurrences can still have
// the same shape.
bool same_shape(const Projection& a, const Projection& b) {
  return a.renderer == b.renderer && a.field == b.field && a.template_ == b.template_;
}

// Keeps the order of the entries, which matters where the result is compared with the session
// transcript.
std::vector<Cid> events_of(std::span<const Entry> entries) {
  std::vector<Cid> out;
  out.reserve(entries.size());
  for (const Entry& entry : entries) out.push_back(entry.event);
  return out;
}

// Compares with the item's own equality, so an Entry must match as a whole entry; contains_event
// looks at the event alone.
template <typename Range, typename T>
bool has(const Range& items, const T& item) {
  return std::ranges::find(items, item) != items.end();
}

bool contains_event(std::span<const Entry> entries, const Cid& event) {
  return std::ranges::any_of(entries, [&event](const Entry& entry) { return entry.event == event; });
}

// The size of the rendered view as a whole, which is held against the policy budget and against
// the `bytes` a decision records.
std::expected<std::uint64_t, HarnessError> rendered_size(Session& session, const Projection& view) {
  return SORV_TRY(render_projection(view, session.store())).size();
}

// Takes two steps: the event body only names its material by Cid, and that material is loaded and
// parsed as the submission.
std::expected<Submission, HarnessError> load_submission(Session& session, const frame::EventNode& node) {
  const auto material = SORV_TRY(session.store().load_source(node.payload.payload));
  return SORV_TRY(journal::read_submission(material));
}

HarnessError invalid_catalog() { return HarnessError::integrity("invalid composition catalog"); }

}  // namespace

// Extends the universe of an already offered catalog with the entries the view gained since. With
// an old view [a, b], an old universe [a, b, c] and `before` = [a, b, d], the result is [a, b, c,
// d]: c stays on offer although it is out of view, and d is appended.
std::expected<journal::Projection, HarnessError> continue_catalog_universe(Session& session, const Cid& offered,
                                                                           const journal::Projection& before) {
  const Composition& composition = session.composition();
  if (!composition.offered_catalogs().contains(offered)) {
    return std::unexpected(HarnessError::access("offered catalog absent"));
  }
  const Catalog previous = SORV_TRY(journal::read_catalog(session.store(), offered));
  const std::optional<Cid> pins = SORV_TRY(current_pins_cid(session));
  // Pins must match by revision and by Cid, so a pin change since the catalog was offered ends the
  // continuation.
  if (previous.root != session.root() || previous.pin_revision != composition.pin_revision() || previous.pins != pins) {
    return std::unexpected(HarnessError::proposal("catalog pins changed"));
  }

  // The view the offered catalog was made over, or, once a decision on it
  // was accepted, that decision's view.
  Cid base;
  const auto& head = composition.composition_head();
  if (previous.expected_head == head) {
    base = previous.before;
  } else {
    // Without a head the lookup yields end(), so a catalog that expected a head fails here instead
    // of dereferencing an empty optional.
    const auto decided = head ? composition.compositions().find(*head) : composition.compositions().end();
    // The head may have moved only through an accepted decision on this very catalog; a decision
    // on another catalog breaks the chain.
    if (decided == composition.compositions().end() || decided->second.catalog != offered ||
        decided->second.outcome != journal::DecisionOutcome::accepted()) {
      return std::unexpected(HarnessError::proposal("catalog head changed"));
    }
    if (!decided->second.after) return std::unexpected(HarnessError::integrity("accepted view absent"));
    base = *decided->second.after;
  }
  const Projection was = SORV_TRY(check_composition_events(session, base));
  // The size test must come first: std::equal reads as many entries from `before` as `was` holds
  // and would run past the end of a shorter view.
  if (before.entries.size() < was.entries.size() ||
      !std::equal(was.entries.begin(), was.entries.end(), before.entries.begin())) {
    return std::unexpected(HarnessError::proposal("catalog view is not an append-only continuation"));
  }
  const Projection universe = SORV_TRY(check_composition_events(session, previous.universe));

  // Schema and shape come from the new view, but the old universe's entries come first. The order
  // matters because the caller compares the Cid of this projection.
  Projection result{before.schema, before.renderer, before.field, before.template_, universe.entries};
  std::set<Cid> present;
  for (const Entry& entry : result.entries) present.insert(entry.event);
  for (std::size_t i = was.entries.size(); i < before.entries.size(); ++i) {
    // Catches an appended entry that the old universe already holds, as well as one repeated
    // within the appended part. Either would put the same occurrence in the universe twice.
    if (!present.insert(before.entries[i].event).second) {
      return std::unexpected(HarnessError::integrity("continued occurrence repeated"));
    }
    result.entries.push_back(before.entries[i]);
  }
  return result;
}

// Recomputes the universe the catalog should have, matches its other fields with the session, and
// offers it only once every check has passed.
std::expected<void, HarnessError> admit_composition_catalog(Session& session,
                                                            const journal::records::CompositionCatalog& record) {
  SORV_TRY(ensure_batch_complete(session));
  RunStore& store = session.store();
  const Catalog catalog = SORV_TRY(journal::read_catalog(store, record.catalog));
  SORV_TRY(journal::read_composition_policy(store, catalog.policy));
  const Projection before = SORV_TRY(check_composition_events(session, catalog.before));
  const Projection universe = SORV_TRY(check_composition_events(session, catalog.universe));

  Cid expected_universe = catalog.before;
  // The universe has three possible origins: the continuation of an offered catalog, the universe
  // of the catalog behind the accepted view, or else just the `before` view. The first two keep
  // entries that are out of view available, so that a later proposal can include them again.
  if (catalog.offered) {
    const Projection continued = SORV_TRY(continue_catalog_universe(session, *catalog.offered, before));
    expected_universe = SORV_TRY(journal::projection_cid(continued));
  } else if (const Decision* accepted = find_accepted_view(session)) {
    const Cid accepted_catalog = accepted->catalog;
    expected_universe = SORV_TRY(journal::read_catalog(store, accepted_catalog)).universe;
  }

  const Composition& composition = session.composition();
  const auto& last_request = session.indexes().last_request();
  // A catalog is tied to the latest request, so none is admitted before the session has a request.
  if (catalog.run != session.run_id() || catalog.root != session.root() ||
      catalog.expected_head != composition.composition_head() || !last_request || catalog.request != *last_request) {
    return std::unexpected(invalid_catalog());
  }
  if (catalog.before != SORV_TRY(composition_base_view(session))) return std::unexpected(invalid_catalog());
  // The `before` view must list exactly the transcript's events in the same order, and the
  // catalog's own entry list must equal the universe's. A catalog with exactly max_catalog_entries
  // entries is still accepted.
  if (!session.indexes().projections().contains(catalog.before) || catalog.universe != expected_universe ||
      events_of(before.entries) != session.transcript() || catalog.entries != universe.entries ||
      catalog.entries.size() > session.config().max_catalog_entries ||
      catalog.context_revision != composition.context_revision() ||
      catalog.pin_revision != composition.pin_revision()) {
    return std::unexpected(invalid_catalog());
  }
  // A candidate view is built from the shape of `before` and entries of the universe, so the two
  // must agree on renderer, field and template.
  if (catalog.pins != SORV_TRY(current_pins_cid(session)) || !same_shape(before, universe)) {
    return std::unexpected(invalid_catalog());
  }
  // The Cid already matched; this compares the stored pins with the ones the session holds. If the
  // session holds none, the comparison fails too.
  if (catalog.pins) {
    const journal::Pins pins = SORV_TRY(journal::read_pins(store, *catalog.pins));
    if (composition.pins() != pins) return std::unexpected(HarnessError::integrity("catalog pin substitution"));
  }
  SORV_TRY(check_semantic_pins(session, before.entries));

  // From here on the catalog can be paged, queued against, proposed on and continued, since each
  // of those paths looks it up among the offered catalogs.
  session.composition().offer_catalog(record.catalog);
  return {};
}

// Builds the page from the catalog and the session alone, which lets admit_composition_page
// compare a recorded page with an independent result.
std::expected<journal::Page, HarnessError> rebuild_catalog_page(Session& session, const Cid& catalog,
                                                                std::uint64_t offset, std::uint64_t count) {
  if (!session.composition().offered_catalogs().contains(catalog)) {
    return std::unexpected(HarnessError::access("catalog outside session"));
  }
  const Catalog offered = SORV_TRY(journal::read_catalog(session.store(), catalog));
  const Projection before = SORV_TRY(check_composition_events(session, offered.before));
  const Projection universe = SORV_TRY(check_composition_events(session, offered.universe));
  const std::uint64_t size = universe.entries.size();
  // An offset equal to the size is already outside, so an empty universe has no valid page. A
  // count of zero is refused too, which also rules out a recorded page without cards.
  if (offset >= size || count == 0) {
    return std::unexpected(HarnessError::proposal("catalog offset outside inventory"));
  }
  // Messages and selection entries are made for the whole universe, so index i means the same
  // entry in all three lists, whatever the page's offset.
  const std::vector<json::Value> messages = SORV_TRY(load_entry_messages(session, universe.entries));
  const std::vector<SelectionEntry> selection =
      SORV_TRY(describe_selection_entries(session, messages, universe.entries));
  // Guards the sum against wrapping before clamping it. With 25 entries, offset 10 and count 10
  // the end is 20; with count 50 the sum 60 is clamped to 25.
  const std::uint64_t end =
      std::min(size, count > std::numeric_limits<std::uint64_t>::max() - offset ? size : offset + count);

  journal::Page page{catalog, offered.expected_head, offset, std::nullopt, {}};
  // Set only when entries remain, so the last page has no next offset.
  if (end < size) page.next_offset = end;
  for (std::uint64_t i = offset; i < end; ++i) {
    const Entry& entry = universe.entries[i];
    const std::string text = json::write(messages[i]);
    // The second field is true for an entry outside the catalog's `before` view. The preview is
    // cut by scalar values, so it does not split a multi-byte character.
    page.cards.push_back({entry.event.to_string(), !has(before.entries, entry), selection[i].protected_,
                          selection[i].bytes, std::string(base::scalar_prefix(text, kPreviewScalars))});
  }
  return page;
}

// Takes the catalog, offset and card count from the recorded page, rebuilds the page from them and
// requires the two to be equal. A changed preview, flag, head or next offset therefore fails.
std::expected<void, HarnessError> admit_composition_page(Session& session,
                                                         const journal::records::CompositionPage& record) {
  const journal::Page page = SORV_TRY(journal::read_catalog_page(session.store(), record.page));
  const HarnessError substituted = HarnessError::integrity("substituted catalog page");
  // Bounds the card count before it is used as the page length for the rebuild.
  if (page.cards.size() > session.config().max_catalog_entries) return std::unexpected(substituted);
  const journal::Page rebuilt = SORV_TRY(rebuild_catalog_page(session, page.catalog, page.offset, page.cards.size()));
  if (page != rebuilt) return std::unexpected(substituted);
  session.composition().file_page(page.catalog, record.page);
  return {};
}

// Admits a model's proposal as an event and records it, so that a later decision can refer to it.
std::expected<void, HarnessError> admit_composition_proposed(Session& session,
                                                             const journal::records::CompositionProposed& record) {
  SORV_TRY(ensure_batch_complete(session));
  frame::EventNode node = SORV_TRY(admit_record_event(session, record.event));
  const Submission submission = SORV_TRY(load_submission(session, node));
  RunStore& store = session.store();
  const journal::Actor actor = SORV_TRY(journal::read_actor_record(store, submission.actor));
  const Catalog catalog = SORV_TRY(journal::read_catalog(store, submission.catalog));
  const Projection view = SORV_TRY(check_composition_events(session, catalog.before));

  const frame::EventBody& body = node.payload;
  // These are the events of the catalog's `before` view, not of its wider universe.
  const std::vector<Cid> shown = events_of(view.entries);
  // The event must come from the model, be an observation, name no sources and have exactly the
  // shown events as parents. Parents are compared as a set, so their order does not matter.
  if (!session.composition().offered_catalogs().contains(submission.catalog) || !bounded_text(actor.model) ||
      body.origin != frame::Origin::Model || !bounded_text(actor.harness) || !body.sources.empty() ||
      body.kind.tag != frame::EventKindTag::Observation || node.parents != frame::CidSet(shown.begin(), shown.end())) {
    return std::unexpected(HarnessError::integrity("invalid composition proposal attribution"));
  }
  // Moves the node away, and `body` refers into it, so `body` must not be read after this line.
  session.indexes().admit(record.event, std::move(node));
  // admit_composition refuses a decision whose proposal is not recorded here.
  session.composition().record_proposal(record.event);
  return {};
}

// Queues a proposal the model made against an offered catalog, ahead of its submission;
// check_queued_submission later compares the submission with it.
std::expected<void, HarnessError> admit_composition_queued(Session& session,
                                                           const journal::records::CompositionQueued& record) {
  RunStore& store = session.store();
  const journal::Queued queued = SORV_TRY(journal::read_queued(store, record.queued));
  const Composition& composition = session.composition();
  const journal::Proposal& proposal = queued.proposal;
  // The same queued record cannot enter twice while it is still in the queue, and a proposal that
  // inverts an earlier decision cannot be queued at all.
  if (!composition.offered_catalogs().contains(queued.catalog) || has(composition.queued_proposals(), record.queued) ||
      !bounded_text(queued.actor.model) || !bounded_text(queued.actor.harness) ||
      proposal.changes.size() > session.config().max_catalog_entries || proposal.inverse) {
    return std::unexpected(HarnessError::proposal("invalid model composition proposal"));
  }

  // The occurrences the model was shown cards of.
  std::set<std::string, std::less<>> offered;
  // A catalog without filed pages leaves the set empty, so any change proposed on it fails below,
  // even if the occurrence is in the catalog.
  if (auto pages = composition.catalog_pages().find(queued.catalog); pages != composition.catalog_pages().end()) {
    for (const Cid& cid : pages->second) {
      const journal::Page page = SORV_TRY(journal::read_catalog_page(store, cid));
      if (page.catalog != queued.catalog) continue;
      for (const journal::Card& card : page.cards) offered.insert(card.cid);
    }
  }
  for (const journal::Change& change : proposal.changes) {
    // Cards carry the occurrence as text, so the Cid is converted before the lookup.
    if (!offered.contains(change.occurrence.to_string()) || !acceptable_reason(change.reason)) {
      return std::unexpected(HarnessError::proposal("proposal requires offered occurrences and bounded reasons"));
    }
  }
  session.composition().queue_proposal(record.queued);
  return {};
}

// Ties a submission that came from the queue to its queued original. A submission that names no
// queued record passes at once.
std::expected<void, HarnessError> check_queued_submission(Session& session, const journal::Submission& submission,
                                                          const journal::Catalog& catalog) {
  if (!submission.queued) return {};
  const auto& queue = session.composition().queued_proposals();
  // Only the front of the queue may be submitted, which keeps decisions in queue order.
  if (queue.empty() || queue.front() != *submission.queued) {
    return std::unexpected(HarnessError::integrity("queued proposal absent or reordered"));
  }
  RunStore& store = session.store();
  const journal::Queued queued = SORV_TRY(journal::read_queued(store, *submission.queued));
  const journal::Actor actor = SORV_TRY(journal::read_actor_record(store, submission.actor));
  // If the submission's catalog continues an earlier one, the proposal was queued on that earlier
  // catalog, so `offered` is the Cid to compare. Otherwise both must name the same catalog. The
  // expected head is left out here because it may differ between the two.
  if (queued.actor != actor || queued.proposal.changes != submission.proposal.changes ||
      queued.proposal.inverse != submission.proposal.inverse ||
      queued.catalog != catalog.offered.value_or(submission.catalog)) {
    return std::unexpected(HarnessError::integrity("queued proposal substituted"));
  }
  const Catalog queued_catalog = SORV_TRY(journal::read_catalog(store, queued.catalog));
  if (!catalog.offered) return {};
  // The head can move between queueing and submission, so each proposal is held to its own
  // catalog: the queued one to the earlier catalog's head, the submitted one to the continued
  // catalog's head.
  if (queued.proposal.expected_head != queued_catalog.expected_head ||
      submission.proposal.expected_head != catalog.expected_head) {
    return std::unexpected(HarnessError::integrity("queued expected head substituted"));
  }
  return {};
}

// Works out the verdict without changing the session: the candidate view, or the reason for
// refusal. The order of the checks is part of the result, because admit_composition compares the
// recorded refusal with the first one found here. Reordering them would reject decisions already
// recorded.
std::expected<ProposalVerdict, HarnessError> evaluate_proposal(Session& session, const journal::Catalog& catalog,
                                                               const journal::Submission& submission) {
  RunStore& store = session.store();
  const journal::Proposal& proposal = submission.proposal;
  const Projection universe = SORV_TRY(check_composition_events(session, catalog.universe));
  const Projection before = SORV_TRY(check_composition_events(session, catalog.before));
  const std::uint64_t budget = SORV_TRY(journal::read_composition_policy(store, catalog.policy));
  // The value is not used; the read makes unreadable pins an error rather than a verdict.
  if (catalog.pins) SORV_TRY(journal::read_pins(store, *catalog.pins));

  const Composition& composition = session.composition();
  const std::optional<Cid> pins = SORV_TRY(current_pins_cid(session));
  const auto& head = composition.composition_head();
  // Stale: the catalog was offered in another session state than this one.
  if (catalog.run != session.run_id() || catalog.root != session.root() ||
      catalog.context_revision != composition.context_revision() ||
      catalog.pin_revision != composition.pin_revision() || catalog.pins != pins || head != catalog.expected_head ||
      proposal.expected_head != catalog.expected_head) {
    return RefusalKind::Stale;
  }
  const Cid base = SORV_TRY(composition_base_view(session));
  const auto& last_request = session.indexes().last_request();
  // The view or the last request may have moved on even when the revisions agree, and that counts
  // as stale as well.
  if (catalog.before != base || !last_request || *last_request != catalog.request) return RefusalKind::Stale;

  // One Summarise change makes the whole proposal unsupported, and this is tested before the other
  // changes are looked at.
  if (std::ranges::any_of(proposal.changes,
                          [](const journal::Change& c) { return c.action == journal::ChangeAction::Summarise; })) {
    return RefusalKind::Unsupported;
  }

  Projection candidate = before;
  if (!proposal.inverse) {
    if (proposal.changes.size() > session.config().max_catalog_entries) return RefusalKind::InvalidChange;
    // Starts as the set of events in view; each change then adds to it or removes from it.
    std::set<Cid> included;
    for (const Entry& entry : before.entries) included.insert(entry.event);
    std::set<Cid> changed;
    for (const journal::Change& change : proposal.changes) {
      // An occurrence may be changed only once per proposal, so including and dropping the same
      // one is an invalid change, not a change without effect.
      if (!changed.insert(change.occurrence).second || !acceptable_reason(change.reason) ||
          !contains_event(universe.entries, change.occurrence)) {
        return RefusalKind::InvalidChange;
      }
      // Including what is already in view, or dropping what is not, refuses the whole proposal.
      if (change.action == journal::ChangeAction::Include) {
        if (!included.insert(change.occurrence).second) return RefusalKind::NoProgress;
      } else if (included.erase(change.occurrence) == 0) {
        return RefusalKind::NoProgress;
      }
    }
    // Rebuilt from the universe, so entries take the universe's order and not that of the changes.
    // With universe [a, b, c], view [a, c], b included and a dropped, the candidate is [b, c].
    candidate.entries.clear();
    for (const Entry& entry : universe.entries) {
      if (included.contains(entry.event)) candidate.entries.push_back(entry);
    }
  } else {
    const auto found = composition.compositions().find(*proposal.inverse);
    if (found == composition.compositions().end()) return RefusalKind::InvalidChange;
    const Decision& earlier = found->second;
    // An inverse may only undo the decision whose result is the current view, and only while root,
    // revisions, pins and policy are unchanged. It must carry no changes of its own.
    if (!proposal.changes.empty() || earlier.outcome != journal::DecisionOutcome::accepted() || !earlier.after ||
        *earlier.after != base || earlier.root != catalog.root ||
        earlier.context_revision != catalog.context_revision || earlier.pin_revision != catalog.pin_revision ||
        earlier.pins != catalog.pins || earlier.policy != catalog.policy) {
      return RefusalKind::Stale;
    }
    const Cid earlier_before = earlier.before;
    // Restores the earlier decision's `before` view as it was, instead of working out opposite
    // changes.
    candidate = SORV_TRY(check_composition_events(session, earlier_before));
  }

  // Also catches a proposal with an empty change list, whose rebuilt view equals the current one.
  if (candidate == before) return RefusalKind::NoProgress;
  // The other branch draws its entries from the universe, so this matters mainly for an inverse,
  // whose view was loaded separately. A mismatch is an integrity error, not a refusal.
  if (!same_shape(candidate, before) || !std::ranges::all_of(candidate.entries, [&universe](const Entry& entry) {
        return has(universe.entries, entry);
      })) {
    return std::unexpected(HarnessError::integrity("inverse projection is outside its original occurrence universe"));
  }

  const std::vector<json::Value> messages = SORV_TRY(load_entry_messages(session, universe.entries));
  const std::vector<SelectionEntry> selection =
      SORV_TRY(describe_selection_entries(session, messages, universe.entries));
  // Exceeding the budget and breaking a selection rule are ordinary refusals; any other error is
  // passed on as a failure.
  if (auto checked = check_selection(selection, events_of(candidate.entries), budget); !checked) {
    switch (checked.error().kind) {
      case HarnessErrorKind::Budget: return RefusalKind::Capacity;
      case HarnessErrorKind::Proposal: return RefusalKind::RequiredInput;
      default: return std::unexpected(std::move(checked.error()));
    }
  }
  // A second budget test, on the rendered view as a whole rather than on its separate entries. A
  // size equal to the budget passes.
  if (SORV_TRY(rendered_size(session, candidate)) > budget) return RefusalKind::Capacity;
  return candidate;
}

namespace {

// The elided entries of `before` that `after` drops, each bound to its
// recorded elision: the same occurrence, and a unit that seals exactly the
// entry's span of its material under the occurrence's root.
std::expected<std::vector<std::pair<Cid, frame::Derivation>>, HarnessError> check_elisions(Session& session,
                                                                                           const Decision& decision,
                                                                                           const Projection& before,
                                                                                           const Projection& after) {
  std::vector<const Entry*> elided;
  for (const Entry& entry : before.entries) {
    if (!contains_event(after.entries, entry.event)) elided.push_back(&entry);
  }
  // Checked before the loop because elisions are paired with dropped entries by index. They must
  // therefore be recorded in the order of the `before` view.
  if (elided.size() != decision.elisions.size()) {
    return std::unexpected(HarnessError::integrity("composition elision closure differs"));
  }
  RunStore& store = session.store();
  auto load = [&store](const Cid& cid) { return store.load_source(cid); };
  auto wrap = [](const frame::UnitReadError& error) {
    return error.integrity() ? HarnessError::integrity(error.display()) : base::pass_error<HarnessError>(error.store);
  };
  std::vector<std::pair<Cid, frame::Derivation>> units;
  for (std::size_t i = 0; i < elided.size(); ++i) {
    const journal::Elision& elision = decision.elisions[i];
    const Entry& entry = *elided[i];
    const frame::RawUnit recorded = SORV_TRY(frame::read_derivation(store, elision.unit, load, wrap));
    const auto material = SORV_TRY(store.load_source(entry.source));
    const Cid root = session.events().at(entry.event).payload.root;
    // Seals the entry's span afresh, so that the recorded unit can be compared by Cid with what it
    // should contain.
    auto sealed = frame::seal_elision(frame::UnitOp::Elide, material, entry.span.start, entry.span.end, root);
    if (!sealed) return std::unexpected(HarnessError::integrity(sealed.error().display()));
    const Cid recorded_cid = SORV_TRY(frame::unit_cid(recorded));
    const Cid sealed_cid = SORV_TRY(frame::unit_cid(*sealed));
    if (elision.occurrence != entry.event || recorded_cid != sealed_cid) {
      return std::unexpected(HarnessError::integrity("composition elision is not bound to its occurrence"));
    }
    units.emplace_back(elision.unit, recorded.derivation());
  }
  return units;
}

HarnessError context_mismatch() { return HarnessError::integrity("composition decision context mismatch"); }

}  // namespace

// Replays a decision: its proposal must be admitted, its context must match the session, and its
// outcome must equal the verdict computed anew. The session is changed only after the last check.
std::expected<void, HarnessError> admit_composition(Session& session, const journal::records::Composition& record) {
  SORV_TRY(ensure_batch_complete(session));
  RunStore& store = session.store();
  const Decision decision = SORV_TRY(journal::read_decision(store, record.decision));
  const Composition& composition = session.composition();
  if (!composition.proposals().contains(decision.proposal)) {
    return std::unexpected(HarnessError::integrity("unadmitted composition proposal"));
  }
  const frame::EventNode stored = SORV_TRY(frame::read_event_node(store, decision.proposal));
  const auto admitted = session.events().find(decision.proposal);
  if (admitted == session.events().end()) return std::unexpected(HarnessError::integrity("proposal event absent"));
  const auto stored_bytes = SORV_TRY(frame::encode_event_node(stored));
  const auto admitted_bytes = SORV_TRY(frame::encode_event_node(admitted->second));
  // Both copies are encoded again and compared by Cid, so any difference in their encoded content
  // shows.
  if (ipld::cid_of_bytes(ipld::Codec::DagCbor, stored_bytes) !=
      ipld::cid_of_bytes(ipld::Codec::DagCbor, admitted_bytes)) {
    return std::unexpected(HarnessError::integrity("proposal substitution"));
  }
  const Submission submission = SORV_TRY(load_submission(session, admitted->second));
  SORV_TRY(journal::read_actor_record(store, submission.actor));
  const Catalog catalog = SORV_TRY(journal::read_catalog(store, submission.catalog));

  if (decision.queued != submission.queued || decision.version != 1 || decision.run != session.run_id() ||
      decision.root != session.root() || decision.expected_head != composition.composition_head() ||
      decision.catalog != submission.catalog || decision.actor != submission.actor ||
      decision.policy != catalog.policy) {
    return std::unexpected(context_mismatch());
  }
  if (decision.before != SORV_TRY(composition_base_view(session))) return std::unexpected(context_mismatch());
  if (decision.context_revision != composition.context_revision() ||
      decision.pin_revision != composition.pin_revision()) {
    return std::unexpected(context_mismatch());
  }
  if (decision.pins != SORV_TRY(current_pins_cid(session))) return std::unexpected(context_mismatch());
  const auto& pins = composition.pins();
  const std::optional<std::string> objective = pins ? std::optional(pins->objective) : std::nullopt;
  // The objective must mirror the current pins and be absent without them. A proposal can be
  // decided only once.
  if (decision.objective_ref != objective ||
      std::ranges::any_of(composition.compositions(),
                          [&decision](const auto& decided) { return decided.second.proposal == decision.proposal; })) {
    return std::unexpected(context_mismatch());
  }

  SORV_TRY(check_queued_submission(session, submission, catalog));
  const ProposalVerdict verdict = SORV_TRY(evaluate_proposal(session, catalog, submission));
  const Projection before = SORV_TRY(check_composition_events(session, decision.before));

  std::vector<std::pair<Cid, frame::Derivation>> units;
  std::optional<Projection> after;
  if (const auto* refusal = std::get_if<RefusalKind>(&verdict)) {
    const HarnessError misreported = HarnessError::integrity("refusal mutated the view or misreported its cause");
    // A refusal must name the same cause as the replay, carry no new view and no elisions, and
    // record the size of the unchanged view.
    if (decision.outcome != journal::DecisionOutcome::refused(*refusal) || decision.after ||
        !decision.elisions.empty()) {
      return std::unexpected(misreported);
    }
    if (SORV_TRY(rendered_size(session, before)) != decision.bytes) return std::unexpected(misreported);
  } else {
    if (!decision.after) return std::unexpected(HarnessError::integrity("accepted decision lacks its projection"));
    after = SORV_TRY(check_composition_events(session, *decision.after));
    const HarnessError substituted = HarnessError::integrity("composition candidate or budget was substituted");
    // The stored view must equal the computed candidate, including the order of its entries.
    if (decision.outcome != journal::DecisionOutcome::accepted() || *after != std::get<Projection>(verdict)) {
      return std::unexpected(substituted);
    }
    if (SORV_TRY(rendered_size(session, *after)) != decision.bytes) return std::unexpected(substituted);
    units = SORV_TRY(check_elisions(session, decision, before, *after));
  }

  // Only an accepted decision replaces the conversation; a refusal leaves it as it was.
  if (after) {
    session.conversation().replace(events_of(after->entries), session.events());
    // admit_composition_catalog accepts a `before` view only if it is among these projections, so
    // a later catalog over this view depends on this step.
    session.indexes().record_projection(*decision.after);
    for (auto& [cid, derivation] : units) session.indexes().admit_unit(cid, std::move(derivation));
  }
  // Runs for refusals as well, so the decision is recorded whatever its outcome.
  session.composition().decide(record.decision, decision);
  return {};
}

}  // namespace sorv::harness
