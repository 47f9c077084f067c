/*
 * Checks the reader's records, positions and error texts on inputs held in memory, and the literal
 * parsers on tables of cells. from_memory plays the part of the file, and read_all drives a reader
 * over it to the end, so a dialect case is just an input and the fields expected from it. In the
 * literal tables an empty optional means that the cell must be refused.
 */
#include "data/csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace sorv::data {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Both arguments are captured by reference, so they must outlive the reader that holds the
// returned function.
ReadBytes from_memory(const std::string& input, std::size_t& at) {
  return [&input, &at](char* out, std::size_t n) -> std::expected<std::size_t, int> {
    // Once the input is used up this is 0, which the reader takes as the end.
    const std::size_t take = std::min(n, input.size() - at);
    std::memcpy(out, input.data() + at, take);
    at += take;
    return take;
  };
}

// Every record of `input`, read with blocks of `block` bytes.
Records read_all(const std::string& input, std::size_t block, std::vector<RecordPosition>* positions = nullptr) {
  std::size_t at = 0;
  CsvReader reader(from_memory(input, at), block);
  Records out;
  for (;;) {
    auto more = reader.next();
    EXPECT_TRUE(more.has_value());
    // EXPECT_TRUE does not leave the function, so a failed read must also return here, before
    // *more is used.
    if (!more || !*more) return out;
    auto& fields = out.emplace_back();
    // Copied into strings, because the next call of next() reuses the buffer the views point into.
    for (std::size_t i = 0; i < reader.field_count(); ++i) fields.emplace_back(reader.field(i));
    if (positions) positions->push_back(reader.position());
  }
}

TEST(CsvReader, Dialect) {
  struct Case {
    const char* what;
    std::string input;
    Records expected;
  } cases[] = {
      {"plain", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"no final line break", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"CRLF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"lone CR ends a record", "a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},
      {"empty lines hold no record", "a\n\n\r\n1\n\n", {{"a"}, {"1"}}},
      {"quoted comma and newline", "a,b\n\"x,y\",\"1\n2\"\n", {{"a", "b"}, {"x,y", "1\n2"}}},
      {"quoted CRLF kept", "a\n\"1\r\n2\"\n", {{"a"}, {"1\r\n2"}}},
      {"doubled quote", "a\n\"say \"\"hi\"\"\"\n", {{"a"}, {"say \"hi\""}}},
      {"quoted empty field", "a,b\n\"\",\n", {{"a", "b"}, {"", ""}}},
      {"trailing comma gives an empty field", "a,\n", {{"a", ""}}},
      {"no trimming", " a , b \n", {{" a ", " b "}}},
      {"quote inside unquoted field is data", "a\"b,c\n", {{"a\"b", "c"}}},
      {"data after a closing quote", "\"ab\"c,d\n", {{"abc", "d"}}},
      {"open quote runs to the end", "a\n\"x,\ny", {{"a"}, {"x,\ny"}}},
      {"byte-order mark dropped",
       "\xEF\xBB\xBF"
       "a,b\n",
       {{"a", "b"}}},
      {"byte-order mark only at the start",
       "a\n\xEF\xBB\xBF"
       "b\n",
       {{"a"},
        {"\xEF\xBB\xBF"
         "b"}}},
      {"no comments", "#a,b\n", {{"#a", "b"}}},
      {"empty input", "", {}},
  };
  for (const Case& c : cases) {
    // The reader raises blocks of 1 and 2 to 3. Small blocks put edges inside records: at 3 bytes,
    // the last CRLF of the CRLF case is split between two blocks. The largest block holds each
    // input whole.
    for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{1} << 16}) {
      EXPECT_EQ(read_all(c.input, block), c.expected) << c.what << ", block " << block;
    }
  }
}

TEST(CsvReader, PositionsCountQuotedLineFeedsAndSkippedLines) {
  std::vector<RecordPosition> at;
  // The quoted line feed, the one ending that record and the empty line take the count from 2 to 5
  // for "c". With blocks of 4, "c" is the second byte of the block at offset 8, hence byte 9, and
  // "d" opens the block at 12.
  read_all("h\n\"a\nb\"\n\nc\r\nd", 4, &at);
  ASSERT_EQ(at.size(), 4u);
  const std::uint64_t lines[] = {1, 2, 5, 6};
  const std::uint64_t bytes[] = {0, 2, 9, 12};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(at[i].index, i);
    EXPECT_EQ(at[i].line, lines[i]) << i;
    EXPECT_EQ(at[i].byte, bytes[i]) << i;
  }
}

TEST(CsvReader, ErrorTexts) {
  EXPECT_EQ(field_count_text({2, 3, 10}, 1, 2),
            "CSV error: record 2 (line: 3, byte: 10): found record with 1 fields, but the previous record has 2 "
            "fields");
  // The second record starts at byte 4, after "a,b" and its line feed. In its field 1 only the "x"
  // is valid before the cut-off sequence E2 82, so the text gives index 1, counted within the
  // field, while "byte: 4" is the record's start.
  const std::string input = "a,b\nok,x\xE2\x82y\n";
  std::size_t at = 0;
  CsvReader reader(from_memory(input, at));
  ASSERT_TRUE(*reader.next());
  EXPECT_TRUE(reader.check_utf8().has_value());
  ASSERT_TRUE(*reader.next());
  EXPECT_EQ(reader.check_utf8().error(),
            "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 near "
            "byte index 1");
}

// The very first read fails, so the error comes out of the loop that skips line breaks, before a
// record has begun.
TEST(CsvReader, ReadFailureIsTheOsText) {
  CsvReader reader([](char*, std::size_t) -> std::expected<std::size_t, int> { return std::unexpected(EISDIR); });
  EXPECT_EQ(reader.next().error(), "Is a directory (os error 21)");
}

// The range is tested at its edges: 9223372036854775807 fits and one more is refused, yet the same
// magnitude is accepted behind a minus sign.
TEST(Literals, Integers) {
  struct Case {
    const char* cell;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-0", 0},
      {"007", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {" 12 ", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"１", std::nullopt},  // a full-width digit is not ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(parse_integer(c.cell), c.value) << c.cell;
}

// Several cells leave the range of a double or only seem to. "1e999" becomes an infinity and
// "1e-330" zero, "0.5e-320" is subnormal, and "0.001e310" has an exponent too large by itself but
// a value, 1e307, that fits.
TEST(Literals, Reals) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* cell;
    std::optional<double> value;
  } cases[] = {
      {"1e3", 1000.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5e-1", -0.05},
      {"+2.5E+2", 250.0},
      {"9223372036854775808", 9223372036854775808.0},
      {"INF", inf},
      {"-Infinity", -inf},
      {"1e999", inf},
      {"-1e999", -inf},
      {"1e-999", 0.0},
      {"0.0000e999", 0.0},
      {"0.5e-320", 5e-321},
      {"1e-330", 0.0},
      {"0.001e310", 1e307},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1 ", std::nullopt},
      {"1,000.5", std::nullopt},
      {"0x1p3", std::nullopt},
      {"infinit", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_real(c.cell), c.value) << c.cell;
    // The grammar check must accept exactly the cells that parse to a value.
    EXPECT_EQ(is_real_literal(c.cell), c.value.has_value()) << c.cell;
  }
  // Kept out of the table because a NaN compares unequal even to itself, so EXPECT_EQ would fail.
  for (const char* nan : {"nan", "NaN", "-NAN"}) {
    const auto value = parse_real(nan);
    ASSERT_TRUE(value) << nan;
    EXPECT_TRUE(std::isnan(*value)) << nan;
  }
}

}  // namespace
}  // namespace sorv::data
