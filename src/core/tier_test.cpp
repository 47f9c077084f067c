/*
 * Pins down the prompt rule, the tier labels and the texts of core errors. The classification
 * cases check tier, confidence and reason together, so changing a keyword, the length limit or a
 * wording needs a change here too. The error tests build errors through their factory functions
 * and compare the display texts, which for a load error must pass through the conversion
 * unchanged.
 */
#include "core/tier.hpp"

#include "base/text.hpp"
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace sorv::core {
namespace {

TEST(ClassifyPrompt, KeywordsThenLength) {
  struct Case {
    std::string prompt;
    Tier tier;
    double confidence;
    std::string reason;
  };
  // 100 characters of two bytes each make 200 bytes, just enough for Standard; counted as
  // characters, the prompt would be Fast.
  const std::string two_byte_100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  // The lengths 199 and 200 lie on either side of the limit, and the empty prompt takes the same
  // path as other short ones.
  const Case cases[] = {
      {"please REVIEW this", Tier::Review, 0.85, "review keyword detected"},
      {"upgrade the deps", Tier::Review, 0.85, "review keyword detected"},  // "grade" inside a word
      {"show a preview", Tier::Review, 0.85, "review keyword detected"},
      {"Critique my essay", Tier::Review, 0.85, "review keyword detected"},
      {"describe the architecture", Tier::Complex, 0.8, "complex keyword detected"},
      {"refactor and then review", Tier::Review, 0.85, "review keyword detected"},  // review wins
      {"ReDesign it", Tier::Complex, 0.8, "complex keyword detected"},
      {std::string(199, 'x'), Tier::Fast, 0.7, "short prompt (199 chars < 200)"},
      {std::string(200, 'x'), Tier::Standard, 0.5, "no keyword match, length >= 200"},
      {two_byte_100, Tier::Standard, 0.5, "no keyword match, length >= 200"},  // bytes, not characters
      {"", Tier::Fast, 0.7, "short prompt (0 chars < 200)"},
      // Only ASCII letters fold: a Kelvin sign is no "k".
      {"\xc3\x89", Tier::Fast, 0.7, "short prompt (2 chars < 200)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    const Classification got = classify_prompt(Router{}, c.prompt);
    EXPECT_EQ(got.tier, c.tier);
    // Exact comparison of doubles works here because both sides come from equal literals without
    // arithmetic.
    EXPECT_EQ(got.confidence, c.confidence);
    EXPECT_EQ(got.reasons, std::vector<std::string>{c.reason});
  }
}

TEST(ClassifyPrompt, OverrideWinsForEveryPrompt) {
  const Router router{Tier::Complex};
  // Without the override these prompts would give Fast, Review and Fast, so none reaches Complex
  // by the rule itself.
  for (std::string_view prompt : {"", "review", "short"}) {
    const Classification got = classify_prompt(router, prompt);
    EXPECT_EQ(got.tier, Tier::Complex);
    EXPECT_EQ(got.confidence, 1.0);
    EXPECT_EQ(got.reasons, std::vector<std::string>{"tier override active"});
  }
}

TEST(TierLabels, RoundTripAndVariantNames) {
  for (Tier t : {Tier::Fast, Tier::Standard, Tier::Complex, Tier::Review}) EXPECT_EQ(tier_from_label(tier_label(t)), t);
  EXPECT_EQ(tier_from_label("fast"), std::nullopt);  // callers fold first
  EXPECT_EQ(tier_from_label(base::ascii_upper("sTaNdArD")), Tier::Standard);
  // This is the variant's name, as the error text "no backend supports tier Review" uses it,
  // whereas tier_label gives the upper-case form.
  EXPECT_EQ(config::fmt_tier(Tier::Review), "Review");
}

TEST(CoreError, DisplayTexts) {
  // The DGX selection text stands alone, while backend, config, io and json errors put their kind
  // in front.
  const std::pair<CoreError, std::string_view> cases[] = {
      {CoreError::no_backend_for_tier(Tier::Review), "no backend supports tier Review"},
      {CoreError::backend("down"), "backend error: down"},
      {CoreError::config("bad key"), "config error: bad key"},
      {CoreError::dgx_selection("no active DGX model"), "no active DGX model"},
      {CoreError::io("No such file or directory (os error 2)"), "io error: No such file or directory (os error 2)"},
      {CoreError::json("EOF at line 1 column 1"), "json error: EOF at line 1 column 1"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// A configuration that cannot be loaded reaches Python as the core error of
// the same kind, its text unchanged.
TEST(CoreError, FromALoadErrorKeepsKindAndText) {
  const std::pair<config::LoadError, CoreErrorKind> cases[] = {
      {config::LoadError::config("bad key"), CoreErrorKind::Config},
      {config::LoadError::io("No such file or directory (os error 2)"), CoreErrorKind::Io},
  };
  for (const auto& [load, kind] : cases) {
    const CoreError error = CoreError::from_load(load);
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.display(), load.display());
  }
}

}  // namespace
}  // namespace sorv::core
