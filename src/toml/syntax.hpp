// The lossless syntax tree of a TOML document: every byte of the text belongs to
// exactly one field below, so `render` of an untouched tree gives the text back
// byte for byte. It is the tree a format-preserving edit works on: change a
// value, a key or a line, insert or remove lines, then render. Spans are those of
// the parse; after an edit, parse the rendered text again to get fresh ones.
//
// Layout of a document: optional BOM, then one SyntaxLine per statement:
//   Trivia:        indent trailing newline                  (blank or comment line)
//   KeyValue:      indent key "=" after_equals value trailing newline
//   Table:         indent "[" key "]" trailing newline
//   ArrayOfTables: indent "[[" key "]]" trailing newline
// `trailing` is the whitespace and comment after the statement. A key is its
// parts joined by ".", each part rendered before raw after. A value that spans
// several lines (multi-line string, array) stays one statement.
//   array:        "[" (before value after ["," if comma])* closing "]"
//   inline table: "{" entries joined by "," closing "}", an entry being
//                 key "=" after_equals value after
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toml/datetime.hpp"
#include "toml/error.hpp"

namespace sorv::toml {

enum class ValueKind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

// "string", "integer", "float", "boolean", "datetime", "array", "table".
std::string_view kind_name(ValueKind kind);

enum class StringStyle : std::uint8_t { Basic, Literal, MultilineBasic, MultilineLiteral };

struct SyntaxKeyPart {
  std::string before;  // whitespace before the part
  std::string raw;     // as written: bare, "basic" or 'literal'
  std::string text;    // the key it names
  std::string after;   // whitespace after the part
  Span span;           // of `raw`
};

struct SyntaxKey {
  std::vector<SyntaxKeyPart> parts;
};

struct SyntaxArrayItem;
struct SyntaxInlineEntry;

struct SyntaxValue {
  ValueKind kind = ValueKind::String;
  std::string raw;  // scalars: the literal exactly as written (quotes included)
  StringStyle style = StringStyle::Basic;
  std::string text;  // strings: the decoded text (CRLF in multi-line strings read as LF)
  bool boolean = false;
  Datetime datetime;
  std::vector<SyntaxArrayItem> items;      // arrays
  std::vector<SyntaxInlineEntry> entries;  // inline tables
  std::string closing;                     // containers: text before "]" or "}"
  Span span;                               // from the first byte to the last
};

struct SyntaxArrayItem {
  std::string before;  // whitespace, comments and newlines before the value
  SyntaxValue value;
  std::string after;  // the same between the value and its comma (or "]")
  bool comma = false;
};

struct SyntaxInlineEntry {
  SyntaxKey key;
  std::string after_equals;
  SyntaxValue value;
  std::string after;
};

enum class LineKind : std::uint8_t { Trivia, KeyValue, Table, ArrayOfTables };

struct SyntaxLine {
  LineKind kind = LineKind::Trivia;
  std::string indent;
  SyntaxKey key;             // KeyValue, Table, ArrayOfTables
  std::string after_equals;  // KeyValue
  SyntaxValue value;         // KeyValue
  std::string trailing;      // whitespace and comment after the statement
  std::string newline;       // "\n", "\r\n", or empty at the end of the text
  Span span;                 // the statement: key to value end, or "[" to "]"
};

struct SyntaxTree {
  std::string bom;  // "\xEF\xBB\xBF" when the text began with one
  std::vector<SyntaxLine> lines;
};

std::string render(const SyntaxTree& tree);
std::string render(const SyntaxLine& line);
std::string render(const SyntaxKey& key);
std::string render(const SyntaxValue& value);

// A new basic ("double-quoted") string value holding `text`, escaped as needed;
// the form an edit gives a replaced string.
SyntaxValue make_basic_string(std::string_view text);

// A new key part naming `text`: bare when it can be, else a basic string.
SyntaxKeyPart make_key_part(std::string_view text);

}  // namespace sorv::toml
