/*
 * Parses JSON text in place with a pull reader: the caller asks for the next value, element or
 * key, and one cursor, `pos_`, moves over the input. Open containers are tracked as flag bytes in
 * `frames_` up to `depth_`, and a key leaves `colon_pending_` set so that whatever reads the value
 * takes the colon first. Containers are opened by a begin call, stepped until the step call
 * reports the end, then closed by the matching end call. Strings come back as views, into the
 * input or into the shared `scratch_`. The generic value builder and the skipper are recursive
 * users of the same steps.
 */
#include <algorithm>
#include <charconv>
#include <climits>
#include <system_error>

#include "base/expected.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "json/plain_run.hpp"
#include "json/record.hpp"

namespace sorv::json {

namespace {

// JSON allows just these four as whitespace. `std::isspace` would also take vertical tab and form
// feed, and depends on the locale.
constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Flag bits of one `frames_` entry. A set bit marks an object and a clear one an array.
constexpr std::uint8_t kObjectFrame = 1;
// Set when a container is opened and cleared by its first element or key, which is the one that
// needs no comma before it.
constexpr std::uint8_t kFirstMember = 2;

// The index of the first equal name, or `names.size()` when there is none, so callers must test
// for that before using the result as an index.
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

}  // namespace

std::string Error::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The column is the number of bytes on the line before `index`, not characters. With `index` just
// past a byte, that is the byte's own column counted from 1.
Reader::Position Reader::position_of(std::size_t index) const {
  const base::TextLine line = base::line_of(in_, index);
  return {line.number + 1, index - line.start};
}

// Names the last byte consumed. Use it when the offending byte has already been stepped over.
Reader::Position Reader::position() const { return position_of(pos_); }

// Names the next byte, still unread. In `[1 2]` the `2` is found with `pos_` at 3, which gives
// column 4, its place counted from 1. The clamp keeps the index inside the text when the input has
// run out.
Reader::Position Reader::peek_position() const { return position_of(std::min(in_.size(), pos_ + 1)); }

// For well-formed JSON that does not fit what the caller wanted. Malformed and truncated text go
// through `syntax` and `eof`, which set other categories.
Error Reader::error(std::string message) const {
  const Position p = position();
  return {Error::Category::kData, std::move(message), p.line, p.column};
}

Error Reader::peek_error(std::string message) const {
  const Position p = peek_position();
  return {Error::Category::kData, std::move(message), p.line, p.column};
}

// `at_peek` must be true when the offending byte is still unread and false when it has just been
// consumed; otherwise the column is off by one.
Error Reader::syntax(std::string message, bool at_peek) const {
  const Position p = at_peek ? peek_position() : position();
  return {Error::Category::kSyntax, std::move(message), p.line, p.column};
}

Error Reader::eof(std::string message, bool at_peek) const {
  const Position p = at_peek ? peek_position() : position();
  return {Error::Category::kEof, std::move(message), p.line, p.column};
}

// Moves the cursor as well as building the error. In `[1, 2]`, refused after the `1`, it steps
// over the comma and the space and reports column 4. If the container closes here, its frame is
// popped too. In an object a comma is left alone. With no container open the error carries no
// position.
Error Reader::fail(std::string message) {
  if (depth_ == 0) return Error::unpositioned(std::move(message));
  // A typed reader's refusal surfaces only once its container has been run to
  // its end as far as that is well-formed, so that is where it is placed.
  const bool object = frames_[depth_ - 1] & kObjectFrame;
  skip_whitespace();
  if (!at_end()) {
    const char c = in_[pos_];
    if (c == (object ? '}' : ']')) {
      ++pos_;
      --depth_;
    } else if (!object && c == ',') {
      ++pos_;
      skip_whitespace();
    }
  }
  return error(std::move(message));
}

void Reader::skip_whitespace() {
  while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
}

// Does nothing unless a key was just read, so each value reader can call it first without knowing
// whether it is inside an object. A second call for the same value is harmless because the flag is
// cleared at once.
std::expected<void, Error> Reader::take_colon() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing an object", true));
  if (in_[pos_] != ':') return std::unexpected(syntax("expected `:`", true));
  ++pos_;
  return {};
}

