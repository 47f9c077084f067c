// The three outcomes of a translation, for the migration and its tests: no
// old section to move, a translation, or a refusal because the rendered text
// would not mean what the old text meant beyond the move.
#pragma once

#include "config/write/migrate.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace sorv::config {

struct MigrationOutcome {
  enum class Kind : std::uint8_t { None, Translated, Refused };
  Kind kind = Kind::None;
  std::optional<Translation> translation;

  static MigrationOutcome none() { return {}; }
  static MigrationOutcome refused() { return {Kind::Refused, std::nullopt}; }
  static MigrationOutcome translated(Translation t) { return {Kind::Translated, std::move(t)}; }
};

MigrationOutcome translate_or_refuse(std::string_view text);

}  // namespace sorv::config
