#include "frame/content_store.hpp"

#include "frame/errors.hpp"

namespace sorv::frame {

std::expected<std::vector<std::uint8_t>, StoreError> fetch_block(ContentStore& store, const ipld::Cid& cid) {
  auto bytes = store.load_block(cid);
  if (!bytes) return bytes;
  // The computed Cid is in the dag-cbor profile, and digests are zero-filled
  // past their length, so whole-value equality is exactly "version 1, codec
  // dag-cbor, BLAKE3, 32 bytes, same digest": a requested Cid outside the
  // profile never verifies.
  const ipld::Cid computed = ipld::cid_of_bytes(ipld::Codec::DagCbor, *bytes);
  if (computed != cid) return std::unexpected(StoreError::from_codec(ipld::CodecError::verification(cid, computed)));
  return bytes;
}

}  // namespace sorv::frame
