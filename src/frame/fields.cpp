#include "frame/fields.hpp"

#include <array>
#include <string_view>

#include "json/reader_messages.hpp"

namespace sorv::frame {

void write_span(Bytes& out, const Span& span) {
  // Canonical key order: "end" (3 bytes) before "start" (5 bytes).
  write_map_head(out, 2);
  write_text(out, "end");
  write_uint(out, span.end);
  write_text(out, "start");
  write_uint(out, span.start);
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
  static constexpr std::array<std::string_view, 2> kKeys = {"start", "end"};
  auto count = in.read_map_head();
  if (!count) return std::unexpected(std::move(count.error()));
  std::optional<std::uint64_t> fields[2];
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = in.read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    std::size_t index;
    if (*key == kKeys[0])
      index = 0;
    else if (*key == kKeys[1])
      index = 1;
    else
      return std::unexpected(CborReader::refuse(json::unknown_field(*key, kKeys)));
    if (fields[index]) return std::unexpected(CborReader::refuse(json::duplicate_field(kKeys[index])));
    auto value = in.read_u64();
    if (!value) return std::unexpected(std::move(value.error()));
    fields[index] = *value;
  }
  for (std::size_t index = 0; index < 2; ++index)
    if (!fields[index]) return std::unexpected(CborReader::refuse(json::missing_field(kKeys[index])));
  return Span{*fields[0], *fields[1]};
}

std::expected<Cid, CodecError> read_cid(CborReader& in, Codec codec) {
  auto cid = in.read_link();
  if (!cid) return cid;
  if (auto ok = check_cid_profile(*cid, codec); !ok)
    return std::unexpected(CborReader::refuse(ok.error().display()));
  return cid;
}

namespace {

template <typename Sink>
std::expected<void, CodecError> read_cid_array(CborReader& in, Sink&& sink) {
  auto count = in.read_array_head();
  if (!count) return std::unexpected(std::move(count.error()));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto cid = read_cid(in, Codec::DagCbor);
    if (!cid) return std::unexpected(std::move(cid.error()));
    sink(*cid);
  }
  return {};
}

}  // namespace

std::expected<std::vector<Cid>, CodecError> read_cid_seq(CborReader& in) {
  std::vector<Cid> out;
  // Grown one element at a time: the input, not the announced count, bounds it.
  auto ok = read_cid_array(in, [&](const Cid& cid) { out.push_back(cid); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<CidSet, CodecError> read_cid_set(CborReader& in) {
  CidSet out;
  auto ok = read_cid_array(in, [&](const Cid& cid) { out.insert(cid); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace sorv::frame
