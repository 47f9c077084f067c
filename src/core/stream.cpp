/*
 * Turns a chat-completion body, plain JSON or a server-sent-event stream, into one JSON completion
 * or one error. For a stream, feed_sse_bytes cuts lines, decode_sse_chunk reads each one into a
 * shared StreamState, and assemble builds the result from that state at the end. Failures are
 * recorded in the state while decoding goes on, and decode_response decides afterwards which one
 * to report. A data frame normally goes to the lean reader first and, when that declines, to the
 * general parse with validate_chunk and accumulate. Both routes must leave the same state, so a
 * check they share has to change in both.
 */
#include "core/stream.hpp"

#include "base/expected.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <cstring>
#include <utility>

namespace sorv::core {
namespace {

using json::Value;

// Keeps the earliest error: once the slot is filled, later ones are dropped, so follow-on failures
// cannot hide the first cause.
void record(std::optional<ChainedError>& slot, ChainedError error) {
  if (!slot) slot = std::move(error);
}

// Strips every trailing carriage return and line feed.
std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

bool is_non_empty_string(const Value* v) { return v && v->is_string() && !v->as_string().empty(); }
bool is_absent(const Value* v) { return !v || v->is_null(); }

// Stores a first non-empty string; refuses a different second one and any
// value that is not a non-empty string. Null or absent changes nothing.
std::optional<ChainedError> set_identity_field(std::optional<std::string>& slot, const Value* value,
                                               std::string_view field) {
  if (is_absent(value)) return std::nullopt;
  if (!is_non_empty_string(value)) return ChainedError::unsupported("stream has invalid " + std::string(field));
  if (!slot) {
    slot = value->as_string();
    return std::nullopt;
  }
  // Repeating the stored value is fine. A finish reason of "stop", then null, then "stop" passes,
  // while "stop" followed by "length" is refused.
  if (*slot != value->as_string()) return ChainedError::unsupported("stream changed " + std::string(field));
  return std::nullopt;
}

// "id" and "model": a different second value is an identity change, which
// the retry loop may retry once.
std::optional<ChainedError> check_identity(StreamState& state, std::optional<std::string>& slot, const Value* value,
                                           std::string_view field) {
  // Only a real change between two non-empty strings is caught here. The error carries the
  // lengths, not the values: "abc" replaced by "wxyz" in the third counted frame gives the field
  // name, 3, 3 and 4. Both decoding routes raise data_frame_count before validating, so the
  // failing frame is included in the count.
  if (is_non_empty_string(value) && slot && *slot != value->as_string())
    return ChainedError::identity_changed(
        {std::string(field), state.data_frame_count, slot->size(), value->as_string().size()});
  return set_identity_field(slot, value, field);
}

// Merges one tool-call delta into the entry for its index, so a call may be spread over many
// chunks. Arguments {"a" in one chunk and :1} in a later chunk with the same index join to
// {"a":1}. The index is required each time, because it is what ties the pieces together.
std::optional<ChainedError> check_tool_call(StreamState& state, const Value& call) {
  const Value* index = call.find("index");
  if (!index || !index->is_u64()) return ChainedError::message("streamed tool call has no integer index");
  // Creates the entry on first sight of an index, even if a check below then fails. Gaps between
  // indices are accepted here and refused in assemble.
  ToolCallFragments& fragments = state.tool_calls[index->as_u64()];
  const Value* id = call.find("id");
  // An empty ID counts as absent while none is stored, but as a change once one is. This has to be
  // settled before set_identity_field, which refuses any empty string.
  if (id && id->is_string() && id->as_string().empty()) {
    if (fragments.id) return ChainedError::message("stream changed tool-call ID");
    id = nullptr;
  } else if (id && !id->is_string() && !id->is_null()) {
    return ChainedError::message("stream has invalid tool-call ID");
  }
  if (auto error = set_identity_field(fragments.id, id, "tool-call ID")) return error;
  const Value* type = call.find("type");
  if (!is_absent(type) && !(type->is_string() && type->as_string() == "function"))
    return ChainedError::unsupported("streamed tool call is not a function");
  const Value* function = call.find("function");
  if (is_absent(function)) return std::nullopt;
  if (!function->is_object()) return ChainedError::unsupported("streamed tool function is not an object");
  // Names are joined like arguments: "get_" and then "time" give "get_time". A part is appended as
  // soon as its own type is checked, so a good name stays in the state even if the arguments
  // beside it are refused.
  for (auto [member, target] : {std::pair{"name", &fragments.name}, std::pair{"arguments", &fragments.arguments}}) {
    const Value* part = function->find(member);
    if (is_absent(part)) continue;
    if (!part->is_string()) return ChainedError::unsupported("streamed function fragment is not a string");
    target->append(part->as_string());
  }
  return std::nullopt;
}

// Checks a chunk and stores identity, usage, tool calls and finish reason as it goes; text is left
// to accumulate. The first failing check returns, so the order of the checks decides which error
// is reported, and whatever was stored before it remains.
std::optional<ChainedError> validate_chunk(StreamState& state, const Value& chunk) {
  if (auto error = check_identity(state, state.response_id, chunk.find("id"), "response ID")) return error;
  if (auto error = check_identity(state, state.response_model, chunk.find("model"), "response model")) return error;
  // Usage is taken before the choices are looked at, so a chunk with usage and an empty choices
  // array still delivers it. A later usage object replaces an earlier one.
  if (const Value* usage = chunk.find("usage"); !is_absent(usage)) {
    if (!usage->is_object()) return ChainedError::unsupported("invalid stream usage object");
    state.usage = *usage;
  }
  const Value* choices = chunk.find("choices");
  if (!choices || !choices->is_array()) return ChainedError::unsupported("stream chunk has no choices array");
  const auto& list = choices->as_array();
  if (list.size() > 1) return ChainedError::unsupported("multiple streamed choices are unsupported");
  if (list.empty()) return std::nullopt;
  const Value& choice = list.front();
  if (const Value* index = choice.find("index"); !is_absent(index) && !(index->is_u64() && index->as_u64() == 0))
    return ChainedError::unsupported("streamed choice index is not zero");
  const Value* delta = choice.find("delta");
  if (!delta || !delta->is_object()) return ChainedError::unsupported("streamed choice has no delta object");
  // After a finish reason only an empty delta is accepted. The reason of the current chunk is
  // stored further down, after this test, so one chunk may carry both the last text and the finish
  // reason; storing it earlier would refuse that chunk.
  if (state.finish_reason && !delta->as_object().empty())
    return ChainedError::unsupported("stream changed a choice after its finish reason");
  for (const char* member : {"content", "reasoning_content", "reasoning"})
    if (const Value* text = delta->find(member); !is_absent(text) && !text->is_string())
      return ChainedError::unsupported("streamed text delta has an invalid shape");
  if (const Value* role = delta->find("role");
      !is_absent(role) && !(role->is_string() && role->as_string() == "assistant"))
    return ChainedError::unsupported("streamed choice has a non-assistant role");
  if (const Value* calls = delta->find("tool_calls"); !is_absent(calls)) {
    if (!calls->is_array()) return ChainedError::unsupported("streamed tool calls are not an array");
    for (const Value& call : calls->as_array())
      if (auto error = check_tool_call(state, call)) return error;
  }
  if (auto error = set_identity_field(state.finish_reason, choice.find("finish_reason"), "finish reason")) return error;
  // Reached only when the choice passed every check. decode_response refuses a finished stream in
  // which this was never set.
  state.saw_choice = true;
  return std::nullopt;
}

// The common content chunk, read in place: the members the checks look at,
// without the tree of maps a general parse builds for every chunk. Only a
// chunk of that shape is read so (no usage, no error markers, no reasoning
// or tool calls, no repeated member the checks read); any other chunk, and
// any text that is not valid JSON, is left to the general parse, so every
// outcome and error stays that of the general path.
struct LeanChunk {
  // An empty slot means the member was absent, while a JSON null is a filled slot holding a null
  // Value. The checks treat both as absent, but a filled slot also lets take_member notice a
  // repeated member.
  std::optional<Value> id;
  std::optional<Value> model;
  std::optional<Value> index;
  std::optional<Value> finish_reason;
  std::optional<Value> content;
  std::optional<Value> role;
  bool has_delta = false;
  // Cleared by any key in the delta, including skipped ones, to match the general check, which
  // asks whether the delta object has members at all.
  bool delta_empty = true;
};

// A key against a name of fixed length: compared inline, without a call.
template <std::size_t N>
bool is_key(std::string_view key, const char (&name)[N]) {
  // N counts the terminating zero, so "id" has N = 3 and two bytes are compared. The size test
  // comes first, which keeps memcmp within the key.
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// false: the member repeats, which the general parse resolves.
std::expected<bool, json::Error> take_member(json::Reader& reader, std::optional<Value>& slot) {
  if (slot) return false;
  // Most members are strings: built in place, without a tree value's moves.
  if (SORV_TRY(reader.peek_kind()) == json::Reader::Kind::kString) slot.emplace(SORV_TRY(reader.read_string()));
  else slot = SORV_TRY(reader.read_value());
  return true;
}

// Reads the delta into the chunk. True means it was read completely; false means it holds
// something the lean route does not handle, and the caller passes that up until the frame goes to
// the general parse.
std::expected<bool, json::Error> read_lean_delta(json::Reader& reader, LeanChunk& chunk) {
  SORV_TRY(reader.begin_object());
  chunk.has_delta = true;
  while (const auto key = SORV_TRY(reader.next_key())) {
    chunk.delta_empty = false;
    if (is_key(*key, "content")) {
      if (!SORV_TRY(take_member(reader, chunk.content))) return false;
    } else if (is_key(*key, "role")) {
      if (!SORV_TRY(take_member(reader, chunk.role))) return false;
    } else if (is_key(*key, "reasoning_content") || is_key(*key, "reasoning") || is_key(*key, "tool_calls")) {
      return false;
    } else {
      SORV_TRY(reader.skip_value());
    }
  }
  SORV_TRY(reader.end_object());
  return true;
}

std::expected<bool, json::Error> read_lean_choices(json::Reader& reader, LeanChunk& chunk) {
  if (SORV_TRY(reader.peek_kind()) != json::Reader::Kind::kArray) return false;
  SORV_TRY(reader.begin_array());
  // Exactly one choice; none or several are left to the general path.
  if (!SORV_TRY(reader.next_element())) return false;
  if (SORV_TRY(reader.peek_kind()) != json::Reader::Kind::kObject) return false;
  SORV_TRY(reader.begin_object());
  while (const auto key = SORV_TRY(reader.next_key())) {
    if (is_key(*key, "index")) {
      if (!SORV_TRY(take_member(reader, chunk.index))) return false;
    } else if (is_key(*key, "finish_reason")) {
      if (!SORV_TRY(take_member(reader, chunk.finish_reason))) return false;
    } else if (is_key(*key, "delta")) {
      // A second delta, or one that is not an object, is declined here so that the general parse
      // settles the outcome.
      if (chunk.has_delta || SORV_TRY(reader.peek_kind()) != json::Reader::Kind::kObject) return false;
      if (!SORV_TRY(read_lean_delta(reader, chunk))) return false;
    } else {
      SORV_TRY(reader.skip_value());
    }
  }
  SORV_TRY(reader.end_object());
  // A second element means several choices, which validate_chunk refuses with its own error.
  if (SORV_TRY(reader.next_element())) return false;
  SORV_TRY(reader.end_array());
  // Without a delta the lean route declines, and validate_chunk then reports the missing delta
  // object.
  return chunk.has_delta;
}

// Fills the chunk from the top-level object. It touches no StreamState, which is what allows the
// frame to be decoded again from the start after a false or an error.
std::expected<bool, json::Error> read_lean_top(json::Reader& reader, LeanChunk& chunk) {
  if (SORV_TRY(reader.peek_kind()) != json::Reader::Kind::kObject) return false;
  SORV_TRY(reader.begin_object());
  bool saw_choices = false;
  while (const auto key = SORV_TRY(reader.next_key())) {
    if (is_key(*key, "id")) {
      if (!SORV_TRY(take_member(reader, chunk.id))) return false;
    } else if (is_key(*key, "model")) {
      if (!SORV_TRY(take_member(reader, chunk.model))) return false;
    } else if (is_key(*key, "choices")) {
      if (saw_choices || !SORV_TRY(read_lean_choices(reader, chunk))) return false;
      saw_choices = true;
    } else if (is_key(*key, "object")) {
      // Only "error" here marks an error frame.
      if (SORV_TRY(reader.peek_kind()) == json::Reader::Kind::kString) {
        if (SORV_TRY(reader.read_string()) == "error") return false;
      } else {
        SORV_TRY(reader.skip_value());
      }
    } else if (is_key(*key, "usage") || is_key(*key, "error") || is_key(*key, "type")) {
      // A usage member is declined whatever its value, and "error" or "type" even when harmless,
      // since is_error_frame has to judge them on the whole value.
      return false;
    } else {
      SORV_TRY(reader.skip_value());
    }
  }
  SORV_TRY(reader.end_object());
  SORV_TRY(reader.finish());
  return saw_choices;
}

// Gives a slot the same form as Value::find, null when absent, so the shared checks work on either
// route. The pointer refers into the chunk and is valid only while that slot lives.
const Value* member(const std::optional<Value>& slot) { return slot ? &*slot : nullptr; }

// validate_chunk for a chunk read in place, check for check in the same order.
std::optional<ChainedError> validate_lean_chunk(StreamState& state, const LeanChunk& chunk) {
  // The checks on usage, the choices array, the delta object, reasoning text and tool calls are
  // absent here because the lean reader has already declined chunks that would need them.
  if (auto error = check_identity(state, state.response_id, member(chunk.id), "response ID")) return error;
  if (auto error = check_identity(state, state.response_model, member(chunk.model), "response model")) return error;
  if (const Value* index = member(chunk.index); !is_absent(index) && !(index->is_u64() && index->as_u64() == 0))
    return ChainedError::unsupported("streamed choice index is not zero");
  if (state.finish_reason && !chunk.delta_empty)
    return ChainedError::unsupported("stream changed a choice after its finish reason");
  if (const Value* text = member(chunk.content); !is_absent(text) && !text->is_string())
    return ChainedError::unsupported("streamed text delta has an invalid shape");
  if (const Value* role = member(chunk.role);
      !is_absent(role) && !(role->is_string() && role->as_string() == "assistant"))
    return ChainedError::unsupported("streamed choice has a non-assistant role");
  if (auto error = set_identity_field(state.finish_reason, member(chunk.finish_reason), "finish reason")) return error;
  state.saw_choice = true;
  return std::nullopt;
}

// Decodes a data frame of the common shape; false leaves the frame untouched
// for the general path.
bool decode_lean_chunk(StreamState& state, std::string_view payload) {
  LeanChunk chunk;
  json::Reader reader(payload);
  // A parse error and a declined shape are treated alike. The state must not be modified before
  // this point, or the general parse would apply the frame a second time.
  if (auto read = read_lean_top(reader, chunk); !read || !*read) return false;
  ++state.data_frame_count;
  if (auto error = validate_lean_chunk(state, chunk)) record(state.first_error, std::move(*error));
  // The text is kept even if validation has just failed, as accumulate does on the general route.
  if (const Value* text = member(chunk.content); is_non_empty_string(text)) state.content += text->as_string();
  return true;
}

// Adds the text and token counts of a chunk to the state. It also runs for error frames and for
// chunks that failed validation, so it tests each shape again and skips what does not fit.
void accumulate(StreamState& state, const Value& chunk) {
  if (const Value* usage = chunk.find("usage"); usage && usage->is_object()) {
    const Value* prompt = usage->find("prompt_tokens");
    const Value* completion = usage->find("completion_tokens");
    // Both counts must be present as unsigned integers. A usage object with just one of them
    // leaves the earlier pair in place.
    if (prompt && prompt->is_u64() && completion && completion->is_u64())
      state.usage_counts =
          UsageCounts{static_cast<std::uint32_t>(prompt->as_u64()), static_cast<std::uint32_t>(completion->as_u64())};
  }
  const Value* choices = chunk.find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return;
  const Value* delta = choices->as_array().front().find("delta");
  if (!delta || !delta->is_object()) return;
  auto append = [&](const char* member, std::string& to) {
    if (const Value* text = delta->find(member); is_non_empty_string(text)) to += text->as_string();
  };
  // Both reasoning members feed the same string; if a delta has both, "reasoning_content" goes in
  // first.
  append("reasoning_content", state.reasoning);
  append("reasoning", state.reasoning);
  append("content", state.content);
}

// Builds the output entry for one call, tidying it only when the name is not blank. Name " f "
// with blank arguments becomes "f" with "{}", and arguments that parse as an object are written
// out again from the parsed value. Anything else, such as [1] or an object cut off halfway, keeps
// the received name and arguments untouched.
Value tool_call_entry(const ToolCallFragments& fragments) {
  const std::string_view name = base::trim_white_space(fragments.name);
  const std::string_view arguments = base::trim_white_space(fragments.arguments);
  Value::Object function;
  function["name"] = fragments.name;
  function["arguments"] = fragments.arguments;
  if (!name.empty()) {
    if (arguments.empty()) {
      function["name"] = name;
      function["arguments"] = "{}";
    } else if (auto parsed = json::parse(arguments); parsed && parsed->is_object()) {
      function["name"] = name;
      function["arguments"] = json::write(*parsed);
    }
  }
  Value::Object entry;
  entry["function"] = std::move(function);
  entry["type"] = "function";
  if (fragments.id) entry["id"] = *fragments.id;
  return entry;
}

// Checks the rules that need the whole stream, then builds the completion. Content, reasoning and
// usage are moved out of the state, so it must be called once, after the last frame.
std::expected<Value, ChainedError> assemble(StreamState& state) {
  if (!state.finish_reason) return std::unexpected(ChainedError::message("OpenAI stream has no finish reason"));
  const std::string& finish = *state.finish_reason;
  // "length" is accepted beside tool calls, so a batch stopped by the token limit still comes
  // through, possibly with incomplete arguments.
  if (!state.tool_calls.empty() && finish != "tool_calls" && finish != "length")
    return std::unexpected(ChainedError::message("streamed tool batch did not finish with tool_calls"));
  if (state.tool_calls.empty() && finish == "tool_calls")
    return std::unexpected(ChainedError::message("stream finished tool_calls without any calls"));
  Value::Array calls;
  std::uint64_t expected_index = 0;
  for (const auto& [index, fragments] : state.tool_calls) {
    // The map iterates in ascending index order, so counting from 0 finds any hole: indices 0 and
    // 2 fail at the second entry, where 1 is expected, and a lone index 1 fails at once.
    if (index != expected_index++)
      return std::unexpected(ChainedError::message("streamed tool call indices have a gap"));
    calls.push_back(tool_call_entry(fragments));
  }
  Value::Object message;
  message["role"] = "assistant";
  message["content"] = std::move(state.content);
  if (!state.reasoning.empty()) message["reasoning_content"] = std::move(state.reasoning);
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  Value::Object choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = finish;
  Value::Object result;
  result["choices"] = Value::Array{std::move(choice)};
  if (state.response_id) result["id"] = *state.response_id;
  if (state.response_model) result["model"] = *state.response_model;
  if (state.usage) result["usage"] = std::move(*state.usage);
  return result;
}

}  // namespace

bool is_error_frame(const Value& value) {
  if (!value.is_object()) return false;
  // Any "error" value other than null marks the frame. With "error": null the decision falls to
  // "type" and "object" below.
  if (const Value* error = value.find("error"); error && !error->is_null()) return true;
  for (const char* member : {"type", "object"})
    if (const Value* v = value.find(member); v && v->is_string() && v->as_string() == "error") return true;
  return false;
}

// Describes the "error" member, or the whole value when that is absent or null, as can happen for
// a frame flagged just by its "event: error" line.
ChainedError parse_stream_error_frame(const Value& value) {
  const Value* error = value.find("error");
  const Value& target = is_absent(error) ? value : *error;
  std::optional<std::uint64_t> code;
  if (const Value* c = target.find("code")) {
    if (c->is_u64()) code = c->as_u64();
    if (c->is_string()) code = base::parse_unsigned_decimal(c->as_string());
  }
  const std::string shown = json::write(target);
  // The code may be a number or a decimal string. Code 429 or "429" gives "OpenAI stream returned
  // 429: ..."; a code outside 400 to 599, such as 200, gets the general wording.
  if (code && *code >= 400 && *code <= 599)
    return ChainedError::provider_error("OpenAI stream returned " + std::to_string(*code) + ": " + shown);
  return ChainedError::provider_error("OpenAI stream error: " + shown);
}

void decode_sse_chunk(StreamState& state, std::string_view line) { decode_sse_chunk(state, line, true); }

// Handles one line. An "event:" line sets the error flag for the data lines after it, until a
// blank line or another "event:" line. Each "data:" line is decoded as a payload of its own, and
// lines with other prefixes are ignored.
void decode_sse_chunk(StreamState& state, std::string_view line, bool read_in_place) {
  if (line.empty()) {
    state.error_event = false;
    return;
  }
  if (line.starts_with("event:")) {
    state.error_event = base::trim_white_space(line.substr(6)) == "error";
    return;
  }
  if (!line.starts_with("data:")) return;
  const std::string_view payload = base::trim_white_space(line.substr(5));
  // Comes before the [DONE] test, so a second [DONE] is also an error. Decoding still continues
  // with the late frame.
  if (state.done) record(state.first_error, ChainedError::message("OpenAI stream sent data after [DONE]"));
  if (payload == "[DONE]") {
    state.done = true;
    return;
  }
  // Under an error event the lean route is bypassed, because it would take a normal-looking
  // payload as content instead of recording a provider error.
  if (read_in_place && !state.error_event && decode_lean_chunk(state, payload)) return;
  auto chunk = json::parse(payload);
  if (!chunk) {
    record(state.first_error, ChainedError::message("OpenAI stream has a malformed data frame"));
    return;
  }
  ++state.data_frame_count;
  if (state.error_event || is_error_frame(*chunk)) {
    record(state.provider_error, parse_stream_error_frame(*chunk));
  } else if (auto error = validate_chunk(state, *chunk)) {
    record(state.first_error, std::move(*error));
  }
  accumulate(state, *chunk);
}

// Accepts text cut at any point between calls. With "ab" and then "c\nde", the first call keeps
// "ab"; the second decodes "abc", moves pending_start to 3 and appends "de". As 3 is more than
// half of 5, the consumed front is erased and "de" remains.
void feed_sse_bytes(StreamState& state, std::string_view text) {
  // Cut the lines of the new text; only an unterminated tail is kept.
  std::size_t pos = 0;
  // Text ending in a line feed leaves the loop here without producing an extra blank line, which
  // would reset the error event.
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::string_view piece = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (state.discarding_line) {
      // The rest of a line already refused as too long.
    } else if (state.pending.size() - state.pending_start + piece.size() > kMaxSseLineBytes) {
      // The kept tail and the new piece are measured together before anything is appended.
      // Dropping the tail and setting the flag skips the rest of this line, also across calls,
      // until its line feed; the next line is decoded normally.
      record(state.first_error,
             ChainedError::message("OpenAI stream line exceeds " + std::to_string(kMaxSseLineBytes) + " bytes"));
      state.pending.clear();
      state.pending_start = 0;
      state.discarding_line = true;
    } else if (lf != std::string_view::npos && state.pending_start == state.pending.size()) {
      // The whole line is in the new text: decode it in place.
      decode_sse_chunk(state, strip_line_end(piece));
    } else {
      state.pending.append(piece);
      if (lf != std::string_view::npos) {
        // The view points into pending, so decoding must not modify that buffer. The line is
        // marked as consumed only afterwards.
        decode_sse_chunk(state, strip_line_end(std::string_view(state.pending).substr(state.pending_start)));
        state.pending_start = state.pending.size();
      }
    }
    if (lf == std::string_view::npos) break;
    state.discarding_line = false;
    pos = lf + 1;
  }
  if (state.pending_start == state.pending.size()) {
    state.pending.clear();
    state.pending_start = 0;
  } else if (state.pending_start > state.pending.size() / 2) {
    state.pending.erase(0, state.pending_start);
    state.pending_start = 0;
  }
}

// Cuts the body before its first invalid UTF-8 byte, then takes it as JSON if it starts with { or
// [ after white space, and as a stream otherwise. The JSON route leaves usage_counts unchanged.
std::expected<Value, ChainedError> decode_response(std::string_view body, std::optional<UsageCounts>& usage_counts) {
  bool valid = true;
  bool truncated = false;
  if (auto checked = base::check_utf8(body); !checked) {
    valid = false;
    // An error without a length is taken to mean that the body stopped in the middle of a
    // character, which is treated as a cut stream rather than as bad bytes.
    truncated = !checked.error().error_len.has_value();
    body = body.substr(0, checked.error().valid_up_to);
  }
  const std::string_view rest = base::trim_white_space(body);
  if (!rest.empty() && (rest.front() == '{' || rest.front() == '[')) {
    auto value = json::parse(body);
    if (!value) return std::unexpected(ChainedError::message(value.error().display()));
    if (is_error_frame(*value)) return std::unexpected(parse_stream_error_frame(*value));
    // Reached when the part before the bad byte is complete JSON: {"a":1} followed by byte FF
    // parses and is refused here. If that part does not parse, the parse error is reported
    // instead.
    if (!valid) return std::unexpected(ChainedError::message("OpenAI response has invalid UTF-8"));
    return std::move(*value);
  }

  StreamState state;
  feed_sse_bytes(state, body);
  // Must be read before the unterminated last line is decoded, so that an error from a
  // half-received frame can be told from an earlier one.
  const bool error_before_last_line = state.first_error.has_value();
  // The last line may lack its line feed, so a body ending in "data: [DONE]" still counts as
  // finished.
  if (state.pending_start < state.pending.size() && !state.discarding_line)
    decode_sse_chunk(state, strip_line_end(std::string_view(state.pending).substr(state.pending_start)));
  if (!valid) record(state.first_error, ChainedError::message("OpenAI stream has invalid UTF-8"));
  usage_counts = state.usage_counts;

  // An error sent by the provider takes precedence over any decoding error and over a missing
  // [DONE].
  if (state.provider_error) return std::unexpected(std::move(*state.provider_error));
  // A body ending in data: {"id":"a records a malformed frame for that half line, yet it is
  // reported as cut. An error from an earlier line, or an invalid byte that is not merely a cut
  // character, is reported as itself below.
  if ((valid || truncated) && !error_before_last_line && !state.done)
    return std::unexpected(ChainedError::stream_cut());
  if (state.first_error) return std::unexpected(std::move(*state.first_error));
  if (!state.done) return std::unexpected(ChainedError::stream_cut());
  if (!state.saw_choice) return std::unexpected(ChainedError::message("OpenAI stream contained no choice"));
  return assemble(state);
}

}  // namespace sorv::core
