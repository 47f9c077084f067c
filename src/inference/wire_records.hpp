// The values that flow through the local inference backends: chat messages,
// requests, replies and listed models.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::inference {

struct Message {
  std::string role;  // any text; never checked or normalised
  std::string content;

  friend bool operator==(const Message&, const Message&) = default;
};

struct ChatRequest {
  std::vector<Message> messages;
  std::optional<std::uint32_t> max_tokens;

  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

// Token counts as the server reported them. Kept at 64 bits: a server that
// counts past 2^32 is reported truthfully rather than wrapped.
struct Usage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatReply {
  std::string content;
  std::string model_id;
  std::optional<Usage> usage;

  friend bool operator==(const ChatReply&, const ChatReply&) = default;
};

struct ModelInfo {
  std::string id;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// "backend={backend_name} model_id={model_id}", neither quoted.
std::string audit_string(const ChatReply& reply, std::string_view backend_name);

// The request bodies, compact JSON with every object's keys in byte order.
std::string ollama_chat_body(const ChatRequest& request, std::string_view model);
std::string openai_chat_body(const ChatRequest& request, std::string_view model);

}  // namespace sorv::inference
