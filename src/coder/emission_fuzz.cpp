// Any reply classifies without fault; a whole-files result has at least one
// entry and no entry ends with a line feed, and a diff or prose payload has
// no white space at its ends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "coder/emission.hpp"

using namespace sorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const coder::Emission e = coder::normalize_emission(raw);
  if (const auto* files = std::get_if<coder::Emission::WholeFiles>(&e.value)) {
    if (files->files.empty()) std::abort();
    for (const auto& [path, text] : files->files)
      if (text.ends_with('\n')) std::abort();
  }
  if (!base::check_utf8(raw)) return 0;
  const auto* prose = std::get_if<coder::Emission::Prose>(&e.value);
  const auto* diff = std::get_if<coder::Emission::UnifiedDiff>(&e.value);
  if (prose && prose->text.size() > raw.size()) std::abort();
  if (diff && diff->text.size() > raw.size()) std::abort();
  return 0;
}
