#include "platform/shared_stack.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sorv::platform {

SharedStack::SharedStack(std::size_t size) : size_(size) {
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = static_cast<char*>(p);
  ASAN_UNPOISON_MEMORY_REGION(base_, size_);
  ::mprotect(base_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
}

SharedStack::~SharedStack() {
  if (!base_) return;
  // No process runs on it any more: the caller waits for the last to go.
  ASAN_UNPOISON_MEMORY_REGION(base_, size_);
  ::munmap(base_, size_);
}

}  // namespace sorv::platform