// Expects `pos_` on the opening bracket, which it consumes. At most `kMaxDepth - 1` containers can
// be open, which keeps the write to `frames_` in bounds and limits the recursion of `read_value`
// and `skip_value`. The limit is tested before the bracket is consumed, hence the peek position.
std::expected<void, Error> Reader::enter(bool object) {
  if (depth_ + 1 >= kMaxDepth) return std::unexpected(syntax("recursion limit exceeded", true));
  ++pos_;
  frames_[depth_++] = static_cast<std::uint8_t>((object ? kObjectFrame : 0) | kFirstMember);
  return {};
}

// Decides from the first byte alone and leaves it unread. `nope` therefore counts as null here,
// and it is `parse_ident` that later rejects it.
std::expected<Reader::Kind, Error> Reader::peek_kind() {
  SORV_TRY(take_colon());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
  switch (in_[pos_]) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default:
      if (in_[pos_] == '-' || is_digit(in_[pos_])) return Kind::kNumber;
      return std::unexpected(syntax("expected value", true));
  }
}

// Builds the error for a value of the wrong type, reading a scalar to name it in the message. That
// puts the position after the scalar, and a malformed one gives its own syntax error instead.
// Arrays and objects are named by their opening bracket, which stays unread.
Error Reader::invalid_type(std::string_view expected) {
  if (auto colon = take_colon(); !colon) return colon.error();
  skip_whitespace();
  if (at_end()) return eof("EOF while parsing a value", true);
  std::string found;
  const char c = in_[pos_];
  if (c == 'n' || c == 't' || c == 'f') {
    ++pos_;
    auto ident = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    if (!ident) return ident.error();
    found = c == 'n' ? std::string(base::kUnexpectedNull) : base::unexpected_bool(c == 't');
  } else if (c == '-' || is_digit(c)) {
    auto n = parse_number();
    if (!n) return n.error();
    switch (n->form) {
      case Number::Form::kU64: found = base::unexpected_unsigned(n->u); break;
      case Number::Form::kI64: found = base::unexpected_signed(n->i); break;
      case Number::Form::kF64: found = base::unexpected_float(n->f); break;
    }
  } else if (c == '"') {
    ++pos_;
    auto s = parse_string();
    if (!s) return s.error();
    found = base::unexpected_string(*s);
  } else if (c == '[') {
    found = base::kUnexpectedSequence;
  } else if (c == '{') {
    found = base::kUnexpectedMap;
  } else {
    return syntax("expected value", true);
  }
  return error(base::invalid_type(found, expected));
}

// Matches a literal whose first letter the caller has already consumed. The byte that differs is
// consumed before the comparison, so `position` points at it. What follows the literal is not
// examined here: whoever reads next meets it.
std::expected<void, Error> Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (at_end()) return std::unexpected(eof("EOF while parsing a value", false));
    if (in_[pos_++] != want) return std::unexpected(syntax("expected ident", false));
  }
  return {};
}

