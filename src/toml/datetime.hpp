// TOML date-times: offset date-time, local date-time, local date and local time.
//
// Written form read (TOML 1.0, RFC 3339 with the TOML relaxations):
//   date  = YYYY "-" MM "-" DD
//   time  = HH ":" MM ":" SS [ "." 1*DIGIT ]      (digits past nanoseconds are dropped)
//   value = date [ ("T" / "t" / " ") time [ "Z" / "z" / ("+" / "-") HH ":" MM ] ] / time
// The day must exist in its month (leap years included); the second may be 60.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorv::toml {

struct Date {
  std::uint16_t year = 0;
  std::uint8_t month = 1;
  std::uint8_t day = 1;

  friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;

  friend bool operator==(const Time&, const Time&) = default;
};

// "Z" (utc) or a signed offset in minutes.
struct Offset {
  bool utc = false;
  std::int16_t minutes = 0;

  friend bool operator==(const Offset&, const Offset&) = default;
};

struct Datetime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<Offset> offset;  // only with both date and time

  friend bool operator==(const Datetime&, const Datetime&) = default;
};

enum class DatetimeKind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

DatetimeKind datetime_kind(const Datetime& value);

// The whole of `text` as one date-time, or nothing.
std::optional<Datetime> parse_datetime(std::string_view text);

// TOML's canonical written form: "T" between date and time, fraction without
// trailing zeros (none when zero), "Z" or "+HH:MM"; e.g. 1979-05-27T00:32:00.5-07:00.
std::string to_string(const Datetime& value);

}  // namespace sorv::toml
