/*
 * Reads and writes TOML date-times. The parsing helpers share a position in the text: each checks
 * its part there and, on success, moves the position past it. parse_datetime chains them as date,
 * separator, time and offset, and accepts the text only if nothing is left over. to_string goes
 * the other way and writes just the parts that are present.
 */
#include "toml/datetime.hpp"

#include <cstdio>

namespace sorv::toml {
namespace {

// Compares ASCII codes directly, so unlike std::isdigit it is well defined for negative char
// values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `n` digits at `text[pos]`.
bool digits(std::string_view text, std::size_t pos, std::size_t n, unsigned& out) {
  // Covers only the digits themselves, so callers test the length again before they read a
  // separator behind them.
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// `month` must be 1 to 12, as it indexes the table. The year 2000 is divisible by 400 and gives
// February 29 days; 1900 is divisible by 100 but not by 400 and gives 28.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

bool parse_date(std::string_view text, std::size_t& pos, Date& out) {
  unsigned y = 0, m = 0, d = 0;
  if (!digits(text, pos, 4, y) || pos + 4 >= text.size() || text[pos + 4] != '-') return false;
  if (!digits(text, pos + 5, 2, m) || pos + 7 >= text.size() || text[pos + 7] != '-') return false;
  if (!digits(text, pos + 8, 2, d)) return false;
  // The order matters: the month range is tested before days_in_month uses it as an index.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
  out = {static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
  pos += 10;
  return true;
}

bool parse_time(std::string_view text, std::size_t& pos, Time& out) {
  unsigned h = 0, m = 0, s = 0;
  if (!digits(text, pos, 2, h) || pos + 2 >= text.size() || text[pos + 2] != ':') return false;
  if (!digits(text, pos + 3, 2, m) || pos + 5 >= text.size() || text[pos + 5] != ':') return false;
  if (!digits(text, pos + 6, 2, s)) return false;
  if (h > 23 || m > 59 || s > 60) return false;
  pos += 8;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < text.size() && is_digit(text[pos])) {
      // Only nine digits are added up, so the value stays below 10^9 and fits 32 bits; further
      // digits are consumed and dropped.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return false;
    // Scales short fractions to nanoseconds: `.5` leaves 5 with n = 1, and eight multiplications
    // make 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  out = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(s), nanos};
  return true;
}

bool parse_offset(std::string_view text, std::size_t& pos, Offset& out) {
  if (pos >= text.size()) return false;
  const char c = text[pos];
  if (c == 'Z' || c == 'z') {
    // Kept apart from a written `+00:00`, which is stored as {false, 0}, compares unequal and is
    // printed differently.
    out = {true, 0};
    ++pos;
    return true;
  }
  if (c != '+' && c != '-') return false;
  unsigned h = 0, m = 0;
  if (!digits(text, pos + 1, 2, h) || pos + 3 >= text.size() || text[pos + 3] != ':') return false;
  if (!digits(text, pos + 4, 2, m) || h > 23 || m > 59) return false;
  const int minutes = static_cast<int>(h * 60 + m);
  // `-07:00` becomes -420. The largest magnitude is 23 * 60 + 59 = 1439, which fits 16 bits.
  out = {false, static_cast<std::int16_t>(c == '-' ? -minutes : minutes)};
  pos += 6;
  return true;
}

}  // namespace

// Relies on an offset coming only with both date and time. A value with neither part reports
// LocalTime.
DatetimeKind datetime_kind(const Datetime& value) {
  if (value.date && value.time) return value.offset ? DatetimeKind::OffsetDateTime : DatetimeKind::LocalDateTime;
  return value.date ? DatetimeKind::LocalDate : DatetimeKind::LocalTime;
}

std::optional<Datetime> parse_datetime(std::string_view text) {
  Datetime out;
  std::size_t pos = 0;
  // A colon at index 2 can only mean a time, since a date has a year digit there. This branch
  // takes no offset, so a time followed by `Z` is refused.
  if (text.size() > 2 && text[2] == ':') {
    Time t;
    if (!parse_time(text, pos, t) || pos != text.size()) return std::nullopt;
    out.time = t;
    return out;
  }
  Date d;
  if (!parse_date(text, pos, d)) return std::nullopt;
  out.date = d;
  if (pos == text.size()) return out;
  const char sep = text[pos];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  // Once a separator is read a time must follow, so a date with a trailing space is refused.
  ++pos;
  Time t;
  if (!parse_time(text, pos, t)) return std::nullopt;
  out.time = t;
  if (pos == text.size()) return out;
  Offset o;
  if (!parse_offset(text, pos, o) || pos != text.size()) return std::nullopt;
  out.offset = o;
  return out;
}

std::string to_string(const Datetime& value) {
  std::string out;
  char buf[32];
  if (value.date) {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned{value.date->year}, unsigned{value.date->month},
                  unsigned{value.date->day});
    out += buf;
  }
  if (value.date && value.time) out += 'T';
  if (value.time) {
    const Time& t = *value.time;
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
    out += buf;
    // 500000000 prints as `.500000000` and is cut to `.5`. The trimming stops in time because a
    // nonzero value has a nonzero digit.
    if (t.nanosecond != 0) {
      std::snprintf(buf, sizeof buf, ".%09u", unsigned{t.nanosecond});
      std::string_view frac(buf);
      while (frac.back() == '0') frac.remove_suffix(1);
      out += frac;
    }
  }
  if (value.offset) {
    if (value.offset->utc) {
      out += 'Z';
    } else {
      int minutes = value.offset->minutes;
      char sign = '+';
      // The sign is split off first because `/` and `%` keep it: -90 would give -1 and -30 instead
      // of 1 and 30.
      if (minutes < 0) {
        sign = '-';
        minutes = -minutes;
      }
      std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
      out += buf;
    }
  }
  return out;
}

}  // namespace sorv::toml
