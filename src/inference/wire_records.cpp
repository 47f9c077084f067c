#include "inference/wire_records.hpp"

#include "base/utf8.hpp"
#include "json/json.hpp"


namespace sorv::inference {

std::string audit_string(const ChatReply& reply, std::string_view backend_name) {
  std::string out = "backend=";
  out.append(backend_name);
  out += " model_id=";
  out += reply.model_id;
  return out;
}

std::string escape_for_repr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::next_code_point(text, pos);
    switch (c) {
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\'': out += "\\'"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c <= 0x7E)
          out += static_cast<char>(c);
        else
          {
          static constexpr char kHex[] = "0123456789abcdef";
          std::string digits;
          for (std::uint32_t v = static_cast<std::uint32_t>(c); digits.empty() || v; v >>= 4)
            digits.insert(digits.begin(), kHex[v & 15]);
          out += "\\u{" + digits + "}";
        }
    }
  }
  return out;
}

namespace {

// The messages array, each object "content" before "role".
json::Value messages_value(const ChatRequest& request) {
  json::Value::Array messages;
  messages.reserve(request.messages.size());
  for (const Message& m : request.messages)
    messages.emplace_back(json::Value::Object{{"content", json::Value(m.content)}, {"role", json::Value(m.role)}});
  return json::Value(std::move(messages));
}

}  // namespace

std::string ollama_chat_body(const ChatRequest& request, std::string_view model) {
  json::Value options;
  if (request.max_tokens) options = json::Value(json::Value::Object{{"num_predict", json::Value(*request.max_tokens)}});
  json::Value::Object body{{"messages", messages_value(request)},
                           {"model", json::Value(model)},
                           {"options", std::move(options)},
                           {"stream", json::Value(true)}};
  return json::write(json::Value(std::move(body)));
}

std::string openai_chat_body(const ChatRequest& request, std::string_view model) {
  json::Value::Object body{{"messages", messages_value(request)},
                           {"model", json::Value(model)},
                           {"stream", json::Value(true)},
                           {"stream_options", json::Value(json::Value::Object{{"include_usage", json::Value(true)}})}};
  if (request.max_tokens) body.emplace("max_tokens", json::Value(*request.max_tokens));
  return json::write(json::Value(std::move(body)));
}

}  // namespace sorv::inference
