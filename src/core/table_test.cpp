#include "core/table.hpp"

#include <gtest/gtest.h>

namespace sorv::core {
namespace {

TEST(DisplayWidth, Table) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},        // 日本: wide
      {"\xef\xbc\xa1", 2},                    // fullwidth A
      {"e\xcc\x81", 1},                       // e + combining acute
      {"a\xe2\x80\x8b"
       "b",
       2},               // zero-width space
      {"\xf0\x9f\x98\x80", 2},                // emoji
      {"\xe2\x9d\xa4", 1},                    // heavy heart, text presentation
      {"\xe2\x9d\xa4\xef\xb8\x8f", 2},        // the same with VS16
      {"a\xef\xb8\x8f", 1},                   // VS16 after a letter changes nothing
      {"a\r\nb", 3},                          // CRLF counts once
      {"a\rb\nc\t", 6},                       // other controls one each
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(display_width(text), want) << text;
}

TEST(FitCell, EscapesAndCuts) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> max;
    std::string_view want;
  };
  const Case cases[] = {
      {"a|b", std::nullopt, "a\\|b"},
      {"line\r\nbreak\n", std::nullopt, "line  break "},
      {"abcdefghij", 5, "abcd\xe2\x80\xa6"},
      {"abcdefghij", 1, "\xe2\x80\xa6"},
      {"abcdefghij", 0, ""},
      {"abcde", 5, "abcde"},
      {"ab|cd", 4, "ab\\\xe2\x80\xa6"},  // the cut may keep the backslash and drop the bar
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 4, "\xe6\x97\xa5\xe2\x80\xa6"},  // 日 fits in 3, 本 would not
      {"\t\tabcdef", 4, "\t\tabc\xe2\x80\xa6"},  // controls weigh nothing when cutting
  };
  for (const Case& c : cases) EXPECT_EQ(fit_cell(c.text, c.max), c.want) << c.text;
}

TEST(RenderTextTable, Layouts) {
  struct Case {
    std::vector<ColumnSpec> columns;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  const Case cases[] = {
      {{{"a", {}, Align::Left}}, {}, "| a   |\n| --- |\n"},
      {{}, {{"x"}}, ""},
      {{{"name", {}, Align::Left}, {"n", {}, Align::Right}, {"mid", {}, Align::Center}},
       {{"x|y", "12", "c"}, {"\xe6\x97\xa5"}, {"a\nb", "1", "cc", "dropped"}},
       "| name |   n | mid |\n"
       "| ---- | --: | :-: |\n"
       "| x\\|y |  12 |  c  |\n"
       "| \xe6\x97\xa5   |     |     |\n"
       "| a b  |   1 | cc  |\n"},
      {{{"h", {}, Align::Center}}, {{"x"}, {"wide"}}, "|  h   |\n| :--: |\n|  x   |\n| wide |\n"},
      {{{"header", 3, Align::Left}}, {{"long cell"}}, "| he\xe2\x80\xa6 |\n| --- |\n| lo\xe2\x80\xa6 |\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_text_table(c.columns, c.rows), c.want);
}

}  // namespace
}  // namespace sorv::core
