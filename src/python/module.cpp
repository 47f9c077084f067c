// The native module's entry: a two-phase module definition whose one exec step
// adds the submodules in their fixed order.
#include "python/boundary/module.hpp"
#include "python/boundary/args.hpp"
#include "python/boundary/errors.hpp"
#include "python/registration.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace sorv::py {
namespace {

// One row per submodule, in the order of the parent's __all__
// (test_module.py's test_module_attributes pins it). A submodule is attached
// only once it is complete.
struct Submodule {
  const char* name;
  bool (*fill)(PyObject*) noexcept;
};

constexpr Submodule kSubmodules[] = {
    {"frame", fill_frame_module}, {"harness", fill_harness_module}, {"core", fill_core_module},
    {"data", fill_data_module},   {"tools", fill_tools_module},     {"inference", fill_inference_module},
    {"coder", fill_coder_module}, {"eval", fill_eval_module},       {"acp_worker", fill_acp_worker_module},
    {"mcp", fill_mcp_module},
};

bool add_submodule(PyObject* parent, const Submodule& row) noexcept {
  Ref module = new_submodule(row.name);
  return module && row.fill(module.get()) && attach_submodule(parent, module.get());
}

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
        for (const Submodule& row : kSubmodules)
          if (!add_submodule(module, row)) {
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

// Loads the library beside this one that keeps the C++ runtime's
// thread-local data with every thread's stack (static_tls.cpp), before any
// thread of the module starts. It stays loaded for the process's life.
// Where it cannot be loaded, nothing changes and nothing fails.
void keep_runtime_thread_locals_static() noexcept {
  Dl_info self{};
  if (::dladdr(reinterpret_cast<void*>(&keep_runtime_thread_locals_static), &self) == 0 || !self.dli_fname) return;
  const char* slash = std::strrchr(self.dli_fname, '/');
  if (!slash) return;
  const int dir = static_cast<int>(slash - self.dli_fname + 1);
  char path[4096];
  const int n = std::snprintf(path, sizeof path, "%.*s%s", dir, self.dli_fname, SORV_STATIC_TLS_LIBRARY);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return;
  if (!::dlopen(path, RTLD_NOW | RTLD_LOCAL)) (void)::dlerror();
}

}  // namespace

}  // namespace sorv::py

PyMODINIT_FUNC PyInit__sorv_agent() {
  sorv::py::keep_runtime_thread_locals_static();
  return PyModuleDef_Init(&sorv::py::kModuleDef);
}