// Expects `pos_` on a `-` or a digit. Checks the grammar by hand, then yields the narrowest form:
// unsigned for non-negative integers, signed for negative ones, double for the rest. Integers that
// fit neither 64-bit form become doubles rather than errors.
std::expected<Reader::Number, Error> Reader::parse_number() {
  const std::size_t start = pos_;
  const bool negative = in_[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", false));

  std::uint64_t significand = 0;
  bool overflow = false;      // the integer part does not fit u64
  bool nonzero = false;       // some mantissa digit is not 0
  std::int64_t int_digits = 0;
  std::int64_t frac_zeros = 0;  // fraction zeros before its first other digit
  const char first = in_[pos_++];
  if (first == '0') {
    // JSON forbids leading zeros: `0` and `0.5` pass, `01` does not.
    if (!at_end() && is_digit(in_[pos_])) return std::unexpected(syntax("invalid number", true));
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    nonzero = true;
    int_digits = 1;
    while (!at_end() && is_digit(in_[pos_])) {
      const auto d = static_cast<std::uint64_t>(in_[pos_] - '0');
      // Tests before multiplying so that the sum cannot wrap. For a significand of
      // 1844674407370955161 the digit 5 still fits and gives `UINT64_MAX`, while 6 sets
      // `overflow`. The remaining digits are still scanned and counted.
      if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      ++int_digits;
      ++pos_;
    }
  } else {
    return std::unexpected(syntax("invalid number", false));
  }

  bool is_float = false;
  if (!at_end() && in_[pos_] == '.') {
    ++pos_;
    std::size_t fraction_digits = 0;
    while (!at_end() && is_digit(in_[pos_])) {
      if (in_[pos_] != '0') {
        nonzero = true;
      } else if (!nonzero) {
        // Only zeros ahead of the first nonzero digit count, so 0.001 gives 2 and 1.001 gives 0.
        ++frac_zeros;
      }
      ++pos_;
      ++fraction_digits;
    }
    // A point needs at least one digit after it, so `1.` and `1.e5` are refused.
    if (fraction_digits == 0) {
      if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
      return std::unexpected(syntax("invalid number", true));
    }
    is_float = true;
  }

  std::int64_t exponent = 0;
  if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    bool positive_exp = true;
    if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) {
      positive_exp = in_[pos_] == '+';
      ++pos_;
    }
    if (at_end()) return std::unexpected(eof("EOF while parsing a value", false));
    const char e0 = in_[pos_++];
    if (!is_digit(e0)) return std::unexpected(syntax("invalid number", false));
    std::int32_t exp = e0 - '0';
    while (!at_end() && is_digit(in_[pos_])) {
      const int d = in_[pos_++] - '0';
      // Catches the overflow before it happens: 214748364 followed by 7 makes 2147483647 and
      // passes, while a following 8 lands here.
      if (exp >= INT32_MAX / 10 && (exp > INT32_MAX / 10 || d > INT32_MAX % 10)) {
        // An exponent past i32: too large unless the number is 0 or tiny.
        if (nonzero && positive_exp) return std::unexpected(syntax("number out of range", false));
        while (!at_end() && is_digit(in_[pos_])) ++pos_;
        return Number{Number::Form::kF64, 0, 0, negative ? -0.0 : 0.0};
      }
      exp = exp * 10 + d;
    }
    exponent = positive_exp ? exp : -static_cast<std::int64_t>(exp);
    is_float = true;
  }

  if (!is_float && !overflow) {
    if (!negative) return Number{Number::Form::kU64, significand, 0, 0};
    // An integer cannot hold negative zero, so `-0` becomes a double to keep its sign. The integer
    // readers then refuse it as a float.
    if (significand == 0) return Number{Number::Form::kF64, 0, 0, -0.0};
    // The extra 1 admits -9223372036854775808, whose magnitude is one more than `INT64_MAX`.
    // Negating in unsigned arithmetic avoids signed overflow for that value. The signed form is
    // thus used for negative numbers only, which `read_unsigned` relies on.
    if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      return Number{Number::Form::kI64, 0, static_cast<std::int64_t>(0 - significand), 0};
    }
  }

  double value = 0;
  const char* begin = in_.data() + start;
  const char* end = in_.data() + pos_;
  // Converts the whole token again from its text, sign included, since the digits gathered above
  // may have overflowed and leave out the fraction. `from_chars` ignores the locale.
  const auto result = std::from_chars(begin, end, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range is either past the largest double or below the smallest;
    // the place of the first significant digit tells which.
    const std::int64_t magnitude = (int_digits > 0 ? int_digits : -frac_zeros) + exponent;
    if (magnitude > 0) return std::unexpected(syntax("number out of range", false));
    value = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc() || result.ptr != end) {
    return std::unexpected(syntax("invalid number", false));
  }
  return Number{Number::Form::kF64, 0, 0, value};
}

