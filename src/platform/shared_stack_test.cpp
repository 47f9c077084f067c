#include "platform/shared_stack.hpp"

#include "base/sanitizers.hpp"

#include <gtest/gtest.h>

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstddef>

namespace sorv::platform {
namespace {

#ifdef SORV_ASAN
constexpr std::size_t kSize = std::size_t{256} << 10;

// A supervisor killed part way through a function leaves the red zones of
// that function's locals poisoned on its stack: here, a few of them spread
// over the usable part.
void leave_frames_poisoned(char* base, std::size_t size) {
  for (std::size_t at = 4096 + 512; at + 64 < size; at += 8192) ASAN_POISON_MEMORY_REGION(base + at, 32);
}
#endif

TEST(SharedStack, IsCleanWhateverRanOnItsAddressesBefore) {
#ifndef SORV_ASAN
  GTEST_SKIP() << "only AddressSanitizer keeps a shadow of the stack";
#else
  {
    // Given back with poison left on it: nothing of that outlives it.
    char* base = nullptr;
    {
      const SharedStack stack(kSize);
      ASSERT_TRUE(stack);
      base = stack.base();
      EXPECT_EQ(__asan_region_is_poisoned(stack.base(), stack.size()), nullptr);
      leave_frames_poisoned(stack.base(), stack.size());
    }
    EXPECT_EQ(__asan_region_is_poisoned(base, kSize), nullptr);
  }
  {
    // Another mapping of the same size left poisoned as it went, as this
    // module's stacks once were: the next stack, which the kernel puts at
    // the same addresses, starts clean.
    void* before = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    ASSERT_NE(before, MAP_FAILED);
    leave_frames_poisoned(static_cast<char*>(before), kSize);
    ::munmap(before, kSize);
    const SharedStack stack(kSize);
    ASSERT_TRUE(stack);
    EXPECT_EQ(static_cast<void*>(stack.base()), before) << "the kernel put the stack elsewhere";
    EXPECT_EQ(__asan_region_is_poisoned(stack.base(), stack.size()), nullptr);
    // What the test left there is not the stack's to leave.
    if (static_cast<void*>(stack.base()) != before) ASAN_UNPOISON_MEMORY_REGION(before, kSize);
  }
#endif
}

}  // namespace
}  // namespace sorv::platform
