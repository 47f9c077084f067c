// Throughput of sorv::blake3 on each instruction-set path the CPU has, one-shot
// and through the incremental hasher fed 64 KiB at a time. Each figure is the
// best of several short trials, which shrugs off a machine busy with builds.
//
//   blake3_bench [seconds per case, default 0.5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "blake3.hpp"

namespace {

using sorv::blake3::Path;

const char* name(Path p) {
  switch (p) {
    case Path::kPortable:
      return "portable";
    case Path::kSse41:
      return "sse4.1";
    case Path::kAvx2:
      return "avx2";
  }
  return "?";
}

volatile std::uint8_t g_sink;

template <typename F>
double mb_per_s(std::size_t len, double seconds, F&& run) {
  using Clock = std::chrono::steady_clock;
  constexpr int kTrials = 20;
  double best = 0;
  for (int t = 0; t < kTrials; ++t) {
    std::size_t iters = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
      for (int i = 0; i < 8; ++i) g_sink = run()[0];
      iters += 8;
      now = Clock::now();
    } while (std::chrono::duration<double>(now - start).count() < seconds / kTrials);
    const double elapsed = std::chrono::duration<double>(now - start).count();
    best = std::max(best, static_cast<double>(len) * static_cast<double>(iters) / elapsed / 1e6);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  const std::size_t sizes[] = {64, 1024, 4096, 16 * 1024, 64 * 1024, 1024 * 1024};
  std::vector<std::uint8_t> data(sizes[std::size(sizes) - 1]);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);

  std::printf("default path: %s\n", name(sorv::blake3::default_path()));
  std::printf("%-9s %-9s %12s %12s\n", "path", "size", "hash MB/s", "Hasher MB/s");
  for (Path p : {Path::kPortable, Path::kSse41, Path::kAvx2}) {
    if (!sorv::blake3::path_supported(p)) continue;
    for (std::size_t len : sizes) {
      const std::span<const std::uint8_t> in(data.data(), len);
      const double one_shot =
          mb_per_s(len, seconds, [&] { return sorv::blake3::hash(in, p); });
      const double streamed = mb_per_s(len, seconds, [&] {
        sorv::blake3::Hasher h(p);
        for (std::size_t off = 0; off < len; off += 64 * 1024) {
          h.update(in.subspan(off, std::min<std::size_t>(64 * 1024, len - off)));
        }
        return h.finalize();
      });
      std::printf("%-9s %-9zu %12.0f %12.0f\n", name(p), len, one_shot, streamed);
    }
  }
  return 0;
}
