/*
 * Runs SORV_TRY through a chain of small functions, where a failure starts as a LowError, passes
 * unchanged through one layer and becomes a HighError in the next, then checks how values leave
 * temporary and named expecteds.
 */
#include "base/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sorv::base {
namespace {

struct LowError {
  int code = 0;
};

struct HighError {
  std::string text;
};

// HighError cannot be constructed from a LowError, so pass_error falls through to this
// translation.
HighError translate_error(std::type_identity<HighError>, const LowError& low) {
  return {"low " + std::to_string(low.code)};
}

std::expected<int, LowError> parse(int v) {
  if (v < 0) return std::unexpected(LowError{v});
  return v * 2;
}

// Refuses 7, which parse would accept, so "low 7" proves that the void step stopped the chain.
std::expected<void, LowError> check(int v) {
  if (v == 7) return std::unexpected(LowError{7});
  return {};
}

std::expected<int, LowError> same_layer(int v) {
  SORV_TRY(check(v));
  const int doubled = SORV_TRY(parse(v));
  return doubled + 1;
}

std::expected<std::string, HighError> upper_layer(int v) {
  const int n = SORV_TRY(same_layer(v));
  return std::to_string(n);
}

TEST(Expected, PassesValuesAndErrorsAcrossLayers) {
  struct Case {
    int input;
    std::expected<std::string, HighError> want;
  };
  // 3 passes check, doubles to 6 and gains 1, giving "7"; -2 passes check and fails in parse.
  const Case cases[] = {
      {3, "7"},
      {7, std::unexpected(HighError{"low 7"})},   // stopped by the void step
      {-2, std::unexpected(HighError{"low -2"})},  // stopped by the valued step
  };
  for (const auto& c : cases) {
    const auto got = upper_layer(c.input);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.input;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().text, c.want.error().text);
    }
  }
}

std::expected<std::unique_ptr<int>, LowError> make(int v) {
  if (v < 0) return std::unexpected(LowError{v});
  return std::make_unique<int>(v);
}

TEST(Expected, MovesOutOfTemporariesAndCopiesFromNamedOnes) {
  auto take = []() -> std::expected<int, LowError> {
    std::unique_ptr<int> p = SORV_TRY(make(5));  // a move-only value
    return *p;
  };
  EXPECT_EQ(take(), 5);

  auto named = [](const std::expected<std::string, LowError>& kept) -> std::expected<std::size_t, LowError> {
    // The named expected is a const lvalue, so forwarding it copies the string and leaves `kept`
    // intact.
    std::string copy = SORV_TRY(kept);
    return copy.size();
  };
  const std::expected<std::string, LowError> kept = std::string("abc");
  EXPECT_EQ(named(kept), 3u);
  EXPECT_EQ(*kept, "abc");
}

}  // namespace
}  // namespace sorv::base
