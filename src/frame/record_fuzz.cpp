// Decodes the input as an event node, a root event and a retrieval node. What
// decodes must re-encode canonically and decode again to an equal record, and
// re-encoding that record must give the same bytes. The one-pass event read
// must accept exactly the inputs that decode and re-encode to themselves, and
// give the same node.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "frame/exact_decode.hpp"
#include "frame/strict_read.hpp"

namespace {

using namespace sorv::frame;
using namespace sorv::ipld;

template <class Record, class Decode, class Encode>
void round_trip(std::span<const std::uint8_t> input, Decode decode, Encode encode) {
  auto record = decode(input);
  if (!record) return;
  auto bytes = encode(*record);
  if (!bytes || !check_canonical(*bytes)) std::abort();
  auto again = decode(std::span<const std::uint8_t>(*bytes));
  if (!again || !(*again == *record)) std::abort();
  auto bytes_again = encode(*again);
  if (!bytes_again || *bytes_again != *bytes) std::abort();
}

void exact_matches_strict(std::span<const std::uint8_t> input) {
  auto exact = decode_event_node_exact(input);
  auto node = decode_event_node(input);
  bool strict = false;
  if (node) {
    auto again = encode_event_node(*node);
    strict = again && std::ranges::equal(*again, input);
  }
  if (exact.has_value() != strict) std::abort();
  if (exact && !(*exact == *node)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  exact_matches_strict(input);
  round_trip<EventNode>(input, [](std::span<const std::uint8_t> b) { return decode_event_node(b); }, encode_event_node);
  round_trip<RootEvent>(input, [](std::span<const std::uint8_t> b) { return decode_root_event(b); }, encode_root_event);
  round_trip<RetrievalNode>(
      input, [](std::span<const std::uint8_t> b) { return read_retrieval_node(b); }, encode_retrieval_node);
  return 0;
}