std::expected<std::uint16_t, Error> Reader::parse_hex4() {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return std::unexpected(eof("EOF while parsing a string", false));
  }
  int n = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int v = base::hex_value(in_[pos_ + k]);
    // A bad digit does not stop the loop, so all four bytes are consumed before the error is
    // placed. The mask below keeps `n` within 16 bits even when `v` is negative.
    ok = ok && v >= 0;
    n = (n << 4) | (v & 0xF);
  }
  pos_ += 4;
  if (!ok) return std::unexpected(syntax("invalid escape", false));
  return static_cast<std::uint16_t>(n);
}

// Expects `pos_` just past the backslash and appends the decoded character to `scratch_`. The
// plain run before the escape must already be there, or the output would be out of order.
std::expected<void, Error> Reader::parse_escape() {
  if (at_end()) return std::unexpected(eof("EOF while parsing a string", false));
  switch (in_[pos_++]) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(syntax("invalid escape", false));
  }
  const std::uint16_t n1 = SORV_TRY(parse_hex4());
  // A trailing surrogate cannot come first. With that range gone, any value outside 0xD800 to
  // 0xDBFF is a whole character by itself.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(syntax("lone leading surrogate in hex escape", false));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    base::append_utf8(scratch_, n1);
    return {};
  }
  // A leading surrogate must be followed at once by the escape of a trailing one.
  for (char want : {'\\', 'u'}) {
    if (at_end()) return std::unexpected(eof("EOF while parsing a string", false));
    if (in_[pos_++] != want) return std::unexpected(syntax("unexpected end of hex escape", false));
  }
  const std::uint16_t n2 = SORV_TRY(parse_hex4());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(syntax("lone leading surrogate in hex escape", false));
  base::append_utf8(scratch_, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
  return {};
}

// Expects `pos_` just past the opening quote and consumes the closing one. Without escapes the
// result is a view into the input and nothing is copied. With escapes it is a view into
// `scratch_`, which the next call clears, so a caller that reads on must copy the text first.
std::expected<std::string_view, Error> Reader::parse_string() {
  std::size_t run_start = pos_;
  bool copied = false;
  // Escapes decode to whole characters, so only raw bytes above ASCII call for
  // the UTF-8 check at the end.
  std::uint64_t raw_bits = 0;
  scratch_.clear();
  for (;;) {
    // Eight bytes at a time while none of them ends the run; the byte loop
    // then finds the exact place.
    while (in_.size() - pos_ >= 8) {
      const std::uint64_t word = detail::word_at(in_, pos_);
      if (detail::word_ends_plain_run(word)) break;
      raw_bits |= word;
      pos_ += 8;
    }
    while (pos_ < in_.size()) {
      const auto b = static_cast<unsigned char>(in_[pos_]);
      if (detail::ends_plain_run(b)) break;
      raw_bits |= b;
      ++pos_;
    }
    if (at_end()) return std::unexpected(eof("EOF while parsing a string", false));
    const char c = in_[pos_];
    if (c == '"') {
      // The last run, from the opening quote or the latest escape up to the closing quote. It is
      // the whole string if nothing was copied, else the tail still missing from `scratch_`.
      std::string_view out = in_.substr(run_start, pos_ - run_start);
      if (copied) {
        scratch_.append(out);
        out = scratch_;
      }
      ++pos_;
      // The mask picks the high bit of every byte, so pure ASCII skips the check. Checking the
      // assembled text also catches a multi-byte sequence broken up by an escape.
      if ((raw_bits & 0x8080808080808080u) != 0 && !base::check_utf8(out))
        return std::unexpected(syntax("invalid unicode code point", false));
      return out;
    }
    if (c == '\\') {
      scratch_.append(in_.substr(run_start, pos_ - run_start));
      copied = true;
      ++pos_;
      SORV_TRY(parse_escape());
      // The next run starts after the escape, whose raw bytes must not be copied along with it.
      run_start = pos_;
      continue;
    }
    // Consumes the control character so that the error position names it.
    ++pos_;
    return std::unexpected(syntax("control character (\\u0000-\\u001F) found while parsing a string", false));
  }
}

