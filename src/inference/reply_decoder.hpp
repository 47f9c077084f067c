// Undoes the gzip or deflate coding of a reply body with zlib as the body's
// bytes arrive, so that each event of a stream is read when it comes rather
// than when the body ends.
//
// gzip is a series of members, each decoded in turn into one body; deflate
// is a zlib stream, or a bare deflate stream as some servers send it, told
// apart by the stream's first two bytes. The body starts with its stream:
// nothing is skipped before it. After the end, white space is ignored (a
// stray newline some servers add after the stream); any other byte fails the
// body, as does a body that ends inside a stream. An empty body decodes to
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sorv::inference {

class ReplyDecoder {
 public:
  enum class Format : std::uint8_t { kGzip, kDeflate };

  // Hands out what it decodes at most `piece` bytes at a time, so that what
  // a few bytes expand to meets the caller's caps before it is held.
  ReplyDecoder(Format format, std::size_t piece);
  ~ReplyDecoder();
  ReplyDecoder(ReplyDecoder&&) noexcept;
  ReplyDecoder& operator=(ReplyDecoder&&) noexcept;

  // Takes the next bytes of the body, once `next` has decoded all those
  // taken before. They stay the caller's, and must outlive the calls of
  // `next` that decode them.
  void take(std::string_view bytes);

  // The next piece decoded from the bytes taken, valid until the next call;
  // empty once all of them are decoded. On a body that does not decode, the
  // reason (zlib's message where zlib refused the stream), and the decoder is
  // of no further use.
  std::expected<std::string_view, std::string> next();

  // After the body's last byte, once `next` came back empty: whether the
  // body ended where a stream may end.
  std::expected<void, std::string> finish() const;

 private:
  enum class State : std::uint8_t {
    kStart,    // before the stream: its first bytes are gathered
    kInside,   // zlib decodes
    kBetween,  // gzip: after a member, before white space or another member
    kAfter,    // deflate: past the end of the stream, where only white space may come
    kFailed,
  };
  struct Stream;

  std::expected<std::string_view, std::string> fail(std::string why);
  // Gathers the first two bytes of a stream; false while they are not all here.
  bool gather_lead();
  // Starts zlib on the stream whose first bytes are gathered.
  std::expected<void, std::string> start();
  // Runs zlib over the bytes taken: a piece, an empty piece when they are
  // all decoded, or the state changed at the end of the stream.
  std::expected<std::string_view, std::string> inflate_some();

  Format format_;
  std::size_t piece_;
  State state_ = State::kStart;
  std::string_view in_;  // the bytes taken that zlib has not consumed
  unsigned char lead_[2] = {};
  std::size_t lead_size_ = 0;
  bool feeding_lead_ = false;  // zlib is still reading the gathered first bytes
  std::unique_ptr<Stream> stream_;
  std::string error_;
};

}  // namespace sorv::inference
