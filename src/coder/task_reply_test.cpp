/*
 * Pins the JSON form of TaskReply by exact text, in both directions. Encoding is compared with
 * literal strings, accepted inputs are decoded and encoded again to show what was normalised, and
 * refused inputs are matched against the start of their message. The remaining tests cover costs,
 * both finite and not. Most inputs build on one minimal record, either directly or with a metrics
 * value spliced in, so a change to the record's fields reaches nearly every case.
 */
#include "coder/task_reply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorv::coder {
namespace {

// Also serves as the expected output of several cases below, so it must stay exactly what the
// encoder writes: compact, in declared order and without the optionals.
constexpr std::string_view kMinimal =
    R"({"model_id":"m","content":"","diff":"","empty_diff":true,"diff_applied":false})";

// Values are given by position, so a field inserted in the middle of TaskReply shifts them; the
// three trailing `{}` are the absent optionals.
TaskReply minimal() { return TaskReply{"m", "", "", true, false, {}, {}, {}}; }

// Splices the text in unchecked, so it can carry metrics that must be refused. As the other
// optionals are absent, `metrics` comes last just as the encoder places it, and the result can
// stand as expected output too.
std::string with_metrics(std::string_view metrics) {
  return R"({"model_id":"m","content":"","diff":"","empty_diff":true,"diff_applied":false,"metrics":)" +
         std::string(metrics) + "}";
}

TEST(TaskReplyJson, MinimalRecordRoundTrips) {
  // Guards the literal itself: a stray space in it would change the length.
  EXPECT_EQ(kMinimal.size(), 78u);
  EXPECT_EQ(encode_task_reply(minimal()), kMinimal);
  auto decoded = decode_task_reply(kMinimal);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, minimal());
}

TEST(TaskReplyJson, FullRecordWritesDeclaredOrder) {
  // The content mixes a newline, a quote, a control character, a slash and a non-ASCII letter;
  // only the first three come out escaped. The slash also ends the `\x01` escape, which would
  // swallow any hex digit that followed it.
  TaskReply r{"m", "c\n\"\x01/é", "d", false, true, "prose", "raw", TurnMetrics{}};
  r.metrics->elapsed_ms = 7;
  r.metrics->usage = TokenUsage{1, 2};
  // 4294967296 is one more than 32 bits can hold, so a narrowed `in_tokens` would show up as 0.
  r.metrics->attempts = UsageTotals{3, 0, 4294967296, 5, true};
  // A whole cost keeps its fraction and is written as `3.0`, not `3`.
  r.metrics->cost_usd = 3.0;
  r.metrics->model_id = "x";
  r.metrics->endpoint = "http://e";
  r.metrics->hallucinations = 2;
  r.metrics->end_reason = EndReason::VerificationIncomplete;
  const std::string want =
      R"({"model_id":"m","content":"c\n\"\u0001/é","diff":"d","empty_diff":false,"diff_applied":true,)"
      R"("emission_shape":"prose","raw_emission":"raw","metrics":{"elapsed_ms":7,)"
      R"("usage":{"input_tokens":1,"output_tokens":2},)"
      R"("attempts":{"attempts":3,"usage_missing":0,"in_tokens":4294967296,"out_tokens":5,"usage_complete":true},)"
      R"("cost_usd":3.0,"model_id":"x","endpoint":"http://e","hallucinations":2,)"
      R"("end_reason":"verification_incomplete"}})";
  EXPECT_EQ(encode_task_reply(r), want);
  auto decoded = decode_task_reply(want);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, r);
}

