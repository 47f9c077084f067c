// A record's shape as its declaration gives it: which fields readers let be
// absent and writers leave out, and the length text of its array form. The
// codecs over these are tested with the records they serve.
#include "base/declared.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/messages.hpp"

namespace sorv::base {
namespace {

struct Turn {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::uint64_t> cost;
  std::uint32_t retries = 0;
  bool done = false;
  static constexpr auto kFields =
      std::tuple{field<&Turn::id>("id"), field<&Turn::note>("note"), field<&Turn::cost, AsNullable>("cost"),
                 field<&Turn::retries, OmitDefault>("retries"), field<&Turn::done>("done")};
};

// Absent on reading: every optional, nullable or not, and a field left out at
// its default; never a plain member, even one holding its default.
static_assert(optional_fields<Turn> == ((1u << 1) | (1u << 2) | (1u << 3)));

template <std::size_t I>
bool left_out_at(const Turn& turn) {
  using F = std::tuple_element_t<I, std::remove_cvref_t<decltype(Turn::kFields)>>;
  return left_out<F>(turn.*F::member);
}

TEST(DeclaredShape, WhatWritersLeaveOut) {
  const struct {
    const char* name;
    Turn turn;
    bool note, cost, retries, done;
  } cases[] = {
      {"all at their defaults", Turn{}, true, false, true, false},
      {"all set", Turn{"t", "n", 0, 3, true}, false, false, false, false},
      {"an empty note, a zero cost", Turn{"t", "", 0, 1, false}, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(left_out_at<1>(c.turn), c.note) << c.name;
    EXPECT_EQ(left_out_at<2>(c.turn), c.cost) << c.name;
    EXPECT_EQ(left_out_at<3>(c.turn), c.retries) << c.name;
    EXPECT_EQ(left_out_at<4>(c.turn), c.done) << c.name;
    EXPECT_FALSE(left_out_at<0>(c.turn)) << c.name;
  }
}

TEST(DeclaredShape, LengthTextCountsTheFields) {
  const struct {
    std::string_view record;
    std::size_t count;
    std::string_view text;
  } cases[] = {
      {"struct Turn", field_count<Turn>, "struct Turn with 5 elements"},
      {"struct variant EventKind::Verdict", 1, "struct variant EventKind::Verdict with 1 element"},
      {"struct Empty", 0, "struct Empty with 0 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_length_expectation(c.record, c.count), c.text);
}

}  // namespace
}  // namespace sorv::base
