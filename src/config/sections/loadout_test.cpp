/*
 * Checks that modes, loadouts and bundles are read from TOML into maps of named entries, and that
 * faults carry the right message, key path and source text. The table rows bind the map to v; a
 * row that names a path holds for that path alone, as with surplus array elements, which only the
 * text path drops. The drop-in test instead reads a bare document as a single loadout.
 */
#include "config/sections/loadout.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/engine/config_test_support.hpp"
#include "toml/toml.hpp"

namespace sorv::config {
namespace {

using testing::expect_errors;
using testing::expect_values;
using testing::Paths;

using Modes = std::map<std::string, ModeConfig>;
using Loadouts = std::map<std::string, Loadout>;
using Bundles = std::map<std::string, BundleConfig>;

TEST(Modes, Values) {
  const ModeConfig full{"s", "p", "f"};
  // Unknown keys are passed over whatever their kind, so Skill = 1 and the nested table deep raise
  // nothing. A key given as an empty text is present, which differs from the absent optional that
  // a missing key or a short array leaves.
  expect_values<Map<Struct<ModeConfig>>>({
      {"v = {}", Modes{}},
      {"[v.plan]\n", Modes{{"plan", ModeConfig{}}}},
      {"v = {'' = {}}", Modes{{"", ModeConfig{}}}},
      {"[v.plan]\nframing = 'f'\npreset = 'p'\nskill = 's'\nSkill = 1\nname = 'plan'\n[v.plan.deep]\nx = [1]\n",
       Modes{{"plan", full}}},
      {"v.plan = ['s', 'p', 'f']", Modes{{"plan", full}}},
      {"v.plan = ['s']", Modes{{"plan", ModeConfig{"s", std::nullopt, std::nullopt}}}},
      {"v.plan = []", Modes{{"plan", ModeConfig{}}}},
      {"v.plan = ['s', 'p', 'f', 'surplus']", Modes{{"plan", full}}, Paths::Text},
      {"v.plan = {skill = ''}", Modes{{"plan", ModeConfig{"", std::nullopt, std::nullopt}}}},
  });
  // The map itself must be a table, while an entry may be a table or an array. A fault in an array
  // element names the entry alone, so [true] is reported at plan and not at skill.
  expect_errors<Map<Struct<ModeConfig>>>({
      {"[[v]]\nskill = 's'\n", "invalid type: sequence, expected a map", {}, "", Paths::Table},
      {"v = [{skill = 's'}]", "invalid type: sequence, expected a map", {}, "[{skill = 's'}]"},
      {"v.plan = 'fast'", "invalid type: string \"fast\", expected struct ModeConfig", {"plan"}, "'fast'"},
      {"v.plan = ['s', 'p', 'f', 'x']",
       "invalid length 4, expected fewer elements in array",
       {"plan"},
       "",
       Paths::Table},
      {"v.plan = {framing = 3}", "invalid type: integer `3`, expected a string", {"plan", "framing"}, "3"},
      {"v.plan = [true]", "invalid type: boolean `true`, expected a string", {"plan"}, "true"},
  });
}

TEST(Loadouts, Values) {
  Loadout full{"prov", "m", "kit", "prof", "role", LoadoutSettings{8192, "terse"}};
  // Settings that are present but empty: the optional is engaged, so this value differs from a
  // plain Loadout{}.
  Loadout bare_settings;
  bare_settings.settings = LoadoutSettings{};
  // 4294967295 is 2^32 - 1, the largest value a u32 holds. The error rows use the next integer to
  // show that it is refused and not wrapped to 0.
  Loadout max_ctx;
  max_ctx.settings = LoadoutSettings{4294967295u, std::nullopt};
  // Zero is a present value and must not collapse into an absent num_ctx.
  Loadout zero_ctx;
  zero_ctx.settings = LoadoutSettings{0, std::nullopt};
  // The sixth place is settings, which may itself be a table or an array, so [8192, 'terse']
  // equals the keyed form. The text path drops surplus at both levels: 'x' from the inner array
  // and 'y' from the outer one.
  expect_values<Map<Struct<Loadout>>>({
      {"v = {}", Loadouts{}},
      {"[v.fast]\n", Loadouts{{"fast", Loadout{}}}},
      {"[v.fast]\nprovider = 'prov'\nmodel = 'm'\nkit = 'kit'\nprofile = 'prof'\nrole = 'role'\nname = 'fast'\n"
       "Model = 1\n[v.fast.settings]\nnum_ctx = 8192\nframing = 'terse'\nextra = {}\n",
       Loadouts{{"fast", full}}},
      {"v.fast = ['prov', 'm', 'kit', 'prof', 'role', {num_ctx = 8192, framing = 'terse'}]", Loadouts{{"fast", full}}},
      {"v.fast = ['prov', 'm', 'kit', 'prof', 'role', [8192, 'terse']]", Loadouts{{"fast", full}}},
      {"v.fast = ['prov', 'm', 'kit', 'prof', 'role', [8192, 'terse', 'x'], 'y']", Loadouts{{"fast", full}},
       Paths::Text},
      {"v.fast = {settings = {}}", Loadouts{{"fast", bare_settings}}},
      {"v.fast = {settings = []}", Loadouts{{"fast", bare_settings}}},
      {"v.fast = {settings = {num_ctx = 4294967295}}", Loadouts{{"fast", max_ctx}}},
      {"v.fast = {settings = {num_ctx = 0}}", Loadouts{{"fast", zero_ctx}}},
      // Two loadouts may name the same profile, named nowhere else.
      {"v = {a = {profile = 'p'}, b = {profile = 'p'}}",
       Loadouts{{"a", Loadout{std::nullopt, std::nullopt, std::nullopt, "p", std::nullopt, std::nullopt}},
                {"b", Loadout{std::nullopt, std::nullopt, std::nullopt, "p", std::nullopt, std::nullopt}}}},
  });
  // The key path grows by one name per nested table, down to fast, settings, num_ctx. A length
  // fault is reported at the array that is too long: seven elements against six keys at fast,
  // three against two at settings. A float is refused even when it is whole, as 8192.0 shows.
  expect_errors<Map<Struct<Loadout>>>({
      {"v = [{model = 'm'}]", "invalid type: sequence, expected a map", {}, "[{model = 'm'}]"},
      {"v.fast = 1", "invalid type: integer `1`, expected struct Loadout", {"fast"}, "1"},
      {"v.fast = ['a', 'b', 'c', 'd', 'e', {}, 'g']",
       "invalid length 7, expected fewer elements in array",
       {"fast"},
       "",
       Paths::Table},
      {"v.fast = {role = ['r']}", "invalid type: sequence, expected a string", {"fast", "role"}, "['r']"},
      {"v.fast = {settings = 'big'}",
       "invalid type: string \"big\", expected struct LoadoutSettings",
       {"fast", "settings"},
       "'big'"},
      {"v.fast = {settings = {num_ctx = -1}}",
       "invalid value: integer `-1`, expected u32",
       {"fast", "settings", "num_ctx"},
       "-1"},
      {"v.fast = {settings = {num_ctx = 4294967296}}",
       "invalid value: integer `4294967296`, expected u32",
       {"fast", "settings", "num_ctx"},
       "4294967296"},
      {"v.fast = {settings = {num_ctx = 8192.0}}",
       "invalid type: floating point `8192.0`, expected u32",
       {"fast", "settings", "num_ctx"},
       "8192.0"},
      {"v.fast = {settings = [1, 'f', 'x']}",
       "invalid length 3, expected fewer elements in array",
       {"fast", "settings"},
       "",
       Paths::Table},
  });
}

// A loadouts drop-in file holds one loadout at its top level.
TEST(Loadouts, DropInFile) {
  // The reader gets the whole document here, with no v around it, so model and settings are
  // top-level keys.
  auto loadout = testing::text_read<Struct<Loadout>>("model = 'm'\n[settings]\nframing = 'f'\n");
  // Stops the test before the result is dereferenced, which needs a value to be there.
  ASSERT_TRUE(loadout.has_value()) << loadout.error().display();
  Loadout want;
  want.model = "m";
  want.settings = LoadoutSettings{std::nullopt, "f"};
  EXPECT_EQ(*loadout, want);
}

TEST(Bundles, Values) {
  // A repeated text in applies_to is kept in its written place, since the list is not a set. The
  // family keys sort by bytes: A is 0x41, b is 0x62 and é begins with 0xC3.
  BundleConfig full{"about", {"rust", "go", "rust"}, "prof", {{"A", "x"}, {"b", ""}, {"é", "y"}}};
  // Array places follow the schema: about, applies_to, default_profile, families. So ['about']
  // leaves the last three at their defaults.
  expect_values<Map<Struct<BundleConfig>>>({
      {"v = {}", Bundles{}},
      {"[v.b]\n", Bundles{{"b", BundleConfig{}}}},
      {"v.b = {applies_to = [], families = {}}", Bundles{{"b", BundleConfig{}}}},
      // Family keys in ascending byte order, whatever the document order.
      {"[v.b]\ndefault_profile = 'prof'\nabout = 'about'\napplies_to = ['rust', 'go', 'rust']\nAbout = 1\n"
       "name = 'b'\n[v.b.families]\n'é' = 'y'\nb = ''\nA = 'x'\n",
       Bundles{{"b", full}}},
      {"v.b = ['about', ['rust', 'go', 'rust'], 'prof', {b = '', 'é' = 'y', A = 'x'}]", Bundles{{"b", full}}},
      {"v.b = ['about']", Bundles{{"b", BundleConfig{"about", {}, std::nullopt, {}}}}},
      {"v.b = []", Bundles{{"b", BundleConfig{}}}},
      {"v.b = ['about', ['rust', 'go', 'rust'], 'prof', {b = '', 'é' = 'y', A = 'x'}, 'surplus']", Bundles{{"b", full}},
       Paths::Text},
  });
  // An element of applies_to has no name, so the fault in ['rust', 1] is reported at applies_to,
  // while a family value is reported under its own key, here rust. Unlike the entry around it,
  // families cannot be written as an array, because a map has no fixed places to fill.
  expect_errors<Map<Struct<BundleConfig>>>({
      {"v = [{about = 'a'}]", "invalid type: sequence, expected a map", {}, "[{about = 'a'}]"},
      {"v.b = 'x'", "invalid type: string \"x\", expected struct BundleConfig", {"b"}, "'x'"},
      {"v.b = {about = 1}", "invalid type: integer `1`, expected a string", {"b", "about"}, "1"},
      {"v.b = {default_profile = false}",
       "invalid type: boolean `false`, expected a string",
       {"b", "default_profile"},
       "false"},
      {"v.b = {applies_to = 'rust'}",
       "invalid type: string \"rust\", expected a sequence",
       {"b", "applies_to"},
       "'rust'"},
      {"v.b = {applies_to = ['rust', 1]}", "invalid type: integer `1`, expected a string", {"b", "applies_to"}, "1"},
      {"v.b = {families = ['x']}", "invalid type: sequence, expected a map", {"b", "families"}, "['x']"},
      {"v.b = {families = {rust = 1}}", "invalid type: integer `1`, expected a string", {"b", "families", "rust"}, "1"},
      {"v.b = ['a', [], 'p', {}, 'x']", "invalid length 5, expected fewer elements in array", {"b"}, "", Paths::Table},
  });
}

}  // namespace
}  // namespace sorv::config
