/*
 * Checks how an OpenAI-style server-sent event stream becomes one chat completion or an error. The
 * decode_response tests hand it whole bodies, built by stream_of from JSON chunks, and compare the
 * written JSON or the error's kind and text. The later tests work on StreamState directly:
 * feed_sse_bytes takes raw bytes cut at arbitrary places, and decode_sse_chunk takes one line at a
 * time. Both keep what they have read in that state, so one state must see the pieces of one
 * stream in order.
 */
#include "core/stream.hpp"

#include "core/retry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sorv::core {
namespace {

// "data: {chunk}\n" for each chunk, then "data: [DONE]\n".
std::string stream_of(std::initializer_list<std::string_view> chunks, bool done = true) {
  std::string out;
  for (std::string_view c : chunks) {
    out += "data: ";
    out += c;
    // The second line feed makes the empty line that ends a server-sent event, so each chunk is an
    // event of its own.
    out += "\n\n";
  }
  if (done) out += "data: [DONE]\n\n";
  return out;
}

// Of the three shared chunks only this one has a model and a role, so a completion built from them
// must keep what the first chunk gave.
constexpr std::string_view kHello =
    R"({"id":"a","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})";
constexpr std::string_view kLo = R"({"id":"a","choices":[{"delta":{"content":"lo"}}]})";
// The delta is empty and only the finish reason counts; a stream with a choice but no such reason
// is refused.
constexpr std::string_view kStop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";

// Drops the token counts that decode_response reports through its second argument, for tests that
// look only at the value or the error.
std::expected<json::Value, ChainedError> decode(std::string_view body) {
  std::optional<UsageCounts> usage;
  return decode_response(body, usage);
}

// Folds both outcomes into one string, so a body that fails to decode shows its error text in the
// comparison. Keys come out sorted, which is why the expected texts start with "choices" where the
// chunk starts with "id".
std::string decoded_json(std::string_view body) {
  auto result = decode(body);
  if (!result) return "error: " + result.error().display();
  return json::write(*result);
}

TEST(DecodeResponse, AssemblesACompletion) {
  // Each pair is a body and the JSON expected from it. In the first, "Hel" and "lo" join to
  // "Hello" and the deltas become one "message". In the tool-call case the argument fragments
  // {"b": 1, and "a": 2} are joined before they are parsed, as neither is valid JSON alone, and an
  // empty call ID is left out of the result.
  const std::pair<std::string, std::string> cases[] = {
      {stream_of({kHello, kLo, kStop}),
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],"id":"a","model":"m"})"},
      // Reasoning from both members, in order; usage from a final chunk without choices.
      {stream_of({R"({"choices":[{"delta":{"reasoning_content":"r1","reasoning":"r2","content":""}}]})", kStop,
                  R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})"}),
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","reasoning_content":"r1r2","role":"assistant"}}],"usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7}})"},
      // Arguments in two fragments come out compact with sorted keys; a name
      // with blanks and no arguments gives "{}"; arguments that never close
      // stay verbatim.
      {stream_of(
           {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","type":"function","function":{"name":" f ","arguments":"{\"b\": 1,"}}]}}]})",
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":" \"a\": 2}"}},{"index":1,"id":"","function":{"name":"g"}},{"index":2,"function":{"name":"h","arguments":"{\"open\": "}}]}}]})",
            R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}),
       R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":2,\"b\":1}","name":"f"},"id":"c0","type":"function"},{"function":{"arguments":"{}","name":"g"},"type":"function"},{"function":{"arguments":"{\"open\": ","name":"h"},"type":"function"}]}}]})"},
      // Tool calls may end with "length".
      {stream_of(
           {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"[1]"}}]},"finish_reason":"length"}]})"}),
       R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"[1]","name":"f"},"type":"function"}]}}]})"},
      // Line ends: CRLF like LF; the last line needs none; no blank after the
      // colon and blanks around the marker still end the stream; comments,
      // other fields and upper-case or indented prefixes are ignored.
      {"data:" + std::string(kHello) +
           "\r\n: keep-alive\r\nid: 7\r\nDATA: {\r\n data: {\r\ndata: " + std::string(kStop) + "\r\ndata:  [DONE] ",
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hel","role":"assistant"}}],"id":"a","model":"m"})"},
      // A plain body comes back unchanged.
      {R"(  {"choices":[],"x":1})", R"({"choices":[],"x":1})"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(decoded_json(body), want) << body;
}

