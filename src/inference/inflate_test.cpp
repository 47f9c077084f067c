// The reply decoder on a few bodies written out here, fed a byte at a time;
// tests/test_inference.py compares it with Python's zlib over many more.
#include "inference/inflate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace sorv::inference {
namespace {

using Format = Inflater::Format;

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

struct Decoded {
  std::string out;
  std::string error;
  std::size_t largest_piece = 0;
};

// `wire` a byte at a time, drained `room` bytes at a time, then ended.
Decoded decode(Format format, std::string_view wire, std::size_t room) {
  Inflater inflater(format);
  Decoded d;
  std::string piece;
  for (const char byte : wire) {
    inflater.take(std::string_view(&byte, 1));
    do {
      piece.clear();
      if (auto r = inflater.produce(piece, room); !r) {
        d.error = r.error();
        return d;
      }
      d.largest_piece = std::max(d.largest_piece, piece.size());
      d.out += piece;
    } while (!piece.empty());
  }
  if (auto r = inflater.finish(); !r) d.error = r.error();
  return d;
}

TEST(Inflater, DecodesMembersAndJudgesWhatFollowsTheStream) {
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
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.format, c.wire, 1 << 16);
    EXPECT_EQ(d.out, c.out) << c.wire.size();
    EXPECT_EQ(d.error, c.error) << c.wire.size();
  }
}

TEST(Inflater, HandsOutWhatFewBytesExpandToInBoundedPieces) {
  const Decoded d = decode(Format::kDeflate, zeros_stream(), 1000);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.out.size(), 100000u);
  // A copy reaches at most 257 bytes past the room.
  EXPECT_GE(d.largest_piece, 1000u);
  EXPECT_LT(d.largest_piece, 1000u + 258);
}

TEST(Inflater, AnEventComesOutBeforeTheNextArrives) {
  Inflater inflater(Format::kGzip);
  inflater.take(kFirst);
  std::string out;
  ASSERT_TRUE(inflater.produce(out, 1 << 16));
  EXPECT_EQ(out, "{\"a\":1}\n");
  // The next member's header alone: nothing more yet, and the body may not end here.
  inflater.take(std::string_view(kSecond).substr(0, 10));
  out.clear();
  ASSERT_TRUE(inflater.produce(out, 1 << 16));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(inflater.finish());
}

}  // namespace
}  // namespace sorv::inference
