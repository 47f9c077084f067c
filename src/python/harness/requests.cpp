/*
 * Parses JSON and CID text, then records a request or replays one through the harness. Parsing
 * comes first in each function, so malformed text is refused before anything is recorded.
 */
#include "requests.hpp"

#include "session_object.hpp"

#include "base/expected.hpp"
#include "harness/request.hpp"
#include "harness/restore.hpp"
#include "json/json.hpp"

#include <utility>

namespace sorv::py::ops {

Result<std::string> record_request(harness::Session& s, std::string_view body_json, std::string_view format) {
  json::Value body = SORV_TRY(json::parse(body_json));
  auto recorded = SORV_TRY(harness::record_request(s, std::move(body), format));
  // Returning a member of a local gets no implicit move, so without std::move the receipt string
  // would be copied.
  return std::move(recorded.receipt);
}

Result<std::string> record_rendered_request(harness::Session& s, std::string_view body_json, std::string_view format,
                                            std::string_view messages_json) {
  json::Value body = SORV_TRY(json::parse(body_json));
  std::vector<json::Value> messages = SORV_TRY(json::parse_array(messages_json));
  auto recorded = SORV_TRY(harness::record_rendered_request(s, std::move(body), format, std::move(messages)));
  return std::move(recorded.receipt);
}

Result<std::vector<std::uint8_t>> replay(const harness::Session& s, std::string_view request) {
  auto cid = SORV_TRY(ipld::parse_dag_cbor_cid(request));
  // `replay` takes a non-const session, which `read_only_call` supplies from the const reference
  // held here.
  return SORV_TRY(harness::replay(read_only_call(s), cid));
}

}  // namespace sorv::py::ops
