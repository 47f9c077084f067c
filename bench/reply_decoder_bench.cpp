// The reply decoder alone beside zlib alone, over one gzip body read from a
// file: the decoder as a transfer drives it (the body handed over 16 KiB at
// a time, as libcurl hands a body on, decoded 64 KiB at a time), zlib given
// the whole body at once and decoding into one reused 64 KiB buffer. Before
// anything is timed, both outputs are checked equal. Each figure is the best
// of --passes passes (default 10), the two sides alternating.
//
//   reply_decoder_bench FILE [--passes N]
//
// Prints "decoded N bytes", then one line per side: its name and MiB/s
// (2^20 bytes of output per second).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "inference/reply_decoder.hpp"

namespace {

constexpr std::size_t kIn = std::size_t{16} << 10;
constexpr std::size_t kOut = std::size_t{64} << 10;

using Sink = std::function<void(std::string_view)>;

// The decoder as the client drives it; false when the body does not decode.
bool ours(std::string_view body, const Sink& sink) {
  using sorv::inference::ReplyDecoder;
  ReplyDecoder decoder(ReplyDecoder::Format::kGzip, kOut);
  for (std::size_t at = 0; at < body.size(); at += kIn) {
    decoder.take(body.substr(at, kIn));
    for (;;) {
      auto piece = decoder.next();
      if (!piece) return false;
      if (piece->empty()) break;
      sink(*piece);
    }
  }
  return decoder.finish().has_value();
}

// zlib over the whole body, one member after another.
bool plain_zlib(std::string_view body, const Sink& sink) {
  static unsigned char out[kOut];
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  int rc = Z_OK;
  while (rc == Z_OK || (rc == Z_STREAM_END && z.avail_in > 0)) {
    if (rc == Z_STREAM_END) inflateReset(&z);
    z.next_out = out;
    z.avail_out = kOut;
    rc = inflate(&z, Z_NO_FLUSH);
    sink(std::string_view(reinterpret_cast<const char*>(out), kOut - z.avail_out));
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reply_decoder_bench FILE [--passes N]\n");
    return 2;
  }
  int passes = 10;
  if (argc == 4 && std::string_view(argv[2]) == "--passes") passes = std::max(1, std::atoi(argv[3]));
  std::ifstream file(argv[1], std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) {
    std::fprintf(stderr, "reply_decoder_bench: cannot read %s\n", argv[1]);
    return 1;
  }

  struct Side {
    const char* name;
    bool (*run)(std::string_view, const Sink&);
    double best = 0;
  } sides[] = {{"ours", ours}, {"zlib", plain_zlib}};

  std::string outputs[2];
  for (int i = 0; i < 2; ++i)
    if (!sides[i].run(body, [&](std::string_view piece) { outputs[i] += piece; })) {
      std::fprintf(stderr, "reply_decoder_bench: %s does not decode the body\n", sides[i].name);
      return 1;
    }
  if (outputs[0] != outputs[1]) {
    std::fprintf(stderr, "reply_decoder_bench: the two outputs differ\n");
    return 1;
  }
  std::printf("decoded %zu bytes\n", outputs[0].size());

  // Each side hands its pieces to the same sink, which reads a byte of each.
  volatile unsigned char sink = 0;
  const Sink touch = [&](std::string_view piece) {
    if (!piece.empty()) sink = static_cast<unsigned char>(sink ^ piece.back());
  };
  using Clock = std::chrono::steady_clock;
  for (int pass = 0; pass < passes; ++pass)
    for (Side& side : sides) {
      const auto start = Clock::now();
      side.run(body, touch);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      side.best = std::max(side.best, static_cast<double>(outputs[0].size()) / seconds / (1 << 20));
    }
  for (const Side& side : sides) std::printf("%s\t%.0f\n", side.name, side.best);
  return 0;
}
