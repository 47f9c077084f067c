// Hands a coroutine of the runtime to asyncio as a future of the caller's
// running loop. The work starts at once; its outcome is delivered on the
// loop's thread through call_soon_threadsafe; cancelling the future drops the
// work (an HTTP exchange in flight is closed). The work never touches a
// Python object: it owns copies of its inputs, and `deliver` converts its
// result with the interpreter lock held.
#pragma once

#include "python/boundary/errors.hpp"
#include "python/boundary/ref.hpp"

#include "inference/process_generation.hpp"
#include "inference/runtime.hpp"

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace sorv::py {

// The shared state of one call: the loop, the future and the cancellation
// signal, which only the call's strand touches.
struct AwaitableCall {
  using Strand = asio::strand<asio::io_context::executor_type>;
  explicit AwaitableCall(Strand s) : strand(std::move(s)) {}
  Strand strand;
  // A forked child inherits the futures of its parent's calls, whose work
  // ran on the parent's runtime: nothing is posted there.
  const std::uint64_t generation = inference::process_generation();
  asio::cancellation_signal signal;
  PyObject* loop = nullptr;    // owned; released with the lock held
  PyObject* future = nullptr;  // owned
};

// Registers the interpreter exit callback that stops the runtime's threads
// (inference::stop_runtime) before the interpreter finalises; once per
// process, when the first awaitable is made (so that importing the module
// imports nothing more). False with the Python error set.
bool stop_runtime_at_interpreter_exit();

// The first part of making an awaitable, done with the interpreter lock held
// before any work starts: the running loop, the future and its done callback. Returns nullptr with the Python error
// set.
std::shared_ptr<AwaitableCall> prepare_awaitable();

// Delivers a value (a new reference) or the pending Python error (when
// `value` is null) to the call's future. Runs on a runtime thread; takes the
// interpreter lock itself.
void deliver_outcome(const std::shared_ptr<AwaitableCall>& call, const std::function<Ref()>& make_value);

// The text of the internal-fault exception for work that ended by a C++ exception.
void deliver_fault(const std::shared_ptr<AwaitableCall>& call, std::exception_ptr fault);

// `convert(T&&)` gives the Python value (a new reference) or null with an
// error set; it runs with the interpreter lock held.
template <typename T, typename Convert>
PyObject* spawn_awaitable(asio::awaitable<T> work, Convert convert) {
  std::shared_ptr<AwaitableCall> call = prepare_awaitable();
  if (!call) return nullptr;
  Ref future = Ref::borrow(call->future);
  auto done = [call, convert = std::move(convert)](std::exception_ptr fault, T value) mutable {
    if (fault) return deliver_fault(call, fault);
    deliver_outcome(call, [&] { return convert(std::move(value)); });
  };
  asio::co_spawn(call->strand, std::move(work), asio::bind_cancellation_slot(call->signal.slot(), std::move(done)));
  return future.release();
}

template <typename Convert>
PyObject* spawn_awaitable(asio::awaitable<void> work, Convert convert) {
  std::shared_ptr<AwaitableCall> call = prepare_awaitable();
  if (!call) return nullptr;
  Ref future = Ref::borrow(call->future);
  auto done = [call, convert = std::move(convert)](std::exception_ptr fault) mutable {
    if (fault) return deliver_fault(call, fault);
    deliver_outcome(call, [&] { return convert(); });
  };
  asio::co_spawn(call->strand, std::move(work), asio::bind_cancellation_slot(call->signal.slot(), std::move(done)));
  return future.release();
}

}  // namespace sorv::py
