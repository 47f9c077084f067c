#include "navigation.hpp"

#include "base/expected.hpp"
#include "harness/side_records.hpp"
#include "json/json.hpp"

namespace sorv::py::ops {

void start_turn(harness::Session& s) { harness::start_turn(s); }

void account_navigation_elapsed(harness::Session& s, std::uint64_t milliseconds) {
  harness::account_navigation_elapsed(s, milliseconds);
}

Result<ipld::Cid> record_navigation_request(harness::Session& s, std::string_view catalog_json,
                                            std::string_view prompt) {
  const json::Value catalog = SORV_TRY(json::parse(catalog_json));
  return SORV_TRY(harness::record_navigation_request(s, catalog, prompt));
}

Result<void> record_navigation_reply(harness::Session& s, std::string_view request, std::string_view reply) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(request));
  SORV_TRY(harness::record_side_reply(s, cid, reply));
  return {};
}

Result<void> record_navigation_failure(harness::Session& s, std::string_view request, std::string_view error) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(request));
  SORV_TRY(harness::record_side_failure(s, cid, error));
  return {};
}

}  // namespace sorv::py::ops
