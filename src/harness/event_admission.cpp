#include "harness/event_admission.hpp"

#include "frame/strict_read.hpp"
#include "frame/units.hpp"
#include "harness/admission.hpp"

#include <algorithm>
#include <string_view>

namespace sorv::harness {

namespace {

using frame::EventKindTag;
using frame::Origin;

HarnessError relabelled() { return HarnessError::integrity("journal record relabels the event operation"); }

bool is_operator_prompt(const frame::EventBody& body) {
  return body.origin == Origin::Operator && body.kind.tag == EventKindTag::Observation;
}

}  // namespace

std::expected<json::Value, HarnessError> parse_material(std::span<const std::uint8_t> bytes) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!value) return std::unexpected(HarnessError::integrity(value.error().display()));
  return std::move(*value);
}

std::expected<frame::AdmittedEvent, HarnessError> check_frame_event_rules(const frame::EventNode& node,
                                                                          const frame::EventIndex& events) {
  auto admitted = frame::admit_event(node, events);
  if (!admitted) return std::unexpected(HarnessError::from_frame(admitted.error()));
  return std::move(*admitted);
}

std::expected<frame::EventNode, HarnessError> admit_record_event(Session& session, const Cid& event) {
  auto node = frame::read_event_node(session.store, event);
  if (!node) return std::unexpected(wrap_store_error(node.error()));
  auto admitted = check_frame_event_rules(*node, session.events);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const frame::EventBody& body = node->payload;

  // Every event built for one journal node carries that node's position, so
  // no event can be admitted by two nodes.
  if (body.seq != session.journal_length) {
    return std::unexpected(HarnessError::integrity("event occurrence differs from its journal position"));
  }
  auto root = frame::read_root_event(session.store, body.root);
  if (!root) return std::unexpected(wrap_store_error(root.error()));
  if (auto content = session.store.load_source(root->content); !content) {
    return std::unexpected(std::move(content.error()));
  }
  if (auto material = session.store.load_source(body.payload); !material) {
    return std::unexpected(std::move(material.error()));
  }

  if (is_operator_prompt(body)) {
    // A prompt is its own root: it starts the turn, so it is not held to the
    // root of the turn before.
    if (root->content != body.payload || root->seq != body.seq || root->kind != frame::RootKind::OperatorPrompt) {
      return std::unexpected(HarnessError::integrity("operator event root differs from its occurrence"));
    }
    return std::move(*node);
  }
  switch (body.kind.tag) {
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Verdict:
      if (body.root != session.root) {
        return std::unexpected(HarnessError::integrity("event names a different active root"));
      }
      break;
    case EventKindTag::Retrieval:
      // Its bytes are proven by the retrieval receipt that names it.
      break;
    case EventKindTag::Elision: {
      auto load = [&session](const Cid& cid) { return session.store.load_source(cid); };
      auto wrap = [](const frame::UnitReadError& error) {
        return error.integrity() ? HarnessError::integrity(error.display()) : wrap_store_error(error.store);
      };
      auto unit = frame::read_derivation(session.store, body.kind.unit, load, wrap);
      if (!unit) return std::unexpected(std::move(unit.error()));
      auto source = frame::sole_derivation_source(body, admitted->parents);
      if (!source) return std::unexpected(HarnessError::from_frame(source.error()));
      auto bytes = session.store.load_source(unit->source);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (auto verified = frame::verify_elision(body, *unit, **source, *bytes); !verified) {
        return std::unexpected(HarnessError::from_frame(verified.error()));
      }
      break;
    }
  }
  return std::move(*node);
}

std::expected<void, HarnessError> admit_observation(Session& session, const journal::records::Observation& record) {
  auto node = admit_record_event(session, record.event);
  if (!node) return std::unexpected(std::move(node.error()));
  const frame::EventBody& body = node->payload;
  if (body.kind.tag != EventKindTag::Observation && body.kind.tag != EventKindTag::Elision) {
    return std::unexpected(relabelled());
  }
  if (is_operator_prompt(body)) {
    // A prompt may not arrive while a tool batch still has open slots.
    if (auto complete = ensure_batch_complete(session); !complete) return complete;
    session.root = body.root;
  }
  session.events.insert_or_assign(record.event, std::move(*node));
  return {};
}

