// Tree hashing on top of the compression function: chunks of 1024 bytes are
// hashed into chaining values, and parent nodes join pairs of them up to a
// single root, which alone is compressed with the root flag. The tree is
// left-complete: a node over n > 1 chunks has the largest power of two below n
// on its left.

#include <algorithm>
#include <bit>
#include <cstring>

#include "blake3.hpp"
#include "blake3_impl.hpp"

namespace sorv::blake3 {
namespace {

using detail::Backend;
using detail::kBlockLen;
using detail::kChunkLen;
using detail::kIV;

constexpr Backend kPortableBackend{detail::compress_portable, detail::blocks_portable, detail::chunks_portable,
                                   detail::parents_portable};
#if defined(SORV_BLAKE3_X86)
constexpr Backend kSse41Backend{detail::compress_sse41, detail::blocks_sse41, detail::chunks_sse41,
                                detail::parents_sse41};
// One block at a time the 4-lane code is already the fastest there is.
constexpr Backend kAvx2Backend{detail::compress_sse41, detail::blocks_sse41, detail::chunks_avx2, detail::parents_avx2};
constexpr Backend kAvx512Backend{detail::compress_avx512, detail::blocks_avx512, detail::chunks_avx512,
                                 detail::parents_avx512};
#endif

struct CpuFeatures {
  bool sse41 = false;
  bool avx2 = false;
  bool avx512 = false;
};

CpuFeatures detect_cpu() {
  CpuFeatures f;
#if defined(SORV_BLAKE3_X86)
  __builtin_cpu_init();
  f.sse41 = __builtin_cpu_supports("sse4.1");
  // The AVX2 path hashes single blocks with the SSE4.1 code.
  f.avx2 = f.sse41 && __builtin_cpu_supports("avx2");
  // These report false too when the OS does not save the 512-bit state.
  f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#endif
  return f;
}

const CpuFeatures& cpu() {
  static const CpuFeatures features = detect_cpu();
  return features;
}

const Backend* backend_for(Path path) {
#if defined(SORV_BLAKE3_X86)
  switch (path) {
    case Path::kAvx512:
      if (cpu().avx512) return &kAvx512Backend;
      break;
    case Path::kAvx2:
      if (cpu().avx2) return &kAvx2Backend;
      break;
    case Path::kSse41:
      if (cpu().sse41) return &kSse41Backend;
      break;
    case Path::kPortable: break;
  }
#else
  (void)path;
#endif
  return &kPortableBackend;
}

Path best_path() {
  if (cpu().avx512) return Path::kAvx512;
  if (cpu().avx2) return Path::kAvx2;
  if (cpu().sse41) return Path::kSse41;
  return Path::kPortable;
}

const Backend* default_backend() {
  static const Backend* const backend = backend_for(best_path());
  return backend;
}

// Subtrees of up to this many chunks (1 MiB) are reduced level by level;
// larger ones are split recursively, each half a subtree of its own.
constexpr std::size_t kLeafChunks = 1024;
// Within a leaf, each level keeps up to this many chaining values, and a full
// level is hashed into half as many parents at once: batches of sixteen, as
// wide as the widest backend goes.
constexpr std::size_t kLevelCap = 32;
// Level k holds subtrees of 2^k chunks; a leaf never gets past log2(1024).
constexpr std::size_t kLevels = 11;

void store_cv(std::uint8_t* out, const std::uint32_t cv[8]) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(cv[i]);
    out[4 * i + 1] = static_cast<std::uint8_t>(cv[i] >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(cv[i] >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(cv[i] >> 24);
  }
}

void load_cv(std::uint32_t cv[8], const std::uint8_t* in) {
  for (int i = 0; i < 8; ++i) {
    cv[i] = static_cast<std::uint32_t>(in[4 * i]) | static_cast<std::uint32_t>(in[4 * i + 1]) << 8 |
            static_cast<std::uint32_t>(in[4 * i + 2]) << 16 | static_cast<std::uint32_t>(in[4 * i + 3]) << 24;
  }
}

// The last compression of a node, held back until it is known whether the node
// is the root.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;
};

void chaining_value(const Backend& be, const Output& o, std::uint8_t out[32]) {
  std::uint32_t cv[8];
  std::memcpy(cv, o.cv, sizeof cv);
  be.compress(cv, o.block, o.block_len, o.counter, o.flags);
  store_cv(out, cv);
}

Digest root_digest(const Backend& be, const Output& o) {
  std::uint32_t cv[8];
  std::memcpy(cv, o.cv, sizeof cv);
  // The root's counter numbers output blocks, not chunks; 32 bytes is block 0.
  be.compress(cv, o.block, o.block_len, 0, o.flags | detail::kRoot);
  Digest d;
  store_cv(d.data(), cv);
  return d;
}

Output parent_output(const std::uint8_t left[32], const std::uint8_t right[32]) {
  Output o;
  std::memcpy(o.cv, kIV, sizeof o.cv);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 32, right, 32);
  o.block_len = kBlockLen;
  o.counter = 0;
  o.flags = detail::kParent;
  return o;
}

