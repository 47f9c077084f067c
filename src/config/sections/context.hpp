// The context section (ContextConfig) and what it holds: the feature flags,
// the semantic-memory settings, the token estimation and the API surface with
// its language packs. The enumerations of the memory, tool-exposure, shell and
// capability sections are shared ones (variants.hpp). Read with the engine's
// entry points: read_from_table<Struct<ContextConfig>>, and so on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine/engine.hpp"
#include "config/engine/variants.hpp"

namespace sorv::config {

enum class CompactionTrigger : std::uint8_t { HeadroomAware, MessageCount };
template <>
struct EnumSpellings<CompactionTrigger> {
  // Spellings stand in enumerator order, so headroom_aware pairs with value 0 and message_count
  // with value 1; a new enumerator needs its spelling at the same place.
  static constexpr std::string_view names[] = {"headroom_aware", "message_count"};
};

enum class OnEmbedFailure : std::uint8_t { Disable, Warn };
template <>
struct EnumSpellings<OnEmbedFailure> {
  // Same order as the enumerators: disable is value 0, warn is value 1.
  static constexpr std::string_view names[] = {"disable", "warn"};
};

// Six flags, each unset, true or false.
struct ContextFeatures {
  // An absent key leaves a flag unset, and unset does not compare equal to false, so code using a
  // flag can tell "not written" from "switched off".
  std::optional<bool> tool_offload;
  std::optional<bool> scratchpad;
  std::optional<bool> semantic;
  std::optional<bool> provenance;
  std::optional<bool> experiential;
  std::optional<bool> scheduled;

  friend bool operator==(const ContextFeatures&, const ContextFeatures&) = default;
};

template <>
struct Schema<ContextFeatures> {
  using T = ContextFeatures;
  static constexpr std::string_view name = "ContextFeatures";
  // The order here is also the positional form: [true, false] sets tool_offload and scratchpad and
  // leaves the other flags unset. Moving an entry changes what existing array documents mean.
  static constexpr std::array fields = {
      field<&T::tool_offload, Boolean>("tool_offload"), field<&T::scratchpad, Boolean>("scratchpad"),
      field<&T::semantic, Boolean>("semantic"),         field<&T::provenance, Boolean>("provenance"),
      field<&T::experiential, Boolean>("experiential"), field<&T::scheduled, Boolean>("scheduled"),
  };
};

struct SemanticConfig {
  // The default covers an absent key only; an empty string in the document is kept as an empty
  // string.
  std::string embedding_model = "nomic-embed-text";
  std::optional<std::string> embedding_model_path;  // a text, not checked as a path
  std::size_t top_k = 5;
  // Plain text with no URL check, so "not a url" reads without an error.
  std::optional<std::string> embeddings_endpoint;
  // Several spellings can give one kind: both vllm and openai are accepted, and vllm reads as
  // BackendKind::OpenAi.
  std::optional<BackendKind> embeddings_api;
  OnEmbedFailure on_embed_failure = OnEmbedFailure::Disable;

  friend bool operator==(const SemanticConfig&, const SemanticConfig&) = default;
};

template <>
struct Schema<SemanticConfig> {
  using T = SemanticConfig;
  static constexpr std::string_view name = "SemanticConfig";
  // No field is required, so an empty table or an empty array gives a SemanticConfig with its
  // defaults.
  static constexpr std::array fields = {
      field<&T::embedding_model, Text>("embedding_model"),
      field<&T::embedding_model_path, Text>("embedding_model_path"),
      field<&T::top_k, Usize>("top_k"),
      field<&T::embeddings_endpoint, Text>("embeddings_endpoint"),
      field<&T::embeddings_api, Enum<BackendKind>>("embeddings_api"),
      field<&T::on_embed_failure, Enum<OnEmbedFailure>>("on_embed_failure"),
  };
};

struct TokenEstimation {
  // Zero reads without an error, so code that divides by this value cannot rely on it being
  // positive.
  std::size_t chars_per_token = 4;

  friend bool operator==(const TokenEstimation&, const TokenEstimation&) = default;
};

template <>
struct Schema<TokenEstimation> {
  static constexpr std::string_view name = "TokenEstimation";
  static constexpr std::array fields = {field<&TokenEstimation::chars_per_token, Usize>("chars_per_token")};
};

// A pattern is kept as written: it is compiled where it is used, not here.
struct SymbolRule {
  std::string pattern;
  std::string kind;

  friend bool operator==(const SymbolRule&, const SymbolRule&) = default;
};

template <>
struct Schema<SymbolRule> {
  static constexpr std::string_view name = "SymbolRule";
  // Neither text has a default: a table lacking one fails with a missing field error, and the
  // array form needs both, pattern first.
  static constexpr std::array fields = {
      field<&SymbolRule::pattern, Text>("pattern").required(),
      field<&SymbolRule::kind, Text>("kind").required(),
  };
};

struct LanguagePack {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> extensions;
  std::vector<std::string> entry_points;
  std::vector<SymbolRule> symbols;

