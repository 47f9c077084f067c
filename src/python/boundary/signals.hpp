// Python's signal handlers run only when the interpreter gets to them, so a
// long piece of work done without the interpreter lock would keep Ctrl-C and
// a SIGALRM handler waiting until it ends. Such work asks `should_stop()` now
// and then; it runs the pending handlers, and once one raised, the work stops
// and its caller raises that exception.
#pragma once

#include "ref.hpp"

#include <chrono>

namespace sorv::py {

class SignalHandlers {
 public:
  // With the interpreter lock held, on the thread that will do the work.
  SignalHandlers() noexcept;
  // With the interpreter lock held: drops an exception that was never raised.
  ~SignalHandlers();
  SignalHandlers(const SignalHandlers&) = delete;
  SignalHandlers& operator=(const SignalHandlers&) = delete;

  // False when this thread never runs signal handlers (Python runs them on
  // the main thread of the main interpreter only): there is nothing to ask.
  bool handled_here() const noexcept { return main_thread_; }

  // Without the interpreter lock. Cheap to ask often: it takes the lock at
  // most once per period. True once a handler raised, and from then on.
  bool should_stop() noexcept;

  // With the interpreter lock held again: sets the exception a handler
  // raised, and says whether there was one.
  bool reraise() noexcept;

 private:
  bool main_thread_ = false;
  bool raised_ = false;
  std::chrono::steady_clock::time_point next_;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

}  // namespace sorv::py
