// Throughput of sorv::blake3 on each instruction-set path the CPU has, one-shot
// and through the incremental hasher fed 64 KiB at a time. Each figure is the
// best of several short trials, which shrugs off a machine busy with builds.
//
//   blake3_bench [--machine] [--digests] [--path=NAME]... [seconds per case, default 0.5]
//
// NAME is portable, sse4.1, avx2, avx512 or default (the path `hash` takes);
// without --path every path the CPU has is measured. --machine prints
// tab-separated lines for scripts instead of the table: "default" and the
// default path's name, then one line per case: path, input size in bytes,
// one-shot MB/s, Hasher MB/s (MB = 10^6 bytes); a path the CPU lacks gives
// "unsupported" and its name. --digests times nothing: it prints, for each
// path and size, "path<TAB>size<TAB>one-shot digest<TAB>Hasher digest" in hex,
// so that a script checks them against another implementation first.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blake3.hpp"

namespace {

using sorv::blake3::Path;
using sorv::blake3::path_name;

constexpr Path kPaths[] = {Path::kPortable, Path::kSse41, Path::kAvx2, Path::kAvx512};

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

int usage() {
  std::fprintf(stderr,
               "usage: blake3_bench [--machine] [--digests] [--path=portable|sse4.1|avx2|avx512|default]... "
               "[seconds per case]\n");
  return 2;
}

std::string hex(const sorv::blake3::Digest& digest) {
  std::string out;
  for (std::uint8_t byte : digest) {
    out += "0123456789abcdef"[byte >> 4];
    out += "0123456789abcdef"[byte & 15];
  }
  return out;
}

sorv::blake3::Digest hash_in_pieces(std::span<const std::uint8_t> in, Path p) {
  sorv::blake3::Hasher h(p);
  for (std::size_t off = 0; off < in.size(); off += 64 * 1024) {
    h.update(in.subspan(off, std::min<std::size_t>(64 * 1024, in.size() - off)));
  }
  return h.finalize();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.5;
  bool machine = false;
  bool digests = false;
  std::vector<Path> paths;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--machine") == 0) {
      machine = true;
    } else if (std::strcmp(arg, "--digests") == 0) {
      digests = true;
    } else if (std::strncmp(arg, "--path=", 7) == 0) {
      Path p = sorv::blake3::default_path();
      if (std::strcmp(arg + 7, "default") != 0) {
        const auto it = std::find_if(std::begin(kPaths), std::end(kPaths),
                                     [&](Path q) { return std::strcmp(arg + 7, path_name(q)) == 0; });
        if (it == std::end(kPaths)) return usage();
        p = *it;
      }
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    } else {
      char* end = nullptr;
      seconds = std::strtod(arg, &end);
      if (end == arg || *end != '\0' || !(seconds > 0)) return usage();
    }
  }
  if (paths.empty()) paths.assign(std::begin(kPaths), std::end(kPaths));

  const std::size_t sizes[] = {64, 1024, 4096, 16 * 1024, 64 * 1024, 1024 * 1024};
  std::vector<std::uint8_t> data(sizes[std::size(sizes) - 1]);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);

  if (digests) {
    for (Path p : paths) {
      if (!sorv::blake3::path_supported(p)) continue;
      for (std::size_t len : sizes) {
        const std::span<const std::uint8_t> in(data.data(), len);
        std::printf("%s\t%zu\t%s\t%s\n", path_name(p), len, hex(sorv::blake3::hash(in, p)).c_str(),
                    hex(hash_in_pieces(in, p)).c_str());
      }
    }
    return 0;
  }

  // Untimed: lets the clock settle and faults the buffer in before the first case.
  mb_per_s(data.size(), 0.2, [&] { return sorv::blake3::hash(data); });

  if (machine) {
    std::printf("default\t%s\n", path_name(sorv::blake3::default_path()));
  } else {
    std::printf("default path: %s\n", path_name(sorv::blake3::default_path()));
    std::printf("%-9s %-9s %12s %12s\n", "path", "size", "hash MB/s", "Hasher MB/s");
  }
  for (Path p : paths) {
    if (!sorv::blake3::path_supported(p)) {
      if (machine) std::printf("unsupported\t%s\n", path_name(p));
      continue;
    }
    for (std::size_t len : sizes) {
      const std::span<const std::uint8_t> in(data.data(), len);
      const double one_shot = mb_per_s(len, seconds, [&] { return sorv::blake3::hash(in, p); });
      const double streamed = mb_per_s(len, seconds, [&] { return hash_in_pieces(in, p); });
      std::printf(machine ? "%s\t%zu\t%.0f\t%.0f\n" : "%-9s %-9zu %12.0f %12.0f\n", path_name(p), len, one_shot,
                  streamed);
      std::fflush(stdout);
    }
  }
  return 0;
}
