/*
 * Pins down the JSON reader and writer by exact text: which inputs parse, into which value, with
 * which error message, line and column, and what is written back. Most tests walk a table of input
 * and expected text, passing results through parse_error or outcome so that success and failure
 * compare as plain strings. The early tests go through the tree functions parse, parse_array and
 * write; the later ones drive a Reader by hand, where calls must follow the order of the text. The
 * last part builds typed records on top of the Reader, first Paint with a hand-written field
 * callback, then Lamp from a declared field list that serves both writing and reading.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/declared.hpp"
#include "base/expected.hpp"
#include "base/text.hpp"
#include "json/record.hpp"

namespace sorv::json {
namespace {

// Text that parses although an error was expected comes back as "parsed: " plus its compact form,
// so the failed comparison shows what was accepted instead of dereferencing a missing error.
std::string parse_error(std::string_view text) {
  auto v = parse(text);
  if (v) return "parsed: " + write(*v);
  return v.error().display();
}

// Shared by the tables below. Where the result goes through outcome, display may also be "ok" for
// input that must be accepted.
struct ErrorCase {
  std::string text;
  std::string display;
};

TEST(JsonParse, SyntaxErrorsNameTheirPosition) {
  // The column tells whether the offending byte was consumed or merely seen. In "[1 2]" the reader
  // stops at the 2, column 4. An input that ends names its last byte, so "[1," gives column 3, and
  // after a newline the column is 0 because nothing of the new line was read. Bad UTF-8 is
  // reported at the closing quote, not at the bad byte: in the row with 0xc3 before an escape, the
  // byte is at column 2 and the error at column 9.
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"[x]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"nx", "expected ident at line 1 column 2"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1e2147483648", "number out of range at line 1 column 12"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\\n\xc3\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc3\\u00e9\"", "invalid unicode code point at line 1 column 9"},
      {"[1, 2] x", "trailing characters at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"\xc3\xa9\" x", "trailing characters at line 1 column 6"},  // columns count bytes
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.display) << c.text;
}

TEST(JsonParse, ErrorsCarryACategory) {
  EXPECT_EQ(parse("[1,").error().category, Error::Category::kEof);
  EXPECT_EQ(parse("[1,]").error().category, Error::Category::kSyntax);
  EXPECT_EQ(Error::unpositioned("unknown variant `x`, expected `a`").display(), "unknown variant `x`, expected `a`");
}

TEST(JsonParse, NestingStopsAt128Levels) {
  for (const auto& [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    // Builds exactly `levels` nested containers of one type, with an empty one innermost.
    auto nest = [&](int levels) {
      std::string text;
      for (int i = 0; i < levels; ++i) {
        text += open;
        // An object can hold the next level only behind a key, so each level but the innermost
        // gets one; the innermost stays "{}".
        if (open == '{' && i + 1 < levels) text += "\"k\":";
      }
      for (int i = 0; i < levels; ++i) text += close;
      return text;
    };
    EXPECT_TRUE(parse(nest(127))) << open;
    const std::string deep = nest(128);
    const std::size_t last_open = deep.rfind(open);
    // The text is a single line, so the column is the zero-based index plus one. For arrays the
    // 128th bracket has index 127 and column 128; for objects each outer level takes five bytes,
    // so the last brace has index 127 * 5 = 635 and column 636.
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column " + std::to_string(last_open + 1));
    // Siblings do not add up: the limit is on depth, not on count.
    std::string wide = "[" + nest(127 - 1) + "," + nest(126) + "]";
    // Both siblings reach 1 + 126 = 127 levels, the deepest allowed, while 253 containers are
    // opened in total. A depth count that was not lowered on closing would fail here. In the
    // object round the outer level is still an array, so both container types must share one
    // limit.
    EXPECT_TRUE(parse(wide)) << open;
  }
}

TEST(JsonParse, NumberClasses) {
  struct Case {
    std::string text;
    Value value;
  };
  // Value equality compares the form as well as the number, so these rows also fix the class.
  // 18446744073709551615 is the largest u64, and one more turns into a float; the same happens one
  // below INT64_MIN. A huge exponent is no error when the result is zero: "0e99999999999" and
  // "1e-99999999999" both give 0.0, whereas "1e400" is refused in the error table above.
  const Case cases[] = {
      {"0", Value(0)},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-1", Value(-1)},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.0", Value(1.0)},
      {"1E2", Value(100.0)},
      {"1e+2", Value(100.0)},
      {"25e-1", Value(2.5)},
      {"0.30000000000000004", Value(0.30000000000000004)},
      {"9007199254740993.0", Value(9007199254740992.0)},  // tie rounds to even
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
      {"1.7976931348623157e308", Value(1.7976931348623157e308)},
      {"5e-324", Value(5e-324)},
      {"1e-400", Value(0.0)},
      {"0e99999999999", Value(0.0)},
      {"1e-99999999999", Value(0.0)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().display();
    EXPECT_EQ(*v, c.value) << c.text << " gave " << write(*v);
  }
  // -0 is no integer: it keeps its sign as a float.
  auto zero = parse("-0");
  ASSERT_TRUE(zero && zero->is_f64());
  // The sign needs its own check because 0.0 == -0.0, so an equality test would pass even if the
  // sign were lost.
  EXPECT_TRUE(std::signbit(zero->as_f64()));
  // Underflow to zero must keep the sign as well.
  auto tiny = parse("-1e-400");
  ASSERT_TRUE(tiny && tiny->is_f64());
  EXPECT_TRUE(std::signbit(tiny->as_f64()));
}

TEST(JsonParse, StringsDecodeEscapes) {
  // The NUL is built with an explicit length because a plain C string would end at it. The
  // surrogate pair joins into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
  // the four UTF-8 bytes expected. The byte 0x7f is no control character here and may stand raw in
  // a string.
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0000\u00e9\u20AC")", std::string("\0", 1) + "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xf0\x9f\x98\x80 raw\"", "\xf0\x9f\x98\x80 raw"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().display();
    EXPECT_EQ(v->as_string(), want) << text;
  }
}

// Strings are scanned several bytes at a time; a byte that ends the plain run
// must be found wherever it falls, near a word's edge or not.
TEST(JsonParse, StringsStopAtTheirFirstSpecialByteAnywhere) {
  // Offsets 0 to 19 carry the special byte past two edges of an eight-byte word, and offset 0
  // covers an empty run before it.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string before(at, 'a');
    auto plain = parse("\"" + before + "\"");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->as_string(), before);
    // The second run starts right after the escape, so its alignment differs from the first and
    // the scan must resume correctly there.
    auto escaped = parse("\"" + before + "\\n" + before + "\"");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->as_string(), before + "\n" + before);
    // The opening quote is column 1 and the run fills the next `at` columns, so the byte after it
    // is at column at + 2.
    const std::string column = std::to_string(at + 2);
    // The literal is split after \x1f because b is a hex digit: written together, the escape would
    // swallow the b's. The same holds for the splits below.
    auto control = parse("\"" + before + "\x1f" + "bbbbbbbbbb\"");
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().display(),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    auto high = parse("\"" + before + "\xff" + "bbbbbbbbbb\"");
    ASSERT_FALSE(high);
    // A control character is reported where it stands, but bad UTF-8 at the closing quote: one
    // opening quote, `at` letters, the bad byte, ten b's and the closing quote make at + 13.
    EXPECT_EQ(high.error().display(), "invalid unicode code point at line 1 column " + std::to_string(at + 13));
    auto utf8 = parse("\"" + before + "\xc3\xa9" + "bbbbbbbbbb\"");
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->as_string(), before + "\xc3\xa9" + "bbbbbbbbbb");
  }
}

TEST(JsonParse, ObjectsSortKeysAndLaterKeysWin) {
  auto v = parse(R"({"b":1,"a":2,"B":3,"é":4,"z":5,"a":6})");
  ASSERT_TRUE(v);
  // Order is by byte: B is 0x42, a is 0x61, z is 0x7a, and é starts with 0xc3, so it comes last.
  // The repeated key a appears once, with its later value 6.
  EXPECT_EQ(write(*v), R"({"B":3,"a":6,"b":1,"z":5,"é":4})");
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(*v->find("a"), Value(6));
  EXPECT_EQ(v->find("c"), nullptr);
  EXPECT_EQ(Value(1).find("a"), nullptr);
}

TEST(JsonParse, ParseArrayWantsAnArray) {
  auto items = parse_array(R"( [1, {"a": []}, "x"] )");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], Value(1));
  EXPECT_EQ((*items)[1], Value(Value::Object{{"a", Value(Value::Array{})}}));
  EXPECT_TRUE(parse_array("[]")->empty());

  // A container of the wrong type is left unread, so the object is reported at column 0, before
  // its brace. A scalar is consumed to be described, so the string after two spaces is reported at
  // its closing quote, column 5.
  const ErrorCase cases[] = {
      {R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"(  "x")", "invalid type: string \"x\", expected a sequence at line 1 column 5"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = parse_array(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
}

TEST(JsonValue, IntegersHaveOneFormEach) {
  EXPECT_TRUE(Value(5).is_u64());
  // A signed argument that is not negative must still land in the u64 form; otherwise equal
  // integers built from different C++ types would compare unequal.
  EXPECT_TRUE(Value(std::int64_t{5}).is_u64());
  EXPECT_TRUE(Value(-5).is_i64());
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  EXPECT_NE(Value(1), Value(1.0));
  // Kinds take part in equality, so zero, false and null are three different values.
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value(), Value(0));
  // This depends on the const char* constructor. Without it a string literal would convert to
  // bool, since a built-in pointer conversion is preferred to a user-defined one.
  EXPECT_TRUE(Value("s").is_string());
  EXPECT_TRUE(Value(true).is_bool());
  // Equal as doubles, although the two are written differently, as "0.0" and "-0.0".
  EXPECT_EQ(Value(0.0), Value(-0.0));
}

TEST(JsonWrite, EscapesOnlyWhatItMust) {
  // The slash, the byte 0x7f and the UTF-8 bytes of U+2028 go through unchanged; some writers
  // escape these.
  EXPECT_EQ(write(Value("\"\\/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xe2\x80\xa8")),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\xe2\x80\xa8\"");
  EXPECT_EQ(write(Value(std::string("a\0b", 3))), "\"a\\u0000b\"");
  // The append functions add to what the string already holds, so existing content must survive.
  std::string out = "x";
  append_string(out, "k");
  EXPECT_EQ(out, "x\"k\"");
}

// Plain bytes are skipped several at a time; a byte to escape must be found
// wherever it falls, near a word's edge or not, and so must a second one.
TEST(JsonWrite, EscapesEveryByteThatNeedsItAnywhere) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x1f", "\\u001f"}, {std::string("\0", 1), "\\u0000"}};
  for (const auto& [special, escaped] : specials) {
    for (std::size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(at);
      const std::string before(at, 'a');
      // Two literals rather than one, because \xa9 directly followed by b would be read as a
      // longer hex escape.
      const std::string after =
          "\xc3\xa9"
          "bbbbbbbbbb\x7f";
      EXPECT_EQ(write(Value(before)), "\"" + before + "\"");
      EXPECT_EQ(write(Value(before + special + after)), "\"" + before + escaped + after + "\"");
      // With the special byte also at the very end, the scan has to restart after the first escape
      // and still find a match with nothing behind it.
      EXPECT_EQ(write(Value(before + special + before + special)), "\"" + before + escaped + before + escaped + "\"");
    }
  }
}

TEST(JsonWrite, FloatLayouts) {
  // Rows on both sides of each switch between layouts: 1e15 is written out in full and 1e16 gets
  // an exponent; 1e-5 is written out and 1e-6 gets one. Whole numbers keep ".0". 12345678901234567
  // is no exact double, so the digits of its neighbour ending in 8 appear.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {123.456, "123.456"},
      {1.5e300, "1.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(write(Value(d)), text) << d;
    // Infinities and NaN are written as null, which reads back as the null kind, so the return
    // trip holds for finite values alone.
    if (std::isfinite(d)) {
      // Every layout reads back as the same float.
      auto back = parse(text);
      // The kind matters here: "1.0" must come back as a float, while a bare "1" would come back
      // as an integer.
      ASSERT_TRUE(back && back->is_f64()) << text;
      EXPECT_EQ(std::signbit(back->as_f64()), std::signbit(d));
      EXPECT_EQ(back->as_f64(), d) << text;
    }
  }
}

TEST(JsonWrite, WholeValuesAreCompact) {
  Value::Object obj;
  // Members are inserted as z, a, m but expected as a, m, z, since the object is a sorted map and
  // does not remember insertion order.
  obj["z"] = Value(Value::Array{Value(), Value(true), Value(false), Value(UINT64_MAX), Value(INT64_MIN)});
  obj["a"] = Value(Value::Object{});
  obj["m"] = Value(Value::Array{});
  EXPECT_EQ(write(Value(obj)), R"({"a":{},"m":[],"z":[null,true,false,18446744073709551615,-9223372036854775808]})");

  for (std::string_view text :
       {R"({"a":[1,-2,3.5,"x\n",null,true,{"b":{}}],"c":1e300})", "18446744073709551615", "-0.0", "[]", "\"\""}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    auto again = parse(write(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v) << text;
  }
  // The largest u64 keeps its exact digits; one more is held as a float and so is written with the
  // shortest digits that identify that float.
  EXPECT_EQ(write(*parse("18446744073709551615")), "18446744073709551615");
  EXPECT_EQ(write(*parse("18446744073709551616")), "1.8446744073709552e19");
}

// --- The reader's typed operations -----------------------------------------

template <class T>
std::string outcome(const std::expected<T, Error>& r) {
  // The value is dropped on purpose: tables using this check acceptance or the exact error text,
  // and the values read are checked elsewhere.
  return r ? std::string("ok") : r.error().display();
}

TEST(JsonReader, TypeMismatchesDescribeWhatWasFound) {
  struct Case {
    std::string text;
    // A plain function pointer is enough because the lambdas below capture nothing; one with a
    // capture would not convert.
    std::string (*read)(Reader&);
    std::string display;
  };
  auto u64 = [](Reader& r) { return outcome(r.read_u64()); };
  auto u32 = [](Reader& r) { return outcome(r.read_u32()); };
  auto i64 = [](Reader& r) { return outcome(r.read_i64()); };
  auto f64 = [](Reader& r) { return outcome(r.read_f64()); };
  auto str = [](Reader& r) { return outcome(r.read_string()); };
  auto boolean = [](Reader& r) { return outcome(r.read_bool()); };
  auto unit = [](Reader& r) { return outcome(r.read_null()); };
  // Scalars are consumed before they are described, so the column is their last byte; arrays and
  // objects are not, so "[1]" gives column 0 and " {}" column 1. That is also why a lone "[" is a
  // type mismatch and not an end of input. A broken scalar reports its own syntax error first. For
  // integers, 2.0 is a wrong type, while -5 or 4294967296 for u32 is a wrong value. Columns count
  // source bytes, so the escaped string ends at 33, however short it is once decoded.
  const Case cases[] = {
      {R"("abc")", u64, R"(invalid type: string "abc", expected u64 at line 1 column 5)"},
      {"null", u64, "invalid type: null, expected u64 at line 1 column 4"},
      {"true", u64, "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {" false", u64, "invalid type: boolean `false`, expected u64 at line 1 column 6"},
      {"1.5", u64, "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1e16", u64, "invalid type: floating point `1e16`, expected u64 at line 1 column 4"},
      {"2.0", u64, "invalid type: floating point `2.0`, expected u64 at line 1 column 3"},
      {"-0", u64, "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"-5", u64, "invalid value: integer `-5`, expected u64 at line 1 column 2"},
      {"[1]", u64, "invalid type: sequence, expected u64 at line 1 column 0"},
      {" {}", u64, "invalid type: map, expected u64 at line 1 column 1"},
      {"18446744073709551615", u64, "ok"},
      {"4294967295", u32, "ok"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-9223372036854775808", i64, "ok"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"0.5", i64, "invalid type: floating point `0.5`, expected i64 at line 1 column 3"},
      {"7", f64, "ok"},
      {R"("7")", f64, R"(invalid type: string "7", expected f64 at line 1 column 3)"},
      {"5", str, "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"-5", str, "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {"[", str, "invalid type: sequence, expected a string at line 1 column 0"},
      {"", str, "EOF while parsing a value at line 1 column 0"},
      {"?", str, "expected value at line 1 column 1"},
      {"tru", str, "EOF while parsing a value at line 1 column 3"},
      {R"("x)", boolean, "EOF while parsing a string at line 1 column 2"},
      {R"("x")", boolean, R"(invalid type: string "x", expected a boolean at line 1 column 3)"},
      {"0", unit, "invalid type: integer `0`, expected unit at line 1 column 1"},
      // The found text is quoted the way Rust's Debug prints it.
      {R"("a\"b\\c\u0000\t\r\n\u0007\u007f")", u64,
       R"(invalid type: string "a\"b\\c\0\t\r\n\u{7}\u{7f}", expected u64 at line 1 column 33)"},
      {"\"\xc3\xa9\\u200b\\u0301\\u00a0\xe2\x82\xac'\"", u64,
       "invalid type: string \"\xc3\xa9\\u{200b}\\u{301}\\u{a0}\xe2\x82\xac'\", expected u64 at line 1 column 26"},
  };
  for (const auto& c : cases) {
    // The reader keeps a view of the text, so c.text has to outlive it. A fresh reader per row
    // also keeps one row's position out of the next.
    Reader r(c.text);
    EXPECT_EQ(c.read(r), c.display) << c.text;
  }
}

TEST(JsonReader, ValuesReadInPlace) {
  Reader r(R"( {"s" : "x\ty", "n": [18446744073709551615, -3, 0.25], "b": false, "z": null} )");
  ASSERT_TRUE(r.begin_object());
  std::vector<std::string> keys;
  for (;;) {
    // Two layers of result: the outer one fails on malformed text, the inner one is empty when the
    // closing brace comes next. Testing the outer one alone would not end the loop.
    auto key = r.next_key();
    ASSERT_TRUE(key) << key.error().display();
    if (!*key) break;
    // The key is copied because its view lasts only until the next call on the reader. The
    // comparisons below may still use the view, since they run before the value is read.
    keys.emplace_back(**key);
    if (**key == "s") {
      EXPECT_EQ(*r.read_string(), "x\ty");
    } else if (**key == "n") {
      ASSERT_TRUE(r.begin_array());
      ASSERT_TRUE(*r.next_element());
      EXPECT_EQ(*r.read_u64(), UINT64_MAX);
      ASSERT_TRUE(*r.next_element());
      EXPECT_EQ(*r.read_i64(), -3);
      ASSERT_TRUE(*r.next_element());
      EXPECT_EQ(*r.read_f64(), 0.25);
      // A false result leaves the bracket in place, so end_array is still needed to close the
      // array.
      EXPECT_FALSE(*r.next_element());
      ASSERT_TRUE(r.end_array());
    } else if (**key == "b") {
      EXPECT_EQ(*r.read_bool(), false);
    } else {
      // Peeking consumes nothing, so the null is still there for read_null.
      EXPECT_EQ(*r.peek_kind(), Reader::Kind::kNull);
      ASSERT_TRUE(r.read_null());
    }
  }
  ASSERT_TRUE(r.end_object());
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"s", "n", "b", "z"}));
}

TEST(JsonReader, UnreadValuesAreSkippedAndStillChecked) {
  // A key whose value the caller does not read is stepped over whole.
  Reader ok(R"({"a": {"deep": [1, {"x": "y"}]}, "b": 2})");
  ASSERT_TRUE(ok.begin_object());
  ASSERT_TRUE(ok.next_key());
  // The value of "a" was not read, so this call first steps over the colon and the whole nested
  // object before it reaches "b".
  auto b = ok.next_key();
  ASSERT_TRUE(b && *b && **b == "b");
  EXPECT_EQ(*ok.read_u64(), 2u);
  EXPECT_TRUE(ok.end_object());

  for (const ErrorCase& c :
       {ErrorCase{R"({"a": [1,], "b": 2})", "trailing comma at line 1 column 10"},
        ErrorCase{R"({"a": "\uDC00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        ErrorCase{R"({"a" 1})", "expected `:` at line 1 column 6"}}) {
    Reader r(c.text);
    ASSERT_TRUE(r.begin_object());
    ASSERT_TRUE(r.next_key());
    // The first next_key succeeds in these cases, even without a colon, because the colon and the
    // value are not looked at until something moves past the key. The fault therefore surfaces in
    // the second call.
    auto next = r.next_key();
    ASSERT_FALSE(next) << c.text;
    EXPECT_EQ(next.error().display(), c.display);
  }

  const std::string deep = "[" + std::string(200, '[') + "]";
  Reader r(deep);
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  // The array opened by begin_array already counts as level 1, so skipping stops at the 128th
  // bracket, column 128. The missing closing brackets do not matter, as the depth error comes
  // first.
  EXPECT_EQ(r.skip_value().error().display(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkipRestOfArrayCounts) {
  Reader r(R"([1, [2, 3], {"a": 4}, "5"])");
  ASSERT_TRUE(r.begin_array());
  ASSERT_TRUE(*r.next_element());
  ASSERT_TRUE(r.read_u64());
  // One element was already read and three remain; a nested array or object counts once, whatever
  // it contains. The closing bracket is left for end_array.
  EXPECT_EQ(*r.skip_rest_of_array(), 3u);
  EXPECT_TRUE(r.end_array());
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, FailPlacesRecordErrorsAtTheContainerEnd) {
  {
    Reader r(R"({"a":"bad" })");
    ASSERT_TRUE(r.begin_object());
    ASSERT_TRUE(r.next_key());
    ASSERT_TRUE(r.read_string());
    // The space at column 11 is skipped and the brace at column 12 is consumed, because it comes
    // next.
    EXPECT_EQ(r.fail("bad value").display(), "bad value at line 1 column 12");
  }
  {
    Reader r(R"({"a":"bad" , "b": 1})");
    ASSERT_TRUE(r.begin_object());
    ASSERT_TRUE(r.next_key());
    ASSERT_TRUE(r.read_string());
    // With a further member ahead, the reader skips the space at column 11 and stops in front of
    // the comma.
    EXPECT_EQ(r.fail("bad value").display(), "bad value at line 1 column 11");
  }
  {
    Reader r(R"(["bad",  2])");
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(*r.next_element());
    ASSERT_TRUE(r.read_string());
    // In an array the comma is passed too: it is column 7, the two spaces are 8 and 9, and the
    // reader stops before the 2 at column 10.
    EXPECT_EQ(r.fail("bad value").display(), "bad value at line 1 column 9");
  }
  {
    // Outside any container nothing places the error.
    Reader r(R"("bad")");
    ASSERT_TRUE(r.read_string());
    EXPECT_EQ(r.fail("bad value").display(), "bad value");
    // error() does not depend on a container and still names the last consumed byte, the closing
    // quote.
    EXPECT_EQ(r.error("bad value").display(), "bad value at line 1 column 5");
  }
}

TEST(JsonReader, VariantsByNameOrSingleKeyObject) {
  constexpr std::string_view kNames[] = {"red", "green", "blue"};
  // The object form must hold exactly one name with a null value. A second member is refused as
  // soon as the comma is seen, with the column still on the end of the first null, 11. An unknown
  // name is reported at its closing quote, before its value is looked at.
  const ErrorCase cases[] = {
      {R"("red")", "ok"},
      {R"({"blue": null})", "ok"},
      {R"( { "green" : null } )", "ok"},
      {R"("Red")", "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 5"},
      {R"({"pink":null})", "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 7"},
      {R"({"red":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"red":{}})", "invalid type: map, expected unit at line 1 column 7"},
      {R"({"red":null,"blue":null})", "expected value at line 1 column 11"},
      {R"({"red":null)", "EOF while parsing an object at line 1 column 11"},
      {R"({"red" null})", "expected `:` at line 1 column 8"},
      {R"({5:null})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_variant(kNames);
    EXPECT_EQ(outcome(v), c.display) << c.text;
  }
  Reader r(R"({"blue": null})");
  // The result is the index into kNames, so "blue" gives 2, in the object form just as in the
  // string form.
  EXPECT_EQ(*r.read_variant(kNames), 2u);
  EXPECT_TRUE(r.finish());

  Reader none(R"("x")");
  EXPECT_EQ(none.read_variant({}).error().display(), "unknown variant `x`, there are no variants at line 1 column 3");
}

// --- A typed reader written the way record readers are meant to be written --

enum class Color { kRed, kGreen };

struct Paint {
  std::uint64_t count = 0;
  Color color = Color::kRed;
};

// The order carries meaning: read_paint receives the index of the field, array input lists the
// values in this order, and error texts name the fields in it.
constexpr std::string_view kPaintFields[] = {"count", "color"};
// Must stay in the order of Color, because read_paint casts the index of the name straight to the
// enumeration.
constexpr std::string_view kColorNames[] = {"red", "green"};
constexpr RecordShape kPaint{"struct Paint", kPaintFields};

// read_record deals with both input forms and with missing, repeated or unknown fields, and calls
// back with a field index when the cursor is at that field's value. The callback has to read
// exactly that value. The shape is a parameter so that tests can relax its rules.
std::expected<Paint, Error> read_paint(std::string_view text, const RecordShape& shape = kPaint) {
  Reader r(text);
  Paint paint;
  auto read = read_record(r, shape, [&](std::size_t field) -> std::expected<void, Error> {
    if (field == 0) {
      auto n = r.read_u64();
      if (!n) return std::unexpected(n.error());
      // Uses fail() and not error(), so the message is placed towards the end of the record rather
      // than on the zero itself.
      if (*n == 0) return std::unexpected(r.fail("count must not be zero"));
      paint.count = *n;
    } else {
      auto c = r.read_variant(kColorNames);
      if (!c) return std::unexpected(c.error());
      paint.color = static_cast<Color>(*c);
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // The record may be followed by more text, which is refused here and not by read_record.
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return paint;
}

TEST(JsonRecord, ReadsBothForms) {
  // The same paint as an object in either key order and as a bare array, with the colour given as
  // a string or as a one-key object.
  for (std::string_view text : {R"({"count":3,"color":"green"})", R"({ "color" : {"green":null}, "count" : 3 })",
                                R"([3, "green"])", "\n[3,\n{\"green\": null}\n]\n"}) {
    auto p = read_paint(text);
    ASSERT_TRUE(p) << text << ": " << p.error().display();
    EXPECT_EQ(p->count, 3u);
    EXPECT_EQ(p->color, Color::kGreen);
  }
}

TEST(JsonRecord, RefusalsAndTheirPositions) {
  // Missing fields are looked for in declaration order, so "{}" names count. A duplicate is
  // refused at the second key's closing quote, column 18, before its value is read. The zero check
  // shows how fail() places errors: column 11 before a comma in an object, column 26 at the
  // closing brace, and column 4 past the comma in an array.
  const ErrorCase cases[] = {
      {R"({"count":1})", "missing field `color` at line 1 column 11"},
      {"{}", "missing field `count` at line 1 column 2"},
      {R"({"count":1,"count":2})", "duplicate field `count` at line 1 column 18"},
      {R"({"count":1, "size" : 2})", "unknown field `size`, expected `count` or `color` at line 1 column 19"},
      {"[1]", "invalid length 1, expected struct Paint with 2 elements at line 1 column 3"},
      {"[ ]", "invalid length 0, expected struct Paint with 2 elements at line 1 column 3"},
      {R"([1,"red",3])", "trailing characters at line 1 column 10"},
      {R"([1,"red",])", "trailing comma at line 1 column 10"},
      {R"("x")", R"(invalid type: string "x", expected struct Paint at line 1 column 3)"},
      {"7", "invalid type: integer `7`, expected struct Paint at line 1 column 1"},
      {R"({"count":1,"color":"blue"})", "unknown variant `blue`, expected `red` or `green` at line 1 column 25"},
      {R"({"count":-1,"color":"red"})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"count":1.0,"color":"red"})", "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
      {R"({"count":0 ,"color":"red"})", "count must not be zero at line 1 column 11"},
      {R"({"color":"red","count":0 })", "count must not be zero at line 1 column 26"},
      {R"([0, "red"])", "count must not be zero at line 1 column 4"},
      {R"({"count":1,"color":"red"} x)", "trailing characters at line 1 column 27"},
      {R"({"count":1,"color":"red")", "EOF while parsing an object at line 1 column 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_paint(c.text)), c.display) << c.text;
}

TEST(JsonRecord, SkippingUnknownKeysAndDefaults) {
  // A copy with one flag changed; the two flags are tested separately, so neither may imply the
  // other.
  RecordShape lenient = kPaint;
  lenient.skip_unknown_keys = true;
  auto p = read_paint(R"({"extra":[1,{"x":null}],"count":2,"color":"red"})", lenient);
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->count, 2u);
  // Skipping an unknown key still checks its value, so the trailing comma inside it is reported at
  // its own column, 13.
  EXPECT_EQ(outcome(read_paint(R"({"extra":[1,],"count":2,"color":"red"})", lenient)),
            "trailing comma at line 1 column 13");

  RecordShape defaults = kPaint;
  defaults.fields_have_defaults = true;
  // The array ends after one value; color is not assigned and keeps the initializer from Paint.
  auto d = read_paint("[5]", defaults);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count, 5u);
  EXPECT_EQ(d->color, Color::kRed);
  // Accepted with count left at 0: the zero check sits in the field callback, which runs for
  // fields that are present.
  EXPECT_TRUE(read_paint("{}", defaults));
  EXPECT_EQ(outcome(read_paint(R"({"size":1})", defaults)),
            "unknown field `size`, expected `count` or `color` at line 1 column 7");
}

// --- A declared record: its shape, written and read back --------------------

struct Lamp {
  // The one field without a rule for absence, so input lacking it is refused.
  std::uint64_t watts = 0;
  std::optional<std::string> label;   // left out when absent
  std::optional<std::uint64_t> hours;  // written null when absent
  std::uint64_t faults = 0;           // left out at zero
  // This list sets the order of written members, of array input and of names in errors. A plain
  // optional is left out when empty, AsNullable writes null instead, and OmitDefault leaves out a
  // value equal to its default.
  static constexpr auto kFields = std::tuple{base::field<&Lamp::watts>("watts"), base::field<&Lamp::label>("label"),
                                             base::field<&Lamp::hours, base::AsNullable>("hours"),
                                             base::field<&Lamp::faults, base::OmitDefault>("faults")};
};

// Derived from kFields, so a field added there changes the array length and the error texts
// without a second list to keep in step.
constexpr RecordShape kLamp = shape_of<Lamp>("struct Lamp");

struct LampValue {
  // Needed for reading alone; the writing overloads do not touch it, which is why write_lamp can
  // leave it null. The reading overloads dereference it unchecked.
  Reader* reader = nullptr;
  void operator()(std::string& out, std::uint64_t n, const auto&) const { append_u64(out, n); }
  // Dereferences without a test: an absent label is left out before its value would be written.
  // Under AsNullable this overload would need a null branch like the next one.
  void operator()(std::string& out, const std::optional<std::string>& s, const auto&) const { append_string(out, *s); }
  void operator()(std::string& out, const std::optional<std::uint64_t>& n, const auto&) const {
    if (n) append_u64(out, *n);
    else out += "null";
  }
  std::expected<void, Error> operator()(std::uint64_t& n, const auto&) const {
    n = SORV_TRY(reader->read_u64());
    return {};
  }
  template <class T>
  std::expected<void, Error> operator()(std::optional<T>& value, const auto&) const {
    // Null has to be recognised by peeking, since reading it as a string or number would be a type
    // mismatch. The field is then left untouched, which means absent because read_lamp starts from
    // a fresh Lamp. So label accepts null too, although it is not written that way.
    if (SORV_TRY(reader->peek_kind()) == Reader::Kind::kNull) return reader->read_null();
    // Copied into a string because the view from read_string ends with the next call on the
    // reader.
    if constexpr (std::is_same_v<T, std::string>) value = std::string(SORV_TRY(reader->read_string()));
    else value = SORV_TRY(reader->read_u64());
    return {};
  }
};

std::string write_lamp(const Lamp& lamp) {
  std::string out;
  append_declared(out, lamp, LampValue{});
  return out;
}

std::expected<Lamp, Error> read_lamp(std::string_view text) {
  return read_document(text, [](Reader& reader) -> std::expected<Lamp, Error> {
    Lamp lamp;
    // Values are stored straight into the local lamp, so a failure halfway discards it and the
    // caller sees just the error.
    SORV_TRY(read_declared(reader, kLamp, lamp, LampValue{&reader}));
    return lamp;
  });
}

TEST(JsonDeclared, WritesDeclarationOrderLeavingOutWhatTheFormsSay) {
  // The default lamp shows the three forms side by side: label and faults vanish, hours stays as
  // null. In the last row the label is empty but present, so it is written as "" and must not be
  // taken for absent.
  const struct {
    Lamp lamp;
    std::string_view text;
  } cases[] = {
      {Lamp{}, R"({"watts":0,"hours":null})"},
      {Lamp{5, "desk", 7, 2}, R"({"watts":5,"label":"desk","hours":7,"faults":2})"},
      {Lamp{5, "", {}, 0}, R"({"watts":5,"label":"","hours":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_lamp(c.lamp), c.text);
    auto back = read_lamp(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().display();
    // Lamp has no equality operator, so the comparison is made on the rewritten text.
    EXPECT_EQ(write_lamp(*back), c.text);
  }
}

TEST(JsonDeclared, ShapeComesFromTheDeclaration) {
  // An empty array and an empty object both fail for want of watts, but differently: the array
  // form reports its length against the full four elements, the object form names the field.
  const ErrorCase cases[] = {
      {"[]", "invalid length 0, expected struct Lamp with 4 elements at line 1 column 2"},
      {"{}", "missing field `watts` at line 1 column 2"},
      {R"({"faults":1})", "missing field `watts` at line 1 column 12"},
      {R"({"watts":1,"colour":2})",
       "unknown field `colour`, expected one of `watts`, `label`, `hours`, `faults` at line 1 column 19"},
      {"true", "invalid type: boolean `true`, expected struct Lamp at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_lamp(c.text)), c.display) << c.text;
  // Every field after the first may be absent, in either form.
  for (std::string_view text : {"[1]", "[1,null]", R"({"watts":1})"}) EXPECT_TRUE(read_lamp(text)) << text;
}

}  // namespace
}  // namespace sorv::json
