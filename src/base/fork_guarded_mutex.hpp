// A mutex that fork() takes first and gives back on both sides of it: a
// child never inherits it held, nor what it guards half changed, and a call
// made under it (one that takes a lock of a library's own, say) never has a
// fork land inside it, which would leave that lock held in the child for ever.
#pragma once

#include <mutex>

namespace sorv::base {

// For objects of static storage only: each stays known to fork() for the
// life of the process.
class ForkGuardedMutex {
 public:
  ForkGuardedMutex();
  ForkGuardedMutex(const ForkGuardedMutex&) = delete;
  ForkGuardedMutex& operator=(const ForkGuardedMutex&) = delete;

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

}  // namespace sorv::base
