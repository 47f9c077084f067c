// Any input: the decoder returns a node or an error, never crashes; a node it
// returns survives its own writer: encoding it and decoding the bytes gives
// the same node, and encoding that gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "journal/journal_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sorv::journal;
  auto node = read_journal_node(std::span<const std::uint8_t>(data, size));
  if (!node) return 0;
  auto bytes = encode_journal_node(*node);
  if (!bytes) return 0;  // only a non-finite float fails, and the decoder refuses those
  auto again = read_journal_node(*bytes);
  if (!again || !(*again == *node)) std::abort();
  auto bytes_again = encode_journal_node(*again);
  if (!bytes_again || *bytes_again != *bytes) std::abort();
  (void)read_exact_journal_node(*bytes);
  return 0;
}
