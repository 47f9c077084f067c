/*
 * Checks the stream parser, the two reply builders and the model list parser on literal bodies,
 * with no server involved. Most tests walk a table of cases and stream the offending body into the
 * assertion, so a failure names its row. The reply tests pass json::parse results straight to the
 * builders, which keeps them independent of parse_ollama_stream.
 */
#include "inference/ollama_stream.hpp"

#include <gtest/gtest.h>

namespace sorv::inference {
namespace {

// Dereferences both lookups unchecked, so it may only be given a record that parse_ollama_stream
// returned successfully, where "message" and a string "content" are present.
std::string content_of(const json::Value& terminal) { return terminal.find("message")->find("content")->as_string(); }

// The rows cover LF and CRLF endings, blank lines between and after records, a last record with no
// newline, a terminal frame without "message", and a null "message" in an earlier frame.
TEST(OllamaStream, JoinsPiecesAcrossLineEndings) {
  struct Case {
    std::string body, content;
  } cases[] = {
      {"{\"message\":{\"content\":\"Hel\"},\"done\":false}\n{\"message\":{\"content\":\"lo\"},\"done\":false}\n"
       "{\"message\":{\"content\":\"\"},\"done\":true}\n",
       "Hello"},
      {"{\"message\":{\"content\":\"a\"},\"done\":false}\r\n\r\n  "
       "\n{\"message\":{\"content\":\"b\"},\"done\":true}\r\n\n\n",
       "ab"},
      {"{\"done\":true}", ""},
      {"{\"message\":null,\"done\":false}\n{\"done\":true,\"message\":{\"content\":\"z\"}}", "z"},
  };
  for (const Case& c : cases) {
    auto terminal = parse_ollama_stream(c.body);
    // Must be fatal, since the next line dereferences the result; error() is evaluated only when
    // the assertion fails.
    ASSERT_TRUE(terminal) << c.body << " -> " << terminal.error().display();
    EXPECT_EQ(content_of(*terminal), c.content);
  }
}

// Some rows pin which check wins. {"done":true} is 13 bytes long, so the cut-off sequence behind
// it is reported at index 13 even though a complete terminal frame came first.
TEST(OllamaStream, Failures) {
  struct Case {
    std::string body, error;
    // Defaults to the kind of the parser's own failures, so only rows where the server reported an
    // error name another.
    core::ErrorKind kind = core::ErrorKind::Message;
  } cases[] = {
      {"\xFF", "invalid Ollama stream UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"{\"done\":true}\xE2\x82", "invalid Ollama stream UTF-8: incomplete utf-8 byte sequence from index 13"},
      {"{\"done\":false}\n\n{oops\n", "invalid Ollama stream record 3: "},
      {"{\"done\":true}\n{\"done\":true}\n", "Ollama stream continued after its terminal frame"},
      {"{\"done\":true}\n{bad\n", "invalid Ollama stream record 2: "},
      {"[1]\n", "Ollama stream frame is not an object"},
      {"{\"error\":\"prompt is too long: 9\"}", "Ollama response error: prompt is too long: 9",
       core::ErrorKind::ObservedProviderError},
      {"{\"error\":{\"code\":5}}", "Ollama response error: {\"code\":5}", core::ErrorKind::ObservedProviderError},
      {"{\"message\":7,\"done\":false}", "Ollama stream message is not an object"},
      {"{\"message\":{\"content\":1},\"done\":false}", "Ollama stream content is not a string"},
      {"{\"done\":\"true\"}", "Ollama stream frame has no boolean done marker"},
      {"{\"done\":false}\n", "Ollama stream ended before done"},
      {"", "Ollama stream ended before done"},
      {"{\"done\":true,\"message\":null}", "Ollama stream message is not an object"},
  };
  for (const Case& c : cases) {
    auto result = parse_ollama_stream(c.body);
    ASSERT_FALSE(result) << c.body;
    // Compares a prefix because the invalid record rows end where the JSON parser's own text
    // begins.
    EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
    EXPECT_EQ(result.error().kind(), c.kind) << c.body;
  }
  auto positioned = parse_ollama_stream("{\"done\":false}\n{oops");
  EXPECT_NE(positioned.error().display().find(" at line 1 column "), std::string::npos) << positioned.error().display();
}

TEST(OllamaStream, RefusesAnEndlessLine) {
  // One byte over the limit, all spaces and with no newline: the size check has to fire before the
  // line could be skipped as blank.
  std::string body(kMaxOllamaLine + 1, ' ');
  auto result = parse_ollama_stream(body);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Ollama stream record 1 is longer than 8388608 bytes");
}

// 4294967296 is 2^32, one more than 32 bits can hold, so a narrowed count would show. 12.0 is
// refused although its value is whole, because it isn't written as an integer.
TEST(OllamaReply, UsageNeedsTwoNonNegativeIntegersAndKeepsSixtyFourBits) {
  struct Case {
    std::string terminal;
    std::optional<Usage> usage;
  } cases[] = {
      {R"({"prompt_eval_count":3,"eval_count":4294967296})", Usage{3, 4294967296}},
      {R"({"prompt_eval_count":3,"eval_count":12.0})", std::nullopt},
      {R"({"prompt_eval_count":-1,"eval_count":2})", std::nullopt},
      {R"({"eval_count":2})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto reply = ollama_reply(*json::parse(c.terminal), "m");
    EXPECT_EQ(reply.usage, c.usage) << c.terminal;
    EXPECT_EQ(reply.model_id, "m");
  }
  auto split = ollama_reply(*json::parse(R"({"message":{"content":"<think>x</think>answer"}})"), "m");
  EXPECT_EQ(split.content, "answer");
}

// "backend" is expected wherever "model" is missing or null. The row with content 7 yields empty
// text, and its lone prompt count yields no usage.
TEST(OpenAiReply, ContentModelAndUsage) {
  struct Case {
    std::string completion, content, model;
    std::optional<Usage> usage;
  } cases[] = {
      {R"({})", "", "backend", std::nullopt},
      {R"({"choices":[],"model":null})", "", "backend", std::nullopt},
      {R"({"choices":[{"message":{"content":"hi"}}],"model":"other","usage":{"prompt_tokens":10,"completion_tokens":2}})",
       "hi", "other", Usage{10, 2}},
      {R"({"choices":[{"message":{"content":7}}],"usage":{"prompt_tokens":10}})", "", "backend", std::nullopt},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":2}})", "", "backend", std::nullopt},
  };
  for (const Case& c : cases) {
    auto reply = openai_reply(*json::parse(c.completion), "backend");
    EXPECT_EQ(reply.content, c.content) << c.completion;
    EXPECT_EQ(reply.model_id, c.model) << c.completion;
    EXPECT_EQ(reply.usage, c.usage) << c.completion;
  }
}

// Entries with no "id" or a numeric one are dropped while "a" and "b" keep their order.
TEST(ModelList, SkipsEntriesWithoutStringIds) {
  auto models = parse_model_list(R"({"data":[{"id":"a"},{},{"id":7},{"id":"b"}]})");
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<ModelInfo>{{"a"}, {"b"}}));
  // An object under "data", no "data" at all and a top-level array share one message; text that
  // isn't JSON fails earlier, with the JSON parser's error.
  for (const char* body : {R"({"data":{}})", R"({})", "[]"})
    EXPECT_EQ(parse_model_list(body).error(), "vLLM list_models response missing 'data' array") << body;
  EXPECT_FALSE(parse_model_list("nope"));
}

}  // namespace
}  // namespace sorv::inference
