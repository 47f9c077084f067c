/*
 * Builds StoreError values and turns them into text. Each factory starts from a default StoreError
 * and sets kind plus only the fields that kind uses, so two errors made from the same arguments
 * compare equal under the defaulted operator==. display() then switches on kind and reads just
 * those fields.
 */
#include "frame/errors.hpp"

namespace sorv::frame {

using ipld::Cid;
using ipld::CodecError;

std::string_view store_op_name(StoreOp op) { return op == StoreOp::Get ? "Get" : "Insert"; }

StoreError StoreError::not_found(const Cid& cid) {
  StoreError e;
  e.kind = StoreErrorKind::NotFound;
  e.cid = cid;
  return e;
}

StoreError StoreError::from_codec(CodecError error) {
  StoreError e;
  e.kind = StoreErrorKind::Codec;
  e.codec = std::move(error);
  return e;
}

// The failure message is kept only in the field: display() names the operation and leaves the
// message out, so a caller that wants it must read failure.
StoreError StoreError::backend(StoreOp op, std::string failure) {
  StoreError e;
  e.kind = StoreErrorKind::Backend;
  e.op = op;
  e.failure = std::move(failure);
  return e;
}

StoreError StoreError::collision(const Cid& cid) {
  StoreError e;
  e.kind = StoreErrorKind::Collision;
  e.cid = cid;
  return e;
}

StoreError StoreError::typed_read_mismatch(const Cid& cid) {
  StoreError e;
  e.kind = StoreErrorKind::TypedReadMismatch;
  e.cid = cid;
  return e;
}

std::string StoreError::display() const {
  switch (kind) {
    case StoreErrorKind::NotFound: return "node not found: " + cid.to_string();
    case StoreErrorKind::Codec: return codec.display();
    case StoreErrorKind::Backend:
      return op == StoreOp::Get ? "store backend error during get" : "store backend error during insert";
    case StoreErrorKind::Collision:
      return "content-id collision: " + cid.to_string() + " already holds different bytes";
    case StoreErrorKind::TypedReadMismatch:
      return "typed read did not preserve the identity named by " + cid.to_string();
  }
  // Reached only if kind holds a value outside the enumerators; with no default case, compilers
  // can warn when a new kind is left unhandled.
  return {};
}

std::string fmt_store_error(const StoreError& error) { return error.display(); }

std::string declared_recomputed(const Cid& declared, const Cid& recomputed) {
  return "declared " + declared.to_string() + ", recomputed " + recomputed.to_string();
}

}  // namespace sorv::frame
