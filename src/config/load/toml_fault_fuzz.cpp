// Any text that the TOML reader refuses: its fault is shown without a crash,
// in the reader's layout, and with no more lines than the unmasked layout
// (masking replaces characters, never lines).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/load/resolve.hpp"
#include "toml/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = sorv::toml::parse(text);
  if (document) {
    auto tree = sorv::toml::to_value_tree(*document);
    if (tree) return 0;
    document = std::unexpected(tree.error());
  }
  const std::string shown = sorv::config::toml_fault(text, document.error()).display();
  const std::string plain = "config error: " + document.error().display(text);
  if (!shown.starts_with("config error: ")) std::abort();
  if (std::ranges::count(shown, '\n') != std::ranges::count(plain, '\n')) std::abort();
  return 0;
}
