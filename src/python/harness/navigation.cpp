#include "navigation.hpp"

namespace sorv::py::ops {

void start_turn(harness::Session& s) { harness::start_turn(s); }

}  // namespace sorv::py::ops
