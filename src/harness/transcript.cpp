#include "harness/transcript.hpp"

#include "base/bytes.hpp"
#include "base/expected.hpp"
#include "harness/event_admission.hpp"

#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace sorv::harness {

namespace {

using frame::Origin;

using base::bytes_of;

// The string member `key` of `message`, or nothing.
const std::string* string_member(const json::Value& message, std::string_view key) {
  const json::Value* value = message.find(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

// Every Cid here carries a BLAKE3 digest, whose leading bytes are as good a
// hash as any. Hashed lookups keep a sync of a long transcript from paying a
// tree walk of full Cid comparisons per message and per occurrence.
struct DigestHash {
  std::size_t operator()(const Cid& cid) const {
    std::uint64_t hash = 0;
    std::memcpy(&hash, cid.digest.data(), sizeof hash);  // zero-filled past the digest
    return static_cast<std::size_t>(hash ^ cid.codec);
  }
};

// The occurrences a sync may reuse, per material in first-in-first-out order:
// the current transcript's, then the recorded one's, each event once.
class ReusePool {
 public:
  ReusePool(const frame::EventIndex& events, const std::vector<Cid>& current, const std::vector<Cid>& recorded) {
    std::unordered_set<Cid, DigestHash> seen;
    seen.reserve(current.size() + recorded.size());
    queues_.reserve(current.size() + recorded.size());
    for (const std::vector<Cid>* occurrences : {&current, &recorded}) {
      for (const Cid& occurrence : *occurrences) {
        if (!seen.insert(occurrence).second) continue;
        auto found = events.find(occurrence);
        if (found == events.end()) continue;
        queues_[found->second.payload.payload].occurrences.push_back(occurrence);
      }
    }
  }

  // The next unused occurrence of `material`, which is then used up.
  std::optional<Cid> take(const Cid& material) {
    auto found = queues_.find(material);
    if (found == queues_.end()) return std::nullopt;
    Queue& queue = found->second;
    if (queue.next == queue.occurrences.size()) return std::nullopt;
    return queue.occurrences[queue.next++];
  }

 private:
  struct Queue {
    std::vector<Cid> occurrences;
    std::size_t next = 0;
  };
  std::unordered_map<Cid, Queue, DigestHash> queues_;
};

// Admits `message` as a new event caused by the previous message of the call
// and appends its record.
std::expected<Cid, HarnessError> record_message(Session& session, const json::Value& message, std::string_view bytes,
                                                std::string_view role, const std::optional<Cid>& previous) {
  const std::vector<std::string_view> texts = tool_result_texts(message);
  // A tool result that repeats a retrieved page is the harness's own
  // material handed back, not new tool output.
  frame::CidSet references;
  const auto& retrieved = session.indexes().retrieved_texts();
  for (std::string_view text : texts) {
    auto found = retrieved.find(text);
    if (found != retrieved.end()) references.insert(found->second.begin(), found->second.end());
  }

  Origin origin = Origin::Operator;
  bool intervention = false;
  if (!references.empty()) {
    origin = Origin::Harness;
    intervention = true;
  } else if (!texts.empty() || role == "tool") {
    origin = Origin::Tool;
  } else if (role == "system" || role == "developer") {
    origin = Origin::Harness;
    intervention = true;
  } else if (role == "assistant") {
    origin = Origin::Model;
  }

  frame::CidSet parents = std::move(references);
  if (previous) parents.insert(*previous);
  const std::optional<Cid>& last_event = session.indexes().last_event();
  if ((origin == Origin::Model || origin == Origin::Tool) && last_event) parents.insert(*last_event);

  const frame::EventKind kind = intervention ? frame::EventKind::intervention() : frame::EventKind::observation();
  const Cid event = SORV_TRY(admit_event(session, origin, kind, bytes_of(bytes), parents, {}, intervention ? 1 : 0));
  if (intervention) {
    SORV_TRY(append_journal_record(session, journal::records::Intervention{event}));
  } else {
    SORV_TRY(append_journal_record(session, journal::records::Observation{event}));
  }
  return event;
}

std::expected<std::vector<json::Value>, HarnessError> load_payloads(const frame::EventIndex& events, RunStore& store,
                                                                    std::span<const Cid> occurrences,
                                                                    std::string_view absent) {
  std::vector<json::Value> messages;
  messages.reserve(occurrences.size());
  for (const Cid& occurrence : occurrences) {
    auto found = events.find(occurrence);
    if (found == events.end()) return std::unexpected(HarnessError::integrity(std::string(absent)));
    const auto material = SORV_TRY(store.load_source(found->second.payload.payload));
    messages.push_back(SORV_TRY(parse_material(material)));
  }
  return messages;
}

}  // namespace

std::string message_bytes(const json::Value& message) { return json::write(message); }

Cid message_source(std::string_view bytes) { return ipld::cid_of_bytes(ipld::Codec::Raw, bytes); }

std::string_view message_role(const json::Value& message) {
  if (!message.is_object()) return "user";
  if (const std::string* role = string_member(message, "role")) return *role;
  if (const std::string* type = string_member(message, "type")) {
    if (*type == "reasoning" || *type == "function_call") return "assistant";
    if (*type == "function_call_output") return "tool";
  }
  return "user";
}

std::vector<std::string_view> tool_result_texts(const json::Value& message) {
  std::vector<std::string_view> texts;
  if (message_role(message) == "tool") {
    const json::Value* result = message.find("content");
    if (!result) result = message.find("output");
    if (result && result->is_string()) texts.emplace_back(result->as_string());
    return texts;
  }
  const json::Value* content = message.find("content");
  if (!content || !content->is_array()) return texts;
  for (const json::Value& block : content->as_array()) {
    const std::string* type = string_member(block, "type");
    const std::string* text = string_member(block, "content");
    if (type && *type == "tool_result" && text) texts.emplace_back(*text);
  }
  return texts;
}

std::set<std::string, std::less<>> tool_exchange_ids(const json::Value& message) {
  std::set<std::string, std::less<>> ids;
  auto take = [&ids](const json::Value& holder, std::string_view key) {
    if (const std::string* id = string_member(holder, key)) ids.insert(*id);
  };
  take(message, "tool_call_id");
  take(message, "call_id");
  if (const json::Value* calls = message.find("tool_calls"); calls && calls->is_array()) {
    for (const json::Value& call : calls->as_array()) take(call, "id");
  }
  if (const json::Value* content = message.find("content"); content && content->is_array()) {
    for (const json::Value& block : content->as_array()) {
      const std::string* type = string_member(block, "type");
      take(block, type && *type == "tool_use" ? "id" : "tool_use_id");
    }
  }
  return ids;
}

std::expected<std::vector<Entry>, HarnessError> sync_transcript(Session& session,
                                                                std::span<const json::Value> messages) {
  SORV_TRY(ensure_batch_complete(session));
  ReusePool pool(session.events(), session.transcript(), session.recorded_transcript());

  std::vector<Entry> entries;
  entries.reserve(messages.size());
  std::optional<Cid> previous;
  for (const json::Value& message : messages) {
    const std::string bytes = message_bytes(message);
    const Cid source = message_source(bytes);
    const std::string_view role = message_role(message);
    std::optional<Cid> event = pool.take(source);
    if (!event) event = SORV_TRY(record_message(session, message, bytes, role, previous));
    entries.push_back(Entry{*event, source, std::string(role), frame::Span{0, bytes.size()}});
    previous = *event;
  }

  std::vector<Cid> shown;
  shown.reserve(entries.size());
  for (const Entry& entry : entries) shown.push_back(entry.event);
  session.conversation().show(std::move(shown));
  return entries;
}

std::vector<std::optional<Cid>> reused_occurrences(const Session& session, std::span<const json::Value> messages) {
  ReusePool pool(session.events(), session.transcript(), session.recorded_transcript());
  std::vector<std::optional<Cid>> reused;
  reused.reserve(messages.size());
  for (const json::Value& message : messages) reused.push_back(pool.take(message_source(message_bytes(message))));
  return reused;
}

std::expected<std::vector<json::Value>, HarnessError> load_batch_messages(const frame::EventIndex& events,
                                                                          RunStore& store,
                                                                          std::span<const Cid> occurrences) {
  return load_payloads(events, store, occurrences, "batch transcript event is absent");
}

std::expected<std::vector<json::Value>, HarnessError> load_restored_messages(Session& session,
                                                                             std::span<const Cid> occurrences) {
  return load_payloads(session.events(), session.store(), occurrences, "restored message is not admitted");
}

std::expected<std::vector<json::Value>, HarnessError> load_entry_messages(Session& session,
                                                                          std::span<const Entry> entries) {
  std::vector<json::Value> messages;
  messages.reserve(entries.size());
  for (const Entry& entry : entries) {
    const auto material = SORV_TRY(session.store().load_source(entry.source));
    messages.push_back(SORV_TRY(parse_material(material)));
  }
  return messages;
}

std::expected<std::vector<json::Value>, HarnessError> load_selected_messages(RunStore& store,
                                                                             std::span<const Entry> entries) {
  std::vector<json::Value> messages;
  messages.reserve(entries.size());
  for (const Entry& entry : entries) {
    const auto material = SORV_TRY(store.load_source(entry.source));
    if (entry.span.end < entry.span.start || entry.span.end > material.size()) {
      return std::unexpected(HarnessError::integrity("selected span is absent"));
    }
    const std::span<const std::uint8_t> selected(material.data() + entry.span.start,
                                                 entry.span.end - entry.span.start);
    json::Value message = SORV_TRY(parse_material(selected));
    if (message_role(message) != entry.role) {
      return std::unexpected(HarnessError::integrity("recorded role differs from selected material"));
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

std::expected<std::vector<json::Value>, HarnessError> restored_messages(Session& session) {
  if (session.aborted()) return std::unexpected(session_aborted());
  return load_restored_messages(session, session.recorded_transcript());
}

}  // namespace sorv::harness
