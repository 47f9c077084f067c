// JSON values, a pull reader with exact error texts and positions, and a
// compact writer.
//
// Text form read: RFC 8259 JSON, whitespace = space, tab, LF, CR; one document,
// only whitespace after it; arrays and objects nest at most 127 levels.
// Numbers: an integer that fits u64 is held unsigned, a negative one that fits
// i64 signed, anything else (fraction, exponent, "-0", larger integers) as a
// correctly rounded f64; a number too large for f64 is refused.
// Text form written: no whitespace; strings escape '"', '\\', \b \f \n \r \t
// and other bytes below 0x20 as \u00xx, nothing else; object members in
// ascending byte order of their keys; floats in their shortest round-trip
// digits ("1.0", "1e16", "1.5e-7"), non-finite floats as null.
//
// Error positions: line and column count from 1, columns in bytes. An error
// raised after looking at a byte not yet consumed names that byte; one raised
// after consuming names the last consumed byte. Line 0 means "no position".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sorv::json {

struct Error {
  enum class Category : std::uint8_t {
    kSyntax,  // malformed text
    kEof,     // the text ended inside a value
    kData,    // well-formed text that the typed reader refused
  };

  Category category = Category::kData;
  std::string message;
  std::uint64_t line = 0;  // 0: the error carries no position
  std::uint64_t column = 0;

  // "{message} at line {line} column {column}", or the message alone at line 0.
  std::string display() const;

  // An error with no position, for checks made away from any reader.
  static Error unpositioned(std::string message) { return {Category::kData, std::move(message), 0, 0}; }

