// The reply decoder on a few bodies written out here, fed a byte at a time;
// tests/test_inference.py compares it with Python's zlib over many more, and
// its fuzz target with zlib fed whole.
#include "inference/reply_decoder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace sorv::inference {
namespace {

using Format = ReplyDecoder::Format;

// Two gzip members, a JSON line each.
const std::string kFirst(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x54\xb2\x32\xac\xe5\x02\x00\x46\xa3\xe8\x74\x08\x00\x00\x00",
    28);
const std::string kSecond(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x52\xb2\x32\xaa\xe5\x02\x00\xb1\x6f\x3a\xf0\x08\x00\x00\x00",
    28);

// 100,000 zero bytes as a zlib stream.
std::string zeros_stream() {
  std::string s("\x78\xda\xed\xc1\x31\x01\x00\x00\x00\xc2\xa0\xf5\x4f\x6d\x0d\x0f\xa0", 17);
  s.append(96, '\0');
  return s.append("\x80\x57\x03\x86\xaf\x00\x01", 7);
}

// `text` as zlib compresses it, in the format of `bits` (zlib's window bits).
std::string compressed(std::string_view text, int bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// All zlib writes from the first bytes of a stream.
std::string zlib_writes(std::string_view wire, int bits) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, bits), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(wire.data()));
  z.avail_in = static_cast<uInt>(wire.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

struct Decoded {
  std::string out;
  std::string error;
  std::size_t largest_piece = 0;
};

// `wire` a byte at a time, in pieces of `room` bytes at most, then ended.
Decoded decode(Format format, std::string_view wire, std::size_t room) {
  ReplyDecoder decoder(format, room);
  Decoded d;
  for (std::size_t at = 0; at < wire.size(); ++at) {
    decoder.take(wire.substr(at, 1));
    for (;;) {
      auto piece = decoder.next();
      if (!piece) {
        d.error = piece.error();
        return d;
      }
      if (piece->empty()) break;
      d.largest_piece = std::max(d.largest_piece, piece->size());
      d.out += *piece;
    }
  }
  if (auto r = decoder.finish(); !r) d.error = r.error();
  return d;
}

TEST(ReplyDecoder, DecodesMembersAndJudgesWhatComesAroundTheStream) {
  const std::string a = "{\"a\":1}\n", b = "{\"b\":2}\n";
  struct Case {
    Format format;
    std::string wire;
    std::string out;
    std::string error;
  } cases[] = {
      {Format::kGzip, kFirst + kSecond, a + b, ""},
      {Format::kGzip, kFirst + "\r\n" + kSecond + "\n", a + b, ""},
      {Format::kGzip, kFirst + "x", a, "bytes after the last member that are neither white space nor another member"},
      {Format::kGzip, kFirst + kSecond.substr(0, 27), a + b, "the body ends inside the stream"},
      {Format::kDeflate, zeros_stream() + " \n", std::string(100000, '\0'), ""},
      {Format::kDeflate, zeros_stream() + "\n\x1f", std::string(100000, '\0'),
       "bytes after the end of the stream that are not white space"},
      {Format::kGzip, "", "", ""},
      // Nothing is skipped before the first member.
      {Format::kGzip, "\n" + kFirst, "", "incorrect header check"},
      {Format::kGzip, " ", "", "incorrect header check"},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.format, c.wire, 1 << 16);
    EXPECT_EQ(d.out, c.out) << c.wire.size();
    EXPECT_EQ(d.error, c.error) << c.wire.size();
  }
}

TEST(ReplyDecoder, HandsOutWhatFewBytesExpandToInBoundedPieces) {
  const Decoded d = decode(Format::kDeflate, zeros_stream(), 1000);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.out, std::string(100000, '\0'));
  EXPECT_EQ(d.largest_piece, 1000u);
}

TEST(ReplyDecoder, AnEventComesOutBeforeTheNextArrives) {
  ReplyDecoder decoder(Format::kGzip, 1 << 16);
  decoder.take(kFirst);
  EXPECT_EQ(decoder.next(), "{\"a\":1}\n");
  EXPECT_EQ(decoder.next(), "");
  // The next member's header alone: nothing more yet, and the body may not end here.
  decoder.take(std::string_view(kSecond).substr(0, 10));
  EXPECT_EQ(decoder.next(), "");
  EXPECT_FALSE(decoder.finish());
}

// Each byte, as it comes, gives all zlib writes from the bytes so far, also
// where the room cut short what those bytes decode to.
TEST(ReplyDecoder, EachByteGivesAllItDecodesToAtOnce) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "event " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
  for (const auto& [format, bits] : {std::pair{Format::kGzip, 16 + MAX_WBITS}, std::pair{Format::kDeflate, MAX_WBITS},
                                     std::pair{Format::kDeflate, -MAX_WBITS}})
    for (const std::size_t room : {1, 4, 300}) {
      const std::string wire = compressed(text, bits);
      ReplyDecoder decoder(format, room);
      std::string out;
      for (std::size_t at = 0; at < wire.size(); ++at) {
        decoder.take(std::string_view(wire).substr(at, 1));
        for (;;) {
          auto piece = decoder.next();
          ASSERT_TRUE(piece) << piece.error();
          if (piece->empty()) break;
          out += *piece;
        }
        ASSERT_EQ(out, zlib_writes(std::string_view(wire).substr(0, at + 1), bits))
            << "bits " << bits << ", room " << room << ", byte " << at;
      }
      EXPECT_EQ(out, text);
      EXPECT_TRUE(decoder.finish());
    }
}

}  // namespace
}  // namespace sorv::inference
