// Modes, loadouts and bundles: named entries of texts that select things
// elsewhere in the application. The configuration checks their kinds and
// ranges only; no text is looked up in another section (a loadout's
// `profile` need not name an entry of `profiles`).
//
// Read them with the engine's entry points:
//   modes     Map<Struct<ModeConfig>>
//   loadouts  Map<Struct<Loadout>>       (a loadouts drop-in file: Struct<Loadout>)
//   bundles   Map<Struct<BundleConfig>>  (a bundles drop-in file: Struct<BundleConfig>)
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine/engine.hpp"

namespace sorv::config {

// One entry of `modes`; every key absent unless given.
struct ModeConfig {
  std::optional<std::string> skill;
  std::optional<std::string> preset;
  std::optional<std::string> framing;

  friend bool operator==(const ModeConfig&, const ModeConfig&) = default;
};

template <>
struct Schema<ModeConfig> {
  using T = ModeConfig;
  static constexpr std::string_view name = "ModeConfig";
  static constexpr std::array fields = {
      field<&T::skill, Text>("skill"),
      field<&T::preset, Text>("preset"),
      field<&T::framing, Text>("framing"),
  };
};

// A loadout's `settings`. An empty table is present settings with both values
// absent, which differs from no settings at all.
struct LoadoutSettings {
  std::optional<std::uint32_t> num_ctx;
  std::optional<std::string> framing;

  friend bool operator==(const LoadoutSettings&, const LoadoutSettings&) = default;
};

template <>
struct Schema<LoadoutSettings> {
  using T = LoadoutSettings;
  static constexpr std::string_view name = "LoadoutSettings";
  static constexpr std::array fields = {
      field<&T::num_ctx, U32>("num_ctx"),
      field<&T::framing, Text>("framing"),
  };
};

// One entry of `loadouts`; every key absent unless given.
struct Loadout {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> kit;
  std::optional<std::string> profile;
  std::optional<std::string> role;
  std::optional<LoadoutSettings> settings;

  friend bool operator==(const Loadout&, const Loadout&) = default;
};

template <>
struct Schema<Loadout> {
  using T = Loadout;
  static constexpr std::string_view name = "Loadout";
  static constexpr std::array fields = {
      field<&T::provider, Text>("provider"), field<&T::model, Text>("model"),
      field<&T::kit, Text>("kit"),           field<&T::profile, Text>("profile"),
      field<&T::role, Text>("role"),         field<&T::settings, Struct<LoadoutSettings>>("settings"),
  };
};

// One entry of `bundles`. An absent `applies_to` or `families` is the same as
// an empty one; `families` is kept in ascending byte order of its keys.
struct BundleConfig {
  std::optional<std::string> about;
  std::vector<std::string> applies_to;
  std::optional<std::string> default_profile;
  std::map<std::string, std::string> families;

  friend bool operator==(const BundleConfig&, const BundleConfig&) = default;
};

template <>
struct Schema<BundleConfig> {
  using T = BundleConfig;
  static constexpr std::string_view name = "BundleConfig";
  static constexpr std::array fields = {
      field<&T::about, Text>("about"),
      field<&T::applies_to, List<Text>>("applies_to").omit_default(),
      field<&T::default_profile, Text>("default_profile"),
      field<&T::families, Map<Text>>("families").omit_default(),
  };
};

}  // namespace sorv::config
