// The `harness` submodule: the `Session` class, single writer of one run.
#include "registration.hpp"

namespace sorv::py {

bool fill_harness_module(PyObject* /*harness*/) noexcept { return true; }

}  // namespace sorv::py
