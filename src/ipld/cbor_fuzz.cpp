// Decoding arbitrary bytes never crashes; whatever decodes re-encodes, the
// re-encoding is canonical and decodes to the same value, and the canonical
// check agrees with a byte comparison against that re-encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ipld/cbor.hpp"

using namespace sorv::ipld;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto checked = check_canonical(input);
  auto value = decode_value(input);
  if (!value) {
    if (checked || checked.error().kind != CodecErrorKind::Decode) std::abort();
    return 0;
  }
  auto again = encode_value(*value);
  if (!again) std::abort();  // the decoder lets through nothing the encoder refuses
  const bool same = again->size() == size && std::equal(again->begin(), again->end(), data);
  if (same != checked.has_value()) std::abort();
  if (!same && checked.error().kind != CodecErrorKind::NotCanonical) std::abort();
  if (!check_canonical(*again)) std::abort();
  auto back = decode_value(*again);
  if (!back || !(*back == *value)) std::abort();
  // The cursor's skip accepts exactly what decoding accepts.
  CborReader reader(input);
  if (!reader.skip_value() || !reader.finish()) std::abort();
  return 0;
}
