// Replies: observations the session admitted and their verdicts.
#pragma once

#include "harness/session.hpp"
#include "ipld/cid.hpp"

#include <set>

namespace sorv::py::ops {

const std::set<ipld::Cid>& pending_replies(const harness::Session& s);

}  // namespace sorv::py::ops
