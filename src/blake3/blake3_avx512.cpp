// AVX-512: sixteen chunks or parents at a time with one 512-bit register per
// state word (whole groups of sixteen with the rounds in inline assembly, see
// hash16_groups); fewer in the row form, where a register holds rows of the state:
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
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (4 + j)), _mm512_extracti64x4_epi64(a, 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (8 + j)), _mm512_castsi512_si256(b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (12 + j)), _mm512_extracti64x4_epi64(b, 1));
  }
}

// Hashes `blocks` consecutive blocks from each of in[0..15] (input i numbered
// counter + i when `step`), writing sixteen chaining values to out[0..511].
// Taken for nine to fifteen inputs, the lanes past the last one repeating it;
// on x86-64 whole groups of sixteen go through hash16_groups below.
void hash16(const std::uint8_t* const in[16], std::size_t blocks, std::uint64_t counter, bool step, std::uint8_t flags,
            std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = set16(kIV[i]);
  const __m512i base_lo = set16(static_cast<std::uint32_t>(counter));
  const __m512i ctr_lo =
      step ? add(base_lo, _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)) : base_lo;
  // A lane whose low word wrapped below the base carries into the high word.
  const __m512i base_hi = set16(static_cast<std::uint32_t>(counter >> 32));
  const __m512i ctr_hi = _mm512_mask_add_epi32(base_hi, _mm512_cmplt_epu32_mask(ctr_lo, base_lo), base_hi, set16(1));
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    std::uint8_t block_flags = flags;
    if (blk == 0) block_flags |= flags_start;
    if (blk + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(in[i] + blk * kBlockLen);
    transpose16(m);
    __m512i v[16] = {
        h[0],
        h[1],
        h[2],
        h[3],
        h[4],
        h[5],
        h[6],
        h[7],
        set16(kIV[0]),
        set16(kIV[1]),
        set16(kIV[2]),
        set16(kIV[3]),
        ctr_lo,
        ctr_hi,
        set16(kBlockLen),
        set16(block_flags),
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
// Sixteen inputs laid out at a fixed stride (whole chunks, or parent blocks),
// the 16-lane form with the rounds written in assembly (x86-64 only: it needs
// all 32 vector registers; elsewhere hash16 above takes these groups too).
//
// The rounds are bound by the two vector ports, and compiled from intrinsics
// they lost about a sixth of them: the compilers spilled state words, and the
// transposition of each block's message ran as a burst of shuffles (all on one
// port) between two blocks' rounds, where little else was ready. Here the state
// lives in zmm0..zmm15 for the whole block, the message words are memory
// operands, and the next block's message is transposed in zmm16..zmm31 in small
// slices between the half-steps of this block's rounds, so the shuffles share
// the port with round work. Addresses are the base register plus constant
// displacements (i * stride), so no pointers are reloaded.
#if defined(__x86_64__)

// One line of assembly.
#define B3_ASM(s) s "\n\t"
// State word i: words 0..7 (the chaining value) are operands %[h0]..%[h7],
// which the clobbers below leave only zmm0..zmm7 to hold; words 8..15 are
// zmm8..zmm15.
#define B3_V(i) B3_V_##i
#define B3_V_0 "%[h0]"
#define B3_V_1 "%[h1]"
#define B3_V_2 "%[h2]"
#define B3_V_3 "%[h3]"
#define B3_V_4 "%[h4]"
#define B3_V_5 "%[h5]"
#define B3_V_6 "%[h6]"
#define B3_V_7 "%[h7]"
#define B3_V_8 "%%zmm8"
#define B3_V_9 "%%zmm9"
#define B3_V_10 "%%zmm10"
#define B3_V_11 "%%zmm11"
#define B3_V_12 "%%zmm12"
#define B3_V_13 "%%zmm13"
#define B3_V_14 "%%zmm14"
#define B3_V_15 "%%zmm15"
#define B3_Z(i) "%%zmm" #i

#define B3_ADD_MSG(w, a) B3_ASM("vpaddd " #w "*64(%[m]), " B3_V(a) ", " B3_V(a))
#define B3_ADD(s, d) B3_ASM("vpaddd " B3_V(s) ", " B3_V(d) ", " B3_V(d))
#define B3_XOR(s, d) B3_ASM("vpxord " B3_V(s) ", " B3_V(d) ", " B3_V(d))
#define B3_ROR(n, d) B3_ASM("vprord $" #n ", " B3_V(d) ", " B3_V(d))

// One half of G (rotations n1 and n2, message words w0..w3) on four columns or
// diagonals (a, b, c, d) at once, each step for all four before the next, so
// four independent chains are always in flight.
// The round macros keep their hand-laid columns, one step of the four chains per line.
// clang-format off
#define B3_HALF(...) B3_HALF_(__VA_ARGS__)
#define B3_HALF_(w0, w1, w2, w3, n1, n2, a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, \
                 b3, c3, d3)                                                                   \
  B3_ADD_MSG(w0, a0) B3_ADD_MSG(w1, a1) B3_ADD_MSG(w2, a2) B3_ADD_MSG(w3, a3)                  \
  B3_ADD(b0, a0) B3_ADD(b1, a1) B3_ADD(b2, a2) B3_ADD(b3, a3)                                  \
  B3_XOR(a0, d0) B3_XOR(a1, d1) B3_XOR(a2, d2) B3_XOR(a3, d3)                                  \
  B3_ROR(n1, d0) B3_ROR(n1, d1) B3_ROR(n1, d2) B3_ROR(n1, d3)                                  \
  B3_ADD(d0, c0) B3_ADD(d1, c1) B3_ADD(d2, c2) B3_ADD(d3, c3)                                  \
  B3_XOR(c0, b0) B3_XOR(c1, b1) B3_XOR(c2, b2) B3_XOR(c3, b3)                                  \
  B3_ROR(n2, b0) B3_ROR(n2, b1) B3_ROR(n2, b2) B3_ROR(n2, b3)
#define B3_COLUMNS 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15
#define B3_DIAGONALS 0, 5, 10, 15, 1, 6, 11, 12, 2, 7, 8, 13, 3, 4, 9, 14

// One round with message order s0..s15; x0..x3 are put after its four halves.
#define B3_ROUND(x0, x1, x2, x3, s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, \
                 s14, s15)                                                                   \
  B3_HALF(s0, s2, s4, s6, 16, 12, B3_COLUMNS) x0 B3_HALF(s1, s3, s5, s7, 8, 7, B3_COLUMNS) x1 \
  B3_HALF(s8, s10, s12, s14, 16, 12, B3_DIAGONALS) x2                                        \
  B3_HALF(s9, s11, s13, s15, 8, 7, B3_DIAGONALS) x3

