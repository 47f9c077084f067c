/*
 * Puts a model's answer, and the harness's judgement of it, into the session's journal. The record
 * functions share one path: test the session's state, have admit_event make the event, then append
 * a record that names it. record_reply works out its parents from the request's stored projection,
 * while the others use the reply itself as parent. A reply comes first, may gain a model message
 * while pending, and is then closed by a verdict, a failure or an outcome; an outcome may also
 * follow the other two.
 */
#include "harness/replies.hpp"

#include "base/bytes.hpp"
#include "base/expected.hpp"
#include "harness/host_messages.hpp"
#include "journal/journal_json.hpp"
#include "journal/projection.hpp"
#include "journal/request_record.hpp"

namespace sorv::harness {

namespace {

using base::bytes_of;
using frame::EventKind;
using frame::EventKindTag;
using frame::Origin;
namespace rec = journal::records;

}  // namespace

// The quotes are added by hand with no escaping, so the result is valid JSON only while verdict
// names hold no quote, backslash or control character.
std::string verdict_text(frame::ReplyVerdict verdict) { return "\"" + std::string(frame::name_of(verdict)) + "\""; }

std::expected<Cid, HarnessError> record_reply(Session& session, const Cid& request,
                                              std::span<const std::uint8_t> bytes) {
  if (!session.requests().contains(request)) {
    return std::unexpected(HarnessError::access("reply has no admitted request"));
  }
  // Parents are read back from what the request stored, so a caller cannot pass a list that
  // differs from it.
  const journal::RequestRecord record = SORV_TRY(journal::read_request_record(session.store(), request));
  const journal::Projection projection = SORV_TRY(journal::read_projection(session.store(), record.projection));
  // The set folds repeats: a projection listing one prompt twice yields a single parent.
  frame::CidSet shown;
  for (const journal::Entry& entry : projection.entries) shown.insert(entry.event);
  const Cid event = SORV_TRY(admit_event(session, Origin::Model, EventKind::observation(), bytes, shown, {}, 0));
  SORV_TRY(append_journal_record(session, rec::Reply{event, request}));
  return event;
}

std::expected<Cid, HarnessError> record_model_message(Session& session, const Cid& reply, std::string_view text) {
  // Being pending is not enough of a test, because a reply stays pending after its first model
  // message; the second condition stops another one.
  if (!session.replies().contains(reply) || session.conversation().model_messages().contains(reply)) {
    return std::unexpected(HarnessError::integrity("model text requires an unadjudicated reply"));
  }
  const std::string message = chat_message("assistant", text);
  const Cid event =
      SORV_TRY(admit_event(session, Origin::Model, EventKind::observation(), bytes_of(message), {reply}, {}, 0));
  SORV_TRY(append_journal_record(session, rec::ModelMessage{event, reply}));
  return event;
}

std::expected<void, HarnessError> record_verdict(Session& session, const Cid& reply, frame::ReplyVerdict verdict) {
  if (!session.replies().contains(reply)) {
    return std::unexpected(HarnessError::integrity("verdict requires an unadjudicated observation"));
  }
  const std::string payload = verdict_text(verdict);
  const Cid event = SORV_TRY(
      admit_event(session, Origin::Harness, EventKind::verdict_of(verdict), bytes_of(payload), {reply}, {reply}, 1));
  SORV_TRY(append_journal_record(session, rec::Verdict{event, reply, verdict}));
  return {};
}

std::expected<void, HarnessError> record_failure(Session& session, const Cid& reply, std::string_view error) {
  if (!session.replies().contains(reply)) {
    return std::unexpected(HarnessError::integrity("failure requires an unadjudicated observation"));
  }
  // Unlike a verdict, a failure names the reply as parent but leaves the sources empty.
  const Cid event =
      SORV_TRY(admit_event(session, Origin::Harness, EventKind::intervention(), bytes_of(error), {reply}, {}, 1));
  SORV_TRY(append_journal_record(session, rec::Failure{event, reply}));
  return {};
}

std::expected<void, HarnessError> record_outcome(Session& session, const Cid& reply, std::string_view outcome,
                                                 std::string_view delivered) {
  auto control = journal::parse_turn_disposition(outcome);
  if (!control) return std::unexpected(HarnessError::integrity(control.error().display()));
  // The parser accepts this name as a valid disposition, so it needs its own refusal here.
  if (*control == journal::TurnDisposition::ToolDispatch) {
    return std::unexpected(HarnessError::integrity("tool dispatch requires normalized call records"));
  }
  // The lookup goes through events rather than pending replies, because a verdict has usually
  // taken the reply off the pending set by now.
  auto found = session.events().find(reply);
  if (found == session.events().end()) return std::unexpected(HarnessError::integrity("outcome observation is absent"));
  const frame::EventBody& body = found->second.payload;
  if (body.kind.tag != EventKindTag::Observation || body.origin != Origin::Model) {
    return std::unexpected(HarnessError::integrity("outcome must name a model observation"));
  }
  const std::string message = chat_message("assistant", delivered);
  const Cid event = SORV_TRY(
      admit_event(session, Origin::Harness, EventKind::intervention(), bytes_of(message), {reply}, {reply}, 1));
  SORV_TRY(append_journal_record(session, rec::Outcome{event, reply, *control}));
  return {};
}

}  // namespace sorv::harness
