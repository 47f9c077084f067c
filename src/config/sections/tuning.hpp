// Per-model tuning, price overrides, the adjudication settings of the
// [smart_harness] section and the plan pruning settings: values the
// configuration reads, defaults and keeps, and the rest of the application
// interprets.
//
// Read them with the engine's entry points:
//   model_tuning                     List<Struct<ModelTuning>>
//   overrides of [pricing]           Map<Struct<ModelRate>>
//   adjudication of [smart_harness]  Struct<AdjudicationSettings>
//   prune of [plan]                  Struct<PlanPruneConfig>
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine/engine.hpp"
#include "config/engine/error.hpp"
#include "config/engine/variants.hpp"

namespace sorv::config {

// --- model tuning ----------------------------------------------------------------

// One entry of `model_tuning`: a model and eleven optional values for it. Two
// entries may name the same model; both are kept, in written order.
struct ModelTuning {
  std::string model;
  std::optional<std::uint32_t> num_ctx;
  std::optional<std::uint32_t> context_window;
  std::optional<bool> real_context_discovery;
  std::optional<std::size_t> mid_loop_trim_threshold;
  std::optional<std::size_t> mid_loop_trim_tokens;
  std::optional<std::size_t> max_tool_rounds;
  std::optional<std::size_t> workflow_grace_rounds;
  std::optional<std::size_t> narration_nudge_cap;
  std::optional<std::uint32_t> output_allowance;
  std::optional<OverflowRetry> overflow_retry;
  std::optional<std::uint32_t> run_allowance;

  friend bool operator==(const ModelTuning&, const ModelTuning&) = default;
};

template <>
struct Schema<ModelTuning> {
  using T = ModelTuning;
  static constexpr std::string_view name = "ModelTuning";
  static constexpr std::array fields = {
      field<&T::model, Text>("model").required(),
      field<&T::num_ctx, U32>("num_ctx"),
      field<&T::context_window, U32>("context_window"),
      field<&T::real_context_discovery, Boolean>("real_context_discovery"),
      field<&T::mid_loop_trim_threshold, Usize>("mid_loop_trim_threshold"),
      field<&T::mid_loop_trim_tokens, Usize>("mid_loop_trim_tokens"),
      field<&T::max_tool_rounds, Usize>("max_tool_rounds"),
      field<&T::workflow_grace_rounds, Usize>("workflow_grace_rounds"),
      field<&T::narration_nudge_cap, Usize>("narration_nudge_cap"),
      field<&T::output_allowance, U32>("output_allowance"),
      field<&T::overflow_retry, Enum<OverflowRetry>>("overflow_retry"),
      field<&T::run_allowance, U32>("run_allowance"),
  };
};

// --- pricing ------------------------------------------------------------------------

// One model's rates, in US dollars per thousand tokens. No range is checked:
// zero, negative and special floats are kept as written.
struct ModelRate {
  double input_usd_per_1k = 0;
  double output_usd_per_1k = 0;

  friend bool operator==(const ModelRate&, const ModelRate&) = default;
};

template <>
struct Schema<ModelRate> {
  using T = ModelRate;
  static constexpr std::string_view name = "ModelRate";
  static constexpr std::array fields = {
      field<&T::input_usd_per_1k, F64>("input_usd_per_1k").required(),
      field<&T::output_usd_per_1k, F64>("output_usd_per_1k").required(),
  };
};

// --- adjudication ---------------------------------------------------------------

// The built-in adjudication protocol: the limits and the three instruction
// texts that adjudication starts from, as TOML. The one statement of those
// defaults.
extern const std::string_view kBuiltinAdjudicationProtocol;

// What a protocol text holds: the settings other than the two composition
// keys, every one required but `system_instruction` (empty when absent).
struct AdjudicationProtocol {
  std::uint64_t timeout_ms = 0;
  std::size_t max_calls = 0;
  std::uint64_t total_timeout_ms = 0;
  std::size_t max_input_bytes = 0;
  std::size_t max_output_bytes = 0;
  std::uint32_t max_output_tokens = 0;
  std::size_t initial_tool_bytes = 0;
  std::string system_instruction;
  std::string instruction;
  std::string navigation_instruction;
  std::string nudge;

