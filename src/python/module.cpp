// The native module's entry: a two-phase module definition whose one exec step
// registers the submodules in their fixed order.
#include "python/boundary/args.hpp"
#include "python/boundary/errors.hpp"
#include "python/boundary/module.hpp"
#include "python/registration.hpp"

namespace sorv::py {

bool register_frame_and_harness_modules(PyObject* parent) noexcept {
  {
    Ref frame = new_submodule("frame");
    if (!frame || !fill_frame_module(frame.get()) || !attach_submodule(parent, frame.get())) return false;
  }
  Ref harness = new_submodule("harness");
  if (!harness || !fill_harness_module(harness.get()) || !attach_submodule(parent, harness.get())) return false;
  return true;
}

namespace {

using Registration = bool (*)(PyObject*) noexcept;

// Later subsystems add their steps here, in the order the module promises:
// frame and harness, core, data, tools, inference, coder, eval, acp_worker, mcp.
constexpr Registration kRegistrations[] = {
    register_frame_and_harness_modules,
    register_core_module,
    register_data_module,
    register_tools_module,
    register_inference_module,
    register_coder_module,
    register_eval_module,
    register_acp_worker_module,
    register_mcp_module,
};

int exec_native_module(PyObject* module) {
  return guard(
      [&]() -> int {
        if (!module) {
          raise_missing_error();
          return -1;
        }
        if (!PyModule_Check(module)) {
          raise_type_error(not_an_instance(module, "module"));
          return -1;
        }
        for (Registration step : kRegistrations)
          if (!step(module)) {
            raise_missing_error();
            return -1;
          }
        return 0;
      },
      -1);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_native_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_sorv_agent",
    "",       // __doc__ is the empty string, not absent
    0,        // no per-module state
    nullptr,  // no module-level functions
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace sorv::py

PyMODINIT_FUNC PyInit__sorv_agent() { return PyModuleDef_Init(&sorv::py::kModuleDef); }
