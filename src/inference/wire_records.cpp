/*
 * Turns a chat request into the JSON body for either of two chat APIs, and a reply into a line of
 * audit text. Both bodies take their messages from one helper and ask for a streamed answer; they
 * differ in where the token limit goes and in how its absence is written.
 */
#include "inference/wire_records.hpp"

#include "json/json.hpp"

namespace sorv::inference {

std::string audit_string(const ChatReply& reply, std::string_view backend_name) {
  std::string out = "backend=";
  out.append(backend_name);
  out += " model_id=";
  out += reply.model_id;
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
  // Without a limit this stays null and the key is still written, as "options":null; a limit of 64
  // gives {"num_predict":64}.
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
  // Added last but written first, since keys are written in sorted order. Without a limit the key
  // is absent rather than null; a limit of 0 is still sent, as only presence is tested.
  if (request.max_tokens) body.emplace("max_tokens", json::Value(*request.max_tokens));
  return json::write(json::Value(std::move(body)));
}

}  // namespace sorv::inference
