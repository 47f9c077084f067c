// Field readers and writers that the journal's record codecs share (journal
// nodes, projections, pins, request records, catalogs, decisions): one value
// at a frame::CborReader, the reader left after it, every failure CodecError
// Decode. Record maps, arrays of records, whole-record and strict decoding
// are the frame's (strict_read.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/expected.hpp"
#include "frame/cbor.hpp"
#include "frame/cid.hpp"
#include "frame/errors.hpp"
#include "frame/fields.hpp"
#include "frame/strict_read.hpp"

namespace sorv::journal {

using frame::decode_whole;
using frame::read_cid_set;
using frame::strict_decode;

using Read = std::expected<void, frame::CodecError>;

// A dag-cbor profile link / a text into `slot`.
inline Read link_into(frame::CborReader& in, frame::Cid& slot) {
  return frame::read_into(frame::read_cid(in, frame::Codec::DagCbor), slot);
}
inline Read text_into(frame::CborReader& in, std::string& slot) { return frame::read_into(in.read_text(), slot); }

// Null (absent), or the value `read(in)` gives, as a T.
template <class T, class ReadValue>
std::expected<std::optional<T>, frame::CodecError> read_nullable(frame::CborReader& in, ReadValue&& read) {
  if (in.next_is_null()) {
    SORV_TRY(in.read_null());
    return std::optional<T>();
  }
  return std::optional<T>(T(SORV_TRY(read(in))));
}

// Null (absent) or one dag-cbor profile link / text / unsigned integer of any width.
inline std::expected<std::optional<frame::Cid>, frame::CodecError> read_optional_cid(frame::CborReader& in) {
  return read_nullable<frame::Cid>(in, [](frame::CborReader& r) { return frame::read_cid(r, frame::Codec::DagCbor); });
}
inline std::expected<std::optional<std::string>, frame::CodecError> read_optional_text(frame::CborReader& in) {
  return read_nullable<std::string>(in, [](frame::CborReader& r) { return r.read_text(); });
}
inline std::expected<std::optional<std::uint64_t>, frame::CodecError> read_optional_u64(frame::CborReader& in) {
  return read_nullable<std::uint64_t>(in, [](frame::CborReader& r) { return r.read_u64(); });
}

inline Read optional_link_into(frame::CborReader& in, std::optional<frame::Cid>& slot) {
  return frame::read_into(read_optional_cid(in), slot);
}

// Null or the link: for fields whose absent value is written as null.
inline void write_optional_cid(frame::Bytes& out, const std::optional<frame::Cid>& cid) {
  if (cid)
    frame::write_link(out, *cid);
  else
    frame::write_null(out);
}

}  // namespace sorv::journal
