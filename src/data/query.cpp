#include "data/store.hpp"

#include "data/sqlite.hpp"

#include "base/expected.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace sorv::data {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Query cells

std::uint64_t base64_size(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(base64_size(size));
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

// What a cell counts against the byte cap: 32 bytes for holding it, whatever
// it is (so that many narrow cells are bounded too, NULLs included), and a
// string its bytes besides (a blob its Base64 text). Known before the cell
// is made, so that none past the cap is made, except for text, which may
// grow where invalid UTF-8 is replaced, and is counted again once made.
constexpr std::uint64_t kCellBytes = 32;

std::uint64_t size_before(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_TEXT: return kCellBytes + static_cast<std::uint64_t>(sqlite3_column_bytes(stmt, column));
    case SQLITE_BLOB: return kCellBytes + base64_size(static_cast<std::uint64_t>(sqlite3_column_bytes(stmt, column)));
    default: return kCellBytes;
  }
}

std::uint64_t size_of(const Cell& cell) {
  const auto* text = std::get_if<std::string>(&cell);
  return kCellBytes + (text ? text->size() : 0);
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

// SQLite holds its own texts (column names, messages, the schema's SQL) to
// the length limit too, so the limit stays above what they need; a value
// under it and past the cap is refused once it is a cell.
constexpr std::uint64_t kLeastValueLimit = std::uint64_t{1} << 20;

// While the caller's SQL is prepared and run: the authorizer knows it for
// the caller's, and SQLite refuses to build any value (string, blob or row)
// past the byte cap, so neither memory nor the time of one uninterruptible
// step grows with a value the caller asked for. Both end with the query, as
// does a wait for locks that its SQL set (PRAGMA busy_timeout).
class CallerSql {
 public:
  CallerSql(SqliteBackend::Connection& connection, std::uint64_t byte_cap) : connection_(connection) {
    connection_.caller_sql = true;
    const std::uint64_t limit = std::clamp(byte_cap, kLeastValueLimit, std::uint64_t{INT_MAX});
    old_length_ = sqlite3_limit(connection_.db, SQLITE_LIMIT_LENGTH, static_cast<int>(limit));
  }
  ~CallerSql() {
    sqlite3_limit(connection_.db, SQLITE_LIMIT_LENGTH, old_length_);
    wait_for_locks(connection_);
    connection_.caller_sql = false;
  }
  CallerSql(const CallerSql&) = delete;
  CallerSql& operator=(const CallerSql&) = delete;

 private:
  SqliteBackend::Connection& connection_;
  int old_length_ = 0;
};

// A statement given up before its end: interrupted rather than reset, so
// that what it wrote (the rows of an INSERT ... RETURNING) is rolled back.
void abandon(sqlite3* db, sqlite3_stmt* stmt) {
  sqlite3_interrupt(db);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
}

DataError step_error(sqlite3* db, int rc, std::uint64_t byte_cap) {
  return (rc & 0xff) == SQLITE_TOOBIG ? DataError::byte_cap(byte_cap) : sqlite_error(db, rc);
}

std::expected<QueryResult, DataError> run_query(SqliteBackend::Connection& connection, std::string_view sql,
                                                std::uint64_t row_cap, std::uint64_t byte_cap) {
  sqlite3* db = connection.db;
  const CallerSql caller(connection, byte_cap);
  Statement st;
  SORV_TRY(prepare(db, sql, st));
  if (!st.stmt) return std::unexpected(DataError::sqlite("the text holds no SQL statement"));
  if (!sqlite3_stmt_readonly(st.stmt)) SORV_TRY(prepare_to_write(connection));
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
    if (rc != SQLITE_DONE) return std::unexpected(step_error(db, rc, byte_cap));
    return result;
  }
  if (const int params = sqlite3_bind_parameter_count(st.stmt); params > 0)
    return std::unexpected(
        DataError::sqlite("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(params)));
  const ShouldStop& should_stop = connection.should_stop;
  std::uint64_t kept = 0;
  for (;;) {
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(step_error(db, rc, byte_cap));
    if (result.rows.size() >= row_cap) {
      result.truncated = true;
      break;
    }
    auto& row = result.rows.emplace_back();
    row.reserve(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) {
      // `kept` never passes the cap, so the room left cannot wrap.
      if (size_before(st.stmt, i) > byte_cap - kept) {
        abandon(db, st.stmt);
        return std::unexpected(DataError::byte_cap(byte_cap));
      }
      Cell& cell = row.emplace_back(cell_of(st.stmt, i));
      if (size_of(cell) > byte_cap - kept) {
        abandon(db, st.stmt);
        return std::unexpected(DataError::byte_cap(byte_cap));
      }
      kept += size_of(cell);
    }
    // SQLite's progress handler asks only every so many of its steps; a few
    // rows of large values may take long to make into cells. Heard here, the
    // stop is SQLite's interrupt, met at the next step, where what the
    // statement wrote is rolled back.
    if (should_stop && should_stop()) sqlite3_interrupt(db);
  }
  return result;
}

}  // namespace

std::expected<QueryResult, DataError> SqliteBackend::query(std::string_view sql, std::uint64_t row_cap,
                                                           std::uint64_t byte_cap) {
  std::lock_guard lock(connection_->mutex);
  return outcome(*connection_, run_query(*connection_, sql, row_cap, byte_cap));
}

}  // namespace sorv::data
