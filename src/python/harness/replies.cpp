#include "replies.hpp"

namespace sorv::py::ops {

const std::set<ipld::Cid>& pending_replies(const harness::Session& s) { return s.replies(); }

}  // namespace sorv::py::ops
