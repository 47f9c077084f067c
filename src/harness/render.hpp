// Provider rendering: a recorded projection (a request template with its
// message member emptied, plus the transcript entries that fill it) turned
// back into the exact request bytes the host sends to a model provider.
//
// Recording a request, admitting a projection or a request and admitting a
// composition all render the same projection and compare bytes, so rendering
// is a pure function of the stored template and the stored materials: it
// reads the store and changes nothing.
//
// Output is the compact JSON writer's text (json/json.hpp): no whitespace,
// members in ascending byte order of their keys.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/errors.hpp"
#include "journal/projection.hpp"
#include "json/json.hpp"
#include "run_store/run_store.hpp"

namespace sorv::harness {

using run_store::RunStore;

// Renderer names as projections record them.
inline constexpr std::string_view kJsonMessagesRenderer = "json-messages-v1";
inline constexpr std::string_view kOpenAiMessagesRenderer = "openai-messages-v1";
inline constexpr std::string_view kAnthropicMessagesRenderer = "anthropic-messages-v1";
inline constexpr std::string_view kResponsesMessagesRenderer = "responses-messages-v1";

// The request bytes of `projection`: its template from `store`, the materials
// of its entries (each cut to its span, its recorded role checked) placed in
// the template's message member by the projection's renderer. Refusals are
// Integrity for a projection or template that cannot be rendered and Proposal
// for a message list the provider format does not allow; store and reader
// failures pass through. No partial output.
std::expected<std::string, HarnessError> render_projection(const journal::Projection& projection, RunStore& store);

// What render_projection does once it holds the template and the messages:
// the same checks and refusals, from values in hand. A request can so be
// rendered, and refused, before anything of it is stored.
std::expected<std::string, HarnessError> render_request(std::string_view renderer, std::string_view field,
                                                        json::Value request_template, json::Value::Array messages);

// A renderer's message list plus the one text some formats carry beside it
// (Anthropic "system", Responses "instructions").
struct RenderedMessages {
  std::optional<std::string> text;
  json::Value::Array items;
};

// OpenAI chat: two or more leading system messages coalesce into the first,
// their contents joined with a blank line; a system message after the
// conversation has begun is refused.
std::expected<json::Value::Array, HarnessError> render_openai_chat(json::Value::Array messages);

// Anthropic messages: leading system messages become the system text; every
// later message becomes a user or assistant message of content blocks, runs of
// the same role merged; the final assistant text loses trailing white space.
std::expected<RenderedMessages, HarnessError> render_anthropic(const json::Value::Array& messages);

// OpenAI responses: provider items (objects with "type") pass through; system
// and developer messages, wherever they stand, become the instructions; every
// other message is reduced to its role and text content.
RenderedMessages render_responses(json::Value::Array messages);

// One element of an assistant message's "tool_calls" as an Anthropic
// "tool_use" block.
json::Value anthropic_tool_use(const json::Value& call);

}  // namespace sorv::harness
