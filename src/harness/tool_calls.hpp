// The life of one tool call after its batch opened the slot: the intent to
// run it, the bytes the tool returned, external sources retained with them,
// and the one envelope that closes the slot (a delivery, a host-authored
// substitute, or a harness notice). Each step is one `tool_call` record;
// its admission (admit_tool_call) runs the checks of tool_checks.hpp again,
// on append and on restore.
//
//   from              step                     change     to
//   queued            start_tool_call          started    started
//   started           record_tool_return       returned   returned (failed for kind failed)
//   returned, failed  record_tool_sources      sources    unchanged
//   returned, failed  record_tool_delivery     delivered  unchanged, closed
//   queued            resolve_tool_call        resolved   host_resolved, closed
//   queued            interrupt_tool_batch     closed     not_started
//   started           interrupt_tool_batch     closed     uncertain
//   returned, failed  interrupt_tool_batch     closed     unchanged, closed
//
// A closed slot accepts nothing more, and slots close in call order. A call
// that was started and never returned is closed as uncertain: it may have had
// side effects, and its notice says so; nothing marks it done.
//
// Events:
//   return, observed/failed  tool observation, parents {invocation} + retained sources, depth 0
//   return, host             harness intervention, parents {invocation}, depth 1
//   return, retrieval        harness intervention, parents {invocation} + the receipt's events, depth 1
//   delivery                 by check_delivery_source, parents {invocation, return}
//   resolution               harness intervention, parents {invocation}, depth 1
//   notice                   harness intervention, by notice_provenance, depth 1
// The envelopes are stored as compact JSON, members in key order.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "journal/journal_record.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::harness {

// What a return is: its kind, and for kinds observed and failed the tool
// outputs retained with it.
struct ToolReturn {
  journal::ToolReturnKind kind = journal::ToolReturnKind::Observed;
  std::vector<Cid> retained_sources;
};

// Integrity "only a queued tool call can start" unless the slot is queued.
std::expected<void, HarnessError> start_tool_call(Session& session, const Cid& invocation);

// Integrity "tool return requires a started invocation" unless the slot is
// started; gives the return event.
std::expected<Cid, HarnessError> record_tool_return(Session& session, const Cid& invocation,
                                                    std::span<const std::uint8_t> bytes, const ToolReturn& how);

// An empty list that passes the checks appends nothing.
std::expected<void, HarnessError> record_tool_sources(Session& session, const Cid& invocation,
                                                      const std::vector<Cid>& sources);

std::expected<void, HarnessError> record_tool_delivery(Session& session, const Cid& invocation,
                                                       const json::Value& message);

// Integrity "host resolution requires a queued invocation" unless the slot
// is queued: only a call that never started may be replaced.
std::expected<void, HarnessError> resolve_tool_call(Session& session, const Cid& invocation,
                                                    const json::Value& message);

// Closes every open slot of the latest batch, in call order, with a harness
// notice for `reason`; then the restored messages.
std::expected<std::vector<json::Value>, HarnessError> interrupt_tool_batch(Session& session, std::string_view reason);

// The slot's view: compact, members id, reply, ordinal, call, state,
// execution, returned, retained_sources, delivery.
std::expected<std::string, HarnessError> tool_call_json(const Session& session, const Cid& invocation);

// Admission of a `tool_call` record. Refusals besides the checks': "only
// queued calls can start", "native execution classification differs from
// return kind", "only started calls can return", "tool return provenance
// differs from its admitted producer", "empty tool source attachment is not a
// journal fact", "host resolution requires a queued call", "recovery notice
// differs from recorded tool state", "tool delivery origin, sources, or causal
// links differ". The slot changes only once every check has passed; a closing
// event then joins both transcripts.
std::expected<void, HarnessError> admit_tool_call(Session& session, const journal::records::ToolCall& record);

}  // namespace sorv::harness
