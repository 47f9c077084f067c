// Any body parses to a terminal record or an error, never a fault; a parsed
// terminal record always carries its joined content as a string.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inference/ollama_stream.hpp"

using namespace sorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto result = inference::parse_ollama_stream(body);
  if (result) {
    const json::Value* message = result->find("message");
    if (!message || !message->is_object()) std::abort();
    const json::Value* content = message->find("content");
    if (!content || !content->is_string()) std::abort();
    (void)inference::ollama_reply(*result, "m");
  } else if (result.error().links().empty()) {
    std::abort();
  }
  return 0;
}
