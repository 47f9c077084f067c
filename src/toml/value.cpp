/*
 * Turns a parsed document into a tree of Values and keeps each table as a vector sorted by key, so
 * lookups are binary searches. Text goes through parse, then convert walks the document from its
 * root, and the first failure ends the whole conversion. Comparison comes in two strengths, == and
 * same_value, both steered by the kind stored in each Value.
 */
#include "toml/value.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/expected.hpp"
#include "toml/toml.hpp"

namespace sorv::toml {
namespace {

// Gives the first entry whose key is not less than `key`, which may be the end or a different key,
// so callers test both. With keys "a" and "c", searching for "b" gives "c". The template lets
// const and mutable lookups share it.
template <typename Entries>
auto lower_bound_key(Entries& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const auto& entry, std::string_view k) { return std::string_view(entry.key) < k; });
}

// Expects a width other than I64; the width picks the wording, and whatever is neither U64 nor
// I128 is reported as u128.
std::unexpected<Error> out_of_range(const Integer& integer, Span span) {
  switch (integer.width) {
    case IntegerWidth::U64:
      return std::unexpected(Error{ErrorKind::IntegerOutOfRange, "u64 value was too large", span});
    case IntegerWidth::I128:
      return std::unexpected(
          Error{ErrorKind::IntegerOutOfRange,
                "invalid type: integer `" + integer.to_string() + "` as i128, expected any valid TOML value", span});
    default:
      return std::unexpected(
          Error{ErrorKind::IntegerOutOfRange,
                "invalid type: integer `" + integer.to_string() + "` as u128, expected any valid TOML value", span});
  }
}

// Recurses once per nesting level. An error in a nested item discards the partly built array or
// table around it.
std::expected<Value, Error> convert(const DocValue& doc) {
  switch (doc.kind) {
    case ValueKind::String: return Value::make_string(doc.text);
    case ValueKind::Integer: {
      const Integer integer = SORV_TRY(doc.integer());
      // The width is tested before as_i64, so a wider integer becomes an error instead of being
      // narrowed.
      if (integer.width != IntegerWidth::I64) return out_of_range(integer, doc.span);
      return Value::make_integer(integer.as_i64());
    }
    case ValueKind::Float: {
      return Value::make_float(SORV_TRY(doc.floating()));
    }
    case ValueKind::Boolean: return Value::make_boolean(doc.boolean);
    case ValueKind::Datetime: return Value::make_datetime(doc.datetime);
    case ValueKind::Array: {
      std::vector<Value> items;
      items.reserve(doc.items.size());
      for (const DocValue& item : doc.items) {
        items.push_back(SORV_TRY(convert(item)));
      }
      return Value::make_array(std::move(items));
    }
    case ValueKind::Table: {
      Table table;
      for (const DocEntry& entry : doc.entries) {
        // Entries arrive in key order, so each lands at the end.
        table.insert_or_assign(entry.key, SORV_TRY(convert(entry.value)));
      }
      return Value::make_table(std::move(table));
    }
  }
  // Reached only when the kind matches none of the cases above.
  return std::unexpected(Error{ErrorKind::Syntax, "invalid value", doc.span});
}

}  // namespace

const Value* Table::find(std::string_view key) const {
  auto it = lower_bound_key(entries_, key);
  // The end test must come first, since a key past the last one has no entry to read. The pointer
  // goes into the vector, so a later insert or erase can invalidate it.
  return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

Value* Table::find(std::string_view key) {
  auto it = lower_bound_key(entries_, key);
  return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

Value& Table::insert_or_assign(std::string key, Value value) {
  // A key above the last one is appended without a search. After "a" and "c", adding "b" fails
  // this test, and the search below places it before "c".
  if (entries_.empty() || entries_.back().key < key) {
    entries_.push_back({std::move(key), std::move(value)});
    return entries_.back().value;
  }
  auto it = lower_bound_key(entries_, key);
  if (it != entries_.end() && it->key == key) {
    // The entry stays where it is, so replacing a value moves no other entry.
    it->value = std::move(value);
    return it->value;
  }
  return entries_.insert(it, TableEntry{std::move(key), std::move(value)})->value;
}

bool Table::erase(std::string_view key) {
  auto it = lower_bound_key(entries_, key);
  if (it == entries_.end() || it->key != key) return false;
  entries_.erase(it);
  return true;
}

// Comparing position by position is enough because both sides are in key order; the order of
// insertion plays no part.
bool operator==(const Table& a, const Table& b) { return a.entries_ == b.entries_; }

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  // Only the field that the kind selects is compared.
  switch (a.kind) {
    case ValueKind::String: return a.string == b.string;
    case ValueKind::Integer: return a.integer == b.integer;
    case ValueKind::Float: return a.floating == b.floating;
    case ValueKind::Boolean: return a.boolean == b.boolean;
    case ValueKind::Datetime: return a.datetime == b.datetime;
    case ValueKind::Array: return a.array == b.array;
    case ValueKind::Table: return a.table == b.table;
  }
  return false;
}

bool same_value(const Table& a, const Table& b) {
  // Needed before std::equal, which reads as many entries from `b` as `a` has.
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(), [](const TableEntry& x, const TableEntry& y) {
    return x.key == y.key && same_value(x.value, y.value);
  });
}

bool same_value(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ValueKind::Float: return std::bit_cast<std::uint64_t>(a.floating) == std::bit_cast<std::uint64_t>(b.floating);
    case ValueKind::Array:
      // Recurses through same_value rather than ==, so floats nested in arrays are also compared
      // by their bits.
      return std::ranges::equal(a.array, b.array, [](const Value& x, const Value& y) { return same_value(x, y); });
    case ValueKind::Table: return same_value(a.table, b.table);
    // The remaining kinds hold no floats or nested values, so == is already exact.
    default: return a == b;
  }
}

// Like the other makers, sets the kind together with its matching field and leaves the rest at
// their defaults.
Value Value::make_string(std::string text) {
  Value v;
  v.kind = ValueKind::String;
  v.string = std::move(text);
  return v;
}

Value Value::make_integer(std::int64_t value) {
  Value v;
  v.kind = ValueKind::Integer;
  v.integer = value;
  return v;
}

Value Value::make_float(double value) {
  Value v;
  v.kind = ValueKind::Float;
  v.floating = value;
  return v;
}

Value Value::make_boolean(bool value) {
  Value v;
  v.kind = ValueKind::Boolean;
  v.boolean = value;
  return v;
}

Value Value::make_datetime(Datetime value) {
  Value v;
  v.kind = ValueKind::Datetime;
  v.datetime = value;
  return v;
}

Value Value::make_array(std::vector<Value> items) {
  Value v;
  v.kind = ValueKind::Array;
  v.array = std::move(items);
  return v;
}

Value Value::make_table(Table table) {
  Value v;
  v.kind = ValueKind::Table;
  v.table = std::move(table);
  return v;
}

std::expected<Table, Error> to_value_tree(const Document& document) {
  // Moves the root's table out of the temporary Value, sparing a copy of the tree.
  return std::move(SORV_TRY(convert(document.root)).table);
}

std::expected<Table, Error> parse_value_tree(std::string_view text) { return to_value_tree(SORV_TRY(parse(text))); }

}  // namespace sorv::toml
