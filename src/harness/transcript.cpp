/*
 * Turns a list of provider messages into events of the session and loads such messages back from
 * the store. sync_transcript writes each message to bytes, derives a content id from them and asks
 * ReusePool for an earlier event with that id; only when there is none does record_message admit
 * and journal a new one. The loaders go the other way, from events or entries to stored bytes to
 * parsed JSON, keeping the input order and stopping at the first error. Both directions rest on
 * message_bytes giving the same bytes for the same message.
 */
#include "harness/transcript.hpp"

#include "base/bytes.hpp"
#include "base/expected.hpp"
#include "harness/event_admission.hpp"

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

// The occurrences a sync may reuse, per material in first-in-first-out order:
// the current transcript's, then the recorded one's, each event once. The
// current transcript starts with a prefix it shares with the recorded one,
// whose groups the conversation keeps; only the rest of it is grouped here,
// so a pool costs what the current transcript adds, not the whole run. The
// groups are read in place: a sync appends only observation and intervention
// records, whose admission leaves both transcripts as they are.
class ReusePool {
 public:
  // Events before the shared prefix ends are skipped because take reads them from the recorded
  // groups; queueing them too would hand them out twice. The insert into rest_ also drops repeats
  // within the current transcript.
  ReusePool(const frame::EventIndex& events, const Conversation& conversation)
      : recorded_(conversation.recorded_occurrences()), shared_(conversation.shared_prefix()) {
    const std::vector<Cid>& current = conversation.transcript();
    for (std::size_t i = shared_; i < current.size(); ++i) {
      const Cid& occurrence = current[i];
      if (recorded_.before(occurrence, shared_) || !rest_.insert(occurrence).second) continue;
      auto found = events.find(occurrence);
      // An event missing from the index is not queued, yet it is already in rest_, so take will
      // not return it from the recorded groups either.
      if (found == events.end()) continue;
      queues_[found->second.payload.payload].rest.push_back(occurrence);
    }
  }

  // The next unused occurrence of `material`, which is then used up.
  std::optional<Cid> take(const Cid& material) {
    // Takes from three places in turn. Say the shared prefix has length 3, the material was
    // recorded as e1 at position 0 and e2 at position 5, and the rest of the current transcript
    // holds e4 with the same material. Successive calls give e1, e4, e2 and then nothing. Had the
    // rest held e2 as well, the last loop would skip it.
    const std::span<const RecordedOccurrences::Occurrence> recorded = recorded_.of(material);
    auto found = queues_.find(material);
    if (found == queues_.end()) {
      if (recorded.empty()) return std::nullopt;
      // Material known only from the recorded transcript gets its queue on first use, because the
      // read position has to survive until the next call.
      found = queues_.try_emplace(material).first;
    }
    Queue& queue = found->second;
    // The shared prefix, then the rest of the current transcript, then the
    // recorded occurrences past the prefix that the current one did not hold.
    if (queue.next_recorded < recorded.size() && recorded[queue.next_recorded].position < shared_) {
      return recorded[queue.next_recorded++].event;
    }
    if (queue.next_rest < queue.rest.size()) return queue.rest[queue.next_rest++];
    while (queue.next_recorded < recorded.size()) {
      const Cid& event = recorded[queue.next_recorded++].event;
      if (!rest_.contains(event)) return event;
    }
    return std::nullopt;
  }

 private:
  // The two counters only move forward, and this is what makes an occurrence used up once it is
  // returned. next_recorded is shared by the prefix step and the final loop, so the loop resumes
  // where the prefix ended.
  struct Queue {
    std::vector<Cid> rest;
    std::size_t next_rest = 0;
    std::size_t next_recorded = 0;
  };
  // Held by reference, so the conversation must outlive the pool.
  const RecordedOccurrences& recorded_;
  std::size_t shared_;
  // The events of the current transcript past the shared prefix.
  std::unordered_set<Cid, CidDigestHash> rest_;
  std::unordered_map<Cid, Queue, CidDigestHash> queues_;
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

  // The first matching case wins. A retrieved page comes before the tool case, since its message
  // also has a result text and would otherwise be recorded as tool output. A message with role
  // "user" that carries a tool_result block counts as Tool, and plain user text stays Operator.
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

  // Moving the references out is fine only here, after the origin has been chosen from whether
  // they were empty.
  frame::CidSet parents = std::move(references);
  if (previous) parents.insert(*previous);
  const std::optional<Cid>& last_event = session.indexes().last_event();
  // Model and tool messages are also tied to the session's latest event. If that is the previous
  // message as well, the set keeps it once.
  if ((origin == Origin::Model || origin == Origin::Tool) && last_event) parents.insert(*last_event);

  const frame::EventKind kind = intervention ? frame::EventKind::intervention() : frame::EventKind::observation();
  // The event is admitted before the record that names it is appended. Interventions get depth 1
  // and observations depth 0, the value that lets check_delivery_source and notice_provenance use
  // an event as a source.
  const Cid event = SORV_TRY(admit_event(session, origin, kind, bytes_of(bytes), parents, {}, intervention ? 1 : 0));
  if (intervention) {
    SORV_TRY(append_journal_record(session, journal::records::Intervention{event}));
  } else {
    SORV_TRY(append_journal_record(session, journal::records::Observation{event}));
  }
  return event;
}

