#include "harness/session_parts.hpp"

#include <limits>

namespace sorv::harness {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

}  // namespace

void Elapsed::add(Elapsed other) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t carry = 0;
  std::uint32_t nanos_sum = nanos + other.nanos;
  if (nanos_sum >= kNanosPerSecond) {
    nanos_sum -= kNanosPerSecond;
    carry = 1;
  }
  if (seconds > kMax - other.seconds || seconds + other.seconds > kMax - carry) {
    seconds = kMax;
    nanos = kNanosPerSecond - 1;
    return;
  }
  seconds += other.seconds + carry;
  nanos = nanos_sum;
}

Elapsed elapsed_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end <= start) return {};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  const auto total = static_cast<std::uint64_t>(nanos);
  return {total / kNanosPerSecond, static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

}  // namespace sorv::harness
