// The `core` submodule: its classes in their fixed order, then SorvError.
#include "objects.hpp"

#include "python/registration.hpp"

#include "config/config.hpp"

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
  struct Entry {
    const char* name;
    PyTypeObject* (*type)() noexcept;
  };
  constexpr Entry kClasses[] = {
      {"Tier", class_type<core::Tier>},
      {"Classification", class_type<core::Classification>},
      {"Router", class_type<core::Router>},
      {"ModelId", class_type<ModelId>},
      {"SessionId", class_type<core::SessionId>},
      {"BackendConfig", class_type<config::BackendConfig>},
      {"ProviderConfig", class_type<config::ProviderConfig>},
      {"Config", class_type<config::Config>},
  };
  for (const Entry& entry : kClasses) {
    PyTypeObject* type = entry.type();
    if (!type || !add_object(core, entry.name, reinterpret_cast<PyObject*>(type))) return false;
  }
  PyObject* error = sorv_error_class();
  return error && add_object(core, "SorvError", error);
}

bool register_core_module(PyObject* parent) noexcept {
  Ref core = new_submodule("core");
  return core && fill_core_module(core.get()) && attach_submodule(parent, core.get());
}

}  // namespace sorv::py
