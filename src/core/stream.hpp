// The chat-completions stream decoder: a server-sent-event body of
// "data:" frames (or a plain JSON body) turned into one non-streamed chat
// completion, strictly: identity changes, odd chunk shapes, inconsistent tool
// calls and streams that never reach "[DONE]" are refused, each with the
// error kind the retry classifier steers by.
#pragma once

#include "core/chained_error.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sorv::core {

using UsageCounts = std::pair<std::uint32_t, std::uint32_t>;  // prompt, completion tokens

struct ToolCallFragments {
  std::string name;
  std::string arguments;
  std::optional<std::string> id;

  friend bool operator==(const ToolCallFragments&, const ToolCallFragments&) = default;
};

// A line longer than this is refused rather than buffered: a server that
// never ends its line must not make the decoder hold an unbounded line.
inline constexpr std::size_t kMaxSseLineBytes = 16u << 20;

// The decoder state for one body. Received text is kept in `pending` from
// `pending_start` on; complete lines are cut by advancing the index, and the
// buffer is compacted only when most of it is consumed, so a long stream is
// decoded in linear time.
struct StreamState {
  std::string pending;
  std::size_t pending_start = 0;
  bool discarding_line = false;  // inside a line refused as too long
  std::string content;
  std::string reasoning;
  std::optional<UsageCounts> usage_counts;
  bool done = false;
  // Only whether the last "event:" line named "error" matters, so the name
  // itself is not kept.
  bool error_event = false;
  std::optional<std::string> response_id;
  std::optional<std::string> response_model;
  std::optional<std::string> finish_reason;
  std::optional<json::Value> usage;
  std::map<std::uint64_t, ToolCallFragments> tool_calls;
  std::uint64_t data_frame_count = 0;
  std::optional<ChainedError> first_error;
  std::optional<ChainedError> provider_error;
  bool saw_choice = false;

  friend bool operator==(const StreamState&, const StreamState&) = default;
};

// The body (bytes) as a chat-completion JSON value, or the first failure.
// On the stream path `usage_counts` receives the token counts seen; the
// caller initialises it to none.
std::expected<json::Value, ChainedError> decode_response(std::string_view body,
                                                         std::optional<UsageCounts>& usage_counts);

// The steps, for callers that feed a stream as it arrives.
// Appends `text` (valid UTF-8) and decodes every complete line.
void feed_sse_bytes(StreamState& state, std::string_view text);
// One line, without its line end.
void decode_sse_chunk(StreamState& state, std::string_view line);
// The same, with the in-place reading of common content chunks on or off:
// both give the same state, which the fuzz target holds them to.
void decode_sse_chunk(StreamState& state, std::string_view line, bool read_in_place);
bool is_error_frame(const json::Value& value);
ChainedError parse_stream_error_frame(const json::Value& value);

}  // namespace sorv::core
