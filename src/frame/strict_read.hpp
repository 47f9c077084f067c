// Strict reading of frame records: typed decoders over canonical bytes, and
// reads by Cid that accept a block only when it is exactly what the canonical
// writer (records.hpp) produces for the record it decodes to.
//
// A read by Cid runs these checks in this order, stopping at the first
// failure (StrictRead.CanonicalCheckComesBeforeDecoding pins the order):
//   - fetch_block: the block filed under the Cid must hash to it;
//   - check_canonical: one canonical DAG-CBOR item, nothing after it;
//   - the typed decode;
//   - re-encode the record with its writer;
//   - compare with the fetched bytes, length then bytes: TypedReadMismatch
//     naming the requested Cid.
// A CodecError of the canonical check, the decode or the re-encoding is
// returned as StoreError Codec.
//
// The typed decoders refuse, as CodecError Decode in the Msg("...") form:
// unknown keys (except in a node map, whose other values are skipped whole),
// repeated keys, absent fields (first in declaration order), unknown names,
// and Cids outside their field's profile. Forms the decoder lets through but
// the writer never produces (an extra node key, a repeated or unsorted Cid in
// a set, a unit variant written as a map) fail the comparison with the
// writer's bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/declared.hpp"
#include "base/expected.hpp"
#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "frame/fields.hpp"
#include "frame/records.hpp"
#include "ipld/cbor.hpp"

namespace sorv::frame {

// ---------------------------------------------------------------------------
// Building blocks shared by record readers.

// The bit of field `index` (declaration order) in MapRules::optional.
constexpr std::uint64_t field_bit(std::size_t index) { return std::uint64_t{1} << index; }

// What read_record_map allows besides the record's keys, each once.
struct MapRules {
  std::uint64_t optional = 0;  // field_bit()s of the fields that may be absent
  bool skip_unknown = false;   // skip an unknown key's value (skip_nested) instead of refusing the key
};

// One record map. For each entry, recognises the key among `fields`
// (declaration order, at most 64) and calls read_field(index) with `in` at the
// value. An unknown key is refused unless `rules` skip it; a repeated key is
// refused; after the last entry, so is the first absent field that is not
// optional. Takes no level of the nesting budget itself.
template <class ReadField>
std::expected<void, ipld::CodecError> read_record_map(ipld::CborReader& in, std::span<const std::string_view> fields,
                                                      ReadField&& read_field, MapRules rules = {});

// A Record read as one map by read_record_map, read_field(record, index)
// reading each value into the record.
template <class Record, class ReadField>
std::expected<Record, ipld::CodecError> read_record(ipld::CborReader& in, std::span<const std::string_view> fields,
                                                    ReadField&& read_field, MapRules rules = {});

// A declared record (base/declared.hpp) as one map, read by read_record_map over
// its keys: read_value(member, field) reads each value present into its
// member; optional members may be absent, as may the fields `rules` allow.
template <class Record, class ReadValue>
std::expected<void, ipld::CodecError> read_declared_into(ipld::CborReader& in, Record& record, ReadValue&& read_value,
                                                         MapRules rules = {});
template <class Record, class ReadValue>
std::expected<Record, ipld::CodecError> read_declared(ipld::CborReader& in, ReadValue&& read_value,
                                                      MapRules rules = {});

// Moves a value just read into `slot`, or passes its error on:
//   return read_into(in.read_u64(), body.seq);
template <class T, class Slot>
std::expected<void, ipld::CodecError> read_into(std::expected<T, ipld::CodecError> value, Slot& slot);

// The index of `name` in `names`, or the unknown-variant refusal listing them.
std::expected<std::size_t, ipld::CodecError> recognise_variant(std::string_view name,
                                                               std::span<const std::string_view> names);

// The name of an enumeration value: its text, or the key of a one-entry map
// (the form of a value with content), which leaves `in` at the content.
// Anything else is refused as the text that was expected.
struct VariantName {
  std::size_t index = 0;
  bool has_content = false;
};
std::expected<VariantName, ipld::CodecError> read_variant_name(ipld::CborReader& in,
                                                               std::span<const std::string_view> names);

// An enumeration value without content: its name as text (the canonical
// form) or a one-entry map {name: null}; gives the name's index in `names`.
std::expected<std::size_t, ipld::CodecError> read_unit_variant(ipld::CborReader& in,
                                                               std::span<const std::string_view> names);
// The same into an enumeration whose values are the indexes in `names`.
template <class Enum>
std::expected<void, ipld::CodecError> read_unit_variant_into(ipld::CborReader& in,
                                                             std::span<const std::string_view> names, Enum& slot);

std::expected<EventKind, ipld::CodecError> read_event_kind(ipld::CborReader& in);

// A definite-length array of values read by `read_one(in)`, giving
// std::expected<T, CodecError>, kept in array order. Room for at most
// kReservedElements is made up front: past that, storage grows with what the
// input really holds, not with the count it announces.
inline constexpr std::uint64_t kReservedElements = 64;
template <class T, class ReadOne>
std::expected<std::vector<T>, ipld::CodecError> read_array(ipld::CborReader& in, ReadOne&& read_one);

// The values of frame record fields, by member type (and, for links, the
// field's profile), for read_declared.
struct ReadFrameValue {
  ipld::CborReader& in;

