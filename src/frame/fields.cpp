#include "frame/fields.hpp"

#include <algorithm>

#include "frame/strict_read.hpp"

namespace sorv::frame {

void write_span(ipld::Bytes& out, const Span& span) {
  // Canonical key order: "end" (3 bytes) before "start" (5 bytes).
  ipld::write_map_head(out, 2);
  ipld::write_text(out, "end");
  ipld::write_uint(out, span.end);
  ipld::write_text(out, "start");
  ipld::write_uint(out, span.start);
}

void write_cid_array(ipld::Bytes& out, std::span<const ipld::Cid> cids) {
  ipld::write_array_head(out, cids.size());
  for (const ipld::Cid& cid : cids) ipld::write_link(out, cid);
}

void write_cid_array(ipld::Bytes& out, const CidSet& cids) {
  ipld::write_array_head(out, cids.size());
  for (const ipld::Cid& cid : cids) ipld::write_link(out, cid);
}

std::expected<Span, ipld::CodecError> read_span(ipld::CborReader& in) {
  return read_record<Span>(in, kSpanFields, [&](Span& span, std::size_t field) {
    return read_into(in.read_u64(), field == 0 ? span.start : span.end);
  });
}

std::expected<ipld::Cid, ipld::CodecError> read_cid(ipld::CborReader& in, ipld::Codec codec) {
  auto cid = in.read_link();
  if (!cid) return cid;
  if (auto ok = ipld::check_cid_profile(*cid, codec); !ok)
    return std::unexpected(ipld::CborReader::refuse(ok.error().display()));
  return cid;
}

namespace {

// The smallest encoding of a profile link: d8 2a 58 25 00 and 36 bytes.
constexpr std::size_t kLinkBytes = 41;

template <typename Reserve, typename Sink>
std::expected<void, ipld::CodecError> read_cid_array(ipld::CborReader& in, Reserve&& reserve, Sink&& sink) {
  auto count = in.read_array_head();
  if (!count) return std::unexpected(std::move(count.error()));
  reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto cid = read_cid(in, ipld::Codec::DagCbor);
    if (!cid) return std::unexpected(std::move(cid.error()));
    sink(*cid);
  }
  return {};
}

}  // namespace

std::expected<std::vector<ipld::Cid>, ipld::CodecError> read_cid_seq(ipld::CborReader& in) {
  std::vector<ipld::Cid> out;
  auto ok = read_cid_array(in, [&](std::uint64_t count) {
    out.reserve(static_cast<std::size_t>(std::min({count, kReservedCids, std::uint64_t{in.remaining() / kLinkBytes}})));
  }, [&](const ipld::Cid& cid) { out.push_back(cid); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<CidSet, ipld::CodecError> read_cid_set(ipld::CborReader& in) {
  CidSet out;
  auto ok = read_cid_array(in, [](std::uint64_t) {}, [&](const ipld::Cid& cid) { out.insert(cid); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace sorv::frame
