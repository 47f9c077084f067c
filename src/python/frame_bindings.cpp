// The `frame` submodule: content addressing of roots, units and events.
#include "registration.hpp"

namespace sorv::py {

bool fill_frame_module(PyObject* /*frame*/) noexcept { return true; }

}  // namespace sorv::py
