/*
 * Checks the name lookups in both directions on a small enumeration: spot checks at compile time,
 * then a run-time round trip over its variants and near misses that must find nothing.
 */
#include "base/enum_names.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace sorv::base {
namespace {

enum class Phase : std::uint8_t { Draft, InReview, Done };

}  // namespace

// A specialization must stand in a namespace enclosing its primary template, so the unnamed
// namespace closes before it.
template <>
struct EnumNames<Phase> {
  static constexpr std::string_view names[] = {"draft", "in_review", "done"};
};

namespace {

static_assert(enum_count<Phase>() == 3);
static_assert(name_of(Phase::InReview) == "in_review");
static_assert(enum_from_name<Phase>("done") == Phase::Done);

TEST(EnumNames, NamesReadBackExactly) {
  for (std::size_t i = 0; i < enum_count<Phase>(); ++i) {
    const auto phase = static_cast<Phase>(i);
    EXPECT_EQ(enum_from_name<Phase>(name_of(phase)), phase);
  }
  // Matching is byte for byte: no case folding, no trimming, no prefixes.
  for (std::string_view other : {"Draft", "draft ", "in-review", "", "don"}) {
    EXPECT_EQ(enum_from_name<Phase>(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace sorv::base
