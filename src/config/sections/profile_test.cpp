/*
 * Reads small TOML snippets, each with a map of profiles under the key `v`, and compares the
 * resulting map or the error in full. Value rows pair a snippet with the profiles it must give;
 * error rows pair it with a message, a key path and the piece of input pointed at. Rows marked
 * Paths::Text or Paths::Table show where the two reading paths differ, as with surplus array
 * elements, which Text accepts and Table refuses.
 */
#include "config/sections/profile.hpp"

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

using Profiles = std::map<std::string, ProfileConfig>;
using ProfilesReader = Map<Struct<ProfileConfig>>;

// Leaves `techniques` empty and `retry` absent, so a row built on it also checks that reading a
// gate does not bring a retry table into being.
ProfileConfig with_gate(VerifyGateKnobs gate) {
  ProfileConfig p;
  p.verify_gate = gate;
  return p;
}

// The count is set outright even when it equals the default: with_retry(2) holds a present `retry`
// and so differs from ProfileConfig{}, whose `retry` is absent.
ProfileConfig with_retry(std::uint32_t n) {
  ProfileConfig p;
  p.retry = RetryKnobs{n};
  return p;
}

TEST(Profiles, Values) {
  const VerifyGateKnobs defaults;  // exact, revert_retry
  // No field here sits at its default, so a key that was dropped would show. The second `tdd`
  // checks that duplicates and order are kept, and a retry count of 0 must come through as a real
  // value.
  ProfileConfig full{
      {"tdd", "review", "tdd"}, VerifyGateKnobs{SurfaceMatch::Prefix, VerifyGateMode::Off}, RetryKnobs{0}};
  // An array fills a struct in the order of its schema's fields: `['prefix', 'off']` sets
  // surface_match, then tier, and the shorter `['prefix']` leaves tier at revert_retry. Reordering
  // a schema's fields thus changes what such input means. Unknown keys are skipped whatever they
  // hold, and case counts, so `Techniques = 1` is ignored rather than refused as a list.
  expect_values<ProfilesReader>({
      {"v = {}", Profiles{}},
      // No knob tables at all: not the same profile as one holding the defaults.
      {"[v.p]\n", Profiles{{"p", ProfileConfig{}}}},
      {"v.p = {techniques = []}", Profiles{{"p", ProfileConfig{}}}},
      {"v.p = {verify_gate = {}}", Profiles{{"p", with_gate(defaults)}}},
      {"v.p = {verify_gate = []}", Profiles{{"p", with_gate(defaults)}}},
      {"v.p = {retry = {}}", Profiles{{"p", with_retry(2)}}},
      {"v.p = {retry = []}", Profiles{{"p", with_retry(2)}}},
      {"v.p = {retry = {max_retries = 4294967295}}", Profiles{{"p", with_retry(4294967295u)}}},
      {"[v.p]\ntechniques = ['tdd', 'review', 'tdd']\nname = 'p'\nTechniques = 1\n"
       "[v.p.verify_gate]\ntier = 'off'\nsurface_match = 'prefix'\nTier = 'x'\n[v.p.retry]\nmax_retries = 0\n"
       "extra = [[]]\n",
       Profiles{{"p", full}}},
      {"v.p = [['tdd', 'review', 'tdd'], ['prefix', 'off'], [0]]", Profiles{{"p", full}}},
      {"v.p = [['tdd', 'review', 'tdd'], ['prefix', 'off', 'x'], [0, 1], 'surplus']", Profiles{{"p", full}},
       Paths::Text},
      {"v.p = {verify_gate = ['prefix']}",
       Profiles{{"p", with_gate(VerifyGateKnobs{SurfaceMatch::Prefix, VerifyGateMode::RevertRetry})}}},
      // Both enumerations take the one-entry table form of a unit variant.
      {"v.p = {verify_gate = {tier = {advisory = {}}, surface_match = {exact = []}}}",
       Profiles{{"p", with_gate(VerifyGateKnobs{SurfaceMatch::Exact, VerifyGateMode::Advisory})}}},
      {"v.p = {verify_gate = {tier = 'revert_once'}}",
       Profiles{{"p", with_gate(VerifyGateKnobs{SurfaceMatch::Exact, VerifyGateMode::RevertOnce})}}},
  });
}

