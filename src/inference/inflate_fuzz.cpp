// Any body, handed over in pieces of any size, decodes or fails with a
// reason, never a fault; each drained piece stays near its room, and a
// failure stays the answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inference/inflate.hpp"

using namespace sorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using inference::Inflater;
  // The first byte picks the coding, the second the size of the pieces.
  Inflater inflater(data[0] & 1 ? Inflater::Format::kDeflate : Inflater::Format::kGzip);
  const std::size_t piece = std::size_t{data[1]} + 1;
  constexpr std::size_t kRoom = 4096;
  // Past this much output a bomb has shown all it can, at a cost per input
  // that keeps the search fast.
  constexpr std::size_t kEnough = std::size_t{1} << 20;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t total = 0;
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    inflater.take(body.substr(at, piece));
    do {
      out.clear();
      auto r = inflater.produce(out, kRoom);
      if (!r) {
        if (r.error().empty() || inflater.produce(out, kRoom) != r || inflater.finish() != r) std::abort();
        return 0;
      }
      if (out.size() >= kRoom + 258) std::abort();
      total += out.size();
      if (total > kEnough) return 0;
    } while (!out.empty());
  }
  (void)inflater.finish();
  return 0;
}
