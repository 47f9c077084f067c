#include "requests.hpp"

#include "session_object.hpp"

#include "base/expected.hpp"
#include "harness/restore.hpp"

namespace sorv::py::ops {

Result<std::vector<std::uint8_t>> replay(const harness::Session& s, std::string_view request) {
  auto cid = SORV_TRY(ipld::parse_dag_cbor_cid(request));
  return SORV_TRY(harness::replay(read_only_call(s), cid));
}

}  // namespace sorv::py::ops
