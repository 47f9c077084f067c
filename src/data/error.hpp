// The one error of the data store, with the display text of each kind.
#pragma once

#include "base/enum_names.hpp"

#include <cstdint>
#include <string>

namespace sorv::data {

enum class DataErrorKind : std::uint8_t {
  Sqlite,
  Csv,
  Io,
  InvalidIdentifier,
  NoSuchTable,
  EmptyCsv,
  InvalidNotebook,
  // An ingest into the catalogue's own name would drop the catalogue.
  ReservedTable,
  // A query built a value, or kept cells, past its byte cap.
  ByteCap,
};

struct DataError {
  DataErrorKind kind = DataErrorKind::Sqlite;
  std::string detail;  // SQLite or CSV text, the os error text, the name, or the byte cap
  int os_errno = 0;    // Io only

  static DataError sqlite(std::string text) { return {DataErrorKind::Sqlite, std::move(text), 0}; }
  static DataError csv(std::string text) { return {DataErrorKind::Csv, std::move(text), 0}; }
  static DataError io(int error_number);
  static DataError invalid_identifier(std::string name) {
    return {DataErrorKind::InvalidIdentifier, std::move(name), 0};
  }
  static DataError no_such_table(std::string name) { return {DataErrorKind::NoSuchTable, std::move(name), 0}; }
  static DataError empty_csv() { return {DataErrorKind::EmptyCsv, {}, 0}; }
  static DataError reserved_table(std::string name) { return {DataErrorKind::ReservedTable, std::move(name), 0}; }
  static DataError byte_cap(std::uint64_t cap) { return {DataErrorKind::ByteCap, std::to_string(cap), 0}; }

  std::string display() const;

  friend bool operator==(const DataError&, const DataError&) = default;
};

}  // namespace sorv::data

template <>
struct sorv::base::EnumNames<sorv::data::DataErrorKind> {
  static constexpr std::string_view names[] = {
      "Sqlite",          "Csv",           "Io",     "InvalidIdentifier", "NoSuchTable", "EmptyCsv",
      "InvalidNotebook", "ReservedTable", "ByteCap"};
};
