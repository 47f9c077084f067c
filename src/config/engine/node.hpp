// One TOML value as the configuration readers see it, on either reading path:
//
//   table path: a toml::Value of an already-built value tree (merged layers);
//               no positions, integers already signed 64-bit;
//   text path:  a toml::DocValue of a parsed document; positions, and number
//               literals converted when read.
//
// Every difference between the two paths lives here, so the readers above are
// written once:
//   - a date-time read as "any value" is a string holding its TOML text on the
//     table path, and a table with the single key kDatetimeKey (holding that
//     text) on the text path;
//   - text path integers go i64, u64, i128, u128 and past that fail with
//     "integer number overflowed"; floats overflowing to infinity fail with
//     "floating-point number overflowed" (an inf literal does not);
//   - a structure's array form longer than its key count is refused on the
//     table path and its surplus ignored on the text path;
//   - an enumeration of the wrong kind is "invalid type: unit variant,
//     expected string only" on the table path and "wanted string or table" on
//     the text path;
//   - values read past (unknown keys) and values buffered for untagged
//     readers are walked on the text path for their numbers;
//   - text path errors carry spans.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/engine/error.hpp"
#include "toml/document.hpp"
#include "toml/number.hpp"
#include "toml/value.hpp"

namespace sorv::config {

// The one key of a text-path date-time seen as a table.
inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

class Node {
 public:
  static Node tree(const toml::Value& value);
  static Node tree(const toml::Table& root);
  static Node text(const toml::DocValue& value);

  struct Entry;

  bool text_path() const { return doc_ != nullptr || synthetic_; }

  // The kind as written.
  toml::ValueKind kind() const;
  // The kind a reader of any value meets (see the date-time rule above).
  toml::ValueKind shape() const;

  // The value's span; text path only.
  std::optional<toml::Span> span() const;

  // shape() String: the text (a table-path date-time: its TOML text).
  std::string_view string() const;
  // kind() Boolean.
  bool boolean() const;
  // kind() Integer / Float: the value, converted (and possibly refused) as the
  // path does it.
  Result<toml::Integer> integer() const;
  Result<double> floating() const;

  // shape() Array: the items; shape() Table: the entries, ascending byte order.
  std::size_t size() const;
  Node item(std::size_t index) const;
  Entry entry(std::size_t index) const;

  // The value described as an unexpected one ("integer `5`", "map", ...). On
  // the text path a number that does not convert fails instead.
  Result<std::string> describe() const;

  // The array form of a structure refuses surplus elements: on the table path,
  // and on both paths inside a value an untagged reader has buffered.
  bool refuses_extra_elements() const { return !text_path() || buffered_; }

  // This value, and everything below it, as an untagged reader sees it once
  // buffered (see refuses_extra_elements).
  Node as_buffered() const;
  // This value, and everything below it, as secret-bearing: describe() and the
  // wide-integer refusal of buffer() name the kind of a value, never its text
  // ("string", "integer"), so that no reader error can quote a secret.
  Node as_secret() const;
  bool secret() const { return secret_; }

  // An enumeration value that is neither a string nor a table.
  ReadError enum_kind_error() const;

  // Walks a value read past under an unknown key: on the text path its numbers
  // are converted, and a failure carries the keys below this value.
  Result<void> skip() const;
  // Walks a value that an untagged reader buffers before trying its forms: as
  // skip(), and on the text path an integer beyond 64 bits is refused with
  // "invalid type: integer `{}` as i128, expected any value".
  Result<void> buffer() const;

 private:
  Result<void> walk(bool refuse_wide) const;
  // A value below this one, keeping the flags above.
  Node inherit(Node child) const;

  const toml::Value* value_ = nullptr;   // table path
  const toml::Table* table_ = nullptr;   // table path, a root table
  const toml::DocValue* doc_ = nullptr;  // text path
  bool synthetic_ = false;               // text path: the string inside a date-time's table
  std::string text_;                     // date-time text (table path) or the synthetic string
  toml::Span span_;                      // the synthetic string's span
  bool buffered_ = false;
  bool secret_ = false;
};

struct Node::Entry {
  std::string_view key;
  std::optional<toml::Span> key_span;
  Node value;
};

}  // namespace sorv::config
