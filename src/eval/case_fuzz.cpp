// Outside input of the evaluation harness: a case file, a python_surface.json
// and a model's raw emission. None may crash; what they accept must hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.hpp"
#include "eval/evaluators.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto parsed = sorv::eval::parse_case_text(input); !parsed && parsed.error().empty()) std::abort();
  if (auto surface = sorv::eval::parse_python_surface(input); !surface && surface.error().empty()) std::abort();
  if (sorv::base::check_utf8(input)) {
    if (auto diff = sorv::eval::diff_from_raw_emission(input)) {
      if (!diff->ends_with('\n') || diff->find("+++ ") == std::string::npos) std::abort();
    }
  }
  return 0;
}
