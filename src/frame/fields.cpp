/*
 * Writes and reads spans and Cid arrays as CBOR. The array writers don't check codecs, while the
 * readers pass each Cid through read_cid, which refuses one outside the expected profile; so a raw
 * Cid in an array can be written but not read back.
 */
#include "frame/fields.hpp"

#include <algorithm>

#include "base/expected.hpp"
#include "frame/strict_read.hpp"

namespace sorv::frame {

void write_span(ipld::Bytes& out, const Span& span) {
  write_declared(out, span, [](ipld::Bytes& o, std::uint64_t n, const auto&) { ipld::write_uint(o, n); });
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
  return read_declared<Span>(in, [&](std::uint64_t& n, const auto&) { return read_into(in.read_u64(), n); });
}

std::expected<ipld::Cid, ipld::CodecError> read_cid(ipld::CborReader& in, ipld::Codec codec) {
  auto cid = in.read_link();
  if (!cid) return cid;
  // The profile error's text becomes a CborReader refusal, so callers get it as a CodecError, just
  // like a malformed link.
  if (auto ok = ipld::check_cid_profile(*cid, codec); !ok)
    return std::unexpected(ipld::CborReader::refuse(ok.error().display()));
  return cid;
}

namespace {

// The smallest encoding of a profile link: d8 2a 58 25 00 and 36 bytes.
constexpr std::size_t kLinkBytes = 41;

template <typename Reserve, typename Sink>
std::expected<void, ipld::CodecError> read_cid_array(ipld::CborReader& in, Reserve&& reserve, Sink&& sink) {
  const std::uint64_t count = SORV_TRY(in.read_array_head());
  reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) sink(SORV_TRY(read_cid(in, ipld::Codec::DagCbor)));
  return {};
}

}  // namespace

std::expected<std::vector<ipld::Cid>, ipld::CodecError> read_cid_seq(ipld::CborReader& in) {
  std::vector<ipld::Cid> out;
  SORV_TRY(read_cid_array(
      in,
      [&](std::uint64_t count) {
        // The least of three bounds, so a large announced count can't force a large allocation:
        // 65535 links announced with 410 bytes left reserves at most 10.
        out.reserve(
            static_cast<std::size_t>(std::min({count, kReservedCids, std::uint64_t{in.remaining() / kLinkBytes}})));
      },
      [&](const ipld::Cid& cid) { out.push_back(cid); }));
  return out;
}

std::expected<CidSet, ipld::CodecError> read_cid_set(ipld::CborReader& in) {
  CidSet out;
  // Inserting sorts the links and merges repeats without an error, so a caller that needs the
  // exact bytes must encode again and compare.
  SORV_TRY(read_cid_array(in, [](std::uint64_t) {}, [&](const ipld::Cid& cid) { out.insert(cid); }));
  return out;
}

}  // namespace sorv::frame
