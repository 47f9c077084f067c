/*
 * Builds the errors that readers return and renders them as text. The make functions each pair a
 * kind with a finished message, whose parts come from the phrase helpers further down. On its way
 * out through the enclosing readers an error gains keys and at most one position, and display then
 * chooses its form by what was gathered.
 */
#include "config/error.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/text.hpp"

namespace sorv::config {
namespace {

ReadError make(ReadErrorKind kind, std::string message) {
  ReadError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace

// Keys arrive innermost first, so each goes to the front: an error under b inside a receives "b",
// then "a", and shows as a.b.
void ReadError::add_key(std::string_view key) { key_path.insert(key_path.begin(), std::string(key)); }

// Each enclosing read_value calls this as the error passes outward, so the first position set, the
// deepest, is kept. An empty value_span leaves the place open for an outer caller.
void ReadError::set_span_if_none(std::optional<toml::Span> value_span) {
  if (!span) span = value_span;
}

std::string ReadError::display() const {
  // A position needs the source text to be shown; with either one absent, the key path below
  // locates the error instead.
  if (span && source) return toml::format_error(*source, *span, message);
  std::string out = message;
  // The plain form ends in a newline with or without a key path.
  out += '\n';
  if (!key_path.empty()) {
    out += "in `";
    for (std::size_t i = 0; i < key_path.size(); ++i) {
      if (i != 0) out += '.';
      out += key_path[i];
    }
    out += "`\n";
  }
  return out;
}

ReadError make_invalid_type_error(std::string_view unexpected, std::string_view expected) {
  return make(ReadErrorKind::InvalidType,
              "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}

ReadError make_invalid_value_error(std::string_view unexpected, std::string_view expected) {
  return make(ReadErrorKind::InvalidValue,
              "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

ReadError make_invalid_length_error(std::size_t length, std::string_view expected) {
  return make(ReadErrorKind::InvalidLength,
              "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

ReadError make_unknown_variant_error(std::string_view text, std::span<const std::string_view> spellings) {
  return make(ReadErrorKind::UnknownVariant,
              "unknown variant `" + std::string(text) + "`, expected " + expected_list(spellings));
}

ReadError make_unknown_field_error(std::string_view key, std::span<const std::string_view> keys) {
  return make(ReadErrorKind::UnknownField, "unknown field `" + std::string(key) + "`, expected " + expected_list(keys));
}

ReadError make_missing_field_error(std::string_view key) {
  return make(ReadErrorKind::MissingField, "missing field `" + std::string(key) + "`");
}

ReadError make_duplicate_field_error(std::string_view key) {
  return make(ReadErrorKind::DuplicateField, "duplicate field `" + std::string(key) + "`");
}

ReadError make_integer_overflow_error() { return make(ReadErrorKind::IntegerOverflow, "integer number overflowed"); }

ReadError make_float_overflow_error() { return make(ReadErrorKind::FloatOverflow, "floating-point number overflowed"); }

ReadError make_config_error(std::string_view message) { return make(ReadErrorKind::Custom, std::string(message)); }

std::string expected_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    // Three or more names are joined by commas with no "or": one of `full`, `auto`, `minimal`.
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

std::string unexpected_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string unexpected_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string unexpected_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string unexpected_integer(const toml::Integer& value) {
  std::string out = "integer `" + value.to_string() + "`";
  if (value.width == toml::IntegerWidth::I128) out += " as i128";
  if (value.width == toml::IntegerWidth::U128) out += " as u128";
  return out;
}

// Any width but U128 yields "i128", so call this only for an integer known to be 128 bits wide.
std::string_view unexpected_wide_integer(const toml::Integer& value) {
  return value.width == toml::IntegerWidth::U128 ? "u128" : "i128";
}

std::string unexpected_float(double value) { return "floating point `" + format_float(value) + "`"; }

std::string unexpected_string(std::string_view text) { return "string " + base::debug_quoted(text); }

std::string format_float(double value) {
  // A NaN loses its sign here, while a negative zero keeps it through signbit below and gives
  // "-0.0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";

  const auto [digits, exp10] = base::shortest_digits(value);

  // The decimal point stands after `point` digits (negative: zeros before them).
  const int length = static_cast<int>(digits.size());
  // There is no exponent form, so large and tiny values are written out in full.
  const int point = exp10 + 1;
  if (point <= 0) {
    // Digits "25" with point -3 give "0.00025".
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    // Digits "15" with point 4 give "1500.0"; the ".0" tells a whole float from an integer.
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else {
    // Digits "125" with point 2 give "12.5"; both parts are non-empty, as 0 < point < length.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string struct_expectation(std::string_view type_name) { return "struct " + std::string(type_name); }

std::string struct_array_expectation(std::string_view type_name, std::size_t key_count) {
  return "struct " + std::string(type_name) + " with " + std::to_string(key_count) + " elements";
}

}  // namespace sorv::config
