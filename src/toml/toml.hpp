// A TOML 1.0 reader that loses nothing: the syntax tree keeps every byte of the
// text (syntax.hpp), the document view keeps every key and value with its span and
// integers beyond 64 bits as written (document.hpp), and the value tree holds the
// decoded values (value.hpp).
//
// Refused with a positioned Error: anything outside the TOML 1.0 grammar, text
// that is not UTF-8, a key defined twice in one table, a table defined twice
// (by header or by dotted keys), a header or dotted key that extends an inline
// table, a static array or a plain value, and nesting of arrays, inline tables
// and key parts past kMaxDepth. Parsing takes time and memory linear in the text.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "toml/datetime.hpp"
#include "toml/document.hpp"
#include "toml/error.hpp"
#include "toml/number.hpp"
#include "toml/syntax.hpp"
#include "toml/value.hpp"

namespace sorv::toml {

// Deepest nesting of arrays and inline tables in one value, and most parts in
// one key; an inline table's key parts count as levels of its value.
inline constexpr std::size_t kMaxDepth = 128;

// Parses `text` (with an optional leading UTF-8 BOM). Number literals are not
// range-checked here.
std::expected<Document, Error> parse(std::string_view text);

// The value tree of a document: integers must fit i64 ("u64 value was too large"
// above it; "invalid type: integer `{}` as i128, expected any valid TOML value"
// and its u128 twin beyond 64 bits; "integer number overflowed" past 128 bits),
// floats must not overflow. Errors point at the literal.
std::expected<Table, Error> to_value_tree(const Document& document);

// parse, then to_value_tree.
std::expected<Table, Error> parse_value_tree(std::string_view text);

}  // namespace sorv::toml
