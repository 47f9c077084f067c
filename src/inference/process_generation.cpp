#include "inference/process_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace sorv::inference {

namespace {

std::atomic<std::uint64_t> generation{0};

void count_child() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any state exists to tell apart.
const bool registered = pthread_atfork(nullptr, nullptr, count_child) == 0;

}  // namespace

std::uint64_t process_generation() {
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

}  // namespace sorv::inference
