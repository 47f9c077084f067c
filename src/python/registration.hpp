// The registration steps the module's exec step runs, in this order. Each is
// given the parent module and returns false with a Python exception set when
// a step fails; a submodule is attached only once it is complete.
#pragma once

#include "python/boundary/ref.hpp"

namespace sorv::py {

bool register_frame_and_harness_modules(PyObject* parent) noexcept;
bool register_core_module(PyObject* parent) noexcept;
bool register_tools_module(PyObject* parent) noexcept;
bool register_data_module(PyObject* parent) noexcept;
bool register_coder_module(PyObject* parent) noexcept;
bool register_acp_worker_module(PyObject* parent) noexcept;
bool register_mcp_module(PyObject* parent) noexcept;
bool register_eval_module(PyObject* parent) noexcept;
bool register_inference_module(PyObject* parent) noexcept;

// Filled by the frame and harness bindings; called on fresh, unattached modules.
bool fill_frame_module(PyObject* frame) noexcept;
bool fill_harness_module(PyObject* harness) noexcept;
bool fill_core_module(PyObject* core) noexcept;

}  // namespace sorv::py
