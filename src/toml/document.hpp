// The document view of a parsed TOML text (the "text path"): tables, standard,
// implicit, dotted, inline or arrays-of-tables elements alike, hold their entries
// in ascending byte order of the key text; every entry keeps the span of its key
// and of its value. Numbers stay the literals written (number.hpp decodes them),
// strings are decoded, date-times are parsed.
//
// Value spans: a scalar, array or inline table spans its text; a table defined by
// a header spans that header ("[a.b]"); an array of tables spans its first
// "[[...]]" header; a table made only through a longer key spans the key part
// that first made it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "toml/datetime.hpp"
#include "toml/error.hpp"
#include "toml/number.hpp"
#include "toml/syntax.hpp"

namespace sorv::toml {

struct DocEntry;

struct DocValue {
  ValueKind kind = ValueKind::Table;
  std::string raw;   // scalars: the literal as written (integers and floats are read from it)
  std::string text;  // strings: the decoded text
  bool boolean = false;
  Datetime datetime;
  std::vector<DocValue> items;    // arrays, arrays of tables included
  std::vector<DocEntry> entries;  // tables, ascending byte order of `key`
  Span span;

  // Entry of a table by key, or null.
  const DocEntry* find(std::string_view key) const;

  // The literal ladder applied to an integer or float literal; errors carry `span`.
  std::expected<Integer, Error> integer() const { return decode_integer(raw, span); }
  std::expected<double, Error> floating() const { return decode_float(raw, span); }
};

struct DocEntry {
  std::string key;
  Span key_span;
  DocValue value;
};

struct Document {
  SyntaxTree syntax;  // the text as written
  DocValue root;      // the top-level table; its span is the whole text
};

}  // namespace sorv::toml
