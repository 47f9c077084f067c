// The text helpers every layer shares, at the edges where separate copies of
// them once parted ways: bytes that are not UTF-8, bytes outside ASCII, and
// the characters next to the white space ones.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace sorv::base {
namespace {

TEST(ReprEscaped, QuotesAndControlsAndEverythingBeyondAscii) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"it's\nok", "it\\'s\\nok"},
      {"\t\r\"\\", "\\t\\r\\\"\\\\"},
      {"caf\xC3\xA9", "caf\\u{e9}"},
      {std::string("\x00\x1f\x7f", 3), "\\u{0}\\u{1f}\\u{7f}"},
      {"\xF0\x9F\x98\x80", "\\u{1f600}"},
      {" ~", " ~"},
      // A line of a file need not be UTF-8: a stray continuation byte stands
      // for itself, a lead takes the bytes it announces whatever they are,
      // and a lead cut short by the end stands for itself too.
      {"a\x80", "a\\u{80}"},
      {"\xC0\xAF", "/"},
      {"\xC3(", "\\u{e8}"},
      {"x\xE2\x82", "x\\u{e2}\\u{82}"},
      {"\xFF\x80\x80\x80", "\\u{1c0000}"},
      {"\xED\xA0\x80", "\\u{d800}"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr_escaped(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(AsciiCase, FoldsLettersOnly) {
  const struct {
    std::string_view in, lower, upper;
  } cases[] = {
      {"sTaNdArD", "standard", "STANDARD"},
      {"@[`{AZaz09", "@[`{azaz09", "@[`{AZAZ09"},  // the neighbours of the letters stay
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},   // É and é are not ASCII
      {"\xC0\xE0\xFF", "\xC0\xE0\xFF", "\xC0\xE0\xFF"},                   // nor Latin-1 bytes, in any locale
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(ascii_upper(c.in), c.upper) << c.in;
  }
  const struct {
    std::string_view text, lower;
    bool equal;
  } matches[] = {
      {"PyThOn", "python", true},
      {"python", "python", true},
      {"pythons", "python", false},
      {"pytho", "python", false},
      {"", "", true},
      {"\xC3\x89", "\xC3\xA9", false},  // no folding beyond ASCII
  };
  for (const auto& m : matches) EXPECT_EQ(ascii_iequals(m.text, m.lower), m.equal) << m.text;
}

TEST(WhiteSpace, TheUnicodePropertyAndNothingNextToIt) {
  const struct {
    char32_t c;
    bool space;
  } cases[] = {
      {0x08, false},   {0x09, true},    {0x0D, true},   {0x0E, false},   {0x1C, false},   {0x1F, false},
      {0x20, true},    {0x21, false},   {0x84, false},  {0x85, true},    {0xA0, true},    {0x1680, true},
      {0x180E, false}, {0x1FFF, false}, {0x2000, true}, {0x200A, true},  {0x200B, false}, {0x2028, true},
      {0x2029, true},  {0x202F, true},  {0x205F, true}, {0x2060, false}, {0x3000, true},  {0xFEFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_white_space(c.c), c.space) << std::hex << static_cast<unsigned>(c.c);
}

TEST(WhiteSpace, TrimmingTheEndOnly) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b \xE2\x80\xA8\xC2\xA0", "  a b"},
      {"\xE3\x80\x80x\xE3\x80\x80", "\xE3\x80\x80x"},
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero-width space is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_trailing_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sorv::base