// A chunk of at most kChunkLen bytes, all but its last block compressed.
Output chunk_output(const Backend& be, const std::uint8_t* in, std::size_t len, std::uint64_t counter) {
  Output o;
  std::memcpy(o.cv, kIV, sizeof o.cv);
  const std::size_t head_blocks = len == 0 ? 0 : (len - 1) / kBlockLen;
  be.blocks(o.cv, in, head_blocks, counter, true);
  const std::size_t tail = len - head_blocks * kBlockLen;
  std::memset(o.block, 0, sizeof o.block);
  if (tail > 0) std::memcpy(o.block, in + head_blocks * kBlockLen, tail);
  o.block_len = static_cast<std::uint8_t>(tail);
  o.counter = counter;
  o.flags = detail::kChunkEnd | (head_blocks == 0 ? detail::kChunkStart : 0);
  return o;
}

void subtree_cv(const Backend& be, const std::uint8_t* in, std::size_t len, std::uint64_t counter,
                std::uint8_t out[32]);

// node_block for kChunkLen < len <= kLeafChunks * kChunkLen. Kept out of line
// so that the recursion above leaves does not carry its 11 KiB of levels in
// every frame.
__attribute__((noinline)) void leaf_block(const Backend& be, const std::uint8_t* in, std::size_t len,
                                          std::uint64_t counter, std::uint8_t out[kBlockLen]) {
  const std::size_t chunks = (len + kChunkLen - 1) / kChunkLen;
  // Pairing neighbours level by level, an odd one out moving up unchanged,
  // builds the same left-complete tree. Levels are filled as chunks are
  // hashed, 32 at a time, and a level that holds 32 chaining values is
  // hashed into 16 parents appended to the next; so every level's entries
  // stay in input order, and all but the top few levels are hashed sixteen
  // parents at a time. A level receives 16 at a time, so it is full exactly
  // when it reaches 32.
  std::uint8_t level[kLevels][kLevelCap * 32];
  std::size_t count[kLevels] = {};
  const auto reduce_full = [&](std::size_t k) {
    while (count[k] == kLevelCap) {
      be.parents(level[k], kLevelCap / 2, level[k + 1] + count[k + 1] * 32);
      count[k + 1] += kLevelCap / 2;
      count[k] = 0;
      ++k;
    }
  };
  const std::size_t whole = len / kChunkLen;
  for (std::size_t done = 0; done < whole;) {
    const std::size_t n = std::min(kLevelCap, whole - done);
    be.chunks(in + done * kChunkLen, n, counter + done, level[0]);
    count[0] = n;
    done += n;
    reduce_full(0);
  }
  if (whole < chunks) {
    const Output last = chunk_output(be, in + whole * kChunkLen, len - whole * kChunkLen, counter + whole);
    chaining_value(be, last, level[0] + count[0] * 32);
    ++count[0];
  }
  // The rest, from the bottom up: at most 32 entries on a level, and so at
  // most 16 passed up onto the at most 16 already there. The last two
  // entries left are the root's children; with at most kLeafChunks chunks
  // that happens below the top level.
  std::size_t k = 0;
  for (; k + 1 < kLevels; ++k) {
    bool above = false;
    for (std::size_t j = k + 1; j < kLevels; ++j) above = above || count[j] > 0;
    if (!above && count[k] <= 2) break;
    const std::size_t pairs = count[k] / 2;
    if (pairs > 0) be.parents(level[k], pairs, level[k + 1] + count[k + 1] * 32);
    count[k + 1] += pairs;
    if (count[k] % 2 == 1) {
      std::memcpy(level[k + 1] + count[k + 1] * 32, level[k] + (count[k] - 1) * 32, 32);
      ++count[k + 1];
    }
    count[k] = 0;
  }
  std::memcpy(out, level[k], kBlockLen);
}

