// Tool batches: the model's tool calls committed to the journal before the
// host runs any of them.
//
// A call is admitted in one normalized shape whatever the provider wrote:
//   {"function":{"arguments":"<compact JSON object>","name":"<tool>"},"id":"<correlation>"}
// (members in key order; the arguments text is the compact JSON of an
// object, members of every object in key order). The calls must be exactly
// what the assistant envelope at the end of the batch's messages carries, in
// that order, for the session's provider format:
//   ollama, openai, anthropic  the last message: role "assistant" with a
//                              "tool_calls" array
//   responses                  the "function_call" items after the last item
//                              with role "user" or type "function_call_output"
// Correlation ids must be nonempty and unique except under ollama.
//
// The calls are model output: every refusal is a value, and argument texts
// are read by the bounded JSON reader.
//
// begin_tool_batch records the messages as transcript occurrences, one
// harness event per call (the occurrence {"ordinal":i,"call":<call>}, parent
// and source the reply, depth 1; its Cid is the invocation) and then the
// `tool_batch` record, whose admission opens one queued slot per call.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "journal/journal_json.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorv::harness {

// The normalized shape of one provider call. Integrity "tool function name is
// absent", "tool arguments must be a normalized object", or the JSON reader's
// text with its position for an arguments text that is not JSON.
std::expected<json::Value, HarnessError> normalize_call(const json::Value& call);

// The batch checks against a provider format (none: no request fixed one).
// All Integrity: "tool batch has no recorded provider format", "tool calls
// are not in the normalized admission shape", "tool correlation IDs must be
// nonempty and unique", "batch assistant envelope is absent", "batch must end
// at its assistant tool calls", "batch assistant calls are absent", "batch
// calls differ from the retained assistant envelope", "unsupported tool wire
// format", and normalize_call's own.
std::expected<void, HarnessError> normalize_tool_batch(const std::optional<std::string>& format,
                                                       std::span<const json::Value> calls,
                                                       std::span<const json::Value> messages);
// The same against the session's provider format.
std::expected<void, HarnessError> normalize_tool_batch(const Session& session, std::span<const json::Value> calls,
                                                       std::span<const json::Value> messages);

// The occurrence text of the call at `ordinal`: "ordinal" first.
std::string write_occurrence_json(std::uint64_t ordinal, const json::Value& call);
std::expected<journal::Occurrence, json::Error> parse_occurrence_json(std::string_view text);

// Refuses an incomplete batch, an aborted session, a lost writer (which
// aborts it) and, with Integrity "tool batch requires the current
// unadjudicated reply", a reply that is not the current pending one; then
// the batch checks. Only then is anything written. Gives the invocations in
// call order.
std::expected<std::vector<Cid>, HarnessError> begin_tool_batch(Session& session, const Cid& reply,
                                                               std::span<const json::Value> calls,
                                                               std::span<const json::Value> messages);

// Admission of a `tool_batch` record: the reply is the current pending one
// and there are calls (else "tool batch lacks its current pending reply or
// calls"); every entry's message reads; each invocation is a new harness
// intervention with parents and sources exactly {reply} whose occurrence
// holds its position (else "tool invocation identity, occurrence, or reply
// provenance differs"); the batch checks hold. Then the slots open queued,
// the reply is settled with the outcome tool_dispatch, and both transcripts
// become the entries.
std::expected<void, HarnessError> admit_tool_batch(Session& session, const journal::records::ToolBatch& record);

}  // namespace sorv::harness
