/*
 * Binds the request record's writer and reader to the frame helpers that encode, hash, store and
 * strictly read it, with hashing and storing both starting from encode_request_record.
 */
#include "journal/request_record.hpp"

#include <utility>

#include "frame/records.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using frame::read_into;
using ipld::Bytes;
using ipld::CborReader;
using ipld::Cid;
using ipld::Codec;
using ipld::CodecError;

void write_request_record(Bytes& out, const RequestRecord& record) {
  frame::write_declared(out, record, frame::WriteFrameValue{});
}

std::expected<Bytes, CodecError> encode_request_record(const RequestRecord& record) {
  return frame::encode_with(record, write_request_record);
}

std::expected<Cid, CodecError> request_record_cid(const RequestRecord& record) {
  return frame::address_encoded(encode_request_record(record));
}

std::expected<Cid, frame::StoreError> put_request_record(frame::ContentStore& store, const RequestRecord& record) {
  return frame::put_encoded(store, encode_request_record(record));
}

std::expected<RequestRecord, CodecError> read_request_record(CborReader& in) {
  return frame::read_frame_record<RequestRecord>(in);
}

std::expected<RequestRecord, CodecError> decode_request_record(std::span<const std::uint8_t> bytes) {
  // The lambda selects the cursor overload, as the name alone also covers the store overload.
  return decode_whole(bytes, [](CborReader& in) { return read_request_record(in); });
}

std::expected<RequestRecord, frame::StoreError> read_request_record(frame::ContentStore& store, const Cid& cid) {
  // The encoder is needed for the byte comparison: a composition written as null decodes as
  // absent, but encoding it again drops the key, so head a4 becomes a3 and the bytes differ.
  return frame::strict_read(store, cid, decode_request_record, encode_request_record);
}

}  // namespace sorv::journal
