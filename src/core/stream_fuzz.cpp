// Any body decodes to a completion or an error, never a fault; feeding the
// same body in two pieces, cut anywhere, decodes every line alike; and a
// completion always has the shape of a non-streamed reply. Every line decodes
// to the same state whether common chunks are read in place or through the
// general parse.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "core/stream.hpp"

using namespace sorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<core::UsageCounts> usage;
  auto result = core::decode_response(body, usage);
  if (result) {
    const json::Value* choices = result->find("choices");
    if (result->is_object() && (!choices || !choices->is_array())) {
      // A plain body comes back as it was; only a stream is assembled.
      const std::string_view rest = base::trim_white_space(body);
      if (rest.empty() || (rest.front() != '{' && rest.front() != '[')) std::abort();
    }
  } else if (result.error().links().empty()) {
    std::abort();
  }

  core::StreamState in_place;
  core::StreamState general;
  for (std::size_t pos = 0; pos <= size;) {
    std::size_t lf = body.find('\n', pos);
    if (lf == std::string_view::npos) lf = size;
    std::string_view line = body.substr(pos, lf - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    core::decode_sse_chunk(in_place, line, true);
    core::decode_sse_chunk(general, line, false);
    if (!(in_place == general)) std::abort();
    pos = lf + 1;
  }

  if (!base::check_utf8(body) || size < 2) return 0;
  // Split at a byte chosen by the input, moved back to a character boundary.
  std::size_t cut = data[0] % size;
  while (cut > 0 && (data[cut] & 0xC0) == 0x80) --cut;
  core::StreamState whole;
  core::StreamState split;
  core::feed_sse_bytes(whole, body);
  core::feed_sse_bytes(split, body.substr(0, cut));
  core::feed_sse_bytes(split, body.substr(cut));
  if (whole.data_frame_count != split.data_frame_count || whole.done != split.done || whole.content != split.content ||
      whole.reasoning != split.reasoning || whole.first_error != split.first_error ||
      whole.provider_error != split.provider_error ||
      std::string_view(whole.pending).substr(whole.pending_start) !=
          std::string_view(split.pending).substr(split.pending_start))
    std::abort();
  return 0;
}
