#include "frame/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorv::frame {
namespace {

TEST(ErrorsTest, CodecErrorTexts) {
  const Cid a = cid_of_bytes(Codec::DagCbor, std::string_view("a"));
  const Cid b = cid_of_bytes(Codec::DagCbor, std::string_view("b"));
  const std::vector<std::pair<CodecError, std::string>> cases = {
      {CodecError::encode("NonFiniteFloat"),
       "failed to encode value as canonical dag-cbor: NonFiniteFloat"},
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

TEST(ErrorsTest, StoreErrorTexts) {
  const Cid cid = cid_of_bytes(Codec::DagCbor, std::string_view("x"));
  const std::string t = cid.to_string();
  const CodecError inner = CodecError::verification(cid, cid_of_bytes(Codec::DagCbor, std::string_view("y")));
  const std::vector<std::pair<StoreError, std::string>> cases = {
      {StoreError::not_found(cid), "node not found: " + t},
      // A codec failure shows exactly the inner text, no prefix.
      {StoreError::from_codec(inner), inner.display()},
      {StoreError::backend(StoreOp::Get, "record is not a regular file"), "store backend error during get"},
      {StoreError::backend(StoreOp::Insert, "record bytes exceed limit 5"),
       "store backend error during insert"},
      {StoreError::collision(cid), "content-id collision: " + t + " already holds different bytes"},
      {StoreError::typed_read_mismatch(cid), "typed read did not preserve the identity named by " + t},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.display(), text);
    EXPECT_EQ(fmt_store_error(error), text);
  }
  EXPECT_EQ(store_op_name(StoreOp::Get), "Get");
  EXPECT_EQ(store_op_name(StoreOp::Insert), "Insert");
  EXPECT_EQ(StoreError::backend(StoreOp::Insert, "disk full").failure, "disk full");
}

TEST(ErrorsTest, MsgQuotesLikeADebugString) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unknown field `x`, expected `start` or `end`",
       "Msg(\"unknown field `x`, expected `start` or `end`\")"},
      {"say \"hi\" \\ 'there'", "Msg(\"say \\\"hi\\\" \\\\ 'there'\")"},
      {"a\tb\nc\rd", "Msg(\"a\\tb\\nc\\rd\")"},
      {std::string("nul\0x", 5), "Msg(\"nul\\0x\")"},
      {"\x01\x1f\x7f", "Msg(\"\\u{1}\\u{1f}\\u{7f}\")"},
      {"\xc2\x85 caf\xc3\xa9", "Msg(\"\\u{85} caf\xc3\xa9\")"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(msg_diagnostic(message), text) << message;
}

TEST(ErrorsTest, DeclaredRecomputed) {
  const Cid a = cid_of_bytes(Codec::DagCbor, std::string_view("a"));
  const Cid b = cid_of_bytes(Codec::Raw, std::string_view("b"));
  EXPECT_EQ(declared_recomputed(a, b), "declared " + a.to_string() + ", recomputed " + b.to_string());
}

}  // namespace
}  // namespace sorv::frame
