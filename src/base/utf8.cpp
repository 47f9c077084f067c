#include "base/utf8.hpp"

#include <algorithm>

#include <cstring>

namespace sorv::base {

std::string Utf8Error::debug() const {
  return "Utf8Error { valid_up_to: " + std::to_string(valid_up_to) + ", error_len: " +
         (error_len ? "Some(" + std::to_string(*error_len) + ")" : std::string("None")) + " }";
}

namespace {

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
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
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
    if (i + 1 >= n) return incomplete();
    const std::uint8_t second = p[i + 1];
    bool second_ok;
    switch (first) {
      case 0xE0: second_ok = second >= 0xA0 && second <= 0xBF; break;  // overlong
      case 0xED: second_ok = second >= 0x80 && second <= 0x9F; break;  // surrogates
      case 0xF0: second_ok = second >= 0x90 && second <= 0xBF; break;  // overlong
      case 0xF4: second_ok = second >= 0x80 && second <= 0x8F; break;  // above U+10FFFF
      default: second_ok = is_continuation(second); break;
    }
    if (!second_ok) return invalid(1);
    for (int k = 2; k < w; ++k) {
      if (i + k >= n) return incomplete();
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

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence led by `b`, for text already validated.
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

char32_t decode_at(std::string_view text, std::size_t pos, std::size_t len) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (len) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3: return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[begin]));
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view scalar_prefix(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    end += sequence_length(static_cast<unsigned char>(text[end]));
  }
  return text.substr(0, std::min(end, text.size()));
}

}  // namespace sorv::base
