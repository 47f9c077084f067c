// The newline-delimited JSON stream of an Ollama chat reply, gathered whole.
#pragma once

#include "core/chained_error.hpp"
#include "inference/wire_records.hpp"
#include "json/json.hpp"

#include <expected>
#include <string_view>

namespace sorv::inference {

// A line longer than this is refused: one record of a chat stream is a few
// hundred bytes, and a server that never ends its line must not make the
// parser hold and scan an unbounded record.
inline constexpr std::size_t kMaxOllamaLine = std::size_t{8} << 20;

// The terminal record, its "message"."content" replaced by the content of
// every record joined; or the first failure. A report of the server comes back
// as a link of kind ObservedProviderError.
std::expected<json::Value, core::ChainedError> parse_ollama_stream(std::string_view bytes);

// The reply the terminal record makes: content split from its reasoning,
// the backend's model, usage when both counts are non-negative integers.
ChatReply ollama_reply(const json::Value& terminal, std::string_view model);

// The reply a decoded chat completion makes (first choice's message content,
// "model" when a string, else the backend's model; usage from "usage").
ChatReply openai_reply(const json::Value& completion, std::string_view model);

// The models of a "/v1/models" reply body, in the server's order.
std::expected<std::vector<ModelInfo>, std::string> parse_model_list(std::string_view body);

}  // namespace sorv::inference
