/*
 * Builds configuration read errors and renders them as text. The make_ functions set a kind and a
 * message and leave key path, span, source and mask empty. Context is added afterwards, as the
 * error is handed outwards: add_key, set_span_if_none and mask_secret each fill in one part.
 * display() then picks the layout: a source excerpt when both span and source are present,
 * otherwise the message with the key path. The unexpected_ and _expectation functions word the two
 * halves of a message, the value found and the one wanted.
 */
#include "config/engine/error.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/messages.hpp"
#include "base/text.hpp"

namespace sorv::config {
namespace {

ReadError make(ReadErrorKind kind, std::string message) {
  ReadError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The names a refusal lists: base's list, except that an empty one reads
// "expected one of " where the record readers say "there are no fields".
// No table or enumeration of the configuration is empty, so only a type
// declared without keys meets it; the text is kept as this reader gave it.
std::string expected_names(std::span<const std::string_view> names) { return base::expectation_list(names, "one of "); }

// `source` with every character inside `mask` shown as one '*' (line breaks
// kept), and `span` moved to the same characters of the masked text. A
// character keeps its one column, so the header and the carets still point
// where they did.
std::pair<std::string, toml::Span> masked(std::string_view source, toml::Span mask, toml::Span span) {
  // Output is built beside a running index into the input, so out.size() is at any moment the
  // masked position of byte i. That is how the span is carried over: with a two-byte character
  // masked ahead of it, a span starting at byte 9 moves to 8.
  std::string out;
  out.reserve(source.size());
  toml::Span moved = span;
  std::size_t i = 0;
  while (i < source.size()) {
    if (i == span.start) moved.start = out.size();
    if (i == span.end) moved.end = out.size();
    const auto byte = static_cast<unsigned char>(source[i]);
    std::size_t width = 1;
    // The lead byte of a UTF-8 sequence gives its length; ASCII and stray continuation bytes count
    // as one byte.
    if (byte >= 0xF0) {
      width = 4;
    } else if (byte >= 0xE0) {
      width = 3;
    } else if (byte >= 0xC0) {
      width = 2;
    }
    // A sequence cut short by the end of the text must not carry i past source.size().
    width = std::min(width, source.size() - i);
    if (i >= mask.start && i < mask.end && byte != '\n') {
      out += '*';
    } else {
      out.append(source.substr(i, width));
    }
    i += width;
  }
  // The loop never visits the position one past the last byte, so a value that ends the document
  // gets its end here. With 5 bytes masked down to 4, an end of 5 becomes 4; an offset beyond the
  // end keeps its distance from it.
  if (span.start >= source.size()) moved.start = out.size() + (span.start - source.size());
  if (span.end >= source.size()) moved.end = out.size() + (span.end - source.size());
  return {std::move(out), moved};
}

}  // namespace

// The mask grows to one range from the smallest start to the largest end, so text lying between
// two separate spans is hidden too. Mask 10 to 20 and an error span of 15 to 25 give 10 to 25. An
// absent span changes nothing, and repeated calls never shrink the mask.
void ReadError::mask_secret(std::optional<toml::Span> secret_span) {
  for (const auto& s : {secret_span, span}) {
    if (!s) continue;
    if (!mask) {
      mask = s;
    } else {
      mask->start = std::min(mask->start, s->start);
      mask->end = std::max(mask->end, s->end);
    }
  }
}

// Inserting at the front suits callers that add keys while returning from the inside out: `color`
// first and `tui` second give `tui.color`.
void ReadError::add_key(std::string_view key) { key_path.insert(key_path.begin(), std::string(key)); }

void ReadError::set_span_if_none(std::optional<toml::Span> value_span) {
  // The first span set wins, so outer readers can call this unconditionally without losing the
  // more precise position.
  if (!span) span = value_span;
}

std::string ReadError::display() const {
  if (span && source) {
    // Text and span must come from the same call of masked(): the original span would point at the
    // wrong columns once multi-byte characters have shrunk to one '*'.
    if (!mask) return toml::format_error(*source, *span, message);
    const auto [text, moved] = masked(*source, *mask, *span);
    return toml::format_error(text, moved, message);
  }
  std::string out = message;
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
  return make(ReadErrorKind::InvalidType, base::invalid_type(unexpected, expected));
}

ReadError make_invalid_value_error(std::string_view unexpected, std::string_view expected) {
  return make(ReadErrorKind::InvalidValue, base::invalid_value(unexpected, expected));
}

ReadError make_invalid_length_error(std::size_t length, std::string_view expected) {
  return make(ReadErrorKind::InvalidLength, base::invalid_length(length, expected));
}

ReadError make_unknown_variant_error(std::string_view text, std::span<const std::string_view> spellings) {
  return make(ReadErrorKind::UnknownVariant,
              "unknown variant `" + std::string(text) + "`, expected " + expected_names(spellings));
}

ReadError make_unknown_field_error(std::string_view key, std::span<const std::string_view> keys) {
  return make(ReadErrorKind::UnknownField,
              "unknown field `" + std::string(key) + "`, expected " + expected_names(keys));
}

ReadError make_missing_field_error(std::string_view key) {
  return make(ReadErrorKind::MissingField, base::missing_field(key));
}

ReadError make_duplicate_field_error(std::string_view key) {
  return make(ReadErrorKind::DuplicateField, base::duplicate_field(key));
}

ReadError make_integer_overflow_error() { return make(ReadErrorKind::IntegerOverflow, "integer number overflowed"); }

ReadError make_float_overflow_error() { return make(ReadErrorKind::FloatOverflow, "floating-point number overflowed"); }

ReadError make_config_error(std::string_view message) { return make(ReadErrorKind::Custom, std::string(message)); }

// The first parameter carries no data and serves to select the overload by target error type. For
// the two overflow kinds the TOML layer's own message is dropped in favour of the fixed text; for
// the rest it is kept under the kind Custom.
ReadError translate_error(std::type_identity<ReadError>, const toml::Error& error) {
  ReadError out = error.kind == toml::ErrorKind::IntegerOverflow ? make_integer_overflow_error()
                  : error.kind == toml::ErrorKind::FloatOverflow ? make_float_overflow_error()
                                                                 : make_config_error(error.message);
  out.span = error.span;
  return out;
}

std::string unexpected_integer(const toml::Integer& value) {
  std::string out = "integer `" + value.to_string() + "`";
  if (value.width == toml::IntegerWidth::I128) out += " as i128";
  if (value.width == toml::IntegerWidth::U128) out += " as u128";
  return out;
}

// Callers must already know that the value exceeds 64 bits, since every width other than U128 is
// reported as "i128".
std::string_view unexpected_wide_integer(const toml::Integer& value) {
  return value.width == toml::IntegerWidth::U128 ? "u128" : "i128";
}

std::string unexpected_float(double value) { return "floating point `" + format_float(value) + "`"; }

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The sign is taken from the sign bit rather than a comparison, so negative zero comes out as
  // "-0.0".
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";

  const auto [digits, exp10] = base::shortest_digits(value);

  // The decimal point stands after `point` digits (negative: zeros before them).
  const int length = static_cast<int>(digits.size());
  // `point` is how many digits stand before the decimal point. Digits "125" with exponent 1 give
  // 2, hence "12.5".
  const int point = exp10 + 1;
  // Values below one: digits "5" with exponent -2 give point -1, so one zero is put in and the
  // text is "0.05".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string struct_expectation(std::string_view type_name) { return "struct " + std::string(type_name); }

std::string struct_array_expectation(std::string_view type_name, std::size_t key_count) {
  return base::record_length_expectation("struct " + std::string(type_name), key_count);
}

}  // namespace sorv::config
