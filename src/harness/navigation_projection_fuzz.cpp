// Fuzzes the projection of the host's message list. The first byte picks the
// byte budget; the rest is the messages' JSON array. Whatever the messages, a
// projection fits the budget, and what it cut is a frame of one unit per
// dropped message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness/message_projection.hpp"
#include "harness/navigation_fuzz_support.hpp"

using namespace sorv;
using namespace sorv::harness::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t budget = std::uint64_t{data[0]} * 16;
  auto messages = fuzz_messages(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!messages) return 0;
  auto session = fuzz_session();
  auto projected = harness::project(*session, *messages, budget);
  if (!projected) return 0;
  require(json::write(json::Value(*projected)).size() <= budget);
  if (const auto& frame = session->indexes().latest_packet()) {
    require(!session->indexes().packet_units().at(*frame).empty());
    require(projected->size() <= messages->size());
  }
  return 0;
}
