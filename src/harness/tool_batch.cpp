/*
 * Commits a model's tool calls to the journal and turns the committed batch into queued call
 * slots. begin_tool_batch is the writing side: it checks the calls, records the messages, admits
 * one event per call and appends a ToolBatch record naming them. admit_tool_batch is the reading
 * side: it rebuilds calls and messages from what the record names, repeats the same checks and
 * then updates the session. Both rely on normalize_tool_batch, which compares the calls with those
 * in the assistant envelope after bringing the latter into the same shape.
 */
#include "harness/tool_batch.hpp"

#include "base/bytes.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "harness/journal_admission.hpp"
#include "harness/transcript.hpp"

#include <set>
#include <string_view>
#include <utility>

namespace sorv::harness {

namespace {

using frame::EventKind;
using frame::EventKindTag;
using frame::Origin;

HarnessError integrity(const char* message) { return HarnessError::integrity(message); }

// A value that is no object, or a member that is absent or not a string, simply does not match, so
// callers can probe messages of unknown shape.
bool has_string(const json::Value& value, std::string_view key, std::string_view text) {
  const json::Value* member = value.is_object() ? value.find(key) : nullptr;
  return member && member->is_string() && member->as_string() == text;
}

// A string member's text; empty when absent or of another kind.
std::string string_member(const json::Value& object, std::string_view key) {
  const json::Value* member = object.find(key);
  return member && member->is_string() ? member->as_string() : std::string();
}

// The calls the assistant envelope of `messages` carries, normalized.
std::expected<std::vector<json::Value>, HarnessError> envelope_calls(std::string_view format,
                                                                     std::span<const json::Value> messages) {
  std::vector<json::Value> normalized;
  // These formats share one branch because the calls sit in the last message; differences between
  // single calls are left to normalize_call.
  if (format == "ollama" || format == "openai" || format == "anthropic") {
    if (messages.empty()) return std::unexpected(integrity("batch assistant envelope is absent"));
    const json::Value& last = messages.back();
    if (!has_string(last, "role", "assistant")) {
      return std::unexpected(integrity("batch must end at its assistant tool calls"));
    }
    // The role test above has already shown that the message is an object, so find can be called
    // directly.
    const json::Value* calls = last.find("tool_calls");
    if (!calls || !calls->is_array()) return std::unexpected(integrity("batch assistant calls are absent"));
    for (const json::Value& call : calls->as_array()) normalized.push_back(SORV_TRY(normalize_call(call)));
    return normalized;
  }
  if (format == "responses") {
    // Walks back to the latest user message or tool output, leaving start just after it, or at 0
    // if there is none. For the items user, function_call, function_call_output, function_call,
    // start ends at 3 and one call is taken; the earlier call was already answered.
    std::size_t start = messages.size();
    while (start > 0) {
      const json::Value& item = messages[start - 1];
      if (has_string(item, "role", "user") || has_string(item, "type", "function_call_output")) break;
      --start;
    }
    for (const json::Value& item : messages.subspan(start)) {
      // Items of other types are skipped. Finding no call is no error here: the caller has already
      // refused an empty batch, so the later comparison fails.
      if (has_string(item, "type", "function_call")) normalized.push_back(SORV_TRY(normalize_call(item)));
    }
    return normalized;
  }
  return std::unexpected(integrity("unsupported tool wire format"));
}

}  // namespace

// Takes a call with a nested "function" object or a flat one. For example
// {"call_id":"c1","name":"ls","arguments":"{}"} becomes
// {"function":{"arguments":"{}","name":"ls"},"id":"c1"}. The result is itself valid input, which
// normalize_tool_batch uses to test whether a call is already normalized.
std::expected<json::Value, HarnessError> normalize_call(const json::Value& call) {
  if (!call.is_object()) return std::unexpected(integrity("tool function name is absent"));
  static const json::Value kNull;
  const json::Value* named = &call;
  // Missing arguments stay null and fail the object check below; they are not taken as an empty
  // object.
  const json::Value* arguments = &kNull;
  const json::Value* function = call.find("function");
  if (function && function->is_object()) {
    named = function;
    if (const json::Value* given = function->find("arguments")) arguments = given;
  } else if (!function || function->is_null()) {
    if (const json::Value* input = call.find("input")) {
      arguments = input;
    } else if (const json::Value* given = call.find("arguments")) {
      arguments = given;
    }
  } else {
    return std::unexpected(integrity("tool function name is absent"));
  }

  const json::Value* name = named->find("name");
  if (!name || !name->is_string() || base::is_blank(name->as_string())) {
    return std::unexpected(integrity("tool function name is absent"));
  }

  // Declared outside the block because arguments may point to it until the text is written below.
  json::Value parsed;
  if (arguments->is_string()) {
    auto read = json::parse(arguments->as_string());
    if (!read) return std::unexpected(HarnessError::integrity(read.error().display()));
    parsed = std::move(*read);
    arguments = &parsed;
  }
  // Argument text is decoded once, so a JSON string that itself contains an object is still
  // refused here.
  if (!arguments->is_object()) return std::unexpected(integrity("tool arguments must be a normalized object"));

  // The key is chosen by presence, whatever the member's kind. A missing or non-string id becomes
  // empty text, which the batch check refuses outside ollama.
  const char* id_key = call.find("call_id") ? "call_id" : "id";
  json::Value::Object normalized_function;
  // Rewriting the parsed value drops the provider's spacing, so { "a": 1 } and {"a":1} compare
  // equal later.
  normalized_function.emplace("arguments", json::write(*arguments));
  normalized_function.emplace("name", name->as_string());
  json::Value::Object normalized;
  normalized.emplace("function", std::move(normalized_function));
  normalized.emplace("id", string_member(call, id_key));
  // Built in place: g++ 12 sees a moved-from temporary Value as uninitialized.
  return std::expected<json::Value, HarnessError>(std::in_place, std::move(normalized));
}

std::expected<void, HarnessError> normalize_tool_batch(const std::optional<std::string>& format,
                                                       std::span<const json::Value> calls,
                                                       std::span<const json::Value> messages) {
  if (!format) return std::unexpected(integrity("tool batch has no recorded provider format"));
  // Starting from false for an empty batch gives it the same refusal as a call in the wrong shape.
  bool normal = !calls.empty();
  for (const json::Value& call : calls) {
    const json::Value normalized = SORV_TRY(normalize_call(call));
    // Comparing a call with its own normalized form means a provider shape is refused, not
    // silently converted.
    normal = normal && normalized == call;
  }
  if (!normal) return std::unexpected(integrity("tool calls are not in the normalized admission shape"));

  if (*format != "ollama") {
    std::set<std::string, std::less<>> seen;
    for (const json::Value& call : calls) {
      std::string id = string_member(call, "id");
      // The empty test comes first, so the id is moved from only when it is no longer needed.
      if (id.empty() || !seen.insert(std::move(id)).second) {
        return std::unexpected(integrity("tool correlation IDs must be nonempty and unique"));
      }
    }
  }

  const std::vector<json::Value> enveloped = SORV_TRY(envelope_calls(*format, messages));
  // The comparison covers length and order as well as content: a missing, added or swapped call is
  // refused.
  if (!std::ranges::equal(enveloped, calls)) {
    return std::unexpected(integrity("batch calls differ from the retained assistant envelope"));
  }
  return {};
}

std::expected<void, HarnessError> normalize_tool_batch(const Session& session, std::span<const json::Value> calls,
                                                       std::span<const json::Value> messages) {
  return normalize_tool_batch(session.indexes().provider_format(), calls, messages);
}

std::string write_occurrence_json(std::uint64_t ordinal, const json::Value& call) {
  return journal::write_occurrence({ordinal, call});
}

std::expected<journal::Occurrence, json::Error> parse_occurrence_json(std::string_view text) {
  return journal::parse_occurrence(text);
}

std::expected<std::vector<Cid>, HarnessError> begin_tool_batch(Session& session, const Cid& reply,
                                                               std::span<const json::Value> calls,
                                                               std::span<const json::Value> messages) {
  return as_one_call(session, [&]() -> std::expected<std::vector<Cid>, HarnessError> {
    SORV_TRY(ensure_batch_complete(session));
    SORV_TRY(ensure_session_writer(session));
    // Being pending is not enough: the reply must also be the session's last event, so one that
    // later events have overtaken cannot open a batch.
    if (!session.replies().contains(reply) || session.indexes().last_event() != reply) {
      return std::unexpected(integrity("tool batch requires the current unadjudicated reply"));
    }
    SORV_TRY(normalize_tool_batch(session, calls, messages));

    // This is the first step that writes, which is why the reply and batch checks stand above it.
    const std::vector<Entry> entries = SORV_TRY(sync_transcript(session, messages));
    std::vector<Cid> invocations;
    invocations.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // The ordinal, counted from 0, keeps the payloads of two equal calls apart. Such calls can
      // occur under ollama, where ids may repeat.
      const std::string occurrence = write_occurrence_json(i, calls[i]);
      invocations.push_back(SORV_TRY(admit_event(session, Origin::Harness, EventKind::intervention(),
                                                 base::bytes_of(occurrence), {reply}, {reply}, 1)));
    }
    std::vector<Cid> entry_events;
    entry_events.reserve(entries.size());
    for (const Entry& entry : entries) entry_events.push_back(entry.event);
    // Appended last because it names the invocations and entry events made above. The invocations
    // are copied since they are also returned.
    SORV_TRY(append_journal_record(session, journal::records::ToolBatch{reply, invocations, std::move(entry_events)}));
    return invocations;
  });
}

