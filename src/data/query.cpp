#include "data/store.hpp"

#include "data/sqlite.hpp"

#include "base/expected.hpp"
#include "base/utf8.hpp"

#include <cmath>

namespace sorv::data {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Query cells

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = size - i; rest) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Cell cell_of(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(stmt, column);
      if (!std::isfinite(value)) return std::monostate{};
      return value;
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return base::lossy_utf8(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case SQLITE_BLOB: {
      const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
      return base64(blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    default: return std::monostate{};
  }
}

// While the caller's SQL is prepared and run, the authorizer knows it for the
// caller's.
class CallerSql {
 public:
  explicit CallerSql(SqliteBackend::Connection& connection) : connection_(connection) { connection_.caller_sql = true; }
  ~CallerSql() { connection_.caller_sql = false; }
  CallerSql(const CallerSql&) = delete;
  CallerSql& operator=(const CallerSql&) = delete;

 private:
  SqliteBackend::Connection& connection_;
};

}  // namespace

std::expected<QueryResult, DataError> SqliteBackend::query(std::string_view sql, std::uint64_t row_cap) {
  std::lock_guard lock(connection_->mutex);
  sqlite3* db = connection_->db;
  const CallerSql caller(*connection_);
  Statement st;
  SORV_TRY(prepare(db, sql, st));
  if (!st.stmt) return std::unexpected(DataError::sqlite("the text holds no SQL statement"));
  QueryResult result;
  const int width = sqlite3_column_count(st.stmt);
  for (int i = 0; i < width; ++i) {
    const char* name = sqlite3_column_name(st.stmt, i);
    result.columns.emplace_back(name ? name : "");
  }
  if (width == 0) {
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_ROW)
      return std::unexpected(DataError::sqlite("Execute returned results - did you mean to call query?"));
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
    return result;
  }
  if (const int params = sqlite3_bind_parameter_count(st.stmt); params > 0)
    return std::unexpected(
        DataError::sqlite("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(params)));
  for (;;) {
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
    if (result.rows.size() >= row_cap) {
      result.truncated = true;
      break;
    }
    auto& row = result.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) row.push_back(cell_of(st.stmt, i));
  }
  return result;
}

}  // namespace sorv::data
