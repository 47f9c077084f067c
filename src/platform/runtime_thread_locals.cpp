#include "platform/runtime_thread_locals.hpp"

#include <cxxabi.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "base/thread_local.hpp"

namespace sorv::platform {

namespace {

enum : int { kUnknown, kStatic, kLazy };
std::atomic<int> runtime_thread_locals{kUnknown};

SORV_STATIC_TLS thread_local bool caller_has_them = false;

// Keeps a value the compiler could prove unused (the malloc and free of the
// probe below, a call declared const) from being optimized away.
void keep(const void* p) noexcept { asm volatile("" : : "r"(p) : "memory"); }

// The C++ runtime's thread-local block, as glibc gives it to this thread:
// found by the address of one of the runtime's functions.
struct RuntimeBlock {
  ElfW(Addr) in = 0;
  bool found = false;
  std::size_t size = 0;
  std::size_t align = 0;
  void* here = nullptr;  // this thread's; null where not made yet
};

int find_runtime_block(dl_phdr_info* info, std::size_t, void* arg) {
  auto& block = *static_cast<RuntimeBlock*>(arg);
  const ElfW(Phdr)* tls = nullptr;
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_TLS) tls = &segment;
    if (segment.p_type == PT_LOAD && block.in - (info->dlpi_addr + segment.p_vaddr) < segment.p_memsz) holds = true;
  }
  if (!holds) return 0;
  block.found = true;
  if (tls) {
    block.size = tls->p_memsz;
    block.align = tls->p_align;
    block.here = info->dlpi_tls_data;
  }
  return 1;
}

// glibc (elf/dl-tls.c) makes a lazy block on the thread's first
// __tls_get_addr for it, with malloc of the block's size (its PT_TLS
// segment's p_memsz; that plus its alignment where this is more than
// malloc's), and aborts where that returns null. So the thread first has
// that much itself: where it cannot, nothing that may throw runs on it. It
// frees it and at once makes the block, whose malloc, the next on this
// thread and of the same size, is served from the thread's own malloc cache
// (tcache), which the free just filled: no lock, no other thread, no new
// memory. The window left open: where the thread could not have even its
// malloc cache (about 600 bytes, made at its first malloc) but could have
// the probe, the free goes to its arena's bins, where another thread sharing
// that arena may take it before the block's malloc does, or the cache's
// second try may merge it; the block's malloc then needs new memory, and
// without any, glibc ends the process.
//
// `fresh`: nothing has run on the thread yet, so a block it already has is
// the static one.
bool have_runtime_thread_locals(bool fresh) noexcept {
  RuntimeBlock block{.in = reinterpret_cast<ElfW(Addr)>(&abi::__cxa_get_globals)};
  ::dl_iterate_phdr(find_runtime_block, &block);
  if (!block.found || block.size == 0 || block.here) {
    int unknown = kUnknown;
    if (fresh) runtime_thread_locals.compare_exchange_strong(unknown, kStatic, std::memory_order_relaxed);
    return true;
  }
  runtime_thread_locals.store(kLazy, std::memory_order_relaxed);
  const std::size_t size = block.align <= alignof(std::max_align_t) ? block.size : block.size + block.align;
  void* probe = std::malloc(size);
  keep(probe);
  if (!probe) return false;
  std::free(probe);
  keep(abi::__cxa_get_globals());
  return true;
}

}  // namespace

bool runtime_thread_locals_static() noexcept {
  return runtime_thread_locals.load(std::memory_order_relaxed) == kStatic;
}

bool new_thread_has_runtime_thread_locals() noexcept { return have_runtime_thread_locals(true); }

bool caller_has_runtime_thread_locals() noexcept {
  if (caller_has_them || runtime_thread_locals_static()) return true;
  caller_has_them = have_runtime_thread_locals(false);
  return caller_has_them;
}

}  // namespace sorv::platform
