// Reading a record (a fixed list of named fields) in either JSON form: an
// object whose keys are the field names in any order, or an array of the
// field values in declaration order; and writing a declared record
// (base/declared.hpp) as a compact object.
//
//   constexpr RecordShape kSpan = shape_of<Span>("struct Span");
//   Span span;
//   auto done = read_declared(reader, kSpan, span, [&](std::uint64_t& n, const auto&) -> std::expected<void, Error> {
//     n = SORV_TRY(reader.read_u64());
//     return {};
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/declared.hpp"
#include "base/messages.hpp"
#include "json/json.hpp"

namespace sorv::json {

struct RecordShape {
  std::string_view name;                      // "struct Span": expectation when neither form
  std::span<const std::string_view> fields;   // declaration order, at most 64
  bool skip_unknown_keys = false;             // skip keys not in `fields` instead of refusing them
  bool fields_have_defaults = false;          // absent fields (and a short array) are no error
  std::uint64_t optional_fields = 0;          // bit i: field i may be absent (a finer fields_have_defaults)
};

struct ShapeRules {
  bool skip_unknown_keys = false;
  bool fields_have_defaults = false;
};

// The shape of a declared record: its keys in declaration order, and the
// fields its declaration lets be absent.
template <base::Declared R>
constexpr RecordShape shape_of(std::string_view name, ShapeRules rules = {}) {
  return {name, base::field_names<R>, rules.skip_unknown_keys, rules.fields_have_defaults, base::optional_fields<R>};
}

// Calls read_field(i) with the reader at the value of field i, once per field
// present. Refuses, in the object form, unknown keys ("unknown field"), a key
// seen twice ("duplicate field") and, after '}', the first absent field in
// declaration order ("missing field"); in the array form, too few elements
// ("invalid length") and too many (the reader's "trailing characters").
template <class ReadField>
std::expected<void, Error> read_record(Reader& reader, const RecordShape& shape, ReadField&& read_field) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  const std::size_t n = shape.fields.size();

  if (*kind == Reader::Kind::kArray) {
    if (auto begun = reader.begin_array(shape.name); !begun) return begun;
    for (std::size_t i = 0; i < n; ++i) {
      auto more = reader.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (shape.fields_have_defaults) break;
        // The first lacking field that may not be absent is the one named.
        std::size_t required = i;
        while (required < n && (shape.optional_fields >> required & 1)) ++required;
        if (required == n) break;
        return std::unexpected(
            reader.fail(base::invalid_length(required, base::record_length_expectation(shape.name, n))));
      }
      if (auto read = read_field(i); !read) return read;
    }
    return reader.end_array();
  }

  if (*kind != Reader::Kind::kObject) return std::unexpected(reader.invalid_type(shape.name));
  if (auto begun = reader.begin_object(shape.name); !begun) return begun;
  std::uint64_t seen = 0;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t i = 0;
    while (i < n && shape.fields[i] != **key) ++i;
    if (i == n) {
      if (shape.skip_unknown_keys) {
        if (auto skipped = reader.skip_value(); !skipped) return skipped;
        continue;
      }
      return std::unexpected(reader.fail(base::unknown_field(**key, shape.fields)));
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return std::unexpected(reader.fail(base::duplicate_field(shape.fields[i])));
    seen |= bit;
    if (auto read = read_field(i); !read) return read;
  }
  if (!shape.fields_have_defaults) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!((seen | shape.optional_fields) & (std::uint64_t{1} << i)))
        return std::unexpected(reader.fail(base::missing_field(shape.fields[i])));
    }
  }
  return reader.end_object();
}

// read_record of a declared record into `record`: read_value(member, field)
// with the reader at each field present.
template <class Record, class ReadValue>
std::expected<void, Error> read_declared(Reader& reader, const RecordShape& shape, Record& record,
                                         ReadValue&& read_value) {
  return read_record(reader, shape, [&](std::size_t field) { return base::visit_field(record, field, read_value); });
}

// A declared record as a compact object: its fields in declaration order,
// each value as append_value(out, member, field); a field its form leaves
// out (base::left_out) is not written.
template <class Record, class AppendValue>
void append_declared(std::string& out, const Record& record, AppendValue&& append_value) {
  out += '{';
  bool first = true;
  base::for_each_field(record, [&]<class M, class F>(const M& member, const F& field) {
    if (base::left_out<F>(member)) return;
    if (!first) out += ',';
    first = false;
    append_string(out, field.name);
    out += ':';
    append_value(out, member, field);
  });
  out += '}';
}

// Reads an array: calls read_element() once per element, with the reader at
// it; a value other than an array is invalid_type(expected).
template <class ReadElement>
std::expected<void, Error> read_array(Reader& reader, ReadElement&& read_element,
                                      std::string_view expected = "a sequence") {
  if (auto begun = reader.begin_array(expected); !begun) return begun;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto read = read_element(); !read) return read;
  }
  return reader.end_array();
}

// `read(reader)` over the whole of `text`: one document, only whitespace
// after it.
template <class Read>
auto read_document(std::string_view text, Read&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader reader(text);
  auto value = read(reader);
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace sorv::json
