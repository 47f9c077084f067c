// AVX2: eight chunks or parents at a time, one 256-bit register per state word,
// and two to four in the row form, two inputs to a register.
// Compiled with -mavx2; reached only when the CPU has AVX2 and SSE4.1.

#include <immintrin.h>

#include <cstring>

#include "blake3_impl.hpp"

namespace sorv::blake3::detail {
namespace {

// The rounds only pay off unrolled, with every index a constant.
#define ALWAYS_INLINE inline __attribute__((always_inline))

// Everything in this file has internal linkage, so no copy compiled with AVX2
// can stand in for code that runs on CPUs without it.

ALWAYS_INLINE __m256i loadu(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
ALWAYS_INLINE void storeu(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
ALWAYS_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
ALWAYS_INLINE __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// a + m, kept apart from the + b that follows: the compiler would otherwise
// add b first and put the message word on the critical path of a lone block.
ALWAYS_INLINE __m256i add_early(__m256i a, __m256i m) {
  __m256i t = add(a, m);
  __asm__("" : "+x"(t));
  return t;
}
ALWAYS_INLINE __m256i set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }

ALWAYS_INLINE __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                                                 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
ALWAYS_INLINE __m256i rot12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
ALWAYS_INLINE __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6,
                                                 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
ALWAYS_INLINE __m256i rot7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

ALWAYS_INLINE void g(__m256i v[16], int a, int b, int c, int d, __m256i mx, __m256i my) {
  v[a] = add(add(v[a], mx), v[b]);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], my), v[b]);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

ALWAYS_INLINE void round8(__m256i v[16], const __m256i m[16], int r) {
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

// 8x8 transpose of 32-bit words: row i of the input becomes column i.
ALWAYS_INLINE void transpose8(__m256i v[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Hashes `blocks` consecutive blocks from each of in[0..7] (lane i numbered
// counter + i when `step`), writing eight chaining values to out[0..255].
void hash8(const std::uint8_t* const in[8], std::size_t blocks, std::uint64_t counter, bool step, std::uint8_t flags,
           std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(kIV[i]);
  int lo[8];
  int hi[8];
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t c = counter + (step ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = static_cast<int>(c);
    hi[i] = static_cast<int>(c >> 32);
  }
  const __m256i ctr_lo = _mm256_setr_epi32(lo[0], lo[1], lo[2], lo[3], lo[4], lo[5], lo[6], lo[7]);
  const __m256i ctr_hi = _mm256_setr_epi32(hi[0], hi[1], hi[2], hi[3], hi[4], hi[5], hi[6], hi[7]);
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    std::uint8_t block_flags = flags;
    if (blk == 0) block_flags |= flags_start;
    if (blk + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    for (int lane = 0; lane < 8; ++lane) {
      m[lane] = loadu(in[lane] + blk * kBlockLen);
      m[8 + lane] = loadu(in[lane] + blk * kBlockLen + 32);
    }
    transpose8(m);
    transpose8(m + 8);
    __m256i v[16] = {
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
    round8(v, m, 0);
    round8(v, m, 1);
    round8(v, m, 2);
    round8(v, m, 3);
    round8(v, m, 4);
    round8(v, m, 5);
    round8(v, m, 6);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  transpose8(h);
  for (int lane = 0; lane < 8; ++lane) storeu(out + 32 * lane, h[lane]);
}

// Two to four inputs: eight word lanes would sit half idle, so instead each
// 128-bit half of a register holds one input's state row by row (two inputs
// per register set), with `kSets` sets interleaved to hide the latency of the
// single chain each set is.
ALWAYS_INLINE __m256i both(const std::uint8_t* lo, const std::uint8_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

ALWAYS_INLINE __m256 as_ps(__m256i x) { return _mm256_castsi256_ps(x); }
ALWAYS_INLINE __m256i as_si(__m256 x) { return _mm256_castps_si256(x); }

ALWAYS_INLINE void half1(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i m) {
  a = add(add_early(a, m), b);
  d = rot16(xor_(d, a));
  c = add(c, d);
  b = rot12(xor_(b, c));
}
ALWAYS_INLINE void half2(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i m) {
  a = add(add_early(a, m), b);
  d = rot8(xor_(d, a));
  c = add(c, d);
  b = rot7(xor_(b, c));
}

// One round's message split the way the row form reads it: words for the two
// halves of the column step, then of the diagonal step.
struct RowMessage {
  __m256i a, b, c, d;
};

// The next round's split, following the message permutation.
ALWAYS_INLINE RowMessage permute(const RowMessage& m) {
  RowMessage n;
  __m256i t = as_si(_mm256_shuffle_ps(as_ps(m.a), as_ps(m.b), _MM_SHUFFLE(3, 1, 2, 1)));
  n.a = _mm256_shuffle_epi32(t, _MM_SHUFFLE(1, 3, 2, 0));
  t = as_si(_mm256_shuffle_ps(as_ps(m.a), as_ps(m.c), _MM_SHUFFLE(1, 1, 0, 3)));
  t = _mm256_shuffle_epi32(t, _MM_SHUFFLE(3, 1, 2, 0));
  n.b = _mm256_blend_epi32(t, _mm256_shuffle_epi32(m.d, _MM_SHUFFLE(2, 2, 2, 2)), 0x88);
  t = as_si(_mm256_shuffle_ps(as_ps(m.c), as_ps(m.d), _MM_SHUFFLE(3, 0, 2, 2)));
  n.c = _mm256_blend_epi32(t, m.b, 0x11);
  t = as_si(_mm256_shuffle_ps(as_ps(m.d), as_ps(m.c), _MM_SHUFFLE(0, 3, 1, 1)));
  n.d = _mm256_blend_epi32(t, _mm256_shuffle_epi32(m.b, _MM_SHUFFLE(2, 2, 2, 2)), 0x22);
  return n;
}

template <int kSets>
void hash_rows(const std::uint8_t* const in[2 * kSets], std::size_t blocks, std::uint64_t counter, bool step,
               std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m256i h0[kSets];
  __m256i h1[kSets];
  std::uint32_t ctr[2 * kSets][2];
  for (int s = 0; s < kSets; ++s) {
    h0[s] = _mm256_setr_epi32(kIV[0], kIV[1], kIV[2], kIV[3], kIV[0], kIV[1], kIV[2], kIV[3]);
    h1[s] = _mm256_setr_epi32(kIV[4], kIV[5], kIV[6], kIV[7], kIV[4], kIV[5], kIV[6], kIV[7]);
  }
  for (int i = 0; i < 2 * kSets; ++i) {
    const std::uint64_t c = counter + (step ? static_cast<std::uint64_t>(i) : 0);
    ctr[i][0] = static_cast<std::uint32_t>(c);
    ctr[i][1] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i iv_row = h0[0];
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    std::uint32_t block_flags = flags;
    if (blk == 0) block_flags |= flags_start;
    if (blk + 1 == blocks) block_flags |= flags_end;
    __m256i r0[kSets], r1[kSets], r2[kSets], r3[kSets];
    RowMessage m[kSets];
    for (int s = 0; s < kSets; ++s) {
      const std::uint8_t* x = in[2 * s] + blk * kBlockLen;
      const std::uint8_t* y = in[2 * s + 1] + blk * kBlockLen;
      const __m256i w0 = both(x, y);
      const __m256i w1 = both(x + 16, y + 16);
      const __m256i w2 = both(x + 32, y + 32);
      const __m256i w3 = both(x + 48, y + 48);
      m[s].a = as_si(_mm256_shuffle_ps(as_ps(w0), as_ps(w1), _MM_SHUFFLE(2, 0, 2, 0)));
      m[s].b = as_si(_mm256_shuffle_ps(as_ps(w0), as_ps(w1), _MM_SHUFFLE(3, 1, 3, 1)));
      m[s].c = as_si(_mm256_shuffle_ps(as_ps(w2), as_ps(w3), _MM_SHUFFLE(2, 0, 2, 0)));
      m[s].d = as_si(_mm256_shuffle_ps(as_ps(w2), as_ps(w3), _MM_SHUFFLE(3, 1, 3, 1)));
      r0[s] = h0[s];
      r1[s] = h1[s];
      r2[s] = iv_row;
      r3[s] = _mm256_setr_epi32(ctr[2 * s][0], ctr[2 * s][1], kBlockLen, block_flags, ctr[2 * s + 1][0],
                                ctr[2 * s + 1][1], kBlockLen, block_flags);
    }
    for (int r = 0; r < 7; ++r) {
      for (int s = 0; s < kSets; ++s) {
        half1(r0[s], r1[s], r2[s], r3[s], m[s].a);
        half2(r0[s], r1[s], r2[s], r3[s], m[s].b);
        // Diagonals as columns by rotating rows 0, 2 and 3, keeping the last
        // row G computes (row 1) off the chain.
        r0[s] = _mm256_shuffle_epi32(r0[s], _MM_SHUFFLE(2, 1, 0, 3));
        r2[s] = _mm256_shuffle_epi32(r2[s], _MM_SHUFFLE(0, 3, 2, 1));
        r3[s] = _mm256_shuffle_epi32(r3[s], _MM_SHUFFLE(1, 0, 3, 2));
        half1(r0[s], r1[s], r2[s], r3[s], _mm256_shuffle_epi32(m[s].c, _MM_SHUFFLE(2, 1, 0, 3)));
        half2(r0[s], r1[s], r2[s], r3[s], _mm256_shuffle_epi32(m[s].d, _MM_SHUFFLE(2, 1, 0, 3)));
        r0[s] = _mm256_shuffle_epi32(r0[s], _MM_SHUFFLE(0, 3, 2, 1));
        r2[s] = _mm256_shuffle_epi32(r2[s], _MM_SHUFFLE(2, 1, 0, 3));
        r3[s] = _mm256_shuffle_epi32(r3[s], _MM_SHUFFLE(1, 0, 3, 2));
        if (r < 6) m[s] = permute(m[s]);
      }
    }
    for (int s = 0; s < kSets; ++s) {
      h0[s] = xor_(r0[s], r2[s]);
      h1[s] = xor_(r1[s], r3[s]);
    }
  }
  for (int s = 0; s < kSets; ++s) {
    storeu(out + 64 * s, _mm256_permute2x128_si256(h0[s], h1[s], 0x20));
    storeu(out + 64 * s + 32, _mm256_permute2x128_si256(h0[s], h1[s], 0x31));
  }
}

// `n` inputs `stride` bytes apart, eight at a time. Five to seven left over go
// through the 8-lane code with a repeated lane, two to four through the row
// form, and a last single one block by block.
void hash_many(const std::uint8_t* input, std::size_t n, std::size_t stride, std::size_t blocks, std::uint64_t counter,
               bool step, std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    const std::uint8_t* in[8];
    for (std::size_t k = 0; k < 8; ++k) in[k] = input + (i + k) * stride;
    hash8(in, blocks, counter + (step ? i : 0), step, flags, flags_start, flags_end, out + 32 * i);
  }
  const std::size_t rest = n - i;
  if (rest > 4) {
    const std::uint8_t* in[8];
    for (std::size_t k = 0; k < 8; ++k) in[k] = input + (i + (k < rest ? k : rest - 1)) * stride;
    std::uint8_t tmp[8 * 32];
    hash8(in, blocks, counter + (step ? i : 0), step, flags, flags_start, flags_end, tmp);
    std::memcpy(out + 32 * i, tmp, 32 * rest);
  } else if (rest >= 2) {
    const std::uint8_t* in[4];
    for (std::size_t k = 0; k < 4; ++k) in[k] = input + (i + (k < rest ? k : rest - 1)) * stride;
    std::uint8_t tmp[4 * 32];
    if (rest == 2) {
      hash_rows<1>(in, blocks, counter + (step ? i : 0), step, flags, flags_start, flags_end, tmp);
    } else {
      hash_rows<2>(in, blocks, counter + (step ? i : 0), step, flags, flags_start, flags_end, tmp);
    }
    std::memcpy(out + 32 * i, tmp, 32 * rest);
  } else if (rest == 1) {
    std::uint32_t cv[8];
    std::memcpy(cv, kIV, sizeof cv);
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      std::uint8_t block_flags = flags;
      if (blk == 0) block_flags |= flags_start;
      if (blk + 1 == blocks) block_flags |= flags_end;
      compress_sse41(cv, input + i * stride + blk * kBlockLen, kBlockLen, counter + (step ? i : 0), block_flags);
    }
    std::memcpy(out + 32 * i, cv, sizeof cv);  // x86 is little-endian
  }
}

}  // namespace

void chunks_avx2(const std::uint8_t* input, std::size_t n, std::uint64_t counter, std::uint8_t* out) {
  hash_many(input, n, kChunkLen, kBlocksPerChunk, counter, true, 0, kChunkStart, kChunkEnd, out);
}

void parents_avx2(const std::uint8_t* input, std::size_t n, std::uint8_t* out) {
  hash_many(input, n, kBlockLen, 1, 0, false, kParent, 0, 0, out);
}

}  // namespace sorv::blake3::detail
