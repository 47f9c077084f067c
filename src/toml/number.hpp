// Number literals. The reader keeps integers and floats as the text written, so
// each consumer applies its own range rule:
//   - the document path tries the literal as i64, then u64, then i128, then u128,
//     and only a literal beyond all four is "integer number overflowed";
//   - a float literal whose value overflows to infinity is "floating-point number
//     overflowed", unless the literal itself spells inf.
// Literals are those the grammar accepts: decimal with optional sign and single
// underscores between digits, 0x / 0o / 0b without sign, floats with fraction
// and/or exponent, and [+-]inf / [+-]nan.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "toml/error.hpp"

namespace sorv::toml {

// The narrowest of the four integer types a literal fits, in ladder order.
enum class IntegerWidth : std::uint8_t { I64, U64, I128, U128 };

struct Integer {
  IntegerWidth width = IntegerWidth::I64;
  bool negative = false;
  unsigned __int128 magnitude = 0;

  // Only meaningful for the width that holds the value (and any wider one).
  std::int64_t as_i64() const {
    return negative ? static_cast<std::int64_t>(-magnitude) : static_cast<std::int64_t>(magnitude);
  }
  std::uint64_t as_u64() const { return static_cast<std::uint64_t>(magnitude); }

  // Decimal text, "-" for negatives.
  std::string to_string() const;

  friend bool operator==(const Integer&, const Integer&) = default;
};

// `span` is where the literal stands, for the error. A literal the grammar does
// not accept fails as Syntax ("invalid integer" / "invalid floating-point number").
std::expected<Integer, Error> decode_integer(std::string_view literal, Span span = {});
std::expected<double, Error> decode_float(std::string_view literal, Span span = {});

// Grammar checks without decoding, for the parser.
bool is_integer_literal(std::string_view text);
bool is_float_literal(std::string_view text);

}  // namespace sorv::toml
