// SSE4.1: single blocks with the four rows of the state in four registers, and
// four chunks or parents at a time with one register per state word.
// Compiled with -msse4.1; reached only when the CPU has it.

#include <immintrin.h>

#include <cstring>

#include "blake3_impl.hpp"

namespace sorv::blake3::detail {
namespace {

// The rounds only pay off unrolled, with every index a constant.
#define ALWAYS_INLINE inline __attribute__((always_inline))

// Everything in this file has internal linkage, so no copy compiled with
// SSE4.1 can stand in for code that runs on CPUs without it.

ALWAYS_INLINE __m128i loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
ALWAYS_INLINE void storeu(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
ALWAYS_INLINE __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
ALWAYS_INLINE __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
// a + m, kept apart from the + b that follows: the compiler would otherwise
// add b first and put the message word on the critical path of a lone block.
ALWAYS_INLINE __m128i add_early(__m128i a, __m128i m) {
  __m128i t = add(a, m);
  __asm__("" : "+x"(t));
  return t;
}
ALWAYS_INLINE __m128i set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }

// Right rotations of each 32-bit word; by whole bytes as a byte shuffle.
ALWAYS_INLINE __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
ALWAYS_INLINE __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
ALWAYS_INLINE __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
ALWAYS_INLINE __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// First and second half of G, on whole rows or on four lanes of single words.
ALWAYS_INLINE void g1(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i m) {
  a = add(add_early(a, m), b);
  d = rot16(xor_(d, a));
  c = add(c, d);
  b = rot12(xor_(b, c));
}
ALWAYS_INLINE void g2(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i m) {
  a = add(add_early(a, m), b);
  d = rot8(xor_(d, a));
  c = add(c, d);
  b = rot7(xor_(b, c));
}

ALWAYS_INLINE __m128 as_ps(__m128i x) { return _mm_castsi128_ps(x); }
ALWAYS_INLINE __m128i as_si(__m128 x) { return _mm_castps_si128(x); }

// The message of one round as the four vectors G reads: words for the first
// and second half of the column step, then of the diagonal step.
struct RowMessage {
  __m128i a, b, c, d;
};

// The next round's vectors, following the message permutation
// (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8) through the split.
ALWAYS_INLINE RowMessage permute(const RowMessage& m) {
  RowMessage n;
  __m128i t = as_si(_mm_shuffle_ps(as_ps(m.a), as_ps(m.b), _MM_SHUFFLE(3, 1, 2, 1)));
  n.a = _mm_shuffle_epi32(t, _MM_SHUFFLE(1, 3, 2, 0));
  t = as_si(_mm_shuffle_ps(as_ps(m.a), as_ps(m.c), _MM_SHUFFLE(1, 1, 0, 3)));
  t = _mm_shuffle_epi32(t, _MM_SHUFFLE(3, 1, 2, 0));
  n.b = _mm_blend_epi16(t, _mm_shuffle_epi32(m.d, _MM_SHUFFLE(2, 2, 2, 2)), 0xC0);
  t = as_si(_mm_shuffle_ps(as_ps(m.c), as_ps(m.d), _MM_SHUFFLE(3, 0, 2, 2)));
  n.c = _mm_blend_epi16(t, m.b, 0x03);
  t = as_si(_mm_shuffle_ps(as_ps(m.d), as_ps(m.c), _MM_SHUFFLE(0, 3, 1, 1)));
  n.d = _mm_blend_epi16(t, _mm_shuffle_epi32(m.b, _MM_SHUFFLE(2, 2, 2, 2)), 0x0C);
  return n;
}

// One block into the chaining value held in rows r0 and r1.
ALWAYS_INLINE void compress_rows(__m128i& r0, __m128i& r1, const std::uint8_t* block, std::uint8_t block_len,
                                 std::uint64_t counter, std::uint8_t flags) {
  __m128i r2 = _mm_setr_epi32(static_cast<int>(kIV[0]), static_cast<int>(kIV[1]), static_cast<int>(kIV[2]),
                              static_cast<int>(kIV[3]));
  __m128i r3 = _mm_setr_epi32(static_cast<int>(counter), static_cast<int>(counter >> 32), block_len, flags);
  const __m128i w0 = loadu(block);
  const __m128i w1 = loadu(block + 16);
  const __m128i w2 = loadu(block + 32);
  const __m128i w3 = loadu(block + 48);
  RowMessage m;
  m.a = as_si(_mm_shuffle_ps(as_ps(w0), as_ps(w1), _MM_SHUFFLE(2, 0, 2, 0)));
  m.b = as_si(_mm_shuffle_ps(as_ps(w0), as_ps(w1), _MM_SHUFFLE(3, 1, 3, 1)));
  m.c = as_si(_mm_shuffle_ps(as_ps(w2), as_ps(w3), _MM_SHUFFLE(2, 0, 2, 0)));
  m.d = as_si(_mm_shuffle_ps(as_ps(w2), as_ps(w3), _MM_SHUFFLE(3, 1, 3, 1)));
  for (int r = 0; r < 7; ++r) {
    g1(r0, r1, r2, r3, m.a);
    g2(r0, r1, r2, r3, m.b);
    // Line the diagonals up as columns by rotating rows 0, 2 and 3: row 1 is
    // the last one G computes, and moving it would lengthen the chain.
    r0 = _mm_shuffle_epi32(r0, _MM_SHUFFLE(2, 1, 0, 3));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(0, 3, 2, 1));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(1, 0, 3, 2));
    g1(r0, r1, r2, r3, _mm_shuffle_epi32(m.c, _MM_SHUFFLE(2, 1, 0, 3)));
    g2(r0, r1, r2, r3, _mm_shuffle_epi32(m.d, _MM_SHUFFLE(2, 1, 0, 3)));
    r0 = _mm_shuffle_epi32(r0, _MM_SHUFFLE(0, 3, 2, 1));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(2, 1, 0, 3));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(1, 0, 3, 2));
    if (r < 6) m = permute(m);
  }
  r0 = xor_(r0, r2);
  r1 = xor_(r1, r3);
}

