// The process-wide asynchronous runtime: one multi-threaded Asio context,
// built on first use and never freed. Its threads run until the host stops
// them at its exit. After fork() the child has the context but none of its
// threads; a child must not use it (see README).
#pragma once

#include <asio/io_context.hpp>

#include <cstddef>

namespace sorv::inference {

// One worker per CPU unless SORV_RUNTIME_WORKERS (a positive decimal number)
// says otherwise; read once, when the runtime is built.
asio::io_context& runtime();
std::size_t runtime_workers();

// Stops the workers and the HTTP poll thread and waits for them to end; a
// no-op when the runtime was never built, and in a forked child. For a host
// that is about to exit: an embedding interpreter must not be entered from
// these threads once it has begun to finalise, and a thread still running
// when the process exits is inspected by leak checkers in a state they cannot
// always read. Work still queued, or handed over later, never runs.
void stop_runtime();

}  // namespace sorv::inference
