#include "harness/event_admission.hpp"

#include "base/expected.hpp"
#include "frame/strict_read.hpp"
#include "frame/units.hpp"
#include "harness/journal_admission.hpp"
#include "run_store/read_ahead.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace sorv::harness {

namespace {

using frame::EventKindTag;
using frame::Origin;

HarnessError relabelled() { return HarnessError::integrity("journal record relabels the event operation"); }

bool is_operator_prompt(const frame::EventBody& body) {
  return body.origin == Origin::Operator && body.kind.tag == EventKindTag::Observation;
}

// During a restore its readers have read most events and the roots they
// name, and proven them as the strict reads below do; what they did not is
// read here.
std::expected<frame::EventNode, HarnessError> read_event(RunStore& store, const Cid& cid) {
  if (const auto& ahead = store.read_ahead()) {
    if (auto node = ahead->take_event(cid, store.max_record_bytes())) return std::move(*node);
  }
  return SORV_TRY(frame::read_event_node(store, cid));
}

std::expected<frame::RootEvent, HarnessError> read_root(RunStore& store, const Cid& cid) {
  if (const auto& ahead = store.read_ahead()) {
    if (auto root = ahead->take_root(cid, store.max_record_bytes())) return std::move(*root);
  }
  return SORV_TRY(frame::read_root_event(store, cid));
}

}  // namespace

std::expected<json::Value, HarnessError> parse_material(std::span<const std::uint8_t> bytes) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return std::unexpected(HarnessError::integrity(value.error().display()));
  return std::move(*value);
}

std::expected<frame::AdmittedEvent, HarnessError> check_frame_event_rules(const frame::EventNode& node,
                                                                          const frame::EventIndex& events) {
  return SORV_TRY(frame::admit_event(node, events));
}

std::expected<frame::EventNode, HarnessError> admit_record_event(Session& session, const Cid& event) {
  RunStore& store = session.store();
  frame::EventNode node = SORV_TRY(read_event(store, event));
  // Every event in the session's index was filed here, under the Cid it was
  // read by: its bytes hashed to that Cid and decoded to exactly the node, so
  // the key is the node's identity and need not be encoded again.
  const frame::AdmittedEvent admitted = SORV_TRY(frame::admit_event(node, session.events(), frame::ContextKeys::Known));
  const frame::EventBody& body = node.payload;

  // Every event built for one journal node carries that node's position, so
  // no event can be admitted by two nodes.
  if (body.seq != session.journal_length()) {
    return std::unexpected(HarnessError::integrity("event occurrence differs from its journal position"));
  }
  // The active root and its content were read and checked when the root
  // became active (the run's creation or its restore, or the prompt that
  // moved it there): an event on it does not read them again.
  std::optional<frame::RootEvent> root;
  if (is_operator_prompt(body) || body.root != session.root()) {
    root = SORV_TRY(read_root(store, body.root));
    SORV_TRY(store.load_source(root->content));
  }
  SORV_TRY(store.load_source(body.payload));

  if (is_operator_prompt(body)) {
    // A prompt is its own root: it starts the turn, so it is not held to the
    // root of the turn before.
    if (root->content != body.payload || root->seq != body.seq || root->kind != frame::RootKind::OperatorPrompt) {
      return std::unexpected(HarnessError::integrity("operator event root differs from its occurrence"));
    }
    return node;
  }
  switch (body.kind.tag) {
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Verdict:
      if (body.root != session.root()) {
        return std::unexpected(HarnessError::integrity("event names a different active root"));
      }
      break;
    case EventKindTag::Retrieval:
      // Its bytes are proven by the retrieval receipt that names it.
      break;
    case EventKindTag::Elision: {
      auto load = [&store](const Cid& cid) { return store.load_source(cid); };
      auto wrap = [](const frame::UnitReadError& error) {
        return error.integrity() ? HarnessError::integrity(error.display())
                                 : base::pass_error<HarnessError>(error.store);
      };
      const auto unit = SORV_TRY(frame::read_derivation(store, body.kind.unit, load, wrap));
      const frame::EventNode* source = SORV_TRY(frame::sole_derivation_source(body, admitted.parents));
      const auto bytes = SORV_TRY(store.load_source(unit.source));
      SORV_TRY(frame::verify_elision(body, unit, *source, bytes));
      break;
    }
  }
  return node;
}

