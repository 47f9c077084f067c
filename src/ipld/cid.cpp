/*
 * Turns content identifiers into binary, text and CBOR form and back, and checks them against the
 * one accepted profile. A text is decoded to bytes first and then goes through the same binary
 * reader as raw bytes. Writing runs the other way: the text and CBOR forms are both wrapped around
 * the binary one. The profile checks run on an already parsed value, so a caller can tell a text
 * that is no CID from one of the wrong kind. A Cid built here keeps the unused tail of its digest
 * array zero, because equality, order and hashing read that tail.
 */
#include "ipld/cid.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "base/expected.hpp"
#include "blake3/blake3.hpp"
#include "ipld/multibase.hpp"

namespace sorv::ipld {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One byte for each started group of seven bits: 0x71 takes one, 0xb220 takes three. The count
// must agree with put_varint in write_bytes, because append_cbor writes its length from it before
// the bytes exist.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Kept apart because a cut-short version or codec is reported differently from a badly formed one.
enum class VarintFault { Eof, Malformed };

// At most ten bytes; a multi-byte varint may not end in a zero byte. Bits past
// the 64th are dropped, as the reference reader does.
std::expected<std::uint64_t, VarintFault> read_varint(std::span<const std::uint8_t>& in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= in.size()) return std::unexpected(VarintFault::Eof);
    const std::uint8_t b = in[i];
    // Low groups come first: ac 02 gives 0x2c + (2 << 7) = 300. With i at most 9 the shift stops
    // at 63, which is still defined for 64 bits.
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // 81 00 would be a second spelling of 1. A lone 00 is the proper form of zero, hence the
      // test on i.
      if (b == 0 && i > 0) return std::unexpected(VarintFault::Malformed);
      in = in.subspan(i + 1);
      // The caller's span has moved just on this path; after a fault it still stands at the start
      // of the varint.
      return value;
    }
  }
  // Reached when ten bytes in a row carry the continuation bit.
  return std::unexpected(VarintFault::Malformed);
}

CidError cid_varint_error(VarintFault fault) {
  return fault == VarintFault::Eof ? CidError::UnexpectedEof : CidError::VarIntDecodeError;
}

