/*
 * Moves the slot of one tool call from state to state by writing journal records, and decides
 * whether such a record may take effect. An operation copies out the slot, refuses what does not
 * fit its state, admits the event the step needs, if it needs one, and then appends a record
 * naming that event. Admission goes the other way: admit_tool_call picks an overload by the type
 * of the change, which works out what the record should say, compares, and then updates the event
 * index, the slot table and the conversation. The operations leave the slot itself alone, so a
 * move takes effect in admission.
 */
#include "harness/tool_calls.hpp"

#include "base/bytes.hpp"
#include "base/expected.hpp"
#include "harness/event_admission.hpp"
#include "harness/journal_admission.hpp"
#include "harness/tool_checks.hpp"
#include "harness/transcript.hpp"
#include "journal/journal_json.hpp"

#include <utility>
#include <variant>

namespace sorv::harness {

namespace {

namespace changes = journal::changes;
using frame::EventKind;
using frame::EventKindTag;
using frame::Origin;
using journal::ExecutionOutcome;
using journal::ToolCallState;
using journal::ToolReturnKind;

HarnessError integrity(const char* message) { return HarnessError::integrity(message); }

// Past its checks, an operation that fails to admit its event or append its
// record leaves the session aborted: the host may already have acted.
template <typename T>
std::expected<T, HarnessError> or_abort(Session& session, std::expected<T, HarnessError> result) {
  if (!result) abort_session(session);
  // The result goes back unchanged, so the caller sees the error that caused the abort and not a
  // general one.
  return result;
}

// The last step of each operation that writes. The appended record is admitted by admit_tool_call,
// so a refusal there comes back through or_abort and aborts the session; the operations therefore
// check the same conditions before they get here.
std::expected<Cid, HarnessError> append_change(Session& session, const Cid& invocation,
                                               journal::ToolCallChange change) {
  return or_abort(session, append_journal_record(session, journal::records::ToolCall{invocation, std::move(change)}));
}

// Stores the envelope as JSON text and admits it as the event that closes a slot. admit_closing
// parses these bytes back and judges the parsed value, not the one passed here.
std::expected<Cid, HarnessError> admit_envelope_event(Session& session, Origin origin, const EventKind& kind,
                                                      const json::Value& envelope, const frame::CidSet& parents,
                                                      const frame::CidSet& sources, std::uint32_t depth) {
  const std::string payload = json::write(envelope);
  return or_abort(session, admit_event(session, origin, kind, base::bytes_of(payload), parents, sources, depth));
}

// Whether a recorded execution outcome can stand beside a return kind. TimedOut with Failed
// agrees, Denied with Observed agrees, TimedOut with Observed does not. Host and Retrieval returns
// agree with a missing outcome and with none of the five named here.
bool execution_agrees(std::optional<ExecutionOutcome> execution, ToolReturnKind kind) {
  // record_tool_return takes this way, as it records no execution outcome.
  if (!execution) return true;
  switch (*execution) {
    case ExecutionOutcome::Failed:
    case ExecutionOutcome::TimedOut: return kind == ToolReturnKind::Failed;
    case ExecutionOutcome::Passed:
    case ExecutionOutcome::Denied:
    case ExecutionOutcome::Unavailable: return kind == ToolReturnKind::Observed;
  }
  // A value that none of the cases names agrees with no return kind.
  return false;
}

// What the event that closes a slot must be, and the state it leaves.
struct Closing {
  Origin origin = Origin::Harness;
  EventKind kind = EventKind::intervention();
  std::uint32_t depth = 1;
  // Events the closing text was derived from; empty for a host resolution.
  frame::CidSet sources;
  frame::CidSet parents;
  // The state handed to close(), which may be the one the slot already has.
  ToolCallState state = ToolCallState::Queued;
};

// A delivery changes no state: a Failed slot stays Failed once delivered, and what marks it closed
// is the delivery event. Origin, kind, depth and sources are derived again from the envelope and
// the slot, not read from the stored event.
std::expected<Closing, HarnessError> expected_closing(Session& session, const journal::ToolCallView& slot,
                                                      const json::Value& envelope, const changes::Delivered&) {
  const DeliveryProvenance provenance = SORV_TRY(check_delivery_source(session, slot, envelope));
  // The same parents as record_tool_delivery builds. If the two differed, that operation's own
  // records would be refused on append and abort the session.
  frame::CidSet parents{slot.id};
  if (slot.returned) parents.insert(*slot.returned);
  return Closing{provenance.origin,  provenance.kind,    provenance.depth,
                 provenance.sources, std::move(parents), slot.state};
}

std::expected<Closing, HarnessError> expected_closing(Session&, const journal::ToolCallView& slot, const json::Value&,
                                                      const changes::Resolved&) {
  // resolve_tool_call has checked this too, but a record may also be read back from a journal,
  // where that operation did not run.
  if (slot.state != ToolCallState::Queued) return std::unexpected(integrity("host resolution requires a queued call"));
  return Closing{Origin::Harness, EventKind::intervention(), 1, {}, {slot.id}, ToolCallState::HostResolved};
}

// A notice must not claim more than was seen: a queued call becomes NotStarted, a started one
// Uncertain, and one that returned or failed keeps its state.
ToolCallState after_notice(ToolCallState state) {
  if (state == ToolCallState::Queued) return ToolCallState::NotStarted;
  if (state == ToolCallState::Started) return ToolCallState::Uncertain;
  return state;
}

std::expected<Closing, HarnessError> expected_closing(Session& session, const journal::ToolCallView& slot,
                                                      const json::Value& envelope, const changes::Closed& closed) {
  // The notice is rebuilt from the slot and the recorded reason. Its text depends on the state the
  // slot has now, so this must come before close() changes that state.
  const json::Value notice = SORV_TRY(build_harness_notice(session, slot, closed.reason));
  // The whole envelope is compared, so a record with the right call id but other words in its
  // content is refused.
  if (envelope != notice) return std::unexpected(integrity("recovery notice differs from recorded tool state"));
  NoticeProvenance provenance = notice_provenance(session.events(), slot);
  return Closing{Origin::Harness,
                 EventKind::intervention(),
                 1,
                 std::move(provenance.sources),
                 std::move(provenance.parents),
                 after_notice(slot.state)};
}

// Shared by the three changes that close a slot; the type of the change selects the
// expected_closing overload. Nothing in the session's index, slot table or conversation is touched
// until the stored event has matched.
template <typename Change>
std::expected<void, HarnessError> admit_closing(Session& session, const journal::ToolCallView& slot,
                                                const Change& change) {
  frame::EventNode node = SORV_TRY(admit_record_event(session, change.event));
  const std::vector<std::uint8_t> payload = SORV_TRY(session.store().load_source(node.payload.payload));
  const json::Value envelope = SORV_TRY(parse_material(payload));
  // Comes before the expected closing is worked out, so a slot that already has a delivery is
  // refused as such, whatever its state.
  SORV_TRY(check_delivery_slot(session, slot, envelope));
  const Closing closing = SORV_TRY(expected_closing(session, slot, envelope, change));
  const frame::EventBody& body = node.payload;
  // The parents must match exactly: for a delivery, leaving out the return event is refused just
  // as an extra parent is.
  if (body.origin != closing.origin || body.kind != closing.kind || body.depth != closing.depth ||
      body.sources != closing.sources || node.parents != closing.parents) {
    return std::unexpected(integrity("tool delivery origin, sources, or causal links differ"));
  }
  // The event is indexed first, because the slot and the conversation then refer to it by its id.
  // The variable body points into node, so it must not be read after this move.
  session.indexes().admit(change.event, std::move(node));
  session.tool_calls().close(slot.id, change.event, closing.state);
  session.conversation().close_tool_slot(change.event, session.events());
  return {};
}

// A start has no event of its own; the record alone carries the fact.
std::expected<void, HarnessError> admit_change(Session& session, const journal::ToolCallView& slot,
                                               const changes::Started&) {
  if (slot.state != ToolCallState::Queued) return std::unexpected(integrity("only queued calls can start"));
  session.tool_calls().start(slot.id);
  return {};
}

std::expected<void, HarnessError> admit_change(Session& session, const journal::ToolCallView& slot,
                                               const changes::Returned& change) {
  // Needs nothing but the record, so a contradiction is refused before the event is loaded.
  if (!execution_agrees(change.execution, change.kind)) {
    return std::unexpected(integrity("native execution classification differs from return kind"));
  }
  if (slot.state != ToolCallState::Started) return std::unexpected(integrity("only started calls can return"));
  frame::EventNode node = SORV_TRY(admit_record_event(session, change.event));
  const std::vector<std::uint8_t> payload = SORV_TRY(session.store().load_source(node.payload.payload));
  // The same check as in record_tool_return, here on the bytes read back from the store instead of
  // the caller's.
  const ReturnProvenance provenance =
      SORV_TRY(check_return_provenance(session, slot, payload, change.sources, change.kind));
  const frame::EventBody& body = node.payload;
  // A return by the tool itself must be an observation, any other an intervention;
  // record_tool_return chooses the kind by the same rule.
  const EventKindTag kind = provenance.origin == Origin::Tool ? EventKindTag::Observation : EventKindTag::Intervention;
  // Retained sources count among the parents of a return, so its own source set has to be empty.
  if (body.origin != provenance.origin || body.kind.tag != kind || !body.sources.empty() ||
      node.parents != provenance.parents) {
    return std::unexpected(integrity("tool return provenance differs from its admitted producer"));
  }
  session.indexes().admit(change.event, std::move(node));
  session.tool_calls().record_return(slot.id, change.event, change.sources, change.kind, change.execution);
  return {};
}

std::expected<void, HarnessError> admit_change(Session& session, const journal::ToolCallView& slot,
                                               const changes::Sources& change) {
  // Runs before the test for emptiness, so a slot that cannot take sources is refused for that
  // reason even when the list is empty.
  SORV_TRY(check_source_attachment(session.events(), slot, change.sources));
  // record_tool_sources returns success for an empty list without appending, so it does not
  // produce such a record.
  if (change.sources.empty()) return std::unexpected(integrity("empty tool source attachment is not a journal fact"));
  session.tool_calls().attach_sources(slot.id, change.sources);
  return {};
}

// This overload and the two below give std::visit one admit_change for each closing change; the
// work is the same and lies in admit_closing.
std::expected<void, HarnessError> admit_change(Session& session, const journal::ToolCallView& slot,
                                               const changes::Delivered& change) {
  return admit_closing(session, slot, change);
}
std::expected<void, HarnessError> admit_change(Session& session, const journal::ToolCallView& slot,
                                               const changes::Resolved& change) {
  return admit_closing(session, slot, change);
}
std::expected<void, HarnessError> admit_change(Session& session, const journal::ToolCallView& slot,
                                               const changes::Closed& change) {
  return admit_closing(session, slot, change);
}

}  // namespace

std::expected<void, HarnessError> start_tool_call(Session& session, const Cid& invocation) {
  const journal::ToolCallView slot = SORV_TRY(find_admitted_invocation(session, invocation));
  // Checked before the append so that a mistaken call is refused with the session still usable;
  // the same refusal during admission would abort it.
  if (slot.state != ToolCallState::Queued) return std::unexpected(integrity("only a queued tool call can start"));
  SORV_TRY(append_change(session, invocation, changes::Started{}));
  return {};
}

// Writes the event first and then the record that names it, both after the checks. If either write
// fails the session is aborted, since the tool has already run and its return would otherwise be
// lost unnoticed.
std::expected<Cid, HarnessError> record_tool_return(Session& session, const Cid& invocation,
                                                    std::span<const std::uint8_t> bytes, const ToolReturn& how) {
  const journal::ToolCallView slot = SORV_TRY(find_admitted_invocation(session, invocation));
  if (slot.state != ToolCallState::Started) {
    return std::unexpected(integrity("tool return requires a started invocation"));
  }
  const ReturnProvenance provenance =
      SORV_TRY(check_return_provenance(session, slot, bytes, how.retained_sources, how.kind));
  // Comes after the checks, so a refused return asks for no writer, and before the first write.
  // Its error is passed on without the abort that or_abort adds.
  SORV_TRY(ensure_session_writer(session));
  // Decides kind and depth together: an observation at depth 0 for the tool's own bytes, an
  // intervention at depth 1 for the rest.
  const bool tool = provenance.origin == Origin::Tool;
  const Cid event = SORV_TRY(or_abort(
      session, admit_event(session, provenance.origin, tool ? EventKind::observation() : EventKind::intervention(),
                           bytes, provenance.parents, {}, tool ? 0 : 1)));
  SORV_TRY(append_change(session, invocation, changes::Returned{event, how.retained_sources, how.kind, std::nullopt}));
  return event;
}

std::expected<void, HarnessError> record_tool_sources(Session& session, const Cid& invocation,
                                                      const std::vector<Cid>& sources) {
  const journal::ToolCallView slot = SORV_TRY(find_admitted_invocation(session, invocation));
  SORV_TRY(check_source_attachment(session.events(), slot, sources));
  // Placed after the check, so an empty list is still refused for a slot that takes no sources.
  if (sources.empty()) return {};
  SORV_TRY(append_change(session, invocation, changes::Sources{sources}));
  return {};
}

std::expected<void, HarnessError> record_tool_delivery(Session& session, const Cid& invocation,
                                                       const json::Value& message) {
  const journal::ToolCallView slot = SORV_TRY(find_admitted_invocation(session, invocation));
  // First that the message fits this call's place, then, on the next line, where its content comes
  // from; both before anything is written.
  SORV_TRY(check_delivery_slot(session, slot, message));
  const DeliveryProvenance provenance = SORV_TRY(check_delivery_source(session, slot, message));
  frame::CidSet parents{invocation};
  if (slot.returned) parents.insert(*slot.returned);
  SORV_TRY(ensure_session_writer(session));
  const Cid event = SORV_TRY(admit_envelope_event(session, provenance.origin, provenance.kind, message, parents,
                                                  provenance.sources, provenance.depth));
  SORV_TRY(append_change(session, invocation, changes::Delivered{event}));
  return {};
}

std::expected<void, HarnessError> resolve_tool_call(Session& session, const Cid& invocation,
                                                    const json::Value& message) {
  const journal::ToolCallView slot = SORV_TRY(find_admitted_invocation(session, invocation));
  // Comes before the state test, so resolving a closed call reports the existing delivery and not
  // that the call is no longer queued.
  SORV_TRY(check_delivery_slot(session, slot, message));
  if (slot.state != ToolCallState::Queued) {
    return std::unexpected(integrity("host resolution requires a queued invocation"));
  }
  SORV_TRY(ensure_session_writer(session));
  const Cid event =
      SORV_TRY(admit_envelope_event(session, Origin::Harness, EventKind::intervention(), message, {invocation}, {}, 1));
  SORV_TRY(append_change(session, invocation, changes::Resolved{event}));
  return {};
}

// Closes the open slots one after another, each with its own event and record. If one of these
// writes fails, the slots before it stay closed, the session is aborted and the error is returned
// in place of the messages.
std::expected<std::vector<json::Value>, HarnessError> interrupt_tool_batch(Session& session, std::string_view reason) {
  return as_one_call(session, [&]() -> std::expected<std::vector<json::Value>, HarnessError> {
    // Asked here because, with no open slot, the loop below would not run and so would not look up
    // an invocation.
    if (session.aborted()) return std::unexpected(session_aborted());
    // The ids are gathered before any slot is closed, since each append below changes the table
    // this first loop reads.
    std::vector<Cid> open;
    for (const Cid& invocation : session.tool_calls().invocations()) {
      const journal::ToolCallView* slot = session.tool_calls().find(invocation);
      // Open means without a delivery, so a call that has returned but was not yet delivered is
      // included.
      if (slot && !slot->delivery) open.push_back(invocation);
    }
    for (const Cid& invocation : open) {
      // Taken in call order, because a slot may not close while an earlier one is open.
      const journal::ToolCallView slot = SORV_TRY(find_admitted_invocation(session, invocation));
      const json::Value notice = SORV_TRY(build_harness_notice(session, slot, reason));
      SORV_TRY(check_delivery_slot(session, slot, notice));
      const NoticeProvenance provenance = notice_provenance(session.events(), slot);
      SORV_TRY(ensure_session_writer(session));
      const Cid event = SORV_TRY(admit_envelope_event(session, Origin::Harness, EventKind::intervention(), notice,
                                                      provenance.parents, provenance.sources, 1));
      // The reason is kept in the record because admission needs it to rebuild the notice.
      SORV_TRY(append_change(session, invocation, changes::Closed{event, std::string(reason)}));
    }
    return restored_messages(session);
  });
}

std::expected<std::string, HarnessError> tool_call_json(const Session& session, const Cid& invocation) {
  const journal::ToolCallView slot = SORV_TRY(find_admitted_invocation(session, invocation));
  return journal::write_tool_call_view(slot);
}

// The slot is a copy from before the change, so the overloads judge the state the record found. A
// new kind of change needs its own admit_change, or the visit does not compile.
std::expected<void, HarnessError> admit_tool_call(Session& session, const journal::records::ToolCall& record) {
  const journal::ToolCallView slot = SORV_TRY(find_admitted_invocation(session, record.invocation));
  return std::visit([&](const auto& change) { return admit_change(session, slot, change); }, record.change);
}

}  // namespace sorv::harness
