// BLAKE3 in its plain hashing mode (no key, no derive-key context), 32-byte output.
//
// Inputs of several chunks are hashed several chunks at a time with SSE4.1,
// AVX2 or AVX-512 when the CPU has them; the choice is made once per process.
// Nothing here allocates. `hash` may be called from any thread; a `Hasher` is
// used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace sorv::blake3 {

inline constexpr std::size_t kOutLen = 32;
using Digest = std::array<std::uint8_t, kOutLen>;

// One-shot hash of `input`.
Digest hash(std::span<const std::uint8_t> input) noexcept;

// Instruction-set paths. Production code never names one: it gets the best the
// CPU supports. Tests and benchmarks pin a path to compare them.
enum class Path : std::uint8_t { kPortable, kSse41, kAvx2, kAvx512 };

// True when `path` is built into this binary and the CPU can run it.
bool path_supported(Path path) noexcept;

// The path `hash` and a default-constructed `Hasher` use.
Path default_path() noexcept;

// "portable", "sse4.1", "avx2" or "avx512": how tests and benchmarks name a path.
const char* path_name(Path path) noexcept;

// `hash` on a pinned path; an unsupported path falls back to the portable one.
Digest hash(std::span<const std::uint8_t> input, Path path) noexcept;

namespace detail {
struct Backend;
}

// Incremental hashing: any split of the input over `update` calls gives the
// digest `hash` gives for the whole. Fixed size (under 2 KiB), no allocation.
class Hasher {
 public:
  Hasher() noexcept;
  explicit Hasher(Path path) noexcept;

  void update(std::span<const std::uint8_t> input) noexcept;

  // The digest of everything passed to `update` so far; the hasher stays usable.
  Digest finalize() const noexcept;

 private:
  // Deep enough for 2^64 bytes: one entry per set bit of the chunk count,
  // plus the one a lazy merge leaves on top.
  static constexpr std::size_t kMaxDepth = 55;

  void settle(std::uint64_t chunks) noexcept;
  void push_subtree(const std::uint32_t cv[8], std::uint64_t chunks) noexcept;

  const detail::Backend* backend_;
  std::uint64_t chunk_counter_ = 0;  // index of the chunk being filled
  std::uint32_t chunk_cv_[8];
  std::uint8_t block_[64];
  std::uint8_t block_len_ = 0;
  std::uint8_t blocks_done_ = 0;  // blocks of the current chunk already compressed
  std::uint8_t stack_len_ = 0;
  std::uint32_t stack_[kMaxDepth][8];
};

}  // namespace sorv::blake3
