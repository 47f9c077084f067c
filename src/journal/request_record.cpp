#include "journal/request_record.hpp"

#include <utility>

#include "frame/fields.hpp"
#include "frame/strict_read.hpp"
#include "journal/projection.hpp"

namespace sorv::journal {

using frame::Bytes;
using frame::CborReader;
using frame::Cid;
using frame::Codec;
using frame::CodecError;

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
  Bytes out;
  write_request_record(out, record);
  return out;
}

std::expected<Cid, CodecError> request_record_cid(const RequestRecord& record) {
  return record_cid(record, encode_request_record);
}

std::expected<Cid, frame::StoreError> put_request_record(frame::ContentStore& store, const RequestRecord& record) {
  return put_record(store, record, encode_request_record);
}

std::expected<RequestRecord, CodecError> read_request_record(CborReader& in) {
  RequestRecord record;
  using Read = std::expected<void, CodecError>;
  auto done = read_fields(in, kRequestRecordFields, field_bit(0), [&](std::size_t field) -> Read {
    switch (field) {
      case 0: {
        auto cid = read_optional_cid(in);
        if (!cid) return std::unexpected(std::move(cid.error()));
        record.composition = *cid;
        return {};
      }
      case 1:
      case 2: {
        auto cid = frame::read_cid(in, field == 1 ? Codec::DagCbor : Codec::Raw);
        if (!cid) return std::unexpected(std::move(cid.error()));
        (field == 1 ? record.projection : record.commitment) = *cid;
        return {};
      }
      default: {
        auto text = in.read_text();
        if (!text) return std::unexpected(std::move(text.error()));
        record.format = std::string(*text);
        return {};
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

std::expected<RequestRecord, CodecError> decode_request_record(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_request_record(in); });
}

std::expected<RequestRecord, frame::StoreError> read_request_record(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_request_record, encode_request_record);
}

}  // namespace sorv::journal
