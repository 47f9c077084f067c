/*
 * Turns configuration text into enumeration values and back, using the spelling tables of the
 * header. A named recogniser calls match_as, which picks the table by type and lets match_variant
 * search it; the index found becomes the enumerator. Text that matches nothing yields an error
 * listing the accepted spellings.
 */
#include "config/variants.hpp"

namespace sorv::config {
namespace {

// E{} serves only to select the overload of variants_of; its value is not used. The final cast
// holds because each table numbers its variants as the enumeration does.
template <class E>
Result<E> match_as(std::string_view text) {
  auto index = match_variant(variants_of(E{}), text);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace

Result<std::size_t> match_variant(const VariantTable& table, std::string_view text) {
  for (const Spelling& s : table.spellings)
    if (s.text == text) return s.variant;
  // The names are collected only after the search has failed, so a match allocates nothing.
  const std::vector<std::string_view> names = spelling_names(table);
  return std::unexpected(make_unknown_variant_error(text, names));
}

std::vector<std::string_view> spelling_names(const VariantTable& table) {
  std::vector<std::string_view> names;
  names.reserve(table.spellings.size());
  for (const Spelling& s : table.spellings) names.push_back(s.text);
  return names;
}

Result<Tier> match_tier_variant(std::string_view text) { return match_as<Tier>(text); }
Result<InitiativeLevel> match_initiative_level_variant(std::string_view text) {
  return match_as<InitiativeLevel>(text);
}
Result<ReasoningEffort> match_reasoning_effort_variant(std::string_view text) {
  return match_as<ReasoningEffort>(text);
}
Result<ReasoningReplayScope> match_reasoning_replay_scope_variant(std::string_view text) {
  return match_as<ReasoningReplayScope>(text);
}
Result<BackendKind> match_backend_kind_variant(std::string_view text) { return match_as<BackendKind>(text); }
Result<EngineKind> match_engine_kind_variant(std::string_view text) { return match_as<EngineKind>(text); }
Result<OpenAiApi> match_open_ai_api_variant(std::string_view text) { return match_as<OpenAiApi>(text); }
Result<ManagedMode> match_managed_mode_variant(std::string_view text) { return match_as<ManagedMode>(text); }
Result<ServingMode> match_serving_mode_variant(std::string_view text) { return match_as<ServingMode>(text); }
Result<OverflowRetry> match_overflow_retry_variant(std::string_view text) { return match_as<OverflowRetry>(text); }
Result<ShellEngine> match_shell_engine_variant(std::string_view text) { return match_as<ShellEngine>(text); }

std::string_view format_initiative_level(InitiativeLevel level) { return spelling(level); }

std::string_view format_permission_decision(PermissionDecision decision) { return spelling(decision); }

// These names are separate from the configuration spellings, where the same tier is written FAST.
std::string_view fmt_tier(Tier tier) {
  switch (tier) {
    case Tier::Fast: return "Fast";
    case Tier::Standard: return "Standard";
    case Tier::Complex: return "Complex";
    case Tier::Review: return "Review";
  }
  // Reached only by a value outside the four enumerators, such as one cast from a number.
  return "Fast";
}

}  // namespace sorv::config
