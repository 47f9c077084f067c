// The one failure of the TOML reader: a kind, a message and the byte span of the
// source text it points at. Shown to users in this layout (column counted in
// characters from 1, one caret per byte of the span, clipped to the line):
//
//   TOML parse error at line 1, column 7
//     |
//   1 | key = 12x
//     |       ^^^
//   invalid integer
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorv::toml {

// A half-open byte range [start, end) of the source text.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

enum class ErrorKind : std::uint8_t {
  InvalidUtf8,        // "stream did not contain valid UTF-8"
  Syntax,             // the grammar is broken; the message says how ("invalid integer", ...)
  DuplicateKey,       // "duplicate key `{}` in table `{}`" (or "in document root")
  TableRedefined,     // a [table] or dotted-key table defined a second time
  NotATable,          // a header or dotted key goes through a value that is no table
  DepthLimit,         // "recursion limit exceeded"
  IntegerOverflow,    // "integer number overflowed"
  FloatOverflow,      // "floating-point number overflowed"
  IntegerOutOfRange,  // value tree only: a literal outside i64 ("u64 value was too large", ...)
};

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;
  Span span;

  // The layout above, ending with a line break; `source` is the parsed text.
  std::string display(std::string_view source) const;

  friend bool operator==(const Error&, const Error&) = default;
};

// The positioned layout for any message, so that errors of readers built on top
// of this one point into the text the same way.
std::string format_error(std::string_view source, Span span, std::string_view message);

}  // namespace sorv::toml
