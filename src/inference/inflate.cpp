/*
 * Inflates a body handed over in arbitrary slices by running a state machine that can stop at the
 * end of the input and resume there. take() appends to in_, and bit_ is the one read position
 * shared by each step; produce() runs the step that state_ names until one lacks input, fills the
 * room or fails. Decoded bytes go to window_ first, where later copies find their source, and
 * emit() moves the fresh tail into the caller's string and the running check. A step cut short
 * goes back to a point from which it can be read again. finish() then judges from the state
 * reached whether the body may end there.
 */
#include "inference/inflate.hpp"

#include <algorithm>

namespace sorv::inference {

namespace {

// The farthest a copy can reach back: the last distance symbol gives 24577 plus at most 8191 from
// its 13 extra bits, which is 32768.
constexpr std::size_t kWindow = std::size_t{32} << 10;
// A gzip header holds a name and a comment of any length; one this long is
// no server's, and is not buffered further.
constexpr std::size_t kMaxGzipHeader = std::size_t{1} << 20;

// Indexed by symbol - 257. The length is the base plus the value of the extra bits: symbol 266 is
// index 9, base 13 with one extra bit, so 13 or 14.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol itself, and used like the lengths: symbol 4 has base 5 and one
// extra bit, so a distance of 5 or 6.
constexpr std::uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                             33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists the lengths of its code-length code.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Entry n is what eight single-bit steps make of n, lowest bit first, so that crc32() can take a
// whole byte per lookup.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

// The complement on entry undoes the one on exit, so a result can be passed back in as `crc` to go
// on with the next piece. A new sum starts at 0.
std::uint32_t crc32(std::uint32_t crc, std::string_view bytes) {
  crc = ~crc;
  for (const char b : bytes) crc = kCrcTable[(crc ^ static_cast<unsigned char>(b)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// The low half of the value holds the sum of the bytes, the high half the sum of those sums. A new
// checksum starts at 1, not 0, and a result can be passed back in to continue.
std::uint32_t adler32(std::uint32_t adler, std::string_view bytes) {
  constexpr std::uint32_t kBase = 65521;
  std::uint32_t a = adler & 0xffff, b = adler >> 16;
  while (!bytes.empty()) {
    // The most bytes before b could pass 2^32.
    const std::size_t run = std::min<std::size_t>(bytes.size(), 5552);
    for (const char c : bytes.substr(0, run)) {
      a += static_cast<unsigned char>(c);
      b += a;
    }
    // Both sums must be below kBase again before the next run, since the limit on a run's length
    // counts on it.
    a %= kBase;
    b %= kBase;
    bytes.remove_prefix(run);
  }
  return (b << 16) | a;
}

// Goes from the last byte to the first, so the bytes 34 12 (hex) give 0x1234. At most four bytes
// fit the result.
std::uint32_t little_endian(std::string_view bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// Builds `code` from the lengths of its symbols. Returns 0 for a complete
// code, more for an incomplete one, less for one with more codes than bits.
int build(Inflater::Code& code, const std::uint8_t* lengths, int symbols) {
  code.count.fill(0);
  for (int s = 0; s < symbols; ++s) ++code.count[lengths[s]];
  if (code.count[0] == symbols) return 0;
  // Counts the codes still unassigned at each length: one more bit doubles them, and each code of
  // that length takes one. Lengths {1, 2, 2} go 2 - 1 = 1, then 2 - 2 = 0, a complete code.
  int left = 1;
  for (int len = 1; len < 16; ++len) {
    left <<= 1;
    left -= code.count[len];
    if (left < 0) return left;
  }
  // offsets[len] is where the symbols of that length start in code.symbol. Filling it in symbol
  // order keeps equal lengths in rising symbol order, which the canonical numbering and the slow
  // path of decode() rely on.
  std::array<std::uint16_t, 16> offsets{};
  for (int len = 1; len < 15; ++len) offsets[len + 1] = offsets[len] + code.count[len];
  for (int s = 0; s < symbols; ++s)
    if (lengths[s] != 0) code.symbol[offsets[lengths[s]]++] = static_cast<std::uint16_t>(s);
  // The short codes, as they come on the wire (first bit lowest), in the
  // table of the next kFastBits bits.
  code.fast.fill(0);
  // next[len] is the first code value of each length. For lengths {1, 2, 2} the values are 0, then
  // binary 10 and 11.
  std::array<unsigned, 16> next{};
  for (int len = 1; len < 16; ++len) next[len] = (next[len - 1] + (len > 1 ? code.count[len - 1] : 0u)) << 1;
  for (int s = 0; s < symbols; ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    const unsigned value = next[len]++;
    // A longer code still has to take its number above, but gets no table entry: its slots stay 0
    // and send decode() to the slow path.
    if (len > Inflater::kFastBits) continue;
    unsigned reversed = 0;
    // Codes arrive with their most significant bit first while peek() puts the first bit lowest,
    // so the value is mirrored. Binary 10 becomes 01, and with a length of 2 it fills slots 1, 5,
    // 9 and so on, whatever bits follow it.
    for (int b = 0; b < len; ++b) reversed |= ((value >> b) & 1u) << (len - 1 - b);
    for (unsigned at = reversed; at < code.fast.size(); at += 1u << len)
      code.fast[at] = static_cast<std::uint16_t>(len << 12 | s);
  }
  return left;
}

// A code in which a set of lengths may be used: complete, or (as deflate
// allows) a single code of one bit.
bool usable(const Inflater::Code& code, int built, int symbols) {
  return built == 0 || (built > 0 && symbols - code.count[0] == 1);
}

// The codes of a block that carries no code description. Symbols 286 and 287 get lengths because
// the literal code is complete only with them; codes() refuses them when they turn up. The 30
// distances use 30 of the 32 five-bit values, and the two left over decode as invalid.
struct FixedCodes {
  Inflater::Code literals;
  Inflater::Code distances;
  FixedCodes() {
    std::uint8_t lengths[288];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    build(literals, lengths, 288);
    std::fill(lengths, lengths + 30, 5);
    build(distances, lengths, 30);
  }
};

// Built on first use and then shared, read-only, by the inflaters. The static lives until the
// program exits, so pointers into it can be kept in literals_ and distances_.
const FixedCodes& fixed_codes() {
  static const FixedCodes codes;
  return codes;
}

}  // namespace

Inflater::Inflater(Format format)
    : format_(format), state_(format == Format::kGzip ? State::kBetween : State::kZlibHeader) {}

void Inflater::take(std::string_view bytes) {
  // What lies before the position is consumed: every step that reads past
  // it is whole.
  if (const std::size_t done = bit_ >> 3; done >= 4096 || done == in_.size()) {
    // Dropping whole bytes takes 8 bits each off the position, which leaves only the offset within
    // the first byte kept. A shorter consumed prefix stays for now, so that the rest isn't moved
    // on each call.
    in_.erase(0, done);
    bit_ &= 7;
  }
  in_.append(bytes);
}

// Bits past the end of the input read as 0 and raise no error, so callers check has_bits() first.
std::uint32_t Inflater::peek(int n) const {
  // n is at most 16, so the bits lie in three bytes from the position on.
  const std::size_t first = bit_ >> 3;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 3 && first + k < in_.size(); ++k)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[first + k])) << (8 * k);
  // At most 7 bits are skipped here, and 7 + 16 = 23 fit in the 24 loaded.
  v >>= bit_ & 7;
  return v & ((1u << n) - 1);
}

// Reads one symbol. On kNeedMore the bits already read stay consumed, so the caller has to put
// bit_ back to its own starting point. With fewer than kFastBits bits left the table is passed
// over, as a short code may still be whole in them.
int Inflater::decode(const Code& code) {
  if (has_bits(kFastBits))
    if (const std::uint16_t entry = code.fast[peek(kFastBits)]; entry != 0) {
      bit_ += entry >> 12;
      return entry & 0xfff;
    }
  // Otherwise a bit at a time, the first bit the most significant.
  int value = 0, first = 0, index = 0;
  // `first` is the lowest code value of this length and `index` the place of its symbol. With
  // lengths {1, 2, 2} and bits 1, 1: value 1 is not below 0 + 1, so index becomes 1, first 2 and
  // value 2; the second bit makes it 3, which is 1 past first, and symbol[2] is the answer.
  for (int len = 1; len < 16; ++len) {
    if (!has_bits(1)) return kNeedMore;
    value |= static_cast<int>(bits(1));
    const int count = code.count[len];
    if (value - count < first) return code.symbol[index + (value - first)];
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return kInvalid;
}

// Moves the fresh part of the window to `out` and counts it into the check and length. `fresh` is
// a view into window_, so it must be used up before the erase. Trimming waits until 96 KiB and
// then keeps the last 32 KiB, as far as a distance can reach.
void Inflater::emit(std::string& out) {
  const std::string_view fresh = std::string_view(window_).substr(fresh_);
  check_ = format_ == Format::kGzip ? crc32(check_, fresh) : adler32(check_, fresh);
  length_ += static_cast<std::uint32_t>(fresh.size());
  out.append(fresh);
  if (window_.size() >= 3 * kWindow) window_.erase(0, window_.size() - kWindow);
  fresh_ = window_.size();
}

Inflater::Step Inflater::fail(std::string why) {
  // A reason must not be empty: a non-empty error_ is what makes later calls of produce() and
  // finish() report the failure again.
  error_ = std::move(why);
  return Step::kFailed;
}

// Parses the header from its first byte on each attempt, and moves bit_ only once the whole of it
// is there. produce() has already seen the first byte to be 0x1f, so the second is the first one
// tested here.
Inflater::Step Inflater::gzip_header() {
  const std::string_view h = std::string_view(in_).substr(bit_ >> 3);
  const auto need_more = [&] {
    return h.size() >= kMaxGzipHeader ? fail("gzip header longer than 1 MiB") : Step::kNeedMore;
  };
  if (h.size() >= 2 && static_cast<unsigned char>(h[1]) != 0x8b)
    return fail(member_seen_ ? "bytes after the last member that are neither white space nor another member"
                             : "incorrect header check");
  if (h.size() < 10) return Step::kNeedMore;
  if (h[2] != 8) return fail("unknown compression method");
  const auto flags = static_cast<unsigned char>(h[3]);
  if (flags & 0xe0) return fail("unknown header flags set");
  std::size_t end = 10;
  if (flags & 0x04) {  // extra field
    if (h.size() < end + 2) return need_more();
    // The field is its own two-byte size followed by that many bytes: a size of 6 moves end from
    // 10 to 18.
    end += 2 + little_endian(h.substr(end, 2));
    if (h.size() < end) return need_more();
  }
  for (const unsigned char field : {0x08, 0x10})  // name, comment: zero-terminated
    if (flags & field) {
      const std::size_t zero = h.find('\0', end);
      if (zero == std::string_view::npos) return need_more();
      end = zero + 1;
    }
  if (flags & 0x02) {  // the header's own check
    if (h.size() < end + 2) return need_more();
    // The stored value is the low 16 bits of the CRC-32 of the header bytes before it, from the
    // first magic byte on.
    if ((crc32(0, h.substr(0, end)) & 0xffff) != little_endian(h.substr(end, 2))) return fail("header crc mismatch");
    end += 2;
  }
  bit_ += end * 8;
  return Step::kDone;
}

// Reads the three header bits and what the block type needs before its data. If input runs out,
// the position returns to the first of those bits, so last_block_ is simply read again.
Inflater::Step Inflater::block_header() {
  const std::size_t start = bit_;
  if (!has_bits(3)) return Step::kNeedMore;
  last_block_ = bits(1) != 0;
  switch (bits(2)) {
    case 0: {
      align();
      if (bytes_left() < 4) {
        bit_ = start;
        return Step::kNeedMore;
      }
      // The length must be read in a statement of its own, before its complement, as each bits()
      // call moves the position. A length of 5 arrives as 05 00 fa ff.
      const std::uint32_t length = bits(16);
      if (length != (~bits(16) & 0xffff)) return fail("invalid stored block lengths");
      stored_left_ = length;
      state_ = State::kStored;
      return Step::kDone;
    }
    case 1:
      literals_ = &fixed_codes().literals;
      distances_ = &fixed_codes().distances;
      state_ = State::kCodes;
      return Step::kDone;
    case 2: {
      const Step step = dynamic_codes();
      if (step == Step::kNeedMore) bit_ = start;
      if (step == Step::kDone) state_ = State::kCodes;
      return step;
    }
    default: return fail("invalid block type");
  }
}

// Reads the code lengths of a dynamic block and builds its two codes. When input runs out
// block_header() rewinds and the description is read anew; the lengths so far are locals, and the
// member codes are built only after the last length is in.
Inflater::Step Inflater::dynamic_codes() {
  if (!has_bits(14)) return Step::kNeedMore;
  const int literals = static_cast<int>(bits(5)) + 257;
  const int distances = static_cast<int>(bits(5)) + 1;
  const int code_lengths = static_cast<int>(bits(4)) + 4;
  if (literals > 286 || distances > 30) return fail("too many length or distance symbols");
  if (!has_bits(static_cast<std::size_t>(3 * code_lengths))) return Step::kNeedMore;
  // Holds both sets one after the other, at most 286 + 30 = 316 entries.
  std::uint8_t lengths[320] = {};
  for (int i = 0; i < code_lengths; ++i) lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits(3));
  Code length_code;
  if (build(length_code, lengths, 19) != 0) return fail("invalid code lengths set");
  std::fill(lengths, lengths + 19, 0);
  // Literal and distance lengths form one sequence, so a repeat may run from the first set into
  // the second.
  for (int index = 0; index < literals + distances;) {
    const int symbol = decode(length_code);
    if (symbol == kNeedMore) return Step::kNeedMore;
    if (symbol == kInvalid) return fail("invalid code lengths set");
    if (symbol < 16) {
      lengths[index++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    if (symbol == 16 && index == 0) return fail("invalid bit length repeat");
    const std::uint8_t repeated = symbol == 16 ? lengths[index - 1] : 0;
    const int extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
    if (!has_bits(static_cast<std::size_t>(extra))) return Step::kNeedMore;
    // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11
    // to 138. The test that follows keeps the fill inside the two sets.
    const int times = (symbol == 18 ? 11 : 3) + static_cast<int>(bits(extra));
    if (index + times > literals + distances) return fail("invalid bit length repeat");
    std::fill(lengths + index, lengths + index + times, repeated);
    index += times;
  }
  // Symbol 256 is the only way out of a block in codes(), so a code without it is refused.
  if (lengths[256] == 0) return fail("invalid code -- missing end-of-block");
  if (!usable(dynamic_literals_, build(dynamic_literals_, lengths, literals), literals))
    return fail("invalid literal/lengths set");
  if (!usable(dynamic_distances_, build(dynamic_distances_, lengths + literals, distances), distances))
    return fail("invalid distances set");
  literals_ = &dynamic_literals_;
  distances_ = &dynamic_distances_;
  return Step::kDone;
}

// Decodes literals and copies into the window until the block ends, input runs out or `room` is
// reached. `produced` is what this call of produce() has appended already; what waits in the
// window counts too. Reaching the room also answers kNeedMore, which ends the loop in produce().
// The limit is tested between symbols, so a copy of 258 begun one byte short of it ends 257 past.
Inflater::Step Inflater::codes(std::size_t room, std::size_t produced) {
  while (produced + (window_.size() - fresh_) < room) {
    // The rewind point is per symbol: a length whose distance hasn't arrived is decoded again from
    // here, while the output of earlier symbols stands.
    const std::size_t start = bit_;
    const auto need_more = [&] {
      bit_ = start;
      return Step::kNeedMore;
    };
    const int symbol = decode(*literals_);
    if (symbol == kNeedMore) return need_more();
    if (symbol == kInvalid || symbol > 285) return fail("invalid literal/length code");
    if (symbol < 256) {
      window_.push_back(static_cast<char>(symbol));
      continue;
    }
    if (symbol == 256) {
      state_ = last_block_ ? State::kTrailer : State::kBlockHeader;
      return Step::kDone;
    }
    const int l = symbol - 257;
    if (!has_bits(kLengthExtra[l])) return need_more();
    const std::size_t length = kLengthBase[l] + bits(kLengthExtra[l]);
    const int d = decode(*distances_);
    if (d == kNeedMore) return need_more();
    if (d == kInvalid || d > 29) return fail("invalid distance code");
    if (!has_bits(kDistanceExtra[d])) return need_more();
    const std::size_t distance = kDistanceBase[d] + bits(kDistanceExtra[d]);
    // The window is emptied when a gzip member starts, so this also stops a copy from reaching
    // into the member before.
    if (distance > window_.size()) return fail("invalid distance too far back");
    const std::size_t from = window_.size() - distance;
    if (distance >= length) {
      window_.append(window_, from, length);
    } else {
      // The copy overlaps what it writes: a run that repeats its first `distance` bytes.
      window_.resize(window_.size() + length);
      // Must go byte by byte and upwards, since later bytes are read from ones just written:
      // distance 1 and length 4 write the last byte four more times.
      for (std::size_t i = 0; i < length; ++i) window_[from + distance + i] = window_[from + i];
    }
  }
  return Step::kNeedMore;
}

// Checks the stream's end values. Aligning twice changes nothing, so a retry after kNeedMore finds
// the same position. A bare stream has no trailer and ends at the byte boundary.
Inflater::Step Inflater::trailer(std::string& out) {
  align();
  if (bare_) {
    state_ = State::kAfter;
    return Step::kDone;
  }
  const std::size_t size = format_ == Format::kGzip ? 8 : 4;
  if (bytes_left() < size) return Step::kNeedMore;
  // The last output has to be counted into check_ and length_ before they are compared. It
  // therefore reaches `out` even when the comparison fails.
  emit(out);
  const std::string_view t = std::string_view(in_).substr(bit_ >> 3, size);
  bit_ += size * 8;
  if (format_ == Format::kGzip) {
    if (little_endian(t.substr(0, 4)) != check_) return fail("incorrect data check");
    if (little_endian(t.substr(4, 4)) != length_) return fail("incorrect length check");
    state_ = State::kBetween;
    return Step::kDone;
  }
  // zlib stores its checksum with the highest byte first, unlike the gzip values above.
  const std::uint32_t adler = (static_cast<std::uint32_t>(static_cast<unsigned char>(t[0])) << 24) |
                              (static_cast<std::uint32_t>(static_cast<unsigned char>(t[1])) << 16) |
                              (static_cast<std::uint32_t>(static_cast<unsigned char>(t[2])) << 8) |
                              static_cast<unsigned char>(t[3]);
  if (adler != check_) return fail("incorrect data check");
  state_ = State::kAfter;
  return Step::kDone;
}

// Drives the steps: kDone means go on with whatever state_ now says, and the other two results end
// the loop. After a failure each later call returns the same reason.
std::expected<void, std::string> Inflater::produce(std::string& out, std::size_t room) {
  if (!error_.empty()) return std::unexpected(error_);
  const std::size_t before = out.size();
  Step step = Step::kDone;
  while (step == Step::kDone) {
    switch (state_) {
      // These states are entered at a byte boundary, so white space can be skipped eight bits at a
      // time. They differ in what may follow: another member after kBetween, nothing more after
      // kAfter.
      case State::kBetween:
      case State::kAfter: {
        while (bytes_left() > 0 && is_white_space(in_[bit_ >> 3])) bit_ += 8;
        if (bytes_left() == 0) {
          step = Step::kNeedMore;
        } else if (state_ == State::kAfter) {
          step = fail("bytes after the end of the stream that are not white space");
        } else if (static_cast<unsigned char>(in_[bit_ >> 3]) == 0x1f) {
          state_ = State::kGzipHeader;
        } else {
          step = fail(member_seen_ ? "bytes after the last member that are neither white space nor another member"
                                   : "incorrect header check");
        }
        break;
      }
      case State::kGzipHeader:
        step = gzip_header();
        if (step == Step::kDone) {
          member_seen_ = true;
          // A member is a stream of its own: its copies can't reach back into the previous one,
          // and its check and length start from 0. trailer() has already emitted that member's
          // output, so clearing the window loses none.
          window_.clear();
          fresh_ = 0;
          check_ = length_ = 0;
          state_ = State::kBlockHeader;
        }
        break;
      case State::kZlibHeader: {
        if (bytes_left() < 2) {
          step = Step::kNeedMore;
          break;
        }
        const auto cmf = static_cast<unsigned char>(in_[bit_ >> 3]);
        // Neither byte is consumed until the choice is made, because in a bare stream they already
        // belong to the first block. 78 9c (hex) passes: method 8, window 7, and 120 * 256 + 156 =
        // 30876 = 31 * 996.
        const auto flg = static_cast<unsigned char>(in_[(bit_ >> 3) + 1]);
        // What is no zlib header is taken for the start of a bare stream.
        bare_ = (cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0;
        if (!bare_) {
          if (flg & 0x20) {
            step = fail("a preset dictionary is needed");
            break;
          }
          bit_ += 16;
        }
        check_ = 1;
        state_ = State::kBlockHeader;
        break;
      }
      case State::kBlockHeader: step = block_header(); break;
      case State::kStored: {
        const std::size_t produced = out.size() - before + (window_.size() - fresh_);
        // Output can already stand at or past `room`, and the unsigned subtraction would then
        // wrap, hence the test before it.
        const std::size_t n = std::min({stored_left_, bytes_left(), room > produced ? room - produced : 0});
        window_.append(in_, bit_ >> 3, n);
        bit_ += n * 8;
        stored_left_ -= n;
        // An empty stored block ends here at once with n = 0. Otherwise the input or the room has
        // run out, and stored_left_ carries the rest over to the next call.
        if (stored_left_ == 0) state_ = last_block_ ? State::kTrailer : State::kBlockHeader;
        else step = Step::kNeedMore;
        break;
      }
      case State::kCodes: step = codes(room, out.size() - before); break;
      case State::kTrailer: step = trailer(out); break;
    }
    // The output goes out in pieces, and the window stays bounded.
    if (window_.size() - fresh_ >= kWindow) emit(out);
  }
  // Runs after a failure too, so the caller gets what was decoded before it along with the error.
  emit(out);
  if (step == Step::kFailed) return std::unexpected(error_);
  return {};
}

std::expected<void, std::string> Inflater::finish() const {
  if (!error_.empty()) return std::unexpected(error_);
  // An empty body is accepted in both formats, as the starting states count as ended while no byte
  // is left. A lone first byte of a zlib header, or a 0x1f that begins another member, is not.
  const bool ended = state_ == State::kAfter || (state_ == State::kBetween && bytes_left() == 0) ||
                     (state_ == State::kZlibHeader && bytes_left() == 0);
  if (!ended) return std::unexpected(std::string("the body ends inside the stream"));
  return {};
}

}  // namespace sorv::inference
