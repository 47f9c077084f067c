// Semantic pin snapshots: an objective text and, for each pin kind, at most
// one pinned event node. A snapshot travels inline in a journal record (write
// it with write_pins into that record's map entry, read it back with the
// cursor overload of read_pins) and other records name it by pins_cid.
//
// Wire format, a map of 2 entries in canonical key order:
//   a2 67 "entries" {kind-name: Cid, ...} 69 "objective" text
// `entries` holds one entry per pinned kind (possibly none), keys in canonical
// order: Objective, ObservedFacts, LatestOperator, SelectedTarget,
// LiveToolExchange, SystemConstraint. Every value is a dag-cbor profile Cid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/declared.hpp"
#include "base/enum_names.hpp"
#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

namespace sorv::journal {

// Declaration order: the iteration order of Pins::entries and the order in
// which refusals list the names.
enum class PinKind : std::uint8_t {
  Objective,
  SelectedTarget,
  ObservedFacts,
  LatestOperator,
  SystemConstraint,
  LiveToolExchange,
};

using base::enum_names;
using base::name_of;

}  // namespace sorv::journal

template <>
struct sorv::base::EnumNames<sorv::journal::PinKind> {
  static constexpr std::string_view names[] = {"Objective",      "SelectedTarget",   "ObservedFacts",
                                               "LatestOperator", "SystemConstraint", "LiveToolExchange"};
};

namespace sorv::journal {

struct Pins {
  std::string objective;                  // UTF-8
  std::map<PinKind, ipld::Cid> entries;  // pinned kinds only; dag-cbor Cids of event nodes
  friend bool operator==(const Pins&, const Pins&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Pins::objective>("objective"), base::field<&Pins::entries>("entries")};
};

// Appends exactly one canonical map. Writes any Cid it is given; readers check
// profiles.
void write_pins(ipld::Bytes& out, const Pins& pins);

// The canonical bytes of a snapshot; its dag-cbor Cid (no canonical check,
// nothing stored).
std::expected<ipld::Bytes, ipld::CodecError> encode_pins_record(const Pins& pins);
std::expected<ipld::Cid, ipld::CodecError> pins_cid(const Pins& pins);

// One Pins map at the cursor, strictly: unknown, repeated and missing fields,
// unknown kind names, repeated kinds and Cids outside the dag-cbor profile are
// refused as CodecError Decode. Leaves the cursor after the map.
std::expected<Pins, ipld::CodecError> read_pins(ipld::CborReader& in);

// Exactly one Pins map and nothing after it (no canonical check).
std::expected<Pins, ipld::CodecError> decode_pins(std::span<const std::uint8_t> bytes);

// Strict read by Cid: fetch and verify, canonical check, typed decode,
// re-encoding equal to the block (else TypedReadMismatch).
std::expected<Pins, frame::StoreError> read_pins(frame::ContentStore& store, const ipld::Cid& cid);

// Publishes a snapshot as a block of its own; returns pins_cid of it.
std::expected<ipld::Cid, frame::StoreError> put_pins(frame::ContentStore& store, const Pins& pins);

}  // namespace sorv::journal
