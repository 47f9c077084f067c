// The two errors of the frame layer: CodecError (canonical bytes and address
// checks) and StoreError (the content store). One display text per kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/cid.hpp"

namespace sorv::frame {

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
  Cid cid;             // NotFound, Collision, TypedReadMismatch
  CodecError codec;    // Codec
  StoreOp op = StoreOp::Get;  // Backend
  std::string failure;        // Backend: the underlying failure's message

  static StoreError not_found(const Cid& cid);
  static StoreError from_codec(CodecError error);
  static StoreError backend(StoreOp op, std::string failure);
  static StoreError collision(const Cid& cid);
  static StoreError typed_read_mismatch(const Cid& cid);

  std::string display() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

std::string fmt_codec_error(const CodecError& error);
std::string fmt_store_error(const StoreError& error);

// "declared {}, recomputed {}" over two addresses.
std::string declared_recomputed(const Cid& declared, const Cid& recomputed);

}  // namespace sorv::frame
