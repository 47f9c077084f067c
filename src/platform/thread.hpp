// Starting a thread where the system may refuse it. A machine out of
// processes or memory makes pthread_create fail (EAGAIN, ENOMEM), which
// std::thread and std::jthread throw as std::system_error; every thread the
// module starts goes through start_thread instead, so that the refusal is a
// value its caller decides about: work that a thread only does beside the
// caller for speed is done on the caller's thread, and a call that cannot go
// on without its thread fails with an error that names it.
#pragma once

#include <expected>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/sys_error.hpp"

namespace sorv::platform {

// "could not start a thread to {to}: {the system's text}", of the refusal's
// errno and kind.
SysError thread_refused(int code, std::string_view to);

// Starts `body` on a thread of its own (a std::thread, or the std::jthread
// asked for), for the part of the work `to` names ("read its output"); the
// system's refusal as thread_refused. On a refusal `body` never ran: one
// given as an rvalue was moved into the thread's state and destroyed with it
// here, on the caller's thread; what it refers to is as it was.
template <class Thread = std::thread, class Body>
std::expected<Thread, SysError> start_thread(Body&& body, std::string_view to) {
  try {
    return Thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    return std::unexpected(thread_refused(e.code().value(), to));
  }
}

}  // namespace sorv::platform
