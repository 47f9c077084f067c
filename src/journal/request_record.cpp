#include "journal/request_record.hpp"

#include <utility>

#include "frame/records.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using ipld::Bytes;
using ipld::CborReader;
using ipld::Cid;
using ipld::Codec;
using ipld::CodecError;
using frame::read_into;

void write_request_record(Bytes& out, const RequestRecord& record) {
  // Canonical order: format (6), commitment, projection (10), composition (11).
  ipld::write_map_head(out, record.composition ? 4 : 3);
  ipld::write_text(out, "format");
  ipld::write_text(out, record.format);
  ipld::write_text(out, "commitment");
  ipld::write_link(out, record.commitment);
  ipld::write_text(out, "projection");
  ipld::write_link(out, record.projection);
  if (record.composition) {
    ipld::write_text(out, "composition");
    ipld::write_link(out, *record.composition);
  }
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
  auto read_field = [&](RequestRecord& record, std::size_t field) -> Read {
    switch (field) {
      case 0: return optional_link_into(in, record.composition);
      case 1: return link_into(in, record.projection);
      case 2: return read_into(frame::read_cid(in, Codec::Raw), record.commitment);
      default: return text_into(in, record.format);
    }
  };
  return frame::read_record<RequestRecord>(in, kRequestRecordFields, read_field, {.optional = frame::field_bit(0)});
}

std::expected<RequestRecord, CodecError> decode_request_record(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_request_record(in); });
}

std::expected<RequestRecord, frame::StoreError> read_request_record(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_request_record, encode_request_record);
}

}  // namespace sorv::journal
