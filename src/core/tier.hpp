// Model tiers and the router that picks one for a prompt.
#pragma once

#include "base/enum_names.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::core {

enum class Tier : std::uint8_t { Fast, Standard, Complex, Review };

// The upper-case labels ("FAST"), as case files and prompts name tiers.
std::string_view tier_label(Tier tier);
// A label after folding ASCII letters to upper case, or none.
std::optional<Tier> tier_from_label(std::string_view folded);

struct Router {
  std::optional<Tier> override_tier;
};

struct Classification {
  Tier tier = Tier::Fast;
  double confidence = 0;
  std::vector<std::string> reasons;
};

// The fixed keyword-and-length rule, unless the router overrides it.
Classification classify_prompt(const Router& router, std::string_view prompt);

inline Tier classify(const Router& router, std::string_view prompt) { return classify_prompt(router, prompt).tier; }

}  // namespace sorv::core

// The variant names, which error texts show ("no backend supports tier Fast").
template <>
struct sorv::base::EnumNames<sorv::core::Tier> {
  static constexpr std::string_view names[] = {"Fast", "Standard", "Complex", "Review"};
};
