// The reply decoder, fed a body in pieces of random sizes and handing it out
// in pieces of a random bound, against zlib fed the whole body at once by the
// same rules: the same output, the same verdict and the same reason. The
// first byte picks the coding and the bound, the second seeds the sizes.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inference/reply_decoder.hpp"

using sorv::inference::ReplyDecoder;

namespace {

// Past this much output a bomb has shown all it can, at a cost per input
// that keeps the search fast.
constexpr std::size_t kEnough = std::size_t{256} << 10;

constexpr std::string_view kWhiteSpace = " \t\r\n";
constexpr std::string_view kNotAMember = "bytes after the last member that are neither white space nor another member";

struct Outcome {
  std::string out;
  std::string error;  // empty when the body decoded
};

// zlib over the whole body: each stream in one call after another for its
// output, which ends at the stream's end, at a failure, or once it holds
// `enough` bytes.
Outcome reference(bool deflate, std::string_view body, std::size_t enough) {
  Outcome r;
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    if (deflate && !first) {
      if (body.find_first_not_of(kWhiteSpace, at) != std::string_view::npos)
        r.error = "bytes after the end of the stream that are not white space";
      return r;
    }
    if (!deflate && !first) at = std::min(body.find_first_not_of(kWhiteSpace, at), body.size());
    const std::string_view rest = body.substr(at);
    if (rest.empty()) return r;
    int bits = 16 + MAX_WBITS;
    if (!deflate) {
      const bool magic = rest[0] == '\x1f' && (rest.size() < 2 || rest[1] == '\x8b');
      if (!first && !magic) {
        r.error = kNotAMember;
        return r;
      }
      if (first && rest[0] != '\x1f') {
        r.error = "incorrect header check";
        return r;
      }
    } else {
      if (rest.size() < 2) {
        r.error = "the body ends inside the stream";
        return r;
      }
      const auto cmf = static_cast<unsigned char>(rest[0]), flg = static_cast<unsigned char>(rest[1]);
      const bool wrapped = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
      bits = wrapped ? MAX_WBITS : -MAX_WBITS;
    }
    z_stream z{};
    if (inflateInit2(&z, bits) != Z_OK) std::abort();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
    z.avail_in = static_cast<uInt>(rest.size());
    int rc = Z_OK;
    while (rc == Z_OK && r.out.size() < enough) {
      const std::size_t had = r.out.size();
      r.out.resize(had + (64 << 10));
      z.next_out = reinterpret_cast<Bytef*>(r.out.data() + had);
      z.avail_out = 64 << 10;
      rc = inflate(&z, Z_NO_FLUSH);
      r.out.resize(r.out.size() - z.avail_out);
    }
    const std::string msg = z.msg ? z.msg : "";
    at = body.size() - z.avail_in;
    inflateEnd(&z);
    if (rc == Z_STREAM_END) continue;
    if (rc == Z_OK) return r;  // enough output
    if (rc == Z_BUF_ERROR) r.error = "the body ends inside the stream";
    else if (rc == Z_NEED_DICT) r.error = "a preset dictionary is needed";
    else if (rc == Z_DATA_ERROR) r.error = msg;
    else std::abort();
    return r;
  }
}

std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool deflate = data[0] & 1;
  const std::size_t room = 1 + std::size_t{data[0]} / 2 * 97;
  // The sizes of the pieces the body comes in: up to 8, 64, 512 or 4096 bytes.
  std::uint32_t state = 0x9e3779b9u ^ data[1];
  const std::uint32_t largest = 8u << (3 * (data[1] & 3));
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  ReplyDecoder decoder(deflate ? ReplyDecoder::Format::kDeflate : ReplyDecoder::Format::kGzip, room);
  Outcome got;
  bool enough = false;
  for (std::size_t at = 0; at < body.size() && got.error.empty() && !enough;) {
    const std::size_t piece = 1 + next_random(state) % largest;
    decoder.take(body.substr(at, piece));
    at += piece;
    for (;;) {
      auto decoded = decoder.next();
      if (!decoded) {
        got.error = decoded.error();
        // A failure stays the answer.
        if (got.error.empty() || decoder.next() != decoded || decoder.finish() != std::unexpected(got.error))
          std::abort();
        break;
      }
      if (decoded->empty()) break;
      if (decoded->size() > room) std::abort();
      got.out += *decoded;
      if (got.out.size() >= kEnough) {
        enough = true;
        break;
      }
    }
  }
  if (got.error.empty() && !enough)
    if (auto ended = decoder.finish(); !ended) got.error = ended.error();

  // zlib whole goes a piece further, past what the decoder dropped with a
  // failure, so that it meets every failure the decoder met.
  const Outcome want = reference(deflate, body, kEnough + room);
  if (want.out.compare(0, got.out.size(), got.out) != 0 || want.out.size() < got.out.size()) std::abort();
  if (enough) return 0;
  if (got.error != want.error) std::abort();
  // A body that decoded gave all of it; one that failed held back at most the piece it failed in.
  if (got.error.empty() ? got.out.size() != want.out.size() : want.out.size() - got.out.size() > room) std::abort();
  return 0;
}
