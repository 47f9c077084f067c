/*
 * Turns single configuration values into C++ scalars and back into TOML values. Each scalar reader
 * checks the node's shape before extracting anything, so a wrong shape becomes an invalid type
 * error built by invalid_type_for. Integers are then sorted by the width they were parsed with,
 * and one that does not fit the target is refused instead of truncated. The writers mirror the
 * readers and fail only where TOML has no form for the value. The two detail functions at the end
 * serve composite readers: one accepts only empty content, the other walks past an ignored entry.
 */
#include "config/engine/engine.hpp"

#include <cmath>
#include <limits>

#include "base/utf8.hpp"

namespace sorv::config {
namespace {

// An unsigned integer that fits T; with `nonzero`, zero is refused as well.
template <class T>
Result<T> read_unsigned(const Node& node, std::string_view expected, bool nonzero = false) {
  // The limit is widened to 64 bits so that the comparison below happens before any narrowing. For
  // Usize it follows the platform's size_t.
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  if (node.shape() != toml::ValueKind::Integer) return std::unexpected(invalid_type_for(node, expected));
  const toml::Integer value = SORV_TRY(node.integer());
  switch (value.width) {
    case toml::IntegerWidth::I64:
    case toml::IntegerWidth::U64: {
      const std::uint64_t u = value.as_u64();
      // The sign is tested separately because u is unsigned and cannot show it. For U16, 65535
      // passes and 65536 is refused; for U64 the range test can never fire, which leaves the sign
      // and, with `nonzero`, the zero test.
      if (value.negative || u > max || (nonzero && u == 0)) {
        return std::unexpected(make_invalid_value_error(unexpected_integer(value), expected));
      }
      return static_cast<T>(u);
    }
    case toml::IntegerWidth::I128:
    case toml::IntegerWidth::U128: break;
  }
  // 128-bit widths are refused by width alone and described by a different helper from the one
  // used for 64-bit values.
  return std::unexpected(make_invalid_value_error(unexpected_wide_integer(value), expected));
}

// The 64-bit rule: TOML integers are signed, so a count above i64's range has
// no form.
WriteResult<toml::Value> write_unsigned(std::uint64_t value) {
  // This must come before the cast: 9223372036854775807 is written, while 9223372036854775808
  // would turn negative as an int64_t.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(WriteError::U64TooLarge);
  }
  return toml::Value::make_integer(static_cast<std::int64_t>(value));
}

}  // namespace

ReadError invalid_type_for(const Node& node, std::string_view expected) {
  auto described = node.describe();
  // Describing the node can itself fail; that error then replaces the type error, so callers can
  // return the result as it is.
  if (!described) return std::move(described.error());
  return make_invalid_type_error(*described, expected);
}

Result<std::string> Text::read(const Node& node) {
  if (node.shape() != toml::ValueKind::String) return std::unexpected(invalid_type_for(node, kExpectString));
  return std::string(node.string());
}

Result<bool> Boolean::read(const Node& node) {
  if (node.shape() != toml::ValueKind::Boolean) return std::unexpected(invalid_type_for(node, kExpectBoolean));
  return node.boolean();
}

Result<std::uint16_t> U16::read(const Node& node) { return read_unsigned<std::uint16_t>(node, kExpectU16); }
Result<std::uint32_t> U32::read(const Node& node) { return read_unsigned<std::uint32_t>(node, kExpectU32); }
Result<std::uint64_t> U64::read(const Node& node) { return read_unsigned<std::uint64_t>(node, kExpectU64); }
Result<std::size_t> Usize::read(const Node& node) { return read_unsigned<std::size_t>(node, kExpectUsize); }
Result<std::size_t> NonzeroUsize::read(const Node& node) {
  return read_unsigned<std::size_t>(node, kExpectNonzeroUsize, /*nonzero=*/true);
}

Result<std::int64_t> I64::read(const Node& node) {
  if (node.shape() != toml::ValueKind::Integer) return std::unexpected(invalid_type_for(node, kExpectI64));
  const toml::Integer value = SORV_TRY(node.integer());
  switch (value.width) {
    case toml::IntegerWidth::I64: return value.as_i64();
    // Refused on its width, without comparing the value to the i64 range.
    case toml::IntegerWidth::U64:
      return std::unexpected(make_invalid_value_error(unexpected_integer(value), kExpectI64));
    case toml::IntegerWidth::I128:
    case toml::IntegerWidth::U128: break;
  }
  return std::unexpected(make_invalid_value_error(unexpected_wide_integer(value), kExpectI64));
}

