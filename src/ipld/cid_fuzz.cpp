// CID parsing of arbitrary text and bytes never crashes, and whatever parses
// survives a round trip through the binary and text forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

using namespace sorv::ipld;

namespace {

void round_trip(const Cid& cid) {
  if (cid.version == CidVersion::V0 &&
      (cid.codec != kDagPbCodec || cid.hash_code != kSha256Code || cid.digest_len != kProfileDigestLen))
    std::abort();
  auto bytes = cid.to_bytes();
  if (bytes.size() != cid.binary_size()) std::abort();
  auto from_bytes = Cid::from_bytes(bytes);
  if (!from_bytes || *from_bytes != cid) std::abort();
  auto from_text = Cid::from_text(cid.to_string());
  if (!from_text || *from_text != cid) std::abort();
  Bytes cbor;
  write_link(cbor, cid);
  CborReader reader(cbor);
  auto link = reader.read_link();
  if (!link || *link != cid || !reader.at_end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cid = Cid::from_text(text)) round_trip(*cid);
  std::span<const std::uint8_t> in(data, size);
  if (auto cid = Cid::read_bytes(in)) {
    if (in.size() + cid->binary_size() > size) std::abort();
    round_trip(*cid);
  }
  // Profile parsing agrees with parsing then checking.
  auto parsed = parse_dag_cbor_cid(text);
  auto plain = Cid::from_text(text);
  if (parsed.has_value() != (plain && check_dag_cbor_cid(*plain).has_value())) std::abort();
  return 0;
}
