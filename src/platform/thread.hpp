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

#include <atomic>
#include <cerrno>
#include <expected>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/runtime_thread_locals.hpp"
#include "platform/sys_error.hpp"

namespace sorv::platform {

namespace thread_detail {

// Fills `refusal` with "could not start a thread to {to}: {the system's
// text}", of the errno `code` and its kind, into the room its text already
// holds, allocating nothing: the refusal of a thread is most often a
// shortage, where a throw from here would be the caller's fault.
void name_refusal(SysError& refusal, int code, std::string_view to) noexcept;

// Room for the refusal's text, had before the thread is asked for.
inline constexpr std::size_t kRefusalText = 256;

enum : int { kStarting, kReady, kRefused };

// What a thread readies before its body where the caller asks nothing.
struct NothingToReady {
  bool operator()() const noexcept { return true; }
};

}  // namespace thread_detail

// The same refusal, "could not start a thread to {to}: {the system's text}",
// for a start refused after the thread was had (what it had to ready before
// its work could not be had): its text cut to what fits where not even room
// for it can be had, so that it never throws.
SysError thread_refused(int code, std::string_view to) noexcept;

// Starts `body` on a thread of its own (a std::thread, or the std::jthread
// asked for), for the part of the work `to` names ("read its output"); the
// system's refusal, a shortage of memory for the thread's state, or for the
// C++ runtime's thread-local data on it (as ENOMEM), as the SysError
// "could not start a thread to {to}: {the system's text}". On a
// refusal `body` never ran: one given as an rvalue was moved, and is
// destroyed here, on the caller's thread; what it refers to is as it was.
// `body` takes no argument. No refusal throws: the room its text needs is
// had before the thread is asked for, and a shortage there is the refusal
// (its text then cut to "could not start", what fits without allocating).
// `ready`, where given (a noexcept callable returning bool), runs on the new
// thread before `body`, while the caller waits: where it returns false, the
// thread is refused as short of memory, and `body` never runs.
template <class Thread = std::thread, class Body, class Ready = thread_detail::NothingToReady>
std::expected<Thread, SysError> start_thread(Body&& body, std::string_view to, Ready ready = {}) {
  using Held = std::decay_t<Body>;
  // Moved onto the thread once it may run: a throw there would end it.
  static_assert(std::is_nothrow_move_constructible_v<Held>, "a thread's body must move without throwing");
  static_assert(std::is_nothrow_invocable_r_v<bool, Ready&>, "what a thread readies must not throw");
  SysError refusal;
  int code = ENOMEM;
  try {
    refusal.message.reserve(thread_detail::kRefusalText);
    if (std::is_same_v<Ready, thread_detail::NothingToReady> && runtime_thread_locals_static()) {
      return Thread([body = std::forward<Body>(body)]() mutable { body(); });
    }
    // The thread says whether it could have the runtime's data, and what the
    // caller asked it to ready, before its body runs, and the caller waits
    // for that: a thread that could not is joined and refused. The body
    // stays here until then, so that a refused one is destroyed on the
    // caller's thread. After its store the thread no longer reads
    // `handshake` or `held`; notify_one only wakes the futex at the atomic's
    // address, which stays mapped with the caller's stack.
    Held held(std::forward<Body>(body));
    std::atomic<int> handshake{thread_detail::kStarting};
    Thread thread([&handshake, &held, &ready] {
      if (!new_thread_has_runtime_thread_locals() || !ready()) {
        handshake.store(thread_detail::kRefused, std::memory_order_release);
        handshake.notify_one();
        return;
      }
      Held mine(std::move(held));
      handshake.store(thread_detail::kReady, std::memory_order_release);
      handshake.notify_one();
      mine();
    });
    handshake.wait(thread_detail::kStarting, std::memory_order_acquire);
    if (handshake.load(std::memory_order_acquire) == thread_detail::kReady) return thread;
    thread.join();
  } catch (const std::system_error& e) {
    code = e.code().value();
  } catch (const std::bad_alloc&) {
    code = ENOMEM;
  }
  thread_detail::name_refusal(refusal, code, to);
  return std::unexpected(std::move(refusal));
}

}  // namespace sorv::platform
