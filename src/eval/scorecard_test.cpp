/*
 * Pins down the summaries, the score spelling and the table of a scorecard, mostly at their edges.
 * Empty cases and runs, skips, repeated names, rounding ties and overlong cells each get an
 * expectation. The table is checked by fragments and line counts, so column padding may change
 * without breaking these tests.
 */
#include "eval/scorecard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sorv::eval {
namespace {

TEST(Scorecard, SummariesOfCasesAndRuns) {
  const CaseScorecard empty{"e", {}};
  EXPECT_FALSE(empty.all_passed());
  EXPECT_EQ(empty.mean_score(), 0.0);
  const CaseScorecard skips{"s", {EvalResult::skip("tests_pass", "x"), EvalResult::pass("diff_nonempty", "y")}};
  EXPECT_TRUE(skips.all_passed());
  // The mean comes to 0.5 because the pass and the fail add up to 1.0: (1.0 + 0.0 + 0.5) / 3.
  const CaseScorecard mixed{"m", {EvalResult::pass("a", ""), EvalResult::fail("b", ""), {"c", true, 0.5, "", false}}};
  EXPECT_FALSE(mixed.all_passed());
  EXPECT_DOUBLE_EQ(mixed.mean_score(), 0.5);

  Scorecard run;
  EXPECT_FALSE(run.all_passed());
  run.push("s", skips.results);
  EXPECT_TRUE(run.all_passed());
  // Reuses the name on purpose: a second push must add a second case, not extend or replace the
  // first.
  run.push("s", {});
  EXPECT_FALSE(run.all_passed());  // a case without results fails the run
  EXPECT_EQ(run.cases(), (std::vector<std::string>{"s", "s"}));
}

TEST(Scorecard, ScoreSpellings) {
  // 0.125 and 0.375 are exact in binary, so they are true ties: one goes down to the even 2, the
  // other up to the even 8.
  const struct {
    double score;
    std::string_view text;
  } cases[] = {{1.0, "1.00"},
               {0.5, "0.50"},
               {0.125, "0.12"},  // ties to even
               {0.375, "0.38"},
               {2.0 / 3.0, "0.67"},
               {-0.0, "-0.00"},
               {std::numeric_limits<double>::quiet_NaN(), "NaN"},
               {std::numeric_limits<double>::infinity(), "inf"},
               {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(format_score(c.score), c.text) << c.score;
}

TEST(Scorecard, Table) {
  EXPECT_EQ(Scorecard().table(), "(no cases)\n");

  Scorecard only_empty;
  only_empty.push("lonely", {});
  const std::string header = only_empty.table();
  // The two newlines are the header and the alignment row; the case itself leaves no trace.
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 2) << header;
  EXPECT_NE(header.find("| case"), std::string::npos) << header;
  EXPECT_NE(header.find("-: |"), std::string::npos) << header;  // score is right-aligned

  Scorecard run;
  // Skipped and passed at once, so the table has to prefer "skip" to "ok".
  EvalResult both = EvalResult::skip("tests_pass", "skipped");
  run.push("fizz", {EvalResult::pass("diff_nonempty", "captured 3 bytes of diff"),
                    both,
                    EvalResult::fail("rust_compiles", "cargo check failed: x"),
                    {"pattern_match", true, 0.125, "1/8", false}});
  // Name, evaluator and details all exceed their column limits of 28, 16 and 60.
  run.push(std::string(40, 'c'), {EvalResult{std::string(20, 'e'), false, 0.0, std::string(80, 'd'), true}});
  const std::string table = run.table();
  const std::vector<std::string_view> expected_lines = {
      "| fizz", "| diff_nonempty", "| ok ", "1.00 |", "| skip ", "| FAIL ", "0.12 |", "\u2026",
  };
  for (std::string_view piece : expected_lines)
    EXPECT_NE(table.find(piece), std::string::npos) << piece << "\n" << table;
  EXPECT_EQ(table.find(std::string(40, 'c')), std::string::npos);  // cut to 28 columns
  EXPECT_EQ(table.find(std::string(80, 'd')), std::string::npos);
  // Two heading lines, four results of the first case and one of the second: long cells are cut,
  // not wrapped onto further lines.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 2 + 5);
}

}  // namespace
}  // namespace sorv::eval
