// AVX-512: sixteen chunks or parents at a time with one 512-bit register per
// state word; fewer in the row form, where a register holds rows of the state:
// a 128-bit quarter per input, four inputs to a 512-bit register, two to a
// 256-bit one, and a lone input in 128-bit registers. Every width rotates with
// the AVX-512VL rotate, one instruction where SSE and AVX2 need a shuffle or two
// shifts and an OR, and the row form picks each round's message words with
// two-table permutes instead of shuffling the previous round's.
// Compiled with -mavx512f -mavx512vl; reached only when the CPU has both.
//
// Some CPUs lower their clock while 512-bit registers are in use, which could
// make small inputs slower than on the AVX2 path. Hashes of up to two chunks
// never touch a 512-bit register. From three inputs (3 KiB of chunks) up the
// 512-bit row form is used because on the development machine (a Xeon of the
// Sapphire Rapids generation) it beat both the 256-bit row form and the AVX2
// path at 4 KiB, timed in a loop and as a single call after a millisecond of
// scalar work.

// g++ 12 warns that the intrinsics' own placeholder for an undefined vector is
// read uninitialized (GCC bug 105593); the warning is false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <array>
#include <cstring>
#include <type_traits>

#include "blake3_impl.hpp"

namespace sorv::blake3::detail {
namespace {

// The rounds only pay off unrolled, with every index a constant.
#define ALWAYS_INLINE inline __attribute__((always_inline))

// Everything in this file has internal linkage, so no copy compiled with
// AVX-512 can stand in for code that runs on CPUs without it.

ALWAYS_INLINE __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
ALWAYS_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
ALWAYS_INLINE __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
ALWAYS_INLINE __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
ALWAYS_INLINE __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
ALWAYS_INLINE __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

// Right rotations of each 32-bit word.
ALWAYS_INLINE __m128i rot16(__m128i x) { return _mm_ror_epi32(x, 16); }
ALWAYS_INLINE __m128i rot12(__m128i x) { return _mm_ror_epi32(x, 12); }
ALWAYS_INLINE __m128i rot8(__m128i x) { return _mm_ror_epi32(x, 8); }
ALWAYS_INLINE __m128i rot7(__m128i x) { return _mm_ror_epi32(x, 7); }
ALWAYS_INLINE __m256i rot16(__m256i x) { return _mm256_ror_epi32(x, 16); }
ALWAYS_INLINE __m256i rot12(__m256i x) { return _mm256_ror_epi32(x, 12); }
ALWAYS_INLINE __m256i rot8(__m256i x) { return _mm256_ror_epi32(x, 8); }
ALWAYS_INLINE __m256i rot7(__m256i x) { return _mm256_ror_epi32(x, 7); }
ALWAYS_INLINE __m512i rot16(__m512i x) { return _mm512_ror_epi32(x, 16); }
ALWAYS_INLINE __m512i rot12(__m512i x) { return _mm512_ror_epi32(x, 12); }
ALWAYS_INLINE __m512i rot8(__m512i x) { return _mm512_ror_epi32(x, 8); }
ALWAYS_INLINE __m512i rot7(__m512i x) { return _mm512_ror_epi32(x, 7); }

ALWAYS_INLINE __m512i set16(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }

// ---------------------------------------------------------------------------
// Sixteen inputs, one state word per 512-bit register, lane i for input i.

ALWAYS_INLINE void g16(__m512i v[16], int a, int b, int c, int d, __m512i mx, __m512i my) {
  v[a] = add(add(v[a], mx), v[b]);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], my), v[b]);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

