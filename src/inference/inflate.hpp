// Decodes a reply body in gzip or deflate as its bytes arrive, so that each
// event of a stream is read when it comes rather than when the body ends.
//
// gzip is a series of members, each decoded in turn into one body; deflate
// is a zlib stream, or a bare deflate stream as some servers send it. After
// the end, white space is ignored (a stray newline some servers add after
// the stream); any other byte fails the body, as does a body that ends
// inside a stream. Every member's check value and length are verified.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sorv::inference {

class Inflater {
 public:
  enum class Format : std::uint8_t { kGzip, kDeflate };

  explicit Inflater(Format format);

  // Takes the next bytes of the body; nothing is decoded yet.
  void take(std::string_view bytes);

  // Decodes what it can of the bytes taken, appending to `out`; stops once
  // it appended `room` bytes or more (a copy may reach 257 past it), so that
  // what a few bytes expand to is handed on in bounded pieces. Appends
  // nothing only when it needs more bytes. On a body that does not decode,
  // the reason, and the inflater is of no further use.
  std::expected<void, std::string> produce(std::string& out, std::size_t room);

  // After the body's last byte, once `produce` appended nothing: whether the
  // body ended where a stream may end.
  std::expected<void, std::string> finish() const;

  // A canonical Huffman code: how many codes of each length, the symbols in
  // code order, and for the codes of up to kFastBits bits, the symbol and
  // length each value of the next kFastBits bits starts with (length << 12 |
  // symbol; 0 where a longer code or none starts).
  static constexpr int kFastBits = 9;
  struct Code {
    std::array<std::uint16_t, 16> count{};
    std::array<std::uint16_t, 320> symbol{};
    std::array<std::uint16_t, std::size_t{1} << kFastBits> fast{};
  };

 private:
  enum class State : std::uint8_t {
    kBetween,      // gzip: before a member or after one
    kGzipHeader,
    kZlibHeader,   // deflate: the first bytes tell a zlib stream from a bare one
    kBlockHeader,
    kStored,
    kCodes,
    kTrailer,
    kAfter,        // deflate: past the end
  };
  enum Symbol : int { kNeedMore = -1, kInvalid = -2 };

  std::size_t bytes_left() const { return in_.size() - (bit_ >> 3); }
  bool has_bits(std::size_t n) const { return in_.size() * 8 - bit_ >= n; }
  std::uint32_t peek(int n) const;
  std::uint32_t bits(int n) {
    const std::uint32_t v = peek(n);
    bit_ += static_cast<std::size_t>(n);
    return v;
  }
  void align() { bit_ = (bit_ + 7) & ~std::size_t{7}; }
  int decode(const Code& code);
  void emit(std::string& out);

  // Each reads a whole part or, when the bytes taken end inside it, leaves
  // the position where it was and answers kNeedMore.
  enum class Step : std::uint8_t { kDone, kNeedMore, kFailed };
  Step gzip_header();
  Step block_header();
  Step dynamic_codes();
  Step codes(std::size_t room, std::size_t produced);
  Step trailer(std::string& out);
  Step fail(std::string why);

  Format format_;
  State state_;
  bool bare_ = false;           // deflate without the zlib wrapper
  bool member_seen_ = false;    // gzip: a member began
  bool last_block_ = false;
  std::string in_;              // bytes taken; those before bit_ are consumed
  std::size_t bit_ = 0;
  std::string window_;          // the stream's output, at least its last 32 KiB
  std::size_t fresh_ = 0;       // where the output not yet appended to `out` starts in window_
  std::uint32_t check_ = 0;     // CRC-32 (gzip) or Adler-32 (zlib) of the output appended
  std::uint32_t length_ = 0;    // bytes appended, modulo 2^32
  std::size_t stored_left_ = 0;
  const Code* literals_ = nullptr;
  const Code* distances_ = nullptr;
  Code dynamic_literals_;
  Code dynamic_distances_;
  std::string error_;
};

}  // namespace sorv::inference
