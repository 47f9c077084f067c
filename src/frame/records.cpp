#include "frame/records.hpp"

namespace sorv::frame {

// The writers below emit each map's entries in the canonical key order of the
// wire-format table in records.hpp, which the tests hold against the generic
// encoder; only the node map's payload varies, and its key order is fixed too.

void write_event_kind(ipld::Bytes& out, const EventKind& kind) {
  switch (kind.tag) {
    case EventKindTag::Verdict:
      ipld::write_map_head(out, 1);
      ipld::write_text(out, "verdict");
      ipld::write_map_head(out, 1);
      ipld::write_text(out, "verdict");
      ipld::write_text(out, name_of(kind.verdict));
      return;
    case EventKindTag::Elision:
      ipld::write_map_head(out, 1);
      ipld::write_text(out, "elision");
      ipld::write_map_head(out, 1);
      ipld::write_text(out, "unit");
      ipld::write_link(out, kind.unit);
      return;
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Retrieval:
      ipld::write_text(out, name_of(kind.tag));
      return;
  }
}

void write_event_body(ipld::Bytes& out, const EventBody& body) {
  ipld::write_map_head(out, 7);
  ipld::write_text(out, "seq");
  ipld::write_uint(out, body.seq);
  ipld::write_text(out, "kind");
  write_event_kind(out, body.kind);
  ipld::write_text(out, "root");
  ipld::write_link(out, body.root);
  ipld::write_text(out, "depth");
  ipld::write_uint(out, body.depth);
  ipld::write_text(out, "origin");
  ipld::write_text(out, name_of(body.origin));
  ipld::write_text(out, "payload");
  ipld::write_link(out, body.payload);
  ipld::write_text(out, "sources");
  write_cid_array(out, body.sources);
}

void write_root_event(ipld::Bytes& out, const RootEvent& root) {
  ipld::write_map_head(out, 3);
  ipld::write_text(out, "seq");
  ipld::write_uint(out, root.seq);
  ipld::write_text(out, "kind");
  ipld::write_text(out, name_of(root.kind));
  ipld::write_text(out, "content");
  ipld::write_link(out, root.content);
}

void write_derivation(ipld::Bytes& out, const Derivation& unit) {
  ipld::write_map_head(out, 5);
  ipld::write_text(out, "op");
  ipld::write_text(out, name_of(unit.op));
  ipld::write_text(out, "root");
  ipld::write_link(out, unit.root);
  ipld::write_text(out, "span");
  write_span(out, unit.span);
  ipld::write_text(out, "elided");
  ipld::write_link(out, unit.elided);
  ipld::write_text(out, "source");
  ipld::write_link(out, unit.source);
}

void write_raw_unit(ipld::Bytes& out, const RawUnit& unit) {
  ipld::write_map_head(out, 7);
  ipld::write_text(out, "op");
  ipld::write_text(out, name_of(unit.op));
  ipld::write_text(out, "life");
  ipld::write_text(out, name_of(unit.life));
  ipld::write_text(out, "root");
  ipld::write_link(out, unit.root);
  ipld::write_text(out, "span");
  write_span(out, unit.span);
  ipld::write_text(out, "depth");
  ipld::write_uint(out, unit.depth);
  ipld::write_text(out, "elided");
  ipld::write_link(out, unit.elided);
  ipld::write_text(out, "source");
  ipld::write_link(out, unit.source);
}

void write_retrieval_part(ipld::Bytes& out, const RetrievalPart& part) {
  ipld::write_map_head(out, 3);
  ipld::write_text(out, "span");
  write_span(out, part.span);
  ipld::write_text(out, "event");
  ipld::write_link(out, part.event);
  ipld::write_text(out, "source");
  ipld::write_link(out, part.source);
}

void write_retrieval_body(ipld::Bytes& out, const RetrievalBody& body) {
  ipld::write_map_head(out, 5);
  ipld::write_text(out, "span");
  write_span(out, body.span);
  ipld::write_text(out, "parts");
  ipld::write_array_head(out, body.parts.size());
  for (const RetrievalPart& part : body.parts) write_retrieval_part(out, part);
  ipld::write_text(out, "total");
  ipld::write_uint(out, body.total);
  ipld::write_text(out, "payload");
  ipld::write_link(out, body.payload);
  ipld::write_text(out, "pointer");
  ipld::write_link(out, body.pointer);
}

void write_packet_body(ipld::Bytes& out, const PacketBody& body) {
  ipld::write_map_head(out, 1);
  ipld::write_text(out, "units");
  write_cid_array(out, std::span<const ipld::Cid>(body.units));
}

namespace {

// A profile Cid is 41 bytes on the wire; reserving for the links avoids most
// regrowth of the output buffer.
constexpr std::size_t kLinkSize = 41;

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
  out.reserve(160 + kLinkSize * (2 + node.parents.size() + node.payload.sources.size()));
  if (auto ok = write_node(out, node.parents, payload_writer(node.payload, write_event_body)); !ok)
    return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<ipld::Bytes, ipld::CodecError> encode_unit_node(const PacketNode& node) {
  ipld::Bytes out;
  out.reserve(32 + kLinkSize * (node.parents.size() + node.payload.units.size()));
  if (auto ok = write_node(out, node.parents, payload_writer(node.payload, write_packet_body)); !ok)
    return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<ipld::Bytes, ipld::CodecError> encode_retrieval_node(const RetrievalNode& node) {
  ipld::Bytes out;
  out.reserve(128 + kLinkSize * (2 + node.parents.size()) +
              (48 + 2 * kLinkSize) * node.payload.parts.size());
  if (auto ok = write_node(out, node.parents, payload_writer(node.payload, write_retrieval_body)); !ok)
    return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<ipld::Bytes, ipld::CodecError> encode_derivation(const Derivation& unit) {
  return encode_with(unit, write_derivation, 64 + 3 * kLinkSize);
}

std::expected<ipld::Bytes, ipld::CodecError> encode_root_event(const RootEvent& root) {
  return encode_with(root, write_root_event, 48 + kLinkSize);
}

std::expected<ipld::Bytes, ipld::CodecError> encode_unit_wire(const RawUnit& unit) {
  return encode_with(unit, write_raw_unit, 96 + 3 * kLinkSize);
}

std::expected<ipld::Cid, ipld::CodecError> address_encoded(std::expected<ipld::Bytes, ipld::CodecError> bytes) {
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return ipld::cid_of_bytes(ipld::Codec::DagCbor, *bytes);
}

std::expected<ipld::Cid, StoreError> put_encoded(ContentStore& store, std::expected<ipld::Bytes, ipld::CodecError> bytes) {
  if (!bytes) return std::unexpected(StoreError::from_codec(std::move(bytes.error())));
  return store_and_address(store, *bytes);
}

std::expected<ipld::Cid, ipld::CodecError> event_cid(const EventNode& node) { return address_encoded(encode_event_node(node)); }
std::expected<ipld::Cid, ipld::CodecError> unit_cid(const Derivation& unit) { return address_encoded(encode_derivation(unit)); }
std::expected<ipld::Cid, ipld::CodecError> unit_cid(const RawUnit& unit) { return unit_cid(unit.derivation()); }
std::expected<ipld::Cid, ipld::CodecError> root_cid(const RootEvent& root) { return address_encoded(encode_root_event(root)); }

std::expected<ipld::Cid, StoreError> store_and_address(ContentStore& store, std::span<const std::uint8_t> bytes) {
  auto cid = ipld::hash_canonical(bytes);
  if (!cid) return std::unexpected(StoreError::from_codec(std::move(cid.error())));
  if (auto stored = store.store_block(*cid, bytes); !stored) return std::unexpected(std::move(stored.error()));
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
