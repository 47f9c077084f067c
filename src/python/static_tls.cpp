// A library of its own, which the module loads at its import, only to have
// the C++ runtime's thread-local data (what a throw and std::call_once use)
// kept in the static block glibc makes with every thread's stack.
//
// libstdc++ is loaded with the module, by dlopen, so glibc gives its
// thread-local data to each thread on the thread's first use, from malloc,
// and ends the process where that malloc fails ("cannot allocate memory for
// thread-local data: ABORT"); the first use is usually the throw of
// std::bad_alloc, when memory is shortest. A library that names one of
// libstdc++'s thread-local variables in the initial-exec model, as this one
// does, makes glibc move libstdc++'s whole block into the static one when it
// is loaded, wherever it still can: then every thread, the caller's and
// those started later, has it with its stack. Where it no longer can
// (another library's thread already had the block made the lazy way), or
// the static block has no room left, the load fails and changes nothing:
// this is a library of its own so that the module's import does not fail
// with it. The module then goes on as before, and each thread it starts
// makes the block before its body runs, or is refused where it cannot
// (platform::start_thread).
#include <mutex>

namespace std {
[[gnu::tls_model("initial-exec")]] extern __thread void* __once_callable;
}  // namespace std

extern "C" [[gnu::used, gnu::visibility("default")]] void* sorv_static_tls() { return &std::__once_callable; }
