/*
 * Reads the reply's CID from text before asking the harness to record the request, so unreadable
 * text records nothing.
 */
#include "adjudication.hpp"

#include "base/expected.hpp"
#include "harness/side_records.hpp"

namespace sorv::py::ops {

Result<ipld::Cid> record_adjudication_request(harness::Session& s, std::string_view reply, std::string_view prompt) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(reply));
  return SORV_TRY(harness::record_adjudication_request(s, cid, prompt));
}

}  // namespace sorv::py::ops