// `absent` is the error text for an occurrence that is not in the index, so each caller can say
// which kind of list was broken. Store and parse errors pass through, and a failure returns none
// of the messages already loaded.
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

// Content ids are computed from these bytes. If the writer's output for a message changed, earlier
// events would no longer match in ReusePool and the message would be recorded again.
std::string message_bytes(const json::Value& message) { return json::write(message); }

Cid message_source(std::string_view bytes) { return ipld::cid_of_bytes(ipld::Codec::Raw, bytes); }

// A string "role" wins over "type"; the type is consulted for items that carry no role, and what
// is still unknown counts as "user". The result may point into `message`, so it must not outlive
// it.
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
  // A tool message gives at most one text. "output" is read only when "content" is absent: a
  // "content" that is not a string gives no text, even if "output" holds one.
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
    // Blocks whose own content is an array, not a string, are passed over, so their text is not
    // compared with retrieved pages.
    if (type && *type == "tool_result" && text) texts.emplace_back(*text);
  }
  return texts;
}

// Collects the ids from both ends of an exchange, so a call and its result can be matched by a
// common id. An assistant message with tool_calls [{"id":"c1"}] and a reply with
// "tool_call_id":"c1" both give {"c1"}.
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
      // A tool_use block names itself by "id", while a result refers back through "tool_use_id".
      // Other blocks are tried for "tool_use_id" too and add nothing when it is missing.
      take(block, type && *type == "tool_use" ? "id" : "tool_use_id");
    }
  }
  return ids;
}

std::expected<std::vector<Entry>, HarnessError> sync_transcript(Session& session,
                                                                std::span<const json::Value> messages) {
  // Comes first, so an incomplete batch stops the sync before anything is recorded.
  SORV_TRY(ensure_batch_complete(session));
  // Built once, before the loop, so events recorded during this sync are not offered for reuse.
  // Two identical new messages therefore get a record each.
  ReusePool pool(session.events(), session.conversation());

  std::vector<Entry> entries;
  entries.reserve(messages.size());
  std::optional<Cid> previous;
  for (const json::Value& message : messages) {
    const std::string bytes = message_bytes(message);
    const Cid source = message_source(bytes);
    const std::string_view role = message_role(message);
    std::optional<Cid> event = pool.take(source);
    if (!event) event = SORV_TRY(record_message(session, message, bytes, role, previous));
    // The span covers the whole message, so load_selected_messages reads back all of it unless the
    // entry is narrowed later.
    entries.push_back(Entry{*event, source, std::string(role), frame::Span{0, bytes.size()}});
    // Set for reused events as well, so a new message after a reused one still has its true
    // predecessor as parent.
    previous = *event;
  }

  std::vector<Cid> shown;
  shown.reserve(entries.size());
  for (const Entry& entry : entries) shown.push_back(entry.event);
  // Reached only when every message has its event. An earlier error returns before this and leaves
  // the shown transcript as it was, though records already appended are not undone.
  session.conversation().show(std::move(shown));
  return entries;
}

// Answers in advance what sync_transcript would reuse: it draws from an identical pool in the same
// order, and an empty element marks a message that would be recorded anew. The two must keep the
// same take order or the forecast goes wrong.
std::vector<std::optional<Cid>> reused_occurrences(const Session& session, std::span<const json::Value> messages) {
  ReusePool pool(session.events(), session.conversation());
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

// Loads by the entry's source alone: the span and role are not consulted and the event is not
// looked up, unlike in load_selected_messages.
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

// Uses a SourceLoads that lasts for this call only; a caller with several selections can pass its
// own to the other overload.
std::expected<std::vector<json::Value>, HarnessError> load_selected_messages(RunStore& store,
                                                                             std::span<const Entry> entries) {
  run_store::SourceLoads loads(store);
  return load_selected_messages(loads, entries);
}

std::expected<std::vector<json::Value>, HarnessError> load_selected_messages(run_store::SourceLoads& loads,
                                                                             std::span<const Entry> entries) {
  std::vector<json::Value> messages;
  messages.reserve(entries.size());
  for (const Entry& entry : entries) {
    const std::span<const std::uint8_t> material = SORV_TRY(loads.load(entry.source));
    // Testing end against start first keeps the subtraction below from wrapping around. For
    // material of 10 bytes, the span 4 to 10 is accepted, while 4 to 11 and 6 to 4 are refused.
    if (entry.span.end < entry.span.start || entry.span.end > material.size()) {
      return std::unexpected(HarnessError::integrity("selected span is absent"));
    }
    const std::span<const std::uint8_t> selected(material.data() + entry.span.start, entry.span.end - entry.span.start);
    json::Value message = SORV_TRY(parse_material(selected));
    // The role is worked out again from the selected bytes, so an entry whose span or role no
    // longer fits its material is refused. The comparison has to precede the move, since
    // message_role may return a view into `message`.
    if (message_role(message) != entry.role) {
      return std::unexpected(HarnessError::integrity("recorded role differs from selected material"));
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// Reads the recorded transcript, not the one last shown, and refuses an aborted session before
// touching the store.
std::expected<std::vector<json::Value>, HarnessError> restored_messages(Session& session) {
  if (session.aborted()) return std::unexpected(session_aborted());
  return load_restored_messages(session, session.recorded_transcript());
}

}  // namespace sorv::harness
