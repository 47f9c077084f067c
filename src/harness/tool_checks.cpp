/*
 * Decides whether a step of a tool call may go ahead, and what origin, parents and sources its
 * event must carry. A caller first gets a slot from find_admitted_invocation and then passes it to
 * the check for its step: the return, added sources, or the delivery. The two delivery checks
 * split the work: check_delivery_slot judges order and envelope shape, check_delivery_source
 * compares the envelope's text with the stored return. For a slot left open, build_harness_notice
 * writes the closing envelope and notice_provenance names its causes. Failures come back as error
 * values, and nothing is recorded here.
 */
#include "harness/tool_checks.hpp"

#include "base/bytes.hpp"
#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "harness/transcript.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace sorv::harness {

namespace {

using frame::EventKind;
using frame::EventKindTag;
using frame::Origin;
using journal::ToolCallState;
using journal::ToolReturnKind;

HarnessError integrity(const char* message) { return HarnessError::integrity(message); }

// A call that is not an object, or lacks a string name under "function", counts as not being
// re_read, so a malformed call can never pass as a retrieval.
bool names_re_read(const journal::ToolCallView& slot) {
  const json::Value* function = slot.call.is_object() ? slot.call.find("function") : nullptr;
  const json::Value* name = function && function->is_object() ? function->find("name") : nullptr;
  return name && name->is_string() && name->as_string() == "re_read";
}

// The call's correlation id: its string "id", else empty.
std::string correlation_id(const journal::ToolCallView& slot) {
  const json::Value* id = slot.call.is_object() ? slot.call.find("id") : nullptr;
  return id && id->is_string() ? id->as_string() : std::string();
}

// A missing key and a value that is not a string both give false. So when `text` is empty, the key
// must still be present and hold an empty string.
bool string_is(const json::Value::Object& object, std::string_view key, std::string_view text) {
  auto found = object.find(key);
  return found != object.end() && found->second.is_string() && found->second.as_string() == text;
}

bool holds_string(const json::Value::Object& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->second.is_string();
}

// Whether `envelope` is exactly the provider's slot envelope for `id`.
bool is_slot_envelope(const std::optional<std::string>& format, const json::Value& envelope, std::string_view id) {
  // Until the session has a provider format there is no envelope to compare with, so every
  // delivery is refused.
  if (!format || !envelope.is_object()) return false;
  const json::Value::Object& object = envelope.as_object();
  if (*format == "ollama") {
    // The size test together with the named members makes the match exact. With ollama,
    // {"role":"tool","content":"ok"} passes, while the same object with a "tool_call_id" has three
    // members and fails.
    return object.size() == 2 && string_is(object, "role", "tool") && holds_string(object, "content");
  }
  if (*format == "openai" || *format == "anthropic") {
    return object.size() == 3 && string_is(object, "role", "tool") && string_is(object, "tool_call_id", id) &&
           holds_string(object, "content");
  }
  if (*format == "responses") {
    return object.size() == 3 && string_is(object, "type", "function_call_output") &&
           string_is(object, "call_id", id) && holds_string(object, "output");
  }
  return false;
}

// An empty list gives an empty string; a separator is written only once something precedes it.
std::string joined(const std::vector<Cid>& cids) {
  std::string out;
  for (const Cid& cid : cids) {
    if (!out.empty()) out += ", ";
    out += cid.to_string();
  }
  return out;
}

}  // namespace

std::expected<journal::ToolCallView, HarnessError> find_admitted_invocation(const Session& session,
                                                                            const Cid& invocation) {
  if (session.aborted()) return std::unexpected(session_aborted());
  const journal::ToolCallView* slot = session.tool_calls().find(invocation);
  if (!slot) return std::unexpected(integrity("tool invocation is not admitted"));
  // Copies the slot, so later changes to the session's tool calls do not show in what the caller
  // holds.
  return *slot;
}

