/*
 * Turns the bytes a model server sent back into replies and model lists. parse_ollama_stream walks
 * a complete buffer record by record, gathers the content pieces in one string and stores it in
 * the terminal record, so ollama_reply can read that record like a single unstreamed answer.
 * openai_reply builds the same ChatReply from a decoded chat completion. The parsers return an
 * error for input they can't accept, while the two reply builders fall back to empty text, the
 * caller's model name or no usage.
 */
#include "inference/ollama_stream.hpp"

#include "base/utf8.hpp"
#include "core/reasoning.hpp"

namespace sorv::inference {

using core::ChainedError;

namespace {

std::unexpected<ChainedError> fail(std::string text) { return std::unexpected(ChainedError::message(std::move(text))); }

bool blank(std::string_view line) { return base::trim_white_space(line).empty(); }

// A count the server reported: a non-negative JSON integer.
std::optional<std::uint64_t> count_of(const json::Value* v) {
  if (v && v->is_u64()) return v->as_u64();
  return std::nullopt;
}

// Usage is all or nothing: a prompt count of 3 beside a missing or negative completion count gives
// nullopt, not a half-filled record.
std::optional<Usage> usage_of(const json::Value* prompt, const json::Value* completion) {
  auto p = count_of(prompt);
  auto c = count_of(completion);
  if (!p || !c) return std::nullopt;
  return Usage{*p, *c};
}

}  // namespace

std::expected<json::Value, ChainedError> parse_ollama_stream(std::string_view bytes) {
  // The whole buffer is checked before any record is read, so a broken byte after the terminal
  // frame still fails the stream, and with this error.
  if (auto ok = base::check_utf8(bytes); !ok) return fail("invalid Ollama stream UTF-8: " + ok.error().display());

  std::string content;
  std::optional<json::Value> terminal;
  std::size_t start = 0;
  std::uint64_t number = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    start = last ? bytes.size() : end + 1;
    // Blank lines are counted too, so the number in an error is the line's position in the body:
    // in "{..}\n\n{oops" the bad record is number 3.
    ++number;
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Comes before the blank check, so an oversized run of spaces is refused as well; a line of
    // exactly kMaxOllamaLine bytes passes.
    if (line.size() > kMaxOllamaLine)
      return fail("Ollama stream record " + std::to_string(number) + " is longer than " +
                  std::to_string(kMaxOllamaLine) + " bytes");
    if (blank(line)) continue;

    auto value = json::parse(line);
    if (!value) return fail("invalid Ollama stream record " + std::to_string(number) + ": " + value.error().display());
    // Tested after the parse: malformed text behind the terminal frame is reported as an invalid
    // record, and only well-formed JSON there gets this message.
    if (terminal) return fail("Ollama stream continued after its terminal frame");
    if (!value->is_object()) return fail("Ollama stream frame is not an object");
    // Looked at before "message" and "done", so an error frame needs neither; an "error" of null
    // counts as absent.
    if (const json::Value* error = value->find("error"); error && !error->is_null()) {
      std::string report = error->is_string() ? error->as_string() : json::write(*error);
      return std::unexpected(ChainedError::observed_provider_error("Ollama response error: " + report));
    }
    if (const json::Value* message = value->find("message"); message && !message->is_null()) {
      if (!message->is_object()) return fail("Ollama stream message is not an object");
      if (const json::Value* piece = message->find("content"); piece && !piece->is_null()) {
        if (!piece->is_string()) return fail("Ollama stream content is not a string");
        content += piece->as_string();
      }
    }
    const json::Value* done = value->find("done");
    if (!done || !done->is_bool()) return fail("Ollama stream frame has no boolean done marker");
    // The loop goes on after the terminal frame, so later lines are still examined and only blank
    // ones are accepted. The frame's own content was appended above, before this move empties
    // value.
    if (done->as_bool()) terminal = std::move(*value);
  }
  if (!terminal) return fail("Ollama stream ended before done");

  auto& object = terminal->as_object();
  auto message = object.find("message");
  // A terminal frame without "message" gets an empty object to hold the joined content. One whose
  // "message" is null is not replaced and fails the next check, though null is accepted in earlier
  // frames.
  if (message == object.end()) message = object.emplace("message", json::Value(json::Value::Object{})).first;
  if (!message->second.is_object()) return fail("Ollama stream message is not an object");
  // Overwrites the terminal frame's own piece, which content already ends with.
  message->second.as_object().insert_or_assign("content", json::Value(std::move(content)));
  return std::move(*terminal);
}

ChatReply ollama_reply(const json::Value& terminal, std::string_view model) {
  std::string_view text;
  if (const json::Value* message = terminal.find("message"); message && message->is_object())
    if (const json::Value* c = message->find("content"); c && c->is_string()) text = c->as_string();
  return ChatReply{core::split_reasoning(text).visible, std::string(model),
                   usage_of(terminal.find("prompt_eval_count"), terminal.find("eval_count"))};
}

ChatReply openai_reply(const json::Value& completion, std::string_view model) {
  std::string_view text;
  // Only the first choice is read, and a wrong type at any step down to "content" leaves text
  // empty instead of failing.
  if (const json::Value* choices = completion.find("choices");
      choices && choices->is_array() && !choices->as_array().empty()) {
    const json::Value& first = choices->as_array().front();
    if (first.is_object())
      if (const json::Value* message = first.find("message"); message && message->is_object())
        if (const json::Value* c = message->find("content"); c && c->is_string()) text = c->as_string();
  }
  const json::Value* named = completion.find("model");
  std::optional<Usage> usage;
  if (const json::Value* u = completion.find("usage"); u && u->is_object())
    usage = usage_of(u->find("prompt_tokens"), u->find("completion_tokens"));
  return ChatReply{core::split_reasoning(text).visible,
                   named && named->is_string() ? named->as_string() : std::string(model), usage};
}

std::expected<std::vector<ModelInfo>, std::string> parse_model_list(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error().display());
  const json::Value* data = value->is_object() ? value->find("data") : nullptr;
  if (!data || !data->is_array()) return std::unexpected(std::string("vLLM list_models response missing 'data' array"));
  std::vector<ModelInfo> models;
  // An entry without a string "id" is skipped, so an odd entry doesn't cost the caller the rest of
  // the list.
  for (const json::Value& entry : data->as_array()) {
    const json::Value* id = entry.is_object() ? entry.find("id") : nullptr;
    if (id && id->is_string()) models.push_back(ModelInfo{id->as_string()});
  }
  return models;
}

}  // namespace sorv::inference
