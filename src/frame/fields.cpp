#include "frame/fields.hpp"

#include <algorithm>

#include "base/expected.hpp"
#include "frame/strict_read.hpp"

namespace sorv::frame {

void write_span(Bytes& out, const Span& span) {
  write_declared(out, span, [](Bytes& o, std::uint64_t n, const auto&) { write_uint(o, n); });
}

void write_cid_array(Bytes& out, std::span<const Cid> cids) {
  write_array_head(out, cids.size());
  for (const Cid& cid : cids) write_link(out, cid);
}

void write_cid_array(Bytes& out, const CidSet& cids) {
  write_array_head(out, cids.size());
  for (const Cid& cid : cids) write_link(out, cid);
}

std::expected<Span, CodecError> read_span(CborReader& in) {
  return read_declared<Span>(in, [&](std::uint64_t& n, const auto&) { return read_into(in.read_u64(), n); });
}

std::expected<Cid, CodecError> read_cid(CborReader& in, Codec codec) {
  auto cid = in.read_link();
  if (!cid) return cid;
  if (auto ok = check_cid_profile(*cid, codec); !ok)
    return std::unexpected(CborReader::refuse(ok.error().display()));
  return cid;
}

namespace {

// The smallest encoding of a profile link: d8 2a 58 25 00 and 36 bytes.
constexpr std::size_t kLinkBytes = 41;

template <typename Reserve, typename Sink>
std::expected<void, CodecError> read_cid_array(CborReader& in, Reserve&& reserve, Sink&& sink) {
  const std::uint64_t count = SORV_TRY(in.read_array_head());
  reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) sink(SORV_TRY(read_cid(in, Codec::DagCbor)));
  return {};
}

}  // namespace

std::expected<std::vector<Cid>, CodecError> read_cid_seq(CborReader& in) {
  std::vector<Cid> out;
  SORV_TRY(read_cid_array(in, [&](std::uint64_t count) {
    out.reserve(static_cast<std::size_t>(std::min({count, kReservedCids, std::uint64_t{in.remaining() / kLinkBytes}})));
  }, [&](const Cid& cid) { out.push_back(cid); }));
  return out;
}

std::expected<CidSet, CodecError> read_cid_set(CborReader& in) {
  CidSet out;
  SORV_TRY(read_cid_array(in, [](std::uint64_t) {}, [&](const Cid& cid) { out.insert(cid); }));
  return out;
}

}  // namespace sorv::frame
