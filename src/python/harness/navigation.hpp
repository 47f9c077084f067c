// Navigation within a host turn and the budgets that bound it.
#pragma once

#include "harness/session.hpp"

namespace sorv::py::ops {

void start_turn(harness::Session& s);

}  // namespace sorv::py::ops
