#include "frame/records.hpp"

#include "base/expected.hpp"

namespace sorv::frame {

void write_event_kind(Bytes& out, const EventKind& kind) {
  switch (kind.tag) {
    case EventKindTag::Verdict:
      write_map_head(out, 1);
      write_text(out, name_of(kind.tag));
      write_map_head(out, 1);
      write_text(out, kVerdictFields[0]);
      write_text(out, name_of(kind.verdict));
      return;
    case EventKindTag::Elision:
      write_map_head(out, 1);
      write_text(out, name_of(kind.tag));
      write_map_head(out, 1);
      write_text(out, kElisionFields[0]);
      write_link(out, kind.unit);
      return;
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Retrieval:
      write_text(out, name_of(kind.tag));
      return;
  }
}

void write_event_body(Bytes& out, const EventBody& body) { write_declared(out, body, WriteFrameValue{}); }
void write_root_event(Bytes& out, const RootEvent& root) { write_declared(out, root, WriteFrameValue{}); }
void write_derivation(Bytes& out, const Derivation& unit) { write_declared(out, unit, WriteFrameValue{}); }
void write_raw_unit(Bytes& out, const RawUnit& unit) { write_declared(out, unit, WriteFrameValue{}); }
void write_retrieval_part(Bytes& out, const RetrievalPart& part) { write_declared(out, part, WriteFrameValue{}); }
void write_retrieval_body(Bytes& out, const RetrievalBody& body) { write_declared(out, body, WriteFrameValue{}); }
void write_packet_body(Bytes& out, const PacketBody& body) { write_declared(out, body, WriteFrameValue{}); }

namespace {

// A profile Cid is 41 bytes on the wire; reserving for the links avoids most
// regrowth of the output buffer.
constexpr std::size_t kLinkSize = 41;

template <class Write>
auto payload_writer(const auto& payload, Write write) {
  return [&payload, write](Bytes& out) -> std::expected<void, CodecError> {
    write(out, payload);
    return {};
  };
}

}  // namespace

std::expected<Bytes, CodecError> encode_event_node(const EventNode& node) {
  Bytes out;
  out.reserve(160 + kLinkSize * (2 + node.parents.size() + node.payload.sources.size()));
  SORV_TRY(write_node(out, node.parents, payload_writer(node.payload, write_event_body)));
  return out;
}

std::expected<Bytes, CodecError> encode_unit_node(const PacketNode& node) {
  Bytes out;
  out.reserve(32 + kLinkSize * (node.parents.size() + node.payload.units.size()));
  SORV_TRY(write_node(out, node.parents, payload_writer(node.payload, write_packet_body)));
  return out;
}

std::expected<Bytes, CodecError> encode_retrieval_node(const RetrievalNode& node) {
  Bytes out;
  out.reserve(128 + kLinkSize * (2 + node.parents.size()) +
              (48 + 2 * kLinkSize) * node.payload.parts.size());
  SORV_TRY(write_node(out, node.parents, payload_writer(node.payload, write_retrieval_body)));
  return out;
}

std::expected<Bytes, CodecError> encode_derivation(const Derivation& unit) {
  return encode_with(unit, write_derivation, 64 + 3 * kLinkSize);
}

std::expected<Bytes, CodecError> encode_root_event(const RootEvent& root) {
  return encode_with(root, write_root_event, 48 + kLinkSize);
}

std::expected<Bytes, CodecError> encode_unit_wire(const RawUnit& unit) {
  return encode_with(unit, write_raw_unit, 96 + 3 * kLinkSize);
}

std::expected<Cid, CodecError> address_encoded(std::expected<Bytes, CodecError> bytes) {
  return cid_of_bytes(Codec::DagCbor, SORV_TRY(std::move(bytes)));
}

std::expected<Cid, StoreError> put_encoded(ContentStore& store, std::expected<Bytes, CodecError> bytes) {
  if (!bytes) return std::unexpected(StoreError::from_codec(std::move(bytes.error())));
  return store_and_address(store, *bytes);
}

std::expected<Cid, CodecError> event_cid(const EventNode& node) { return address_encoded(encode_event_node(node)); }
std::expected<Cid, CodecError> unit_cid(const Derivation& unit) { return address_encoded(encode_derivation(unit)); }
std::expected<Cid, CodecError> unit_cid(const RawUnit& unit) { return unit_cid(unit.derivation()); }
std::expected<Cid, CodecError> root_cid(const RootEvent& root) { return address_encoded(encode_root_event(root)); }

std::expected<Cid, StoreError> store_and_address(ContentStore& store, std::span<const std::uint8_t> bytes) {
  auto cid = hash_canonical(bytes);
  if (!cid) return std::unexpected(StoreError::from_codec(std::move(cid.error())));
  SORV_TRY(store.store_block(*cid, bytes));
  return *cid;
}

std::expected<Cid, StoreError> put_root_event(ContentStore& store, const RootEvent& root) {
  return put_encoded(store, encode_root_event(root));
}

std::expected<Cid, StoreError> put_unit(ContentStore& store, const Derivation& unit) {
  return put_encoded(store, encode_derivation(unit));
}

std::expected<Cid, StoreError> put_retrieval_node(ContentStore& store, const RetrievalNode& node) {
  return put_encoded(store, encode_retrieval_node(node));
}

}  // namespace sorv::frame
