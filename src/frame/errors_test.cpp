/*
 * Checks the display text of each StoreError kind, and the free functions beside it, against texts
 * spelled out here. The Cids are computed from short strings, so the expected texts are assembled
 * with to_string() instead of fixed digests.
 */
#include "frame/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorv::frame {
namespace {

TEST(ErrorsTest, StoreErrorTexts) {
  const ipld::Cid cid = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("x"));
  const std::string t = cid.to_string();
  // Two different contents give a verification error with a text of its own, which from_codec must
  // pass through unchanged.
  const ipld::CodecError inner =
      ipld::CodecError::verification(cid, ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("y")));
  const std::vector<std::pair<StoreError, std::string>> cases = {
      {StoreError::not_found(cid), "node not found: " + t},
      // A codec failure shows exactly the inner text, no prefix.
      {StoreError::from_codec(inner), inner.display()},
      {StoreError::backend(StoreOp::Get, "record is not a regular file"), "store backend error during get"},
      {StoreError::backend(StoreOp::Insert, "record bytes exceed limit 5"), "store backend error during insert"},
      {StoreError::collision(cid), "content-id collision: " + t + " already holds different bytes"},
      {StoreError::typed_read_mismatch(cid), "typed read did not preserve the identity named by " + t},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.display(), text);
    EXPECT_EQ(fmt_store_error(error), text);
  }
  EXPECT_EQ(store_op_name(StoreOp::Get), "Get");
  EXPECT_EQ(store_op_name(StoreOp::Insert), "Insert");
  // The message appears in neither Backend text above, so the field is checked directly.
  EXPECT_EQ(StoreError::backend(StoreOp::Insert, "disk full").failure, "disk full");
}

TEST(ErrorsTest, DeclaredRecomputed) {
  const ipld::Cid a = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("a"));
  // Differs from a in both codec and content, so swapped arguments would change the text.
  const ipld::Cid b = ipld::cid_of_bytes(ipld::Codec::Raw, std::string_view("b"));
  EXPECT_EQ(declared_recomputed(a, b), "declared " + a.to_string() + ", recomputed " + b.to_string());
}

}  // namespace
}  // namespace sorv::frame
