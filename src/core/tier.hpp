// Model tiers and the router that picks one for a prompt. The tier is the
// configuration's own enumeration, so a configured tier list and a
// classification name the same values.
#pragma once

#include "config/engine/variants.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::core {

using config::Tier;

// The upper-case labels ("FAST"), as case files, prompts and configuration
// files name tiers.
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