// On success the array is open and the caller goes on with `next_element`, then `end_array`. Any
// other value is turned into a type error by `invalid_type`.
std::expected<void, Error> Reader::begin_array(std::string_view expected) {
  SORV_TRY(take_colon());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
  if (in_[pos_] != '[') return std::unexpected(invalid_type(expected));
  return enter(false);
}

// True means an element is there and must be read before the next call. False means the closing
// bracket was reached but left unread, for `end_array` to consume.
std::expected<bool, Error> Reader::next_element() {
  if (depth_ == 0 || (frames_[depth_ - 1] & kObjectFrame)) {
    return std::unexpected(error("next_element outside an array"));
  }
  std::uint8_t& frame = frames_[depth_ - 1];
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a list", true));
  const char c = in_[pos_];
  if (c == ']') return false;
  // No comma is looked for before the first element. In `[,1]` this returns true, and the value
  // reader then rejects the comma.
  if (frame & kFirstMember) {
    frame &= static_cast<std::uint8_t>(~kFirstMember);
    return true;
  }
  if (c != ',') return std::unexpected(syntax("expected `,` or `]`", true));
  ++pos_;
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
  // After a comma another element is due, so `[1,]` is refused here instead of ending the array
  // normally.
  if (in_[pos_] == ']') return std::unexpected(syntax("trailing comma", true));
  return true;
}

// Consumes the bracket and pops the frame. It does not skip elements: a caller that stops early
// gets an error unless it first runs `skip_rest_of_array`.
std::expected<void, Error> Reader::end_array() {
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a list", true));
  const char c = in_[pos_];
  if (c == ']') {
    ++pos_;
    if (depth_ > 0) --depth_;
    return {};
  }
  if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (!at_end() && in_[pos_] == ']') return std::unexpected(syntax("trailing comma", true));
  }
  return std::unexpected(syntax("trailing characters", true));
}

std::expected<void, Error> Reader::begin_object(std::string_view expected) {
  SORV_TRY(take_colon());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
  if (in_[pos_] != '{') return std::unexpected(invalid_type(expected));
  return enter(true);
}

// Returns the key and leaves its colon pending, or returns `nullopt` with the closing brace unread
// for `end_object`. The key may be a view into `scratch_`, so it must be used or copied before
// another string is read.
std::expected<std::optional<std::string_view>, Error> Reader::next_key() {
  if (depth_ == 0 || !(frames_[depth_ - 1] & kObjectFrame)) {
    return std::unexpected(error("next_key outside an object"));
  }
  // A colon still pending means the caller took the last key but not its value. Skipping it here
  // lets callers ignore unknown keys by simply asking for the next one.
  if (colon_pending_) SORV_TRY(skip_value());
  std::uint8_t& frame = frames_[depth_ - 1];
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing an object", true));
  char c = in_[pos_];
  if (c == '}') return std::nullopt;
  if (frame & kFirstMember) {
    frame &= static_cast<std::uint8_t>(~kFirstMember);
  } else if (c == ',') {
    ++pos_;
    skip_whitespace();
  } else {
    return std::unexpected(syntax("expected `,` or `}`", true));
  }
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
  c = in_[pos_];
  // Only a comma can lead here, since a brace in place of the first key has already returned
  // `nullopt`.
  if (c == '}') return std::unexpected(syntax("trailing comma", true));
  if (c != '"') return std::unexpected(syntax("key must be a string", true));
  ++pos_;
  const std::string_view key = SORV_TRY(parse_string());
  colon_pending_ = true;
  return key;
}

// An unread value of the last key is skipped, as in `next_key`, but further members are not.
// Callers should loop until `next_key` returns `nullopt`.
std::expected<void, Error> Reader::end_object() {
  if (colon_pending_) SORV_TRY(skip_value());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing an object", true));
  const char c = in_[pos_];
  if (c == '}') {
    ++pos_;
    if (depth_ > 0) --depth_;
    return {};
  }
  if (c == ',') return std::unexpected(syntax("trailing comma", true));
  return std::unexpected(syntax("trailing characters", true));
}

