/*
 * Cuts a stream of bytes into CSV records and decides whether a cell reads as an integer or a
 * real. next() runs a state machine over one block of input and calls fill() for another when the
 * block is used up. The state, the line count and the field bytes are kept outside the block, so a
 * record may be split at any byte. A record's fields lie back to back in data_, with ends_ marking
 * where each stops. next() clears both, so a view from field() must not be kept past the following
 * call.
 */
#include "data/csv.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/sys_error.hpp"

#include <locale.h>
#include <stdlib.h>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace sorv::data {

namespace {

constexpr bool is_break(char c) { return c == '\n' || c == '\r'; }

// Indexed by the byte as unsigned char: a plain char may be signed, and a byte from 0x80 up would
// then give a negative index. The double quote is not a stop, because inside an unquoted field it
// is data.
struct StopTable {
  bool stop[256] = {};
  constexpr StopTable() {
    stop[static_cast<unsigned char>(',')] = true;
    stop[static_cast<unsigned char>('\n')] = true;
    stop[static_cast<unsigned char>('\r')] = true;
  }
};
constexpr StopTable kUnquotedStops;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The block holds at least three bytes whatever size is asked for, since the first fill must fit a
// whole byte-order mark.
CsvReader::CsvReader(ReadBytes read, std::size_t block_size)
    : read_(std::move(read)), block_(std::max<std::size_t>(block_size, 3)) {}

// Replaces the block, so it may be called only when pos_ has reached len_. False means the end or
// a failed read, and read_error_ tells which.
bool CsvReader::fill() {
  if (eof_) return false;
  // Must come before len_ is reset: it moves the block's start past the old bytes, so that offset_
  // + pos_ stays an offset into the whole input.
  offset_ += len_;
  pos_ = 0;
  len_ = 0;
  // The first fill gathers at least three bytes (where there are that many),
  // so a byte-order mark is seen whole even after short reads.
  const std::size_t want = started_ ? 1 : 3;
  while (len_ < want) {
    auto got = read_(block_.data() + len_, block_.size() - len_);
    if (!got) {
      read_error_ = got.error();
      eof_ = true;
      return false;
    }
    // Bytes gathered before the end still count: for the input "a" this call returns true with
    // len_ 1, and the next one returns false.
    if (*got == 0) {
      eof_ = true;
      break;
    }
    len_ += *got;
  }
  if (!started_) {
    started_ = true;
    if (len_ >= 3 && std::memcmp(block_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    // The first block was empty or held just the mark. started_ is already set, so the second call
    // wants one byte and cannot come back here.
    if (pos_ == len_) return fill();
  }
  return pos_ < len_;
}

std::expected<bool, std::string> CsvReader::next() {
  data_.clear();
  ends_.clear();
  // Skip the line breaks before a record: empty lines hold no record.
  for (;;) {
    if (pos_ == len_ && !fill()) {
      if (read_error_) return std::unexpected(platform::os_error_text(read_error_));
      return false;
    }
    const char c = block_[pos_];
    if (!is_break(c)) break;
    // Only a line feed counts. A record ended by the CR of a CRLF leaves the LF to be skipped and
    // counted here, so the pair is one line.
    if (c == '\n') ++line_;
    ++pos_;
  }
  // Taken before the first byte is consumed, so it points at the opening quote of a quoted field.
  // A dropped byte-order mark still counts: the record after it starts at byte 3.
  position_ = {records_++, line_, offset_ + pos_};

  enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted };
  State state = State::FieldStart;
  for (;;) {
    if (pos_ == len_ && !fill()) {
      if (read_error_) return std::unexpected(platform::os_error_text(read_error_));
      // The end of input closes the field in whatever state it is, even an empty one: "a," gives
      // "a" and "".
      end_field();
      return true;
    }
    switch (state) {
      case State::FieldStart: {
        const char c = block_[pos_++];
        if (c == '"') {
          state = State::Quoted;
        } else if (c == ',') {
          end_field();
        } else if (is_break(c)) {
          if (c == '\n') ++line_;
          // Leading breaks were skipped above, so this break follows a comma and the record ends
          // in an empty field.
          end_field();
          return true;
        } else {
          data_.push_back(c);
          state = State::Unquoted;
        }
        break;
      }
      case State::Unquoted: {
        std::size_t end = pos_;
        while (end < len_ && !kUnquotedStops.stop[static_cast<unsigned char>(block_[end])]) ++end;
        data_.append(block_.data() + pos_, end - pos_);
        pos_ = end;
        // The block ended inside the field. The state stays Unquoted, and the next block's bytes
        // are appended to the same field.
        if (pos_ == len_) break;
        const char c = block_[pos_++];
        end_field();
        if (c == ',') {
          state = State::FieldStart;
        } else {
          if (c == '\n') ++line_;
          return true;
        }
        break;
      }
      case State::Quoted: {
        const char* begin = block_.data() + pos_;
        const auto* quote = static_cast<const char*>(std::memchr(begin, '"', len_ - pos_));
        const std::size_t run = quote ? static_cast<std::size_t>(quote - begin) : len_ - pos_;
        data_.append(begin, run);
        line_ += static_cast<std::uint64_t>(std::count(begin, begin + run, '\n'));
        pos_ += run;
        if (quote) {
          ++pos_;
          // Whether this quote closes the field depends on the next byte, which may lie in the
          // next block, hence a state of its own and not a look ahead.
          state = State::QuoteInQuoted;
        }
        break;
      }
      case State::QuoteInQuoted: {
        const char c = block_[pos_++];
        if (c == '"') {
          data_.push_back('"');
          state = State::Quoted;
        } else if (c == ',') {
          end_field();
          state = State::FieldStart;
        } else if (is_break(c)) {
          if (c == '\n') ++line_;
          end_field();
          return true;
        } else {
          data_.push_back(c);
          // From here on a quote is plain data: "ab"c"d reads abc"d.
          state = State::Unquoted;
        }
        break;
      }
    }
  }
}

std::expected<void, std::string> CsvReader::check_utf8() const {
  // Most records are ASCII throughout: one pass over their bytes settles it.
  if (std::all_of(data_.begin(), data_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return {};
  // Checked field by field, as data_ has no separators: a field ending in C3 followed by one
  // starting with A9 would pass as one valid character.
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    auto checked = base::check_utf8(field(i));
    if (checked) continue;
    const std::string at = std::to_string(i);
    return std::unexpected("CSV parse error: record " + std::to_string(position_.index) + " (line " +
                           std::to_string(position_.line) + ", field: " + at +
                           ", byte: " + std::to_string(position_.byte) + "): invalid utf-8: invalid UTF-8 in field " +
                           at + " near byte index " + std::to_string(checked.error().valid_up_to));
  }
  return {};
}

std::string field_count_text(const RecordPosition& at, std::size_t found, std::size_t expected) {
  return "CSV error: record " + std::to_string(at.index) + " (line: " + std::to_string(at.line) +
         ", byte: " + std::to_string(at.byte) + "): found record with " + std::to_string(found) +
         " fields, but the previous record has " + std::to_string(expected) + " fields";
}

std::optional<std::int64_t> parse_integer(std::string_view cell) {
  std::string_view digits = cell;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Accumulated as the magnitude, which for the most negative value is one
  // past the largest positive one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + d <= limit without computing it, as the product could wrap. For a
    // positive cell at 922337203685477580, a 7 gives a bound of 922337203685477580 and passes; an
    // 8 gives 922337203685477579 and is refused.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Negated while unsigned, because the magnitude 2^63 has no positive signed form; it wraps to
  // itself and converts to the most negative value.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

namespace {

// The real-literal grammar; on success `body` is the text after the sign.
bool real_grammar(std::string_view cell, std::string_view& body, bool& negative, bool& word) {
  body = cell;
  negative = false;
  word = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::ascii_iequals(body, "inf") || base::ascii_iequals(body, "infinity") || base::ascii_iequals(body, "nan")) {
    word = true;
    return true;
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "1." and ".5" pass while "." and
  // "e5" stop here.
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == exp_start) return false;
  }
  return i == body.size();
}

}  // namespace

bool is_real_literal(std::string_view cell) {
  std::string_view body;
  bool negative, word;
  return real_grammar(cell, body, negative, word);
}

std::optional<double> parse_real(std::string_view cell) {
  std::string_view body;
  bool negative, word;
  if (!real_grammar(cell, body, negative, word)) return std::nullopt;
  if (word) {
    const double value = base::ascii_iequals(body, "nan") ? std::numeric_limits<double>::quiet_NaN()
                                                          : std::numeric_limits<double>::infinity();
    return negative ? -value : value;
  }
  double value = 0;
  // from_chars takes no leading plus, so it is given the text after the sign, and the sign is
  // applied to the result at the end.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Past the range of a double, or subnormal: from_chars gives no value, so
    // strtod in the C locale rounds it (to an infinity, a subnormal or zero).
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // strtod_l needs a terminating NUL, which a view into a record does not have.
    const std::string copy(body);
    value = strtod_l(copy.c_str(), nullptr, c_locale);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace sorv::data
