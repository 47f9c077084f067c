// The frame's view of a content store: canonical blocks filed under their Cid.
// The harness's run store implements it (directory or memory); the frame's
// typed writers insert through it and its strict readers fetch through it.
#pragma once

#include "frame/errors.hpp"
#include "ipld/cid.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace sorv::frame {

class ContentStore {
 public:
  virtual ~ContentStore() = default;

  // Publishes `bytes` under `cid` without overwriting: a taken name must
  // already hold identical bytes (else Collision). Success means load_block
  // can read the block back.
  virtual std::expected<void, StoreError> store_block(const ipld::Cid& cid, std::span<const std::uint8_t> bytes) = 0;

  // The bytes filed under `cid`, exactly as stored; NotFound when absent.
  virtual std::expected<std::vector<std::uint8_t>, StoreError> load_block(const ipld::Cid& cid) = 0;
};

// load_block, then proof that the bytes hash to `cid` in the dag-cbor profile
// (else Codec carrying Verification with both Cid texts). Also known as
// verify_node_cid: it checks names, not canonical form or record type.
std::expected<std::vector<std::uint8_t>, StoreError> fetch_block(ContentStore& store, const ipld::Cid& cid);

}  // namespace sorv::frame
