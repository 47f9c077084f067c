/*
 * Turns frame records into dag-cbor bytes, and those bytes into Cids or stored blocks. The write
 * functions append to a caller's buffer, and the encode functions size a fresh buffer and run
 * them. An encoder's result goes whole, error included, to address_encoded for a Cid alone or to
 * put_encoded for a stored block. Each put ends in store_and_address, which hashes before it
 * stores. Nothing is kept between calls; the store belongs to the caller.
 */
#include "frame/records.hpp"

#include "base/expected.hpp"

namespace sorv::frame {

// Plain kinds become one text item, while a verdict or elision becomes a one-entry map around
// another one-entry map, as in {"elision": {"unit": link}}. Each head of 1 must match the single
// pair after it. A new tag needs a case here, because the switch writes nothing for a tag it does
// not list.
void write_event_kind(ipld::Bytes& out, const EventKind& kind) {
  switch (kind.tag) {
    case EventKindTag::Verdict:
      ipld::write_map_head(out, 1);
      ipld::write_text(out, name_of(kind.tag));
      ipld::write_map_head(out, 1);
      ipld::write_text(out, kVerdictFields[0]);
      ipld::write_text(out, name_of(kind.verdict));
      return;
    case EventKindTag::Elision:
      ipld::write_map_head(out, 1);
      ipld::write_text(out, name_of(kind.tag));
      ipld::write_map_head(out, 1);
      ipld::write_text(out, kElisionFields[0]);
      ipld::write_link(out, kind.unit);
      return;
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Retrieval: ipld::write_text(out, name_of(kind.tag)); return;
  }
}

// These writers append without clearing `out` and return nothing, so payload_writer has to wrap
// them where a result is expected.
void write_event_body(ipld::Bytes& out, const EventBody& body) { write_declared(out, body, WriteFrameValue{}); }
void write_root_event(ipld::Bytes& out, const RootEvent& root) { write_declared(out, root, WriteFrameValue{}); }
void write_derivation(ipld::Bytes& out, const Derivation& unit) { write_declared(out, unit, WriteFrameValue{}); }
void write_raw_unit(ipld::Bytes& out, const RawUnit& unit) { write_declared(out, unit, WriteFrameValue{}); }
void write_retrieval_part(ipld::Bytes& out, const RetrievalPart& part) { write_declared(out, part, WriteFrameValue{}); }
void write_retrieval_body(ipld::Bytes& out, const RetrievalBody& body) { write_declared(out, body, WriteFrameValue{}); }
void write_packet_body(ipld::Bytes& out, const PacketBody& body) { write_declared(out, body, WriteFrameValue{}); }

namespace {

// A profile Cid is 41 bytes on the wire; reserving for the links avoids most
// regrowth of the output buffer.
constexpr std::size_t kLinkSize = 41;

// Adapts a writer that returns nothing to the callback write_node takes, which can report an
// error; this one always reports success. The payload is held by reference, so the callback must
// not outlive the node it came from.
template <class Write>
auto payload_writer(const auto& payload, Write write) {
  return [&payload, write](ipld::Bytes& out) -> std::expected<void, ipld::CodecError> {
    write(out, payload);
    return {};
  };
}

}  // namespace

std::expected<ipld::Bytes, ipld::CodecError> encode_event_node(const EventNode& node) {
  ipld::Bytes out;
  // The 2 stands for the root and payload links. Two parents and two sources reserve 160 + 41 * 6
  // = 406 bytes; an estimate that is too low costs a regrowth, not correctness.
  out.reserve(160 + kLinkSize * (2 + node.parents.size() + node.payload.sources.size()));
  // An error from write_node leaves the function here, and the partly filled buffer is dropped
  // with it.
  SORV_TRY(write_node(out, node.parents, payload_writer(node.payload, write_event_body)));
  return out;
}

// Takes a PacketNode, whose body is a list of unit links; a single unit goes through
// encode_derivation or encode_unit_wire.
std::expected<ipld::Bytes, ipld::CodecError> encode_unit_node(const PacketNode& node) {
  ipld::Bytes out;
  out.reserve(32 + kLinkSize * (node.parents.size() + node.payload.units.size()));
  SORV_TRY(write_node(out, node.parents, payload_writer(node.payload, write_packet_body)));
  return out;
}

std::expected<ipld::Bytes, ipld::CodecError> encode_retrieval_node(const RetrievalNode& node) {
  ipld::Bytes out;
  // Each part holds two links, source and event, so it adds 48 + 82 = 130 bytes to the estimate.
  out.reserve(128 + kLinkSize * (2 + node.parents.size()) + (48 + 2 * kLinkSize) * node.payload.parts.size());
  SORV_TRY(write_node(out, node.parents, payload_writer(node.payload, write_retrieval_body)));
  return out;
}

std::expected<ipld::Bytes, ipld::CodecError> encode_derivation(const Derivation& unit) {
  return encode_with(unit, write_derivation, 64 + 3 * kLinkSize);
}

std::expected<ipld::Bytes, ipld::CodecError> encode_root_event(const RootEvent& root) {
  return encode_with(root, write_root_event, 48 + kLinkSize);
}

// Writes depth and life too, so these bytes differ from the derivation bytes that unit_cid
// addresses.
std::expected<ipld::Bytes, ipld::CodecError> encode_unit_wire(const RawUnit& unit) {
  return encode_with(unit, write_raw_unit, 96 + 3 * kLinkSize);
}

std::expected<ipld::Cid, ipld::CodecError> address_encoded(std::expected<ipld::Bytes, ipld::CodecError> bytes) {
  return ipld::cid_of_bytes(ipld::Codec::DagCbor, SORV_TRY(std::move(bytes)));
}

std::expected<ipld::Cid, StoreError> put_encoded(ContentStore& store,
                                                 std::expected<ipld::Bytes, ipld::CodecError> bytes) {
  // A failed encoding is turned into a StoreError before the store is called at all.
  if (!bytes) return std::unexpected(StoreError::from_codec(std::move(bytes.error())));
  return store_and_address(store, *bytes);
}

std::expected<ipld::Cid, ipld::CodecError> event_cid(const EventNode& node) {
  return address_encoded(encode_event_node(node));
}
std::expected<ipld::Cid, ipld::CodecError> unit_cid(const Derivation& unit) {
  return address_encoded(encode_derivation(unit));
}
// Addresses the derivation alone, so raw units that differ just in depth or life share one Cid.
std::expected<ipld::Cid, ipld::CodecError> unit_cid(const RawUnit& unit) { return unit_cid(unit.derivation()); }
std::expected<ipld::Cid, ipld::CodecError> root_cid(const RootEvent& root) {
  return address_encoded(encode_root_event(root));
}

// Accepts bytes from any source, so the hashing step can fail and the store is called only once a
// Cid exists. The Cid is returned only after store_block succeeds.
std::expected<ipld::Cid, StoreError> store_and_address(ContentStore& store, std::span<const std::uint8_t> bytes) {
  auto cid = ipld::hash_canonical(bytes);
  if (!cid) return std::unexpected(StoreError::from_codec(std::move(cid.error())));
  SORV_TRY(store.store_block(*cid, bytes));
  return *cid;
}

std::expected<ipld::Cid, StoreError> put_root_event(ContentStore& store, const RootEvent& root) {
  return put_encoded(store, encode_root_event(root));
}

std::expected<ipld::Cid, StoreError> put_unit(ContentStore& store, const Derivation& unit) {
  return put_encoded(store, encode_derivation(unit));
}

std::expected<ipld::Cid, StoreError> put_retrieval_node(ContentStore& store, const RetrievalNode& node) {
  return put_encoded(store, encode_retrieval_node(node));
}

}  // namespace sorv::frame
