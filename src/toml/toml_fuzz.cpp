// Any input: parsing ends with a document or a positioned error, never a crash.
// A document renders back to the exact input and converts to a value tree or a
// positioned error; an error's span lies inside the input and displays.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "toml/toml.hpp"

namespace {

void check_spans(const sorv::toml::DocValue& value, std::size_t size) {
  if (value.span.start > value.span.end || value.span.end > size) std::abort();
  for (const auto& item : value.items) check_spans(item, size);
  for (const auto& entry : value.entries) {
    if (entry.key_span.start > entry.key_span.end || entry.key_span.end > size) std::abort();
    check_spans(entry.value, size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = sorv::toml::parse(text);
  if (!doc) {
    if (doc.error().span.start > size || doc.error().span.end > size) std::abort();
    if (doc.error().display(text).empty()) std::abort();
    return 0;
  }
  if (sorv::toml::render(doc->syntax) != text) std::abort();
  check_spans(doc->root, size);
  auto tree = sorv::toml::to_value_tree(*doc);
  if (!tree && tree.error().span.end > size) std::abort();
  return 0;
}
