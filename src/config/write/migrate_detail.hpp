// The three outcomes of a translation, for the migration and its tests: no
// old section to move, a translation, or a refusal because the rendered text
// would not mean what the old text meant beyond the move.
#pragma once

#include "config/write/migrate.hpp"

#include <cstdint>
#include <functional>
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

// migrate_legacy_labels with a call made once the migrated text is ready
// beside the file, just before the migration looks at the file a last time
// and renames it into place: tests save the file there as an editor would.
std::expected<std::string, platform::SysError> migrate_legacy_labels(platform::Env& env, const std::string& path,
                                                                     bool may_rewrite, const WarningSink& sink,
                                                                     const std::optional<std::string>& within,
                                                                     const std::function<void()>& before_rename);

}  // namespace sorv::config
