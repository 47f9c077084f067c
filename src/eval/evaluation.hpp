// What the evaluators read and what they return.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "coder/task_reply.hpp"
#include "eval/case.hpp"
#include "platform/env.hpp"

namespace sorv::eval {

struct EvalContext {
  TestCase test_case;
  std::filesystem::path workspace;  // as given, unchecked
  std::filesystem::path baseline;
  // The worker's reply as a whole; the evaluators read `diff`, `empty_diff`
  // and `raw_emission`.
  coder::TaskReply reply;
  // The evaluators' way to the files they read and copy.
  platform::Env* env = &platform::default_env();
};

struct EvalResult {
  std::string evaluator;
  bool passed = false;
  double score = 0.0;
  std::string details;
  bool skipped = false;  // did not apply; a skip passes

  static EvalResult pass(std::string_view evaluator, std::string details) {
    return {std::string(evaluator), true, 1.0, std::move(details), false};
  }
  static EvalResult fail(std::string_view evaluator, std::string details) {
    return {std::string(evaluator), false, 0.0, std::move(details), false};
  }
  static EvalResult skip(std::string_view evaluator, std::string details) {
    return {std::string(evaluator), true, 1.0, std::move(details), true};
  }

  friend bool operator==(const EvalResult&, const EvalResult&) = default;
};

// Stateless; `evaluate` never fails, every problem is a failing or skipped
// result.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual std::string_view name() const = 0;
  virtual EvalResult evaluate(const EvalContext& ctx) const = 0;
};

using EvaluatorHandle = std::shared_ptr<const Evaluator>;

// How a caller means to run the coding worker; data only.
struct RunnerConfig {
  std::filesystem::path worker_bin;
  std::optional<std::string> model_override;
  bool coder_mode = false;
  std::chrono::milliseconds timeout{60'000};
  std::optional<std::string> mock_endpoint;
};

}  // namespace sorv::eval
