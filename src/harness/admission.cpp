#include "harness/admission.hpp"

#include "harness/event_admission.hpp"

#include <string>
#include <type_traits>
#include <variant>

namespace sorv::harness {

namespace {

namespace rec = journal::records;

// Whether a record moved what a model request may be built from.
enum class Revision : bool { Keep, Move };

using Admitted = std::expected<Revision, HarnessError>;

Admitted moved(std::expected<void, HarnessError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return Revision::Move;
}

// A resume record attests the head it follows and the authority that resumed
// it; a hermetic run can never be resumed.
Admitted admit_resume(const Session& session, const rec::Resume& record) {
  if (record.starting != session.head || record.authority != session.config.authority || session.config.hermetic) {
    return std::unexpected(HarnessError::access("resume contract mismatch"));
  }
  return Revision::Keep;
}

Admitted admit_record(Session& session, const journal::JournalRecord& record) {
  return std::visit(
      [&session]<typename R>(const R& r) -> Admitted {
        if constexpr (std::is_same_v<R, rec::Run>) {
          return std::unexpected(HarnessError::integrity("nested run record"));
        } else if constexpr (std::is_same_v<R, rec::Observation>) {
          return moved(admit_observation(session, r));
        } else if constexpr (std::is_same_v<R, rec::Intervention>) {
          return moved(admit_intervention(session, r));
        } else if constexpr (std::is_same_v<R, rec::ToolOutput>) {
          return moved(admit_tool_output(session, r));
        } else if constexpr (std::is_same_v<R, rec::ModelMessage>) {
          return moved(admit_model_message(session, r));
        } else if constexpr (std::is_same_v<R, rec::Transcript>) {
          return moved(admit_transcript(session, r));
        } else if constexpr (std::is_same_v<R, rec::Resume>) {
          return admit_resume(session, r);
        } else {
          // Composition, pin, unit, packet, reply, verdict, failure, outcome,
          // request intervention, tool batch, tool call, projection, request
          // and retrieval records.
          return std::unexpected(not_available_yet(std::string(R::kTag) + " admission"));
        }
      },
      record);
}

}  // namespace

HarnessError not_available_yet(std::string_view what) {
  std::string message(what);
  message += " is not available yet";
  return HarnessError::integrity(std::move(message));
}

std::expected<void, HarnessError> admit_journal_record(Session& session, const journal::JournalNode& node,
                                                       const Cid& cid) {
  auto admitted = admit_record(session, node.payload);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // The node under admission follows `head` (the caller guarantees it), so
  // `cid` is the Cid of that one-parent node: it was computed from the same
  // canonical bytes when the node was stored or fetched.
  if (*admitted == Revision::Move) session.context_revision = cid;
  return {};
}

std::expected<std::vector<std::uint8_t>, HarnessError> check_request_commitment(
    Session& /*session*/, const journal::RequestRecord& /*request*/) {
  return std::unexpected(not_available_yet("request commitment check"));
}

}  // namespace sorv::harness
