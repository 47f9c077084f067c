#include "journal/request_record.hpp"

#include <utility>

#include "frame/records.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using frame::Bytes;
using frame::CborReader;
using frame::Cid;
using frame::Codec;
using frame::CodecError;
using frame::read_into;

void write_request_record(Bytes& out, const RequestRecord& record) {
  // Canonical order: format (6), commitment, projection (10), composition (11).
  frame::write_map_head(out, record.composition ? 4 : 3);
  frame::write_text(out, "format");
  frame::write_text(out, record.format);
  frame::write_text(out, "commitment");
  frame::write_link(out, record.commitment);
  frame::write_text(out, "projection");
  frame::write_link(out, record.projection);
  if (record.composition) {
    frame::write_text(out, "composition");
    frame::write_link(out, *record.composition);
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