TEST(DecodeResponse, Refusals) {
  // The kind is checked apart from the text because one text can come with two kinds: a tool-call
  // ID going from "x" to "" is a Message, from "x" to "y" Unsupported.
  struct Case {
    std::string body;
    ErrorKind kind;
    std::string text;
  };
  // A call at index 0 without a finish reason, so each case can choose how the batch ends: with
  // "stop" instead of "tool_calls", or with a call at index 2 that leaves index 1 missing.
  const std::string tool0 = R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})";
  // The numbers in the texts can be traced by hand. Data frames count from 1, so an ID that
  // changes in the third chunk is reported at frame 3, with lengths in bytes. In {"a":1} x the
  // object fills columns 1 to 7 and the blank column 8, so the stray x is at column 9. The codes
  // 429, "+502" and "503" appear as numbers in the text, while 200 gives the form without one.
  const Case cases[] = {
      {stream_of({kHello, kLo}, false), ErrorKind::StreamCut, "OpenAI stream ended before [DONE]"},
      {stream_of({kHello, kStop}) + "data: [DONE]\n", ErrorKind::Message, "OpenAI stream sent data after [DONE]"},
      {stream_of({kHello, "{nope", kStop}), ErrorKind::Message, "OpenAI stream has a malformed data frame"},
      {stream_of({R"({"choices":[]})"}), ErrorKind::Message, "OpenAI stream contained no choice"},
      {stream_of({R"({"choices":[{"delta":{"content":"x"}}]})"}), ErrorKind::Message,
       "OpenAI stream has no finish reason"},
      {stream_of({R"({"usage":3,"choices":[]})"}), ErrorKind::Unsupported, "invalid stream usage object"},
      {stream_of({R"({"choices":{}})"}), ErrorKind::Unsupported, "stream chunk has no choices array"},
      {stream_of({R"({"choices":[{"delta":{}},{"delta":{}}]})"}), ErrorKind::Unsupported,
       "multiple streamed choices are unsupported"},
      {stream_of({R"({"choices":[{"index":1,"delta":{}}]})"}), ErrorKind::Unsupported,
       "streamed choice index is not zero"},
      {stream_of({R"({"choices":[{"index":0}]})"}), ErrorKind::Unsupported, "streamed choice has no delta object"},
      {stream_of({kStop, R"({"choices":[{"delta":{"content":"late"}}]})"}), ErrorKind::Unsupported,
       "stream changed a choice after its finish reason"},
      {stream_of({R"({"choices":[{"delta":{"reasoning":7}}]})"}), ErrorKind::Unsupported,
       "streamed text delta has an invalid shape"},
      {stream_of({R"({"choices":[{"delta":{"role":"user"}}]})"}), ErrorKind::Unsupported,
       "streamed choice has a non-assistant role"},
      {stream_of({R"({"choices":[{"delta":{"tool_calls":{}}}]})"}), ErrorKind::Unsupported,
       "streamed tool calls are not an array"},
      {stream_of({R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})"}), ErrorKind::Message,
       "streamed tool call has no integer index"},
      {stream_of({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x"}]}}]})",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":""}]}}]})"}),
       ErrorKind::Message, "stream changed tool-call ID"},
      {stream_of({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x"}]}}]})",
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"y"}]}}]})"}),
       ErrorKind::Unsupported, "stream changed tool-call ID"},
      {stream_of({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":5}]}}]})"}), ErrorKind::Message,
       "stream has invalid tool-call ID"},
      {stream_of({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"type":"code"}]}}]})"}), ErrorKind::Unsupported,
       "streamed tool call is not a function"},
      {stream_of({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":[]}]}}]})"}), ErrorKind::Unsupported,
       "streamed tool function is not an object"},
      {stream_of({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":{}}}]}}]})"}),
       ErrorKind::Unsupported, "streamed function fragment is not a string"},
      {stream_of({R"({"id":"","choices":[]})"}), ErrorKind::Unsupported, "stream has invalid response ID"},
      {stream_of({R"({"model":5,"choices":[]})"}), ErrorKind::Unsupported, "stream has invalid response model"},
      {stream_of({R"({"choices":[{"delta":{},"finish_reason":""}]})"}), ErrorKind::Unsupported,
       "stream has invalid finish reason"},
      {stream_of({R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
                  R"({"choices":[{"delta":{},"finish_reason":"length"}]})"}),
       ErrorKind::Unsupported, "stream changed finish reason"},
      {stream_of({R"({"id":"a","choices":[]})", R"({"id":"a","choices":[]})", R"({"id":"b","choices":[]})"}),
       ErrorKind::IdentityChanged, "stream changed response ID at data frame 3 (1-byte value became 1-byte value)"},
      {stream_of({R"({"model":"m1","choices":[]})", R"({"model":"m22","choices":[]})"}), ErrorKind::IdentityChanged,
       "stream changed response model at data frame 2 (2-byte value became 3-byte value)"},
      {stream_of({tool0, kStop}), ErrorKind::Message, "streamed tool batch did not finish with tool_calls"},
      {stream_of({R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}), ErrorKind::Message,
       "stream finished tool_calls without any calls"},
      {stream_of(
           {tool0,
            R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"g"}}]},"finish_reason":"tool_calls"}]})"}),
       ErrorKind::Message, "streamed tool call indices have a gap"},
      // Error frames: an error member, type or object "error", or an event
      // line naming "error" until the next empty line.
      {stream_of({kHello, R"({"error":{"code":429,"message":"slow"}})", kStop}), ErrorKind::ProviderError,
       R"(OpenAI stream returned 429: {"code":429,"message":"slow"})"},
      {stream_of({R"({"error":{"code":200}})"}), ErrorKind::ProviderError, R"(OpenAI stream error: {"code":200})"},
      {stream_of({R"({"object":"error","message":"m"})"}), ErrorKind::ProviderError,
       R"(OpenAI stream error: {"message":"m","object":"error"})"},
      {"event: error\ndata: {\"code\":\"+502\"}\ndata: {\"x\":1}\n\ndata: [DONE]\n", ErrorKind::ProviderError,
       R"(OpenAI stream returned 502: {"code":"+502"})"},
      // A provider error wins even over a cut stream.
      {stream_of({R"({"type":"error"})"}, false), ErrorKind::ProviderError, R"(OpenAI stream error: {"type":"error"})"},
      {R"({"error":{"code":"503","message":"busy"}})", ErrorKind::ProviderError,
       R"(OpenAI stream returned 503: {"code":"503","message":"busy"})"},
      {R"({"a":1} x)", ErrorKind::Message, "trailing characters at line 1 column 9"},
      {"{\"a\":\"\xc3\xa9\"}\xff", ErrorKind::Message, "OpenAI response has invalid UTF-8"},
      // Invalid UTF-8 inside a stream: the complete stream before it still
      // counts, and the invalid text is the failure.
      {stream_of({kHello, kStop}) + "\xff" + "data: x\n", ErrorKind::Message, "OpenAI stream has invalid UTF-8"},
      // Truncated inside a character at the very end: a cut stream.
      {stream_of({kHello}, false) + "data: \xc3", ErrorKind::StreamCut, "OpenAI stream ended before [DONE]"},
      // Truncated, with a first error recorded before the last line: that error.
      {stream_of({"{bad"}, false) + "\xc3", ErrorKind::Message, "OpenAI stream has a malformed data frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = decode(c.body);
    // error() may be called only when no value is held, so a body that decodes must stop the test
    // here. The message is built only on failure, when `result` does hold a value to write.
    ASSERT_FALSE(result) << json::write(*result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.text);
  }
}

