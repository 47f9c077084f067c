// Any text decodes or fails without fault; a decoded record encodes to text
// that decodes to the same record and encodes to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "coder/task_reply.hpp"

using namespace sorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reply = coder::decode_task_reply(text);
  if (!reply) {
    if (reply.error().message.empty()) std::abort();
    return 0;
  }
  const std::string once = coder::encode_task_reply(*reply);
  const auto again = coder::decode_task_reply(once);
  if (!again || !(*again == *reply) || coder::encode_task_reply(*again) != once) std::abort();
  return 0;
}
