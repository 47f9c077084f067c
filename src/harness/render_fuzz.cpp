// Fuzzes provider rendering on stored bytes. The first byte picks the
// renderer and the message field; the rest, split at NUL bytes, is the
// template and then one message material per part, each selected whole with
// the role its text gives. Rendering never crashes, gives the same result
// twice, and either refuses with a text or yields one JSON object whose
// message field is an array.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "harness/render.hpp"
#include "harness/transcript.hpp"

namespace {

using namespace sorv;

void require(bool ok) {
  if (!ok) std::abort();
}

using base::bytes_of;

std::string role_of(std::string_view material) {
  auto message = json::parse(material);
  return message ? std::string(harness::message_role(*message)) : "user";
}

constexpr std::string_view kRenderers[] = {harness::kJsonMessagesRenderer, harness::kOpenAiMessagesRenderer,
                                           harness::kAnthropicMessagesRenderer, harness::kResponsesMessagesRenderer};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t nul = rest.find('\0', start);
    parts.push_back(rest.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  auto store = harness::RunStore::in_memory(1 << 20);
  require(store.has_value());
  journal::Projection projection;
  projection.renderer = std::string(kRenderers[selector & 3]);
  projection.field = (selector & 4) ? "input" : "messages";
  auto template_cid = store->put_source(bytes_of(parts[0]));
  require(template_cid.has_value());
  projection.template_ = *template_cid;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    auto source = store->put_source(bytes_of(parts[i]));
    require(source.has_value());
    projection.entries.push_back(journal::Entry{*source, *source, role_of(parts[i]), frame::Span{0, parts[i].size()}});
  }

  auto rendered = harness::render_projection(projection, *store);
  require(harness::render_projection(projection, *store) == rendered);
  if (!rendered) {
    require(!rendered.error().message.empty());
    return 0;
  }
  auto request = json::parse(*rendered);
  require(request.has_value() && request->is_object());
  const json::Value* items = request->find(projection.field);
  require(items != nullptr && items->is_array());
  // The output is already in the writer's form.
  require(json::write(*request) == *rendered);
  return 0;
}
