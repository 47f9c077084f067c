/*
 * Folds the records that follow a request into the session's indexes, refusing a record whose
 * event does not fit what the session already holds. Each admission follows one path: check the
 * record against the indexes, have admit_record_event turn its event id into a node, check the
 * node's origin, kind, sources or parents, and only then move the node into the indexes and note
 * its effect on the reply. A reply has to be admitted before its verdict, failure or outcome,
 * because those look it up by id.
 */
#include "harness/reply_admission.hpp"

#include "base/expected.hpp"
#include "harness/journal_admission.hpp"
#include "journal/projection.hpp"
#include "journal/request_record.hpp"

#include <set>
#include <utility>

namespace sorv::harness {

namespace {

using frame::EventKindTag;
using frame::Origin;
using journal::TurnDisposition;

HarnessError integrity(const char* message) { return HarnessError::integrity(message); }

// Applied twice in a reply's life: to the new node in admit_reply, and again in admit_outcome to
// the event found under the reply's id.
bool is_model_observation(const frame::EventBody& body) {
  return body.origin == Origin::Model && body.kind.tag == EventKindTag::Observation;
}

// The events the request's projection showed the model, repeats merged.
std::expected<std::set<Cid>, HarnessError> projected_events(Session& session, const journal::RequestRecord& request) {
  const journal::Projection projection = SORV_TRY(journal::read_projection(session.store(), request.projection));
  // Being a set, the result can be compared whole with a node's parents, as
  // admit_request_intervention does.
  std::set<Cid> events;
  for (const journal::Entry& entry : projection.entries) events.insert(entry.event);
  return events;
}

// Every call of the reply's tool batch is closed, and the batch is what ended
// the reply's turn so far: the operator may be awaited without a question.
bool closed_dispatch(const Session& session, const Cid& reply, TurnDisposition control) {
  // False does not refuse the outcome. It sends it through the ordinary follow-up and verdict
  // rules of admit_outcome.
  if (control != TurnDisposition::AwaitOperator) return false;
  const auto& outcomes = session.indexes().outcomes();
  auto outcome = outcomes.find(reply);
  if (outcome == outcomes.end() || outcome->second != TurnDisposition::ToolDispatch) return false;
  // Guards the empty case: without it, a reply for which the session holds no call would pass as a
  // closed batch. With two calls, one delivered and one not, the answer is false; with both
  // delivered it is true.
  bool named = false;
  for (const auto& [invocation, call] : session.tool_calls().calls()) {
    if (call.reply != reply) continue;
    if (!call.delivery) return false;
    named = true;
  }
  return named;
}

// Deliver and AwaitOperator are left out, so a reply once recorded as Continue cannot later be
// delivered; only these three controls may follow it.
bool ends_the_turn(TurnDisposition control) {
  return control == TurnDisposition::Incomplete || control == TurnDisposition::Cancelled ||
         control == TurnDisposition::Failed;
}

}  // namespace

std::expected<void, HarnessError> admit_reply(Session& session, const journal::records::Reply& record) {
  if (!session.requests().contains(record.request))
    return std::unexpected(integrity("reply names an unrecorded request"));
  frame::EventNode node = SORV_TRY(admit_record_event(session, record.event));
  if (!is_model_observation(node.payload)) return std::unexpected(integrity("reply is not a model observation"));
  const journal::RequestRecord request = SORV_TRY(journal::read_request_record(session.store(), record.request));
  const std::set<Cid> shown = SORV_TRY(projected_events(session, request));
  for (const Cid& event : shown) {
    // Extra parents are allowed. If the projection showed a and b, parents a, b and c pass, while
    // a alone is refused.
    if (!node.parents.contains(event)) return std::unexpected(integrity("reply omits dispatched antecedents"));
  }
  EventIndexes& indexes = session.indexes();
  // Kept apart from the checking loop so that an antecedent found missing late does not leave
  // earlier events already marked as shown.
  for (const Cid& event : shown) indexes.show(event);
  indexes.admit(record.event, std::move(node));
  indexes.record_reply(record.event);
  return {};
}

std::expected<void, HarnessError> admit_verdict(Session& session, const journal::records::Verdict& record) {
  // Looks in the pending replies, not in recorded_replies, so a reply already settled by a
  // verdict, failure or outcome cannot be judged again.
  if (!session.replies().contains(record.reply)) {
    return std::unexpected(integrity("verdict requires an unadjudicated reply"));
  }
  frame::EventNode node = SORV_TRY(admit_record_event(session, record.event));
  // A reference into node, so it must not be read once node has been moved into the index below.
  const frame::EventBody& body = node.payload;
  // The event's kind is compared with the one derived from the record's verdict, so the journal
  // record and the event cannot state different judgements.
  if (body.kind != frame::EventKind::verdict_of(record.verdict) || !body.sources.contains(record.reply)) {
    return std::unexpected(integrity("verdict names another observation"));
  }
  session.indexes().admit(record.event, std::move(node));
  session.indexes().record_verdict(record.reply, record.verdict);
  return {};
}

std::expected<void, HarnessError> admit_failure(Session& session, const journal::records::Failure& record) {
  if (!session.replies().contains(record.reply)) {
    return std::unexpected(integrity("failure requires an unadjudicated reply"));
  }
  frame::EventNode node = SORV_TRY(admit_record_event(session, record.event));
  // The kind is left to the frame rules, which hold a harness event to an
  // intervention or verdict (or something derived from one).
  if (node.payload.origin != Origin::Harness || !node.parents.contains(record.reply)) {
    return std::unexpected(integrity("failure is not parented on its reply"));
  }
  session.indexes().admit(record.event, std::move(node));
  // No verdict: a failed reply never counts as answered.
  session.indexes().settle(record.reply);
  return {};
}

std::expected<void, HarnessError> admit_request_intervention(Session& session,
                                                             const journal::records::RequestIntervention& record) {
  if (!session.requests().contains(record.request)) {
    return std::unexpected(HarnessError::access("intervention has no admitted request"));
  }
  const journal::RequestRecord request = SORV_TRY(journal::read_request_record(session.store(), record.request));
  // The projection must already be admitted in its own right; being readable from the store is not
  // enough.
  if (!session.indexes().projections().contains(request.projection)) {
    return std::unexpected(integrity("request intervention has no admitted projection"));
  }
  SORV_TRY(check_request_commitment(session, request));
  const std::set<Cid> antecedents = SORV_TRY(projected_events(session, request));
  frame::EventNode node = SORV_TRY(admit_record_event(session, record.event));
  const frame::EventBody& body = node.payload;
  // Parents must equal the projected events exactly, unlike in admit_reply, where a superset
  // passes. With no sources allowed, the intervention rests on the request's context alone.
  if (body.origin != Origin::Harness || body.kind.tag != EventKindTag::Intervention || !body.sources.empty() ||
      node.parents != antecedents) {
    return std::unexpected(integrity("request intervention has invalid provenance or antecedents"));
  }
  // Only the event is admitted. No reply is settled and no outcome is recorded, since this record
  // names a request and not a reply.
  session.indexes().admit(record.event, std::move(node));
  return {};
}

std::expected<void, HarnessError> admit_outcome(Session& session, const journal::records::Outcome& record) {
  const Cid& reply = record.reply;
  const TurnDisposition control = record.control;
  const EventIndexes& indexes = session.indexes();
  auto recorded = session.events().find(reply);
  // Uses recorded_replies because a verdict, failure or tool batch may already have taken the
  // reply out of the pending ones.
  if (!indexes.recorded_replies().contains(reply) || recorded == session.events().end() ||
      !is_model_observation(recorded->second.payload)) {
    return std::unexpected(integrity("control outcome requires a recorded model reply"));
  }
  // Worked out before record_outcome below, because it depends on the disposition that stood
  // before this record.
  const bool closed = closed_dispatch(session, reply, control);
  // A first outcome skips this block. A closed dispatch must skip it too, since AwaitOperator is
  // not a control that ends the turn and would be refused after ToolDispatch. Otherwise Continue
  // followed by Failed passes, while Continue followed by Deliver, or Deliver followed by Failed,
  // is refused.
  if (auto previous = indexes.outcomes().find(reply); previous != indexes.outcomes().end() && !closed) {
    const bool open =
        previous->second == TurnDisposition::Continue || previous->second == TurnDisposition::ToolDispatch;
    if (!open || !ends_the_turn(control)) {
      return std::unexpected(integrity("reply already has a terminal control outcome"));
    }
  }
  frame::EventNode node = SORV_TRY(admit_record_event(session, record.event));
  const frame::EventBody& body = node.payload;
  if (!body.sources.contains(reply) || body.origin != Origin::Harness ||
      (closed && body.kind.tag != EventKindTag::Intervention)) {
    return std::unexpected(integrity("control outcome has no model observation source"));
  }
  // A reply without a verdict matches nothing, so one settled by a failure can be neither
  // delivered nor left awaiting the operator as a question.
  auto verdict_is = [&](frame::ReplyVerdict wanted) {
    auto found = indexes.verdicts().find(reply);
    return found != indexes.verdicts().end() && found->second == wanted;
  };
  switch (control) {
    case TurnDisposition::ToolDispatch: return std::unexpected(integrity("tool dispatch requires a lifecycle batch"));
    case TurnDisposition::AwaitOperator:
      if (!closed && !verdict_is(frame::ReplyVerdict::Question)) {
        return std::unexpected(integrity("awaiting operator requires a question verdict"));
      }
      break;
    case TurnDisposition::Deliver:
      if (!verdict_is(frame::ReplyVerdict::Answer)) {
        return std::unexpected(integrity("delivery requires an admitted answer verdict"));
      }
      break;
    case TurnDisposition::Continue:
    // These three and Continue need no verdict, so a turn can be ended even when its reply was
    // never judged.
    case TurnDisposition::Incomplete:
    case TurnDisposition::Cancelled:
    case TurnDisposition::Failed: break;
  }
  session.indexes().admit(record.event, std::move(node));
  session.indexes().record_outcome(reply, control);
  return {};
}

}  // namespace sorv::harness
