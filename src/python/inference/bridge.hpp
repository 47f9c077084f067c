// Hands a coroutine of the runtime to asyncio as a future of the caller's
// running loop. The work starts at once; its outcome is delivered on the
// loop's thread through call_soon_threadsafe; cancelling the future drops the
// work (an HTTP exchange in flight is closed). The work never touches a
// Python object: it owns copies of its inputs, and `convert` converts its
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
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>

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

// The outcome of one call, delivered exactly once, on a runtime thread, to
// the call's future with the interpreter lock held. Each runtime thread made
// its Python thread state as it started (see prepare_awaitable), so taking
// the lock needs no memory. Nothing is delivered once the interpreter has
// begun to shut down.
class Delivery {
 public:
  explicit Delivery(AwaitableCall& call) noexcept : call_(&call) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // The value `make_value` gives (a new reference), or the Python error it
  // leaves where it gives null.
  void value(const std::function<Ref()>& make_value) noexcept;

  // Inside the handler of what the work threw: a shortage of memory as the
  // call's MemoryError, anything else as the panic with its text. The
  // exception is told by `throw;`, which throws the one being handled again,
  // where std::rethrow_exception would need memory for a copy.
  void fault() noexcept;

  // A call whose work was dropped undelivered fails with MemoryError. The
  // work is dropped where an Asio operation, starting, threw (for want of
  // memory, or of a descriptor for the reactor): the exception leaves the
  // worker's handler, and the coroutines waiting on it are destroyed with it.
  ~Delivery();

 private:
  AwaitableCall* call_;  // null once delivered
};

// Lets go of what prepare_awaitable made, for a call that never starts.
void abandon(AwaitableCall& call) noexcept;

// Runs the work and delivers its outcome from inside, where what it threw
// is still being handled; nothing is left for the co_spawn completion,
// which Asio hands on with memory it may not have. The delivery of a value
// throws nothing, so the handler sees only what the work threw. The
// Delivery is made once the coroutine runs: one destroyed before it started
// was never handed to the runtime.
template <typename T, typename Convert>
asio::awaitable<void> deliver_when_done(std::shared_ptr<AwaitableCall> call, asio::awaitable<T> work, Convert convert) {
  Delivery delivery(*call);
  try {
    T value = co_await std::move(work);
    delivery.value([&] { return convert(std::move(value)); });
  } catch (...) {
    delivery.fault();
  }
}

template <typename Convert>
asio::awaitable<void> deliver_when_done(std::shared_ptr<AwaitableCall> call, asio::awaitable<void> work,
                                        Convert convert) {
  Delivery delivery(*call);
  try {
    co_await std::move(work);
    delivery.value([&] { return convert(); });
  } catch (...) {
    delivery.fault();
  }
}

// `convert(T&&)` gives the Python value (a new reference) or null with an
// error set; it runs with the interpreter lock held.
template <typename T, typename Convert>
PyObject* spawn_awaitable(asio::awaitable<T> work, Convert convert) {
  std::shared_ptr<AwaitableCall> call = prepare_awaitable();
  if (!call) return nullptr;
  Ref future = Ref::borrow(call->future);
  try {
    asio::co_spawn(call->strand, deliver_when_done(call, std::move(work), std::move(convert)),
                   asio::bind_cancellation_slot(call->signal.slot(), asio::detached));
  } catch (const std::bad_alloc&) {
    // Nothing of the call was handed to the runtime.
    abandon(*call);
    PyErr_NoMemory();
    return nullptr;
  }
  return future.release();
}

}  // namespace sorv::py
