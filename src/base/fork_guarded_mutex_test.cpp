#include "base/fork_guarded_mutex.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sorv::base {
namespace {

ForkGuardedMutex first;
ForkGuardedMutex second;

// A fork made while another thread holds a guarded mutex waits for it, and
// the child finds every guarded mutex free, whoever held it.
TEST(ForkGuardedMutex, AForkWaitsForTheHolderAndTheChildFindsItFree) {
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::lock_guard lock(second);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released = true;
  });
  while (!held) std::this_thread::yield();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool free = first.try_lock() && second.try_lock();
    ::_exit(free ? 0 : 1);
  }
  // Only after the holder let go could the fork have been made.
  EXPECT_TRUE(released);
  holder.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Given back in the parent too.
  EXPECT_TRUE(first.try_lock() && second.try_lock());
  first.unlock();
  second.unlock();
}

}  // namespace
}  // namespace sorv::base