  template <class F>
  std::expected<void, ipld::CodecError> operator()(ipld::Cid& cid, const F&) const {
    constexpr ipld::Codec codec =
        std::is_same_v<typename F::form, base::AsRawLink> ? ipld::Codec::Raw : ipld::Codec::DagCbor;
    return read_into(read_cid(in, codec), cid);
  }
  std::expected<void, ipld::CodecError> operator()(CidSet& cids, const auto&) const {
    return read_into(read_cid_set(in), cids);
  }
  std::expected<void, ipld::CodecError> operator()(std::vector<ipld::Cid>& cids, const auto&) const {
    return read_into(read_cid_seq(in), cids);
  }
  std::expected<void, ipld::CodecError> operator()(std::uint64_t& n, const auto&) const {
    return read_into(in.read_u64(), n);
  }
  std::expected<void, ipld::CodecError> operator()(std::uint32_t& n, const auto&) const {
    return read_into(in.read_u32(), n);
  }
  std::expected<void, ipld::CodecError> operator()(std::string& text, const auto&) const {
    return read_into(in.read_text(), text);
  }
  std::expected<void, ipld::CodecError> operator()(bool& flag, const auto&) const {
    return read_into(in.read_bool(), flag);
  }
  template <base::NamedEnum E>
  std::expected<void, ipld::CodecError> operator()(E& value, const auto&) const {
    return read_unit_variant_into(in, enum_names<E>(), value);
  }
  std::expected<void, ipld::CodecError> operator()(EventKind& kind, const auto&) const {
    return read_into(read_event_kind(in), kind);
  }
  // A type with a codec of its own: read_field_value(in, value), found by
  // argument-dependent lookup.
  template <class T>
    requires requires(ipld::CborReader& in, T& value) { read_field_value(in, value); }
  std::expected<void, ipld::CodecError> operator()(T& value, const auto&) const {
    return read_field_value(in, value);
  }
  // A record inside a record.
  template <base::Declared R>
  std::expected<void, ipld::CodecError> operator()(R& record, const auto&) const {
    return read_declared_into(in, record, *this);
  }
  // Null is absent.
  template <class T>
  std::expected<void, ipld::CodecError> operator()(std::optional<T>& value, const auto& field) const {
    if (in.next_is_null()) {
      value.reset();
      return in.read_null();
    }
    return (*this)(value.emplace(), field);
  }
  template <base::Declared R>
  std::expected<void, ipld::CodecError> operator()(std::vector<R>& records, const auto&) const {
    return read_into(read_array<R>(in, [](ipld::CborReader& r) { return read_declared<R>(r, ReadFrameValue{r}); }),
                     records);
  }
};

// A frame record, every field by ReadFrameValue.
template <base::Declared Record>
std::expected<Record, ipld::CodecError> read_frame_record(ipld::CborReader& in) {
  return read_declared<Record>(in, ReadFrameValue{in});
}

// A node map whose payload is read by `read_payload(in)`, giving
// std::expected<Payload, CodecError>; parents are a dag-cbor CidSet. Other
// keys are skipped with their values; the map itself takes no level of the
// nesting budget.
template <class Payload, class ReadPayload>
std::expected<MerkleNode<Payload>, ipld::CodecError> read_node(ipld::CborReader& in, ReadPayload&& read_payload);

// `read(in)` over all of `bytes`: one record, nothing after it (TrailingData).
template <class Read>
auto decode_whole(std::span<const std::uint8_t> bytes, Read&& read)
    -> decltype(read(std::declval<ipld::CborReader&>()));

// ---------------------------------------------------------------------------
// Typed decoders over bytes: one record, nothing after it (TrailingData).

std::expected<EventNode, ipld::CodecError> decode_event_node(std::span<const std::uint8_t> bytes);
std::expected<RootEvent, ipld::CodecError> decode_root_event(std::span<const std::uint8_t> bytes);
std::expected<RetrievalNode, ipld::CodecError> read_retrieval_node(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------
// Reads by Cid.

// The block filed under `cid`, proven to hash to it and to be canonical.
std::expected<ipld::Bytes, StoreError> fetch_canonical(ContentStore& store, const ipld::Cid& cid);
// `reencoded`, the decoded record written again by its writer, must equal
// `fetched`.
std::expected<void, StoreError> check_reencoding(std::span<const std::uint8_t> fetched,
                                                 const std::expected<ipld::Bytes, ipld::CodecError>& reencoded,
                                                 const ipld::Cid& cid);

// The five steps with `decode(bytes)` -> expected<Record, CodecError> and
// `encode(record)` -> expected<Bytes, CodecError>.
template <class Decode, class Encode>
auto strict_read(ContentStore& store, const ipld::Cid& cid, Decode&& decode, Encode&& encode)
    -> std::expected<typename decltype(decode(std::span<const std::uint8_t>()))::value_type, StoreError>;

std::expected<EventNode, StoreError> read_event_node(ContentStore& store, const ipld::Cid& cid);
std::expected<RootEvent, StoreError> read_root_event(ContentStore& store, const ipld::Cid& cid);
std::expected<RetrievalNode, StoreError> read_retrieval_node(ContentStore& store, const ipld::Cid& cid);

// The checks of steps 2 to 5 on bytes already in hand: check_canonical,
// `decode(bytes)`, then `encode(record)` must give `bytes` back, else
// TypedRoundTrip. Gives decode's result type.
template <class Decode, class Encode>
auto strict_decode(std::span<const std::uint8_t> bytes, Decode&& decode, Encode&& encode) -> decltype(decode(bytes));

// ---------------------------------------------------------------------------
// Template definitions.

namespace detail {
ipld::CodecError missing_field(std::string_view field);
ipld::CodecError unknown_field(std::string_view key, std::span<const std::string_view> fields);
ipld::CodecError duplicate_field(std::string_view field);
}  // namespace detail

template <class ReadField>
std::expected<void, ipld::CodecError> read_record_map(ipld::CborReader& in, std::span<const std::string_view> fields,
                                                      ReadField&& read_field, MapRules rules) {
  const std::uint64_t count = SORV_TRY(in.read_map_head());
  std::uint64_t seen = 0;
  for (std::uint64_t entry = 0; entry < count; ++entry) {
    const auto key = SORV_TRY(in.read_key());
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != key) ++i;
    if (i == fields.size()) {
      if (!rules.skip_unknown) return std::unexpected(detail::unknown_field(key, fields));
      SORV_TRY(in.skip_nested());
      continue;
    }
    if (seen & field_bit(i)) return std::unexpected(detail::duplicate_field(fields[i]));
    seen |= field_bit(i);
    SORV_TRY(read_field(i));
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!((seen | rules.optional) & field_bit(i))) return std::unexpected(detail::missing_field(fields[i]));
  return {};
}

template <class Record, class ReadField>
std::expected<Record, ipld::CodecError> read_record(ipld::CborReader& in, std::span<const std::string_view> fields,
                                                    ReadField&& read_field, MapRules rules) {
  Record record;
  SORV_TRY(read_record_map(in, fields, [&](std::size_t field) { return read_field(record, field); }, rules));
  return record;
}

template <class Record, class ReadValue>
std::expected<void, ipld::CodecError> read_declared_into(ipld::CborReader& in, Record& record, ReadValue&& read_value,
                                                         MapRules rules) {
  rules.optional |= base::optional_fields<Record>;
  return read_record_map(
      in, base::field_names<Record>, [&](std::size_t field) { return base::visit_field(record, field, read_value); },
      rules);
}

template <class Record, class ReadValue>
std::expected<Record, ipld::CodecError> read_declared(ipld::CborReader& in, ReadValue&& read_value, MapRules rules) {
  Record record;
  SORV_TRY(read_declared_into(in, record, read_value, rules));
  return record;
}

template <class T, class Slot>
std::expected<void, ipld::CodecError> read_into(std::expected<T, ipld::CodecError> value, Slot& slot) {
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

template <class Enum>
std::expected<void, ipld::CodecError> read_unit_variant_into(ipld::CborReader& in,
                                                             std::span<const std::string_view> names, Enum& slot) {
  slot = static_cast<Enum>(SORV_TRY(read_unit_variant(in, names)));
  return {};
}

template <class T, class ReadOne>
std::expected<std::vector<T>, ipld::CodecError> read_array(ipld::CborReader& in, ReadOne&& read_one) {
  const std::uint64_t count = SORV_TRY(in.read_array_head());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(std::min(count, kReservedElements)));
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(SORV_TRY(read_one(in)));
  return out;
}

template <class Payload, class ReadPayload>
std::expected<MerkleNode<Payload>, ipld::CodecError> read_node(ipld::CborReader& in, ReadPayload&& read_payload) {
  MerkleNode<Payload> node;
  SORV_TRY(read_declared_into(in, node,
                              [&]<class M>(M& member, const auto&) {
                                if constexpr (std::is_same_v<M, CidSet>) return read_into(read_cid_set(in), member);
                                else return read_into(read_payload(in), member);
                              },
                              {.skip_unknown = true}));
  return node;
}

template <class Read>
auto decode_whole(std::span<const std::uint8_t> bytes, Read&& read)
    -> decltype(read(std::declval<ipld::CborReader&>())) {
  ipld::CborReader in(bytes);
  auto record = read(in);
  if (!record) return record;
  SORV_TRY(in.finish());
  return record;
}

template <class Decode, class Encode>
auto strict_read(ContentStore& store, const ipld::Cid& cid, Decode&& decode, Encode&& encode)
    -> std::expected<typename decltype(decode(std::span<const std::uint8_t>()))::value_type, StoreError> {
  const ipld::Bytes bytes = SORV_TRY(fetch_canonical(store, cid));
  auto record = decode(std::span<const std::uint8_t>(bytes));
  if (!record) return std::unexpected(StoreError::from_codec(std::move(record.error())));
  SORV_TRY(check_reencoding(bytes, encode(*record), cid));
  return std::move(*record);
}

template <class Decode, class Encode>
auto strict_decode(std::span<const std::uint8_t> bytes, Decode&& decode, Encode&& encode) -> decltype(decode(bytes)) {
  SORV_TRY(ipld::check_canonical(bytes));
  auto record = decode(bytes);
  if (!record) return record;
  const ipld::Bytes again = SORV_TRY(encode(*record));
  if (again.size() != bytes.size() || !std::equal(bytes.begin(), bytes.end(), again.begin()))
    return std::unexpected(ipld::CodecError::typed_round_trip());
  return record;
}

}  // namespace sorv::frame
