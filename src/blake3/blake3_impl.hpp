// What the portable and the SIMD translation units share.
//
// Keep this header free of inline functions: it is also compiled with -msse4.1,
// -mavx2 and -mavx512f, and an inline function emitted there could be the copy
// the linker keeps for every caller, including those on CPUs without the
// extension.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorv::blake3::detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

inline constexpr std::uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds: round 0 takes the words as
// they are, and each later round applies the permutation
// (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8) to the order before.
inline constexpr std::uint8_t kMsgSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1}, {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4}, {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Domain flags of the compression function.
inline constexpr std::uint8_t kChunkStart = 1;
inline constexpr std::uint8_t kChunkEnd = 2;
inline constexpr std::uint8_t kParent = 4;
inline constexpr std::uint8_t kRoot = 8;

// Compresses one block into `cv` in place, keeping the first half of the output.
using CompressFn = void (*)(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                            std::uint64_t counter, std::uint8_t flags);
// Compresses `n` full blocks from `input` into `cv`, none of them the last of
// their chunk; the first one gets the chunk-start flag when `chunk_start`.
// Several blocks at once keep the chaining value in registers.
using BlocksFn = void (*)(std::uint32_t cv[8], const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                          bool chunk_start);
// Hashes `n` whole chunks laid end to end from `input`, the first one numbered
// `counter`, into n chaining values (32 little-endian bytes each) at `out`.
using ChunksFn = void (*)(const std::uint8_t* input, std::size_t n, std::uint64_t counter, std::uint8_t* out);
// Hashes `n` parent blocks (64 bytes each: left then right chaining value) laid
// end to end from `input` into n chaining values at `out`. `out` must not
// overlap `input`.
using ParentsFn = void (*)(const std::uint8_t* input, std::size_t n, std::uint8_t* out);

// One instruction-set path.
struct Backend {
  CompressFn compress;
  BlocksFn blocks;
  ChunksFn chunks;
  ParentsFn parents;
};

void compress_portable(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                       std::uint64_t counter, std::uint8_t flags);
void blocks_portable(std::uint32_t cv[8], const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                     bool chunk_start);
void chunks_portable(const std::uint8_t* input, std::size_t n, std::uint64_t counter, std::uint8_t* out);
void parents_portable(const std::uint8_t* input, std::size_t n, std::uint8_t* out);

#if defined(SORV_BLAKE3_X86)
void compress_sse41(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                    std::uint64_t counter, std::uint8_t flags);
void blocks_sse41(std::uint32_t cv[8], const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                  bool chunk_start);
void chunks_sse41(const std::uint8_t* input, std::size_t n, std::uint64_t counter, std::uint8_t* out);
void parents_sse41(const std::uint8_t* input, std::size_t n, std::uint8_t* out);
void chunks_avx2(const std::uint8_t* input, std::size_t n, std::uint64_t counter, std::uint8_t* out);
void parents_avx2(const std::uint8_t* input, std::size_t n, std::uint8_t* out);
void compress_avx512(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                     std::uint64_t counter, std::uint8_t flags);
void blocks_avx512(std::uint32_t cv[8], const std::uint8_t* input, std::size_t n, std::uint64_t counter,
                   bool chunk_start);
void chunks_avx512(const std::uint8_t* input, std::size_t n, std::uint64_t counter, std::uint8_t* out);
void parents_avx512(const std::uint8_t* input, std::size_t n, std::uint8_t* out);
#endif

}  // namespace sorv::blake3::detail