  friend bool operator==(const Error&, const Error&) = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;  // ascending byte order

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Integers keep one form per number: non-negative ones are always u64.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_u64() const { return kind() == Kind::kU64; }
  bool is_i64() const { return kind() == Kind::kI64; }
  bool is_f64() const { return kind() == Kind::kF64; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member `key` of an object, or nullptr (also when this is no object).
  const Value* find(std::string_view key) const;

  // Numbers are equal only in the same form: 1 and 1.0 differ.
  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

// A pull reader over one JSON text. A typed reader drives it value by value:
//
//   begin_object / next_key / <read the value> ... / end_object
//   begin_array / next_element / <read the value> ... / end_array
//
// Each read_* call skips whitespace first (and the ':' after a key). A type
// mismatch fails with "invalid type: {found}, expected {expected}" where
// `found` describes the value at the cursor. Errors a typed reader makes up
// itself go through error() (at the cursor, for a fault in the value just
// read) or fail() (for a fault of the enclosing record: missing, duplicate or
// unknown fields, wrong lengths). Not thread-safe; one reader per text.
class Reader {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  struct Position {
    std::uint64_t line;
    std::uint64_t column;
  };

  explicit Reader(std::string_view text) : in_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Line and column of the last consumed byte, and of the next byte.
  Position position() const;
  Position peek_position() const;
  // Bytes consumed so far.
  std::size_t offset() const { return pos_; }

  // An error with `message` at position() / peek_position().
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  // An error of the enclosing array or object, placed where the reader would
  // stand had it gone on to that container's end: whitespace is skipped and
  // the closing bracket consumed if it comes next. Outside any container the
  // error has no position.
  Error fail(std::string message);
  // The type-mismatch error for the value at the cursor; a scalar is consumed
  // so that it can be described ("integer `5`", "string \"a\"", "map", ...).
  Error invalid_type(std::string_view expected);

  // The kind of the next value, without consuming it.
  std::expected<Kind, Error> peek_kind();

  // Consumes '[' (anything else: invalid_type(expected)).
  std::expected<void, Error> begin_array(std::string_view expected = "a sequence");
  // True when an element follows (the cursor is at it); false when ']' comes
  // next, which stays unconsumed until end_array.
  std::expected<bool, Error> next_element();
  // Consumes ']'; more elements fail with "trailing characters" (or "trailing
  // comma").
  std::expected<void, Error> end_array();

  // Consumes '{' (anything else: invalid_type(expected)).
  std::expected<void, Error> begin_object(std::string_view expected = "a map");
  // The next key, or nothing when '}' comes next (left for end_object). The
  // view lives until the next call on the reader. The ':' is taken when the
  // value is read; a value left unread is skipped by the next call.
  std::expected<std::optional<std::string_view>, Error> next_key();
  // Consumes '}'.
  std::expected<void, Error> end_object();

  // Scalars. `expected` names the wanted type in a mismatch error. The view
  // from read_string lives until the next call on the reader.
  std::expected<std::string_view, Error> read_string(std::string_view expected = "a string");
  std::expected<bool, Error> read_bool(std::string_view expected = "a boolean");
  std::expected<void, Error> read_null(std::string_view expected = "unit");
  // A non-negative integer up to `max`: a negative one or one above `max`
  // fails with "invalid value: integer `{}`, expected {expected}", a float
  // with the invalid-type text.
  std::expected<std::uint64_t, Error> read_unsigned(std::uint64_t max, std::string_view expected);
  std::expected<std::uint64_t, Error> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  std::expected<std::uint32_t, Error> read_u32();
  std::expected<std::int64_t, Error> read_i64(std::string_view expected = "i64");
  // Any number, integers converted.
  std::expected<double, Error> read_f64(std::string_view expected = "f64");

  // A whole value as a tree; repeated keys: the later value wins.
  std::expected<Value, Error> read_value();
  // Skips one value, checking it as read_value would.
  std::expected<void, Error> skip_value();

  // A unit enumeration value: "name" or {"name": null}; returns the index of
  // the name in `names`. An unknown name fails with "unknown variant ...", a
  // value that is neither a string nor an object with "expected value".
  std::expected<std::size_t, Error> read_variant(std::span<const std::string_view> names);

  // Skips the remaining elements of the open array up to its ']' (left
  // unconsumed) and returns how many there were.
  std::expected<std::uint64_t, Error> skip_rest_of_array();

  // Requires that only whitespace remains ("trailing characters").
  std::expected<void, Error> finish();

 private:
  struct Number {
    enum class Form : std::uint8_t { kU64, kI64, kF64 } form;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  static constexpr int kMaxDepth = 128;

  bool at_end() const { return pos_ >= in_.size(); }
  Position position_of(std::size_t index) const;
  Error syntax(std::string message, bool at_peek) const;
  Error eof(std::string message, bool at_peek) const;
  void skip_whitespace();
  std::expected<void, Error> take_colon();
  std::expected<void, Error> enter(bool object);  // depth check and frame push
  std::expected<void, Error> parse_ident(std::string_view rest);
  std::expected<Number, Error> parse_number();
  std::expected<std::string_view, Error> parse_string();  // after the opening quote
  std::expected<void, Error> parse_escape();
  std::expected<std::uint16_t, Error> parse_hex4();
  std::expected<Number, Error> read_number(std::string_view expected);

  std::string_view in_;
  std::size_t pos_ = 0;
  bool colon_pending_ = false;
  int depth_ = 0;
  // Per open container: bit 0 object, bit 1 no member read yet.
  std::uint8_t frames_[kMaxDepth] = {};
  std::string scratch_;
};

// One document as a value tree.
std::expected<Value, Error> parse(std::string_view text);
// One document that must be an array; its elements in order.
std::expected<std::vector<Value>, Error> parse_array(std::string_view text);

// Compact writer.
std::string write(const Value& value);
void append_to(std::string& out, const Value& value);
void append_string(std::string& out, std::string_view s);  // quoted and escaped
void append_u64(std::string& out, std::uint64_t n);
void append_i64(std::string& out, std::int64_t n);
void append_f64(std::string& out, double d);  // null when not finite

}  // namespace sorv::json