// The seven rounds, message order as in kMsgSchedule; x0..x27 are put after
// the 28 halves.
#define B3_ROUNDS(x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15, x16, \
                  x17, x18, x19, x20, x21, x22, x23, x24, x25, x26, x27)                    \
  B3_ROUND(x0, x1, x2, x3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)            \
  B3_ROUND(x4, x5, x6, x7, 2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)            \
  B3_ROUND(x8, x9, x10, x11, 3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1)          \
  B3_ROUND(x12, x13, x14, x15, 10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6)        \
  B3_ROUND(x16, x17, x18, x19, 12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4)        \
  B3_ROUND(x20, x21, x22, x23, 9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7)        \
  B3_ROUND(x24, x25, x26, x27, 11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13)
// clang-format on

// Rows 2 and 3 of the state from %[c] (IV words, counter words, block
// length, flags), and the feed-forward that leaves the new chaining value in
// words 0..7.
#define B3_LOAD_C(i) B3_ASM("vmovdqa64 (" #i "-8)*64(%[c]), " B3_V(i))
#define B3_BEGIN \
  B3_LOAD_C(8) B3_LOAD_C(9) B3_LOAD_C(10) B3_LOAD_C(11) B3_LOAD_C(12) B3_LOAD_C(13) B3_LOAD_C(14) B3_LOAD_C(15)
#define B3_END \
  B3_XOR(8, 0) B3_XOR(9, 1) B3_XOR(10, 2) B3_XOR(11, 3) B3_XOR(12, 4) B3_XOR(13, 5) B3_XOR(14, 6) B3_XOR(15, 7)