TEST(Profiles, Errors) {
  const std::string tiers = "expected one of `off`, `advisory`, `revert_once`, `revert_retry`";
  // Key paths start below `v`, so an error in `v.p.retry` is reported at p, retry. A length error
  // gives the number of elements found, not the number allowed: 4 for a profile of 3 fields. Retry
  // counts are tried just past both ends of u32: -1 and 4294967296 (2^32) are invalid values,
  // while 3.0 is an invalid type although it is a whole number.
  expect_errors<ProfilesReader>({
      {"v = [{techniques = []}]", "invalid type: sequence, expected a map", {}, "[{techniques = []}]"},
      {"v.p = true", "invalid type: boolean `true`, expected struct ProfileConfig", {"p"}, "true"},
      {"v.p = [[], [], [], 'x']", "invalid length 4, expected fewer elements in array", {"p"}, "", Paths::Table},
      {"v.p = {techniques = 'tdd'}", "invalid type: string \"tdd\", expected a sequence", {"p", "techniques"}, "'tdd'"},
      {"v.p = {techniques = [1]}", "invalid type: integer `1`, expected a string", {"p", "techniques"}, "1"},
      {"v.p = {verify_gate = 'strict'}",
       "invalid type: string \"strict\", expected struct VerifyGateKnobs",
       {"p", "verify_gate"},
       "'strict'"},
      {"v.p = {retry = 3}", "invalid type: integer `3`, expected struct RetryKnobs", {"p", "retry"}, "3"},
      {"v.p = {verify_gate = ['exact', 'off', 'x']}",
       "invalid length 3, expected fewer elements in array",
       {"p", "verify_gate"},
       "",
       Paths::Table},
      {"v.p = {retry = [1, 2]}",
       "invalid length 2, expected fewer elements in array",
       {"p", "retry"},
       "",
       Paths::Table},
      {"v.p = {verify_gate = {tier = 'Off'}}",
       "unknown variant `Off`, " + tiers,
       {"p", "verify_gate", "tier"},
       "'Off'"},
      {"v.p = {verify_gate = {tier = 'revert-retry'}}",
       "unknown variant `revert-retry`, " + tiers,
       {"p", "verify_gate", "tier"},
       "'revert-retry'"},
      {"v.p = {verify_gate = {surface_match = 'suffix'}}",
       "unknown variant `suffix`, expected `exact` or `prefix`",
       {"p", "verify_gate", "surface_match"},
       "'suffix'"},
      {"v.p = {verify_gate = {tier = {}}}",
       "wanted exactly 1 element, found 0 elements",
       {"p", "verify_gate", "tier"},
       "{}"},
      {"v.p = {verify_gate = {surface_match = {exact = {}, prefix = {}}}}",
       "wanted exactly 1 element, more than 1 element",
       {"p", "verify_gate", "surface_match"},
       "{exact = {}, prefix = {}}"},
      {"v.p = {verify_gate = {tier = 1}}",
       "invalid type: unit variant, expected string only",
       {"p", "verify_gate", "tier"},
       "",
       Paths::Table},
      {"v.p = {verify_gate = {tier = 1}}", "wanted string or table", {"p", "verify_gate", "tier"}, "1", Paths::Text},
      {"v.p = {verify_gate = {surface_match = 2025-03-01}}",
       "invalid type: unit variant, expected string only",
       {"p", "verify_gate", "surface_match"},
       "",
       Paths::Table},
      {"v.p = {retry = {max_retries = -1}}",
       "invalid value: integer `-1`, expected u32",
       {"p", "retry", "max_retries"},
       "-1"},
      {"v.p = {retry = {max_retries = 4294967296}}",
       "invalid value: integer `4294967296`, expected u32",
       {"p", "retry", "max_retries"},
       "4294967296"},
      {"v.p = {retry = {max_retries = 3.0}}",
       "invalid type: floating point `3.0`, expected u32",
       {"p", "retry", "max_retries"},
       "3.0"},
  });
}

}  // namespace
}  // namespace sorv::config
