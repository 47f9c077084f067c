/*
 * Feeds literal replies to the classifier and compares both the chosen kind and the exact payload.
 * One table holds replies that must give files, the other those that must fall through to a diff
 * or prose. The last test covers the path that starts from ready pairs.
 */
#include "coder/emission.hpp"

#include <gtest/gtest.h>

namespace sorv::coder {
namespace {

using Files = Emission::Files;

// Blank blocks show the finest distinction: one followed by another FILE: line vanishes, but one
// that END-FILE or the end of the reply closes is kept with empty contents.
TEST(NormalizeEmission, WholeFileBlocks) {
  const struct {
    const char* name;
    std::string raw;
    Files want;
  } cases[] = {
      {"one block", "FILE: src/a.py\nprint(1)\nEND-FILE\n", {{"src/a.py", "print(1)"}}},
      {"no end markers", "FILE: a\nx\nFILE: b\ny", {{"a", "x"}, {"b", "y"}}},
      {"blank-only block is abandoned", "FILE: a\n \nFILE: b\nx", {{"b", "x"}}},
      {"leading blanks kept, trailing dropped", "FILE: a\n\nx\n\n\nEND-FILE", {{"a", "\nx"}}},
      {"end marker with blanks", "FILE: a\nx\n  END-FILE  \ny", {{"a", "x"}}},
      {"indented marker is content", "FILE: a\n FILE: b\nEND-FILE", {{"a", " FILE: b"}}},
      {"later block replaces", "FILE: a\n1\nEND-FILE\nFILE: a\n2\nEND-FILE", {{"a", "2"}}},
      {"fenced with language", "```python\nFILE: a.py\nx = 1\nEND-FILE\n```", {{"a.py", "x = 1"}}},
      {"markers win over diff lines",
       "FILE: a\n--- a\n+++ b\n@@ -1 +1 @@\nEND-FILE",
       {{"a", "--- a\n+++ b\n@@ -1 +1 @@"}}},
      {"crlf inside blocks", "FILE: a\r\nx\r\ny\r\nEND-FILE\r\n", {{"a", "x\ny"}}},
      {"path trimmed, map ordered", "FILE:  b \nB\nFILE: a\nA", {{"a", "A"}, {"b", "B"}}},
      {"empty block closed by end marker", "FILE: a\nEND-FILE", {{"a", ""}}},
      {"open block finished at the end", "FILE: a\n", {{"a", ""}}},
  };
  for (const auto& c : cases) {
    const Emission e = normalize_emission(c.raw);
    // Must stop the test on a mismatch, since std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<Emission::WholeFiles>(e.value)) << c.name << " " << e.kind();
    EXPECT_EQ(std::get<Emission::WholeFiles>(e.value).files, c.want) << c.name;
    EXPECT_EQ(e.kind(), "whole_files");
  }
}

// A fence is removed only at the very start, so the diff introduced by a line of prose keeps its
// fence in the payload. Without a hunk header the two file headers alone are not enough for a
// diff.
TEST(NormalizeEmission, DiffsAndProse) {
  const struct {
    const char* name;
    std::string raw;
    std::string_view kind;
    std::string payload;
  } cases[] = {
      {"empty", "", "prose", ""},
      {"blank", " \n\t\u3000", "prose", ""},
      {"plain text trimmed", "  hello\n", "prose", "hello"},
      {"diff", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", "unified_diff", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b"},
      {"no hunk header", "--- a/x\n+++ b/x\n-a\n+b", "prose", "--- a/x\n+++ b/x\n-a\n+b"},
      {"prose before a fenced diff keeps all", "Here:\n```diff\n--- a\n+++ b\n@@ -1 +1 @@\n```", "unified_diff",
       "Here:\n```diff\n--- a\n+++ b\n@@ -1 +1 @@\n```"},
      {"fence at start removed", "```diff\n--- a\n+++ b\n@@ -1 +1 @@\n-x\n```", "unified_diff",
       "--- a\n+++ b\n@@ -1 +1 @@\n-x"},
      {"fence without line feed", "```abc```", "prose", "abc"},
      {"two backticks are no fence", "``x``", "prose", "``x``"},
      {"only end marker", "END-FILE", "prose", "END-FILE"},
  };
  for (const auto& c : cases) {
    const Emission e = normalize_emission(c.raw);
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    const auto* diff = std::get_if<Emission::UnifiedDiff>(&e.value);
    const auto* prose = std::get_if<Emission::Prose>(&e.value);
    ASSERT_TRUE(diff || prose) << c.name;
    // The assertion before this guarantees that prose is set whenever diff is null.
    EXPECT_EQ(diff ? diff->text : prose->text, c.payload) << c.name;
  }
}

// The second b replaces "2" with "3", and " x " keeps its blanks because contents are stored
// untouched. B sorts before a, being the smaller byte.
TEST(WholeFilesEmission, LaterPairsReplaceAndOrderIsBytewise) {
  const Emission e = whole_files_emission({{"b", "2"}, {"a", "1"}, {"b", "3"}, {"B", " x "}});
  EXPECT_EQ(std::get<Emission::WholeFiles>(e.value).files, (Files{{"B", " x "}, {"a", "1"}, {"b", "3"}}));
}

}  // namespace
}  // namespace sorv::coder
