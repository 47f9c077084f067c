/*
 * Turns host input into events and the journal records that name them. Each single-event operation
 * first builds its event with admit_event, then appends a record holding the event's Cid; the two
 * intervention paths share append_intervention. Host messages go through the envelope path, which
 * adds a batch check, a role check and an extension of the turn's transcript. record_messages
 * instead syncs a whole conversation and closes with one transcript record.
 */
#include "harness/host_messages.hpp"

#include "base/bytes.hpp"
#include "base/expected.hpp"
#include "harness/transcript.hpp"

#include <utility>
#include <vector>

namespace sorv::harness {

namespace {

using base::bytes_of;
using frame::EventKind;
using frame::Origin;

// One harness intervention under `parent`, appended as an intervention record.
std::expected<Cid, HarnessError> append_intervention(Session& session, std::span<const std::uint8_t> payload,
                                                     const Cid& parent) {
  const Cid event =
      SORV_TRY(admit_event(session, Origin::Harness, EventKind::intervention(), payload, {parent}, {}, 1));
  // The event has to exist first: admission of the record reads it back by this Cid.
  SORV_TRY(append_journal_record(session, journal::records::Intervention{event}));
  return event;
}

}  // namespace

json::Value chat_message_value(std::string_view role, std::string_view content) {
  json::Value::Object object;
  object.emplace("content", std::string(content));
  object.emplace("role", std::string(role));
  return json::Value(std::move(object));
}

std::string chat_message(std::string_view role, std::string_view content) {
  return json::write(chat_message_value(role, content));
}

std::expected<void, HarnessError> record_messages(Session& session, std::span<const json::Value> messages) {
  // Syncing may append records for new messages before the transcript record, so the whole
  // sequence runs as one call and the run's head moves once, at its end.
  return as_one_call(session, [&]() -> std::expected<void, HarnessError> {
    const std::vector<Entry> entries = SORV_TRY(sync_transcript(session, messages));
    std::vector<Cid> events;
    events.reserve(entries.size());
    for (const Entry& entry : entries) events.push_back(entry.event);
    // Admission looks up each entry among the session's events, so this record can only follow the
    // sync.
    SORV_TRY(append_journal_record(session, journal::records::Transcript{std::move(events)}));
    return {};
  });
}

std::expected<Cid, HarnessError> retain_tool_output(Session& session, std::string_view name,
                                                    std::span<const std::uint8_t> bytes) {
  // Refused before any event is built, so an empty name leaves the session unchanged.
  if (name.empty()) return std::unexpected(HarnessError::integrity("tool output requires a name"));
  frame::CidSet parents;
  if (const auto& reply = session.indexes().last_event()) parents.insert(*reply);
  const Cid event = SORV_TRY(admit_event(session, Origin::Tool, EventKind::observation(), bytes, parents, {}, 0));
  SORV_TRY(append_journal_record(session, journal::records::ToolOutput{event, std::string(name)}));
  return event;
}

std::expected<Cid, HarnessError> record_host_message(Session& session, std::string_view text, const Cid& parent) {
  // The role is fixed to "user", so the envelope's role check passes; its batch check still
  // applies.
  return record_host_envelope(session, chat_message_value("user", text), parent);
}

std::expected<Cid, HarnessError> record_host_envelope(Session& session, const json::Value& message, const Cid& parent) {
  SORV_TRY(ensure_batch_complete(session));
  const std::string_view role = message_role(message);
  if (role != "user" && role != "tool") {
    return std::unexpected(HarnessError::integrity("host envelope must be a user or tool message"));
  }
  const std::string payload = message_bytes(message);
  const Cid event = SORV_TRY(append_intervention(session, bytes_of(payload), parent));
  // Reached only when the append succeeded, so the conversation never gains an event that no
  // record names.
  session.conversation().extend_turn(event);
  return event;
}

std::expected<Cid, HarnessError> record_intervention(Session& session, std::string_view text, const Cid& parent) {
  return append_intervention(session, bytes_of(text), parent);
}

}  // namespace sorv::harness
