// The ACP worker's reply record as a Python object, for the submodules that
// hand records to Python (the evaluation harness builds them too).
#pragma once

#include "python/boundary/ref.hpp"

#include "coder/task_reply.hpp"

namespace sorv::py {

// The TaskReply class, built once per process on first use; nullptr with an
// exception set on failure.
PyTypeObject* task_reply_type() noexcept;

// A new TaskReply object holding `reply` as it is.
Ref new_task_reply(coder::TaskReply reply);

// The record inside `obj`, which must be an instance of the TaskReply class
// (or of a subclass).
const coder::TaskReply& task_reply_value(PyObject* obj) noexcept;

}  // namespace sorv::py
