#include "signals.hpp"

namespace sorv::py {

namespace {

// Taking the lock costs little when no other thread holds it, but up to the
// interpreter's switch interval (5 ms) when one runs Python: pacing the checks
// keeps that cost small, and a handler still runs well within a tenth of a second.
constexpr std::chrono::milliseconds kPeriod{50};

}  // namespace

SignalHandlers::SignalHandlers() noexcept
    : main_thread_(_PyOS_IsMainThread() != 0), next_(std::chrono::steady_clock::now() + kPeriod) {}

SignalHandlers::~SignalHandlers() {
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

bool SignalHandlers::should_stop() noexcept {
  if (raised_) return true;
  if (!main_thread_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return false;
  PyGILState_STATE state = PyGILState_Ensure();
  if (PyErr_CheckSignals() < 0) {
    PyErr_Fetch(&type_, &value_, &traceback_);
    raised_ = true;
  }
  PyGILState_Release(state);
  // From the end of the check: a slow handler does not make the next one due at once.
  next_ = std::chrono::steady_clock::now() + kPeriod;
  return raised_;
}

bool SignalHandlers::reraise() noexcept {
  if (!raised_) return false;
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
  return true;
}

}  // namespace sorv::py
