// Projections: the bounded view of a transcript that one model request was
// rendered from, and the field readers that the other session records share
// (optional Cids, Cid sets, projection entries, whole-record strict decoding).
//
// Wire format, maps in canonical key order:
//   Projection  a5 "field" text  "schema" u32  "entries" [Entry..]
//                  "renderer" text  "template" raw-Cid
//   Entry       a4 "role" text  "span" {end, start}  "event" Cid  "source" raw-Cid
// `entries` keeps the projection's own order. Cids are dag-cbor profile unless
// marked raw; writers write any Cid, readers check profiles.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/cbor.hpp"
#include "frame/cid.hpp"
#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "frame/fields.hpp"
#include "frame/records.hpp"
#include "frame/strict_read.hpp"

namespace sorv::journal {

// One projected occurrence.
struct Entry {
  frame::Cid event;   // the occurrence's event node
  frame::Cid source;  // raw: the material the message text comes from
  std::string role;   // the message's "role"
  frame::Span span;   // its byte range in `source`
  friend bool operator==(const Entry&, const Entry&) = default;
};
inline constexpr std::array<std::string_view, 4> kEntryFields = {"event", "source", "role", "span"};

struct Projection {
  std::uint32_t schema = 1;
  std::string renderer;  // e.g. "json-messages-v1"
  std::string field;     // request body member receiving the messages
  frame::Cid template_;  // raw: the request body with `field` set to []
  std::vector<Entry> entries;
  friend bool operator==(const Projection&, const Projection&) = default;
};
inline constexpr std::array<std::string_view, 5> kProjectionFields = {"schema", "renderer", "field", "template",
                                                                      "entries"};

// ---------------------------------------------------------------------------
// Writers, hasher, store.

void write_entry(frame::Bytes& out, const Entry& entry);
void write_projection_entries(frame::Bytes& out, std::span<const Entry> entries);
void write_projection(frame::Bytes& out, const Projection& projection);
std::expected<frame::Bytes, frame::CodecError> encode_projection(const Projection& projection);
// The dag-cbor Cid of the canonical bytes; no check, nothing stored.
std::expected<frame::Cid, frame::CodecError> projection_cid(const Projection& projection);
std::expected<frame::Cid, frame::StoreError> put_projection(frame::ContentStore& store, const Projection& projection);

// ---------------------------------------------------------------------------
// Readers. Each cursor reader reads one value strictly and leaves the cursor
// after it; failures are CodecError Decode.

std::expected<Entry, frame::CodecError> read_entry(frame::CborReader& in);
// A definite-length array of Entry maps, kept in array order. Storage grows
// with the elements actually read, never with the announced count.
std::expected<std::vector<Entry>, frame::CodecError> read_projection_entries(frame::CborReader& in);
std::expected<Projection, frame::CodecError> read_projection(frame::CborReader& in);
// Exactly one Projection and nothing after it.
std::expected<Projection, frame::CodecError> decode_projection(std::span<const std::uint8_t> bytes);
// Strict read by Cid: fetch, canonical check, decode, re-encoding identical.
std::expected<Projection, frame::StoreError> read_projection(frame::ContentStore& store, const frame::Cid& cid);

// ---------------------------------------------------------------------------
// Field helpers shared by the session records.

// Null (absent) or one dag-cbor profile link.
std::expected<std::optional<frame::Cid>, frame::CodecError> read_optional_cid(frame::CborReader& in);
// An array of dag-cbor profile links collected into a set; order and repeats
// are left for the caller's byte comparison.
using frame::read_cid_set;
// Null or the link: for fields whose absent value is written as null.
void write_optional_cid(frame::Bytes& out, const std::optional<frame::Cid>& cid);
// Null (absent) or text / an unsigned integer of any width.
std::expected<std::optional<std::string>, frame::CodecError> read_optional_text(frame::CborReader& in);
std::expected<std::optional<std::uint64_t>, frame::CodecError> read_optional_u64(frame::CborReader& in);

// A record map with optional fields: as frame::read_record_map (unknown and
// repeated keys refused at once), except that a field whose bit is set in
// `optional` may be absent; the first absent required field, in declaration
// order, is refused once the map has been read.
template <class ReadField>
std::expected<void, frame::CodecError> read_fields(frame::CborReader& in, std::span<const std::string_view> fields,
                                                   std::uint64_t optional, ReadField&& read_field) {
  auto count = in.read_map_head();
  if (!count) return std::unexpected(std::move(count.error()));
  std::uint64_t seen = 0;
  for (std::uint64_t entry = 0; entry < *count; ++entry) {
    auto key = in.read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != *key) ++i;
    if (i == fields.size()) return std::unexpected(frame::detail::unknown_field(*key, fields));
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return std::unexpected(frame::detail::duplicate_field(fields[i]));
    seen |= bit;
    if (auto read = read_field(i); !read) return read;
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!((seen | optional) & (std::uint64_t{1} << i))) return std::unexpected(frame::detail::missing_field(fields[i]));
  return {};
}

// The bit of field `index` in a read_fields `optional` mask.
constexpr std::uint64_t field_bit(std::size_t index) { return std::uint64_t{1} << index; }

// Growth bound for sequences whose count comes from the input.
inline constexpr std::size_t kReserveBound = 64;

// Whole-record decoding, and strict reads of bytes already in hand.
using frame::decode_whole;
using frame::strict_decode;

// Encode, then store_and_address; an encoding failure is Codec.
template <class Record, class Encode>
std::expected<frame::Cid, frame::StoreError> put_record(frame::ContentStore& store, const Record& record,
                                                        Encode&& encode) {
  auto bytes = encode(record);
  if (!bytes) return std::unexpected(frame::StoreError::from_codec(std::move(bytes.error())));
  return frame::store_and_address(store, *bytes);
}

// The dag-cbor Cid of `encode(record)`.
template <class Record, class Encode>
std::expected<frame::Cid, frame::CodecError> record_cid(const Record& record, Encode&& encode) {
  auto bytes = encode(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return frame::cid_of_bytes(frame::Codec::DagCbor, std::span<const std::uint8_t>(*bytes));
}

}  // namespace sorv::journal
