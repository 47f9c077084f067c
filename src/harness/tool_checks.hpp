// The checks every step of a tool call passes twice: in the session
// operation before it records anything (tool_calls.hpp) and in the admission
// of the `tool_call` record it appends, on append and on restore. They read
// the session and the store and change nothing. All refusals are Integrity
// unless said otherwise.
//
// A slot closes with exactly one provider envelope at its place:
//   ollama              {"content":<string>,"role":"tool"}
//   openai, anthropic   {"content":<string>,"role":"tool","tool_call_id":<call id>}
//   responses           {"call_id":<call id>,"output":<string>,"type":"function_call_output"}
// and slots close in call order. A slot the host could not finish is closed
// by a harness notice in that envelope:
//   "Harness notice for invocation <cid>: <state text> Reason: <reason>"
#pragma once

#include "frame/records.hpp"
#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "journal/journal_json.hpp"
#include "journal/journal_record.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace sorv::harness {

// A working copy of the slot of `invocation`. Storage "session aborted ..."
// for an aborted session; "tool invocation is not admitted" for no slot.
std::expected<journal::ToolCallView, HarnessError> find_admitted_invocation(const Session& session,
                                                                            const Cid& invocation);

// Who produced a return, and what it was caused by.
struct ReturnProvenance {
  frame::Origin origin = frame::Origin::Tool;
  frame::CidSet parents;
};

// Observed and failed returns come from the tool, caused by the invocation
// and the retained sources; a host return from the harness; a retrieval
// return is the exact text of an admitted page of a "re_read" call, caused by
// the invocation and the events of that page's receipt. Refusals: "re_read
// must preserve retrieval or host provenance", "host and retrieval returns
// cannot claim external tool sources", "retrieval return requires the
// re_read invocation", the UTF-8 check's text, "retrieval return has no exact
// admitted receipt", and those of check_retained_sources.
std::expected<ReturnProvenance, HarnessError> check_return_provenance(const Session& session,
                                                                      const journal::ToolCallView& slot,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      std::span<const Cid> sources,
                                                                      journal::ToolReturnKind kind);

// Each source once ("duplicate retained tool source"), admitted ("retained
// tool source is not admitted"), and a tool observation caused by the slot's
// reply ("retained source is not an external output from this batch").
std::expected<void, HarnessError> check_retained_sources(const frame::EventIndex& events,
                                                         const journal::ToolCallView& slot,
                                                         std::span<const Cid> sources);

// Sources may be added only to an open returned or failed slot whose return
// came from the tool ("source attachment requires an undelivered external
// return"), none already retained ("duplicate retained tool source"), then
// check_retained_sources.
std::expected<void, HarnessError> check_source_attachment(const frame::EventIndex& events,
                                                          const journal::ToolCallView& slot,
                                                          std::span<const Cid> sources);

// "tool invocation already has a delivery", "tool delivery would reorder
// unresolved invocation slots", "tool delivery does not match its original
// provider slot", in that order.
std::expected<void, HarnessError> check_delivery_slot(const Session& session, const journal::ToolCallView& slot,
                                                      const json::Value& envelope);

// What the event of a delivery must be.
struct DeliveryProvenance {
  frame::Origin origin = frame::Origin::Tool;
  frame::EventKind kind;
  std::uint32_t depth = 0;
  frame::CidSet sources;
};

// A delivery that hands the tool's bytes over verbatim is the tool's own
// observation; one that reformats them is a harness intervention derived
// from the return; a host or retrieval return may only be handed over
// verbatim. Refusals: "delivery requires an observed return", "return event
// is absent", "cannot generate another presentation from already generated
// material"; store errors pass through.
std::expected<DeliveryProvenance, HarnessError> check_delivery_source(Session& session,
                                                                      const journal::ToolCallView& slot,
                                                                      const json::Value& envelope);

// The notice that closes `slot` for `reason`, in the session's envelope.
// Refusals: "observed return is absent", "tool invocation has no unresolved
// protocol slot", "unsupported tool wire format".
std::expected<json::Value, HarnessError> build_harness_notice(const Session& session, const journal::ToolCallView& slot,
                                                              std::string_view reason);

// The parents of a notice event: the invocation, the return and every
// retained source; its source: the return when that is the tool's own
// observation (depth 0).
struct NoticeProvenance {
  frame::CidSet parents;
  frame::CidSet sources;
};
NoticeProvenance notice_provenance(const frame::EventIndex& events, const journal::ToolCallView& slot);

}  // namespace sorv::harness
