#include "data/sqlite.hpp"

#include "base/expected.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <thread>

namespace sorv::data::detail {

DataError interrupted() { return DataError::sqlite(sqlite3_errstr(SQLITE_INTERRUPT)); }

bool stop_asked(const ShouldStop& should_stop) noexcept {
  try {
    return should_stop();
  } catch (...) {
    return true;
  }
}

namespace {

// Short first, so that a lock let go within a few milliseconds (a checkpoint
// as a connection closes) costs little more; then long enough not to spin.
constexpr std::chrono::milliseconds kFirstSleep{1};
constexpr std::chrono::milliseconds kLongestSleep{10};

// SQLite's busy handler: a nonzero answer tries the lock again.
int wait_for_lock(void* connection, int asks) noexcept {
  return wait_again(*static_cast<SqliteBackend::Connection*>(connection), asks) ? 1 : 0;
}

}  // namespace

// The asks are numbered from 0 for each wait; the bound is the time spent
// in them.
bool wait_again(SqliteBackend::Connection& c, int asks) noexcept {
  using Clock = std::chrono::steady_clock;
  if (asks == 0 && !c.one_wait) c.waited = {};
  if (c.waited >= c.lock_wait) return false;
  const Clock::time_point began = Clock::now();
  if (c.should_stop && stop_asked(c.should_stop)) {
    c.wait_stopped = true;
    return false;
  }
  const Clock::duration sleep = std::min<Clock::duration>(kFirstSleep * (1 << std::min(asks, 4)), kLongestSleep);
  std::this_thread::sleep_for(std::min<Clock::duration>(sleep, c.lock_wait - c.waited));
  c.waited += Clock::now() - began;
  return true;
}

void wait_for_locks(SqliteBackend::Connection& connection) {
  sqlite3_busy_handler(connection.db, wait_for_lock, &connection);
}

bool is_store_table(std::string_view name) { return base::ascii_lower(name) == kCatalogueTable; }

DataError file_error(std::string_view path, int extended, std::string message) {
  // A file SQLite keeps beside the database, or a temporary one, may be what
  // failed: the database is named as what the call worked on.
  const int primary = extended & 0xff;
  if (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN) return DataError::sqlite(std::move(message));
  std::string text = std::move(message) + ": " + base::lossy_utf8(path);
  if (extended == SQLITE_READONLY_DIRECTORY)
    text += " (SQLite must make a file beside it, and its directory cannot be written)";
  return DataError::sqlite(std::move(text));
}

DataError sqlite_error(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  std::string text = message && *message ? message : sqlite3_errstr(code);
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (!file || !*file) return DataError::sqlite(std::move(text));
  // The extended code where it is the failure at hand.
  const int extended = sqlite3_extended_errcode(db);
  return file_error(file, (extended & 0xff) == (code & 0xff) ? extended : code, std::move(text));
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
