// Test-only: reads a TOML file (or standard input) and prints it as JSON in the
// form of the toml-test suite, {"key": {"type": "integer", "value": "12"}, ...},
// tables as objects and arrays as arrays. Exits 1 with the error display on
// standard error when the text is refused.
//
//   toml_dump [--tree] [FILE]
//
// Without --tree it prints the document view, integers through the literal ladder
// (so values up to the u128 range print); with --tree it prints the value tree.
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "json/json.hpp"
#include "toml/toml.hpp"

namespace {

using namespace sorv::toml;
namespace json = sorv::json;

// The value is written as a JSON string even for numbers and booleans, since nan and inf have no
// JSON number form and large integers could lose digits in a reader that uses doubles.
void put_scalar(std::string& out, std::string_view type, std::string_view value) {
  out += "{\"type\": ";
  json::append_string(out, type);
  out += ", \"value\": ";
  json::append_string(out, value);
  out += '}';
}

// The non-finite values are spelled by hand so that the text does not depend on std::to_chars; the
// sign of a NaN is dropped, that of an infinity kept.
std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Without a format argument std::to_chars writes the shortest text that reads back as the same
  // double, at most 24 characters, so 64 bytes cannot run out. It adds no terminating null, hence
  // the length taken from res.ptr.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string_view datetime_type(const Datetime& d) {
  switch (datetime_kind(d)) {
    case DatetimeKind::OffsetDateTime: return "datetime";
    case DatetimeKind::LocalDateTime: return "datetime-local";
    case DatetimeKind::LocalDate: return "date-local";
    case DatetimeKind::LocalTime: return "time-local";
  }
  // Reached only for a value outside the enumerators; it gives every path a return.
  return "datetime";
}

// Document view; the first literal that fails the ladder is returned.
std::optional<Error> put_doc(std::string& out, const DocValue& v) {
  // Text is appended as the walk goes, so an error leaves `out` half written; main prints it only
  // when no error came back.
  switch (v.kind) {
    case ValueKind::String: put_scalar(out, "string", v.text); return std::nullopt;
    case ValueKind::Boolean: put_scalar(out, "bool", v.boolean ? "true" : "false"); return std::nullopt;
    case ValueKind::Datetime: put_scalar(out, datetime_type(v.datetime), to_string(v.datetime)); return std::nullopt;
    case ValueKind::Integer: {
      // Integers are decoded here and not by parse, so a literal past 128 bits, such as
      // 340282366920938463463374607431768211456, parses and then fails at this point.
      auto i = v.integer();
      if (!i) return i.error();
      put_scalar(out, "integer", i->to_string());
      return std::nullopt;
    }
    case ValueKind::Float: {
      auto f = v.floating();
      if (!f) return f.error();
      put_scalar(out, "float", float_text(*f));
      return std::nullopt;
    }
    case ValueKind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        // An error from any depth passes straight up through the enclosing arrays and tables.
        if (auto e = put_doc(out, v.items[i])) return e;
      }
      out += ']';
      return std::nullopt;
    case ValueKind::Table:
      out += '{';
      for (std::size_t i = 0; i < v.entries.size(); ++i) {
        if (i) out += ", ";
        json::append_string(out, v.entries[i].key);
        out += ": ";
        if (auto e = put_doc(out, v.entries[i].value)) return e;
      }
      out += '}';
      return std::nullopt;
  }
  return std::nullopt;
}

// No error to return here: to_value_tree has already refused integers outside i64 and floats that
// overflow.
void put_tree(std::string& out, const Value& v) {
  switch (v.kind) {
    case ValueKind::String: put_scalar(out, "string", v.string); return;
    case ValueKind::Boolean: put_scalar(out, "bool", v.boolean ? "true" : "false"); return;
    case ValueKind::Datetime: put_scalar(out, datetime_type(v.datetime), to_string(v.datetime)); return;
    case ValueKind::Integer: put_scalar(out, "integer", std::to_string(v.integer)); return;
    case ValueKind::Float: put_scalar(out, "float", float_text(v.floating)); return;
    case ValueKind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ", ";
        put_tree(out, v.array[i]);
      }
      out += ']';
      return;
    case ValueKind::Table: {
      out += '{';
      bool first = true;
      for (const TableEntry& entry : v.table) {
        if (!first) out += ", ";
        first = false;
        json::append_string(out, entry.key);
        out += ": ";
        put_tree(out, entry.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool tree = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Flag and file may come in either order; of several paths the last is read.
    if (arg == "--tree") tree = true;
    else path = argv[i];
  }
  std::string text;
  if (path) {
    // Binary mode keeps CRLF as two bytes, so spans count the bytes of the file itself.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "cannot open " << path << "\n";
      return 2;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    std::ostringstream buf;
    buf << std::cin.rdbuf();
    text = buf.str();
  }

  // `text` stays alive to the end of main because display needs the source again to quote the line
  // at fault.
  auto doc = parse(text);
  if (!doc) {
    std::cerr << doc.error().display(text);
    return 1;
  }
  std::string out;
  if (tree) {
    auto table = to_value_tree(*doc);
    if (!table) {
      std::cerr << table.error().display(text);
      return 1;
    }
    // Wrapping the root table in a Value lets put_tree treat it like a nested one.
    put_tree(out, Value::make_table(std::move(*table)));
  } else if (auto e = put_doc(out, doc->root)) {
    std::cerr << e->display(text);
    return 1;
  }
  // Printed only after the whole conversion succeeded, so a refused text puts nothing on standard
  // output.
  std::cout << out << "\n";
  return 0;
}
