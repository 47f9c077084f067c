// What the store's operations share below the public interface: the
// connection they lock, the statement helpers and the pacing of the
// should-stop question.
#pragma once

#include "data/store.hpp"

#include "platform/env.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sorv::data {

struct SqliteBackend::Connection {
  explicit Connection(platform::Env& env) : env(env) {}
  std::mutex mutex;
  platform::Env& env;  // for the files ingested
  sqlite3* db = nullptr;
  ShouldStop should_stop;
  // While the caller's SQL is prepared and run: the authorizer then keeps it
  // off what the store writes for itself.
  bool caller_sql = false;
  // The bound of one wait for a lock, how much of the wait has passed, and
  // whether the stop check ended it.
  std::chrono::milliseconds lock_wait = kLockWait;
  std::chrono::steady_clock::duration waited{};
  bool wait_stopped = false;
  // Set while a step that SQLite gives up on is tried again: SQLite's own
  // waits inside the tries then go on from `waited`, so that the tries and
  // those waits make one wait for the lock.
  bool one_wait = false;
  // What the store sets up in a file before it writes there, each done once
  // per connection: write-ahead mode asked for (its answer dealt with, its
  // warnings sent to `warn`), and the catalogue there.
  WarningSink warn;
  bool journal_chosen = false;
  bool catalogue_made = false;
  ~Connection() { sqlite3_close_v2(db); }
};

namespace detail {

// How often a running operation asks whether to stop: every this many steps
// of SQLite's machine (a few microseconds of work), and every this many CSV
// records in the passes that SQLite does not see.
inline constexpr int kStepsPerAsk = 1000;
inline constexpr std::uint64_t kRecordsPerAsk = 256;

inline bool asked_to_stop(const ShouldStop& should_stop, std::uint64_t records) {
  return should_stop && records % kRecordsPerAsk == 0 && should_stop();
}

// The text SQLite gives a statement it interrupted, for the passes outside it too.
DataError interrupted();

// The stop check's answer; one that throws stops too, since nothing may be
// thrown through SQLite.
bool stop_asked(const ShouldStop& should_stop) noexcept;

// Waits for a lock another connection holds, in short sleeps with the stop
// check asked between them, up to the connection's bound. Set again after
// the caller's SQL, which may have put SQLite's own wait in its place
// (PRAGMA busy_timeout).
void wait_for_locks(SqliteBackend::Connection& connection);

// One pause of such a wait: true to try the lock again, false once the wait
// has lasted its bound or the stop check ended it. `asks` counts the tries
// of one wait from 0, and the first begins the wait (unless `one_wait`).
// SQLite's own waits run it; so does a wait for a lock that SQLite gives up
// on at once.
bool wait_again(SqliteBackend::Connection& connection, int asks) noexcept;

// An operation's outcome as its caller sees it: a wait for a lock that the
// stop check ended fails as interrupted, as a stopped statement does, where
// SQLite can only report the lock it gave up on.
template <typename T>
std::expected<T, DataError> outcome(SqliteBackend::Connection& connection, std::expected<T, DataError> result) {
  if (std::exchange(connection.wait_stopped, false) && !result) return std::unexpected(interrupted());
  return result;
}

// A table the store writes for itself (its catalogue), under any letter case,
// as SQLite compares names.
bool is_store_table(std::string_view name);

using Sqlite = std::expected<void, DataError>;

// SQLite's text for the connection's last failure. One that says a file
// could not be written or opened names the database.
DataError sqlite_error(sqlite3* db, int code);

// The same for the database at `path`, from SQLite's extended result code
// and its text.
DataError file_error(std::string_view path, int extended, std::string message);

// Sets up what a write needs in the file (see Connection), waiting for locks
// as every operation does. Reads need neither, and so go beside another
// connection's transaction, and where the file cannot be written.
Sqlite prepare_to_write(SqliteBackend::Connection& connection);

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::expected<void, DataError> prepare(sqlite3* db, std::string_view sql, Statement& out, const char** tail = nullptr);

// Runs one statement that yields no rows we read.
Sqlite execute(sqlite3* db, std::string_view sql);

// The first column of the first row as text, or nothing.
std::expected<std::optional<std::string>, DataError> first_text(sqlite3* db, std::string_view sql);

std::expected<std::uint64_t, DataError> count_of(sqlite3* db, const std::string& sql);

}  // namespace detail
}  // namespace sorv::data
