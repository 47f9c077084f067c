// UTF-8 validation with the standard reporting: the length of the valid
// prefix, and the length of the invalid sequence after it (1 to 3 bytes), or
// none when the input ends inside a sequence that could still be completed.
// Overlong forms, surrogates (U+D800..U+DFFF) and values above U+10FFFF are
// invalid. Also what the text readers share for their escapes: the UTF-8
// encoder and the value of a hex digit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorv::base {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;  // empty: incomplete sequence at the end

  // "invalid utf-8 sequence of {error_len} bytes from index {valid_up_to}", or
  // "incomplete utf-8 byte sequence from index {valid_up_to}".
  std::string display() const;
  // "Utf8Error { valid_up_to: 2, error_len: Some(1) }", the form a decoder's
  // diagnostic shows.
  std::string debug() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

std::expected<void, Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);

inline std::expected<void, Utf8Error> check_utf8(std::string_view text) {
  return check_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// `bytes` as UTF-8 text, each invalid sequence (as check_utf8 reports it: its
// maximal valid prefix) and an incomplete one at the end replaced by one
// U+FFFD: how stored bytes, system paths and child output are displayed.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of `cp`, a Unicode scalar value (the caller has
// refused surrogates and values above U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// The scalar value starting at byte `pos` of `text`, which should be valid
// UTF-8; `pos` moves past it. Invalid input gives some value but never a
// read past the end.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The White_Space property of Unicode: tab to carriage return, space, U+0085,
// no-break space and the other space separators, line and paragraph
// separators.
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` (valid UTF-8) without the white space at its ends, or at its end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_trailing_white_space(std::string_view text);

// The first `count` Unicode scalar values of `text` (valid UTF-8; all of it
// when shorter), never cut inside a character.
std::string_view scalar_prefix(std::string_view text, std::size_t count);

// 0..15 for '0'..'9', 'a'..'f', 'A'..'F'; -1 for anything else.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace sorv::base
