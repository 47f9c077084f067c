/*
 * Looks text up in an enumeration's table by a linear scan, collecting the accepted spellings only
 * when nothing matched and the error has to list them.
 */
#include "config/engine/variants.hpp"

namespace sorv::config {

Result<std::size_t> match_variant(const VariantTable& table, std::string_view text) {
  // Several spellings may share an index: "llamacpp" and "llama.cpp" both give 1.
  for (const Spelling& s : table.spellings)
    if (s.text == text) return s.variant;
  const std::vector<std::string_view> names = spelling_names(table);
  return std::unexpected(make_unknown_variant_error(text, names));
}

std::vector<std::string_view> spelling_names(const VariantTable& table) {
  std::vector<std::string_view> names;
  names.reserve(table.spellings.size());
  for (const Spelling& s : table.spellings) names.push_back(s.text);
  return names;
}

std::string_view fmt_tier(Tier tier) {
  switch (tier) {
    case Tier::Fast: return "Fast";
    case Tier::Standard: return "Standard";
    case Tier::Complex: return "Complex";
    case Tier::Review: return "Review";
  }
  // Reached only by a value outside the four enumerators.
  return "Fast";
}

}  // namespace sorv::config
