#include "inference/reply_decoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace sorv::inference {

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n";

// zlib's window bits: a gzip member, a zlib stream, a bare deflate stream.
constexpr int kGzipBits = 16 + MAX_WBITS;
constexpr int kZlibBits = MAX_WBITS;
constexpr int kBareBits = -MAX_WBITS;

// Whether the first two bytes of a deflate body are a zlib header: the
// method deflate with a window zlib knows, and the check over the two.
bool zlib_header(unsigned char cmf, unsigned char flg) {
  return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

}  // namespace

// zlib's state, at an address of its own (zlib's state points back at it,
// and it may be reading the stream's first bytes from here), and the buffer
// it decodes into.
struct ReplyDecoder::Stream {
  z_stream z{};
  unsigned char lead[2] = {};
  std::unique_ptr<unsigned char[]> out;
  ~Stream() { inflateEnd(&z); }
};

// zlib counts the room for its output in an unsigned int.
ReplyDecoder::ReplyDecoder(Format format, std::size_t piece)
    : format_(format), piece_(std::clamp<std::size_t>(piece, 1, UINT_MAX)) {}

ReplyDecoder::~ReplyDecoder() = default;
ReplyDecoder::ReplyDecoder(ReplyDecoder&&) noexcept = default;
ReplyDecoder& ReplyDecoder::operator=(ReplyDecoder&&) noexcept = default;

void ReplyDecoder::take(std::string_view bytes) { in_ = bytes; }

std::expected<std::string_view, std::string> ReplyDecoder::fail(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
  return std::unexpected(error_);
}

bool ReplyDecoder::gather_lead() {
  const std::size_t n = std::min(in_.size(), sizeof lead_ - lead_size_);
  std::copy_n(in_.begin(), n, lead_ + lead_size_);
  lead_size_ += n;
  in_.remove_prefix(n);
  return lead_size_ == sizeof lead_;
}

std::expected<void, std::string> ReplyDecoder::start() {
  int bits = kGzipBits;
  if (format_ == Format::kDeflate) bits = zlib_header(lead_[0], lead_[1]) ? kZlibBits : kBareBits;
  if (!stream_) {
    // inflateEnd passes over a stream whose start failed.
    auto stream = std::make_unique<Stream>();
    if (const int rc = inflateInit2(&stream->z, bits); rc != Z_OK) return std::unexpected(std::string(zError(rc)));
    stream->out = std::make_unique<unsigned char[]>(piece_);
    stream_ = std::move(stream);
  } else if (const int rc = inflateReset(&stream_->z); rc != Z_OK) {
    return std::unexpected(std::string(zError(rc)));
  }
  // zlib reads the gathered bytes first, then those taken.
  std::copy_n(lead_, lead_size_, stream_->lead);
  stream_->z.next_in = stream_->lead;
  stream_->z.avail_in = static_cast<uInt>(lead_size_);
  feeding_lead_ = true;
  lead_size_ = 0;
  state_ = State::kInside;
  return {};
}

std::expected<std::string_view, std::string> ReplyDecoder::inflate_some() {
  z_stream& z = stream_->z;
  for (;;) {
    if (feeding_lead_ && z.avail_in == 0) feeding_lead_ = false;
    std::size_t offered = 0;
    if (!feeding_lead_) {
      // zlib is called without bytes too: what it stopped short of writing
      // for want of room (the rest of a copy, codes it already read) needs
      // none.
      offered = std::min<std::size_t>(in_.size(), UINT_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      z.avail_in = static_cast<uInt>(offered);
    }
    const uInt before = z.avail_in;
    z.next_out = stream_->out.get();
    z.avail_out = static_cast<uInt>(piece_);
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    if (!feeding_lead_) in_.remove_prefix(offered - z.avail_in);
    const std::string_view piece(reinterpret_cast<const char*>(stream_->out.get()), piece_ - z.avail_out);
    switch (rc) {
      case Z_OK:
      case Z_BUF_ERROR:
        if (!piece.empty()) return piece;
        // With room left, zlib stops only once it read every byte it was
        // given; bytes it neither read nor wrote anything for would never end.
        if (z.avail_in == 0) {
          if (!feeding_lead_ && in_.empty()) return piece;
        } else if (z.avail_in == before) {
          return fail(zError(rc));
        }
        continue;
      case Z_STREAM_END:
        // No stream ends inside its first two bytes, so zlib read them all.
        state_ = format_ == Format::kGzip ? State::kBetween : State::kAfter;
        return piece;
      case Z_NEED_DICT: return fail("a preset dictionary is needed");
      case Z_DATA_ERROR: return fail(z.msg ? z.msg : zError(rc));
      default: return fail(zError(rc));
    }
  }
}

std::expected<std::string_view, std::string> ReplyDecoder::next() {
  for (;;) {
    switch (state_) {
      case State::kFailed: return std::unexpected(error_);
      case State::kInside: {
        auto piece = inflate_some();
        if (!piece || !piece->empty() || state_ == State::kInside) return piece;
        break;
      }
      case State::kAfter:
        in_.remove_prefix(std::min(in_.find_first_not_of(kWhiteSpace), in_.size()));
        if (!in_.empty()) return fail("bytes after the end of the stream that are not white space");
        return std::string_view();
      case State::kBetween:
        if (lead_size_ == 0) in_.remove_prefix(std::min(in_.find_first_not_of(kWhiteSpace), in_.size()));
        [[fallthrough]];
      case State::kStart: {
        const bool whole = gather_lead();
        if (format_ == Format::kGzip && ((lead_size_ > 0 && lead_[0] != 0x1f) || (whole && lead_[1] != 0x8b))) {
          // The first member's is the text zlib gives for it.
          return fail(state_ == State::kBetween
                          ? "bytes after the last member that are neither white space nor another member"
                          : "incorrect header check");
        }
        if (!whole) return std::string_view();
        if (auto started = start(); !started) return fail(std::move(started.error()));
        break;
      }
    }
  }
}

std::expected<void, std::string> ReplyDecoder::finish() const {
  switch (state_) {
    case State::kFailed: return std::unexpected(error_);
    case State::kInside: break;
    case State::kStart:
    case State::kBetween:
      if (lead_size_ > 0) break;
      return {};
    case State::kAfter: return {};
  }
  return std::unexpected(std::string("the body ends inside the stream"));
}

}  // namespace sorv::inference
