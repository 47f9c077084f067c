#include "ipld/codec_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorv::ipld {
namespace {

TEST(ErrorsTest, CodecErrorTexts) {
  const Cid a = cid_of_bytes(Codec::DagCbor, std::string_view("a"));
  const Cid b = cid_of_bytes(Codec::DagCbor, std::string_view("b"));
  const std::vector<std::pair<CodecError, std::string>> cases = {
      {CodecError::encode("NonFiniteFloat"), "failed to encode value as canonical dag-cbor: NonFiniteFloat"},
      {CodecError::decode("TrailingData"), "failed to decode value from canonical dag-cbor: TrailingData"},
      {CodecError::decode_msg("missing field `start`"),
       "failed to decode value from canonical dag-cbor: Msg(\"missing field `start`\")"},
      {CodecError::verification(a, b),
       "content verification failed: expected " + a.to_string() + ", computed " + b.to_string()},
      {CodecError::not_canonical(),
       "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)"},
      {CodecError::typed_round_trip(),
       "typed round-trip mismatch: re-encoding the decoded value differs from the input"},
      {CodecError::invalid_cid(CidError::InputTooShort), "invalid CID: Input too short"},
      {CodecError::profile("expected CIDv1, got V0"),
       "CID is not the content-addressable profile: expected CIDv1, got V0"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.display(), text);
    EXPECT_EQ(fmt_codec_error(error), text);
  }
}

TEST(ErrorsTest, MsgQuotesLikeADebugString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown field `x`, expected `start` or `end`", "Msg(\"unknown field `x`, expected `start` or `end`\")"},
      {"say \"hi\" \\ 'there'", "Msg(\"say \\\"hi\\\" \\\\ 'there'\")"},
      {"a\tb\nc\rd", "Msg(\"a\\tb\\nc\\rd\")"},
      {std::string("nul\0x", 5), "Msg(\"nul\\0x\")"},
      {"\x01\x1f\x7f", "Msg(\"\\u{1}\\u{1f}\\u{7f}\")"},
      {"\xc2\x85 caf\xc3\xa9", "Msg(\"\\u{85} caf\xc3\xa9\")"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(msg_diagnostic(message), text) << message;
}

}  // namespace
}  // namespace sorv::ipld