// The transposition of transpose16 on the next block, row i read from
// i * %[stride] past %[in], result to %[next]; u[4..7] and u[12..15] pass
// through %[scratch] so that sixteen registers suffice.
//
// Interleave rows r0 and r1 by words: r0 into A, r1 as a memory operand;
// t[r0] in A, t[r1] in B.
#define B3_T_WORDS(r0, r1, A, B)                                          \
  B3_ASM("vmovdqu32 (" #r0 ")*%c[stride](%[in]), " B3_Z(A))               \
  B3_ASM("vpunpckhdq (" #r1 ")*%c[stride](%[in]), " B3_Z(A) ", " B3_Z(B)) \
  B3_ASM("vpunpckldq (" #r1 ")*%c[stride](%[in]), " B3_Z(A) ", " B3_Z(A))
// Rows 4g .. 4g + 3 to t[4g .. 4g + 3] in A, B, C, D.
#define B3_T_GROUP1(g, A, B, C, D) B3_T_WORDS(4 * g, 4 * g + 1, A, B) B3_T_WORDS(4 * g + 2, 4 * g + 3, C, D)
// t[4g .. 4g + 3] in A, B, C, D to u[4g .. 4g + 3] in A, E, B, C.
#define B3_T_GROUP2(A, B, C, D, E)                         \
  B3_ASM("vpunpckhqdq " B3_Z(C) ", " B3_Z(A) ", " B3_Z(E)) \
  B3_ASM("vpunpcklqdq " B3_Z(C) ", " B3_Z(A) ", " B3_Z(A)) \
  B3_ASM("vpunpckhqdq " B3_Z(D) ", " B3_Z(B) ", " B3_Z(C)) \
  B3_ASM("vpunpcklqdq " B3_Z(D) ", " B3_Z(B) ", " B3_Z(B))
#define B3_T_SPILL(k, A, E, B, C)                            \
  B3_ASM("vmovdqa64 " B3_Z(A) ", (" #k "+0)*64(%[scratch])") \
  B3_ASM("vmovdqa64 " B3_Z(E) ", (" #k "+1)*64(%[scratch])") \
  B3_ASM("vmovdqa64 " B3_Z(B) ", (" #k "+2)*64(%[scratch])") \
  B3_ASM("vmovdqa64 " B3_Z(C) ", (" #k "+3)*64(%[scratch])")
// For j = 0..3, with u[j] in U and u[8 + j] in W: quarters regrouped into
// zmm19 and U (from u[j], u[4 + j]) and zmm24 and W (from u[8 + j], u[12 + j]),
// then message words j, 4 + j, 8 + j and 12 + j.
#define B3_T_QUARTERS1(j, U, W)                                               \
  B3_ASM("vshufi32x4 $0x44, " #j "*64(%[scratch]), " B3_Z(U) ", %%zmm19")     \
  B3_ASM("vshufi32x4 $0xee, " #j "*64(%[scratch]), " B3_Z(U) ", " B3_Z(U))    \
  B3_ASM("vshufi32x4 $0x44, (4+" #j ")*64(%[scratch]), " B3_Z(W) ", %%zmm24") \
  B3_ASM("vshufi32x4 $0xee, (4+" #j ")*64(%[scratch]), " B3_Z(W) ", " B3_Z(W))
#define B3_T_QUARTERS2(j, U, W)                                 \
  B3_ASM("vshufi32x4 $0x88, %%zmm24, %%zmm19, %%zmm26")         \
  B3_ASM("vmovdqa64 %%zmm26, " #j "*64(%[next])")               \
  B3_ASM("vshufi32x4 $0xdd, %%zmm24, %%zmm19, %%zmm27")         \
  B3_ASM("vmovdqa64 %%zmm27, (4+" #j ")*64(%[next])")           \
  B3_ASM("vshufi32x4 $0x88, " B3_Z(W) ", " B3_Z(U) ", %%zmm28") \
  B3_ASM("vmovdqa64 %%zmm28, (8+" #j ")*64(%[next])")           \
  B3_ASM("vshufi32x4 $0xdd, " B3_Z(W) ", " B3_Z(U) ", %%zmm29") \
  B3_ASM("vmovdqa64 %%zmm29, (12+" #j ")*64(%[next])")
// Sixteen slices, four or eight shuffles each. Group 0 ends with u[0..3] in
// zmm16, 20, 17, 18 and group 2 with u[8..11] in zmm21, 25, 22, 23; groups 1
// and 3 go to the scratch area.
#define B3_T0 B3_T_GROUP1(0, 16, 17, 18, 19)
#define B3_T1 B3_T_GROUP2(16, 17, 18, 19, 20)
#define B3_T2 B3_T_GROUP1(1, 26, 27, 28, 29)
#define B3_T3 B3_T_GROUP2(26, 27, 28, 29, 30) B3_T_SPILL(0, 26, 30, 27, 28)
#define B3_T4 B3_T_GROUP1(2, 21, 22, 23, 24)
#define B3_T5 B3_T_GROUP2(21, 22, 23, 24, 25)
#define B3_T6 B3_T_GROUP1(3, 26, 27, 28, 29)
#define B3_T7 B3_T_GROUP2(26, 27, 28, 29, 30) B3_T_SPILL(4, 26, 30, 27, 28)
#define B3_T8 B3_T_QUARTERS1(0, 16, 21)
#define B3_T9 B3_T_QUARTERS2(0, 16, 21)
#define B3_T10 B3_T_QUARTERS1(1, 20, 25)
#define B3_T11 B3_T_QUARTERS2(1, 20, 25)
#define B3_T12 B3_T_QUARTERS1(2, 17, 22)
#define B3_T13 B3_T_QUARTERS2(2, 17, 22)
#define B3_T14 B3_T_QUARTERS1(3, 18, 23)
#define B3_T15 B3_T_QUARTERS2(3, 18, 23)

#define B3_H_OPERANDS                                                                                   \
  [h0] "+v"(h[0]), [h1] "+v"(h[1]), [h2] "+v"(h[2]), [h3] "+v"(h[3]), [h4] "+v"(h[4]), [h5] "+v"(h[5]), \
      [h6] "+v"(h[6]), [h7] "+v"(h[7])
#define B3_CLOBBERS                                                                                                  \
  "zmm8", "zmm9", "zmm10", "zmm11", "zmm12", "zmm13", "zmm14", "zmm15", "zmm16", "zmm17", "zmm18", "zmm19", "zmm20", \
      "zmm21", "zmm22", "zmm23", "zmm24", "zmm25", "zmm26", "zmm27", "zmm28", "zmm29", "zmm30", "zmm31", "memory"

// One block for all sixteen lanes: word i of each lane's chaining value in
// h[i], rows 2 and 3 of the state from c[0..7], message word w of each lane in
// msg[w].
ALWAYS_INLINE void compress16(__m512i h[8], const __m512i c[8], const __m512i msg[16]) {
  __asm__(B3_BEGIN B3_ROUNDS(, , , , , , , , , , , , , , , , , , , , , , , , , , , ) B3_END
          : B3_H_OPERANDS
          : [c] "r"(c), [m] "r"(msg)
          : B3_CLOBBERS);
}

// The same, transposing meanwhile the block whose row i is at in + i * kStride
// into next[0..15]; scratch[0..7] is working space.
template <std::size_t kStride>
ALWAYS_INLINE void compress16_and_transpose(__m512i h[8], const __m512i c[8], const __m512i msg[16],
                                            const std::uint8_t* in, __m512i next[16], __m512i scratch[8]) {
  __asm__(B3_BEGIN B3_ROUNDS(B3_T0, B3_T1, , B3_T2, , B3_T3, , B3_T4, B3_T5, , B3_T6, , B3_T7, , B3_T8, B3_T9, , B3_T10,
                             , B3_T11, , B3_T12, B3_T13, , B3_T14, , B3_T15, ) B3_END
          : B3_H_OPERANDS
          : [c] "r"(c), [m] "r"(msg), [in] "r"(in), [next] "r"(next), [scratch] "r"(scratch), [stride] "i"(kStride)
          : B3_CLOBBERS);
}

// Hashes `groups` groups of sixteen inputs, kBlocks consecutive blocks each,
// the inputs kStride bytes apart from `input` on (input i numbered counter + i
// when `step`), writing 16 * groups chaining values to out. Every block's
// rounds transpose the block that follows, the next group's first one
// included, so only the very first transposition stands alone. (Peeling the
// first and last block out of the loop, to set their flags outside it,
// measured no faster.)
template <std::size_t kStride, std::size_t kBlocks>
void hash16_groups(const std::uint8_t* input, std::size_t groups, std::uint64_t counter, bool step, std::uint8_t flags,
                   std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  constexpr std::size_t kGroupLen = 16 * kStride;
  alignas(64) __m512i c[8];
  alignas(64) __m512i msg[2][16];
  alignas(64) __m512i scratch[8];
  for (int i = 0; i < 4; ++i) c[i] = set16(kIV[i]);
  c[6] = set16(kBlockLen);
  {
    __m512i m[16];
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(input + i * kStride);
    transpose16(m);
    for (int i = 0; i < 16; ++i) msg[0][i] = m[i];
  }
  std::size_t cur = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t* base = input + g * kGroupLen;
    const std::uint64_t ctr = counter + (step ? 16 * g : 0);
    const __m512i base_lo = set16(static_cast<std::uint32_t>(ctr));
    c[4] = step ? add(base_lo, _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)) : base_lo;
    // A lane whose low word wrapped below the base carries into the high word.
    const __m512i base_hi = set16(static_cast<std::uint32_t>(ctr >> 32));
    c[5] = _mm512_mask_add_epi32(base_hi, _mm512_cmplt_epu32_mask(c[4], base_lo), base_hi, set16(1));
    __m512i h[8];
    for (int i = 0; i < 8; ++i) h[i] = set16(kIV[i]);
    for (std::size_t blk = 0; blk < kBlocks; ++blk) {
      c[7] = set16(flags | (blk == 0 ? flags_start : 0) | (blk + 1 == kBlocks ? flags_end : 0));
      // The block to transpose meanwhile: this input's next, or the next group's first.
      const std::uint8_t* next = blk + 1 < kBlocks ? base + (blk + 1) * kBlockLen
                                 : g + 1 < groups  ? base + kGroupLen
                                                   : nullptr;
      if (next == nullptr) {
        compress16(h, c, msg[cur]);
      } else {
        compress16_and_transpose<kStride>(h, c, msg[cur], next, msg[cur ^ 1], scratch);
        cur ^= 1;
      }
    }
    store_cvs16(h, out + 512 * g);
  }
}
#endif  // __x86_64__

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

ALWAYS_INLINE __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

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
ALWAYS_INLINE void message(const Block1& b, const std::int32_t* idx, __m128i& first, __m128i& second) {
  const __m256i p = _mm256_permutex2var_epi32(b.lo, load256(idx), b.hi);
  first = _mm256_castsi256_si128(p);
  second = _mm256_extracti128_si256(p, 1);
}
ALWAYS_INLINE void message(const Block2& b, const std::int32_t* idx, __m256i& first, __m256i& second) {
  const __m256i i = load256(idx);
  const __m256i px = _mm256_permutex2var_epi32(b.x.lo, i, b.x.hi);
  const __m256i py = _mm256_permutex2var_epi32(b.y.lo, i, b.y.hi);
  first = _mm256_permute2x128_si256(px, py, 0x20);
  second = _mm256_permute2x128_si256(px, py, 0x31);
}
ALWAYS_INLINE void message(const Block4& b, const std::int32_t* idx, __m512i& first, __m512i& second) {
  const __m512i i = _mm512_loadu_si512(idx);
  const __m512i p01 = _mm512_permutex2var_epi32(b.in[0], i, b.in[1]);
  const __m512i p23 = _mm512_permutex2var_epi32(b.in[2], i, b.in[3]);
  first = _mm512_shuffle_i32x4(p01, p23, _MM_SHUFFLE(1, 0, 1, 0));
  second = _mm512_shuffle_i32x4(p01, p23, _MM_SHUFFLE(3, 2, 3, 2));
}

// Seven rounds on rows r0..r3 of kSets independent states, interleaved so one
// state's latency hides behind the others'.
template <int kSets, typename V, typename B>
ALWAYS_INLINE void rounds(V r0[kSets], V r1[kSets], V r2[kSets], V r3[kSets], const B block[kSets]) {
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
ALWAYS_INLINE void compress_rows(__m128i& r0, __m128i& r1, const std::uint8_t* block, std::uint8_t block_len,
                                 std::uint64_t counter, std::uint8_t flags) {
  __m128i a[1] = {r0};
  __m128i b[1] = {r1};
  __m128i c[1] = {iv_row(0)};
  __m128i d[1] = {_mm_setr_epi32(static_cast<int>(counter), static_cast<int>(counter >> 32), block_len, flags)};
  const Block1 m[1] = {load_block(block)};
  rounds<1>(a, b, c, d, m);
  r0 = xor_(a[0], c[0]);
  r1 = xor_(b[0], d[0]);
}

// As hash16, for in[0..1] and out[0..63].
void hash_rows2(const std::uint8_t* const in[2], std::size_t blocks, std::uint64_t counter, bool step,
                std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  const __m256i iv0 = _mm256_broadcastsi128_si256(iv_row(0));
  __m256i h0 = iv0;
  __m256i h1 = _mm256_broadcastsi128_si256(iv_row(4));
  const std::uint64_t c0 = counter;
  const std::uint64_t c1 = counter + (step ? 1 : 0);
  for (std::size_t blk = 0; blk < blocks; ++blk) {
    std::uint32_t block_flags = flags;
    if (blk == 0) block_flags |= flags_start;
    if (blk + 1 == blocks) block_flags |= flags_end;
    const Block2 m[1] = {{load_block(in[0] + blk * kBlockLen), load_block(in[1] + blk * kBlockLen)}};
    __m256i r0[1] = {h0};
    __m256i r1[1] = {h1};
    __m256i r2[1] = {iv0};
    const int f = static_cast<int>(block_flags);
    __m256i r3[1] = {_mm256_setr_epi32(static_cast<int>(c0), static_cast<int>(c0 >> 32), kBlockLen, f,
                                       static_cast<int>(c1), static_cast<int>(c1 >> 32), kBlockLen, f)};
    rounds<1>(r0, r1, r2, r3, m);
    h0 = xor_(r0[0], r2[0]);
    h1 = xor_(r1[0], r3[0]);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(h0, h1, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(h0, h1, 0x31));
}

// As hash16, for in[0 .. 4 kSets - 1] and out[0 .. 128 kSets - 1].
template <int kSets>
void hash_rows4(const std::uint8_t* const in[4 * kSets], std::size_t blocks, std::uint64_t counter, bool step,
                std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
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
ALWAYS_INLINE void hash_padded(Kernel kernel, const std::uint8_t* input, std::size_t rest, std::size_t stride,
                               std::size_t blocks, std::uint64_t counter, bool step, std::uint8_t flags,
                               std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  const std::uint8_t* in[kWidth];
  for (std::size_t k = 0; k < kWidth; ++k) in[k] = input + (k < rest ? k : rest - 1) * stride;
  std::uint8_t tmp[kWidth * 32];
  kernel(in, blocks, counter, step, flags, flags_start, flags_end, tmp);
  std::memcpy(out, tmp, 32 * rest);
}

// `n` inputs kStride bytes apart, sixteen at a time. Of the rest, nine to
// fifteen go through the 16-lane code with repeated lanes, five to eight and
// three or four through the 512-bit row form, two through the 256-bit one, and
// a last single one block by block.
template <std::size_t kStride, std::size_t kBlocks>
void hash_many(const std::uint8_t* input, std::size_t n, std::uint64_t counter, bool step, std::uint8_t flags,
               std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  constexpr std::size_t stride = kStride;
  constexpr std::size_t blocks = kBlocks;
  const std::size_t i = n / 16 * 16;
#if defined(__x86_64__)
  if (i > 0) {
    hash16_groups<kStride, kBlocks>(input, n / 16, counter, step, flags, flags_start, flags_end, out);
  }
#else
  for (std::size_t g = 0; g < i; g += 16) {
    const std::uint8_t* in[16];
    for (std::size_t k = 0; k < 16; ++k) in[k] = input + (g + k) * stride;
    hash16(in, blocks, counter + (step ? g : 0), step, flags, flags_start, flags_end, out + 32 * g);
  }
#endif
  const std::size_t rest = n - i;
  const std::uint8_t* first = input + i * stride;
  const std::uint64_t ctr = counter + (step ? i : 0);
  out += 32 * i;
  if (rest > 8) {
    hash_padded<16>(hash16, first, rest, stride, blocks, ctr, step, flags, flags_start, flags_end, out);
  } else if (rest > 4) {
    hash_padded<8>(hash_rows4<2>, first, rest, stride, blocks, ctr, step, flags, flags_start, flags_end, out);
  } else if (rest > 2) {
    hash_padded<4>(hash_rows4<1>, first, rest, stride, blocks, ctr, step, flags, flags_start, flags_end, out);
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

void compress_avx512(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                     std::uint64_t counter, std::uint8_t flags) {
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  compress_rows(r0, r1, block, block_len, counter, flags);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), r0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), r1);
}

void blocks_avx512(std::uint32_t cv[8], const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                   bool chunk_start) {
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  for (std::size_t b = 0; b < n; ++b) {
    compress_rows(r0, r1, input + b * kBlockLen, kBlockLen, counter, b == 0 && chunk_start ? kChunkStart : 0);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), r0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), r1);
}

void chunks_avx512(const std::uint8_t* input, std::size_t n, std::uint64_t counter, std::uint8_t* out) {
  hash_many<kChunkLen, kBlocksPerChunk>(input, n, counter, true, 0, kChunkStart, kChunkEnd, out);
}

void parents_avx512(const std::uint8_t* input, std::size_t n, std::uint8_t* out) {
  hash_many<kBlockLen, 1>(input, n, 0, false, kParent, 0, 0, out);
}

}  // namespace sorv::blake3::detail
