// The process-wide asynchronous runtime: one multi-threaded Asio context,
// built on first use and never shut down. After fork() the child has the
// context but none of its threads; a child must not use it (see README).
#pragma once

#include <asio/io_context.hpp>

#include <cstddef>

namespace sorv::inference {

// One worker per CPU unless SORV_RUNTIME_WORKERS (a positive decimal number)
// says otherwise; read once, when the runtime is built.
asio::io_context& runtime();
std::size_t runtime_workers();

}  // namespace sorv::inference