std::expected<void, HarnessError> admit_observation(Session& session, const journal::records::Observation& record) {
  frame::EventNode node = SORV_TRY(admit_record_event(session, record.event));
  const frame::EventBody& body = node.payload;
  if (body.kind.tag != EventKindTag::Observation && body.kind.tag != EventKindTag::Elision) {
    return std::unexpected(relabelled());
  }
  if (is_operator_prompt(body)) {
    // A prompt may not arrive while a tool batch still has open slots.
    SORV_TRY(ensure_batch_complete(session));
    session.indexes().move_root(body.root);
  }
  session.indexes().admit(record.event, std::move(node));
  return {};
}

std::expected<void, HarnessError> admit_intervention(Session& session, const journal::records::Intervention& record) {
  frame::EventNode node = SORV_TRY(admit_record_event(session, record.event));
  if (node.payload.kind.tag != EventKindTag::Intervention) return std::unexpected(relabelled());
  session.indexes().admit(record.event, std::move(node));
  return {};
}

std::expected<void, HarnessError> admit_tool_output(Session& session, const journal::records::ToolOutput& record) {
  frame::EventNode node = SORV_TRY(admit_record_event(session, record.event));
  const frame::EventBody& body = node.payload;
  const std::optional<Cid>& last_event = session.indexes().last_event();
  // A tool observation has no derivation sources (frame rule 4): its link to
  // the reply that invoked the tool is the causal parent alone.
  if (record.name.empty() || body.origin != Origin::Tool || body.kind.tag != EventKindTag::Observation || !last_event ||
      !node.parents.contains(*last_event)) {
    return std::unexpected(HarnessError::integrity("tool output lacks its name, origin, or invocation parent"));
  }
  session.indexes().admit(record.event, std::move(node));
  return {};
}

std::expected<void, HarnessError> admit_model_message(Session& session, const journal::records::ModelMessage& record) {
  SORV_TRY(ensure_batch_complete(session));
  frame::EventNode node = SORV_TRY(admit_record_event(session, record.event));
  const frame::EventBody& body = node.payload;
  const auto material = SORV_TRY(session.store().load_source(body.payload));
  const json::Value message = SORV_TRY(parse_material(material));
  const json::Value* role = message.find("role");
  const json::Value* content = message.find("content");
  if (session.conversation().model_messages().contains(record.reply) ||
      !session.indexes().recorded_replies().contains(record.reply) || body.origin != Origin::Model ||
      body.kind.tag != EventKindTag::Observation || !node.parents.contains(record.reply) || !role ||
      !role->is_string() || role->as_string() != "assistant" || !content || !content->is_string()) {
    return std::unexpected(HarnessError::integrity("model message lacks its observed reply or assistant text"));
  }
  session.indexes().admit(record.event, std::move(node));
  session.conversation().record_model_message(record.reply, record.event, session.events());
  return {};
}

std::expected<void, HarnessError> admit_transcript(Session& session, const journal::records::Transcript& record) {
  SORV_TRY(ensure_batch_complete(session));
  static constexpr std::string_view kItemTypes[] = {"message", "reasoning", "function_call", "function_call_output"};
  for (const Cid& entry : record.entries) {
    auto found = session.events().find(entry);
    if (found == session.events().end()) return std::unexpected(transcript_event_absent());
    const auto material = SORV_TRY(session.store().load_source(found->second.payload.payload));
    const json::Value message = SORV_TRY(parse_material(material));
    bool admitted = false;
    if (message.is_object() && !message.as_object().empty()) {
      const json::Value* role = message.find("role");
      const json::Value* type = message.find("type");
      admitted = (role && role->is_string()) ||
                 (type && type->is_string() &&
                  std::ranges::find(kItemTypes, std::string_view(type->as_string())) != std::end(kItemTypes));
    }
    if (!admitted) {
      return std::unexpected(HarnessError::integrity("transcript message has no admitted role or item type"));
    }
  }
  session.conversation().replace(record.entries, session.events());
  return {};
}

}  // namespace sorv::harness
