#include "frame/errors.hpp"

#include "base/text.hpp"

namespace sorv::frame {

CodecError CodecError::encode(std::string detail) {
  CodecError e;
  e.kind = CodecErrorKind::Encode;
  e.detail = std::move(detail);
  return e;
}

CodecError CodecError::decode(std::string detail) {
  CodecError e;
  e.kind = CodecErrorKind::Decode;
  e.detail = std::move(detail);
  return e;
}

CodecError CodecError::decode_msg(std::string_view message) {
  return decode(msg_diagnostic(message));
}

CodecError CodecError::verification(const Cid& expected, const Cid& computed) {
  CodecError e;
  e.kind = CodecErrorKind::Verification;
  e.expected = expected.to_string();
  e.computed = computed.to_string();
  return e;
}

CodecError CodecError::not_canonical() {
  CodecError e;
  e.kind = CodecErrorKind::NotCanonical;
  return e;
}

CodecError CodecError::typed_round_trip() {
  CodecError e;
  e.kind = CodecErrorKind::TypedRoundTrip;
  return e;
}

CodecError CodecError::invalid_cid(CidError cause) {
  CodecError e;
  e.kind = CodecErrorKind::InvalidCid;
  e.detail = std::string(cid_error_text(cause));
  e.cause = cause;
  return e;
}

CodecError CodecError::profile(std::string reason) {
  CodecError e;
  e.kind = CodecErrorKind::Profile;
  e.detail = std::move(reason);
  return e;
}

std::string CodecError::display() const {
  switch (kind) {
    case CodecErrorKind::Encode: return "failed to encode value as canonical dag-cbor: " + detail;
    case CodecErrorKind::Decode: return "failed to decode value from canonical dag-cbor: " + detail;
    case CodecErrorKind::Verification:
      return "content verification failed: expected " + expected + ", computed " + computed;
    case CodecErrorKind::NotCanonical:
      return "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)";
    case CodecErrorKind::TypedRoundTrip:
      return "typed round-trip mismatch: re-encoding the decoded value differs from the input";
    case CodecErrorKind::InvalidCid: return "invalid CID: " + detail;
    case CodecErrorKind::Profile: return "CID is not the content-addressable profile: " + detail;
  }
  return detail;
}

std::string msg_diagnostic(std::string_view message) { return "Msg(" + base::debug_quoted(message) + ")"; }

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
  return {};
}

std::string fmt_codec_error(const CodecError& error) { return error.display(); }
std::string fmt_store_error(const StoreError& error) { return error.display(); }

std::string declared_recomputed(const Cid& declared, const Cid& recomputed) {
  return "declared " + declared.to_string() + ", recomputed " + recomputed.to_string();
}

}  // namespace sorv::frame
