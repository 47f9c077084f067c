#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorv::base {
namespace {

struct Case {
  std::string bytes;
  std::optional<Utf8Error> error;  // nullopt: valid
};

constexpr std::optional<std::uint8_t> kIncomplete = std::nullopt;

TEST(Utf8, ReportsValidPrefixAndSequenceLength) {
  const std::string ascii37(37, 'a');
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},  // é € 😀
      {"\xed\x9f\xbf", std::nullopt},                          // U+D7FF, below the surrogates
      {"\xee\x80\x80", std::nullopt},                          // U+E000, above them
      {"\xf4\x8f\xbf\xbf", std::nullopt},                      // U+10FFFF
      {"\x80", Utf8Error{0, 1}},                               // lone continuation
      {"a\xc0\x80", Utf8Error{1, 1}},                          // overlong two-byte NUL
      {"\xc1\xbf", Utf8Error{0, 1}},
      {"\xc3", Utf8Error{0, kIncomplete}},
      {"\xc3(", Utf8Error{0, 1}},
      {"\xe0\x80\x80", Utf8Error{0, 1}},  // overlong three-byte
      {"\xe0\xa0", Utf8Error{0, kIncomplete}},
      {"\xe0\xa0(", Utf8Error{0, 2}},
      {"\xe0", Utf8Error{0, kIncomplete}},
      {"\xed\xa0\x80", Utf8Error{0, 1}},  // U+D800
      {"\xed\xbf\xbf", Utf8Error{0, 1}},  // U+DFFF
      {"\xf0\x80\x80\x80", Utf8Error{0, 1}},  // overlong four-byte
      {"\xf0\x90\x80", Utf8Error{0, kIncomplete}},
      {"\xf0\x90(", Utf8Error{0, 2}},
      {"\xf0\x90\x80(", Utf8Error{0, 3}},
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}},  // above U+10FFFF
      {"\xf5\x80\x80\x80", Utf8Error{0, 1}},
      {"\xff", Utf8Error{0, 1}},
      {"ab\xc3\xa9\xe2\x82", Utf8Error{4, kIncomplete}},
      {ascii37 + "\xff", Utf8Error{37, 1}},
      {ascii37 + "\xc3\xa9" + ascii37 + "\xc3", Utf8Error{76, kIncomplete}},
      {std::string(16, 'x') + "\xe2\x82\xac" + std::string(29, 'y') + "\xe2\x28\xa1", Utf8Error{48, 1}},
  };
  for (const auto& c : cases) {
    auto r = check_utf8(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r) << testing::PrintToString(c.bytes);
    } else {
      ASSERT_FALSE(r) << testing::PrintToString(c.bytes);
      EXPECT_EQ(r.error(), *c.error) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Utf8, DisplayTexts) {
  EXPECT_EQ((Utf8Error{3, 1}).display(), "invalid utf-8 sequence of 1 bytes from index 3");
  EXPECT_EQ((Utf8Error{0, 2}).display(), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ((Utf8Error{5, std::nullopt}).display(), "incomplete utf-8 byte sequence from index 5");
}

TEST(Utf8, DebugFormNamedByDecoders) {
  EXPECT_EQ((Utf8Error{0, 1}).debug(), "Utf8Error { valid_up_to: 0, error_len: Some(1) }");
  EXPECT_EQ((Utf8Error{1, std::nullopt}).debug(), "Utf8Error { valid_up_to: 1, error_len: None }");
}

// Well-formedness by decoding: a sequence is valid when its scalar value is in
// range, not a surrogate, and needs exactly as many bytes as it uses.
bool decodes(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    int len;
    std::uint32_t cp;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (int k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    const int needed = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (needed != len || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

TEST(Utf8, AgreesWithDecodingOnEveryShortInput) {
  std::vector<std::uint8_t> s(3);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c = 0; c < 256; ++c) {
        s = {std::uint8_t(a), std::uint8_t(b), std::uint8_t(c)};
        auto r = check_utf8(s);
        ASSERT_EQ(bool(r), decodes(s)) << a << " " << b << " " << c;
        if (!r) {
          // The reported prefix is valid, and the reported sequence is not.
          const std::size_t v = r.error().valid_up_to;
          const std::span<const std::uint8_t> all(s);
          ASSERT_TRUE(decodes(all.first(v)));
          if (r.error().error_len) {
            ASSERT_FALSE(decodes(all.subspan(v, *r.error().error_len)));
          }
        }
      }
    }
  }
  // Four-byte leads with every second byte and a fixed tail.
  for (int a = 0xF0; a < 0x100; ++a) {
    for (int b = 0; b < 256; ++b) {
      s = {std::uint8_t(a), std::uint8_t(b), 0x80, 0x80};
      ASSERT_EQ(bool(check_utf8(s)), decodes(s)) << a << " " << b;
    }
  }
}

TEST(Utf8, NextCodePointAndWhiteSpaceTrim) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  std::size_t pos = 0;
  std::vector<char32_t> got;
  while (pos < text.size()) got.push_back(next_code_point(text, pos));
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600}));
  // A sequence cut short at the end stops there.
  pos = 0;
  next_code_point("\xf0\x9f", pos);
  EXPECT_EQ(pos, 2u);

  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xc2\x85\xc2\xa0x\xe2\x80\xa8\xe3\x80\x80", "x"},  // NEL, NBSP, LS, ideographic space
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space is no white space
      {"\x1cx\x1f", "\x1cx\x1f"},  // nor are the separator controls
      {" a b ", "a b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
}

}  // namespace
}  // namespace sorv::base

TEST(Utf8, LossyDecodingReplacesEachInvalidSequenceOnce) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},         // cut short at the end
      {"\xE2\x82x", "\xEF\xBF\xBDx"},       // cut short inside
      {"\xC3\xA9\xED\xA0\x80", "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"caf\xe9!", "caf\uFFFD!"},
      {"a\xff\xfe", "a\uFFFD\uFFFD"},
      {"é", "é"},
      {"a\xFF"
       "b\xE2\x82",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"ok", "ok"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong '/': two stray bytes
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                         // four-byte lead cut short at the end
      {"\xF0\x9F\x98x", "\xEF\xBF\xBDx"},                       // and inside: one replacement
  };
  for (const auto& c : cases) EXPECT_EQ(sorv::base::lossy_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
}
