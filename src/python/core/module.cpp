// The `core` submodule: its classes in their fixed order, then SorvError.
#include "classes.hpp"

#include "python/registration.hpp"

#include "config/sections/config.hpp"

namespace sorv::py {

PyObject* sorv_error_class() noexcept {
  PyObject* cls = exception_class("_sorv_agent.PySorvError");
  if (!cls) {
    PyErr_Clear();
    raise_panic("Failed to initialize new exception type.");
  }
  return cls;
}

PyObject* ErrorException<SorvErrorText>::type() noexcept {
  PyObject* cls = sorv_error_class();
  // The class exists from the submodule's registration on; should making it
  // have failed, the internal-fault exception it left stands in for it.
  return cls ? cls : panic_exception_type();
}

bool fill_core_module(PyObject* core) noexcept {
  if (!add_classes<core::Tier, core::Classification, core::Router, ModelId, core::SessionId, config::BackendConfig,
                   config::ProviderConfig, config::Config>(core))
    return false;
  PyObject* error = sorv_error_class();
  return error && add_object(core, "SorvError", error);
}

}  // namespace sorv::py
