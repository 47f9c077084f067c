// Content identifiers (CIDs).
//
// Binary form, CIDv1: varint(version) varint(codec) varint(hash code)
// varint(digest length) digest, each varint unsigned LEB128. CIDv0 is the bare
// SHA-256 multihash 0x12 0x20 <32 bytes> and implies the dag-pb codec.
// Text form: CIDv1 is "b" + RFC 4648 base32, lower case, no padding, of the
// binary form; CIDv0 is the base58btc of its multihash, without a prefix.
// CBOR form: tag 42 (0xd8 0x2a) around a byte string 0x00 <binary form>.
//
// The one profile this system produces and accepts: CIDv1, codec dag-cbor
// (0x71) or raw (0x55), BLAKE3 (0x1e) with a 32-byte digest. Its text is 59
// characters, "bafyr4i..." for dag-cbor and "bafkr4i..." for raw.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::ipld {

struct CodecError;  // codec_error.hpp, included at the end of this header

inline constexpr std::uint64_t kDagCborCodec = 0x71;
inline constexpr std::uint64_t kRawCodec = 0x55;
inline constexpr std::uint64_t kDagPbCodec = 0x70;
inline constexpr std::uint64_t kBlake3Code = 0x1e;
inline constexpr std::uint64_t kSha256Code = 0x12;
inline constexpr std::size_t kMaxDigestLen = 64;
inline constexpr std::size_t kProfileDigestLen = 32;
// Room for any binary form: four 10-byte varints and a 64-byte digest.
inline constexpr std::size_t kMaxBinaryLen = 4 * 10 + kMaxDigestLen;

enum class CidVersion : std::uint8_t { V0 = 0, V1 = 1 };

// "V0" or "V1".
std::string_view version_name(CidVersion version);

// The two codecs of the profile.
enum class Codec : std::uint64_t { DagCbor = kDagCborCodec, Raw = kRawCodec };

// Why a binary or text CID could not be read. The texts are those of the
// reference CID library, so callers may show them as they are.
enum class CidError : std::uint8_t {
  InputTooShort,          // "Input too short"
  ParsingError,           // "Failed to parse multihash" (also any multibase failure)
  InvalidCidVersion,      // "Unrecognized CID version"
  InvalidCidV0Codec,      // "CIDv0 requires a DagPB codec"
  InvalidCidV0Multihash,  // "CIDv0 requires a Sha-256 multihash"
  InvalidCidV0Base,       // "CIDv0 requires a Base58 base"
  VarIntDecodeError,      // "Failed to decode unsigned varint format"
  InvalidExplicitCidV0,   // "CIDv0 cannot be specified in CIDv1 format"
  UnexpectedEof,          // "unexpected end of file" (a varint cut short)
  ShortDigest,            // "failed to fill whole buffer" (a CIDv0 digest cut short)
};

std::string_view cid_error_text(CidError error);

// A plain value. The digest is zero-filled past `digest_len`, which every way
// of making a Cid guarantees; equality and order therefore see only real bytes.
// Order: version (V0 first), codec, hash code, digest length, digest bytes.
struct Cid {
  CidVersion version = CidVersion::V1;
  std::uint64_t codec = 0;
  std::uint64_t hash_code = 0;
  std::uint8_t digest_len = 0;
  std::array<std::uint8_t, kMaxDigestLen> digest{};

  friend auto operator<=>(const Cid&, const Cid&) = default;
  friend bool operator==(const Cid&, const Cid&) = default;

  // Any fields; `digest` longer than 64 bytes gives ParsingError.
  static std::expected<Cid, CidError> make(CidVersion version, std::uint64_t codec, std::uint64_t hash_code,
                                           std::span<const std::uint8_t> digest);

  // Reads one binary form from the front of `in` and advances `in` past it.
  static std::expected<Cid, CidError> read_bytes(std::span<const std::uint8_t>& in);
  // Reads the binary form at the start of `bytes`; bytes after it are not examined.
  static std::expected<Cid, CidError> from_bytes(std::span<const std::uint8_t> bytes);
  // Reads a text by the CID string rules: an optional "/ipfs/" prefix, a
  // 46-character "Qm..." CIDv0, or a multibase string in any base.
  static std::expected<Cid, CidError> from_text(std::string_view text);

  std::span<const std::uint8_t> digest_bytes() const { return {digest.data(), digest_len}; }

  std::size_t binary_size() const;
  // Writes the binary form at the start of `out` and returns its length.
  std::size_t write_bytes(std::span<std::uint8_t, kMaxBinaryLen> out) const;
  void append_bytes(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> to_bytes() const;

  // Text form; append_text allocates at most once for the whole text.
  void append_text(std::string& out) const;
  std::string to_string() const;

  // CBOR form: tag 42 around 0x00 and the binary form.
  void append_cbor(std::vector<std::uint8_t>& out) const;
};

// The keys of CidDigestHash, drawn once per process.
struct CidHashKeys {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};
CidHashKeys draw_cid_hash_keys();
inline const CidHashKeys& cid_hash_keys() {
  static const CidHashKeys keys = draw_cid_hash_keys();
  return keys;
}

// A hash for unordered containers of Cids; hashed lookups spare a tree walk
// of full Cid comparisons per item. Every Cid made here carries a BLAKE3
// digest, but a store written by someone else can name digests ground to
// share their leading bytes, which would put every Cid of a restore in one
// bucket; so the digest's first sixteen bytes are mixed with keys nobody
// outside this process knows.
struct CidDigestHash {
  std::size_t operator()(const Cid& cid) const {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, cid.digest.data(), sizeof a);  // zero-filled past the digest
    std::memcpy(&b, cid.digest.data() + sizeof a, sizeof b);
    const CidHashKeys& keys = cid_hash_keys();
    const unsigned __int128 product = static_cast<unsigned __int128>(a ^ keys.first ^ cid.codec) * (b ^ keys.second);
    return static_cast<std::size_t>(static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64));
  }
};

// The one way every Cid is made: CIDv1, `codec`, BLAKE3 of `bytes`.
Cid cid_of_bytes(Codec codec, std::span<const std::uint8_t> bytes);
Cid cid_of_bytes(Codec codec, std::string_view bytes);

// Equal multihashes (hash code, digest length, digest); version and codec are
// the caller's business.
bool eq_cid(const Cid& a, const Cid& b);

// Profile checks, first failing test reported as CodecError Profile.
std::expected<void, CodecError> check_dag_cbor_cid(const Cid& cid);
std::expected<void, CodecError> check_raw_cid(const Cid& cid);
std::expected<void, CodecError> check_cid_profile(const Cid& cid, Codec codec);

// Text to a profile Cid: InvalidCid when the text is no CID, then Profile.
std::expected<Cid, CodecError> parse_dag_cbor_cid(std::string_view text);
std::expected<Cid, CodecError> parse_raw_cid(std::string_view text);

}  // namespace sorv::ipld

#include "ipld/codec_error.hpp"  // IWYU pragma: export
