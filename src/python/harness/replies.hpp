// Replies: observations the session admitted and their verdicts.
#pragma once

#include "frame/cid.hpp"
#include "harness/session.hpp"

#include <set>

namespace sorv::py::ops {

const std::set<frame::Cid>& pending_replies(const harness::Session& s);

}  // namespace sorv::py::ops