TEST(TaskReplyJson, AcceptedForms) {
  auto metrics = [](std::string_view m) { return with_metrics(m); };
  // In the short metrics array, 1 is the elapsed time, null the usage, the inner array the totals
  // and 0.5 the cost, followed by the two strings; hallucinations and the end reason fall back to
  // their defaults. The wide case uses 18446744073709551615, the largest 64-bit value, to show
  // that integers do not pass through a double.
  const struct {
    const char* name;
    std::string text;
    std::string reencoded;  // what encoding the decoded record gives
  } cases[] = {
      {"nulls are absent",
       R"({"model_id":"m","content":"","diff":"","empty_diff":true,"diff_applied":false,"metrics":null,"emission_shape":null,"raw_emission":null})",
       std::string(kMinimal)},
      {"any key order, unknown keys, whitespace",
       R"( {"x":[{"a":[1,{}]}],"diff_applied":false,"empty_diff":true,"diff":"","content":"","model_id":"m"} )",
       std::string(kMinimal)},
      {"array form", R"(["m","","",true,false])", std::string(kMinimal)},
      {"array form with nulls", R"(["m","","",true,false,null,null,null])", std::string(kMinimal)},
      {"hallucinations 0 dropped", metrics(R"({"elapsed_ms":1,"model_id":"x","endpoint":"e","hallucinations":0})"),
       metrics(R"({"elapsed_ms":1,"model_id":"x","endpoint":"e"})")},
      {"integer cost", metrics(R"({"elapsed_ms":1,"cost_usd":3,"model_id":"x","endpoint":"e"})"),
       metrics(R"({"elapsed_ms":1,"cost_usd":3.0,"model_id":"x","endpoint":"e"})")},
      {"null cost, usage, attempts, reason",
       metrics(
           R"({"elapsed_ms":1,"usage":null,"attempts":null,"cost_usd":null,"model_id":"x","endpoint":"e","end_reason":null})"),
       metrics(R"({"elapsed_ms":1,"model_id":"x","endpoint":"e"})")},
      {"reason as object", metrics(R"({"elapsed_ms":1,"model_id":"x","endpoint":"e","end_reason":{"completed":null}})"),
       metrics(R"({"elapsed_ms":1,"model_id":"x","endpoint":"e","end_reason":"completed"})")},
      {"metrics as short array", metrics(R"([1,null,[1,2,3,4,false],0.5,"x","e"])"),
       metrics(
           R"({"elapsed_ms":1,"attempts":{"attempts":1,"usage_missing":2,"in_tokens":3,"out_tokens":4,"usage_complete":false},"cost_usd":0.5,"model_id":"x","endpoint":"e"})")},
      {"wide in_tokens",
       metrics(
           R"({"elapsed_ms":18446744073709551615,"attempts":{"attempts":0,"usage_missing":0,"in_tokens":4294967296,"out_tokens":0,"usage_complete":true},"model_id":"x","endpoint":"e"})"),
       metrics(
           R"({"elapsed_ms":18446744073709551615,"attempts":{"attempts":0,"usage_missing":0,"in_tokens":4294967296,"out_tokens":0,"usage_complete":true},"model_id":"x","endpoint":"e"})")},
      {"empty model id, contradicting empty_diff",
       R"({"model_id":"","content":"","diff":"x","empty_diff":true,"diff_applied":false})",
       R"({"model_id":"","content":"","diff":"x","empty_diff":true,"diff_applied":false})"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_task_reply(c.text);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().display();
    // Comparing text rather than records also shows which keys were dropped or rewritten, such as
    // `3` becoming `3.0`.
    EXPECT_EQ(encode_task_reply(*decoded), c.reencoded) << c.name;
  }
}

TEST(TaskReplyJson, Refusals) {
  auto metrics = [](std::string_view m) { return with_metrics(m); };
  // Repeats the names in the order of `kEndReasonNames`, so a new or moved reason must be changed
  // here as well.
  const std::string reasons =
      "expected one of `completed`, `awaiting_operator`, `narration_cap_exhausted`, `narration_final_round`, "
      "`round_cap`, `run_allowance`, `no_progress`, `empty`, `cancelled`, `failed`, `repair_exhausted`, "
      "`verification_incomplete`";
  // The empty object is refused at column 2, where its closing brace stands. A second `metrics`
  // key is a duplicate even though the first was null, so a key counts as seen whatever its value.
  // In the long array the eight fields are already filled, and the ninth element is reported as
  // trailing characters.
  const struct {
    const char* name;
    std::string text;
    std::string starts;  // the message's start; every message ends with the position
  } cases[] = {
      {"empty object", "{}", "missing field `model_id` at line 1 column 2"},
      {"duplicate diff", R"({"diff":"a","diff":"b"})", "duplicate field `diff`"},
      {"duplicate after null", R"({"metrics":null,"metrics":null})", "duplicate field `metrics`"},
      {"short array", R"(["m","","",true])", "invalid length 4, expected struct TaskReply with 8 elements"},
      {"long array", R"(["m","","",true,false,null,null,null,1])", "trailing characters"},
      {"not a record", "5", "invalid type: integer `5`, expected struct TaskReply"},
      {"null record", "null", "invalid type: null, expected struct TaskReply"},
      {"trailing text", std::string(kMinimal) + "x", "trailing characters"},
      {"missing endpoint", metrics(R"({"elapsed_ms":1,"model_id":"x"})"), "missing field `endpoint`"},
      {"missing both ids", metrics(R"({"elapsed_ms":1})"), "missing field `model_id`"},
      {"metrics array without ids", metrics("[1]"), "invalid length 4, expected struct TurnMetrics with 8 elements"},
      {"usage array", metrics(R"({"elapsed_ms":1,"usage":[1],"model_id":"x","endpoint":"e"})"),
       "invalid length 1, expected struct TokenUsage with 2 elements"},
      {"totals not a record", metrics(R"({"elapsed_ms":1,"attempts":"x","model_id":"x","endpoint":"e"})"),
       "invalid type: string \"x\", expected struct UsageTotals"},
      {"fractional elapsed", metrics(R"({"elapsed_ms":1.5,"model_id":"x","endpoint":"e"})"), "invalid type"},
      {"exponent elapsed", metrics(R"({"elapsed_ms":1e3,"model_id":"x","endpoint":"e"})"), "invalid type"},
      {"negative elapsed", metrics(R"({"elapsed_ms":-1,"model_id":"x","endpoint":"e"})"), "invalid value"},
      {"input tokens beyond 32 bits",
       metrics(
           R"({"elapsed_ms":1,"usage":{"input_tokens":4294967296,"output_tokens":0},"model_id":"x","endpoint":"e"})"),
       "invalid value: integer `4294967296`"},
      {"null hallucinations", metrics(R"({"elapsed_ms":1,"model_id":"x","endpoint":"e","hallucinations":null})"),
       "invalid type: null"},
      {"null endpoint", metrics(R"({"elapsed_ms":1,"model_id":"x","endpoint":null})"), "invalid type: null"},
      {"capital reason", metrics(R"({"elapsed_ms":1,"model_id":"x","endpoint":"e","end_reason":"Completed"})"),
       "unknown variant `Completed`, " + reasons},
      {"null bool", R"({"model_id":"m","content":"","diff":"","empty_diff":null,"diff_applied":false})",
       "invalid type: null, expected a boolean"},
      {"number as text", R"({"model_id":1})", "invalid type: integer `1`, expected a string"},
      {"malformed", R"({"model_id":"m",)", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_task_reply(c.text);
    // Must stop the test here, since `error()` may not be called on a result that holds a value.
    ASSERT_FALSE(decoded) << c.name;
    const std::string shown = decoded.error().display();
    EXPECT_TRUE(shown.starts_with(c.starts)) << c.name << ": " << shown;
    // The prefixes mostly leave the position out, so its presence is checked separately.
    EXPECT_NE(shown.find(" at line "), std::string::npos) << c.name << ": " << shown;
  }
}

// JSON has no spelling for NaN or the infinities, so the value is lost on the way, but the text
// stays readable.
TEST(TaskReplyJson, NonFiniteCostIsWrittenAsNullAndReadsBackAbsent) {
  for (double cost :
       {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    TaskReply r = minimal();
    r.metrics = TurnMetrics{1, {}, {}, cost, "x", "e", 0, {}};
    const std::string text = encode_task_reply(r);
    // The optional holds a value, so its key is written; an absent cost would leave out the key as
    // well.
    EXPECT_NE(text.find(R"("cost_usd":null)"), std::string::npos) << text;
    auto decoded = decode_task_reply(text);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->metrics->cost_usd);
  }
}

TEST(TaskReplyJson, CostsReadBackExactly) {
  // The values probe number formatting: 0.1 has no exact binary form, 5e-324 is the smallest
  // positive double, and 1e300 and 1e16 are large whole numbers.
  for (double cost : {0.1, 1e300, 5e-324, -2.5, 123456789.0, 1e16}) {
    TaskReply r = minimal();
    r.metrics = TurnMetrics{1, {}, {}, cost, "x", "e", 0, {}};
    auto decoded = decode_task_reply(encode_task_reply(r));
    ASSERT_TRUE(decoded);
    // Exact equality is intended, as the written digits must identify the same double; an absent
    // cost would fail here too.
    EXPECT_EQ(decoded->metrics->cost_usd, cost);
  }
}

}  // namespace
}  // namespace sorv::coder