  friend bool operator==(const LanguagePack&, const LanguagePack&) = default;
};

template <>
struct Schema<LanguagePack> {
  using T = LanguagePack;
  static constexpr std::string_view name = "LanguagePack";
  // A required list must be written but may be empty: symbols = [] is accepted. As symbols is
  // required and stands last, a positional pack needs all five elements, even when aliases and
  // entry_points are empty.
  static constexpr std::array fields = {
      field<&T::name, Text>("name").required(),
      field<&T::aliases, List<Text>>("aliases"),
      field<&T::extensions, List<Text>>("extensions").required(),
      field<&T::entry_points, List<Text>>("entry_points"),
      field<&T::symbols, List<Struct<SymbolRule>>>("symbols").required(),
  };
};

struct ApiSurfaceConfig {
  std::vector<LanguagePack> language_packs;  // written order; names may repeat
  // Unset and 0 are different values: an absent key leaves it unset, while a written 0 is kept.
  std::optional<std::size_t> max_block_chars;
  // Reading does not compare this with ceiling_chars: a floor of 30000 with a ceiling of 100 is
  // accepted as written.
  std::size_t floor_chars = 2000;
  // Not limited to 100; 250 reads as 250.
  std::size_t pct_of_budget = 5;
  std::size_t ceiling_chars = 24000;
  std::size_t max_symbols_per_file = 12;

  friend bool operator==(const ApiSurfaceConfig&, const ApiSurfaceConfig&) = default;
};

template <>
struct Schema<ApiSurfaceConfig> {
  using T = ApiSurfaceConfig;
  static constexpr std::string_view name = "ApiSurfaceConfig";
  static constexpr std::array fields = {
      field<&T::language_packs, List<Struct<LanguagePack>>>("language_packs"),
      field<&T::max_block_chars, Usize>("max_block_chars"),
      field<&T::floor_chars, Usize>("floor_chars"),
      field<&T::pct_of_budget, Usize>("pct_of_budget"),
      field<&T::ceiling_chars, Usize>("ceiling_chars"),
      field<&T::max_symbols_per_file, Usize>("max_symbols_per_file"),
  };
};

// `input_ceiling_pct`: a u32 whose values outside 1 to 99 stand for the
// default 80. Only the range is refused; 0 and 100 and above are not errors.
struct CeilingPct {
  using value_type = std::uint32_t;
  // ContextConfig starts from this same constant, so an absent key and an out-of-range value end
  // up equal.
  static constexpr std::uint32_t kDefault = 80;
  // Errors from U32::read are passed on before the range is looked at: -1, 50.0 and 4294967296
  // fail, while 4294967295 is a valid u32 and becomes 80.
  static Result<std::uint32_t> read(const Node& node);
  // No range check on the way out: a 0 set in code is handed on as 0, and reading that 0 back
  // would give 80.
  static WriteResult<toml::Value> write(std::uint32_t value) { return U32::write(value); }
};

struct ContextConfig {
  ContextManagerKind manager = ContextManagerKind::Standard;
  CompactionTrigger compaction_trigger_policy = CompactionTrigger::HeadroomAware;
  ContextFeatures features;
  SemanticConfig semantic;
  TokenEstimation estimation;
  std::size_t summary_input_cap_floor_chars = 8192;
  ApiSurfaceConfig api_surface;
  // Set directly, not through CeilingPct::read, so code that assigns this field must keep to 1 to
  // 99 itself.
  std::uint32_t input_ceiling_pct = CeilingPct::kDefault;
  std::size_t low_budget_pct = 15;  // no upper bound, no relation to the ceiling

  friend bool operator==(const ContextConfig&, const ContextConfig&) = default;
};

template <>
struct Schema<ContextConfig> {
  using T = ContextConfig;
  static constexpr std::string_view name = "ContextConfig";
  // Nine entries, in positional order: input_ceiling_pct is the eighth element of an array
  // document, so setting it that way means writing the seven before it. An absent entry, or an
  // array that stops early, leaves the initialisers of ContextConfig in place.
  static constexpr std::array fields = {
      field<&T::manager, Enum<ContextManagerKind>>("manager"),
      field<&T::compaction_trigger_policy, Enum<CompactionTrigger>>("compaction_trigger_policy"),
      field<&T::features, Struct<ContextFeatures>>("features"),
      field<&T::semantic, Struct<SemanticConfig>>("semantic"),
      field<&T::estimation, Struct<TokenEstimation>>("estimation"),
      field<&T::summary_input_cap_floor_chars, Usize>("summary_input_cap_floor_chars"),
      field<&T::api_surface, Struct<ApiSurfaceConfig>>("api_surface"),
      field<&T::input_ceiling_pct, CeilingPct>("input_ceiling_pct"),
      field<&T::low_budget_pct, Usize>("low_budget_pct"),
  };
};

}  // namespace sorv::config
