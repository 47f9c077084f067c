// The record of one ACP `prompt` turn of a coding worker, and its JSON form
// (the ACP wire format): written compactly in declaration order, absent
// optionals (and a zero `hallucinations`) left out; read strictly, as an
// object in any key order or as an array in field order, unknown keys
// skipped.
#pragma once

#include "base/declared.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace sorv::coder {

// The order must stay in step with `kEndReasonNames`: encoding uses the value as an index and
// decoding casts an index back. Insert a new reason at the same place in both lists.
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

// These spellings are the wire form and are matched with case, so `Completed` is refused. The
// array's length comes from the list itself, so the compiler does not notice a name missing for an
// enumerator.
inline constexpr std::string_view kEndReasonNames[] = {
    "completed",
    "awaiting_operator",
    "narration_cap_exhausted",
    "narration_final_round",
    "round_cap",
    "run_allowance",
    "no_progress",
    "empty",
    "cancelled",
    "failed",
    "repair_exhausted",
    "verification_incomplete",
};

struct TokenUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
  // The order here is both the order of the written keys and the meaning of the array form:
  // `[1,2]` reads as 1 input and 2 output tokens.
  static constexpr auto kFields = std::tuple{base::field<&TokenUsage::input_tokens>("input_tokens"),
                                             base::field<&TokenUsage::output_tokens>("output_tokens")};
};

struct UsageTotals {
  std::uint32_t attempts = 0;
  std::uint32_t usage_missing = 0;
  // The totals are 64 bits wide, unlike the counts in TokenUsage, so a sum such as 4294967296
  // still fits.
  std::uint64_t in_tokens = 0;
  std::uint64_t out_tokens = 0;
  bool usage_complete = false;
  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
  static constexpr auto kFields = std::tuple{
      base::field<&UsageTotals::attempts>("attempts"), base::field<&UsageTotals::usage_missing>("usage_missing"),
      base::field<&UsageTotals::in_tokens>("in_tokens"), base::field<&UsageTotals::out_tokens>("out_tokens"),
      base::field<&UsageTotals::usage_complete>("usage_complete")};
};

struct TurnMetrics {
  // Takes whole, non-negative numbers up to 18446744073709551615; `1.5`, `1e3` and `-1` are
  // refused.
  std::uint64_t elapsed_ms = 0;
  std::optional<TokenUsage> usage;
  std::optional<UsageTotals> attempts;
  std::optional<double> cost_usd;  // a non-finite value is written as null
  std::string model_id;
  std::string endpoint;
  // Not an optional: a missing key leaves 0, but an explicit null is refused.
  std::uint32_t hallucinations = 0;
  std::optional<EndReason> end_reason;
  // A NaN cost makes a record unequal even to itself, and a non-finite cost reads back as absent,
  // so such records do not survive a round trip as equal.
  friend bool operator==(const TurnMetrics&, const TurnMetrics&) = default;
  // An array may stop early once the remaining fields can be absent, so six elements ending with
  // `endpoint` are enough. `[1]` is refused with length 4: the three optionals after `elapsed_ms`
  // pass as absent, and `model_id` at index 4 is the first that cannot.
  static constexpr auto kFields =
      std::tuple{base::field<&TurnMetrics::elapsed_ms>("elapsed_ms"),
                 base::field<&TurnMetrics::usage>("usage"),
                 base::field<&TurnMetrics::attempts>("attempts"),
                 base::field<&TurnMetrics::cost_usd>("cost_usd"),
                 base::field<&TurnMetrics::model_id>("model_id"),
                 base::field<&TurnMetrics::endpoint>("endpoint"),
                 base::field<&TurnMetrics::hallucinations, base::OmitDefault>("hallucinations"),
                 base::field<&TurnMetrics::end_reason>("end_reason")};
};

struct TaskReply {
  std::string model_id;
  std::string content;
  std::string diff;
  // Stored as given and not derived from `diff`, so whoever fills the record keeps the two in
  // agreement.
  bool empty_diff = false;
  bool diff_applied = false;
  std::optional<std::string> emission_shape;
  std::optional<std::string> raw_emission;
  std::optional<TurnMetrics> metrics;
  friend bool operator==(const TaskReply&, const TaskReply&) = default;
  // The first five fields are required and the last three may be absent, so an array needs at
  // least five elements. Moving an entry changes both the written text and what existing arrays
  // mean.
  static constexpr auto kFields = std::tuple{base::field<&TaskReply::model_id>("model_id"),
                                             base::field<&TaskReply::content>("content"),
                                             base::field<&TaskReply::diff>("diff"),
                                             base::field<&TaskReply::empty_diff>("empty_diff"),
                                             base::field<&TaskReply::diff_applied>("diff_applied"),
                                             base::field<&TaskReply::emission_shape>("emission_shape"),
                                             base::field<&TaskReply::raw_emission>("raw_emission"),
                                             base::field<&TaskReply::metrics>("metrics")};
};

std::string encode_task_reply(const TaskReply& reply);

// Checks only the form: neither an empty `model_id` nor an `empty_diff` that
// contradicts `diff` is refused.
std::expected<TaskReply, json::Error> decode_task_reply(std::string_view text);

}  // namespace sorv::coder
