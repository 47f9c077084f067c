/*
 * Binds the projection's writer and reader to the frame helpers that encode, hash, store and
 * strictly read records. Hashing and storing both start from encode_projection, so they work on
 * the same bytes. A read by Cid goes through decode_projection, which runs the cursor reader over
 * the whole input.
 */
#include "journal/projection.hpp"

#include "frame/records.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using frame::read_into;
using ipld::Bytes;
using ipld::CborReader;
using ipld::Cid;
using ipld::Codec;
using ipld::CodecError;

void write_entry(Bytes& out, const Entry& entry) { frame::write_declared(out, entry, frame::WriteFrameValue{}); }

void write_projection_entries(Bytes& out, std::span<const Entry> entries) {
  // The head announces the count, so it comes first and must equal the number of entries written
  // after it; an empty span gives the single byte 0x80.
  ipld::write_array_head(out, entries.size());
  for (const Entry& entry : entries) write_entry(out, entry);
}

void write_projection(Bytes& out, const Projection& projection) {
  frame::write_declared(out, projection, frame::WriteFrameValue{});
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

std::expected<Entry, CodecError> read_entry(CborReader& in) { return frame::read_frame_record<Entry>(in); }

std::expected<std::vector<Entry>, CodecError> read_projection_entries(CborReader& in) {
  return frame::read_array<Entry>(in, read_entry);
}

std::expected<Projection, CodecError> read_projection(CborReader& in) {
  return frame::read_frame_record<Projection>(in);
}

std::expected<Projection, CodecError> decode_projection(std::span<const std::uint8_t> bytes) {
  // The lambda picks the cursor overload: read_projection also has a store overload, so its bare
  // name could not be deduced as a callable.
  return decode_whole(bytes, [](CborReader& in) { return read_projection(in); });
}

std::expected<Projection, frame::StoreError> read_projection(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_projection, encode_projection);
}

}  // namespace sorv::journal
