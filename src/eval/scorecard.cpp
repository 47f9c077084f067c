/*
 * Gathers evaluator results case by case and reduces them to a verdict, a mean and a text table.
 * Results enter through push, which keeps their order and does not merge repeated case names.
 * Verdicts, means and the table are worked out from the stored results on each call, so nothing
 * has to be refreshed after a push.
 */
#include "eval/scorecard.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/table.hpp"

namespace sorv::eval {

bool CaseScorecard::all_passed() const {
  // The emptiness test is needed because all_of is true on an empty range, which would pass a case
  // nobody evaluated.
  return !results.empty() && std::all_of(results.begin(), results.end(), [](const EvalResult& r) { return r.passed; });
}

double CaseScorecard::mean_score() const {
  if (results.empty()) return 0.0;
  double sum = 0.0;
  for (const EvalResult& r : results) sum += r.score;
  return sum / static_cast<double>(results.size());
}

void Scorecard::push(std::string case_name, std::vector<EvalResult> results) {
  cases_.push_back(CaseScorecard{std::move(case_name), std::move(results)});
}

std::vector<std::string> Scorecard::cases() const {
  std::vector<std::string> out;
  out.reserve(cases_.size());
  for (const CaseScorecard& c : cases_) out.push_back(c.case_name);
  return out;
}

bool Scorecard::all_passed() const {
  return !cases_.empty() &&
         std::all_of(cases_.begin(), cases_.end(), [](const CaseScorecard& c) { return c.all_passed(); });
}

std::string format_score(double score) {
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
  // printf rounds the exact binary value to nearest, ties to even.
  char buffer[400];
  // The longest finite double fits: a sign, 309 digits, the point, two decimals and the terminator
  // make 314 characters.
  std::snprintf(buffer, sizeof buffer, "%.2f", score);
  return buffer;
}

std::string Scorecard::table() const {
  if (cases_.empty()) return "(no cases)\n";
  const std::vector<core::ColumnSpec> columns = {
      {"case", 28, core::Align::Left},           {"evaluator", 16, core::Align::Left},
      {"pass", std::nullopt, core::Align::Left}, {"score", std::nullopt, core::Align::Right},
      {"details", 60, core::Align::Left},
  };
  std::vector<std::vector<std::string>> rows;
  for (const CaseScorecard& c : cases_) {
    for (const EvalResult& r : c.results) {
      // A skip is tested before the passed flag, since a skipped result can carry passed as well.
      // A case without results adds no row.
      rows.push_back({c.case_name, r.evaluator,
                      r.skipped  ? "skip"
                      : r.passed ? "ok"
                                 : "FAIL",
                      format_score(r.score), r.details});
    }
  }
  return core::render_text_table(columns, rows);
}

}  // namespace sorv::eval