// Word-per-register form: four lanes, one chunk or parent each.
ALWAYS_INLINE void round4(__m128i v[16], const __m128i m[16], int r) {
  const std::uint8_t* s = kMsgSchedule[r];
  g1(v[0], v[4], v[8], v[12], m[s[0]]);
  g2(v[0], v[4], v[8], v[12], m[s[1]]);
  g1(v[1], v[5], v[9], v[13], m[s[2]]);
  g2(v[1], v[5], v[9], v[13], m[s[3]]);
  g1(v[2], v[6], v[10], v[14], m[s[4]]);
  g2(v[2], v[6], v[10], v[14], m[s[5]]);
  g1(v[3], v[7], v[11], v[15], m[s[6]]);
  g2(v[3], v[7], v[11], v[15], m[s[7]]);
  g1(v[0], v[5], v[10], v[15], m[s[8]]);
  g2(v[0], v[5], v[10], v[15], m[s[9]]);
  g1(v[1], v[6], v[11], v[12], m[s[10]]);
  g2(v[1], v[6], v[11], v[12], m[s[11]]);
  g1(v[2], v[7], v[8], v[13], m[s[12]]);
  g2(v[2], v[7], v[8], v[13], m[s[13]]);
  g1(v[3], v[4], v[9], v[14], m[s[14]]);
  g2(v[3], v[4], v[9], v[14], m[s[15]]);
}

ALWAYS_INLINE void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i ab01 = _mm_unpacklo_epi32(a, b);
  const __m128i ab23 = _mm_unpackhi_epi32(a, b);
  const __m128i cd01 = _mm_unpacklo_epi32(c, d);
  const __m128i cd23 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab01, cd01);
  b = _mm_unpackhi_epi64(ab01, cd01);
  c = _mm_unpacklo_epi64(ab23, cd23);
  d = _mm_unpackhi_epi64(ab23, cd23);
}

