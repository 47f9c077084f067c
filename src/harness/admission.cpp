#include "harness/admission.hpp"

#include "base/expected.hpp"
#include "harness/event_admission.hpp"
#include "harness/pins.hpp"
#include "harness/reply_admission.hpp"

#include <string>
#include <type_traits>
#include <variant>

namespace sorv::harness {

namespace {

namespace rec = journal::records;

// Whether a record moved what a model request may be built from.
enum class Revision : bool { Keep, Move };

using Admitted = std::expected<Revision, HarnessError>;

// One overload per record kind. A kind without one does not compile: its
// rules, or its place among the kinds not available yet, must be decided.

Admitted admit_kind(Session&, const rec::Run&) { return std::unexpected(HarnessError::integrity("nested run record")); }

Admitted admit_kind(Session& session, const rec::Observation& record) {
  SORV_TRY(admit_observation(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::Intervention& record) {
  SORV_TRY(admit_intervention(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::ToolOutput& record) {
  SORV_TRY(admit_tool_output(session, record));
  return Revision::Move;
}

Admitted admit_kind(Session& session, const rec::ModelMessage& record) {
  SORV_TRY(admit_model_message(session, record));
  return Revision::Move;
}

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

// A resume record attests the head it follows and the authority that resumed
// it; a hermetic run can never be resumed.
Admitted admit_kind(Session& session, const rec::Resume& record) {
  const SessionConfig& config = session.config();
  if (record.starting != session.head() || record.authority != config.authority || config.hermetic) {
    return std::unexpected(HarnessError::access("resume contract mismatch"));
  }
  return Revision::Keep;
}

template <typename R, typename... Kinds>
concept OneOf = (std::is_same_v<R, Kinds> || ...);

// The kinds whose rules this build does not hold yet.
template <typename R>
concept NotAvailableYet =
    OneOf<R, rec::CompositionQueued, rec::CompositionPage, rec::CompositionCatalog, rec::CompositionProposed,
          rec::Composition, rec::ToolBatch, rec::ToolCall, rec::Unit, rec::Packet, rec::Projection,
          rec::Request, rec::Retrieval>;

template <NotAvailableYet R>
Admitted admit_kind(Session&, const R&) {
  return std::unexpected(not_available_yet(std::string(R::kTag) + " admission"));
}

Admitted admit_record(Session& session, const journal::JournalRecord& record) {
  return std::visit([&session](const auto& r) { return admit_kind(session, r); }, record);
}

}  // namespace

HarnessError not_available_yet(std::string_view what) {
  std::string message(what);
  message += " is not available yet";
  return HarnessError::integrity(std::move(message));
}

std::expected<void, HarnessError> admit_journal_record(Session& session, const journal::JournalNode& node,
                                                       const Cid& cid) {
  const Revision revision = SORV_TRY(admit_record(session, node.payload));
  // The node under admission follows `head` (the caller guarantees it), so
  // `cid` is the Cid of that one-parent node: it was computed from the same
  // canonical bytes when the node was stored or fetched.
  if (revision == Revision::Move) session.composition().revise_context(cid);
  return {};
}

std::expected<std::vector<std::uint8_t>, HarnessError> check_request_commitment(
    Session& /*session*/, const journal::RequestRecord& /*request*/) {
  return std::unexpected(not_available_yet("request commitment check"));
}

}  // namespace sorv::harness
