/*
 * Pins the exact text of the audit line and the request bodies, then the wording of HTTP statuses
 * and durations. Bodies are compared as strings rather than parsed, so a change in key order,
 * spacing or escaping fails as surely as a wrong value.
 */
#include "inference/wire_records.hpp"
#include "inference/http.hpp"

#include <gtest/gtest.h>

namespace sorv::inference {
namespace {

TEST(Records, AuditStringPutsTheBackendFirstUnquoted) {
  EXPECT_EQ(audit_string(ChatReply{"c", "m", {}}, "vllm-local"), "backend=vllm-local model_id=m");
  EXPECT_EQ(audit_string(ChatReply{"c", "a b", {}}, ""), "backend= model_id=a b");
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
  EXPECT_EQ(openai_chat_body(request, "m"), R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
                                            R"("stream_options":{"include_usage":true}})");
  request.max_tokens = 256;
  EXPECT_TRUE(openai_chat_body(request, "m").starts_with(R"({"max_tokens":256,"messages":)"));
}

TEST(HttpTexts, StatusAndDuration) {
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  using namespace std::chrono_literals;
  EXPECT_EQ(duration_text(120s), "120s");
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(250ms), "250ms");
  // The unit is the largest that leaves at least one whole: 1050us is 1.05ms, while 250ms is not
  // written as 0.25s.
  EXPECT_EQ(duration_text(1050us), "1.05ms");
  EXPECT_EQ(duration_text(7ns), "7ns");
}

}  // namespace
}  // namespace sorv::inference