std::string hex(std::uint64_t v) {
  // A 64-bit value has at most 16 hex digits, so the text and its terminator fit and n is the true
  // length.
  char buf[24];
  const int n = std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string_view version_name(CidVersion version) { return version == CidVersion::V0 ? "V0" : "V1"; }

std::string_view cid_error_text(CidError error) {
  switch (error) {
    case CidError::InputTooShort: return "Input too short";
    case CidError::ParsingError: return "Failed to parse multihash";
    case CidError::InvalidCidVersion: return "Unrecognized CID version";
    case CidError::InvalidCidV0Codec: return "CIDv0 requires a DagPB codec";
    case CidError::InvalidCidV0Multihash: return "CIDv0 requires a Sha-256 multihash";
    case CidError::InvalidCidV0Base: return "CIDv0 requires a Base58 base";
    case CidError::VarIntDecodeError: return "Failed to decode unsigned varint format";
    case CidError::InvalidExplicitCidV0: return "CIDv0 cannot be specified in CIDv1 format";
    case CidError::UnexpectedEof: return "unexpected end of file";
    case CidError::ShortDigest: return "failed to fill whole buffer";
  }
  // Reached just for a value outside the enumeration. Leaving out a default case lets compilers
  // warn when a new enumerator has no text.
  return "unknown CID error";
}

std::expected<Cid, CidError> Cid::make(CidVersion version, std::uint64_t codec, std::uint64_t hash_code,
                                       std::span<const std::uint8_t> digest) {
  // Must come before the cast to one byte and the copy into the 64-byte array. The other fields
  // are not checked against each other.
  if (digest.size() > kMaxDigestLen) return std::unexpected(CidError::ParsingError);
  // The default member values zero the digest, so the bytes past a short one stay zero after the
  // copy.
  Cid cid;
  cid.version = version;
  cid.codec = codec;
  cid.hash_code = hash_code;
  cid.digest_len = static_cast<std::uint8_t>(digest.size());
  std::copy(digest.begin(), digest.end(), cid.digest.begin());
  return cid;
}

std::expected<Cid, CidError> Cid::read_bytes(std::span<const std::uint8_t>& in) {
  // All reading moves this copy; `in` is assigned on success alone, so a failed read leaves the
  // caller's position unchanged.
  std::span<const std::uint8_t> rest = in;
  auto version = read_varint(rest);
  if (!version) return std::unexpected(cid_varint_error(version.error()));
  // Read before the version is judged, because a CIDv0 has 0x12 and 0x20 in these two places. A
  // lone byte 02 therefore reports an early end, not a bad version.
  auto codec = read_varint(rest);
  if (!codec) return std::unexpected(cid_varint_error(codec.error()));
  // A CIDv0 is a bare SHA-256 multihash, recognised by its two leading bytes.
  if (*version == kSha256Code && *codec == 0x20) {
    if (rest.size() < kProfileDigestLen) return std::unexpected(CidError::ShortDigest);
    // Builds the Cid inside the returned object, digest already zeroed, so copying 32 bytes leaves
    // a zero tail.
    std::expected<Cid, CidError> cid(std::in_place);
    cid->version = CidVersion::V0;
    cid->codec = kDagPbCodec;
    cid->hash_code = kSha256Code;
    cid->digest_len = kProfileDigestLen;
    std::copy_n(rest.begin(), kProfileDigestLen, cid->digest.begin());
    in = rest.subspan(kProfileDigestLen);
    return cid;
  }
  // Tested ahead of the general version check so that a spelled-out version 0, such as 00 71, gets
  // its own error.
  if (*version == 0) return std::unexpected(CidError::InvalidExplicitCidV0);
  if (*version != 1) return std::unexpected(CidError::InvalidCidVersion);
  // Every fault inside the multihash is one parsing error.
  auto hash_code = read_varint(rest);
  if (!hash_code) return std::unexpected(CidError::ParsingError);
  auto size = read_varint(rest);
  // The limit of 64 is what makes the later cast to one byte lossless and the copy fit the array.
  if (!size || *size > kMaxDigestLen || rest.size() < *size) return std::unexpected(CidError::ParsingError);
  std::expected<Cid, CidError> cid(std::in_place);
  cid->version = CidVersion::V1;
  cid->codec = *codec;
  cid->hash_code = *hash_code;
  cid->digest_len = static_cast<std::uint8_t>(*size);
  std::copy_n(rest.begin(), *size, cid->digest.begin());
  in = rest.subspan(*size);
  return cid;
}

// The by-value parameter is the span that read_bytes advances, so the caller's own span stays put.
std::expected<Cid, CidError> Cid::from_bytes(std::span<const std::uint8_t> bytes) { return read_bytes(bytes); }

std::expected<Cid, CidError> Cid::from_text(std::string_view text) {
  constexpr std::string_view kIpfs = "/ipfs/";
  // Cuts after the first "/ipfs/" wherever it stands: "x/ipfs/bafk..." leaves "bafk...". Whatever
  // follows the identifier is kept and goes to the decoder.
  if (auto at = text.find(kIpfs); at != std::string_view::npos) text = text.substr(at + kIpfs.size());
  if (text.size() < 2) return std::unexpected(CidError::InputTooShort);
  std::optional<Bytes> decoded;
  // Must be settled before multibase decoding, which would take the "Q" for a base prefix. A "Qm"
  // text of another length does go that way.
  if (text.size() == 46 && text.starts_with("Qm")) decoded = multibase::decode_base58btc(text);
  else decoded = multibase::decode(text);
  if (!decoded) return std::unexpected(CidError::ParsingError);
  return from_bytes(*decoded);
}

std::size_t Cid::binary_size() const {
  // The hash code 0x12 and a length of at most 64 take one byte each; version and codec are not
  // written.
  if (version == CidVersion::V0) return 2 + digest_len;
  // For the profile this is 1 + 1 + 1 + 1 + 32 = 36.
  return varint_size(1) + varint_size(codec) + varint_size(hash_code) + varint_size(digest_len) + digest_len;
}

std::size_t Cid::write_bytes(std::span<std::uint8_t, kMaxBinaryLen> out) const {
  std::size_t n = 0;
  // Low seven bits first, with the top bit set on all but the last byte: 0xb220 becomes a0 e4 02.
  // This is the shortest form, which read_varint insists on.
  auto put_varint = [&](std::uint64_t v) {
    while (v >= 0x80) {
      out[n++] = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(v);
  };
  // A V0 starts directly with its multihash; those two leading bytes are how read_bytes recognises
  // it.
  if (version == CidVersion::V1) {
    put_varint(1);
    put_varint(codec);
  }
  put_varint(hash_code);
  put_varint(digest_len);
  std::copy_n(digest.begin(), digest_len, out.begin() + static_cast<std::ptrdiff_t>(n));
  return n + digest_len;
}

void Cid::append_bytes(Bytes& out) const {
  // Left uninitialised on purpose; just the n bytes written below are read.
  std::array<std::uint8_t, kMaxBinaryLen> buf;
  const std::size_t n = write_bytes(buf);
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes Cid::to_bytes() const {
  Bytes out;
  out.reserve(binary_size());
  append_bytes(out);
  return out;
}

void Cid::append_text(std::string& out) const {
  std::array<std::uint8_t, kMaxBinaryLen> buf;
  const std::span<const std::uint8_t> binary(buf.data(), write_bytes(buf));
  if (version == CidVersion::V0) {
    out += multibase::encode_base58btc(binary);
    return;
  }
  // One byte for the prefix plus the base32 symbols: 1 + 58 for a 36-byte binary form.
  out.reserve(out.size() + 1 + multibase::base32_length(binary.size()));
  out.push_back('b');
  multibase::append_base32_lower(out, binary);
}

std::string Cid::to_string() const {
  std::string out;
  append_text(out);
  return out;
}

void Cid::append_cbor(Bytes& out) const {
  // The extra one is the 0x00 pushed before the binary form. A profile CID gives 37, so its head
  // is 58 25.
  const std::size_t len = 1 + binary_size();
  out.push_back(0xd8);
  out.push_back(0x2a);
  // Byte-string head in its shortest form.
  if (len < 24) {
    out.push_back(static_cast<std::uint8_t>(0x40 | len));
  } else if (len <= 0xff) {
    out.push_back(0x58);
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    out.push_back(0x59);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  }
  out.push_back(0x00);
  append_bytes(out);
}

Cid cid_of_bytes(Codec codec, std::span<const std::uint8_t> bytes) {
  const blake3::Digest d = blake3::hash(bytes);
  // Made whole in place: a Cid made by default and then filled in is first
  // cleared with a string store, which costs more than the filling.
  std::array<std::uint8_t, kMaxDigestLen> digest;
  std::copy(d.begin(), d.end(), digest.begin());
  // The array starts uninitialised, and default equality compares all 64 bytes, so two Cids of the
  // same content would differ without this fill.
  std::fill(digest.begin() + d.size(), digest.end(), std::uint8_t{0});
  return Cid{CidVersion::V1, static_cast<std::uint64_t>(codec), kBlake3Code, static_cast<std::uint8_t>(d.size()),
             digest};
}

Cid cid_of_bytes(Codec codec, std::string_view bytes) {
  return cid_of_bytes(codec,
                      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool eq_cid(const Cid& a, const Cid& b) {
  // The lengths are compared before the digests, so the range taken from `a` is also the real
  // digest of `b`.
  return a.hash_code == b.hash_code && a.digest_len == b.digest_len &&
         std::equal(a.digest.begin(), a.digest.begin() + a.digest_len, b.digest.begin());
}

std::expected<void, CodecError> check_cid_profile(const Cid& cid, Codec codec) {
  // The order of these tests is fixed by what callers see: version, codec, hash code, length, and
  // the first mismatch is the one reported.
  if (cid.version != CidVersion::V1)
    return std::unexpected(CodecError::profile("expected CIDv1, got " + std::string(version_name(cid.version))));
  const auto want = static_cast<std::uint64_t>(codec);
  if (cid.codec != want)
    return std::unexpected(CodecError::profile(
        std::string(codec == Codec::DagCbor ? "expected dag-cbor codec 0x" : "expected raw codec 0x") + hex(want) +
        ", got 0x" + hex(cid.codec)));
  if (cid.hash_code != kBlake3Code)
    return std::unexpected(
        CodecError::profile("expected BLAKE3 multihash 0x" + hex(kBlake3Code) + ", got 0x" + hex(cid.hash_code)));
  if (cid.digest_len != kProfileDigestLen)
    return std::unexpected(CodecError::profile("expected a " + std::to_string(kProfileDigestLen) +
                                               "-byte digest, got " + std::to_string(cid.digest_len) + " bytes"));
  return {};
}

std::expected<void, CodecError> check_dag_cbor_cid(const Cid& cid) { return check_cid_profile(cid, Codec::DagCbor); }

std::expected<void, CodecError> check_raw_cid(const Cid& cid) { return check_cid_profile(cid, Codec::Raw); }

namespace {

std::expected<Cid, CodecError> parse_profile_cid(std::string_view text, Codec codec) {
  auto cid = Cid::from_text(text);
  // Keeps the parse error as the cause; a text that parses but misses the profile fails in the
  // next step instead.
  if (!cid) return std::unexpected(CodecError::invalid_cid(cid.error()));
  SORV_TRY(check_cid_profile(*cid, codec));
  return *cid;
}

}  // namespace

std::expected<Cid, CodecError> parse_dag_cbor_cid(std::string_view text) {
  return parse_profile_cid(text, Codec::DagCbor);
}

std::expected<Cid, CodecError> parse_raw_cid(std::string_view text) { return parse_profile_cid(text, Codec::Raw); }

CidHashKeys draw_cid_hash_keys() {
  std::random_device device;
  // Two 32-bit draws make one 64-bit key. Which call runs first is unspecified, which does not
  // matter for random halves.
  auto draw = [&device] { return (static_cast<std::uint64_t>(device()) << 32) | device(); };
  // New keys in each process change the hash values from run to run, so they must not be stored or
  // relied on for iteration order.
  return {draw(), draw()};
}

}  // namespace sorv::ipld
