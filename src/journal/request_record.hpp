// Request records: the binding of one rendered model request to the
// composition it was built under, the Projection it was rendered from and
// its exact bytes.
//
// Wire format, keys in canonical order:
//   a4 "format" text  "commitment" raw-Cid  "projection" Cid  "composition" Cid
// An absent composition leaves its key out (head a3); it is never null.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/declared.hpp"
#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

namespace sorv::journal {

struct RequestRecord {
  std::optional<ipld::Cid> composition;  // the accepted composition, if any
  ipld::Cid projection;                  // the Projection rendered from
  ipld::Cid commitment;                  // raw: the exact request bytes
  std::string format;                     // the caller's format, e.g. "openai"
  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;

  static constexpr auto kFields = std::tuple{base::field<&RequestRecord::composition>("composition"),
                                             base::field<&RequestRecord::projection>("projection"),
                                             base::field<&RequestRecord::commitment, base::AsRawLink>("commitment"),
                                             base::field<&RequestRecord::format>("format")};
};

void write_request_record(ipld::Bytes& out, const RequestRecord& record);
std::expected<ipld::Bytes, ipld::CodecError> encode_request_record(const RequestRecord& record);
std::expected<ipld::Cid, ipld::CodecError> request_record_cid(const RequestRecord& record);
std::expected<ipld::Cid, frame::StoreError> put_request_record(frame::ContentStore& store, const RequestRecord& record);

// A RequestRecord map at the cursor. A composition written as null decodes
// as absent; only the byte comparison of a strict read refuses it.
std::expected<RequestRecord, ipld::CodecError> read_request_record(ipld::CborReader& in);
std::expected<RequestRecord, ipld::CodecError> decode_request_record(std::span<const std::uint8_t> bytes);
std::expected<RequestRecord, frame::StoreError> read_request_record(frame::ContentStore& store, const ipld::Cid& cid);

}  // namespace sorv::journal
