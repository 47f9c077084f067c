// Field readers and writers that the journal's record codecs share (journal
// nodes, projections, pins, request records, catalogs, decisions): one value
// at an ipld::CborReader, the reader left after it, every failure CodecError
// Decode. Record maps, arrays of records, whole-record and strict decoding
// are the frame's (strict_read.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "frame/errors.hpp"
#include "frame/fields.hpp"
#include "frame/strict_read.hpp"
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

namespace sorv::journal {

using frame::decode_whole;
using frame::read_cid_set;
using frame::strict_decode;

using Read = std::expected<void, ipld::CodecError>;

// A dag-cbor profile link / a text into `slot`.
inline Read link_into(ipld::CborReader& in, ipld::Cid& slot) {
  return frame::read_into(frame::read_cid(in, ipld::Codec::DagCbor), slot);
}
inline Read text_into(ipld::CborReader& in, std::string& slot) { return frame::read_into(in.read_text(), slot); }

// Null (absent), or the value `read(in)` gives, as a T.
template <class T, class ReadValue>
std::expected<std::optional<T>, ipld::CodecError> read_nullable(ipld::CborReader& in, ReadValue&& read) {
  if (in.next_is_null()) {
    if (auto null = in.read_null(); !null) return std::unexpected(std::move(null.error()));
    return std::optional<T>();
  }
  auto value = read(in);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(T(std::move(*value)));
}

// Null (absent) or one dag-cbor profile link / text / unsigned integer of any width.
inline std::expected<std::optional<ipld::Cid>, ipld::CodecError> read_optional_cid(ipld::CborReader& in) {
  return read_nullable<ipld::Cid>(in, [](ipld::CborReader& r) { return frame::read_cid(r, ipld::Codec::DagCbor); });
}
inline std::expected<std::optional<std::string>, ipld::CodecError> read_optional_text(ipld::CborReader& in) {
  return read_nullable<std::string>(in, [](ipld::CborReader& r) { return r.read_text(); });
}
inline std::expected<std::optional<std::uint64_t>, ipld::CodecError> read_optional_u64(ipld::CborReader& in) {
  return read_nullable<std::uint64_t>(in, [](ipld::CborReader& r) { return r.read_u64(); });
}

inline Read optional_link_into(ipld::CborReader& in, std::optional<ipld::Cid>& slot) {
  return frame::read_into(read_optional_cid(in), slot);
}

// Null or the link: for fields whose absent value is written as null.
inline void write_optional_cid(ipld::Bytes& out, const std::optional<ipld::Cid>& cid) {
  if (cid)
    ipld::write_link(out, *cid);
  else
    ipld::write_null(out);
}

}  // namespace sorv::journal
