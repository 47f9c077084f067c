// Results gathered per case and per run, and the table that shows a run.
#pragma once

#include <string>
#include <vector>

#include "eval/evaluation.hpp"

namespace sorv::eval {

struct CaseScorecard {
  std::string case_name;
  std::vector<EvalResult> results;

  // False without results; a skip counts by its passed flag.
  bool all_passed() const;
  // 0.0 without results.
  double mean_score() const;
};

class Scorecard {
 public:
  void push(std::string case_name, std::vector<EvalResult> results);
  std::vector<std::string> cases() const;
  const std::vector<CaseScorecard>& case_cards() const { return cases_; }
  // False without cases.
  bool all_passed() const;
  // One row per result; "(no cases)\n" for an empty run.
  std::string table() const;

 private:
  std::vector<CaseScorecard> cases_;
};

// Two digits after the point, ties to even; NaN, inf, -inf.
std::string format_score(double score);

}  // namespace sorv::eval
