/*
 * Pins the exact JSON text of occurrences and tool-call views, and the exact wording and position
 * of parse errors. Occurrences are written and parsed back, then broken in ten ways. Views are
 * written once with every field filled and once nearly empty, and turn outcome names are tried
 * both as listed and as near misses.
 */
#include "journal/journal_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "frame/record_test_support.hpp"

namespace sorv::journal {
namespace {

using frame::testing::D;

TEST(Occurrence, WritesOrdinalBeforeCallAndReadsBack) {
  // `name` is given first but `args` is written first, as object keys come out ascending; 1 and
  // 1.0 have to stay distinct as integer and float.
  const Occurrence occurrence{3, json::Value::Object{{"name", "read"}, {"args", json::Value::Array{1, 1.0}}}};
  const std::string text = write_occurrence(occurrence);
  EXPECT_EQ(text, R"({"ordinal":3,"call":{"args":[1,1.0],"name":"read"}})");
  EXPECT_EQ(parse_occurrence(text), occurrence);
  EXPECT_EQ(parse_occurrence(R"( {"call": null, "ordinal": 0} )"), (Occurrence{0, json::Value()}));
  EXPECT_EQ(parse_occurrence(R"([7, "c"])"), (Occurrence{7, json::Value("c")}));
}

TEST(Occurrence, RefusalsCarryTheReadersTextAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from one and mark where the reader gave up: in the first text the closing quote
  // of `extra` is character 33. A missing field is reported at the closing brace, since only there
  // is it known to be absent. A third array element counts as trailing text, at column 8, and not
  // as a wrong length.
  const Case cases[] = {
      {R"({"ordinal": 1, "call": 2, "extra": 3})",
       "unknown field `extra`, expected `ordinal` or `call` at line 1 column 33"},
      {R"({"ordinal": 1})", "missing field `call` at line 1 column 14"},
      {R"({"call": 1})", "missing field `ordinal` at line 1 column 11"},
      {R"({"ordinal": 1, "ordinal": 1})", "duplicate field `ordinal` at line 1 column 24"},
      {R"([1])", "invalid length 1, expected struct Occurrence with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Occurrence with 2 elements at line 1 column 2"},
      {R"([1, 2, 3])", "trailing characters at line 1 column 8"},
      {R"("x")", "invalid type: string \"x\", expected struct Occurrence at line 1 column 3"},
      {R"({"ordinal": -1, "call": 1})", "invalid value: integer `-1`, expected usize at line 1 column 14"},
      {R"({"ordinal": 1, "call": 1} 2)", "trailing characters at line 1 column 27"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto occurrence = parse_occurrence(c.text);
    ASSERT_FALSE(occurrence.has_value());
    EXPECT_EQ(occurrence.error().display(), c.error);
  }
}

TEST(ToolCallView, WritesEveryKeyInOrder) {
  ToolCallView view;
  view.id = D("inv");
  view.reply = D("reply");
  view.ordinal = 2;
  view.call = json::Value::Object{{"tool", "edit"}, {"args", json::Value::Object{}}};
  view.state = ToolCallState::HostResolved;
  view.execution = ExecutionOutcome::TimedOut;
  view.returned = D("ret");
  // s2 stands before s1, so a writer that sorted the list would fail the comparison below.
  view.retained_sources = {D("s2"), D("s1")};
  view.delivery = D("del");
  auto q = [](const Cid& cid) { return "\"" + cid.to_string() + "\""; };
  EXPECT_EQ(write_tool_call_view(view),
            R"({"id":)" + q(D("inv")) + R"(,"reply":)" + q(D("reply")) +
                R"(,"ordinal":2,"call":{"args":{},"tool":"edit"},"state":"host_resolved","execution":"timed_out",)"
                R"("returned":)" +
                q(D("ret")) + R"(,"retained_sources":[)" + q(D("s2")) + "," + q(D("s1")) + R"(],"delivery":)" +
                q(D("del")) + "}");
}

TEST(ToolCallView, NoReturnNoDelivery) {
  ToolCallView view;
  view.id = D("inv");
  view.reply = D("reply");
  view.state = ToolCallState::NotStarted;
  const std::string text = write_tool_call_view(view);
  // Absent optionals are written as null and an empty list as [], so their keys stay in the
  // object.
  EXPECT_NE(text.find(R"("ordinal":0,"call":null,"state":"not_started","execution":null,"returned":null,)"
                      R"("retained_sources":[],"delivery":null})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(json::parse(text).has_value());
}

TEST(TurnDisposition, NamesReadExactly) {
  for (std::size_t i = 0; i < enum_names<TurnDisposition>().size(); ++i)
    EXPECT_EQ(parse_turn_disposition(enum_names<TurnDisposition>()[i]), static_cast<TurnDisposition>(i));
  // Near misses such as a capital, a trailing space or a hyphen for the underscore are refused:
  // the name is neither trimmed nor case-folded, and the error quotes it unchanged.
  for (const char* name : {"Continue", "continue ", "", "tool-dispatch"}) {
    SCOPED_TRACE(name);
    auto read = parse_turn_disposition(name);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(), "unknown variant `" + std::string(name) +
                                          "`, expected one of `continue`, `tool_dispatch`, `await_operator`, "
                                          "`deliver`, `incomplete`, `cancelled`, `failed`");
  }
}

}  // namespace
}  // namespace sorv::journal