// For len > kChunkLen: the 64-byte block of the node over `in` (its two
// children's chaining values), with all the work below it done as wide as the
// backend goes.
void node_block(const Backend& be, const std::uint8_t* in, std::size_t len, std::uint64_t counter,
                std::uint8_t out[kBlockLen]) {
  const std::size_t chunks = (len + kChunkLen - 1) / kChunkLen;
  if (chunks > kLeafChunks) {
    const std::size_t left_chunks = std::bit_floor(chunks - 1);
    const std::size_t left_len = left_chunks * kChunkLen;
    subtree_cv(be, in, left_len, counter, out);
    subtree_cv(be, in + left_len, len - left_len, counter + left_chunks, out + 32);
    return;
  }
  leaf_block(be, in, len, counter, out);
}

void subtree_cv(const Backend& be, const std::uint8_t* in, std::size_t len, std::uint64_t counter,
                std::uint8_t out[32]) {
  if (len <= kChunkLen) {
    chaining_value(be, chunk_output(be, in, len, counter), out);
    return;
  }
  std::uint8_t block[kBlockLen];
  node_block(be, in, len, counter, block);
  be.parents(block, 1, out);
}

Digest hash_with(const Backend& be, std::span<const std::uint8_t> input) {
  if (input.size() <= kChunkLen) {
    return root_digest(be, chunk_output(be, input.data(), input.size(), 0));
  }
  std::uint8_t block[kBlockLen];
  node_block(be, input.data(), input.size(), 0, block);
  return root_digest(be, parent_output(block, block + 32));
}

}  // namespace

Digest hash(std::span<const std::uint8_t> input) noexcept { return hash_with(*default_backend(), input); }

Digest hash(std::span<const std::uint8_t> input, Path path) noexcept { return hash_with(*backend_for(path), input); }

bool path_supported(Path path) noexcept {
  switch (path) {
    case Path::kPortable: return true;
    case Path::kSse41: return cpu().sse41;
    case Path::kAvx2: return cpu().avx2;
    case Path::kAvx512: return cpu().avx512;
  }
  return false;
}

Path default_path() noexcept { return best_path(); }

const char* path_name(Path path) noexcept {
  switch (path) {
    case Path::kPortable: return "portable";
    case Path::kSse41: return "sse4.1";
    case Path::kAvx2: return "avx2";
    case Path::kAvx512: return "avx512";
  }
  return "?";
}

static_assert(sizeof(Hasher) <= 2048, "the header promises a hasher under 2 KiB");

Hasher::Hasher() noexcept : backend_(default_backend()) { std::memcpy(chunk_cv_, kIV, sizeof chunk_cv_); }

Hasher::Hasher(Path path) noexcept : backend_(backend_for(path)) { std::memcpy(chunk_cv_, kIV, sizeof chunk_cv_); }

// Entries are merged lazily: a subtree is joined with its left neighbours only
// once input follows it, because until then it may be a child of the root.
// Settled, the stack holds one entry per set bit of `chunks`, the number of
// chunks it covers, largest subtree at the bottom.
void Hasher::settle(std::uint64_t chunks) noexcept {
  const auto settled = static_cast<std::size_t>(std::popcount(chunks));
  while (stack_len_ > settled) {
    std::uint8_t block[kBlockLen];
    store_cv(block, stack_[stack_len_ - 2]);
    store_cv(block + 32, stack_[stack_len_ - 1]);
    std::memcpy(stack_[stack_len_ - 2], kIV, sizeof stack_[0]);
    backend_->compress(stack_[stack_len_ - 2], block, kBlockLen, 0, detail::kParent);
    --stack_len_;
  }
}

void Hasher::push_subtree(const std::uint32_t cv[8], std::uint64_t chunks) noexcept {
  settle(chunk_counter_);
  std::memcpy(stack_[stack_len_], cv, sizeof stack_[0]);
  ++stack_len_;
  chunk_counter_ += chunks;
}

