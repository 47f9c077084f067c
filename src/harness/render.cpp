/*
 * Turns transcript messages into one of four request formats and writes the filled request as JSON
 * text. render_projection loads the template and messages from the store and hands them to
 * render_request, which picks the renderer, puts its list in the template's empty slot and sets or
 * removes the text member some formats carry beside it. The OpenAI and Anthropic paths measure the
 * leading run of system messages and refuse a later one, while the Responses path gathers them
 * from wherever they stand. The first refusal ends the rendering as an error value, before any
 * text is written.
 */
#include "harness/render.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "harness/event_admission.hpp"
#include "harness/transcript.hpp"

namespace sorv::harness {
namespace {

using json::Value;

bool has_role(const Value& message, std::string_view role) {
  const Value* r = message.find("role");
  return r && r->is_string() && r->as_string() == role;
}

// The pointer refers into `message` itself, so it holds only while that value is neither moved
// from nor changed. A missing member and one of another type both give null.
const std::string* string_member(const Value& message, std::string_view key) {
  const Value* v = message.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The leading run of system messages, shared by the chat renderers that
// allow system messages only before the conversation.
struct SystemRun {
  std::size_t length = 0;
  std::optional<std::string> joined;  // absent when some content is not a string
};

// Counts the leading run and refuses a system message after it.
std::expected<std::size_t, HarnessError> leading_system_run(const Value::Array& messages,
                                                            std::string_view order_message) {
  std::size_t run = 0;
  while (run < messages.size() && messages[run].is_object() && has_role(messages[run], "system")) ++run;
  // For [system, system, user] the run is 2 and only index 2 is checked; for [user, system] the
  // run is 0 and index 1 is refused with the caller's text.
  for (std::size_t i = run; i < messages.size(); ++i) {
    if (has_role(messages[i], "system")) return std::unexpected(HarnessError::proposal(std::string(order_message)));
  }
  return run;
}

// The run's contents joined with a blank line, or nothing when one of them
// is not a string.
std::optional<std::string> join_run(const Value::Array& messages, std::size_t run) {
  std::string joined;
  for (std::size_t i = 0; i < run; ++i) {
    const std::string* content = string_member(messages[i], "content");
    if (!content) return std::nullopt;
    // The separator depends on position, not on content: "" and "B" join to "\n\nB". A run of 0
    // gives an empty string, not nullopt, so the callers test the run length first.
    if (i > 0) joined += "\n\n";
    joined += *content;
  }
  return joined;
}

Value text_block(std::string text) {
  Value::Object block;
  block.emplace("type", "text");
  block.emplace("text", std::move(text));
  return block;
}

// Appends a message of `role` with `blocks`, merging into the last message
// when that has the same role.
void append_blocks(Value::Array& rendered, std::string_view role, Value::Array blocks) {
  // A message without blocks leaves no trace: with user "a", an empty assistant message and user
  // "b", the two user texts end up as two blocks of one user message.
  if (blocks.empty()) return;
  if (!rendered.empty()) {
    // as_object relies on `rendered` holding only messages built below, which are objects.
    Value::Object& last = rendered.back().as_object();
    auto content = last.find("content");
    if (has_role(rendered.back(), role) && content != last.end() && content->second.is_array()) {
      Value::Array& into = content->second.as_array();
      for (Value& block : blocks) into.push_back(std::move(block));
      return;
    }
  }
  Value::Object message;
  message.emplace("role", std::string(role));
  message.emplace("content", std::move(blocks));
  rendered.emplace_back(std::move(message));
}

}  // namespace

std::expected<Value::Array, HarnessError> render_openai_chat(Value::Array messages) {
  const std::size_t run = SORV_TRY(leading_system_run(
      messages, "invalid OpenAI chat message order: system messages must precede conversation history"));
  // With no system message or just one, the list goes back untouched, so a single system message
  // may keep content that is not a string. The text rule applies from two on.
  if (run < 2) return messages;
  std::optional<std::string> joined = join_run(messages, run);
  if (!joined) {
    return std::unexpected(
        HarnessError::proposal("invalid OpenAI chat system message: content must be text before coalescing"));
  }
  Value::Array rendered;
  // Five messages with a run of 3 need 5 - 3 + 1 = 3 places: the joined message and the two after
  // the run.
  rendered.reserve(messages.size() - run + 1);
  Value first = std::move(messages[0]);
  // Only "content" is replaced. Other members of the first system message stay; those of the later
  // ones in the run are dropped with them.
  first.as_object().insert_or_assign("content", std::move(*joined));
  rendered.push_back(std::move(first));
  for (std::size_t i = run; i < messages.size(); ++i) rendered.push_back(std::move(messages[i]));
  return rendered;
}

json::Value anthropic_tool_use(const Value& call) {
  const Value* function = call.find("function");
  // The name and arguments may sit in a nested "function" object or directly on the call; the id
  // is read from the call itself in both shapes.
  const Value& fn = function && function->is_object() ? *function : call;
  const std::string* name = string_member(fn, "name");

  const Value* arguments = fn.find("arguments");
  // A null "arguments" counts as absent, so "input" still gets its turn.
  if (!arguments || arguments->is_null()) arguments = fn.find("input");
  // The empty object stays when the arguments are missing or are neither a string nor an object.
  // Text that parses is taken whatever its JSON type, so "[1]" gives an array as input.
  Value input = Value::Object{};
  if (arguments && arguments->is_string()) {
    // Arguments come as the JSON text of the call's input; text that is not
    // JSON gives no input rather than failing the request.
    if (auto parsed = json::parse(arguments->as_string())) input = std::move(*parsed);
  } else if (arguments && arguments->is_object()) {
    input = *arguments;
  }

  const std::string* id = string_member(call, "id");
  Value::Object block;
  block.emplace("type", "tool_use");
  block.emplace("id", id ? *id : std::string());
  block.emplace("name", name ? *name : std::string());
  block.emplace("input", std::move(input));
  return block;
}

std::expected<RenderedMessages, HarnessError> render_anthropic(const Value::Array& messages) {
  const std::size_t run = SORV_TRY(leading_system_run(
      messages, "invalid Anthropic message order: system messages must precede conversation history"));
  RenderedMessages out;
  if (run > 0) {
    std::optional<std::string> joined = join_run(messages, run);
    if (!joined) {
      return std::unexpected(
          HarnessError::proposal("invalid Anthropic system message: content must be text before coalescing"));
    }
    // An empty join leaves the text unset, and render_request then removes "system" instead of
    // writing an empty one.
    if (!joined->empty()) out.text = std::move(*joined);
  }

  out.items.reserve(messages.size() - run);
  for (std::size_t i = run; i < messages.size(); ++i) {
    const Value& message = messages[i];
    const std::string* content = string_member(message, "content");
    Value::Array blocks;
    // Tool results travel in user messages, so several in a row, and user text right after them,
    // merge into one. The block is added even when the content is empty, which keeps the call's id
    // in the request.
    if (has_role(message, "tool")) {
      const std::string* call_id = string_member(message, "tool_call_id");
      Value::Object block;
      block.emplace("type", "tool_result");
      block.emplace("tool_use_id", call_id ? *call_id : std::string());
      block.emplace("content", content ? *content : std::string());
      blocks.emplace_back(std::move(block));
      append_blocks(out.items, "user", std::move(blocks));
    } else if (has_role(message, "assistant")) {
      // Text goes before the calls. Null or empty content adds no text block, so a message with
      // only calls holds just tool_use blocks.
      if (content && !content->empty()) blocks.push_back(text_block(*content));
      if (const Value* calls = message.find("tool_calls"); calls && calls->is_array()) {
        for (const Value& call : calls->as_array()) blocks.push_back(anthropic_tool_use(call));
      }
      append_blocks(out.items, "assistant", std::move(blocks));
    } else {
      // Any other role, or none, is sent as user. System messages can't get here: the run was
      // skipped and later ones were refused.
      if (content && !content->empty()) blocks.push_back(text_block(*content));
      append_blocks(out.items, "user", std::move(blocks));
    }
  }

  // The provider refuses a final assistant turn that ends in white space.
  if (!out.items.empty() && has_role(out.items.back(), "assistant")) {
    Value::Object& last = out.items.back().as_object();
    if (auto content = last.find("content");
        content != last.end() && content->second.is_array() && !content->second.as_array().empty()) {
      Value& block = content->second.as_array().back();
      const Value* type = block.find("type");
      // A turn that ends in a tool_use block is left as it is, even if a text block before it ends
      // in white space.
      if (type && type->is_string() && type->as_string() == "text") {
        auto text = block.as_object().find("text");
        if (text != block.as_object().end() && text->second.is_string()) {
          // The reader's text is valid UTF-8.
          std::string& kept = text->second.as_string();
          // Cutting only the tail leaves a prefix, so its length is enough: "ok \n" goes from 4
          // bytes to 2.
          kept.resize(base::trim_trailing_white_space(kept).size());
        }
      }
    }
  }
  return out;
}

RenderedMessages render_responses(Value::Array messages) {
  RenderedMessages out;
  std::vector<const std::string*> instructions;
  static const std::string kEmpty;
  out.items.reserve(messages.size());
  for (Value& message : messages) {
    // Tested before the role, so an object with both "type" and a system role stays in the list
    // and adds nothing to the instructions.
    if (message.is_object() && message.find("type")) {
      out.items.push_back(std::move(message));
      continue;
    }
    const std::string* role = string_member(message, "role");
    const std::string* content = string_member(message, "content");
    if (role && (*role == "system" || *role == "developer")) {
      // These pointers lead into `messages`, which lives until the return, and an element that
      // reaches this line is not moved from. Moving such elements would break the join below.
      // Missing or non-string content still takes a place, as an empty string.
      instructions.push_back(content ? content : &kEmpty);
      continue;
    }
    Value::Object item;
    item.emplace("role", role ? *role : std::string("user"));
    item.emplace("content", content ? *content : std::string());
    out.items.emplace_back(std::move(item));
  }
  // One system or developer message is enough to set the text, even if the join is empty, unlike
  // the Anthropic path.
  if (!instructions.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < instructions.size(); ++i) {
      if (i > 0) joined += "\n\n";
      joined += *instructions[i];
    }
    out.text = std::move(joined);
  }
  return out;
}

namespace {

bool supported(std::string_view renderer, std::string_view field) {
  const bool known_renderer = renderer == kJsonMessagesRenderer || renderer == kOpenAiMessagesRenderer ||
                              renderer == kAnthropicMessagesRenderer || renderer == kResponsesMessagesRenderer;
  // Only a first filter: the pair of a known renderer and either field passes here, and
  // render_request then narrows the field for each renderer except the plain JSON one.
  return known_renderer && (field == "messages" || field == "input");
}

HarnessError unsupported() { return HarnessError::integrity("unsupported projection renderer or schema"); }

// A slot that already holds messages is refused as well, because render_request replaces the whole
// array and would lose them.
bool has_empty_slot(const Value& request, std::string_view field) {
  const Value* slot = request.find(field);
  return slot && slot->is_array() && slot->as_array().empty();
}

}  // namespace

std::expected<std::string, HarnessError> render_projection(const journal::Projection& projection, RunStore& store) {
  if (projection.schema != 1 || !supported(projection.renderer, projection.field)) {
    return std::unexpected(unsupported());
  }
  // One series of loads for the template and every message: the store
  // directory is opened once, and a source named twice is read once. A long
  // request's sources are read ahead on a few threads.
  run_store::SourceLoads loads(store);
  std::vector<const ipld::Cid*> sources;
  sources.reserve(projection.entries.size() + 1);
  // The template goes first because it is loaded first; the entries follow in projection order.
  sources.push_back(&projection.template_);
  for (const journal::Entry& entry : projection.entries) sources.push_back(&entry.source);
  loads.read_ahead(sources);
  const std::span<const std::uint8_t> template_bytes = SORV_TRY(loads.load(projection.template_));
  Value parsed = SORV_TRY(parse_material(template_bytes));
  if (!parsed.is_object()) return std::unexpected(HarnessError::integrity("request template is not an object"));
  // render_request checks this again, but doing it here refuses a bad template before the messages
  // are loaded.
  if (!has_empty_slot(parsed, projection.field)) {
    return std::unexpected(HarnessError::integrity("request template must contain an empty message array"));
  }
  Value::Array messages = SORV_TRY(load_selected_messages(loads, projection.entries));
  return render_request(projection.renderer, projection.field, std::move(parsed), std::move(messages));
}

std::expected<std::string, HarnessError> render_request(std::string_view renderer, std::string_view field,
                                                        json::Value request_template, json::Value::Array messages) {
  if (!supported(renderer, field)) return std::unexpected(unsupported());
  if (!request_template.is_object()) {
    return std::unexpected(HarnessError::integrity("request template is not an object"));
  }
  if (!has_empty_slot(request_template, field)) {
    return std::unexpected(HarnessError::integrity("request template must contain an empty message array"));
  }
  Value::Object& request = request_template.as_object();
  auto slot = request.find(field);

  // Sets or removes the member a renderer carries beside the messages.
  auto set_text = [&request](std::string_view key, std::optional<std::string> text) {
    if (text) {
      request.insert_or_assign(std::string(key), std::move(*text));
    } else if (auto it = request.find(key); it != request.end()) {
      // With no text, a member the template brought along goes too: a template with "system":"x"
      // and only user messages renders without "system".
      request.erase(it);
    }
  };

  Value::Array items;
  if (renderer == kJsonMessagesRenderer) {
    // The messages go in unchanged, with no rule on their order, and either field will do.
    items = std::move(messages);
  } else if (renderer == kOpenAiMessagesRenderer) {
    if (field != "messages") return std::unexpected(HarnessError::integrity("OpenAI chat rendering requires messages"));
    items = SORV_TRY(render_openai_chat(std::move(messages)));
  } else if (renderer == kAnthropicMessagesRenderer) {
    if (field != "messages") return std::unexpected(HarnessError::integrity("Anthropic rendering requires messages"));
    // Runs before render_anthropic, which would silently skip user or assistant content that is
    // not a string. Null passes, as in an assistant message that has only tool calls. A null or
    // missing content in the system run is refused later, as a Proposal.
    for (const Value& message : messages) {
      const Value* content = message.find("content");
      if (content && !content->is_string() && !content->is_null()) {
        return std::unexpected(HarnessError::integrity(
            "Anthropic source rendering requires canonical text messages; use the native request path for "
            "structured content"));
      }
    }
    RenderedMessages rendered = SORV_TRY(render_anthropic(messages));
    set_text("system", std::move(rendered.text));
    items = std::move(rendered.items);
  } else {
    if (field != "input") return std::unexpected(HarnessError::integrity("Responses rendering requires input"));
    RenderedMessages rendered = render_responses(std::move(messages));
    set_text("instructions", std::move(rendered.text));
    items = std::move(rendered.items);
  }

  // The slot iterator survives the inserts and erases above: map iterators
  // stay valid except for the erased element, which is never the field.
  slot->second = std::move(items);
  return json::write(request_template);
}

}  // namespace sorv::harness
