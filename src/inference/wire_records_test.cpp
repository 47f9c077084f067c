#include "inference/http.hpp"
#include "inference/wire_records.hpp"

#include <gtest/gtest.h>

namespace sorv::inference {
namespace {

TEST(Records, AuditStringPutsTheBackendFirstUnquoted) {
  EXPECT_EQ(audit_string(ChatReply{"c", "m", {}}, "vllm-local"), "backend=vllm-local model_id=m");
  EXPECT_EQ(audit_string(ChatReply{"c", "a b", {}}, ""), "backend= model_id=a b");
}

TEST(Records, ReprEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"it's\nok", "it\\'s\\nok"},
      {"\t\r\"\\", "\\t\\r\\\"\\\\"},
      {"caf\xC3\xA9", "caf\\u{e9}"},
      {std::string("\x00\x1f\x7f", 3), "\\u{0}\\u{1f}\\u{7f}"},
      {"\xF0\x9F\x98\x80", "\\u{1f600}"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_repr(c.in), c.out) << c.in;
}

TEST(Records, OllamaBodyHasSortedKeysAndNullOptions) {
  ChatRequest request;
  request.messages = {{"system", "be \"brief\"\n"}, {"user", "h\xC3\xA9\x01"}};
  EXPECT_EQ(ollama_chat_body(request, "llama"),
            R"({"messages":[{"content":"be \"brief\"\n","role":"system"},{"content":"h)"
            "\xC3\xA9"
            R"(\u0001","role":"user"}],"model":"llama","options":null,"stream":true})");
  request.max_tokens = 64;
  EXPECT_NE(ollama_chat_body(request, "m").find(R"("options":{"num_predict":64})"), std::string::npos);
}

TEST(Records, OpenAiBodyPutsMaxTokensFirstOnlyWhenSet) {
  ChatRequest request;
  request.messages = {{"user", "hi"}};
  EXPECT_EQ(openai_chat_body(request, "m"),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
            R"("stream_options":{"include_usage":true}})");
  request.max_tokens = 256;
  EXPECT_TRUE(openai_chat_body(request, "m").starts_with(R"({"max_tokens":256,"messages":)"));
}

TEST(HttpTexts, StatusDurationAndLossyDecoding) {
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  using namespace std::chrono_literals;
  EXPECT_EQ(duration_text(120s), "120s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  EXPECT_EQ(duration_text(1050us), "1.05ms");
  EXPECT_EQ(duration_text(7ns), "7ns");
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

}  // namespace
}  // namespace sorv::inference