std::expected<ReturnProvenance, HarnessError> check_return_provenance(const Session& session,
                                                                      const journal::ToolCallView& slot,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      std::span<const Cid> sources,
                                                                      ToolReturnKind kind) {
  // The invocation is a parent whatever the kind; the branches below only add to it or change the
  // origin.
  ReturnProvenance provenance{Origin::Tool, {slot.id}};
  if (kind == ToolReturnKind::Observed || kind == ToolReturnKind::Failed) {
    SORV_TRY(check_retained_sources(session.events(), slot, sources));
    provenance.parents.insert(sources.begin(), sources.end());
    // Runs after the source check, so a re_read call with a bad source is refused for the source
    // first. Without this line, text the harness had retrieved could be recorded as fresh tool
    // output.
    if (names_re_read(slot)) return std::unexpected(integrity("re_read must preserve retrieval or host provenance"));
    return provenance;
  }
  if (!sources.empty()) {
    return std::unexpected(integrity("host and retrieval returns cannot claim external tool sources"));
  }
  provenance.origin = Origin::Harness;
  // A host return has the invocation as its sole parent and its bytes are not examined. What gets
  // past this line is treated as a retrieval, so a new ToolReturnKind needs its own branch above.
  if (kind == ToolReturnKind::Host) return provenance;

  if (!names_re_read(slot)) return std::unexpected(integrity("retrieval return requires the re_read invocation"));
  if (auto valid = base::check_utf8(bytes); !valid) {
    return std::unexpected(HarnessError::integrity(valid.error().display()));
  }
  // The lookup uses the whole returned text as its key. A shortened page, or one with an added
  // newline, is a different key and finds no receipt unless that text was itself retrieved.
  const auto& texts = session.indexes().retrieved_texts();
  auto receipt = texts.find(base::text_of(bytes));
  if (receipt == texts.end()) return std::unexpected(integrity("retrieval return has no exact admitted receipt"));
  provenance.parents.insert(receipt->second.begin(), receipt->second.end());
  return provenance;
}

std::expected<void, HarnessError> check_retained_sources(const frame::EventIndex& events,
                                                         const journal::ToolCallView& slot,
                                                         std::span<const Cid> sources) {
  // The set drops repeats, so a smaller set means a duplicate: sources A, B, A give a set of 2
  // against a span of 3. An empty span passes this test and the loop below.
  if (std::set<Cid>(sources.begin(), sources.end()).size() != sources.size()) {
    return std::unexpected(integrity("duplicate retained tool source"));
  }
  for (const Cid& source : sources) {
    auto found = events.find(source);
    if (found == events.end()) return std::unexpected(integrity("retained tool source is not admitted"));
    const frame::EventNode& node = found->second;
    // Requiring the slot's reply among the parents ties a source to the model reply that made the
    // call. A tool observation from another reply is refused even though it is admitted and has
    // the right origin and kind.
    if (node.payload.origin != Origin::Tool || node.payload.kind.tag != EventKindTag::Observation ||
        !node.parents.contains(slot.reply)) {
      return std::unexpected(integrity("retained source is not an external output from this batch"));
    }
  }
  return {};
}

std::expected<void, HarnessError> check_source_attachment(const frame::EventIndex& events,
                                                          const journal::ToolCallView& slot,
                                                          std::span<const Cid> sources) {
  const bool returned = slot.state == ToolCallState::Returned || slot.state == ToolCallState::Failed;
  // Stays null both when the slot names no return and when the named event is not in the index;
  // the test below refuses either case before reading through it.
  const frame::EventNode* ret = nullptr;
  if (slot.returned) {
    if (auto found = events.find(*slot.returned); found != events.end()) ret = &found->second;
  }
  if (slot.delivery || !returned || !ret || ret->payload.origin != Origin::Tool) {
    return std::unexpected(integrity("source attachment requires an undelivered external return"));
  }
  // Compares the new sources only with those the slot already holds. A repeat within `sources`
  // itself is caught by check_retained_sources at the end.
  for (const Cid& source : sources) {
    if (std::ranges::find(slot.retained_sources, source) != slot.retained_sources.end()) {
      return std::unexpected(integrity("duplicate retained tool source"));
    }
  }
  return check_retained_sources(events, slot, sources);
}

std::expected<void, HarnessError> check_delivery_slot(const Session& session, const journal::ToolCallView& slot,
                                                      const json::Value& envelope) {
  if (slot.delivery) return std::unexpected(integrity("tool invocation already has a delivery"));
  const ToolCalls& calls = session.tool_calls();
  // Walks the calls in order and stops at this slot, so later calls do not matter. With A
  // delivered and B and C open, B may be delivered, but C is refused until B has closed.
  for (const Cid& earlier : calls.invocations()) {
    if (earlier == slot.id) break;
    const journal::ToolCallView* other = calls.find(earlier);
    if (other && !other->delivery) {
      return std::unexpected(integrity("tool delivery would reorder unresolved invocation slots"));
    }
  }
  // A call without a string id is compared as an empty id. Formats that carry an id then require
  // that member to be present and empty.
  if (!is_slot_envelope(session.indexes().provider_format(), envelope, correlation_id(slot))) {
    return std::unexpected(integrity("tool delivery does not match its original provider slot"));
  }
  return {};
}

