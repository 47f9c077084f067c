// A model-written diff against a file, both from the input (split at the
// first NUL byte: file text, then diff). Parsing and placing must not crash,
// must stay within bounded work, and must keep their promises: every file
// patch has a path and hunks, and a text that ended with a newline still does.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "tools/patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view file = nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  const std::string_view diff = nul == std::string_view::npos ? input : input.substr(nul + 1);

  auto patches = sorv::tools::parse_unified_diff(diff);
  if (!patches) {
    if (patches.error().message.empty()) std::abort();
    return 0;
  }
  if (patches->empty()) std::abort();
  for (const auto& patch : *patches) {
    if (patch.path.empty() || patch.path == "/dev/null" || patch.hunks.empty()) std::abort();
    const auto original = nul == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(file);
    auto text = sorv::tools::patch_text(original, patch.hunks);
    if (!text) continue;
    // (Without a final newline the text may still end in one: an empty last line.)
    if ((file.empty() || file.ends_with('\n')) && !text->ends_with('\n')) std::abort();
  }
  return 0;
}