// Hashes `blocks` consecutive blocks from each of in[0..3] (lane i numbered
// counter + i when `step`), writing four chaining values to out[0..127].
void hash4(const std::uint8_t* const in[4], std::size_t blocks, std::uint64_t counter, bool step, std::uint8_t flags,
           std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(kIV[i]);
  std::uint64_t ctr[4];
  for (int i = 0; i < 4; ++i) ctr[i] = counter + (step ? static_cast<std::uint64_t>(i) : 0);
  const __m128i ctr_lo = _mm_setr_epi32(static_cast<int>(ctr[0]), static_cast<int>(ctr[1]), static_cast<int>(ctr[2]),
                                        static_cast<int>(ctr[3]));
  const __m128i ctr_hi = _mm_setr_epi32(static_cast<int>(ctr[0] >> 32), static_cast<int>(ctr[1] >> 32),
                                        static_cast<int>(ctr[2] >> 32), static_cast<int>(ctr[3] >> 32));
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    std::uint8_t block_flags = flags;
    if (blk == 0) block_flags |= flags_start;
    if (blk + 1 == blocks) block_flags |= flags_end;
    __m128i m[16];
    for (int q = 0; q < 4; ++q) {
      for (int lane = 0; lane < 4; ++lane) {
        m[4 * q + lane] = loadu(in[lane] + blk * kBlockLen + 16 * q);
      }
      transpose4(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
    __m128i v[16] = {
        h[0],
        h[1],
        h[2],
        h[3],
        h[4],
        h[5],
        h[6],
        h[7],
        set1(kIV[0]),
        set1(kIV[1]),
        set1(kIV[2]),
        set1(kIV[3]),
        ctr_lo,
        ctr_hi,
        set1(kBlockLen),
        set1(block_flags),
    };
    // Unrolled, every message index is a constant and nothing is shuffled.
    round4(v, m, 0);
    round4(v, m, 1);
    round4(v, m, 2);
    round4(v, m, 3);
    round4(v, m, 4);
    round4(v, m, 5);
    round4(v, m, 6);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  transpose4(h[0], h[1], h[2], h[3]);
  transpose4(h[4], h[5], h[6], h[7]);
  for (int lane = 0; lane < 4; ++lane) {
    storeu(out + 32 * lane, h[lane]);
    storeu(out + 32 * lane + 16, h[4 + lane]);
  }
}

// `n` inputs `stride` bytes apart, four at a time; two or three left over go
// through the 4-lane code with a repeated lane, a single one block by block.
void hash_many(const std::uint8_t* input, std::size_t n, std::size_t stride, std::size_t blocks, std::uint64_t counter,
               bool step, std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  std::size_t i = 0;
  for (; n - i >= 4; i += 4) {
    const std::uint8_t* in[4] = {input + i * stride, input + (i + 1) * stride, input + (i + 2) * stride,
                                 input + (i + 3) * stride};
    hash4(in, blocks, counter + (step ? i : 0), step, flags, flags_start, flags_end, out + 32 * i);
  }
  const std::size_t rest = n - i;
  if (rest >= 2) {
    const std::uint8_t* in[4];
    for (std::size_t k = 0; k < 4; ++k) in[k] = input + (i + (k < rest ? k : rest - 1)) * stride;
    std::uint8_t tmp[4 * 32];
    hash4(in, blocks, counter + (step ? i : 0), step, flags, flags_start, flags_end, tmp);
    std::memcpy(out + 32 * i, tmp, 32 * rest);
  } else if (rest == 1) {
    __m128i r0 = _mm_setr_epi32(static_cast<int>(kIV[0]), static_cast<int>(kIV[1]), static_cast<int>(kIV[2]),
                                static_cast<int>(kIV[3]));
    __m128i r1 = _mm_setr_epi32(static_cast<int>(kIV[4]), static_cast<int>(kIV[5]), static_cast<int>(kIV[6]),
                                static_cast<int>(kIV[7]));
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      std::uint8_t block_flags = flags;
      if (blk == 0) block_flags |= flags_start;
      if (blk + 1 == blocks) block_flags |= flags_end;
      compress_rows(r0, r1, input + i * stride + blk * kBlockLen, kBlockLen, counter + (step ? i : 0), block_flags);
    }
    storeu(out + 32 * i, r0);
    storeu(out + 32 * i + 16, r1);
  }
}

}  // namespace

void compress_sse41(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                    std::uint64_t counter, std::uint8_t flags) {
  __m128i r0 = loadu(cv);
  __m128i r1 = loadu(cv + 4);
  compress_rows(r0, r1, block, block_len, counter, flags);
  storeu(cv, r0);
  storeu(cv + 4, r1);
}

void blocks_sse41(std::uint32_t cv[8], const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                  bool chunk_start) {
  __m128i r0 = loadu(cv);
  __m128i r1 = loadu(cv + 4);
  for (std::size_t b = 0; b < n; ++b) {
    compress_rows(r0, r1, input + b * kBlockLen, kBlockLen, counter, b == 0 && chunk_start ? kChunkStart : 0);
  }
  storeu(cv, r0);
  storeu(cv + 4, r1);
}

void chunks_sse41(const std::uint8_t* input, std::size_t n, std::uint64_t counter, std::uint8_t* out) {
  hash_many(input, n, kChunkLen, kBlocksPerChunk, counter, true, 0, kChunkStart, kChunkEnd, out);
}

void parents_sse41(const std::uint8_t* input, std::size_t n, std::uint8_t* out) {
  hash_many(input, n, kBlockLen, 1, 0, false, kParent, 0, 0, out);
}

}  // namespace sorv::blake3::detail
