// The record of one ACP `prompt` turn of a coding worker, and its JSON form
// (the ACP wire format): written compactly in declaration order, absent
// optionals left out; read strictly, as an object in any key order or as an
// array in field order.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorv::coder {

enum class EndReason : std::uint8_t {
  Completed,
  AwaitingOperator,
  NarrationCapExhausted,
  NarrationFinalRound,
  RoundCap,
  RunAllowance,
  NoProgress,
  Empty,
  Cancelled,
  Failed,
  RepairExhausted,
  VerificationIncomplete,
};

inline constexpr std::string_view kEndReasonNames[] = {
    "completed",   "awaiting_operator", "narration_cap_exhausted", "narration_final_round",
    "round_cap",   "run_allowance",     "no_progress",             "empty",
    "cancelled",   "failed",            "repair_exhausted",        "verification_incomplete",
};

struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct UsageTotals {
  std::uint32_t attempts = 0;
  std::uint32_t usage_missing = 0;
  std::uint64_t in_tokens = 0;
  std::uint64_t out_tokens = 0;
  bool usage_complete = false;
  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

struct TurnMetrics {
  std::uint64_t elapsed_ms = 0;
  std::optional<TokenUsage> usage;
  std::optional<UsageTotals> attempts;
  std::optional<double> cost_usd;  // a non-finite value is written as null
  std::string model_id;
  std::string endpoint;
  std::uint32_t hallucinations = 0;
  std::optional<EndReason> end_reason;
  friend bool operator==(const TurnMetrics&, const TurnMetrics&) = default;
};

struct TaskReply {
  std::string model_id;
  std::string content;
  std::string diff;
  bool empty_diff = false;
  bool diff_applied = false;
  std::optional<std::string> emission_shape;
  std::optional<std::string> raw_emission;
  std::optional<TurnMetrics> metrics;
  friend bool operator==(const TaskReply&, const TaskReply&) = default;
};

std::string encode_task_reply(const TaskReply& reply);

// Checks only the form: neither an empty `model_id` nor an `empty_diff` that
// contradicts `diff` is refused.
std::expected<TaskReply, json::Error> decode_task_reply(std::string_view text);

}  // namespace sorv::coder
