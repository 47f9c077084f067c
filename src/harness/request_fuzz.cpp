// Fuzzes request recording from the caller's JSON. The first byte picks the
// call and format; the rest, split at the first NUL, is the body text and the
// message list text. Whatever the input, a recording either refuses without
// aborting the session (every refusal the input alone decides comes before
// the journal moves, and what it then appends is what admission takes) or
// hands back UTF-8 bytes that replay exactly, with a receipt that reads back
// to them; the same call again gives the same receipt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "harness/request.hpp"
#include "harness/restore.hpp"

namespace {

using namespace sorv;

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kFormats[] = {"openai", "anthropic", "responses", "json"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  auto body = json::parse(rest.substr(0, nul));
  if (!body) return 0;
  const bool rendered = selector & 4;
  const std::string_view format = kFormats[selector & 3];
  std::vector<json::Value> messages;
  if (rendered) {
    if (nul == std::string_view::npos) return 0;
    auto parsed = json::parse_array(rest.substr(nul + 1));
    if (!parsed) return 0;
    messages = std::move(*parsed);
  }

  auto session = harness::create_in_memory_session({});
  require(session.has_value());
  auto record = [&] {
    return rendered ? harness::record_rendered_request(*session, *body, format, messages)
                    : harness::record_request(*session, *body, format);
  };
  auto recorded = record();
  if (!recorded) {
    require(!session->aborted());
    return 0;
  }
  require(base::check_utf8(recorded->bytes).has_value());
  auto receipt = json::parse(recorded->receipt);
  require(receipt && receipt->find("bytes") && receipt->find("bytes")->as_string() == recorded->bytes);
  auto replayed = harness::replay(*session, recorded->request);
  require(replayed && std::string(replayed->begin(), replayed->end()) == recorded->bytes);
  auto again = record();
  require(again && again->receipt == recorded->receipt);
  return 0;
}
