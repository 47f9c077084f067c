// What the host adds to a run on its own authority: the conversation's
// messages, the raw output of an external tool, and interventions (a plain
// user text, a user or tool message in the provider's form, or raw text).
//
// Payloads:
//   host message    {"content":text,"role":"user"}, compact
//   host envelope   the message's compact JSON, members in ascending key order
//   tool output,
//   intervention    the given bytes, unchanged
//
// Events:
//   retain_tool_output      tool observation, parent the current reply (none
//                           before the first reply), depth 0
//   record_host_envelope,
//   record_host_message,
//   record_intervention     harness intervention, parent {parent}, depth 1
//
// Every operation appends one record (transcript, tool_output or
// intervention); a failed append aborts the session.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace sorv::harness {

// The compact text of {"content":content,"role":role}: the form of a host
// message, and of the assistant text a model message or an outcome delivers.
json::Value chat_message_value(std::string_view role, std::string_view content);
std::string chat_message(std::string_view role, std::string_view content);

// Syncs `messages` into transcript occurrences (sync_transcript) and appends
// a transcript record of their events, in message order.
std::expected<void, HarnessError> record_messages(Session& session, std::span<const json::Value> messages);

// Integrity "tool output requires a name" for an empty name. Without a
// current reply the event has no parent, and admission of its record refuses
// it, aborting the session: journals written so rely on that refusal.
std::expected<Cid, HarnessError> retain_tool_output(Session& session, std::string_view name,
                                                    std::span<const std::uint8_t> bytes);

// record_host_envelope of the host message of `text`.
std::expected<Cid, HarnessError> record_host_message(Session& session, std::string_view text, const Cid& parent);

// ensure_batch_complete first; then Integrity "host envelope must be a user or
// tool message" unless message_role says "user" or "tool". Once the record is
// appended the event joins the end of this turn's transcript.
std::expected<Cid, HarnessError> record_host_envelope(Session& session, const json::Value& message, const Cid& parent);

// No batch or role check and no transcript change: the parent is checked only
// by event and record admission.
std::expected<Cid, HarnessError> record_intervention(Session& session, std::string_view text, const Cid& parent);

}  // namespace sorv::harness
