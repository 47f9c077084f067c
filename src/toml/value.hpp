// The value tree (the "table path"): already-decoded TOML values without
// positions, as configuration layers are merged and read. Integers are signed
// 64-bit; a table keeps one entry per key in ascending byte order of the key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toml/datetime.hpp"
#include "toml/syntax.hpp"

namespace sorv::toml {

struct Value;
struct TableEntry;

class Table {
 public:
  using const_iterator = std::vector<TableEntry>::const_iterator;
  using iterator = std::vector<TableEntry>::iterator;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets `key` to `value`, in its place by key order; returns the stored value.
  // Inserting costs a move of the entries after it: tables are configuration-sized.
  Value& insert_or_assign(std::string key, Value value);
  // Removes `key`; false when it was absent.
  bool erase(std::string_view key);

  // Defined below TableEntry: a vector's members need its element type complete.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  friend bool operator==(const Table&, const Table&);

 private:
  std::vector<TableEntry> entries_;
};

struct Value {
  ValueKind kind = ValueKind::Table;
  std::string string;
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  Datetime datetime;
  std::vector<Value> array;
  Table table;

  static Value make_string(std::string text);
  static Value make_integer(std::int64_t value);
  static Value make_float(double value);
  static Value make_boolean(bool value);
  static Value make_datetime(Datetime value);
  static Value make_array();
  static Value make_array(std::vector<Value> items);
  static Value make_table();
  static Value make_table(Table table);

  // Same kind and content; floats compare as numbers (so NaN differs from itself).
  friend bool operator==(const Value&, const Value&);
};

// Same kind and content, floats bit for bit: a NaN equals a NaN of the same
// bits, and 0.0 differs from -0.0. Whether two trees say the same, where ==
// does arithmetic.
bool same_value(const Value& a, const Value& b);
bool same_value(const Table& a, const Table& b);

struct TableEntry {
  std::string key;
  Value value;

  friend bool operator==(const TableEntry&, const TableEntry&) = default;
};

inline std::size_t Table::size() const { return entries_.size(); }
inline bool Table::empty() const { return entries_.empty(); }
inline Table::const_iterator Table::begin() const { return entries_.begin(); }
inline Table::const_iterator Table::end() const { return entries_.end(); }
inline Table::iterator Table::begin() { return entries_.begin(); }
inline Table::iterator Table::end() { return entries_.end(); }
inline Value Value::make_array() { return make_array(std::vector<Value>{}); }
inline Value Value::make_table() { return make_table(Table{}); }

}  // namespace sorv::toml