std::expected<DeliveryProvenance, HarnessError> check_delivery_source(Session& session,
                                                                      const journal::ToolCallView& slot,
                                                                      const json::Value& envelope) {
  if (slot.state != ToolCallState::Returned && slot.state != ToolCallState::Failed) {
    return std::unexpected(integrity("delivery requires an observed return"));
  }
  if (!slot.returned) return std::unexpected(integrity("return event is absent"));
  auto found = session.events().find(*slot.returned);
  if (found == session.events().end()) return std::unexpected(integrity("return event is absent"));
  const frame::EventBody& ret = found->second.payload;
  const std::vector<std::uint8_t> payload = SORV_TRY(session.store().load_source(ret.payload));

  // These are views into `envelope`, which has to stay alive and unchanged until the comparison
  // below is done.
  const std::vector<std::string_view> texts = tool_result_texts(envelope);
  // Only the first text is compared, and it must equal the stored return in full. An envelope
  // without a result text is not verbatim.
  const bool verbatim = !texts.empty() && texts.front() == base::text_of(payload);
  // The order of these cases matters. A tool return "42" delivered as "42" stays a tool
  // observation at depth 0. Delivered as "Result: 42", a return of depth 0 falls to the last line
  // and becomes an intervention at depth 1 with the return as its source. A return of nonzero
  // depth passes only when verbatim, so generated text is never derived from generated text.
  if (verbatim && ret.origin == Origin::Tool) return DeliveryProvenance{Origin::Tool, EventKind::observation(), 0, {}};
  if (verbatim && ret.depth != 0) return DeliveryProvenance{Origin::Harness, EventKind::intervention(), 1, {}};
  if (ret.depth != 0) {
    return std::unexpected(integrity("cannot generate another presentation from already generated material"));
  }
  return DeliveryProvenance{Origin::Harness, EventKind::intervention(), 1, {*slot.returned}};
}

// The text depends on how far the call got, because that tells the model whether issuing it again
// could repeat side effects. A call still queued is reported as not started; a started one carries
// a warning to verify state first.
std::expected<json::Value, HarnessError> build_harness_notice(const Session& session, const journal::ToolCallView& slot,
                                                              std::string_view reason) {
  std::string text;
  switch (slot.state) {
    case ToolCallState::Queued: text = "The harness did not start this call."; break;
    case ToolCallState::Started:
      text =
          "The harness did not observe this call return. It may have had side effects; verify state before "
          "deciding whether to issue a new call.";
      break;
    case ToolCallState::Returned:
    case ToolCallState::Failed:
      if (!slot.returned) return std::unexpected(integrity("observed return is absent"));
      text = "The harness observed ";
      text += slot.state == ToolCallState::Returned ? "a return" : "a typed tool failure";
      text += " but did not finish its presentation. Retained return: " + slot.returned->to_string() +
              ". Additional retained sources: " + joined(slot.retained_sources) + ". Use re_read for bounded access.";
      break;
    // A slot in any other state has nothing left to close, so it gets no notice.
    default: return std::unexpected(integrity("tool invocation has no unresolved protocol slot"));
  }
  const std::string notice =
      "Harness notice for invocation " + slot.id.to_string() + ": " + text + " Reason: " + std::string(reason);

  const auto& format = session.indexes().provider_format();
  json::Value::Object envelope;
  // The members written here must stay in step with is_slot_envelope: two for ollama, three for
  // the other formats, with the same correlation_id. An extra or missing member would make
  // check_delivery_slot refuse the notice. A session without a format matches no branch and is
  // refused at the end.
  if (format == "ollama") {
    envelope.emplace("content", notice);
    envelope.emplace("role", "tool");
  } else if (format == "openai" || format == "anthropic") {
    envelope.emplace("content", notice);
    envelope.emplace("role", "tool");
    envelope.emplace("tool_call_id", correlation_id(slot));
  } else if (format == "responses") {
    envelope.emplace("call_id", correlation_id(slot));
    envelope.emplace("output", notice);
    envelope.emplace("type", "function_call_output");
  } else {
    return std::unexpected(integrity("unsupported tool wire format"));
  }
  // Built in place: g++ 12 sees a moved-from temporary Value as uninitialized.
  return std::expected<json::Value, HarnessError>(std::in_place, std::move(envelope));
}

// The return becomes a parent even if its event is missing from the index or has a nonzero depth.
// It becomes a source only when found at depth 0, in line with check_delivery_source, which does
// not derive new text from generated material.
NoticeProvenance notice_provenance(const frame::EventIndex& events, const journal::ToolCallView& slot) {
  NoticeProvenance provenance{{slot.id}, {}};
  if (slot.returned) {
    provenance.parents.insert(*slot.returned);
    auto found = events.find(*slot.returned);
    if (found != events.end() && found->second.payload.depth == 0) provenance.sources.insert(*slot.returned);
  }
  provenance.parents.insert(slot.retained_sources.begin(), slot.retained_sources.end());
  return provenance;
}

}  // namespace sorv::harness
