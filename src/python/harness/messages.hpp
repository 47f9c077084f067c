// The conversation the session holds: the messages a restore brought back and
// the newest one of the current turn.
#pragma once

#include "python/boundary/results.hpp"

#include "harness/session.hpp"
#include "ipld/cid.hpp"

#include <optional>
#include <string>

namespace sorv::py::ops {

// The restored messages as one JSON array text.
Result<std::string> restored_messages(const harness::Session& s);
std::optional<ipld::Cid> last_message(const harness::Session& s);

}  // namespace sorv::py::ops