std::expected<void, HarnessError> admit_intervention(Session& session, const journal::records::Intervention& record) {
  auto node = admit_record_event(session, record.event);
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->payload.kind.tag != EventKindTag::Intervention) return std::unexpected(relabelled());
  session.events.insert_or_assign(record.event, std::move(*node));
  return {};
}

std::expected<void, HarnessError> admit_tool_output(Session& session, const journal::records::ToolOutput& record) {
  auto node = admit_record_event(session, record.event);
  if (!node) return std::unexpected(std::move(node.error()));
  const frame::EventBody& body = node->payload;
  // A tool observation has no derivation sources (frame rule 4): its link to
  // the reply that invoked the tool is the causal parent alone.
  if (record.name.empty() || body.origin != Origin::Tool || body.kind.tag != EventKindTag::Observation ||
      !session.last_event || !node->parents.contains(*session.last_event)) {
    return std::unexpected(HarnessError::integrity("tool output lacks its name, origin, or invocation parent"));
  }
  session.events.insert_or_assign(record.event, std::move(*node));
  return {};
}

std::expected<void, HarnessError> admit_model_message(Session& session,
                                                      const journal::records::ModelMessage& record) {
  if (auto complete = ensure_batch_complete(session); !complete) return complete;
  auto node = admit_record_event(session, record.event);
  if (!node) return std::unexpected(std::move(node.error()));
  const frame::EventBody& body = node->payload;
  auto material = session.store.load_source(body.payload);
  if (!material) return std::unexpected(std::move(material.error()));
  auto message = parse_material(*material);
  if (!message) return std::unexpected(std::move(message.error()));
  const json::Value* role = message->find("role");
  const json::Value* content = message->find("content");
  if (session.model_messages.contains(record.reply) || !session.recorded_replies.contains(record.reply) ||
      body.origin != Origin::Model || body.kind.tag != EventKindTag::Observation ||
      !node->parents.contains(record.reply) || !role || !role->is_string() || role->as_string() != "assistant" ||
      !content || !content->is_string()) {
    return std::unexpected(HarnessError::integrity("model message lacks its observed reply or assistant text"));
  }
  session.events.insert_or_assign(record.event, std::move(*node));
  session.model_messages.insert(record.reply);
  session.transcript.push_back(record.event);
  session.recorded_transcript.push_back(record.event);
  return {};
}

std::expected<void, HarnessError> admit_transcript(Session& session, const journal::records::Transcript& record) {
  if (auto complete = ensure_batch_complete(session); !complete) return complete;
  static constexpr std::string_view kItemTypes[] = {"message", "reasoning", "function_call", "function_call_output"};
  for (const Cid& entry : record.entries) {
    auto found = session.events.find(entry);
    if (found == session.events.end()) return std::unexpected(transcript_event_absent());
    auto material = session.store.load_source(found->second.payload.payload);
    if (!material) return std::unexpected(std::move(material.error()));
    auto message = parse_material(*material);
    if (!message) return std::unexpected(std::move(message.error()));
    bool admitted = false;
    if (message->is_object() && !message->as_object().empty()) {
      const json::Value* role = message->find("role");
      const json::Value* type = message->find("type");
      admitted = (role && role->is_string()) ||
                 (type && type->is_string() &&
                  std::ranges::find(kItemTypes, std::string_view(type->as_string())) != std::end(kItemTypes));
    }
    if (!admitted) {
      return std::unexpected(HarnessError::integrity("transcript message has no admitted role or item type"));
    }
  }
  session.transcript = record.entries;
  session.recorded_transcript = record.entries;
  return {};
}

}  // namespace sorv::harness
