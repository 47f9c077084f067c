#include "ipld/codec_error.hpp"

#include "base/text.hpp"

namespace sorv::ipld {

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

CodecError CodecError::decode_msg(std::string_view message) { return decode(msg_diagnostic(message)); }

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

std::string fmt_codec_error(const CodecError& error) { return error.display(); }

}  // namespace sorv::ipld