Result<double> F64::read(const Node& node) {
  if (node.shape() == toml::ValueKind::Float) return node.floating();
  if (node.shape() != toml::ValueKind::Integer) return std::unexpected(invalid_type_for(node, kExpectF64));
  const toml::Integer value = SORV_TRY(node.integer());
  switch (value.width) {
    // Integers are accepted for a float, so 3 reads as 3.0. Above 2^53 the conversion may round:
    // 9007199254740993 becomes 9007199254740992.
    case toml::IntegerWidth::I64: return static_cast<double>(value.as_i64());
    case toml::IntegerWidth::U64: return static_cast<double>(value.as_u64());
    case toml::IntegerWidth::I128:
    case toml::IntegerWidth::U128: break;
  }
  // Unlike the integer readers, this reports a 128-bit integer as an invalid type, not an invalid
  // value.
  return std::unexpected(make_invalid_type_error(unexpected_integer(value), kExpectF64));
}

Result<std::filesystem::path> PathValue::read(const Node& node) {
  if (node.shape() != toml::ValueKind::String) return std::unexpected(invalid_type_for(node, kExpectPath));
  return std::filesystem::path(std::string(node.string()));
}

WriteResult<toml::Value> Text::write(const std::string& value) { return toml::Value::make_string(value); }
WriteResult<toml::Value> Boolean::write(bool value) { return toml::Value::make_boolean(value); }
WriteResult<toml::Value> U16::write(std::uint16_t value) { return toml::Value::make_integer(value); }
WriteResult<toml::Value> U32::write(std::uint32_t value) { return toml::Value::make_integer(value); }
WriteResult<toml::Value> U64::write(std::uint64_t value) { return write_unsigned(value); }
WriteResult<toml::Value> Usize::write(std::size_t value) { return write_unsigned(value); }
WriteResult<toml::Value> NonzeroUsize::write(std::size_t value) { return write_unsigned(value); }
WriteResult<toml::Value> I64::write(std::int64_t value) { return toml::Value::make_integer(value); }

// fabs clears the sign bit and keeps the payload.
WriteResult<toml::Value> F64::write(double value) {
  // Only a NaN is changed; -0.0 and negative infinity keep their sign.
  return toml::Value::make_float(std::isnan(value) ? std::fabs(value) : value);
}

WriteResult<toml::Value> PathValue::write(const std::filesystem::path& value) {
  // A native path may hold arbitrary bytes, but TOML text must be UTF-8, so such a path fails here
  // before a string value is made.
  if (!base::check_utf8(std::string_view(value.native()))) return std::unexpected(WriteError::PathNotUtf8);
  return toml::Value::make_string(value.native());
}

namespace detail {

// Succeeds only for an array or table of size 0. A one-element array gets the empty-array message,
// and a scalar gets a message naming its kind.
Result<void> check_unit_content(const Node& value) {
  ReadError e;
  switch (value.kind()) {
    case toml::ValueKind::Array:
      if (value.size() == 0) return {};
      e = make_config_error(kExpectedEmptyArrayMessage);
      break;
    case toml::ValueKind::Table:
      if (value.size() == 0) return {};
      e = make_config_error(kExpectedEmptyTableMessage);
      break;
    default: e = make_config_error(std::string(kExpectedTablePrefix) + std::string(toml::kind_name(value.kind())));
  }
  e.span = value.span();
  return std::unexpected(std::move(e));
}

// The key is added here because Struct::read passes this error on without adding it: a failure at
// path [b] under key "a" leaves as [a, b].
Result<void> skip_entry(const Node::Entry& entry) {
  Result<void> walked = entry.value.skip();
  if (!walked) {
    walked.error().add_key(entry.key);
    // Fills in the position only when the walk left none, so a more precise inner span survives.
    walked.error().set_span_if_none(entry.value.span());
  }
  return walked;
}

}  // namespace detail
}  // namespace sorv::config
