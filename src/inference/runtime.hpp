// The process-wide asynchronous runtime: one multi-threaded Asio context,
// built on first use and never freed. Its threads run until the host stops
// them at its exit. A child made by fork() has its parent's context but none
// of its threads; the child builds a runtime of its own on first use and
// never touches its parent's.
#pragma once

#include <asio/io_context.hpp>

#include <cstddef>
#include <expected>

#include "platform/sys_error.hpp"

namespace sorv::inference {

// One worker per CPU unless SORV_RUNTIME_WORKERS (a positive decimal number)
// says otherwise; read once, when the runtime is built. A machine out of
// processes or memory may refuse the workers: with at least one running the
// runtime is given, and goes on with those; with none, the refusal, "could
// not start a thread to run the inference runtime: ...", and the next call
// asks again. Once stopped, the runtime is given without workers.
//
// `enter`, where given, runs on each worker as it starts, before the worker
// takes any work, and is waited for: a worker it fails for (false: what the
// worker's work needs could not be had, memory for it) ends there, and is
// taken for a thread the system refused for want of memory. A runtime's
// workers are all started with the `enter` of the call that started them.
using WorkerEntry = bool (*)() noexcept;
std::expected<asio::io_context*, platform::SysError> runtime(WorkerEntry enter = nullptr);

// Stops this process's workers, then its HTTP poll thread, and waits for
// them to end; neither starts in this process afterwards. For a host that is
// about to exit: an embedding interpreter must not be entered from these threads once
// it has begun to finalise, and a thread still running when the process
// exits is inspected by leak checkers in a state they cannot always read.
// Work still queued, or handed over later, never runs.
void stop_runtime();

}  // namespace sorv::inference
