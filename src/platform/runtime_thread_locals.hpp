// The C++ runtime's thread-local data (what a throw, std::current_exception
// or std::call_once use) is made for each thread on its first use, by
// malloc, unless it lives in the static block glibc makes with every
// thread's stack; where that malloc fails glibc ends the process ("cannot
// allocate memory for thread-local data: ABORT"), and a throw of
// std::bad_alloc is its most likely first use. The module has it moved into
// the static block at its import wherever it can (src/python/static_tls.cpp),
// and then no thread needs anything. Where it could not (a library loaded
// before the module had a thread of its own make it the lazy way), it stays
// lazy for the process's life, and each thread the module runs on makes it
// before anything that may throw, at a point where a failure is a refusal
// rather than the end of the process: a thread the module starts, before its
// body (start_thread refuses it); a caller's thread, as a call comes in
// through the Python boundary (the call fails with MemoryError).
#pragma once

namespace sorv::platform {

// True once a new thread found the runtime's data in the static block: it
// stays there for the process's life, so nothing needs to be made.
bool runtime_thread_locals_static() noexcept;

// On a thread just started, before anything else runs on it: whether it has
// the runtime's thread-local data now (false: no memory for it could be
// had, and the thread must run nothing that could throw).
bool new_thread_has_runtime_thread_locals() noexcept;

// The same on a thread the module did not start, before work that may
// throw; once a thread has it, a read of a flag of its own.
bool caller_has_runtime_thread_locals() noexcept;

}  // namespace sorv::platform
