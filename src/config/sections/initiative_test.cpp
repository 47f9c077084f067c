/*
 * Checks how the two round-count structs are read from TOML and which errors bad input gives. Each
 * document binds the key v, and the helpers read it on the text path, the table path or both. The
 * two paths differ on surplus array elements: the text path drops them, the table path refuses the
 * array.
 */
#include "config/sections/initiative.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "config/engine/config_test_support.hpp"

namespace sorv::config {
namespace {

using testing::ErrorRow;
using testing::expect_errors;
using testing::expect_reads;
using testing::Paths;
using Rounds = Struct<InitiativeRounds>;
using NoProgress = Struct<NoProgressRounds>;

TEST(InitiativeRounds, Values) {
  struct Row {
    const char* doc;
    InitiativeRounds want;
  };
  // An array fills the fields in schema order and leaves the rest at their defaults, so [20, 6]
  // sets patient and measured and keeps 2 and 1.
  const Row rows[] = {
      {"v = {}", {12, 3, 2, 1}},
      {"v = []", {12, 3, 2, 1}},
      {"v = {eager = 4}", {12, 3, 2, 4}},
      {"v = [20, 6]", {20, 6, 2, 1}},
      {"v = {patient = 0, measured = 0, decisive = 0, eager = 9}", {0, 0, 0, 9}},
      // Old level labels and other spellings are unknown keys.
      {"v = {relaxed = 5, Patient = 7}", {12, 3, 2, 1}},
      {"v = [1, 2, 3, 4, 5]", {1, 2, 3, 4}},  // text path only, below
  };
  for (const Row& row : rows) {
    // Row has no path column, so the one document the table path refuses is picked out by its
    // text. A change to that row has to be made here too.
    const bool surplus = std::string_view(row.doc) == "v = [1, 2, 3, 4, 5]";
    expect_reads<Rounds>(row.doc, row.want, surplus ? Paths::Text : Paths::Both);
  }
  EXPECT_TRUE(InitiativeRounds{} == (InitiativeRounds{12, 3, 2, 1}));
}

TEST(NoProgressRounds, Values) {
  EXPECT_TRUE(NoProgressRounds{} == (NoProgressRounds{8, 12}));
  expect_reads<NoProgress>("v = {}", {8, 12});
  expect_reads<NoProgress>("v = {steer_after = 20, stop_after = 5}", {20, 5});
  expect_reads<NoProgress>("v = [0]", {0, 12});
  expect_reads<NoProgress>("v = [1, 2, 3]", {1, 2}, Paths::Text);
}

TEST(InitiativeRounds, Errors) {
  // The third column is the key path to the fault, the fourth the source text it points at. An
  // array element adds no key, so [1, -2] has an empty path.
  const ErrorRow rounds[] = {
      {"v = {measured = -1}", "invalid value: integer `-1`, expected usize", {"measured"}, "-1"},
      {"v = {measured = 3.0}", "invalid type: floating point `3.0`, expected usize", {"measured"}, "3.0"},
      {"v = {measured = '3'}", "invalid type: string \"3\", expected usize", {"measured"}, "'3'"},
      {"v = 'eager'", "invalid type: string \"eager\", expected struct InitiativeRounds", {}, "'eager'"},
      {"v = [1, 2, 3, 4, 5]", "invalid length 5, expected fewer elements in array", {}, "", Paths::Table},
      {"v = [1, -2]", "invalid value: integer `-2`, expected usize", {}, "-2"},
  };
  expect_errors<Rounds>(rounds);
  const ErrorRow no_progress[] = {
      {"v = 8", "invalid type: integer `8`, expected struct NoProgressRounds", {}, "8"},
      {"v = {stop_after = -1}", "invalid value: integer `-1`, expected usize", {"stop_after"}, "-1"},
      {"v = [1, 2, 3]", "invalid length 3, expected fewer elements in array", {}, "", Paths::Table},
  };
  expect_errors<NoProgress>(no_progress);
}

}  // namespace
}  // namespace sorv::config
