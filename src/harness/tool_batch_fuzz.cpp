// Fuzzes the normalization of a model's tool calls, which is model output.
// The first byte picks the wire format (the four, one outside them, or none);
// the rest, split at the first NUL, is the call list text and the message
// list text. Whatever the input: no crash; a normalized call normalizes to
// itself; an accepted batch holds only normalized calls, each of whose
// occurrence texts reads back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/tool_batch.hpp"

namespace {

using namespace sorv;

void require(bool ok) {
  if (!ok) std::abort();
}

const std::optional<std::string> kFormats[] = {"ollama", "openai", "anthropic", "responses", "vllm", std::nullopt};

void check_idempotent(const json::Value& call) {
  auto normalized = harness::normalize_call(call);
  if (!normalized) return;
  auto again = harness::normalize_call(*normalized);
  require(again.has_value() && *again == *normalized);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::optional<std::string>& format = kFormats[data[0] % std::size(kFormats)];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  auto calls = json::parse_array(rest.substr(0, nul));
  if (!calls) return 0;
  std::vector<json::Value> messages;
  if (nul != std::string_view::npos) {
    auto parsed = json::parse_array(rest.substr(nul + 1));
    if (!parsed) return 0;
    messages = std::move(*parsed);
  }

  for (const json::Value& call : *calls) check_idempotent(call);
  for (const json::Value& message : messages) {
    check_idempotent(message);
    if (const json::Value* inner = message.is_object() ? message.find("tool_calls") : nullptr;
        inner && inner->is_array()) {
      for (const json::Value& call : inner->as_array()) check_idempotent(call);
    }
  }

  if (!harness::normalize_tool_batch(format, *calls, messages)) return 0;
  require(!calls->empty());
  for (std::size_t i = 0; i < calls->size(); ++i) {
    const json::Value& call = (*calls)[i];
    auto normalized = harness::normalize_call(call);
    require(normalized.has_value() && *normalized == call);
    auto occurrence = harness::parse_occurrence_json(harness::write_occurrence_json(i, call));
    require(occurrence.has_value() && occurrence->ordinal == i && occurrence->call == call);
  }
  return 0;
}
