// Fuzzes paging back what a projection cut. The first byte picks the byte
// budget; the next kPages * 3 bytes pick pages; the rest is the messages'
// JSON array. The frame a projection names reads whole to a JSON array with
// one element per unit it holds, and each page is the matching bytes of that
// whole read: an offset past the end is refused, and a page says whether it
// is the last and where the next one starts.
//
// A page is an offset (two bytes, little-endian; with the top bit set it
// counts back from the end, so the last byte and the end itself are easy to
// reach) and a size of one to 256 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness/message_projection.hpp"
#include "harness/navigation_fuzz_support.hpp"
#include "harness/retrieval.hpp"

namespace {

using namespace sorv;
using namespace sorv::harness::fuzzing;

constexpr std::size_t kPages = 3;

std::string page_bytes(const json::Value& page) {
  std::string bytes;
  for (const json::Value& b : page.find("bytes")->as_array()) bytes.push_back(static_cast<char>(b.as_u64()));
  return bytes;
}

// The whole material of `frame`, in pages as large as the session allows.
std::string read_whole(harness::Session& session, const std::string& frame) {
  std::string material;
  for (;;) {
    auto page = harness::re_read(session, frame, material.size(), session.config().max_slice_bytes);
    require(page.has_value());
    material += page_bytes(*page);
    if (page->find("complete")->as_bool()) return material;
    require(page->find("next_offset")->as_u64() == material.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 1 + kPages * 3;
  if (size < kHeader) return 0;
  const std::uint64_t budget = std::uint64_t{data[0]} * 16;
  auto messages = fuzz_messages(std::string_view(reinterpret_cast<const char*>(data) + kHeader, size - kHeader));
  if (!messages) return 0;
  auto session = fuzz_session();
  if (!harness::project(*session, *messages, budget)) return 0;
  const auto& latest = session->indexes().latest_packet();
  if (!latest) return 0;
  const std::string frame = latest->to_string();

  const std::string whole = read_whole(*session, frame);
  auto elided = json::parse_array(whole);
  require(elided.has_value());
  require(elided->size() == session->indexes().packet_units().at(*latest).size());

  for (std::size_t i = 0; i < kPages; ++i) {
    const std::uint8_t* spec = data + 1 + i * 3;
    const std::uint64_t raw = spec[0] | std::uint64_t{spec[1]} << 8;
    const std::uint64_t back = raw & 0x7fff;
    const std::uint64_t offset = raw & 0x8000 ? whole.size() - std::min<std::uint64_t>(back, whole.size()) : raw;
    const std::uint64_t max_bytes = std::uint64_t{spec[2]} + 1;
    auto page = harness::re_read(*session, frame, offset, max_bytes);
    if (offset > whole.size()) {
      require(!page.has_value());
      continue;
    }
    require(page.has_value());
    const std::uint64_t end = std::min<std::uint64_t>(whole.size(), offset + max_bytes);
    require(page_bytes(*page) == whole.substr(offset, end - offset));
    require(page->find("offset")->as_u64() == offset && page->find("end")->as_u64() == end);
    require(page->find("total_bytes")->as_u64() == whole.size());
    require(page->find("complete")->as_bool() == (end == whole.size()));
    if (end < whole.size()) require(page->find("next_offset")->as_u64() == end);
  }
  return 0;
}
