// Starting a thread where the system may refuse it. A machine out of
// processes or memory makes pthread_create fail (EAGAIN, ENOMEM), which
// std::thread and std::jthread throw as std::system_error, and the state
// either allocates before it (the body's, a jthread's stop state) throws
// std::bad_alloc where memory is short; every thread the module starts goes
// through start_thread instead, so that the refusal is a value its caller
// decides about: work that a thread only does beside the caller for speed is
// done on the caller's thread, and a call that cannot go on without its
// thread fails with an error that names it.
//
// What runs on such a thread must meet a shortage of memory as its caller
// would: a body that allocates catches std::bad_alloc and hands it on as a
// value, since one escaping a thread ends the process (std::terminate).
#pragma once

#include <cerrno>
#include <expected>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sys_error.hpp"

namespace sorv::platform {

// "could not start a thread to {to}: {the system's text}", of the refusal's
// errno and kind.
SysError thread_refused(int code, std::string_view to);

// Touches, on a thread just started, the thread-local data its body may
// need later. The C++ runtime's (what a throw or std::call_once uses) is
// made for each thread on its first use, by malloc, and glibc ends the
// process where that malloc fails ("cannot allocate memory for thread-local
// data: ABORT"); a throw of std::bad_alloc is its most likely first use.
// The module has it made with the thread's stack wherever it can (see
// src/python/static_tls.cpp), and this touch is then free; where it could
// not, the data is made here, at the start, when memory has just been had
// for the stack, rather than at the first shortage.
void touch_thread_locals() noexcept;

// Starts `body` on a thread of its own (a std::thread, or the std::jthread
// asked for), for the part of the work `to` names ("read its output"); the
// system's refusal, or a shortage of memory for the thread's state (as
// ENOMEM), as thread_refused. On a refusal `body` never ran: one given as an
// rvalue was moved into the thread's state and destroyed with it here, on
// the caller's thread; what it refers to is as it was. `body` takes no
// argument.
template <class Thread = std::thread, class Body>
std::expected<Thread, SysError> start_thread(Body&& body, std::string_view to) {
  try {
    return Thread([body = std::forward<Body>(body)]() mutable {
      touch_thread_locals();
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(thread_refused(e.code().value(), to));
  } catch (const std::bad_alloc&) {
    return std::unexpected(thread_refused(ENOMEM, to));
  }
}

}  // namespace sorv::platform
