#include "journal/projection.hpp"

#include "frame/records.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using ipld::Bytes;
using ipld::CborReader;
using ipld::Cid;
using ipld::Codec;
using ipld::CodecError;
using frame::read_into;

void write_entry(Bytes& out, const Entry& entry) {
  // Canonical order: role, span (4 bytes each), event (5), source (6).
  ipld::write_map_head(out, 4);
  ipld::write_text(out, "role");
  ipld::write_text(out, entry.role);
  ipld::write_text(out, "span");
  frame::write_span(out, entry.span);
  ipld::write_text(out, "event");
  ipld::write_link(out, entry.event);
  ipld::write_text(out, "source");
  ipld::write_link(out, entry.source);
}

void write_projection_entries(Bytes& out, std::span<const Entry> entries) {
  ipld::write_array_head(out, entries.size());
  for (const Entry& entry : entries) write_entry(out, entry);
}

void write_projection(Bytes& out, const Projection& projection) {
  // Canonical order: field (5), schema (6), entries (7), renderer, template (8).
  ipld::write_map_head(out, 5);
  ipld::write_text(out, "field");
  ipld::write_text(out, projection.field);
  ipld::write_text(out, "schema");
  ipld::write_uint(out, projection.schema);
  ipld::write_text(out, "entries");
  write_projection_entries(out, projection.entries);
  ipld::write_text(out, "renderer");
  ipld::write_text(out, projection.renderer);
  ipld::write_text(out, "template");
  ipld::write_link(out, projection.template_);
}

std::expected<Bytes, CodecError> encode_projection(const Projection& projection) {
  return frame::encode_with(projection, write_projection);
}

std::expected<Cid, CodecError> projection_cid(const Projection& projection) {
  return frame::address_encoded(encode_projection(projection));
}

std::expected<Cid, frame::StoreError> put_projection(frame::ContentStore& store, const Projection& projection) {
  return frame::put_encoded(store, encode_projection(projection));
}

std::expected<Entry, CodecError> read_entry(CborReader& in) {
  return frame::read_record<Entry>(in, kEntryFields, [&](Entry& entry, std::size_t field) -> Read {
    switch (field) {
      case 0: return read_into(frame::read_cid(in, Codec::DagCbor), entry.event);
      case 1: return read_into(frame::read_cid(in, Codec::Raw), entry.source);
      case 2: return text_into(in, entry.role);
      default: return read_into(frame::read_span(in), entry.span);
    }
  });
}

std::expected<std::vector<Entry>, CodecError> read_projection_entries(CborReader& in) {
  return frame::read_array<Entry>(in, read_entry);
}

std::expected<Projection, CodecError> read_projection(CborReader& in) {
  return frame::read_record<Projection>(in, kProjectionFields, [&](Projection& projection, std::size_t field) -> Read {
    switch (field) {
      case 0: return read_into(in.read_u32(), projection.schema);
      case 1: return text_into(in, projection.renderer);
      case 2: return text_into(in, projection.field);
      case 3: return read_into(frame::read_cid(in, Codec::Raw), projection.template_);
      default: return read_into(read_projection_entries(in), projection.entries);
    }
  });
}

std::expected<Projection, CodecError> decode_projection(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_projection(in); });
}

std::expected<Projection, frame::StoreError> read_projection(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_projection, encode_projection);
}

}  // namespace sorv::journal
