/*
 * Writes syntax nodes back as TOML text, and makes new string and key nodes from plain text. Each
 * render overload passes one growing string through the put functions, which append the pieces in
 * source order: stored blanks, comments and raw text come out unchanged, and brackets, dots and
 * equals signs are added between them. Decoded content is not consulted, so a node made or edited
 * by hand needs a matching `raw`.
 */
#include <algorithm>
#include <cstdio>

#include "toml/syntax.hpp"

namespace sorv::toml {
namespace {

void put_value(std::string& out, const SyntaxValue& value);

void put_key(std::string& out, const SyntaxKey& key) {
  for (std::size_t i = 0; i < key.parts.size(); ++i) {
    // The dot goes between parts; blanks around it belong to the parts, so `a . b` comes out as it
    // was.
    if (i) out += '.';
    const SyntaxKeyPart& part = key.parts[i];
    out += part.before;
    out += part.raw;
    out += part.after;
  }
}

// Arrays and inline tables are rebuilt from their children, recursively, and their own `raw` is
// not read, so a changed child shows in the result.
void put_value(std::string& out, const SyntaxValue& value) {
  switch (value.kind) {
    case ValueKind::Array:
      out += '[';
      for (const SyntaxArrayItem& item : value.items) {
        out += item.before;
        put_value(out, item.value);
        out += item.after;
        // Stored per item because the last one may carry a trailing comma. Inline tables allow
        // none, so there the position alone decides.
        if (item.comma) out += ',';
      }
      out += value.closing;
      out += ']';
      return;
    case ValueKind::Table:
      out += '{';
      for (std::size_t i = 0; i < value.entries.size(); ++i) {
        const SyntaxInlineEntry& entry = value.entries[i];
        if (i) out += ',';
        put_key(out, entry.key);
        out += '=';
        out += entry.after_equals;
        put_value(out, entry.value);
        out += entry.after;
      }
      out += value.closing;
      out += '}';
      return;
    // Changing `text` or `boolean` without `raw` has no effect on the output.
    default: out += value.raw; return;
  }
}

void put_line(std::string& out, const SyntaxLine& line) {
  out += line.indent;
  switch (line.kind) {
    // Such a line consists of indent, trailing blanks or comment, and line break.
    case LineKind::Trivia: break;
    case LineKind::KeyValue:
      put_key(out, line.key);
      out += '=';
      out += line.after_equals;
      put_value(out, line.value);
      break;
    case LineKind::Table:
      out += '[';
      put_key(out, line.key);
      out += ']';
      break;
    case LineKind::ArrayOfTables:
      out += "[[";
      put_key(out, line.key);
      out += "]]";
      break;
  }
  out += line.trailing;
  out += line.newline;
}

}  // namespace

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::String: return "string";
    case ValueKind::Integer: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::Boolean: return "boolean";
    case ValueKind::Datetime: return "datetime";
    case ValueKind::Array: return "array";
    case ValueKind::Table: return "table";
  }
  // Reached only by a value outside the cases above. With no default label, compilers can warn
  // about a kind added later.
  return "value";
}

std::string render(const SyntaxTree& tree) {
  std::string out = tree.bom;
  // Nothing is put between lines: each brings its own `newline`, so a line inserted before others
  // must have one set.
  for (const SyntaxLine& line : tree.lines) put_line(out, line);
  return out;
}

std::string render(const SyntaxLine& line) {
  std::string out;
  put_line(out, line);
  return out;
}

std::string render(const SyntaxKey& key) {
  std::string out;
  put_key(out, key);
  return out;
}

std::string render(const SyntaxValue& value) {
  std::string out;
  put_value(out, value);
  return out;
}

// Fills `text` and `raw` together so that both say the same: a"b gets the raw form "a\"b".
SyntaxValue make_basic_string(std::string_view text) {
  SyntaxValue value;
  value.kind = ValueKind::String;
  value.style = StringStyle::Basic;
  value.text = std::string(text);
  std::string& raw = value.raw;
  raw += '"';
  for (char c : text) {
    switch (c) {
      case '"': raw += "\\\""; break;
      case '\\': raw += "\\\\"; break;
      case '\b': raw += "\\b"; break;
      case '\t': raw += "\\t"; break;
      case '\n': raw += "\\n"; break;
      case '\f': raw += "\\f"; break;
      case '\r': raw += "\\r"; break;
      default:
        // The cast keeps bytes of multi-byte characters, negative where char is signed, from being
        // escaped as controls.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          raw += buf;
        } else {
          raw += c;
        }
    }
  }
  raw += '"';
  return value;
}

SyntaxKeyPart make_key_part(std::string_view text) {
  SyntaxKeyPart part;
  part.text = std::string(text);
  // Must agree with the parser's set of bare key characters. An empty name or one such as a.b is
  // quoted, as the latter would otherwise be read back as two parts.
  const bool bare = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  part.raw = bare ? part.text : make_basic_string(text).raw;
  return part;
}

}  // namespace sorv::toml