// Runs no retry itself: it checks the structured record carried by the outermost error, which
// repeats the frame number and byte lengths of the display text, and the class that
// classify_retry_error derives from the error.
TEST(DecodeResponse, IdentityChangeIsRetriedOnce) {
  auto result =
      decode(stream_of({R"({"id":"a","choices":[]})", R"({"id":"a","choices":[]})", R"({"id":"b","choices":[]})"}));
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().outermost().identity);
  EXPECT_EQ(*result.error().outermost().identity, (IdentityChange{"response ID", 3, 1, 1}));
  EXPECT_EQ(classify_retry_error(result.error()), ErrorClass::StreamIdentity);
}

// Follows the out-parameter through a stream with counts, a plain body and a stream with an
// unusable count. Decoding succeeds in all three, so counts that cannot be reported are no error.
TEST(DecodeResponse, UsageCountsOnTheStreamPathOnly) {
  std::optional<UsageCounts> usage;
  auto result = decode_response(
      stream_of({kHello, kStop, R"({"choices":[],"usage":{"prompt_tokens":4294967297,"completion_tokens":2}})"}),
      usage);
  ASSERT_TRUE(result);
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1; the 2 fits as it is.
  EXPECT_EQ(usage, (UsageCounts{1, 2}));  // narrowed to 32 bits
  // Starts from counts that the body does not contain, so that overwriting them or resetting them
  // to none would both show.
  std::optional<UsageCounts> untouched = UsageCounts{9, 9};
  ASSERT_TRUE(decode_response(R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})", untouched));
  EXPECT_EQ(untouched, (UsageCounts{9, 9}));
  // A usage object with a negative count is kept but gives no counts.
  std::optional<UsageCounts> none;
  ASSERT_TRUE(decode_response(
      stream_of({kHello, kStop, R"({"choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":2}})"}), none));
  // One negative count withholds the pair: the valid 2 is not reported alone.
  EXPECT_EQ(none, std::nullopt);
}

