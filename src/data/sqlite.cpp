#include "data/sqlite.hpp"

#include "base/expected.hpp"
#include "base/text.hpp"

namespace sorv::data::detail {

DataError interrupted() { return DataError::sqlite(sqlite3_errstr(SQLITE_INTERRUPT)); }

bool is_store_table(std::string_view name) { return base::ascii_lower(name) == kCatalogueTable; }

DataError sqlite_error(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  return DataError::sqlite(message && *message ? message : sqlite3_errstr(code));
}

std::expected<void, DataError> prepare(sqlite3* db, std::string_view sql, Statement& out, const char** tail) {
  if (sql.size() >= 2147483647u) return std::unexpected(DataError::sqlite(sqlite3_errstr(SQLITE_TOOBIG)));
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &out.stmt, tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

Sqlite execute(sqlite3* db, std::string_view sql) {
  Statement st;
  SORV_TRY(prepare(db, sql, st));
  if (!st.stmt) return {};
  int rc;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return {};
}

std::expected<std::optional<std::string>, DataError> first_text(sqlite3* db, std::string_view sql) {
  Statement st;
  SORV_TRY(prepare(db, sql, st));
  const int rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
  if (sqlite3_column_type(st.stmt, 0) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, 0));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st.stmt, 0)));
}

std::expected<std::uint64_t, DataError> count_of(sqlite3* db, const std::string& sql) {
  Statement st;
  SORV_TRY(prepare(db, sql, st));
  const int rc = sqlite3_step(st.stmt);
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
  const sqlite3_int64 n = sqlite3_column_int64(st.stmt, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace sorv::data::detail
