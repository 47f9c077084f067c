// Strict reading of frame records: typed decoders over canonical bytes, and
// reads by Cid that accept a block only when it is exactly what the canonical
// writer (records.hpp) produces for the record it decodes to.
//
// A read by Cid runs, stopping at the first failure:
//   1. fetch_block: the block filed under the Cid must hash to it;
//   2. check_canonical: one canonical DAG-CBOR item, nothing after it;
//   3. the typed decode;
//   4. re-encode the record with its writer;
//   5. compare with the fetched bytes, length then bytes: TypedReadMismatch
//      naming the requested Cid.
// A CodecError of steps 2-4 is returned as StoreError Codec.
//
// The typed decoders refuse, as CodecError Decode in the Msg("...") form:
// unknown keys (except in a node map, whose other values are skipped whole),
// repeated keys, absent fields (first in declaration order), unknown names,
// and Cids outside their field's profile. Forms the decoder lets through but
// the writer never produces (an extra node key, a repeated or unsorted Cid in
// a set, a unit variant written as a map) fail the comparison of step 5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "frame/cbor.hpp"
#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "frame/records.hpp"

namespace sorv::frame {

// ---------------------------------------------------------------------------
// Building blocks shared by record readers.

// One record map. For each entry, recognises the key among `fields`
// (declaration order, at most 64) and calls read_field(index) with `in` at the
// value. An unknown key is refused, or its value skipped when `skip_unknown`
// (the value then lies at `value_level` for the depth limit). A repeated key
// is refused; after the last entry, so is the first absent field.
template <class ReadField>
std::expected<void, CodecError> read_record_map(CborReader& in, std::span<const std::string_view> fields,
                                                ReadField&& read_field, bool skip_unknown = false,
                                                unsigned value_level = 2);

// An enumeration value without content: its name as text (the canonical
// form) or a one-entry map {name: null}; gives the name's index in `names`.
std::expected<std::size_t, CodecError> read_unit_variant(CborReader& in, std::span<const std::string_view> names);

std::expected<EventKind, CodecError> read_event_kind(CborReader& in);

// A node map whose payload is read by `read_payload(in)`, giving
// std::expected<Payload, CodecError>; parents are a dag-cbor CidSet.
template <class Payload, class ReadPayload>
std::expected<MerkleNode<Payload>, CodecError> read_node(CborReader& in, ReadPayload&& read_payload);

// ---------------------------------------------------------------------------
// Typed decoders over bytes: one record, nothing after it (TrailingData).

std::expected<EventNode, CodecError> decode_event_node(std::span<const std::uint8_t> bytes);
std::expected<RootEvent, CodecError> decode_root_event(std::span<const std::uint8_t> bytes);
std::expected<RetrievalNode, CodecError> read_retrieval_node(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------
// Reads by Cid.

// Steps 1 and 2: the fetched block, proven to be canonical.
std::expected<Bytes, StoreError> fetch_canonical(ContentStore& store, const Cid& cid);
// Step 5: `reencoded` (step 4's result) must equal `fetched`.
std::expected<void, StoreError> check_reencoding(std::span<const std::uint8_t> fetched,
                                                 const std::expected<Bytes, CodecError>& reencoded,
                                                 const Cid& cid);

// The five steps with `decode(bytes)` -> expected<Record, CodecError> and
// `encode(record)` -> expected<Bytes, CodecError>.
template <class Decode, class Encode>
auto strict_read(ContentStore& store, const Cid& cid, Decode&& decode, Encode&& encode)
    -> std::expected<typename decltype(decode(std::span<const std::uint8_t>()))::value_type, StoreError>;

std::expected<EventNode, StoreError> read_event_node(ContentStore& store, const Cid& cid);
std::expected<RootEvent, StoreError> read_root_event(ContentStore& store, const Cid& cid);
std::expected<RetrievalNode, StoreError> read_retrieval_node(ContentStore& store, const Cid& cid);

// ---------------------------------------------------------------------------
// Template definitions.

namespace detail {
CodecError missing_field(std::string_view field);
CodecError unknown_field(std::string_view key, std::span<const std::string_view> fields);
CodecError duplicate_field(std::string_view field);
}  // namespace detail

template <class ReadField>
std::expected<void, CodecError> read_record_map(CborReader& in, std::span<const std::string_view> fields,
                                                ReadField&& read_field, bool skip_unknown,
                                                unsigned value_level) {
  auto count = in.read_map_head();
  if (!count) return std::unexpected(std::move(count.error()));
  std::uint64_t seen = 0;
  for (std::uint64_t entry = 0; entry < *count; ++entry) {
    auto key = in.read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != *key) ++i;
    if (i == fields.size()) {
      if (!skip_unknown) return std::unexpected(detail::unknown_field(*key, fields));
      if (auto skipped = in.skip_value(value_level); !skipped) return skipped;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return std::unexpected(detail::duplicate_field(fields[i]));
    seen |= bit;
    if (auto read = read_field(i); !read) return read;
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!(seen & (std::uint64_t{1} << i))) return std::unexpected(detail::missing_field(fields[i]));
  return {};
}

template <class Payload, class ReadPayload>
std::expected<MerkleNode<Payload>, CodecError> read_node(CborReader& in, ReadPayload&& read_payload) {
  MerkleNode<Payload> node;
  auto done = read_record_map(
      in, kMerkleNodeFields,
      [&](std::size_t field) -> std::expected<void, CodecError> {
        if (field == 0) {
          auto payload = read_payload(in);
          if (!payload) return std::unexpected(std::move(payload.error()));
          node.payload = std::move(*payload);
        } else {
          auto parents = read_cid_set(in);
          if (!parents) return std::unexpected(std::move(parents.error()));
          node.parents = std::move(*parents);
        }
        return {};
      },
      /*skip_unknown=*/true);
  if (!done) return std::unexpected(std::move(done.error()));
  return node;
}

template <class Decode, class Encode>
auto strict_read(ContentStore& store, const Cid& cid, Decode&& decode, Encode&& encode)
    -> std::expected<typename decltype(decode(std::span<const std::uint8_t>()))::value_type, StoreError> {
  auto bytes = fetch_canonical(store, cid);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = decode(std::span<const std::uint8_t>(*bytes));
  if (!record) return std::unexpected(StoreError::from_codec(std::move(record.error())));
  if (auto same = check_reencoding(*bytes, encode(*record), cid); !same)
    return std::unexpected(std::move(same.error()));
  return std::move(*record);
}

}  // namespace sorv::frame