// Whatever the chunk boundaries, a stream decodes line by line alike.
TEST(FeedSseBytes, EverySplitDecodesAlike) {
  // The error event in front makes the cuts also fall inside an event line, between "\r" and "\n",
  // and around the empty line that ends the event.
  const std::string body = "event: error\r\ndata: {\"code\":500}\r\n\r\n" + stream_of({kHello, kLo, kStop});
  StreamState whole;
  feed_sse_bytes(whole, body);
  // Both ends are included, so pieces may be empty and must then change nothing.
  for (std::size_t cut1 = 0; cut1 <= body.size(); ++cut1) {
    // Steps of 7 keep the number of pairs down, yet the second cut still reaches each offset,
    // because its start moves with `cut1`.
    for (std::size_t cut2 = cut1; cut2 <= body.size(); cut2 += 7) {
      StreamState split;
      feed_sse_bytes(split, std::string_view(body).substr(0, cut1));
      feed_sse_bytes(split, std::string_view(body).substr(cut1, cut2 - cut1));
      feed_sse_bytes(split, std::string_view(body).substr(cut2));
      ASSERT_EQ(split.content, whole.content) << cut1 << " " << cut2;
      ASSERT_EQ(split.data_frame_count, whole.data_frame_count);
      ASSERT_EQ(split.provider_error, whole.provider_error);
      ASSERT_EQ(split.done, whole.done);
      // The body ends with a line feed, so no unread bytes may remain: the unread part of
      // `pending` must begin at its end.
      ASSERT_EQ(split.pending_start, split.pending.size());
    }
  }
  // Chunks after a provider error are still decoded. The four frames are the error and the three
  // chunks; "[DONE]" is not counted.
  EXPECT_EQ(whole.content, "Hello");
  EXPECT_EQ(whole.data_frame_count, 4u);
}

