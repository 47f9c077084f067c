// A stack for a process that shares this one's memory (clone with
// CLONE_VM): a private anonymous mapping with a guard page below it,
// unmapped when destroyed.
//
// Under AddressSanitizer every instrumented function poisons the shadow of
// the red zones around its locals as it starts and clears it as it returns.
// A process that dies part way through such a function (killed, or leaving
// by _exit) never clears it, and the kernel hands the same addresses to the
// next mapping of that size, where a function with other locals would find
// them poisoned and report a fault that is not there. So the shadow of the
// whole mapping is made clean as it is handed out and again as it is given
// back: whatever ran on these addresses before, the stack starts clean.
#pragma once

#include <cstddef>

namespace sorv::platform {

class SharedStack {
 public:
  explicit SharedStack(std::size_t size);
  SharedStack(const SharedStack&) = delete;
  SharedStack& operator=(const SharedStack&) = delete;
  ~SharedStack();

  // Whether the mapping was made; errno says why not.
  explicit operator bool() const { return base_ != nullptr; }
  // The lowest address, the guard page's; the stack grows down from top().
  char* base() const { return base_; }
  char* top() const { return base_ + size_; }
  std::size_t size() const { return size_; }

 private:
  char* base_ = nullptr;
  std::size_t size_;
};

}  // namespace sorv::platform
