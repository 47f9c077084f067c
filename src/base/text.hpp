// The text pieces every reader's error messages are made of: descriptions of
// a value found where another was wanted (as they stand in "invalid type:
// {found}, expected {}" and "invalid value: ..."), Debug-style quoting, the
// shortest float digits, and line positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorv::base {

inline constexpr std::string_view kUnexpectedNull = "null";
inline constexpr std::string_view kUnexpectedSequence = "sequence";
inline constexpr std::string_view kUnexpectedMap = "map";

inline std::string unexpected_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_unsigned(std::uint64_t n);  // integer `5`
std::string unexpected_signed(std::int64_t n);     // integer `-5`
std::string unexpected_float(double d);            // floating point `1.5`
std::string unexpected_string(std::string_view s);  // string "a\n" (escaped as below)

// `s` (UTF-8) quoted the way Rust's Debug prints a str: \0 \t \r \n \\ \" and
// \u{hex} for other controls, grapheme extenders and unprintable characters.
std::string debug_quoted(std::string_view s);

// `s` escaped the way a Python-facing repr shows a text between single
// quotes: \t \n \r, a backslash before ' " and \, printable ASCII as it is,
// and \u{hex} for every other character. Bytes that are not UTF-8 are not
// refused: a lead byte takes as many bytes as it announces, continuation or
// not, and a stray byte (or a lead cut short by the end) stands for itself.
std::string repr_escaped(std::string_view s);

// ASCII letters folded to one case; every other byte, UTF-8 ones included,
// as it is, whatever the process locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Whether `text` is `lower` (lowercase ASCII) once its ASCII letters are folded.
constexpr bool ascii_iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

// The shortest digits that read back as |d| (finite, nonzero), and the
// decimal exponent of the first: 1.5e-7 gives "15" and -7. The float layouts
// of all the error texts are built on it.
struct DecimalDigits {
  std::string digits;
  int exp10 = 0;
};
DecimalDigits shortest_digits(double d);

// The float layout shared with the writer: shortest round-trip digits, "1.0",
// "1e16", "1.5e-7", "-0.0"; non-finite values as "NaN", "inf", "-inf".
std::string format_f64(double d);

// The line holding byte `index` of `text` (a line break belongs to the line it
// ends): its number from 0 and the offset of its first byte. Shared with the
// other text readers, which count their columns differently.
struct TextLine {
  std::uint64_t number = 0;
  std::size_t start = 0;
};
TextLine line_of(std::string_view text, std::size_t index);

// Whether `utf8` holds nothing but Unicode White_Space (the empty text
// included): what is left once such space is trimmed from both ends is
// empty. Bytes that are not valid UTF-8 are not space.
bool is_blank(std::string_view utf8);

// A decimal unsigned integer with one optional leading "+" and nothing else,
// at most `max`; nothing when the text is not one or the value is larger.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max = UINT64_MAX);

}  // namespace sorv::base
