/*
 * Builds the error for a failed system call and turns an error of any kind into its display text,
 * in most cases a fixed phrase around detail.
 */
#include "data/error.hpp"

#include <cstring>

#include "platform/sys_error.hpp"

namespace sorv::data {

// The text is copied into detail at once, as a later strerror call may overwrite its buffer. The
// number is kept too, because display() passes both on.
DataError DataError::io(int error_number) { return {DataErrorKind::Io, std::strerror(error_number), error_number}; }

std::string DataError::display() const {
  switch (kind) {
    case DataErrorKind::Sqlite: return "sqlite error: " + detail;
    case DataErrorKind::Csv: return "csv error: " + detail;
    case DataErrorKind::Io: return "io error: " + platform::os_error_text(detail, os_errno);
    case DataErrorKind::InvalidIdentifier:
      return "invalid SQL identifier `" + detail +
             "`: table names may not be empty or contain NUL / double-quote characters";
    case DataErrorKind::NoSuchTable: return "no such table: `" + detail + "`";
    case DataErrorKind::EmptyCsv: return "empty csv: no header row";
    case DataErrorKind::InvalidNotebook: return "invalid notebook: " + detail;
    case DataErrorKind::ReservedTable:
      return "invalid SQL identifier `" + detail + "`: the name belongs to the dataset catalogue";
    case DataErrorKind::ByteCap:
      return "query passes the byte cap of " + detail + " bytes (one value it builds, or all the rows it returns)";
  }
  // Reached only if kind holds a value that is none of the enumerators.
  return {};
}

}  // namespace sorv::data
