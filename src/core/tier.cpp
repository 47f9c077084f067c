/*
 * Picks a model tier for a prompt by a fixed rule and converts tiers to and from their labels.
 */
#include "core/tier.hpp"

#include "base/text.hpp"

namespace sorv::core {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string_view tier_label(Tier tier) { return config::spelling(tier); }

std::optional<Tier> tier_from_label(std::string_view folded) {
  // The cast below takes a name's position as the enumerator's value, so the names must be listed
  // in value order, counted from 0.
  const auto labels = base::enum_names<Tier>();
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (labels[i] == folded) return static_cast<Tier>(i);
  return std::nullopt;
}

Classification classify_prompt(const Router& router, std::string_view prompt) {
  if (router.override_tier) return {*router.override_tier, 1.0, {"tier override active"}};
  const std::string folded = base::ascii_lower(prompt);
  // The order of the checks decides when several words occur: "refactor and then review" gives
  // Review. Matches are substrings, so "upgrade" counts as "grade".
  if (contains_any(folded, {"review", "grade", "critique"})) return {Tier::Review, 0.85, {"review keyword detected"}};
  if (contains_any(folded, {"refactor", "redesign", "architect"}))
    return {Tier::Complex, 0.8, {"complex keyword detected"}};
  // Lengths are bytes of UTF-8, not characters.
  if (prompt.size() >= 200) return {Tier::Standard, 0.5, {"no keyword match, length >= 200"}};
  return {Tier::Fast, 0.7, {"short prompt (" + std::to_string(prompt.size()) + " chars < 200)"}};
}

}  // namespace sorv::core
