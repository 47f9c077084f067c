#include "platform/allocation_fault.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations_to_failure{0};

}  // namespace

void* operator new(std::size_t size) {
  for (long left = allocations_to_failure.load(std::memory_order_relaxed); left > 0;) {
    if (allocations_to_failure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      if (left == 1) throw std::bad_alloc();
      break;
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined: the compiler would take the free of what operator new gave
// for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sorv::platform::testing {

void fail_allocation(long nth) { allocations_to_failure.store(nth); }

bool allocation_failed() { return allocations_to_failure.exchange(0) == 0; }

}  // namespace sorv::platform::testing
