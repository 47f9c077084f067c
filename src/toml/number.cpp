/*
 * Checks number literals against the grammar and turns them into values. The two literal checks
 * walk the text with small helpers that share a position: each helper moves it past what it took,
 * and a literal passes when the position reaches the end. Decoding repeats the matching check
 * first, so the arithmetic after it may assume well-formed digits and underscores. Text outside
 * the grammar fails as Syntax, while a well-formed number that is too large gets an overflow kind
 * of its own.
 */
#include "toml/number.hpp"

#include "base/utf8.hpp"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace sorv::toml {
namespace {

constexpr unsigned __int128 kU128Max = ~static_cast<unsigned __int128>(0);
constexpr unsigned __int128 kI128Max = kU128Max >> 1;
constexpr unsigned __int128 kU64Max = UINT64_MAX;
constexpr unsigned __int128 kI64Max = INT64_MAX;

// A negative result means no digit of this radix. With radix 8, '9' gives 9, fails the comparison
// and becomes -1.
int digit_value(char c, int radix) {
  const int v = base::hex_value(c);
  return v < radix ? v : -1;
}

// A run of `radix` digits with single underscores between digits, from `pos`;
// true when at least one digit was taken and no underscore dangles.
bool digit_run(std::string_view s, std::size_t& pos, int radix) {
  if (pos >= s.size() || digit_value(s[pos], radix) < 0) return false;
  ++pos;
  while (pos < s.size()) {
    if (s[pos] == '_') {
      // The byte after the underscore must be a digit, which refuses both "1_" and "1__0".
      if (pos + 1 >= s.size() || digit_value(s[pos + 1], radix) < 0) return false;
      pos += 2;
    } else if (digit_value(s[pos], radix) >= 0) {
      ++pos;
    } else {
      // Another character is no failure here: `pos` stays on it, and the caller decides whether it
      // may follow.
      break;
    }
  }
  return true;
}

// A signed text such as "+0x1F" does not start with '0', so it counts as decimal; the digit run
// then stops at 'x' and the literal is refused.
int radix_of(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0') {
    if (s[1] == 'x') return 16;
    if (s[1] == 'o') return 8;
    if (s[1] == 'b') return 2;
  }
  return 10;
}

bool is_special_float(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s == "inf" || s == "nan";
}

// Decimal integer part with optional sign: no leading zero unless it is "0".
bool decimal_int_part(std::string_view s, std::size_t& pos) {
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  const std::size_t first = pos;
  if (!digit_run(s, pos, 10)) return false;
  // The length includes underscores, so "0_1" is refused just like "01", while "-0" passes.
  return !(s[first] == '0' && pos - first > 1);
}

// Made on the first call and kept for the life of the process, so decoding many floats builds one
// locale.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

bool is_integer_literal(std::string_view s) {
  std::size_t pos = 0;
  const int radix = radix_of(s);
  if (radix != 10) {
    pos = 2;
    return digit_run(s, pos, radix) && pos == s.size();
  }
  return decimal_int_part(s, pos) && pos == s.size();
}

// Plain "12" is refused for lack of a fraction or exponent, and "1." for lack of a digit after the
// point. The exponent uses the bare digit run, so leading zeros as in "1e06" are fine.
bool is_float_literal(std::string_view s) {
  if (is_special_float(s)) return true;
  std::size_t pos = 0;
  if (!decimal_int_part(s, pos)) return false;
  bool fraction_or_exponent = false;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!digit_run(s, pos, 10)) return false;
    fraction_or_exponent = true;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (!digit_run(s, pos, 10)) return false;
    fraction_or_exponent = true;
  }
  return fraction_or_exponent && pos == s.size();
}

std::string Integer::to_string() const {
  std::string digits;
  unsigned __int128 m = magnitude;
  // The body runs at least once, so zero gives "0" rather than an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return negative ? "-" + digits : digits;
}

std::expected<Integer, Error> decode_integer(std::string_view literal, Span span) {
  if (!is_integer_literal(literal)) return std::unexpected(Error{ErrorKind::Syntax, "invalid integer", span});
  Integer out;
  std::string_view s = literal;
  const int radix = radix_of(s);
  if (radix != 10) {
    s.remove_prefix(2);
  } else if (s[0] == '+' || s[0] == '-') {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool overflow = false;
  for (char c : s) {
    if (c == '_') continue;
    const auto d = static_cast<unsigned>(digit_value(c, radix));
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With a limit of 255
    // and radix 10, 25 followed by 5 passes because (255 - 5) / 10 is 25, but 25 followed by 6
    // stops because (255 - 6) / 10 is 24.
    if (out.magnitude > (kU128Max - d) / static_cast<unsigned>(radix)) {
      overflow = true;
      break;
    }
    out.magnitude = out.magnitude * static_cast<unsigned>(radix) + d;
  }
  // "-0" thus compares equal to "0" and prints without a sign.
  if (out.magnitude == 0) out.negative = false;
  if (!overflow) {
    if (out.negative) {
      // Two's complement reaches one further below zero: -9223372036854775808 is still I64. A
      // negative too low for I128 falls through to the overflow error.
      if (out.magnitude <= kI64Max + 1) return out;  // width I64
      if (out.magnitude <= kI128Max + 1) {
        out.width = IntegerWidth::I128;
        return out;
      }
    } else {
      out.width = out.magnitude <= kI64Max    ? IntegerWidth::I64
                  : out.magnitude <= kU64Max  ? IntegerWidth::U64
                  : out.magnitude <= kI128Max ? IntegerWidth::I128
                                              : IntegerWidth::U128;
      return out;
    }
  }
  return std::unexpected(Error{ErrorKind::IntegerOverflow, "integer number overflowed", span});
}

std::expected<double, Error> decode_float(std::string_view literal, Span span) {
  if (!is_float_literal(literal)) {
    return std::unexpected(Error{ErrorKind::Syntax, "invalid floating-point number", span});
  }
  std::string_view body = literal;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // Spelled infinities return here, so an infinity found after the conversion can only mean
  // overflow.
  if (body == "inf") return negative ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return negative ? -std::nan("") : std::nan("");
  std::string clean;
  // strtod stops at an underscore and would read "1_000.5" as 1, so the underscores are dropped
  // first.
  clean.reserve(literal.size());
  for (char c : literal)
    if (c != '_') clean += c;
  // The C locale pins '.' as the decimal point whatever the process set.
  const double value = strtod_l(clean.c_str(), nullptr, c_locale());
  // "1e999" ends here. A value too small for a double is not an error and comes back as zero or a
  // tiny number.
  if (std::isinf(value)) {
    return std::unexpected(Error{ErrorKind::FloatOverflow, "floating-point number overflowed", span});
  }
  return value;
}

}  // namespace sorv::toml