// The view has the same short life as that of `parse_string`.
std::expected<std::string_view, Error> Reader::read_string(std::string_view expected) {
  SORV_TRY(take_colon());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
  if (in_[pos_] != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string();
}

std::expected<bool, Error> Reader::read_bool(std::string_view expected) {
  SORV_TRY(take_colon());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
  const char c = in_[pos_];
  if (c != 't' && c != 'f') return std::unexpected(invalid_type(expected));
  ++pos_;
  SORV_TRY(parse_ident(c == 't' ? "rue" : "alse"));
  return c == 't';
}

std::expected<void, Error> Reader::read_null(std::string_view expected) {
  SORV_TRY(take_colon());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
  if (in_[pos_] != 'n') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_ident("ull");
}

std::expected<Reader::Number, Error> Reader::read_number(std::string_view expected) {
  SORV_TRY(take_colon());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
  const char c = in_[pos_];
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(expected));
  return parse_number();
}

// A negative number or one above `max` is an invalid value, while a float is an invalid type. The
// latter includes 1.0, `-0` and integers from 18446744073709551616 up, which `parse_number` yields
// as doubles.
std::expected<std::uint64_t, Error> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const Number n = SORV_TRY(read_number(expected));
  switch (n.form) {
    case Number::Form::kU64:
      if (n.u > max) return std::unexpected(error(base::invalid_value(base::unexpected_unsigned(n.u), expected)));
      return n.u;
    case Number::Form::kI64: return std::unexpected(error(base::invalid_value(base::unexpected_signed(n.i), expected)));
    case Number::Form::kF64: break;
  }
  return std::unexpected(error(base::invalid_type(base::unexpected_float(n.f), expected)));
}

std::expected<std::uint32_t, Error> Reader::read_u32() {
  // The limit passed in makes the narrowing cast lossless.
  return static_cast<std::uint32_t>(SORV_TRY(read_unsigned(UINT32_MAX, "u32")));
}

std::expected<std::int64_t, Error> Reader::read_i64(std::string_view expected) {
  const Number n = SORV_TRY(read_number(expected));
  switch (n.form) {
    case Number::Form::kU64:
      // Positive integers arrive unsigned, so those above `INT64_MAX` must be refused before the
      // cast, which would turn them negative.
      if (n.u > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::unexpected(error(base::invalid_value(base::unexpected_unsigned(n.u), expected)));
      }
      return static_cast<std::int64_t>(n.u);
    case Number::Form::kI64: return n.i;
    case Number::Form::kF64: break;
  }
  return std::unexpected(error(base::invalid_type(base::unexpected_float(n.f), expected)));
}

// Accepts every number form. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
std::expected<double, Error> Reader::read_f64(std::string_view expected) {
  const Number n = SORV_TRY(read_number(expected));
  switch (n.form) {
    case Number::Form::kU64: return static_cast<double>(n.u);
    case Number::Form::kI64: return static_cast<double>(n.i);
    case Number::Form::kF64: break;
  }
  return n.f;
}

// Builds the whole tree by recursion, with `enter` bounding the depth. The first error ends the
// parse and the partly built containers are dropped.
std::expected<Value, Error> Reader::read_value() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case Kind::kNull:
      ++pos_;
      SORV_TRY(parse_ident("ull"));
      return Value();
    case Kind::kBool: {
      const bool b = in_[pos_++] == 't';
      SORV_TRY(parse_ident(b ? "rue" : "alse"));
      return Value(b);
    }
    case Kind::kNumber: {
      auto n = parse_number();
      if (!n) return std::unexpected(std::move(n.error()));
      switch (n->form) {
        case Number::Form::kU64: return Value(n->u);
        case Number::Form::kI64: return Value(n->i);
        case Number::Form::kF64: return Value(n->f);
      }
      break;
    }
    case Kind::kString: {
      ++pos_;
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return Value(*s);
    }
    case Kind::kArray: {
      SORV_TRY(enter(false));
      Value::Array items;
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto item = read_value();
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      SORV_TRY(end_array());
      return Value(std::move(items));
    }
    case Kind::kObject: {
      SORV_TRY(enter(true));
      Value::Object members;
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        // The copy is needed because the key may lie in `scratch_`, which reading the member can
        // overwrite.
        std::string name(**key);
        auto member = read_value();
        if (!member) return member;
        // A repeated key replaces the earlier one: `{"a":1,"a":2}` gives 2.
        members.insert_or_assign(std::move(name), std::move(*member));
      }
      SORV_TRY(end_object());
      return Value(std::move(members));
    }
  }
  return Value();
}

