#include "messages.hpp"

#include "session_object.hpp"

#include "base/expected.hpp"
#include "harness/transcript.hpp"
#include "python/boundary/json_args.hpp"

namespace sorv::py::ops {

Result<std::string> restored_messages(const harness::Session& s) {
  auto messages = SORV_TRY(harness::restored_messages(read_only_call(s)));
  return json_array_string(messages);
}

std::optional<ipld::Cid> last_message(const harness::Session& s) {
  if (s.transcript().empty()) return std::nullopt;
  return s.transcript().back();
}

}  // namespace sorv::py::ops
