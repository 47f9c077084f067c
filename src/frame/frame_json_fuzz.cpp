// Fuzzes the JSON readers of frame records. The first byte picks the reader,
// the rest is the text. Whatever reads must write to a text that reads back to
// an equal record and writes identically: the written form is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frame/json_forms.hpp"
#include "frame/units.hpp"

namespace {

using namespace sorv::frame;
using namespace sorv::ipld;

void require(bool ok) {
  if (!ok) std::abort();
}

template <class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) {
    require(!first.error().message.empty());
    return;
  }
  const std::string written = write(*first);
  auto second = read(written);
  require(second.has_value());
  require(*second == *first);
  require(write(*second) == written);
}

std::string cids_text(const std::vector<Cid>& cids) {
  std::string out = "[";
  for (std::size_t i = 0; i < cids.size(); ++i) {
    if (i) out += ',';
    out += '"' + cids[i].to_string() + '"';
  }
  return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: round_trip(text, event_body_from_json, event_body_to_json); break;
    case 1: round_trip(text, event_node_from_json, event_node_to_json); break;
    case 2: round_trip(text, root_event_from_json, root_event_to_json); break;
    case 3:
      round_trip(text, raw_unit_from_json, unit_json_text);
      // Admission never changes a unit it lets through.
      if (auto unit = raw_unit_from_json(text); unit) {
        if (auto admitted = admit_unit(*unit); admitted) require(*admitted == *unit);
      }
      break;
    case 4: round_trip(text, span_from_json, span_to_json); break;
    default: round_trip(text, cids_from_json, cids_text); break;
  }
  return 0;
}
