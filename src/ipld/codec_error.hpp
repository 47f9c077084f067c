// The codec's one error: canonical bytes, content addresses and their
// profile. One display text per kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipld/cid.hpp"

namespace sorv::ipld {

enum class CodecErrorKind : std::uint8_t {
  Encode,          // "failed to encode value as canonical dag-cbor: {detail}"
  Decode,          // "failed to decode value from canonical dag-cbor: {detail}"
  Verification,    // "content verification failed: expected {expected}, computed {computed}"
  NotCanonical,    // "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)"
  TypedRoundTrip,  // "typed round-trip mismatch: re-encoding the decoded value differs from the input"
  InvalidCid,      // "invalid CID: {detail}"
  Profile,         // "CID is not the content-addressable profile: {detail}"
};

struct CodecError {
  CodecErrorKind kind = CodecErrorKind::Decode;
  // Encode / Decode: the codec's description of the fault (the decoder's
  // diagnostic form); InvalidCid / Profile: the reason text.
  std::string detail;
  // Verification: both addresses as text.
  std::string expected;
  std::string computed;
  // InvalidCid: the parse error behind the reason text.
  std::optional<CidError> cause;

  static CodecError encode(std::string detail);
  static CodecError decode(std::string detail);
  // A record reader's refusal ("missing field `x`", ...) as the decoder's
  // diagnostic form: Msg("...") with the message quoted and escaped.
  static CodecError decode_msg(std::string_view message);
  static CodecError verification(const Cid& expected, const Cid& computed);
  static CodecError not_canonical();
  static CodecError typed_round_trip();
  static CodecError invalid_cid(CidError cause);
  static CodecError profile(std::string reason);

  std::string display() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;
};

// `Msg("...")`: `message` quoted as base::debug_quoted quotes a string.
std::string msg_diagnostic(std::string_view message);

std::string fmt_codec_error(const CodecError& error);

}  // namespace sorv::ipld
