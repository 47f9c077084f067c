#include "journal/projection.hpp"

#include "frame/strict_read.hpp"

namespace sorv::journal {

using frame::Bytes;
using frame::CborReader;
using frame::Cid;
using frame::Codec;
using frame::CodecError;

namespace {

using Read = std::expected<void, CodecError>;

template <class T>
Read failed(std::expected<T, CodecError>& result) {
  return std::unexpected(std::move(result.error()));
}

}  // namespace

void write_entry(Bytes& out, const Entry& entry) {
  // Canonical order: role, span (4 bytes each), event (5), source (6).
  frame::write_map_head(out, 4);
  frame::write_text(out, "role");
  frame::write_text(out, entry.role);
  frame::write_text(out, "span");
  frame::write_span(out, entry.span);
  frame::write_text(out, "event");
  frame::write_link(out, entry.event);
  frame::write_text(out, "source");
  frame::write_link(out, entry.source);
}

void write_projection_entries(Bytes& out, std::span<const Entry> entries) {
  frame::write_array_head(out, entries.size());
  for (const Entry& entry : entries) write_entry(out, entry);
}

void write_projection(Bytes& out, const Projection& projection) {
  // Canonical order: field (5), schema (6), entries (7), renderer, template (8).
  frame::write_map_head(out, 5);
  frame::write_text(out, "field");
  frame::write_text(out, projection.field);
  frame::write_text(out, "schema");
  frame::write_uint(out, projection.schema);
  frame::write_text(out, "entries");
  write_projection_entries(out, projection.entries);
  frame::write_text(out, "renderer");
  frame::write_text(out, projection.renderer);
  frame::write_text(out, "template");
  frame::write_link(out, projection.template_);
}

std::expected<Bytes, CodecError> encode_projection(const Projection& projection) {
  Bytes out;
  write_projection(out, projection);
  return out;
}

std::expected<Cid, CodecError> projection_cid(const Projection& projection) {
  return record_cid(projection, encode_projection);
}

std::expected<Cid, frame::StoreError> put_projection(frame::ContentStore& store, const Projection& projection) {
  return put_record(store, projection, encode_projection);
}

std::expected<Entry, CodecError> read_entry(CborReader& in) {
  Entry entry;
  auto done = frame::read_record_map(in, kEntryFields, [&](std::size_t field) -> Read {
    switch (field) {
      case 0: {
        auto event = frame::read_cid(in, Codec::DagCbor);
        if (!event) return failed(event);
        entry.event = *event;
        return {};
      }
      case 1: {
        auto source = frame::read_cid(in, Codec::Raw);
        if (!source) return failed(source);
        entry.source = *source;
        return {};
      }
      case 2: {
        auto role = in.read_text();
        if (!role) return failed(role);
        entry.role = std::string(*role);
        return {};
      }
      default: {
        auto span = frame::read_span(in);
        if (!span) return failed(span);
        entry.span = *span;
        return {};
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return entry;
}

std::expected<std::vector<Entry>, CodecError> read_projection_entries(CborReader& in) {
  auto count = in.read_array_head();
  if (!count) return std::unexpected(std::move(count.error()));
  std::vector<Entry> entries;
  entries.reserve(std::min<std::uint64_t>(*count, kReserveBound));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto entry = read_entry(in);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<Projection, CodecError> read_projection(CborReader& in) {
  Projection projection;
  auto done = frame::read_record_map(in, kProjectionFields, [&](std::size_t field) -> Read {
    switch (field) {
      case 0: {
        auto schema = in.read_u32();
        if (!schema) return failed(schema);
        projection.schema = *schema;
        return {};
      }
      case 1:
      case 2: {
        auto text = in.read_text();
        if (!text) return failed(text);
        (field == 1 ? projection.renderer : projection.field) = std::string(*text);
        return {};
      }
      case 3: {
        auto cid = frame::read_cid(in, Codec::Raw);
        if (!cid) return failed(cid);
        projection.template_ = *cid;
        return {};
      }
      default: {
        auto entries = read_projection_entries(in);
        if (!entries) return failed(entries);
        projection.entries = std::move(*entries);
        return {};
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return projection;
}

std::expected<Projection, CodecError> decode_projection(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_projection(in); });
}

std::expected<Projection, frame::StoreError> read_projection(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_projection, encode_projection);
}

std::expected<std::optional<Cid>, CodecError> read_optional_cid(CborReader& in) {
  if (in.next_is_null()) {
    if (auto null = in.read_null(); !null) return std::unexpected(std::move(null.error()));
    return std::optional<Cid>();
  }
  auto cid = frame::read_cid(in, Codec::DagCbor);
  if (!cid) return std::unexpected(std::move(cid.error()));
  return std::optional<Cid>(*cid);
}

void write_optional_cid(Bytes& out, const std::optional<Cid>& cid) {
  if (cid)
    frame::write_link(out, *cid);
  else
    frame::write_null(out);
}

std::expected<std::optional<std::string>, CodecError> read_optional_text(CborReader& in) {
  if (in.next_is_null()) {
    if (auto null = in.read_null(); !null) return std::unexpected(std::move(null.error()));
    return std::optional<std::string>();
  }
  auto text = in.read_text();
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::string(*text));
}

std::expected<std::optional<std::uint64_t>, CodecError> read_optional_u64(CborReader& in) {
  if (in.next_is_null()) {
    if (auto null = in.read_null(); !null) return std::unexpected(std::move(null.error()));
    return std::optional<std::uint64_t>();
  }
  auto value = in.read_u64();
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::uint64_t>(*value);
}

}  // namespace sorv::journal
