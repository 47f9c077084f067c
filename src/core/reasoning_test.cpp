/*
 * Checks the split against a table of inputs with both tags, one tag and none.
 */
#include "core/reasoning.hpp"

#include <gtest/gtest.h>

namespace sorv::core {
namespace {

TEST(SplitReasoning, Table) {
  // In the second row the visible parts " one " and "two " join and trim to "one two", and the
  // reasoning parts "a" and " b " to "a b": the blanks come from the text itself, none is added.
  const std::pair<std::string_view, ReasoningSplit> cases[] = {
      {"  plain answer \n", {"  plain answer \n", std::nullopt}},  // no tags: untouched
      {"<think>a</think> one <think> b </think>two ", {"one two", "a b"}},
      {"before <think>never closed", {"before", "never closed"}},
      {"reasoning first</think> answer </think> more", {"answer </think> more", "reasoning first"}},
      {"<think> \t </think>answer", {"answer", std::nullopt}},
      {"<think>only</think>", {"", "only"}},
      {"x </think> y <think>z", {"x </think> y", "z"}},  // a closing tag outside a block is text
      {"<think>a <think> b</think>c", {"c", "a <think> b"}},
      {"\xe3\x80\x80<think>r</think>\xc2\xa0"
       "answer\xc2\xa0",
       {"answer", "r"}},  // Unicode blanks trim
      {"</think>", {"", std::nullopt}},
      {"<THINK>case</THINK>", {"<THINK>case</THINK>", std::nullopt}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_reasoning(text), want) << text;
}

}  // namespace
}  // namespace sorv::core
