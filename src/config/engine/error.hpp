// The one failure of every configuration reader, on both reading paths: a
// message, the key path it travelled (outermost key first; array positions add
// nothing) and, on the text path, the byte span of the offending value.
//
// Display without a position (the table path, or a text-path error that never
// got its source text):
//
//   unknown variant `purple`, expected one of `auto`, `always`, ...
//   in `tui.color`
//
// (the "in" line only when the key path is not empty). Display with a position
// is the TOML reader's layout (toml::format_error): line and column, the source
// line, one caret per byte of the value, then the message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/enum_names.hpp"
#include "base/text.hpp"
#include "toml/error.hpp"
#include "toml/number.hpp"

namespace sorv::config {

enum class ReadErrorKind : std::uint8_t {
  InvalidType,      // "invalid type: {unexpected}, expected {expectation}"
  InvalidValue,     // "invalid value: {unexpected}, expected {expectation}"
  InvalidLength,    // "invalid length {count}, expected {expectation}"
  UnknownVariant,   // "unknown variant `{text}`, expected {spellings}"
  UnknownField,     // "unknown field `{key}`, expected {keys}"
  MissingField,     // "missing field `{key}`"
  DuplicateField,   // "duplicate field `{key}`"
  IntegerOverflow,  // "integer number overflowed" (text path)
  FloatOverflow,    // "floating-point number overflowed" (text path)
  Custom,           // a fixed message of the shared rules, or a type's own check
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Custom;
  std::string message;
  std::vector<std::string> key_path;
  std::optional<toml::Span> span;     // text path: the offending value (or key)
  std::optional<std::string> source;  // text path: the document, set by the whole-document read
  // Text path: the extent of a secret-bearing value the error arose in. The
  // display shows every character of it as '*', so a source line never shows
  // a secret (nor anything written beside it inside that value).
  std::optional<toml::Span> mask;

  // Puts `key` in front of the key path.
  void add_key(std::string_view key);
  // Sets the span unless a deeper reader already set one.
  void set_span_if_none(std::optional<toml::Span> value_span);
  // Widens the mask to cover `secret_span` and the error's own span.
  void mask_secret(std::optional<toml::Span> secret_span);

  // The layouts above, ending with a line break.
  std::string display() const;

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using Result = std::expected<T, ReadError>;

// Why a value has no TOML form (the writers, write.hpp). Its text is its
// base::EnumNames name, below.
enum class WriteError : std::uint8_t {
  U64TooLarge,  // a 64-bit count above the largest TOML integer
  PathNotUtf8,  // a path whose bytes are not UTF-8
};

template <class T>
using WriteResult = std::expected<T, WriteError>;

// --- constructors: empty key path, no position ---------------------------------

ReadError make_invalid_type_error(std::string_view unexpected, std::string_view expected);
ReadError make_invalid_value_error(std::string_view unexpected, std::string_view expected);
ReadError make_invalid_length_error(std::size_t length, std::string_view expected);
ReadError make_unknown_variant_error(std::string_view text, std::span<const std::string_view> spellings);
ReadError make_unknown_field_error(std::string_view key, std::span<const std::string_view> keys);
ReadError make_missing_field_error(std::string_view key);
ReadError make_duplicate_field_error(std::string_view key);
ReadError make_integer_overflow_error();
ReadError make_float_overflow_error();
// A message as it stands: the fixed texts below and the checks of section types.
ReadError make_config_error(std::string_view message);

// A failure of the TOML layer met while reading a value (a text-path number
// that does not convert): the overflow kinds keep their kind, anything else
// becomes a message as it stands; the span comes along. Lets SORV_TRY pass
// toml::Error on where a Result is returned.
ReadError translate_error(std::type_identity<ReadError>, const toml::Error& error);

// --- fixed messages of the shared rules ----------------------------------------

inline constexpr std::string_view kNoElementMessage = "wanted exactly 1 element, found 0 elements";
inline constexpr std::string_view kManyElementsMessage = "wanted exactly 1 element, more than 1 element";
inline constexpr std::string_view kExpectedEmptyTableMessage = "expected empty table";
inline constexpr std::string_view kExpectedEmptyArrayMessage = "expected empty array";
inline constexpr std::string_view kExpectedTablePrefix = "expected table, found ";  // + kind name
inline constexpr std::string_view kWantedStringOrTableMessage = "wanted string or table";
inline constexpr std::string_view kValueMissingMessage = "value is missing";
inline constexpr std::string_view kUntaggedPrefix = "data did not match any variant of untagged enum ";

// --- unexpected parts: the value found --------------------------------------------

// The shared descriptions: "map", "sequence", boolean `true`, integer `-1`,
// integer `18446744073709551615`, string "a\"b".
using base::kUnexpectedMap;
using base::kUnexpectedSequence;
using base::unexpected_bool;
using base::unexpected_signed;
using base::unexpected_string;
using base::unexpected_unsigned;

inline constexpr std::string_view kUnexpectedUnitVariant = "unit variant";

// A secret-bearing value described by its kind alone (Node::as_secret).
inline constexpr std::string_view kSecretString = "string";
inline constexpr std::string_view kSecretInteger = "integer";
inline constexpr std::string_view kSecretFloat = "floating point";
inline constexpr std::string_view kSecretBoolean = "boolean";

// Beyond 64 bits: integer `{}` as i128 / integer `{}` as u128.
std::string unexpected_integer(const toml::Integer& value);
// A number that fits no 64-bit width where a range is checked: "i128" or "u128".
std::string_view unexpected_wide_integer(const toml::Integer& value);
// floating point `2.0`. Not base::unexpected_float: a configuration error
// shows a float in plain decimal notation, never with an exponent.
std::string unexpected_float(double value);

// A float the way it is shown in errors: shortest round-trip digits in plain
// decimal notation (never an exponent), ".0" added to whole numbers; "NaN",
// "inf", "-inf".
std::string format_float(double value);

// --- expectation texts ---------------------------------------------------------

inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectPath = "path string";
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectU16 = "u16";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectUsize = "usize";
inline constexpr std::string_view kExpectNonzeroUsize = "a nonzero usize";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectOption = "option";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectAnyValue = "any value";
inline constexpr std::string_view kExpectAnyTomlValue = "any valid TOML value";
inline constexpr std::string_view kExpectDatetimeString = "string containing a datetime";
inline constexpr std::string_view kExpectFieldIdentifier = "field identifier";
inline constexpr std::string_view kExpectVariantIdentifier = "variant identifier";
inline constexpr std::string_view kExpectStringOnly = "string only";
inline constexpr std::string_view kExpectFewerElements = "fewer elements in array";
inline constexpr std::string_view kExpectNewtypeVariant = "newtype variant";

// "struct BackendRef"; "struct Crew with 7 elements", "struct MockResponse
// with 1 element" (the array form of a type with a required key that ran short).
std::string struct_expectation(std::string_view type_name);
std::string struct_array_expectation(std::string_view type_name, std::size_t key_count);

}  // namespace sorv::config

template <>
struct sorv::base::EnumNames<sorv::config::WriteError> {
  static constexpr std::string_view names[] = {"u64 value was too large", "path contains invalid UTF-8 characters"};
};
