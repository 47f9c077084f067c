// The compression function in plain C++, for any CPU.

#include <cstring>

#include "blake3_impl.hpp"

namespace sorv::blake3::detail {
namespace {

// The rounds only pay off unrolled, with every index a constant.
#define ALWAYS_INLINE inline __attribute__((always_inline))

// `n` must stay within 1 to 31, since a count of 0 would shift by 32, which is undefined for a
// 32-bit word; `g` passes 16, 12, 8 and 7.
ALWAYS_INLINE std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembling the word byte by byte gives the same value on any host byte order and needs no
// alignment: 01 02 03 04 loads as 0x04030201. The casts come before the shifts because a byte
// would otherwise promote to signed int, and `<< 24` could reach its sign bit.
ALWAYS_INLINE std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

ALWAYS_INLINE void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

ALWAYS_INLINE void g(std::uint32_t v[16], int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The first four calls mix the columns of the 4x4 state and the last four its diagonals. Calls
// within a group touch disjoint words, so only the order of the two groups matters. In round 1 the
// first call takes m[2] and m[6].
ALWAYS_INLINE void round_fn(std::uint32_t v[16], const std::uint32_t m[16], int r) {
  const std::uint8_t* s = kMsgSchedule[r];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

void store_cv(std::uint8_t* out, const std::uint32_t cv[8]) {
  for (int i = 0; i < 8; ++i) store_le32(out + 4 * i, cv[i]);
}

}  // namespace

// All 64 bytes are read whatever `block_len` says, so the caller must zero-pad a short block. The
// length itself only enters the state as a word.
void compress_portable(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  std::uint32_t v[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIV[0],
                         kIV[1],
                         kIV[2],
                         kIV[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) round_fn(v, m, r);
  // `cv` is written only here, after the state has taken its copy, which is what makes the
  // in-place update work.
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

void blocks_portable(std::uint32_t cv[8], const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                     bool chunk_start) {
  for (std::size_t b = 0; b < n; ++b) {
    // The counter numbers the chunk, not the block, so it stays the same throughout the loop. With
    // `n` 0, `cv` is left untouched.
    compress_portable(cv, input + b * kBlockLen, kBlockLen, counter, b == 0 && chunk_start ? kChunkStart : 0);
  }
}

void chunks_portable(const std::uint8_t* input, std::size_t n, std::uint64_t counter, std::uint8_t* out) {
  for (std::size_t c = 0; c < n; ++c) {
    std::uint32_t cv[8];
    std::memcpy(cv, kIV, sizeof cv);
    for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
      std::uint8_t flags = 0;
      if (b == 0) flags |= kChunkStart;
      if (b == kBlocksPerChunk - 1) flags |= kChunkEnd;
      // With `counter` 5, chunk c = 2 is read from offset 2048 and hashed as number 7. kRoot is
      // not set, so the results are chaining values for parent nodes, not a final digest.
      compress_portable(cv, input + c * kChunkLen + b * kBlockLen, kBlockLen, counter + c, flags);
    }
    store_cv(out + 32 * c, cv);
  }
}

void parents_portable(const std::uint8_t* input, std::size_t n, std::uint8_t* out) {
  for (std::size_t p = 0; p < n; ++p) {
    std::uint32_t cv[8];
    std::memcpy(cv, kIV, sizeof cv);
    // Parents start from kIV and use counter 0 wherever they sit in the tree; kParent keeps them
    // distinct from chunk blocks.
    compress_portable(cv, input + p * kBlockLen, kBlockLen, 0, kParent);
    store_cv(out + 32 * p, cv);
  }
}

}  // namespace sorv::blake3::detail
