/*
 * Adapts the session's navigation operations to text: JSON arguments and request CIDs are parsed
 * first, the harness does the work, and its JSON values are written back as text. Parsing comes
 * before the session is touched, so malformed input leaves it as it was.
 */
#include "navigation.hpp"

#include "base/expected.hpp"
#include "harness/message_projection.hpp"
#include "harness/navigation_catalog.hpp"
#include "harness/retrieval.hpp"
#include "harness/side_records.hpp"
#include "json/json.hpp"

namespace sorv::py::ops {

void start_turn(harness::Session& s) { harness::start_turn(s); }

void account_navigation_elapsed(harness::Session& s, std::uint64_t milliseconds) {
  harness::account_navigation_elapsed(s, milliseconds);
}

namespace {

// Takes the vector by value so that a temporary can be moved through into the JSON value without
// copying its elements. An empty vector gives an empty array.
std::string array_text(std::vector<json::Value> values) { return json::write(json::Value(std::move(values))); }

}  // namespace

Result<std::string> re_read(harness::Session& s, std::string_view cid, std::uint64_t offset, std::uint64_t max_bytes) {
  // Here `cid` goes to the harness as text, unlike in the record operations below, which parse
  // theirs first.
  return json::write(SORV_TRY(harness::re_read(s, cid, offset, max_bytes)));
}

Result<std::string> project(harness::Session& s, std::string_view messages_json, std::uint64_t max_bytes) {
  const auto messages = SORV_TRY(json::parse_array(messages_json));
  return array_text(SORV_TRY(harness::project(s, messages, max_bytes)));
}

Result<std::string> catalog(harness::Session& s, std::string_view messages_json, std::uint64_t max_bytes) {
  const auto messages = SORV_TRY(json::parse_array(messages_json));
  // The harness returns a single JSON value here, so it is written directly; project returns a
  // list of values and needs array_text.
  return json::write(SORV_TRY(harness::catalog(s, messages, max_bytes)));
}

Result<std::string> project_selection(harness::Session& s, std::string_view messages_json,
                                      const std::vector<std::string_view>& selected_cids, std::uint64_t max_bytes) {
  const auto messages = SORV_TRY(json::parse_array(messages_json));
  // The views point into the caller's strings, while the harness takes a vector of owned strings,
  // so each one is copied. Order and duplicates are kept.
  const std::vector<std::string> selected(selected_cids.begin(), selected_cids.end());
  return array_text(SORV_TRY(harness::project_selection(s, messages, selected, max_bytes)));
}

Result<ipld::Cid> record_navigation_request(harness::Session& s, std::string_view catalog_json,
                                            std::string_view prompt) {
  const json::Value catalog = SORV_TRY(json::parse(catalog_json));
  return SORV_TRY(harness::record_navigation_request(s, catalog, prompt));
}

Result<void> record_navigation_reply(harness::Session& s, std::string_view request, std::string_view reply) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(request));
  // The request's CID tells the harness which exchange is being closed, so this also serves
  // record_adjudication_reply.
  SORV_TRY(harness::record_side_reply(s, cid, reply));
  return {};
}

Result<void> record_navigation_failure(harness::Session& s, std::string_view request, std::string_view error) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(request));
  SORV_TRY(harness::record_side_failure(s, cid, error));
  return {};
}

}  // namespace sorv::py::ops
