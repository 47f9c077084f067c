// Fuzzes the catalog with the host's message list. The first byte picks the
// byte budget; the rest is the messages' JSON array. Whatever the messages, a
// catalog offers at most max_catalog_entries cards and leaves no more bytes
// than the budget.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness/navigation_catalog.hpp"
#include "harness/navigation_fuzz_support.hpp"

using namespace sorv;
using namespace sorv::harness::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t budget = std::uint64_t{data[0]} * 16;
  auto messages = fuzz_messages(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!messages) return 0;
  auto session = fuzz_session();
  if (auto catalog = harness::catalog(*session, *messages, budget)) {
    require(catalog->find("candidates")->as_array().size() <= kCatalogEntries);
    require(catalog->find("max_bytes")->as_u64() <= budget);
  }
  return 0;
}
