// The content store's error, StoreError, beside the codec's own
// (ipld::CodecError), which it carries unchanged. One display text per kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipld/cid.hpp"
#include "ipld/codec_error.hpp"

namespace sorv::frame {

enum class StoreOp : std::uint8_t { Get, Insert };

// "Get" / "Insert".
std::string_view store_op_name(StoreOp op);

enum class StoreErrorKind : std::uint8_t {
  NotFound,           // "node not found: {cid}"
  Codec,              // the CodecError's own display text
  Backend,            // "store backend error during get" / "... insert"
  Collision,          // "content-id collision: {cid} already holds different bytes"
  TypedReadMismatch,  // "typed read did not preserve the identity named by {cid}"
};

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::NotFound;
  ipld::Cid cid;              // NotFound, Collision, TypedReadMismatch
  ipld::CodecError codec;     // Codec
  StoreOp op = StoreOp::Get;  // Backend
  std::string failure;        // Backend: the underlying failure's message

  static StoreError not_found(const ipld::Cid& cid);
  static StoreError from_codec(ipld::CodecError error);
  static StoreError backend(StoreOp op, std::string failure);
  static StoreError collision(const ipld::Cid& cid);
  static StoreError typed_read_mismatch(const ipld::Cid& cid);

  std::string display() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

std::string fmt_store_error(const StoreError& error);

// "declared {}, recomputed {}" over two addresses.
std::string declared_recomputed(const ipld::Cid& declared, const ipld::Cid& recomputed);

}  // namespace sorv::frame
