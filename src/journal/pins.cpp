#include "journal/pins.hpp"

#include <utility>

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
    PinKind::Objective,        PinKind::ObservedFacts,   PinKind::LatestOperator,
    PinKind::SelectedTarget,   PinKind::LiveToolExchange, PinKind::SystemConstraint,
};

Read read_pin_entries(CborReader& in, std::map<PinKind, Cid>& entries) {
  auto count = in.read_map_head();
  if (!count) return std::unexpected(std::move(count.error()));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = in.read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto index = frame::recognise_variant(*key, kPinKindNames);
    if (!index) return std::unexpected(std::move(index.error()));
    const auto kind = static_cast<PinKind>(*index);
    if (entries.contains(kind))
      return std::unexpected(CborReader::refuse("duplicate map key `" + std::string(*key) + "`"));
    auto cid = frame::read_cid(in, ipld::Codec::DagCbor);
    if (!cid) return std::unexpected(std::move(cid.error()));
    entries.emplace(kind, *cid);
  }
  return {};
}

}  // namespace

void write_pins(Bytes& out, const Pins& pins) {
  // "entries" (7 bytes) sorts before "objective" (9 bytes).
  ipld::write_map_head(out, 2);
  ipld::write_text(out, "entries");
  ipld::write_map_head(out, pins.entries.size());
  for (PinKind kind : kPinKindWireOrder) {
    auto it = pins.entries.find(kind);
    if (it == pins.entries.end()) continue;
    ipld::write_text(out, name_of(kind));
    ipld::write_link(out, it->second);
  }
  ipld::write_text(out, "objective");
  ipld::write_text(out, pins.objective);
}

std::expected<Bytes, CodecError> encode_pins_record(const Pins& pins) { return frame::encode_with(pins, write_pins); }

std::expected<Cid, CodecError> pins_cid(const Pins& pins) { return frame::address_encoded(encode_pins_record(pins)); }

std::expected<Pins, CodecError> read_pins(CborReader& in) {
  return frame::read_record<Pins>(in, kPinsFields, [&](Pins& pins, std::size_t field) -> Read {
    if (field == 0) return text_into(in, pins.objective);
    return read_pin_entries(in, pins.entries);
  });
}

std::expected<Pins, CodecError> decode_pins(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_pins(in); });
}

std::expected<Pins, frame::StoreError> read_pins(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, [](std::span<const std::uint8_t> b) { return decode_pins(b); },
                            [](const Pins& p) { return encode_pins_record(p); });
}

std::expected<Cid, frame::StoreError> put_pins(frame::ContentStore& store, const Pins& pins) {
  return frame::put_encoded(store, encode_pins_record(pins));
}

}  // namespace sorv::journal
