// Where the module's thread-local variables live.
//
// The module is a library loaded by dlopen. glibc gives the thread-local
// data of such a library to each thread only on that thread's first use of
// it, from malloc, and ends the process where that malloc fails ("cannot
// allocate memory for thread-local data: ABORT"): on a thread the module
// started, or on a caller's thread, a machine short of memory would end the
// process at a plain read of a variable. A variable in the initial-exec
// model is placed instead in the static block glibc makes with every
// thread's stack (its spare room for libraries loaded later), once, when the
// module is loaded; a thread that exists has it, and reading it never
// allocates. So every thread_local of the module is declared with
// SORV_STATIC_TLS; a library whose own would be made lazily keeps them
// elsewhere (Asio: cmake/SorvDependencies.cmake; the C++ runtime:
// src/python/static_tls.cpp).
#pragma once

#define SORV_STATIC_TLS [[gnu::tls_model("initial-exec")]]
