// Fuzzes the navigation operations with the host's message list. The first
// byte picks the byte budget; the rest is the messages' JSON array. Whatever
// the messages, a catalog offers at most max_catalog_entries cards and
// leaves no more bytes than the budget; a projection fits the budget; and a
// frame it names pages back, slice by slice, to a JSON array with one element
// per unit it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "harness/message_projection.hpp"
#include "harness/navigation_catalog.hpp"
#include "harness/retrieval.hpp"
#include "harness/session_test_support.hpp"

namespace {

using namespace sorv;

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint64_t kCatalogEntries = 4;

// Pages through `frame` in slices of 64 bytes; gives its whole material.
std::string read_frame(harness::Session& session, const ipld::Cid& frame) {
  std::string material;
  std::uint64_t offset = 0;
  for (;;) {
    auto page = harness::re_read(session, frame.to_string(), offset, 64);
    require(page.has_value());
    for (const json::Value& b : page->find("bytes")->as_array()) material.push_back(static_cast<char>(b.as_u64()));
    if (page->find("complete")->as_bool()) return material;
    offset = page->find("next_offset")->as_u64();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t budget = std::uint64_t{data[0]} * 16;
  auto messages = json::parse_array(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!messages) return 0;

  auto session = harness::create_in_memory_session(harness::testing::config_from(
      R"({"max_catalog_entries": 4, "max_elapsed_ms": 100000000, "max_dereferences": 100000,
          "max_fetched_bytes": 1000000000})"));
  require(session.has_value());

  if (auto catalog = harness::catalog(*session, *messages, budget)) {
    require(catalog->find("candidates")->as_array().size() <= kCatalogEntries);
    require(catalog->find("max_bytes")->as_u64() <= budget);
  }
  if (session->aborted()) return 0;

  auto projected = harness::project(*session, *messages, budget);
  if (projected) require(json::write(json::Value(*projected)).size() <= budget);
  if (session->aborted()) return 0;
  if (const auto& frame = session->indexes().latest_packet()) {
    const std::string material = read_frame(*session, *frame);
    auto elided = json::parse_array(material);
    require(elided.has_value());
    require(elided->size() == session->indexes().packet_units().at(*frame).size());
  }
  return 0;
}