TEST(FeedSseBytes, AnOverlongLineIsRefusedNotBuffered) {
  StreamState state;
  const std::string chunk(1 << 20, 'x');
  feed_sse_bytes(state, "data: ");
  // With the 16777216-byte limit given in the message, `fed` runs from 0 to 16 MiB in steps of 1
  // MiB. That makes 17 chunks, enough to pass the limit without a line feed.
  for (std::size_t fed = 0; fed <= kMaxSseLineBytes; fed += chunk.size()) feed_sse_bytes(state, chunk);
  EXPECT_LE(state.pending.size(), kMaxSseLineBytes);
  // The error must be recorded before the line has ended, since no line feed has been fed yet.
  ASSERT_TRUE(state.first_error);
  EXPECT_EQ(state.first_error->display(), "OpenAI stream line exceeds 16777216 bytes");
  // The next line decodes again.
  feed_sse_bytes(state, "tail\n" + stream_of({kHello}, false));
  // "tail" still belongs to the overlong line, and its line feed ends it. Nothing of that line
  // reaches the content.
  EXPECT_EQ(state.content, "Hel");
}

// Common content chunks are read in place rather than parsed into a tree;
// every sequence of lines must leave the state the general parse leaves,
// errors included. Each case is a run of lines fed to both.
TEST(DecodeSseChunk, InPlaceReadingMatchesTheGeneralParse) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"data: {\"id\":\"a\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}",
       "data: {\"id\":\"b\",\"choices\":[{\"delta\":{\"content\":\"y\"}}]}"},
      {"data: {\"id\":\"a\",\"id\":\"b\",\"choices\":[{\"delta\":{}}]}"},  // the later member wins
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"content\":7}}]}"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"delta\":{}}]}"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}],\"choices\":[]}"},
      {"data: {\"choices\":[{\"delta\":{}},{\"delta\":{}}]}", "data: {\"choices\":[]}"},
      {"data: {\"choices\":[{\"index\":1,\"delta\":{}}]}", "data: {\"choices\":[{\"index\":null,\"delta\":{}}]}"},
      {"data: {\"choices\":[{\"delta\":null}]}", "data: {\"choices\":[{}]}", "data: {\"choices\":[7]}"},
      {"data: {\"choices\":{}}", "data: {\"id\":\"\",\"choices\":[{\"delta\":{}}]}", "data: [1]"},
      {"data: {\"choices\":[{\"delta\":{\"role\":\"user\"}}]}", "data: {\"choices\":[{\"delta\":{\"role\":5}}]}"},
      {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}", "data: {\"choices\":[{\"delta\":{\"x\":1}}]}",
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"\"}]}"},
      {"data: {\"object\":\"error\",\"choices\":[{\"delta\":{}}]}", "data: {\"type\":\"error\",\"choices\":[]}",
       "data: {\"error\":null,\"choices\":[{\"delta\":{}}]}", "data: {\"object\":1,\"choices\":[{\"delta\":{}}]}"},
      {"event: error", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}"},
      {"data: {\"choices\":[{\"delta\":{\"reasoning\":\"r\",\"content\":\"c\"}}]}",
       "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"f\"}}]}}]}"},
      {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"choices\":[{\"delta\":{}}]}"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]} x",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\x01\"}}]}",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}", "data: {\"ch\\u006fices\":[{\"delta\":{}}]}"},
      {"data: [DONE]", "data: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}"},
  };
  for (const auto& lines : cases) {
    StreamState in_place;
    StreamState general;
    for (std::string_view line : lines) {
      // The last argument is the only difference between the two calls: true allows reading in
      // place, false forces the general parse.
      decode_sse_chunk(in_place, line, true);
      decode_sse_chunk(general, line, false);
      // Comparing after each line, not once at the end, makes the first printed line the one where
      // the two readings part.
      EXPECT_TRUE(in_place == general) << line;
    }
  }
}

}  // namespace
}  // namespace sorv::core
