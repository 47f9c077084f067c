#include "blake3.hpp"

#include "blake3_impl.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::blake3 {
namespace {

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The input pattern of the published test vectors.
std::vector<std::uint8_t> pattern(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

struct Vector {
  std::size_t len;
  std::string digest;
};

// Digests made by an independent implementation (the PyPI blake3 package).
std::vector<Vector> load_vectors() {
  std::ifstream in(SORV_TESTDATA "/vectors.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    fields >> v.len >> v.digest;
    out.push_back(v);
  }
  return out;
}

std::vector<Path> supported_paths() {
  std::vector<Path> out;
  for (Path p : {Path::kPortable, Path::kSse41, Path::kAvx2, Path::kAvx512}) {
    if (path_supported(p)) out.push_back(p);
  }
  return out;
}

Digest hash_in_pieces(Path path, std::span<const std::uint8_t> in, std::size_t piece) {
  Hasher h(path);
  for (std::size_t off = 0; off < in.size(); off += piece) {
    h.update(in.subspan(off, std::min(piece, in.size() - off)));
  }
  return h.finalize();
}

TEST(Blake3, KnownStrings) {
  const struct {
    std::string_view text;
    std::string_view digest;
  } cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {"hello world", "d74981efa70a0c880b8d8c1985d075dbcbf679b99a5f9914e5aaf96b831a9e24"},
      {"The quick brown fox jumps over the lazy dog",
       "2f1514181aadccd913abd94cfa592701a5686ab23f8df1dff1b74710febc6d4a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hash(bytes(c.text))), c.digest) << c.text;
    Hasher h;
    h.update(bytes(c.text));
    EXPECT_EQ(hex(h.finalize()), c.digest) << c.text;
  }
}

// Paths are listed narrowest first, and each needs what the one before does.
TEST(Blake3, DefaultPathIsTheWidestSupported) {
  const std::vector<Path> paths = supported_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(default_path(), paths.back());
  EXPECT_TRUE(path_supported(Path::kPortable));
  EXPECT_TRUE(!path_supported(Path::kAvx512) || path_supported(Path::kAvx2));
  EXPECT_TRUE(!path_supported(Path::kAvx2) || path_supported(Path::kSse41));
}

TEST(Blake3, OfficialVectorsOnEveryPath) {
  const std::vector<Vector> vectors = load_vectors();
  ASSERT_GE(vectors.size(), 22u) << "fixture testdata/vectors.txt missing or short";
  for (const Vector& v : vectors) {
    const std::vector<std::uint8_t> in = pattern(v.len);
    EXPECT_EQ(hex(hash(in)), v.digest) << "default path, len " << v.len;
    for (Path p : supported_paths()) {
      EXPECT_EQ(hex(hash(in, p)), v.digest) << path_name(p) << " one-shot, len " << v.len;
      Hasher h(p);
      h.update(in);
      EXPECT_EQ(hex(h.finalize()), v.digest) << path_name(p) << " single update, len " << v.len;
    }
  }
}

// Piece sizes straddle block, chunk and subtree boundaries, so updates start
// and end mid-block, mid-chunk and exactly on each boundary.
constexpr std::size_t kAwkward[] = {1, 63, 64, 65, 1023, 1024, 1025, 2047, 2048, 3072, 4097, 65536};

TEST(Blake3, FixedPieceSizesAgreeWithVectors) {
  for (const Vector& v : load_vectors()) {
    if (v.len > 200000) continue;  // the 1-byte pieces would dominate the run
    const std::vector<std::uint8_t> in = pattern(v.len);
    for (Path p : supported_paths()) {
      for (std::size_t piece : kAwkward) {
        EXPECT_EQ(hex(hash_in_pieces(p, in, piece)), v.digest)
            << path_name(p) << ", len " << v.len << ", pieces of " << piece;
      }
    }
  }
}

TEST(Blake3, TwoUpdatesSplitAnywhereAgree) {
  const std::vector<std::uint8_t> in = pattern(132096 + 517);
  for (Path p : supported_paths()) {
    const Digest whole = hash(in, p);
    for (std::size_t first : kAwkward) {
      Hasher h(p);
      h.update(std::span(in).first(first));
      h.update(std::span(in).subspan(first));
      EXPECT_EQ(hex(h.finalize()), hex(whole)) << path_name(p) << ", split after " << first;
    }
  }
}

TEST(Blake3, MixedPieceSequenceAgrees) {
  const std::vector<std::uint8_t> in = pattern(1048577);
  const Digest whole = hash(in, Path::kPortable);
  for (Path p : supported_paths()) {
    Hasher h(p);
    std::size_t off = 0;
    for (std::size_t i = 0; off < in.size(); ++i) {
      const std::size_t piece = std::min(kAwkward[i % std::size(kAwkward)], in.size() - off);
      h.update(std::span(in).subspan(off, piece));
      off += piece;
    }
    EXPECT_EQ(hex(h.finalize()), hex(whole)) << path_name(p);
  }
}

TEST(Blake3, FinalizeLeavesHasherUsable) {
  const std::vector<std::uint8_t> in = pattern(5121);
  for (std::size_t cut : {0, 1024, 2048, 3000}) {
    Hasher h;
    h.update(std::span(in).first(cut));
    EXPECT_EQ(hex(h.finalize()), hex(hash(std::span(in).first(cut)))) << "cut " << cut;
    EXPECT_EQ(hex(h.finalize()), hex(h.finalize()));
    h.update(std::span(in).subspan(cut));
    EXPECT_EQ(hex(h.finalize()), hex(hash(in))) << "cut " << cut;
  }
}

TEST(Blake3, EmptyUpdatesChangeNothing) {
  const std::vector<std::uint8_t> in = pattern(3073);
  Hasher h;
  h.update({});
  h.update(std::span(in).first(2048));
  h.update({});
  h.update(std::span(in).subspan(2048));
  h.update({});
  EXPECT_EQ(hex(h.finalize()), hex(hash(in)));
}

// The one-shot code hashes subtrees wide and joins them level by level; the
// hasher fed 7 bytes at a time walks chunk by chunk with its stack. Agreement
// at every length around chunk, lane-group and leaf boundaries checks the tree
// shape of both, on every path.
TEST(Blake3, OneShotAndStreamingAgreeAcrossLengths) {
  const std::vector<std::uint8_t> in = pattern(140 * 1024);
  std::vector<std::size_t> lengths;
  for (std::size_t chunks = 0; chunks <= 138; ++chunks) {
    for (std::size_t delta : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{1023}}) {
      lengths.push_back(chunks * 1024 + delta);
    }
  }
  for (std::size_t len : lengths) {
    const auto part = std::span(in).first(len);
    const Digest streamed = hash_in_pieces(Path::kPortable, part, 7);
    for (Path p : supported_paths()) {
      ASSERT_EQ(hex(hash(part, p)), hex(streamed)) << path_name(p) << ", len " << len;
    }
  }
}

// Larger inputs: one-shot hashing fills each level 32 chaining values at a
// time and hashes a full level sixteen parents at once, and splits inputs of
// more than 1024 chunks into subtrees. Lengths around those batch and split
// points (and a partial last chunk) checked against the hasher, which builds
// the tree from small subtrees with its stack.
TEST(Blake3, OneShotAndStreamingAgreeAroundBatchAndSplitPoints) {
  const std::size_t chunk_counts[] = {16, 17,  31,  32,  33,  47,  48,  63,   64,   65,   96,
                                      97, 255, 256, 257, 511, 512, 513, 1023, 1024, 1025, 1057};
  const std::vector<std::uint8_t> in = pattern(1057 * 1024);
  for (std::size_t chunks : chunk_counts) {
    for (std::size_t last_chunk : {std::size_t{1024}, std::size_t{1}}) {
      const std::size_t len = (chunks - 1) * 1024 + last_chunk;
      const auto part = std::span(in).first(len);
      const Digest streamed = hash_in_pieces(Path::kPortable, part, 4097);
      for (Path p : supported_paths()) {
        ASSERT_EQ(hex(hash(part, p)), hex(streamed)) << path_name(p) << ", len " << len;
      }
    }
  }
}

// Chunk counters past 32 bits only occur beyond 4 TiB of input, so the lanes'
// split of the counter into two words is checked on the kernels directly. Up
// to 40 inputs covers two full 16-lane groups and every remainder after them;
// 48, 57 and 64 add runs of three and four groups, where each group's last
// block is hashed alongside the next group's first. The counters cross 2^32
// inside the first group, inside a later one and between groups.
TEST(Blake3, KernelsAgreeWithPortableAtAnyCounterAndWidth) {
  struct Kernels {
    Path path;
    detail::ChunksFn chunks;
    detail::ParentsFn parents;
    detail::BlocksFn blocks;
    detail::CompressFn compress;
  };
  std::vector<Kernels> kernels;
#if defined(SORV_BLAKE3_X86)
  if (path_supported(Path::kSse41)) {
    kernels.push_back(
        {Path::kSse41, detail::chunks_sse41, detail::parents_sse41, detail::blocks_sse41, detail::compress_sse41});
  }
  if (path_supported(Path::kAvx2)) {
    kernels.push_back(
        {Path::kAvx2, detail::chunks_avx2, detail::parents_avx2, detail::blocks_sse41, detail::compress_sse41});
  }
  if (path_supported(Path::kAvx512)) {
    kernels.push_back(
        {Path::kAvx512, detail::chunks_avx512, detail::parents_avx512, detail::blocks_avx512, detail::compress_avx512});
  }
#endif
  if (kernels.empty()) GTEST_SKIP() << "no SIMD path on this CPU";
  std::vector<std::size_t> widths;
  for (std::size_t n = 1; n <= 40; ++n) widths.push_back(n);
  for (std::size_t n : {48, 57, 64}) widths.push_back(n);
  const std::vector<std::uint8_t> in = pattern(widths.back() * 1024 + 7);
  const std::uint64_t counters[] = {0,
                                    5,
                                    (1ull << 32) - 3,
                                    (1ull << 32) - 1,
                                    (1ull << 32) - 16,
                                    (1ull << 32) - 35,
                                    (3ull << 32) - 9,
                                    (1ull << 40) + 6,
                                    (1ull << 54) - 11};
  for (const Kernels& k : kernels) {
    for (std::size_t n : widths) {
      for (std::uint64_t counter : counters) {
        std::vector<std::uint8_t> want(32 * n), got(32 * n);
        detail::chunks_portable(in.data() + 7, n, counter, want.data());
        k.chunks(in.data() + 7, n, counter, got.data());
        EXPECT_EQ(got, want) << path_name(k.path) << " chunks, n " << n << ", counter " << counter;
      }
      std::vector<std::uint8_t> want(32 * n), got(32 * n);
      detail::parents_portable(in.data() + 3, n, want.data());
      k.parents(in.data() + 3, n, got.data());
      EXPECT_EQ(got, want) << path_name(k.path) << " parents, n " << n;
    }
    // Short last blocks come zero-padded, as the tree code passes them.
    for (std::uint8_t len : {0, 1, 17, 63, 64}) {
      for (std::uint8_t flags : {0, 1, 2, 3, 4, 8, 11, 15}) {
        std::uint8_t block[64] = {};
        std::memcpy(block, in.data() + 5, len);
        std::uint32_t want[8], got[8];
        for (int i = 0; i < 8; ++i) want[i] = got[i] = 0x01000193u * (i + 1);
        detail::compress_portable(want, block, len, (1ull << 32) + 9, flags);
        k.compress(got, block, len, (1ull << 32) + 9, flags);
        EXPECT_EQ(std::memcmp(got, want, sizeof got), 0)
            << path_name(k.path) << " compress, len " << int{len} << ", flags " << int{flags};
      }
    }
    for (std::size_t n = 0; n < detail::kBlocksPerChunk; ++n) {
      for (bool start : {false, true}) {
        std::uint32_t want[8], got[8];
        std::memcpy(want, detail::kIV, sizeof want);
        std::memcpy(got, detail::kIV, sizeof got);
        detail::blocks_portable(want, in.data() + 1, n, (1ull << 32) + 1, start);
        k.blocks(got, in.data() + 1, n, (1ull << 32) + 1, start);
        EXPECT_EQ(std::memcmp(got, want, sizeof got), 0)
            << path_name(k.path) << " blocks, n " << n << ", start " << start;
      }
    }
  }
}

}  // namespace
}  // namespace sorv::blake3
