/*
 * Pins down the text and number forms of the two identifiers with fixed values. Session ids are
 * parsed, printed and hashed, with the error texts matched in full. Freshly made ids are checked
 * by shape and by a round trip through their text, because their bytes are random.
 */
#include "core/identifiers.hpp"

#include <gtest/gtest.h>

namespace sorv::core {
namespace {

TEST(ModelIdHash, Fnv1aAsSignedNumber) {
  // Empty input leaves the FNV offset basis as it is; its top bit is set, so the signed result is
  // negative.
  EXPECT_EQ(model_id_hash(""), static_cast<std::int64_t>(0xcbf29ce484222325ULL));
  // Published FNV-1a test vectors.
  EXPECT_EQ(model_id_hash("a"), static_cast<std::int64_t>(0xaf63dc4c8601ec8cULL));
  EXPECT_EQ(model_id_hash("foobar"), static_cast<std::int64_t>(0x85944171f73967e8ULL));
}

TEST(SessionId, ParsesEveryTextForm) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view text :
       {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(text);
    auto id = parse_session_id(text);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->to_string(), canonical);
  }
}

TEST(SessionId, RefusesWithTheParsersReason) {
  // Positions count from 1 over the whole input, wrapper included: the `)` after a brace and 36
  // characters is at 38. Groups count from 0, and a two-byte character is named whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "invalid length: found 0"},
      {"abc", "invalid length: found 3"},
      {"67e5504410b1426f9247bb680e5fe0cZ", "invalid character: found `Z` at 32"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8-", "invalid group length in group 3: expected 4, found 16"},
      {"67e55044-10b1-426f-9247-bb680e5f-0c8", "invalid group count: expected 5, found 6"},
      {"67e5504410b1-426f-9247-bb680e5fe0c8-", "invalid group length in group 0: expected 8, found 12"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: found `(` at 1"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid character: found `)` at 38"},
      {"urn:uuie:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `e` at 8"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xc3\xa9", "invalid character: found `\xc3\xa9` at 35"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto id = parse_session_id(text);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), reason);
  }
}

TEST(SessionId, NewIdsAreVersion4AndDiffer) {
  auto a = new_session_id();
  auto b = new_session_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const SessionId& id : {*a, *b}) {
    const std::string text = id.to_string();
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
    // fourth, whose top two bits are 10 for this variant, leaving 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos);
    EXPECT_EQ(parse_session_id(text), id);
  }
}

TEST(SessionId, HashIsTheFirstEightBytesLittleEndian) {
  auto id = parse_session_id("0100000000000000ffffffffffffffff");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->hash(), 1);
  // Eight ff bytes read as -1, which the hash may not return.
  auto minus_one = parse_session_id("ffffffffffffffff0000000000000000");
  ASSERT_TRUE(minus_one);
  EXPECT_EQ(minus_one->hash(), -2);
}

}  // namespace
}  // namespace sorv::core
