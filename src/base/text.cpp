/*
 * Turns strings and numbers into the fragments that error messages are built from, and holds small
 * scanners for lines, blanks and decimals. There are two separate escapers: debug_quoted copies
 * non-ASCII text except where a range table marks it, while repr_escaped writes every decoded
 * character outside printable ASCII as an escape. Floats pass through shortest_digits, after which
 * format_f64 only decides where the point goes. The functions share no mutable state, so they can
 * be called in any order.
 */
#include "base/text.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <system_error>

namespace sorv::base {

namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

// The search in escaped() needs these ranges sorted by `lo` and not overlapping; both ends are
// inclusive.
constexpr Range kEscaped[] = {
#include "base/debug_escape_table.inc"
};

bool escaped(char32_t cp) {
  // Finds the first range starting after `cp`; only the range before it can hold `cp`, and there
  // is none when the search stops at the beginning.
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  return it != std::begin(kEscaped) && cp <= std::prev(it)->hi;
}

void append_unicode_escape(std::string& out, char32_t cp) {
  // Eight hex digits hold any 32-bit value, so to_chars cannot run out of room.
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

// Decodes one UTF-8 sequence at s[i]; the caller's text is valid UTF-8, but a
// stray byte is still taken as one (replacement) character rather than read
// past.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // Bytes below 0xC2 are continuations or leads of overlong forms, and none above 0xF4 starts a
  // character; a sequence running past the end is refused here too, before its bytes are read.
  if (b0 < 0xC2 || b0 > 0xF4 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. C3 A9 gives 3,
  // then 3 << 6 | 0x29 = 0xE9.
  char32_t cp = b0 & (0x3F >> (len - 1));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::string unexpected_unsigned(std::uint64_t n) { return "integer `" + std::to_string(n) + "`"; }

std::string unexpected_signed(std::int64_t n) { return "integer `" + std::to_string(n) + "`"; }

std::string unexpected_float(double d) { return "floating point `" + format_f64(d) + "`"; }

std::string unexpected_string(std::string_view s) { return "string " + debug_quoted(s); }

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII has to be handled here, because decode() knows only sequences of two bytes or more and
    // would return the replacement character.
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_unicode_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = decode(s, i);
    if (escaped(cp)) {
      append_unicode_escape(out, cp);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string repr_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + len > s.size()) len = 1;
    std::uint32_t cp = len == 1 ? lead : lead & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    i += len;
    // The choice is made on the decoded value, not the bytes, so a quote spelled as the overlong
    // C0 A7 is still escaped.
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp >= 0x20 && cp <= 0x7E) out += static_cast<char>(cp);
        else append_unicode_escape(out, cp);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

DecimalDigits shortest_digits(double d) {
  // From to_chars' "d.ddde±x" of the magnitude.
  char buf[40];
  // Without a precision argument to_chars writes the fewest digits that read back exactly, at most
  // 17, so the buffer has room to spare.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  DecimalDigits out;
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign, though it does take a minus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), out.exp10);
  return out;
}

std::string format_f64(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Negative zero compares equal to 0, so only the sign bit tells the two apart.
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

  std::string out = std::signbit(d) ? "-" : "";
  const auto [digits, exp10] = shortest_digits(d);

  // value = digits * 10^k; kk is the position of the decimal point.
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);
  const int kk = length + k;
  // Whole numbers: 1500 has digits "15", k = 2 and kk = 4, giving "1500.0". 1e16 has kk = 17 and
  // so takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has "125" and kk = 2.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00015 has kk = -3, so three zeros precede "15". 1e-6 has kk = -5 and
    // takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

TextLine line_of(std::string_view text, std::size_t index) {
  const std::string_view head = text.substr(0, index);
  const std::size_t newline = head.rfind('\n');
  const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto breaks = std::count(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(start), '\n');
  return {static_cast<std::uint64_t>(breaks), start};
}

bool is_blank(std::string_view utf8) { return check_utf8(utf8).has_value() && trim_white_space(utf8).empty(); }

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  // A lone "+" is then empty and refused, and a second "+" fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > max without overflowing; comparing `digit` first keeps max -
    // digit from wrapping. With max 255 and value 25, digit 5 passes (250 / 10 = 25) and 6 is
    // refused (249 / 10 = 24).
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace sorv::base