// Works in two passes: the first loads and checks the record, with every refusal in it, and the
// second updates the session through calls that report no error. Moving an update up would leave a
// refused batch half applied.
std::expected<void, HarnessError> admit_tool_batch(Session& session, const journal::records::ToolBatch& record) {
  SORV_TRY(ensure_batch_complete(session));
  if (!session.replies().contains(record.reply) || session.indexes().last_event() != record.reply ||
      record.invocations.empty()) {
    return std::unexpected(integrity("tool batch lacks its current pending reply or calls"));
  }
  const std::vector<json::Value> messages =
      SORV_TRY(load_batch_messages(session.events(), session.store(), record.entries));

  const frame::CidSet just_reply{record.reply};
  std::vector<std::pair<frame::EventNode, journal::Occurrence>> pending;
  pending.reserve(record.invocations.size());
  for (std::size_t i = 0; i < record.invocations.size(); ++i) {
    const Cid& invocation = record.invocations[i];
    frame::EventNode node = SORV_TRY(admit_record_event(session, invocation));
    const std::vector<std::uint8_t> payload = SORV_TRY(session.store().load_source(node.payload.payload));
    auto occurrence = parse_occurrence_json(base::text_of(payload));
    if (!occurrence) return std::unexpected(HarnessError::integrity(occurrence.error().display()));
    const frame::EventBody& body = node.payload;
    // A repeat within this batch counts as already admitted too.
    bool repeated = session.events().contains(invocation);
    for (std::size_t k = 0; k < i; ++k) repeated = repeated || record.invocations[k] == invocation;
    // The stored ordinal must equal the position in the record. If two invocations are listed in
    // reverse, position 0 holds ordinal 1 and the batch is refused.
    if (occurrence->ordinal != i || repeated || body.origin != Origin::Harness ||
        body.kind.tag != EventKindTag::Intervention || body.sources != just_reply || node.parents != just_reply) {
      return std::unexpected(integrity("tool invocation identity, occurrence, or reply provenance differs"));
    }
    pending.emplace_back(std::move(node), std::move(*occurrence));
  }
  std::vector<json::Value> calls;
  calls.reserve(pending.size());
  // Copied, because the occurrences still have to give their calls to the slots after the check.
  for (const auto& [node, occurrence] : pending) calls.push_back(occurrence.call);
  // The calls read back from the payloads go through the same checks as on writing, against the
  // messages that the record's entries name.
  SORV_TRY(normalize_tool_batch(session, calls, messages));

  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Cid& invocation = record.invocations[i];
    auto& [node, occurrence] = pending[i];
    // The node is moved into the indexes here; the slot below takes what it needs from the
    // occurrence and the record.
    session.indexes().admit(invocation, std::move(node));
    journal::ToolCallView slot;
    slot.id = invocation;
    slot.reply = record.reply;
    slot.ordinal = occurrence.ordinal;
    slot.call = std::move(occurrence.call);
    session.tool_calls().queue(std::move(slot));
  }
  session.indexes().record_outcome(record.reply, journal::TurnDisposition::ToolDispatch);
  // Comes after the invocations are admitted and the reply is settled, and hands the conversation
  // the record's entries together with the session's events.
  session.conversation().replace(record.entries, session.events());
  return {};
}

}  // namespace sorv::harness
