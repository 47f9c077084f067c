// The submodules of the native module. Each `fill_*` is given its fresh,
// unattached submodule and adds the submodule's names, in their fixed order;
// it returns false with a Python exception set when that fails.
#pragma once

#include "python/boundary/ref.hpp"

namespace sorv::py {

bool fill_frame_module(PyObject* frame) noexcept;
bool fill_harness_module(PyObject* harness) noexcept;
bool fill_core_module(PyObject* core) noexcept;
bool fill_data_module(PyObject* data) noexcept;
bool fill_tools_module(PyObject* tools) noexcept;
bool fill_inference_module(PyObject* inference) noexcept;
bool fill_coder_module(PyObject* coder) noexcept;
bool fill_eval_module(PyObject* eval) noexcept;
bool fill_acp_worker_module(PyObject* acp_worker) noexcept;
bool fill_mcp_module(PyObject* mcp) noexcept;

}  // namespace sorv::py