ALWAYS_INLINE void round16(__m512i v[16], const __m512i m[16], int r) {
  const std::uint8_t* s = kMsgSchedule[r];
  g16(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g16(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g16(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g16(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g16(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g16(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g16(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g16(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// 16x16 transpose of 32-bit words: word w of register i becomes word i of
// register w. Interleaving pairs of registers by words, then by word pairs,
// leaves 4x4 corners in place within each 128-bit quarter; whole quarters are
// then regrouped.
ALWAYS_INLINE void transpose16(__m512i v[16]) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(v[i], v[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(v[i], v[i + 1]);
  }
  // u[4g + j], quarter k: word 4k + j of registers 4g .. 4g + 3.
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i a = _mm512_shuffle_i32x4(u[j], u[4 + j], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i b = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i c = _mm512_shuffle_i32x4(u[j], u[4 + j], _MM_SHUFFLE(3, 2, 3, 2));
    const __m512i d = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], _MM_SHUFFLE(3, 2, 3, 2));
    v[j] = _mm512_shuffle_i32x4(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    v[4 + j] = _mm512_shuffle_i32x4(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    v[8 + j] = _mm512_shuffle_i32x4(c, d, _MM_SHUFFLE(2, 0, 2, 0));
    v[12 + j] = _mm512_shuffle_i32x4(c, d, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

// Writes the 32-byte chaining value of each of the sixteen lanes, from h[w]
// holding word w of every lane: the first half of the transpose above, then
// each register holds two lanes' values.
ALWAYS_INLINE void store_cvs16(const __m512i h[8], std::uint8_t* out) {
  __m512i t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm512_unpacklo_epi32(h[i], h[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(h[i], h[i + 1]);
  }
  // u[4g + j], quarter k: words 4g .. 4g + 3 of lane 4k + j.
  __m512i u[8];
  for (int g = 0; g < 2; ++g) {
    u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    // Lanes j and 4 + j, then lanes 8 + j and 12 + j.
    __m512i a = _mm512_shuffle_i32x4(u[j], u[4 + j], _MM_SHUFFLE(1, 0, 1, 0));
    __m512i b = _mm512_shuffle_i32x4(u[j], u[4 + j], _MM_SHUFFLE(3, 2, 3, 2));
    a = _mm512_shuffle_i32x4(a, a, _MM_SHUFFLE(3, 1, 2, 0));
    b = _mm512_shuffle_i32x4(b, b, _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm512_castsi512_si256(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (4 + j)),
                        _mm512_extracti64x4_epi64(a, 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (8 + j)), _mm512_castsi512_si256(b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (12 + j)),
                        _mm512_extracti64x4_epi64(b, 1));
  }
}

// Hashes `blocks` consecutive blocks from each of in[0..15] (input i numbered
// counter + i when `step`), writing sixteen chaining values to out[0..511].
void hash16(const std::uint8_t* const in[16], std::size_t blocks, std::uint64_t counter, bool step,
            std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
            std::uint8_t* out) {
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = set16(kIV[i]);
  const __m512i base_lo = set16(static_cast<std::uint32_t>(counter));
  const __m512i ctr_lo =
      step ? add(base_lo, _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15))
           : base_lo;
  // A lane whose low word wrapped below the base carries into the high word.
  const __m512i base_hi = set16(static_cast<std::uint32_t>(counter >> 32));
  const __m512i ctr_hi = _mm512_mask_add_epi32(
      base_hi, _mm512_cmplt_epu32_mask(ctr_lo, base_lo), base_hi, set16(1));
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    std::uint8_t block_flags = flags;
    if (blk == 0) block_flags |= flags_start;
    if (blk + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(in[i] + blk * kBlockLen);
    transpose16(m);
    __m512i v[16] = {
        h[0],          h[1],          h[2],          h[3],          h[4],   h[5],   h[6],
        h[7],          set16(kIV[0]), set16(kIV[1]), set16(kIV[2]), set16(kIV[3]), ctr_lo, ctr_hi,
        set16(kBlockLen), set16(block_flags),
    };
    round16(v, m, 0);
    round16(v, m, 1);
    round16(v, m, 2);
    round16(v, m, 3);
    round16(v, m, 4);
    round16(v, m, 5);
    round16(v, m, 6);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
  }
  store_cvs16(h, out);
}

// ---------------------------------------------------------------------------
// Row form: the state of one input as four rows of four words, G applied to
// all four columns (then all four diagonals) at once.

// a + m, kept apart from the + b that follows: the compiler would otherwise
// add b first and put the message word on the critical path of a lone block.
template <typename V>
ALWAYS_INLINE V add_early(V a, V m) {
  V t = add(a, m);
  __asm__("" : "+v"(t));
  return t;
}

// First and second half of G on whole rows.
template <typename V>
ALWAYS_INLINE void half1(V& a, V& b, V& c, V& d, V m) {
  a = add(add_early(a, m), b);
  d = rot16(xor_(d, a));
  c = add(c, d);
  b = rot12(xor_(b, c));
}
template <typename V>
ALWAYS_INLINE void half2(V& a, V& b, V& c, V& d, V m) {
  a = add(add_early(a, m), b);
  d = rot8(xor_(d, a));
  c = add(c, d);
  b = rot7(xor_(b, c));
}

// Word shuffles within each 128-bit row.
template <int kImm>
ALWAYS_INLINE __m128i shuf(__m128i x) {
  return _mm_shuffle_epi32(x, kImm);
}
template <int kImm>
ALWAYS_INLINE __m256i shuf(__m256i x) {
  return _mm256_shuffle_epi32(x, kImm);
}
template <int kImm>
ALWAYS_INLINE __m512i shuf(__m512i x) {
  return _mm512_shuffle_epi32(x, static_cast<_MM_PERM_ENUM>(kImm));
}

// Which message words each round feeds the row form, as indices into the
// block's sixteen words: for the column step the first-half words of G0..G3,
// then their second-half words; for the diagonal step the same, in the order
// the diagonals stand once rows are rotated (G7, G4, G5, G6).
struct RowIndex {
  std::int32_t column[8];
  std::int32_t diagonal[8];
};

constexpr std::array<RowIndex, 7> make_row_index() {
  std::array<RowIndex, 7> t{};
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* s = kMsgSchedule[r];
    const int column[8] = {s[0], s[2], s[4], s[6], s[1], s[3], s[5], s[7]};
    const int diagonal[8] = {s[14], s[8], s[10], s[12], s[15], s[9], s[11], s[13]};
    for (int i = 0; i < 8; ++i) {
      t[r].column[i] = column[i];
      t[r].diagonal[i] = diagonal[i];
    }
  }
  return t;
}

constexpr std::array<RowIndex, 7> kRowIndex = make_row_index();

// The same for four inputs, where one two-table permute serves two of them and
// yields both halves' words: quarters 0 and 2 pick from the first table (16
// words), quarters 1 and 3 from the second.
struct RowIndex4 {
  std::int32_t column[16];
  std::int32_t diagonal[16];
};

constexpr std::array<RowIndex4, 7> make_row_index4() {
  std::array<RowIndex4, 7> t{};
  for (int r = 0; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) {
      const int quarter = i / 4;
      const int from = (quarter / 2) * 4 + i % 4;
      const int table = quarter % 2 == 1 ? 16 : 0;
      t[r].column[i] = kRowIndex[r].column[from] + table;
      t[r].diagonal[i] = kRowIndex[r].diagonal[from] + table;
    }
  }
  return t;
}

constexpr std::array<RowIndex4, 7> kRowIndex4 = make_row_index4();

ALWAYS_INLINE __m256i load256(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// The block of one input in two registers (words 0..7 and 8..15), so that one
// two-table permute picks any eight of its words.
struct Block1 {
  __m256i lo, hi;
};
// The blocks of two inputs, for rows of one input per 128-bit half.
struct Block2 {
  Block1 x, y;
};
// The blocks of four inputs, one per register, for rows of one input per
// 128-bit quarter.
struct Block4 {
  __m512i in[4];
};

ALWAYS_INLINE Block1 load_block(const std::uint8_t* p) { return {load256(p), load256(p + 32)}; }

// The words `idx` names, as the two vectors of one step: first-half words, then
// second-half words.
ALWAYS_INLINE void message(const Block1& b, const std::int32_t* idx, __m128i& first,
                           __m128i& second) {
  const __m256i p = _mm256_permutex2var_epi32(b.lo, load256(idx), b.hi);
  first = _mm256_castsi256_si128(p);
  second = _mm256_extracti128_si256(p, 1);
}
ALWAYS_INLINE void message(const Block2& b, const std::int32_t* idx, __m256i& first,
                           __m256i& second) {
  const __m256i i = load256(idx);
  const __m256i px = _mm256_permutex2var_epi32(b.x.lo, i, b.x.hi);
  const __m256i py = _mm256_permutex2var_epi32(b.y.lo, i, b.y.hi);
  first = _mm256_permute2x128_si256(px, py, 0x20);
  second = _mm256_permute2x128_si256(px, py, 0x31);
}
ALWAYS_INLINE void message(const Block4& b, const std::int32_t* idx, __m512i& first,
                           __m512i& second) {
  const __m512i i = _mm512_loadu_si512(idx);
  const __m512i p01 = _mm512_permutex2var_epi32(b.in[0], i, b.in[1]);
  const __m512i p23 = _mm512_permutex2var_epi32(b.in[2], i, b.in[3]);
  first = _mm512_shuffle_i32x4(p01, p23, _MM_SHUFFLE(1, 0, 1, 0));
  second = _mm512_shuffle_i32x4(p01, p23, _MM_SHUFFLE(3, 2, 3, 2));
}

// Seven rounds on rows r0..r3 of kSets independent states, interleaved so one
// state's latency hides behind the others'.
template <int kSets, typename V, typename B>
ALWAYS_INLINE void rounds(V r0[kSets], V r1[kSets], V r2[kSets], V r3[kSets],
                          const B block[kSets]) {
  for (int r = 0; r < 7; ++r) {
    const std::int32_t* column;
    const std::int32_t* diagonal;
    if constexpr (std::is_same_v<B, Block4>) {
      column = kRowIndex4[r].column;
      diagonal = kRowIndex4[r].diagonal;
    } else {
      column = kRowIndex[r].column;
      diagonal = kRowIndex[r].diagonal;
    }
    for (int s = 0; s < kSets; ++s) {
      V mx, my;
      message(block[s], column, mx, my);
      half1(r0[s], r1[s], r2[s], r3[s], mx);
      half2(r0[s], r1[s], r2[s], r3[s], my);
      // Line the diagonals up as columns by rotating rows 0, 2 and 3: row 1 is
      // the last one G computes, and moving it would lengthen the chain.
      r0[s] = shuf<_MM_SHUFFLE(2, 1, 0, 3)>(r0[s]);
      r2[s] = shuf<_MM_SHUFFLE(0, 3, 2, 1)>(r2[s]);
      r3[s] = shuf<_MM_SHUFFLE(1, 0, 3, 2)>(r3[s]);
      message(block[s], diagonal, mx, my);
      half1(r0[s], r1[s], r2[s], r3[s], mx);
      half2(r0[s], r1[s], r2[s], r3[s], my);
      r0[s] = shuf<_MM_SHUFFLE(0, 3, 2, 1)>(r0[s]);
      r2[s] = shuf<_MM_SHUFFLE(2, 1, 0, 3)>(r2[s]);
      r3[s] = shuf<_MM_SHUFFLE(1, 0, 3, 2)>(r3[s]);
    }
  }
}

ALWAYS_INLINE __m128i iv_row(int first) {
  return _mm_setr_epi32(static_cast<int>(kIV[first]), static_cast<int>(kIV[first + 1]),
                        static_cast<int>(kIV[first + 2]), static_cast<int>(kIV[first + 3]));
}

// One block into the chaining value held in rows r0 and r1.
ALWAYS_INLINE void compress_rows(__m128i& r0, __m128i& r1, const std::uint8_t* block,
                                 std::uint8_t block_len, std::uint64_t counter,
                                 std::uint8_t flags) {
  __m128i a[1] = {r0};
  __m128i b[1] = {r1};
  __m128i c[1] = {iv_row(0)};
  __m128i d[1] = {_mm_setr_epi32(static_cast<int>(counter), static_cast<int>(counter >> 32),
                                 block_len, flags)};
  const Block1 m[1] = {load_block(block)};
  rounds<1>(a, b, c, d, m);
  r0 = xor_(a[0], c[0]);
  r1 = xor_(b[0], d[0]);
}

// As hash16, for in[0..1] and out[0..63].
void hash_rows2(const std::uint8_t* const in[2], std::size_t blocks, std::uint64_t counter,
                bool step, std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                std::uint8_t* out) {
  const __m256i iv0 = _mm256_broadcastsi128_si256(iv_row(0));
  __m256i h0 = iv0;
  __m256i h1 = _mm256_broadcastsi128_si256(iv_row(4));
  const std::uint64_t c0 = counter;
  const std::uint64_t c1 = counter + (step ? 1 : 0);
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    std::uint32_t block_flags = flags;
    if (blk == 0) block_flags |= flags_start;
    if (blk + 1 == blocks) block_flags |= flags_end;
    const Block2 m[1] = {
        {load_block(in[0] + blk * kBlockLen), load_block(in[1] + blk * kBlockLen)}};
    __m256i r0[1] = {h0};
    __m256i r1[1] = {h1};
    __m256i r2[1] = {iv0};
    const int f = static_cast<int>(block_flags);
    __m256i r3[1] = {_mm256_setr_epi32(static_cast<int>(c0), static_cast<int>(c0 >> 32), kBlockLen,
                                       f, static_cast<int>(c1), static_cast<int>(c1 >> 32),
                                       kBlockLen, f)};
    rounds<1>(r0, r1, r2, r3, m);
    h0 = xor_(r0[0], r2[0]);
    h1 = xor_(r1[0], r3[0]);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(h0, h1, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                      _mm256_permute2x128_si256(h0, h1, 0x31));
}

// As hash16, for in[0 .. 4 kSets - 1] and out[0 .. 128 kSets - 1].
template <int kSets>
void hash_rows4(const std::uint8_t* const in[4 * kSets], std::size_t blocks, std::uint64_t counter,
                bool step, std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                std::uint8_t* out) {
  const __m512i iv0 = _mm512_broadcast_i32x4(iv_row(0));
  const __m512i iv1 = _mm512_broadcast_i32x4(iv_row(4));
  __m512i row3[kSets];  // counter and block length; the flags word is added per block
  __m512i h0[kSets];
  __m512i h1[kSets];
  for (int s = 0; s < kSets; ++s) {
    std::int32_t words[16];
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t c = counter + (step ? static_cast<std::uint64_t>(4 * s + i) : 0);
      words[4 * i] = static_cast<std::int32_t>(c);
      words[4 * i + 1] = static_cast<std::int32_t>(c >> 32);
      words[4 * i + 2] = kBlockLen;
      words[4 * i + 3] = 0;
    }
    row3[s] = _mm512_loadu_si512(words);
    h0[s] = iv0;
    h1[s] = iv1;
  }
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    std::uint32_t block_flags = flags;
    if (blk == 0) block_flags |= flags_start;
    if (blk + 1 == blocks) block_flags |= flags_end;
    const __m512i flag_words = _mm512_maskz_set1_epi32(0x8888, static_cast<int>(block_flags));
    Block4 m[kSets];
    __m512i r0[kSets], r1[kSets], r2[kSets], r3[kSets];
    for (int s = 0; s < kSets; ++s) {
      for (int k = 0; k < 4; ++k) m[s].in[k] = _mm512_loadu_si512(in[4 * s + k] + blk * kBlockLen);
      r0[s] = h0[s];
      r1[s] = h1[s];
      r2[s] = iv0;
      r3[s] = _mm512_or_si512(row3[s], flag_words);
    }
    rounds<kSets>(r0, r1, r2, r3, m);
    for (int s = 0; s < kSets; ++s) {
      h0[s] = xor_(r0[s], r2[s]);
      h1[s] = xor_(r1[s], r3[s]);
    }
  }
  for (int s = 0; s < kSets; ++s) {
    // Quarters: words 0..3 then 4..7 of inputs 0 and 1, then of inputs 2 and 3.
    const __m512i lo = _mm512_shuffle_i32x4(h0[s], h1[s], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i hi = _mm512_shuffle_i32x4(h0[s], h1[s], _MM_SHUFFLE(3, 2, 3, 2));
    _mm512_storeu_si512(out + 128 * s, _mm512_shuffle_i32x4(lo, lo, _MM_SHUFFLE(3, 1, 2, 0)));
    _mm512_storeu_si512(out + 128 * s + 64, _mm512_shuffle_i32x4(hi, hi, _MM_SHUFFLE(3, 1, 2, 0)));
  }
}

// ---------------------------------------------------------------------------

// The kernel for up to `kWidth` inputs, run on `rest` of them from `input` on
// (`stride` apart), the last one repeated to fill the unused lanes.
template <std::size_t kWidth, typename Kernel>
ALWAYS_INLINE void hash_padded(Kernel kernel, const std::uint8_t* input, std::size_t rest,
                               std::size_t stride, std::size_t blocks, std::uint64_t counter,
                               bool step, std::uint8_t flags, std::uint8_t flags_start,
                               std::uint8_t flags_end, std::uint8_t* out) {
  const std::uint8_t* in[kWidth];
  for (std::size_t k = 0; k < kWidth; ++k) in[k] = input + (k < rest ? k : rest - 1) * stride;
  std::uint8_t tmp[kWidth * 32];
  kernel(in, blocks, counter, step, flags, flags_start, flags_end, tmp);
  std::memcpy(out, tmp, 32 * rest);
}

// `n` inputs `stride` bytes apart, sixteen at a time. Of the rest, nine to
// fifteen go through the 16-lane code with repeated lanes, five to eight and
// three or four through the 512-bit row form, two through the 256-bit one, and
// a last single one block by block.
void hash_many(const std::uint8_t* input, std::size_t n, std::size_t stride, std::size_t blocks,
               std::uint64_t counter, bool step, std::uint8_t flags, std::uint8_t flags_start,
               std::uint8_t flags_end, std::uint8_t* out) {
  std::size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const std::uint8_t* in[16];
    for (std::size_t k = 0; k < 16; ++k) in[k] = input + (i + k) * stride;
    hash16(in, blocks, counter + (step ? i : 0), step, flags, flags_start, flags_end, out + 32 * i);
  }
  const std::size_t rest = n - i;
  const std::uint8_t* first = input + i * stride;
  const std::uint64_t ctr = counter + (step ? i : 0);
  out += 32 * i;
  if (rest > 8) {
    hash_padded<16>(hash16, first, rest, stride, blocks, ctr, step, flags, flags_start, flags_end,
                    out);
  } else if (rest > 4) {
    hash_padded<8>(hash_rows4<2>, first, rest, stride, blocks, ctr, step, flags, flags_start,
                   flags_end, out);
  } else if (rest > 2) {
    hash_padded<4>(hash_rows4<1>, first, rest, stride, blocks, ctr, step, flags, flags_start,
                   flags_end, out);
  } else if (rest == 2) {
    const std::uint8_t* in[2] = {first, first + stride};
    hash_rows2(in, blocks, ctr, step, flags, flags_start, flags_end, out);
  } else if (rest == 1) {
    __m128i r0 = iv_row(0);
    __m128i r1 = iv_row(4);
    for (std::size_t blk = 0; blk < blocks; ++blk) {
      std::uint8_t block_flags = flags;
      if (blk == 0) block_flags |= flags_start;
      if (blk + 1 == blocks) block_flags |= flags_end;
      compress_rows(r0, r1, first + blk * kBlockLen, kBlockLen, ctr, block_flags);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), r0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), r1);
  }
}

}  // namespace

void compress_avx512(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                     std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  compress_rows(r0, r1, block, block_len, counter, flags);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), r0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), r1);
}

void blocks_avx512(std::uint32_t cv[8], const std::uint8_t* input, std::size_t n,
                   std::uint64_t counter, bool chunk_start) {
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  for (std::size_t b = 0; b < n; ++b) {
    compress_rows(r0, r1, input + b * kBlockLen, kBlockLen, counter,
                  b == 0 && chunk_start ? kChunkStart : 0);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), r0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), r1);
}

void chunks_avx512(const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                   std::uint8_t* out) {
  hash_many(input, n, kChunkLen, kBlocksPerChunk, counter, true, 0, kChunkStart, kChunkEnd, out);
}

void parents_avx512(const std::uint8_t* input, std::size_t n, std::uint8_t* out) {
  hash_many(input, n, kBlockLen, 1, 0, false, kParent, 0, 0, out);
}

}  // namespace sorv::blake3::detail
