// Projections: the bounded view of a transcript that one model request was
// rendered from, and its entries, which catalogs hold too.
//
// Wire format, maps in canonical key order:
//   Projection  a5 "field" text  "schema" u32  "entries" [Entry..]
//                  "renderer" text  "template" raw-Cid
//   Entry       a4 "role" text  "span" {end, start}  "event" Cid  "source" raw-Cid
// `entries` keeps the projection's own order. Cids are dag-cbor profile unless
// marked raw; writers write any Cid, readers check profiles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/declared.hpp"
#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "frame/fields.hpp"
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

namespace sorv::journal {

// One projected occurrence.
struct Entry {
  ipld::Cid event;   // the occurrence's event node
  ipld::Cid source;  // raw: the material the message text comes from
  std::string role;   // the message's "role"
  frame::Span span;   // its byte range in `source`
  friend bool operator==(const Entry&, const Entry&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Entry::event>("event"), base::field<&Entry::source, base::AsRawLink>("source"),
                 base::field<&Entry::role>("role"), base::field<&Entry::span>("span")};
};

struct Projection {
  std::uint32_t schema = 1;
  std::string renderer;  // e.g. "json-messages-v1"
  std::string field;     // request body member receiving the messages
  ipld::Cid template_;  // raw: the request body with `field` set to []
  std::vector<Entry> entries;
  friend bool operator==(const Projection&, const Projection&) = default;

  static constexpr auto kFields = std::tuple{
      base::field<&Projection::schema>("schema"), base::field<&Projection::renderer>("renderer"),
      base::field<&Projection::field>("field"), base::field<&Projection::template_, base::AsRawLink>("template"),
      base::field<&Projection::entries>("entries")};
};

// ---------------------------------------------------------------------------
// Writers, hasher, store.

void write_entry(ipld::Bytes& out, const Entry& entry);
void write_projection_entries(ipld::Bytes& out, std::span<const Entry> entries);
void write_projection(ipld::Bytes& out, const Projection& projection);
std::expected<ipld::Bytes, ipld::CodecError> encode_projection(const Projection& projection);
// The dag-cbor Cid of the canonical bytes; no check, nothing stored.
std::expected<ipld::Cid, ipld::CodecError> projection_cid(const Projection& projection);
std::expected<ipld::Cid, frame::StoreError> put_projection(frame::ContentStore& store, const Projection& projection);

// ---------------------------------------------------------------------------
// Readers. Each cursor reader reads one value strictly and leaves the cursor
// after it; failures are CodecError Decode.

std::expected<Entry, ipld::CodecError> read_entry(ipld::CborReader& in);
// A definite-length array of Entry maps, kept in array order. Storage grows
// with the elements actually read, never with the announced count.
std::expected<std::vector<Entry>, ipld::CodecError> read_projection_entries(ipld::CborReader& in);
std::expected<Projection, ipld::CodecError> read_projection(ipld::CborReader& in);
// Exactly one Projection and nothing after it.
std::expected<Projection, ipld::CodecError> decode_projection(std::span<const std::uint8_t> bytes);
// Strict read by Cid: fetch, canonical check, decode, re-encoding identical.
std::expected<Projection, frame::StoreError> read_projection(frame::ContentStore& store, const ipld::Cid& cid);

}  // namespace sorv::journal
