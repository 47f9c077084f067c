/*
 * Appends JSON without whitespace between tokens to a string the caller owns, keeping what it
 * already holds. append_to switches on a value's kind, hands scalars to the other append functions
 * and calls itself for array items and object members, so stack use grows with nesting. write runs
 * it on an empty string.
 */
#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "json/json.hpp"
#include "json/plain_run.hpp"

namespace sorv::json {

namespace {

// 0: byte written as is; 'u': \u00xx; otherwise the letter after the backslash.
constexpr auto kEscape = [] {
  struct Table {
    char v[256] = {};
  } t;
  // Must run before the short escapes are set, as they overwrite some entries: 0x0A ends as 'n',
  // 0x01 stays 'u'.
  for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
  t.v['\b'] = 'b';
  t.v['\f'] = 'f';
  t.v['\n'] = 'n';
  t.v['\r'] = 'r';
  t.v['\t'] = 't';
  t.v['"'] = '"';
  t.v['\\'] = '\\';
  return t;
}();

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain bytes are copied with the run they belong to: skip them eight
    // at a time, then find the byte to escape one by one.
    while (s.size() - i >= 8 && !detail::word_ends_plain_run(detail::word_at(s, i))) i += 8;
    // The skip can land exactly on the end, where s[i] would be out of bounds.
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    const char e = kEscape.v[c];
    if (e == 0) continue;
    // run is the first byte not yet copied: for a, newline, b this appends a, run becomes 2, and
    // the append after the loop writes b.
    out.append(s, run, i - run);
    run = i + 1;
    out += '\\';
    out += e;
    if (e == 'u') {
      out += "00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out.append(s, run);
  out += '"';
}

void append_u64(std::string& out, std::uint64_t n) {
  // The largest value has 20 digits, so to_chars always has room and r.ec needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_f64(std::string& out, double d) {
  // JSON has no NaN or infinity, so a reader gets null for them.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  out += base::format_f64(d);
}

void append_to(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull: out += "null"; return;
    case Value::Kind::kBool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::kU64: append_u64(out, value.as_u64()); return;
    case Value::Kind::kI64: append_i64(out, value.as_i64()); return;
    case Value::Kind::kF64: append_f64(out, value.as_f64()); return;
    case Value::Kind::kString: append_string(out, value.as_string()); return;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        append_to(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        append_to(out, member);
      }
      out += '}';
      return;
    }
  }
}

std::string write(const Value& value) {
  std::string out;
  append_to(out, value);
  return out;
}

}  // namespace sorv::json