// Walks a value by the same steps as `read_value` without building it. Skipped text is checked
// just as strictly, so a bad escape or an out-of-range number in an ignored member still fails. It
// also overwrites `scratch_`.
std::expected<void, Error> Reader::skip_value() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case Kind::kNull: ++pos_; return parse_ident("ull");
    case Kind::kBool: {
      const bool b = in_[pos_++] == 't';
      return parse_ident(b ? "rue" : "alse");
    }
    case Kind::kNumber: SORV_TRY(parse_number()); return {};
    case Kind::kString:
      ++pos_;
      SORV_TRY(parse_string());
      return {};
    case Kind::kArray:
      SORV_TRY(enter(false));
      for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        SORV_TRY(skip_value());
      }
      return end_array();
    case Kind::kObject:
      SORV_TRY(enter(true));
      for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        SORV_TRY(skip_value());
      }
      return end_object();
  }
  return {};
}

// Accepts a variant as `"name"` or as `{"name": null}` and returns its index in `names`.
std::expected<std::size_t, Error> Reader::read_variant(std::span<const std::string_view> names) {
  SORV_TRY(take_colon());
  skip_whitespace();
  if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
  const char c = in_[pos_];
  if (c != '"' && c != '{') return std::unexpected(syntax("expected value", true));
  if (c == '{') {
    // The object form is handled without a frame, so the depth limit of `enter` is applied by hand
    // and the closing brace is matched below.
    if (depth_ + 1 >= kMaxDepth) return std::unexpected(syntax("recursion limit exceeded", true));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(eof("EOF while parsing a value", true));
    if (in_[pos_] != '"') return std::unexpected(invalid_type("variant identifier"));
  }
  ++pos_;
  const std::string_view name = SORV_TRY(parse_string());
  const std::size_t index = find_name(names, name);
  if (index == names.size()) return std::unexpected(error(base::unknown_variant(name, names)));
  if (c == '{') {
    // Makes `read_null` take the colon after the name, as if the name had come from `next_key`.
    colon_pending_ = true;
    SORV_TRY(read_null("unit"));
    skip_whitespace();
    if (at_end()) return std::unexpected(eof("EOF while parsing an object", false));
    if (in_[pos_] != '}') return std::unexpected(syntax("expected value", false));
    ++pos_;
  }
  return index;
}

// Returns how many elements were skipped, not counting those read before. The closing bracket
// stays unread, so `end_array` must still follow.
std::expected<std::uint64_t, Error> Reader::skip_rest_of_array() {
  std::uint64_t count = 0;
  for (;;) {
    auto more = next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return count;
    SORV_TRY(skip_value());
    ++count;
  }
}

// Call it after the top-level value: only whitespace may remain, so `1 2` is refused at the `2`.
std::expected<void, Error> Reader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(syntax("trailing characters", true));
  return {};
}

std::expected<Value, Error> parse(std::string_view text) {
  return read_document(text, [](Reader& reader) { return reader.read_value(); });
}

// Collects the elements straight into a vector, without a `Value` around the array itself.
std::expected<std::vector<Value>, Error> parse_array(std::string_view text) {
  return read_document(text, [](Reader& reader) -> std::expected<std::vector<Value>, Error> {
    std::vector<Value> items;
    auto done = read_array(reader, [&]() -> std::expected<void, Error> {
      auto item = reader.read_value();
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return items;
  });
}

// Returns null both for a missing key and for a value that is not an object. The pointer refers to
// the member inside this value and must not outlive it.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

}  // namespace sorv::json
