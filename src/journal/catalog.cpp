#include "journal/catalog.hpp"

#include <utility>

#include "base/expected.hpp"
#include "frame/records.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using ipld::Bytes;
using ipld::CborReader;
using ipld::Cid;
using ipld::Codec;
using ipld::CodecError;

// ---------------------------------------------------------------------------
// Writers.

void write_catalog(Bytes& out, const Catalog& c) { frame::write_declared(out, c, frame::WriteFrameValue{}); }
void write_card(Bytes& out, const Card& card) { frame::write_declared(out, card, frame::WriteFrameValue{}); }
void write_catalog_page(Bytes& out, const Page& page) { frame::write_declared(out, page, frame::WriteFrameValue{}); }
void write_actor(Bytes& out, const Actor& actor) { frame::write_declared(out, actor, frame::WriteFrameValue{}); }
void write_queued(Bytes& out, const Queued& queued) { frame::write_declared(out, queued, frame::WriteFrameValue{}); }
void write_submission(Bytes& out, const Submission& submission) {
  frame::write_declared(out, submission, frame::WriteFrameValue{});
}

std::expected<Bytes, CodecError> encode_catalog(const Catalog& c) { return frame::encode_with(c, write_catalog); }
std::expected<Bytes, CodecError> encode_catalog_page(const Page& p) {
  return frame::encode_with(p, write_catalog_page);
}
std::expected<Bytes, CodecError> encode_queued(const Queued& q) { return frame::encode_with(q, write_queued); }
std::expected<Bytes, CodecError> encode_actor_record(const Actor& a) { return frame::encode_with(a, write_actor); }
std::expected<Bytes, CodecError> encode_submission(const Submission& s) {
  return frame::encode_with(s, write_submission);
}

std::expected<Cid, CodecError> catalog_cid(const Catalog& c) { return frame::address_encoded(encode_catalog(c)); }
std::expected<Cid, CodecError> catalog_page_cid(const Page& p) {
  return frame::address_encoded(encode_catalog_page(p));
}
std::expected<Cid, CodecError> queued_cid(const Queued& q) { return frame::address_encoded(encode_queued(q)); }
std::expected<Cid, CodecError> actor_record_cid(const Actor& a) {
  return frame::address_encoded(encode_actor_record(a));
}

std::expected<Cid, CodecError> submission_payload_cid(const Submission& s) {
  const ipld::Bytes bytes = SORV_TRY(encode_submission(s));
  return ipld::cid_of_bytes(Codec::Raw, std::span<const std::uint8_t>(bytes));
}

std::expected<Cid, frame::StoreError> put_catalog(frame::ContentStore& store, const Catalog& c) {
  return frame::put_encoded(store, encode_catalog(c));
}
std::expected<Cid, frame::StoreError> put_catalog_page(frame::ContentStore& store, const Page& p) {
  return frame::put_encoded(store, encode_catalog_page(p));
}
std::expected<Cid, frame::StoreError> put_queued(frame::ContentStore& store, const Queued& q) {
  return frame::put_encoded(store, encode_queued(q));
}
std::expected<Cid, frame::StoreError> put_actor_record(frame::ContentStore& store, const Actor& a) {
  return frame::put_encoded(store, encode_actor_record(a));
}

// ---------------------------------------------------------------------------
// Readers.

std::expected<Catalog, CodecError> read_catalog(CborReader& in) { return frame::read_frame_record<Catalog>(in); }
std::expected<Card, CodecError> read_card(CborReader& in) { return frame::read_frame_record<Card>(in); }
std::expected<Page, CodecError> read_catalog_page(CborReader& in) { return frame::read_frame_record<Page>(in); }
std::expected<Actor, CodecError> read_actor_record(CborReader& in) { return frame::read_frame_record<Actor>(in); }
std::expected<Queued, CodecError> read_queued(CborReader& in) { return frame::read_frame_record<Queued>(in); }
std::expected<Submission, CodecError> read_submission(CborReader& in) {
  return frame::read_frame_record<Submission>(in);
}

std::expected<Catalog, CodecError> decode_catalog(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_catalog(in); });
}
std::expected<Page, CodecError> decode_catalog_page(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_catalog_page(in); });
}
std::expected<Actor, CodecError> decode_actor_record(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_actor_record(in); });
}
std::expected<Queued, CodecError> decode_queued(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_queued(in); });
}

std::expected<Catalog, frame::StoreError> read_catalog(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_catalog, encode_catalog);
}
std::expected<Page, frame::StoreError> read_catalog_page(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_catalog_page, encode_catalog_page);
}
std::expected<Queued, frame::StoreError> read_queued(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_queued, encode_queued);
}
std::expected<Actor, frame::StoreError> read_actor_record(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_actor_record, encode_actor_record);
}

std::expected<Submission, CodecError> read_submission(std::span<const std::uint8_t> bytes) {
  auto decode = [](std::span<const std::uint8_t> b) {
    return decode_whole(b, [](CborReader& in) { return read_submission(in); });
  };
  return strict_decode(bytes, decode, encode_submission);
}

}  // namespace sorv::journal
