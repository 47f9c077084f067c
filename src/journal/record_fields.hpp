// Field readers that the journal's hand-written codecs share (journal nodes,
// pins): one value at an ipld::CborReader, the reader left after it, every
// failure CodecError Decode. Declared records, record maps, arrays of
// records, whole-record and strict decoding are the frame's (strict_read.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/expected.hpp"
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
    SORV_TRY(in.read_null());
    return std::optional<T>();
  }
  return std::optional<T>(T(SORV_TRY(read(in))));
}

// Null (absent) or one dag-cbor profile link.
inline std::expected<std::optional<ipld::Cid>, ipld::CodecError> read_optional_cid(ipld::CborReader& in) {
  return read_nullable<ipld::Cid>(in, [](ipld::CborReader& r) { return frame::read_cid(r, ipld::Codec::DagCbor); });
}

}  // namespace sorv::journal
