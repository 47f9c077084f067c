/*
 * Turns pin snapshots into canonical CBOR and reads them back strictly. The encoding from
 * write_pins feeds encode_pins_record, which in turn supplies pins_cid and put_pins. Reading
 * builds on the cursor overload of read_pins: decode_pins adds the end-of-input check, and the
 * store overload adds the checks by Cid and re-encodes the result.
 */
#include "journal/pins.hpp"

#include <utility>

#include "base/expected.hpp"
#include "frame/records.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using ipld::Bytes;
using ipld::CborReader;
using ipld::Cid;
using ipld::CodecError;

namespace {

// The kinds in the canonical order of their names (length, then bytes).
constexpr std::array<PinKind, 6> kPinKindWireOrder = {
    PinKind::Objective,      PinKind::ObservedFacts,    PinKind::LatestOperator,
    PinKind::SelectedTarget, PinKind::LiveToolExchange, PinKind::SystemConstraint,
};

}  // namespace

// The entries map is written and read by hand (a map keyed by kind name, in
// canonical key order); Pins's declaration finds these by argument-dependent
// lookup.
void write_field_value(Bytes& out, const std::map<PinKind, Cid>& entries) {
  // The head promises entries.size() pairs before any is written, so each PinKind must appear in
  // kPinKindWireOrder; a kind missing there would be skipped and leave the map short. Iterating
  // the std::map instead would put SelectedTarget (14 letters) before ObservedFacts (13).
  ipld::write_map_head(out, entries.size());
  for (PinKind kind : kPinKindWireOrder) {
    auto it = entries.find(kind);
    if (it == entries.end()) continue;
    ipld::write_text(out, name_of(kind));
    ipld::write_link(out, it->second);
  }
}

Read read_field_value(CborReader& in, std::map<PinKind, Cid>& entries) {
  const std::uint64_t count = SORV_TRY(in.read_map_head());
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view key = SORV_TRY(in.read_key());
    const std::size_t index = SORV_TRY(frame::recognise_variant(key, enum_names<PinKind>()));
    // The cast relies on EnumNames listing the names in declaration order: index 2 is
    // ObservedFacts in both.
    const auto kind = static_cast<PinKind>(index);
    // Needed because emplace would silently keep the first Cid of a repeated kind.
    if (entries.contains(kind))
      return std::unexpected(CborReader::refuse("duplicate map key `" + std::string(key) + "`"));
    entries.emplace(kind, SORV_TRY(frame::read_cid(in, ipld::Codec::DagCbor)));
  }
  return {};
}

void write_pins(Bytes& out, const Pins& pins) { frame::write_declared(out, pins, frame::WriteFrameValue{}); }

std::expected<Bytes, CodecError> encode_pins_record(const Pins& pins) { return frame::encode_with(pins, write_pins); }

std::expected<Cid, CodecError> pins_cid(const Pins& pins) { return frame::address_encoded(encode_pins_record(pins)); }

std::expected<Pins, CodecError> read_pins(CborReader& in) { return frame::read_frame_record<Pins>(in); }

std::expected<Pins, CodecError> decode_pins(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_pins(in); });
}

std::expected<Pins, frame::StoreError> read_pins(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(
      store, cid, [](std::span<const std::uint8_t> b) { return decode_pins(b); },
      [](const Pins& p) { return encode_pins_record(p); });
}

std::expected<Cid, frame::StoreError> put_pins(frame::ContentStore& store, const Pins& pins) {
  return frame::put_encoded(store, encode_pins_record(pins));
}

}  // namespace sorv::journal
