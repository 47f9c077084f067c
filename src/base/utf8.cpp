/*
 * Checks bytes against the rules of UTF-8, converts between code points and bytes, and builds
 * trimming, prefix cutting and lossy repair on top. One lead-byte table serves both the checker,
 * which takes its 0 as an error, and the decoder, which then steps over a single byte. The
 * trimming and prefix functions return views into the caller's bytes, so a result must not outlive
 * that text.
 */
#include "base/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace sorv::base {

std::string Utf8Error::debug() const {
  return "Utf8Error { valid_up_to: " + std::to_string(valid_up_to) +
         ", error_len: " + (error_len ? "Some(" + std::to_string(*error_len) + ")" : std::string("None")) + " }";
}

namespace {

// The top bit of each of eight bytes. A word with none of them set is all ASCII, whatever the byte
// order.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Sequence length announced by a first byte; 0 for bytes that cannot start one
// (continuations, C0/C1 overlong leads, F5..FF).
constexpr int width(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

constexpr bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string Utf8Error::display() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::expected<void, Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      // Text is mostly ASCII: step over it sixteen bytes at a time.
      while (i + 16 <= n) {
        std::uint64_t a;
        std::uint64_t b;
        // Copied instead of read through a cast pointer, since p + i may have any alignment.
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        // One of the sixteen bytes is not ASCII; the byte loop below walks up to it.
        if ((a | b) & kHighBits) break;
        i += 16;
      }
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    const std::size_t start = i;
    const std::uint8_t first = p[i];
    const int w = width(first);
    auto invalid = [&](std::uint8_t len) { return std::unexpected(Utf8Error{start, len}); };
    auto incomplete = [&] { return std::unexpected(Utf8Error{start, std::nullopt}); };
    if (w == 0) return invalid(1);
    // Tested after the lead, so a byte that cannot start a sequence is invalid even at the very
    // end, while a good lead there is incomplete.
    if (i + 1 >= n) return incomplete();
    const std::uint8_t second = p[i + 1];
    bool second_ok;
    // The second byte alone settles the range: ED A0 would begin U+D800 and F4 90 would begin
    // 0x110000. Later bytes need only be continuations.
    switch (first) {
      case 0xE0: second_ok = second >= 0xA0 && second <= 0xBF; break;  // overlong
      case 0xED: second_ok = second >= 0x80 && second <= 0x9F; break;  // surrogates
      case 0xF0: second_ok = second >= 0x90 && second <= 0xBF; break;  // overlong
      case 0xF4: second_ok = second >= 0x80 && second <= 0x8F; break;  // above U+10FFFF
      default: second_ok = is_continuation(second); break;
    }
    // The second byte is not counted in the error, so a caller resuming after it sees that byte as
    // a possible start.
    if (!second_ok) return invalid(1);
    for (int k = 2; k < w; ++k) {
      if (i + k >= n) return incomplete();
      // The k bytes before this one fit: E0 A0 28 fails at k = 2 and reports length 2.
      if (!is_continuation(p[i + k])) return invalid(static_cast<std::uint8_t>(k));
    }
    i += w;
  }
  return {};
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC gives E2 82 AC: its top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Needs pos < text.size(), as the first byte is read unchecked.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  const int w = b0 < 0x80 ? 1 : width(b0);
  char32_t c = w == 1 ? b0 : w == 2 ? (b0 & 0x1F) : w == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < w && pos + static_cast<std::size_t>(k) < text.size(); ++k)
    c = (c << 6) | (static_cast<std::uint8_t>(text[pos + static_cast<std::size_t>(k)]) & 0x3F);
  // Moves at least one byte, so callers' loops end, and stops at the end of the text: F0 9F from 0
  // leaves pos at 2, not 4.
  pos = std::min(text.size(), pos + static_cast<std::size_t>(w < 1 ? 1 : w));
  return c;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the first byte of the last scalar value.
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<std::uint8_t>(text[start]))) --start;
    std::size_t at = start;
    if (!is_white_space(next_code_point(text, at))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  // For all-white text begin equals the size, and substr gives an empty view there.
  return trim_trailing_white_space(text.substr(begin));
}

std::string_view scalar_prefix(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) next_code_point(text, end);
  return text.substr(0, end);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto checked = check_utf8(bytes);
    if (checked) {
      out.append(bytes);
      break;
    }
    const std::size_t valid = checked.error().valid_up_to;
    out.append(bytes.substr(0, valid));
    out.append("\xEF\xBF\xBD");
    // An incomplete tail has no length, so all that remains is dropped and the loop ends. For E2
    // 82 78, two bytes go and 78 is kept.
    bytes.remove_prefix(valid + checked.error().error_len.value_or(bytes.size() - valid));
  }
  return out;
}

}  // namespace sorv::base