void Hasher::update(std::span<const std::uint8_t> input) noexcept {
  const Backend& be = *backend_;
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();
  while (n > 0) {
    if (blocks_done_ * kBlockLen + block_len_ == kChunkLen) {
      // More input follows, so this chunk is not the root.
      std::uint32_t cv[8];
      std::memcpy(cv, chunk_cv_, sizeof cv);
      be.compress(cv, block_, kBlockLen, chunk_counter_, detail::kChunkEnd);
      push_subtree(cv, 1);
      std::memcpy(chunk_cv_, kIV, sizeof chunk_cv_);
      blocks_done_ = 0;
      block_len_ = 0;
    }
    if (blocks_done_ == 0 && block_len_ == 0) {
      // On a chunk boundary, whole subtrees go straight to the stack, hashed
      // wide. One that would hold all input so far must wait for more input,
      // since it may turn out to be the root.
      const std::size_t max_chunks = chunk_counter_ == 0 ? (n - 1) / kChunkLen : n / kChunkLen;
      if (max_chunks > 0) {
        std::uint64_t sub = std::bit_floor(max_chunks);
        // A subtree must start at a multiple of its own size.
        if (chunk_counter_ != 0) sub = std::min(sub, chunk_counter_ & (~chunk_counter_ + 1));
        const std::size_t len = static_cast<std::size_t>(sub) * kChunkLen;
        std::uint8_t bytes[32];
        if (sub == 1) {
          be.chunks(p, 1, chunk_counter_, bytes);
        } else {
          std::uint8_t block[kBlockLen];
          node_block(be, p, len, chunk_counter_, block);
          be.parents(block, 1, bytes);
        }
        std::uint32_t cv[8];
        load_cv(cv, bytes);
        push_subtree(cv, sub);
        p += len;
        n -= len;
        continue;
      }
    }
    // Fill the current chunk. A block is compressed only once more input
    // follows it, since the chunk's last block carries the end flag.
    if (block_len_ == kBlockLen) {
      be.compress(chunk_cv_, block_, kBlockLen, chunk_counter_, blocks_done_ == 0 ? detail::kChunkStart : 0);
      ++blocks_done_;
      block_len_ = 0;
    }
    if (block_len_ == 0 && n > kBlockLen) {
      // Whole blocks straight from the input, short of the chunk's last.
      const std::size_t direct = std::min((n - 1) / kBlockLen, detail::kBlocksPerChunk - 1 - blocks_done_);
      be.blocks(chunk_cv_, p, direct, chunk_counter_, blocks_done_ == 0);
      blocks_done_ = static_cast<std::uint8_t>(blocks_done_ + direct);
      p += direct * kBlockLen;
      n -= direct * kBlockLen;
    }
    const std::size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_ + block_len_, p, take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    p += take;
    n -= take;
    settle(chunk_counter_);
  }
}

Digest Hasher::finalize() const noexcept {
  const Backend& be = *backend_;
  Output o;
  std::size_t below;  // stack entries still to join, from the top down
  if (blocks_done_ > 0 || block_len_ > 0 || chunk_counter_ == 0) {
    o.block_len = block_len_;
    std::memcpy(o.cv, chunk_cv_, sizeof o.cv);
    std::memset(o.block, 0, sizeof o.block);
    std::memcpy(o.block, block_, block_len_);
    o.counter = chunk_counter_;
    o.flags = detail::kChunkEnd | (blocks_done_ == 0 ? detail::kChunkStart : 0);
    below = stack_len_;
  } else {
    // The input ended on a subtree boundary, which leaves at least two entries
    // and perhaps the top two unmerged; the rest are settled, so joining from
    // the top down builds the left-complete tree.
    std::uint8_t left[32];
    std::uint8_t right[32];
    store_cv(left, stack_[stack_len_ - 2]);
    store_cv(right, stack_[stack_len_ - 1]);
    o = parent_output(left, right);
    below = stack_len_ - 2u;
  }
  while (below > 0) {
    --below;
    std::uint8_t left[32];
    std::uint8_t right[32];
    store_cv(left, stack_[below]);
    chaining_value(be, o, right);
    o = parent_output(left, right);
  }
  return root_digest(be, o);
}

}  // namespace sorv::blake3
