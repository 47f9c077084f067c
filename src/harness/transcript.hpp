// The host's conversation as transcript occurrences, and the messages read
// back from them.
//
// A message is one JSON value as the host supplied it (normally an object
// with "role" and "content"; provider items such as function calls carry a
// "type" instead). Its material is its compact JSON text (json::write: no
// whitespace, members in ascending key order, minimal escapes, shortest
// round-trip floats), stored as a raw source: two messages are the same
// material exactly when those bytes are equal, so member order and whitespace
// do not matter while 1 and 1.0 do.
//
// sync_transcript gives one Entry per message. A message whose material is
// already an occurrence of the current or the recorded transcript reuses that
// occurrence, each at most once per call and in the order the transcripts
// hold them; every other message becomes a new event, admitted and appended
// to the journal before the next message is looked at. `transcript` becomes
// the entries' events only when the whole call succeeds; events and records
// a failed call appended stay in the journal.
#pragma once

#include "frame/records.hpp"
#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "journal/projection.hpp"
#include "json/json.hpp"
#include "run_store/run_store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::harness {

using journal::Entry;
using run_store::RunStore;

// The material of a message, and the raw Cid it is stored under.
std::string message_bytes(const json::Value& message);
Cid message_source(std::string_view bytes);

// The role: a string "role" member whatever it says; else by a string "type"
// ("reasoning" and "function_call" are the assistant's, "function_call_output"
// the tool's, any other the user's); else "user". Borrowed from the message
// or a constant.
std::string_view message_role(const json::Value& message);

// The texts a message hands back from tools. A tool message: its "content"
// when that is a string, else nothing; "output" only when "content" is
// absent. Any other message: the string "content" of every "tool_result"
// block of a "content" array, in order. Borrowed from the message.
std::vector<std::string_view> tool_result_texts(const json::Value& message);

// The tool-exchange identifiers a message names ("tool_call_id", "call_id",
// the ids of "tool_calls", and per "content" block the "id" of a "tool_use",
// else its "tool_use_id"), string values only.
std::set<std::string, std::less<>> tool_exchange_ids(const json::Value& message);

// The entries of `messages`, in order (see above). Refuses an aborted session
// and an incomplete tool batch before anything else; admission and append
// failures of a new event pass through unchanged.
std::expected<std::vector<Entry>, HarnessError> sync_transcript(Session& session,
                                                                std::span<const json::Value> messages);

// The occurrences sync_transcript would reuse for `messages`, in message
// order, nothing where it would record a new event. Changes nothing.
std::vector<std::optional<Cid>> reused_occurrences(const Session& session, std::span<const json::Value> messages);

// Occurrence loaders: one JSON value per item, in item order, stopping at the
// first failure. Store failures pass through; material that is not one JSON
// value is Integrity with the reader's text.
//
// The payload of each event in `events`, read whole; Integrity "batch
// transcript event is absent" for an event outside it.
std::expected<std::vector<json::Value>, HarnessError> load_batch_messages(const frame::EventIndex& events,
                                                                          RunStore& store,
                                                                          std::span<const Cid> occurrences);
// As load_batch_messages over the session's events; Integrity "restored
// message is not admitted" for an unknown event.
std::expected<std::vector<json::Value>, HarnessError> load_restored_messages(Session& session,
                                                                             std::span<const Cid> occurrences);
// Each entry's source read whole; the span is not applied.
std::expected<std::vector<json::Value>, HarnessError> load_entry_messages(Session& session,
                                                                          std::span<const Entry> entries);
// Each entry's source cut to its span (Integrity "selected span is absent"
// for a span that is reversed or runs past the material), whose role must be
// the entry's byte for byte (Integrity "recorded role differs from selected
// material").
std::expected<std::vector<json::Value>, HarnessError> load_selected_messages(RunStore& store,
                                                                             std::span<const Entry> entries);
// The same through `loads`, which reads a source named by several entries
// once.
std::expected<std::vector<json::Value>, HarnessError> load_selected_messages(run_store::SourceLoads& loads,
                                                                             std::span<const Entry> entries);

// The messages of `recorded_transcript`, in order. Refuses an aborted session.
std::expected<std::vector<json::Value>, HarnessError> restored_messages(Session& session);

}  // namespace sorv::harness
