/*
 * Checks a journal record against the session's rules and then brings the session's state up to
 * date. `admit_journal_record` sends the payload to the `admit_kind` overload for its type, which
 * returns an error or tells whether the context moved. Run, resume, projection and request records
 * are decided here; the other kinds go to the admission functions of their own areas. The last
 * part proves a request: `check_request_commitment` has `check_named_composition` follow what a
 * composition names, renders the projection again and compares the result with the committed
 * source. The session's head must still be the node before the one being admitted.
 */
#include "harness/journal_admission.hpp"

#include "base/bytes.hpp"
#include "base/expected.hpp"
#include "frame/strict_read.hpp"
#include "frame/units.hpp"
#include "harness/composition_admission.hpp"
#include "harness/composition_view.hpp"
#include "harness/event_admission.hpp"
#include "harness/message_projection.hpp"
#include "harness/render.hpp"
#include "harness/reply_admission.hpp"
#include "harness/retrieval.hpp"
#include "harness/semantic_pins.hpp"
#include "harness/tool_batch.hpp"
#include "harness/tool_calls.hpp"
#include "journal/catalog.hpp"
#include "journal/decision.hpp"
#include "journal/projection.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorv::harness {

namespace {

namespace rec = journal::records;

// Whether a record moved what a model request may be built from.
enum class Revision : bool { Keep, Move };

using Admitted = std::expected<Revision, HarnessError>;

// One overload per record kind. A kind without one does not compile.

Admitted admit_kind(Session&, const rec::Run&) { return std::unexpected(HarnessError::integrity("nested run record")); }

// `SORV_TRY` leaves the function with the error when a rule fails, so `Move` is reached only after
// success. The delegating overloads below share this shape.
Admitted admit_kind(Session& session, const rec::Observation& record) {
  SORV_TRY(admit_observation(session, record));
  return Revision::Move;
}

// Host messages come this way too, since they are journalled as interventions.
Admitted admit_kind(Session& session, const rec::Intervention& record) {
  SORV_TRY(admit_intervention(session, record));
  return Revision::Move;
}

// The output must have a tool name and the observed reply as its parent, so it cannot precede the
// first reply.
Admitted admit_kind(Session& session, const rec::ToolOutput& record) {
  SORV_TRY(admit_tool_output(session, record));
  return Revision::Move;
}

// A reply yields one model message at most; a second one for the same reply is refused.
Admitted admit_kind(Session& session, const rec::ModelMessage& record) {
  SORV_TRY(admit_model_message(session, record));
  return Revision::Move;
}

// An empty transcript is admitted as well, and moves the context like any other.
Admitted admit_kind(Session& session, const rec::Transcript& record) {
  SORV_TRY(admit_transcript(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::SemanticPins& record) {
  SORV_TRY(admit_semantic_pins(session, record.pins));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::Reply& record) {
  SORV_TRY(admit_reply(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::Verdict& record) {
  SORV_TRY(admit_verdict(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::Failure& record) {
  SORV_TRY(admit_failure(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::RequestIntervention& record) {
  SORV_TRY(admit_request_intervention(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::Outcome& record) {
  SORV_TRY(admit_outcome(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::ToolBatch& record) {
  SORV_TRY(admit_tool_batch(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::ToolCall& record) {
  SORV_TRY(admit_tool_call(session, record));
  return Revision::Move;
}

// A resume record attests the head it follows and the authority that resumed
// it; a hermetic run can never be resumed.
Admitted admit_kind(Session& session, const rec::Resume& record) {
  const SessionConfig& config = session.config();
  // The head is still the predecessor of this record, so a resume that names an older node fails.
  // After one transcript record, for example, the run's own Cid is no longer a valid starting
  // point.
  if (record.starting != session.head() || record.authority != config.authority || config.hermetic) {
    return std::unexpected(HarnessError::access("resume contract mismatch"));
  }
  return Revision::Keep;
}

// A projection names admitted occurrences with their own material, and
// renders; it then becomes what the turn shows. Restating the accepted view
// leaves the context where the composition put it.
Admitted admit_kind(Session& session, const rec::Projection& record) {
  const journal::Projection projection = SORV_TRY(journal::read_projection(session.store(), record.projection));
  for (const journal::Entry& entry : projection.entries) {
    // Having the event's block in the store is not enough; the event must have been admitted to
    // this session.
    auto admitted = session.events().find(entry.event);
    if (admitted == session.events().end()) {
      return std::unexpected(HarnessError::integrity("projection names unadmitted event"));
    }
    // An entry names both an event and a source. Without this comparison an entry could show other
    // material under the Cid of an admitted event.
    if (entry.source != admitted->second.payload.payload) {
      return std::unexpected(HarnessError::integrity("projection substituted an event's material"));
    }
  }
  // The rendered text is dropped; what counts is that rendering succeeds before the state below is
  // changed.
  SORV_TRY(render_projection(projection, session.store()));

  std::vector<Cid> shown;
  shown.reserve(projection.entries.size());
  // Copied one for one, so the shown list keeps the projection's order and any repeated entry.
  for (const journal::Entry& entry : projection.entries) shown.push_back(entry.event);
  session.conversation().show(std::move(shown));
  // From here on a request may name this projection, because request admission looks it up in this
  // index.
  session.indexes().record_projection(record.projection);

  const journal::Decision* view = find_accepted_view(session);
  // With an accepted view whose `after` is P, recording P keeps the revision and recording Q moves
  // it. With no accepted view it moves in either case.
  return view && view->after == record.projection ? Revision::Keep : Revision::Move;
}

// A request names a recorded projection, keeps the run's provider format and
// its composition binding, and its commitment is what that projection renders
// to. Made without a composition, it ends the accepted one and moves the
// context; made under one, it moves nothing.
Admitted admit_kind(Session& session, const rec::Request& record) {
  // Comes first, so an incomplete tool batch is reported before any fault in the request itself.
  SORV_TRY(ensure_batch_complete(session));
  const journal::RequestRecord request = SORV_TRY(journal::read_request_record(session.store(), record.request));
  const bool provider = request.format != kCompositionContextFormat;
  const auto& fixed = session.indexes().provider_format();
  // The format is empty until a provider request has fixed it, so the first such request may use
  // its own. After one with format A, a request with format B is refused.
  if (provider && fixed && *fixed != request.format) {
    return std::unexpected(HarnessError::access("provider format changed within the session"));
  }
  // The projection's record must come earlier in the journal; a block that is only in the store
  // does not count.
  if (!session.indexes().projections().contains(request.projection)) {
    return std::unexpected(HarnessError::integrity("request names an unrecorded projection"));
  }
  SORV_TRY(check_request_composition_binding(session, request));
  // The proven bytes are not needed here, only the fact that the proof succeeds.
  SORV_TRY(check_request_commitment(session, request));

  // State changes begin here. A check that can fail must stay above this line, or a refused
  // request would already have ended the accepted composition.
  if (!request.composition) session.composition().end_accepted_composition();
  // Stays empty for a composition context request, so recording that request does not fix the
  // run's provider format.
  std::optional<std::string> format;
  if (provider) format = request.format;
  session.indexes().record_request(record.request, std::move(format));
  return request.composition ? Revision::Keep : Revision::Move;
}

Admitted admit_kind(Session& session, const rec::Unit& record) {
  SORV_TRY(admit_unit_record(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::Packet& record) {
  SORV_TRY(admit_packet_record(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::Retrieval& record) {
  SORV_TRY(admit_retrieval_record(session, record));
  return Revision::Move;
}

// The composition exchange leaves the context where it is: only an accepted
// decision's view, carried by a later request, changes what the model sees.
Admitted admit_kind(Session& session, const rec::CompositionCatalog& record) {
  SORV_TRY(admit_composition_catalog(session, record));
  return Revision::Keep;
}

Admitted admit_kind(Session& session, const rec::CompositionPage& record) {
  SORV_TRY(admit_composition_page(session, record));
  return Revision::Keep;
}

Admitted admit_kind(Session& session, const rec::CompositionProposed& record) {
  SORV_TRY(admit_composition_proposed(session, record));
  return Revision::Keep;
}

Admitted admit_kind(Session& session, const rec::CompositionQueued& record) {
  SORV_TRY(admit_composition_queued(session, record));
  return Revision::Keep;
}

Admitted admit_kind(Session& session, const rec::Composition& record) {
  SORV_TRY(admit_composition(session, record));
  return Revision::Keep;
}

Admitted admit_record(Session& session, const journal::JournalRecord& record) {
  // The generic lambda is instantiated for every alternative of the variant, which is what turns a
  // missing overload into a compile error.
  return std::visit([&session](const auto& r) { return admit_kind(session, r); }, record);
}

}  // namespace

// The kind's own state changes come first, the context revision second. After a prompt and then a
// resume, the head is the resume's node while the revision is still the prompt's.
std::expected<void, HarnessError> admit_journal_record(Session& session, const journal::JournalNode& node,
                                                       const Cid& cid) {
  // A refusal returns from here, before the revision is touched.
  const Revision revision = SORV_TRY(admit_record(session, node.payload));
  // The node under admission follows `head` (the caller guarantees it), so
  // `cid` is the Cid of that one-parent node: it was computed from the same
  // canonical bytes when the node was stored or fetched.
  if (revision == Revision::Move) session.composition().revise_context(cid);
  return {};
}

namespace {

// One error for each way the decision itself can fail: its version, its outcome, a missing view or
// another view.
HarnessError different_composition() {
  return HarnessError::integrity("request names a refused or different composition");
}

// Proves that a projection can be read and rendered, and drops the text. Unlike the admission of a
// projection record, it neither shows nor indexes anything.
std::expected<void, HarnessError> read_and_render(Session& session, const Cid& projection) {
  const journal::Projection view = SORV_TRY(journal::read_projection(session.store(), projection));
  SORV_TRY(render_projection(view, session.store()));
  return {};
}

}  // namespace

// Starts at the decision and follows its references through the store, without consulting the
// session's indexes. The decision is settled first, then its attribution, then the queued and
// offered material, and last the references that only have to hold.
std::expected<void, HarnessError> check_named_composition(Session& session, const Cid& composition,
                                                          const Cid& projection) {
  RunStore& store = session.store();
  const journal::Decision decision = SORV_TRY(journal::read_decision(store, composition));
  // The view is tested for presence before it is dereferenced, so a decision without one is
  // refused like a decision with a different one.
  if (decision.version != 1 || decision.outcome != journal::DecisionOutcome::accepted() || !decision.after ||
      *decision.after != projection) {
    return std::unexpected(different_composition());
  }

  const journal::Catalog catalog = SORV_TRY(journal::read_catalog(store, decision.catalog));
  // The submission is the material of the proposal event, so it takes two loads: the event node,
  // then the source its payload names.
  const frame::EventNode proposal = SORV_TRY(frame::read_event_node(store, decision.proposal));
  const auto material = SORV_TRY(store.load_source(proposal.payload.payload));
  const journal::Submission submission = SORV_TRY(journal::read_submission(material));
  // The queue reference, catalog and actor are compared with the submission, but the policy with
  // the catalog. Two absent queue references count as equal; one absent and one present do not.
  if (submission.queued != decision.queued || submission.catalog != decision.catalog ||
      submission.actor != decision.actor || catalog.policy != decision.policy) {
    return std::unexpected(HarnessError::integrity("request composition attribution differs"));
  }

  if (submission.queued) {
    const journal::Queued queued = SORV_TRY(journal::read_queued(store, *submission.queued));
    // The queue record names its own catalog, so that catalog's views are rendered in addition to
    // those of the decision's catalog.
    const journal::Catalog queued_catalog = SORV_TRY(journal::read_catalog(store, queued.catalog));
    SORV_TRY(read_and_render(session, queued_catalog.before));
    SORV_TRY(read_and_render(session, queued_catalog.universe));
    const bool same_changes = queued.proposal.changes == submission.proposal.changes;
    // The submission holds the Cid of an actor record, while the queue record holds the actor
    // itself, so the record is read before the two can be compared.
    const journal::Actor actor = SORV_TRY(journal::read_actor_record(store, submission.actor));
    if (!same_changes || actor != queued.actor) {
      return std::unexpected(HarnessError::integrity("queued proposal differs from dispatched decision"));
    }
  }
  // Optional, and followed one step only: the offered catalog's own links are not pursued.
  if (catalog.offered) {
    const journal::Catalog offered = SORV_TRY(journal::read_catalog(store, *catalog.offered));
    SORV_TRY(read_and_render(session, offered.universe));
  }

  // From here on nothing is compared. The results are dropped, and a reference that cannot be read
  // or rendered ends the check with its own error.
  SORV_TRY(journal::read_actor_record(store, decision.actor));
  SORV_TRY(journal::read_composition_policy(store, decision.policy));
  // The `after` view is not rendered here; it equals `projection`, which
  // `check_request_commitment` renders itself.
  SORV_TRY(read_and_render(session, decision.before));
  SORV_TRY(read_and_render(session, catalog.universe));
  if (decision.pins) SORV_TRY(journal::read_pins(store, *decision.pins));
  auto load = [&store](const Cid& cid) { return store.load_source(cid); };
  // An integrity fault keeps its text as an Integrity error; any other failure carries the store's
  // error onward.
  auto wrap = [](const frame::UnitReadError& error) {
    return error.integrity() ? HarnessError::integrity(error.display()) : base::pass_error<HarnessError>(error.store);
  };
  // A decision without elisions passes straight through; otherwise the first unit that fails ends
  // the check.
  for (const journal::Elision& elision : decision.elisions) {
    SORV_TRY(frame::read_derivation(store, elision.unit, load, wrap));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, HarnessError> check_request_commitment(Session& session,
                                                                                const journal::RequestRecord& request) {
  // A request without a composition skips this proof. With one, a refusal of the composition is
  // reported before any difference in the commitment.
  if (request.composition) SORV_TRY(check_named_composition(session, *request.composition, request.projection));

  RunStore& store = session.store();
  const journal::Projection projection = SORV_TRY(journal::read_projection(store, request.projection));
  const std::string rendered = SORV_TRY(render_projection(projection, store));
  // A view into `rendered`, which must therefore stay alive and unchanged until the last
  // comparison.
  const std::span<const std::uint8_t> bytes = base::bytes_of(rendered);
  // The Cid is computed from the fresh rendering, so a single differing byte is refused before the
  // source is loaded.
  if (request.commitment != ipld::cid_of_bytes(ipld::Codec::Raw, bytes)) {
    return std::unexpected(HarnessError::integrity("request replay differs from dispatch commitment"));
  }
  // The named source must hold those bytes; a store that cannot read it says
  // so in its own words.
  std::vector<std::uint8_t> committed = SORV_TRY(store.load_source(request.commitment));
  if (!std::ranges::equal(committed, bytes)) {
    return std::unexpected(HarnessError::integrity("request replay differs from dispatch commitment"));
  }
  // The caller gets the bytes held by the store, now known to equal the rendering.
  return committed;
}

}  // namespace sorv::harness