  friend bool operator==(const AdjudicationProtocol&, const AdjudicationProtocol&) = default;
};

template <>
struct Schema<AdjudicationProtocol> {
  using T = AdjudicationProtocol;
  static constexpr std::string_view name = "AdjudicationProtocol";
  static constexpr std::array fields = {
      field<&T::timeout_ms, U64>("timeout_ms").required(),
      field<&T::max_calls, Usize>("max_calls").required(),
      field<&T::total_timeout_ms, U64>("total_timeout_ms").required(),
      field<&T::max_input_bytes, Usize>("max_input_bytes").required(),
      field<&T::max_output_bytes, Usize>("max_output_bytes").required(),
      field<&T::max_output_tokens, U32>("max_output_tokens").required(),
      field<&T::initial_tool_bytes, Usize>("initial_tool_bytes").required(),
      field<&T::system_instruction, Text>("system_instruction"),
      field<&T::instruction, Text>("instruction").required(),
      field<&T::navigation_instruction, Text>("navigation_instruction").required(),
      field<&T::nudge, Text>("nudge").required(),
  };
};

// A protocol text read as a configuration document would be.
Result<AdjudicationProtocol> read_adjudication_protocol(std::string_view text);

// The built-in protocol, read once; it is a constant of this module, so a
// failure to read it is a fault of the build, which stops the process.
const AdjudicationProtocol& builtin_adjudication_protocol();

// `adjudication` of [smart_harness]. A value-initialised AdjudicationSettings
// holds the default settings: composition off with 262144 bytes, the rest
// from the built-in protocol. So an absent key keeps its default, a section
// without `adjudication` holds the whole default, and every value owns its
// texts.
struct AdjudicationSettings {
  bool composition_enabled = false;
  std::size_t composition_max_bytes = 262144;
  std::uint64_t timeout_ms = builtin_adjudication_protocol().timeout_ms;
  std::size_t max_calls = builtin_adjudication_protocol().max_calls;
  std::uint64_t total_timeout_ms = builtin_adjudication_protocol().total_timeout_ms;
  std::size_t max_input_bytes = builtin_adjudication_protocol().max_input_bytes;
  std::size_t max_output_bytes = builtin_adjudication_protocol().max_output_bytes;
  std::uint32_t max_output_tokens = builtin_adjudication_protocol().max_output_tokens;
  std::size_t initial_tool_bytes = builtin_adjudication_protocol().initial_tool_bytes;
  std::string system_instruction = builtin_adjudication_protocol().system_instruction;
  std::string instruction = builtin_adjudication_protocol().instruction;
  std::string navigation_instruction = builtin_adjudication_protocol().navigation_instruction;
  std::string nudge = builtin_adjudication_protocol().nudge;

  friend bool operator==(const AdjudicationSettings&, const AdjudicationSettings&) = default;
};

// The default settings (a new value each call).
inline AdjudicationSettings default_adjudication() { return AdjudicationSettings{}; }

template <>
struct Schema<AdjudicationSettings> {
  using T = AdjudicationSettings;
  static constexpr std::string_view name = "AdjudicationSettings";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&T::composition_enabled, Boolean>("composition_enabled"),
      field<&T::composition_max_bytes, Usize>("composition_max_bytes"),
      field<&T::timeout_ms, U64>("timeout_ms"),
      field<&T::max_calls, Usize>("max_calls"),
      field<&T::total_timeout_ms, U64>("total_timeout_ms"),
      field<&T::max_input_bytes, Usize>("max_input_bytes"),
      field<&T::max_output_bytes, Usize>("max_output_bytes"),
      field<&T::max_output_tokens, U32>("max_output_tokens"),
      field<&T::initial_tool_bytes, Usize>("initial_tool_bytes"),
      field<&T::system_instruction, Text>("system_instruction"),
      field<&T::instruction, Text>("instruction"),
      field<&T::navigation_instruction, Text>("navigation_instruction"),
      field<&T::nudge, Text>("nudge"),
  };
};

// --- plan pruning ---------------------------------------------------------------

// `prune` of [plan]. An absent key and its default are the same value; the
// lists keep written order and repeats, and may share texts.
struct PlanPruneConfig {
  bool disabled = false;
  std::vector<std::string> add_inspect;
  std::vector<std::string> add_gate;
  std::vector<std::string> remove;

  friend bool operator==(const PlanPruneConfig&, const PlanPruneConfig&) = default;
};

template <>
struct Schema<PlanPruneConfig> {
  using T = PlanPruneConfig;
  static constexpr std::string_view name = "PlanPruneConfig";
  static constexpr std::array fields = {
      field<&T::disabled, Boolean>("disabled"),
      field<&T::add_inspect, List<Text>>("add_inspect"),
      field<&T::add_gate, List<Text>>("add_gate"),
      field<&T::remove, List<Text>>("remove"),
  };
};

}  // namespace sorv::config
