// Round trip: whatever parses writes back to text that parses to the same
// value and writes identically. Skipping a document must agree with parsing
// it, error text and position included.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = sorv::json::parse(text);

  sorv::json::Reader skipper(text);
  auto skipped = skipper.skip_value();
  if (skipped) skipped = skipper.finish();
  if (value.has_value() != skipped.has_value()) std::abort();
  if (!value) {
    if (value.error() != skipped.error()) std::abort();
    return 0;
  }

  const std::string written = sorv::json::write(*value);
  auto again = sorv::json::parse(written);
  if (!again || !(*again == *value)) std::abort();
  if (sorv::json::write(*again) != written) std::abort();
  return 0;
}
