// Decoding speed of the chat-completions stream decoder, in MB/s, on a
// recorded-style stream of small content deltas (the shape an
// OpenAI-compatible server sends) at growing lengths: the rate must not fall
// as the stream grows.
//
//   stream_bench [--seconds S] [FILE...]
//   stream_bench --write FILE BYTES
//   stream_bench --decode FILE
//
// The first form prints one line per stream: "bytes MB/s", for the streams in
// the FILEs, else for streams it makes of 64 KiB, 1 MiB, 16 MiB and 64 MiB.
// --write only writes a stream of about BYTES bytes to FILE, so that ours and
// a peer decode the same text; --decode only decodes FILE and prints the
// completion it assembled as JSON, so that a peer's result is checked against
// ours before either is timed.
#include "core/stream.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string make_stream(std::size_t bytes) {
  std::string out;
  const std::string words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", ".\\n"};
  out +=
      "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
      "\"model\":\"qwen2.5-coder\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
      "\"logprobs\":null,\"finish_reason\":null}]}\n\n";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out +=
        "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
        "\"model\":\"qwen2.5-coder\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    out += words[i % 10];
    out += "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
  }
  out +=
      "data: {\"id\":\"chatcmpl-7\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
      "\"model\":\"qwen2.5-coder\",\"choices\":[{\"index\":0,\"delta\":{},\"logprobs\":null,"
      "\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":99,\"total_tokens\":111}}"
      "\n\ndata: [DONE]\n\n";
  return out;
}

double rate(const std::string& body, double seconds) {
  double best = 0;
  for (int trial = 0; trial < 3; ++trial) {
    std::size_t decoded = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
      std::optional<sorv::core::UsageCounts> usage;
      auto result = sorv::core::decode_response(body, usage);
      if (!result) {
        std::fprintf(stderr, "decode failed: %s\n", result.error().display().c_str());
        std::exit(1);
      }
      decoded += body.size();
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds / 3);
    best = std::max(best, static_cast<double>(decoded) / elapsed / 1e6);
  }
  return best;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  std::vector<std::string> bodies;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--write") == 0 && i + 2 < argc) {
      std::ofstream(argv[i + 1], std::ios::binary) << make_stream(std::strtoull(argv[i + 2], nullptr, 10));
      return 0;
    }
    if (std::strcmp(argv[i], "--decode") == 0 && i + 1 < argc) {
      std::optional<sorv::core::UsageCounts> usage;
      auto result = sorv::core::decode_response(read_file(argv[i + 1]), usage);
      if (!result) {
        std::fprintf(stderr, "decode failed: %s\n", result.error().display().c_str());
        return 1;
      }
      std::printf("%s\n", sorv::json::write(*result).c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      bodies.push_back(read_file(argv[i]));
    }
  }
  if (bodies.empty()) {
    for (std::size_t size : {64u << 10, 1u << 20, 16u << 20, 64u << 20}) bodies.push_back(make_stream(size));
  }
  for (const std::string& body : bodies) {
    std::printf("%zu %.1f\n", body.size(), rate(body, seconds));
    std::fflush(stdout);
  }
  return 0;
}
