#include "data/store.hpp"

#include "data/sqlite.hpp"

#include "base/expected.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/file_util.hpp"

#include <cerrno>
#include <utility>

namespace sorv::data {

using namespace detail;

namespace {

bool statement_running(sqlite3* db) {
  for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st; st = sqlite3_next_stmt(db, st))
    if (sqlite3_stmt_busy(st)) return true;
  return false;
}

// SQLite's progress handler: an answer other than 0 interrupts the statement.
// Nothing may be thrown through SQLite, so a check that throws stops it too.
// SQLite also asks as a statement returns, once it has finished: a COMMIT, or
// a statement in autocommit mode, has by then committed, and an interrupt
// would report as failed what is done. Such an ask is not passed on, so a
// caller's stop check (and a signal handler behind it) is not run past the
// commit; the operation returns its result and the handler runs after it.
int progress(void* connection) noexcept {
  auto* c = static_cast<SqliteBackend::Connection*>(connection);
  if (!statement_running(c->db)) return 0;
  return stop_asked(c->should_stop) ? 1 : 0;
}

constexpr std::string_view kCatalogueDdl =
    "CREATE TABLE IF NOT EXISTS __datasets (\n"
    "             table_name  TEXT PRIMARY KEY,\n"
    "             source      TEXT,\n"
    "             row_count   INTEGER NOT NULL,\n"
    "             ingested_at INTEGER NOT NULL\n"
    "         )";

std::string pragma_text(std::string_view name, std::string_view value) {
  std::string sql = "PRAGMA " + std::string(name) + "='";
  for (char c : value) {
    if (c == '\'') sql += '\'';
    sql += c;
  }
  return sql + "'";
}

// Caller SQL may read and write this database only: no other file attached
// (VACUUM INTO attaches its target the same way), no extension loaded, no
// tokenizer pointer read out of the library or planted in it (fts3_tokenizer),
// and nothing that reaches past this connection into the state that every
// connection of the process shares, Python's own sqlite3 module included (it
// loads the same library):
// - hard_heap_limit: the cap on all of SQLite's memory in the process. Once
//   set it can only be lowered, so a small value fails every later statement
//   of every connection with "out of memory" until the process ends.
// - soft_heap_limit: the process-wide point past which every connection gives
//   back its page cache, slowing all of them.
// - temp_store_directory, data_store_directory: where every connection puts
//   its temporary files, and (on Windows) finds relative database names.
// - the sqlite_log function: writes into the error log that the application
//   configures for the whole process.
// The pragmas are refused by name, read or set, with or without a schema; the
// pragma_* table functions run their pragma through this same check. The
// settings that look alike but belong to this connection stay allowed:
// threads, cache_size, mmap_size, shrink_memory, busy_timeout. So do random()
// and randomblob(), which draw from the process's shared generator but change
// nothing another connection relies on.
// Plain VACUUM attaches a nameless temporary database, which stays allowed.
//
// The caller's SQL may also not change what the store writes for itself, so
// that an ingest does what it says and reports what the table holds:
// - no trigger, in the file or for this connection alone. A trigger is SQL
//   that runs later under someone else's statement; on the catalogue it would
//   run inside an ingest's transaction, where it could change the table just
//   written or the catalogue row, or fail every later ingest.
// - no change to the store's own tables: no row written, whether by the
//   statement or by a trigger it sets off (an older file may hold one), and
//   no change of their shape (drop, alter, a new index, a table or view of
//   that name in front of them).
// Reading them stays allowed, as does dropping a trigger or an index: what
// an older file let in can be taken out.
// VACUUM copies the tables into a database of its own, which is no concern.
//
// Most actions name the schema in SQLite's third argument; ALTER TABLE names
// it first and the table second, and passes DROP COLUMN's column third,
// where its other forms pass nothing.
bool changes_store_table(int action, const char* a, const char* b, const char* c) {
  const char* table = nullptr;
  const char* schema = c;
  switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_VTABLE: table = a; break;
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TEMP_INDEX: table = b; break;
    case SQLITE_ALTER_TABLE:
      schema = a;
      table = b;
      break;
    default: return false;
  }
  if (schema && std::string_view(schema) != "main" && std::string_view(schema) != "temp") return false;
  return table && is_store_table(table);
}

int authorize(void* connection, int action, const char* a, const char* b, const char* schema, const char*) {
  if (static_cast<SqliteBackend::Connection*>(connection)->caller_sql &&
      (action == SQLITE_CREATE_TRIGGER || action == SQLITE_CREATE_TEMP_TRIGGER ||
       changes_store_table(action, a, b, schema)))
    return SQLITE_DENY;
  if (action == SQLITE_ATTACH) return a && *a == '\0' ? SQLITE_OK : SQLITE_DENY;
  if (action == SQLITE_FUNCTION && b) {
    const std::string name = base::ascii_lower(b);
    if (name == "load_extension" || name == "fts3_tokenizer" || name == "sqlite_log") return SQLITE_DENY;
  }
  if (action == SQLITE_PRAGMA && a) {
    const std::string name = base::ascii_lower(a);
    if (name == "hard_heap_limit" || name == "soft_heap_limit" || name == "temp_store_directory" ||
        name == "data_store_directory")
      return SQLITE_DENY;
  }
  return SQLITE_OK;
}

Sqlite harden(SqliteBackend::Connection& connection) {
  sqlite3* db = connection.db;
  const int settings[][2] = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                             {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
                             {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
                             {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}};
  for (const auto& [op, value] : settings) {
    const int rc = sqlite3_db_config(db, op, value, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  }
  const int rc = sqlite3_set_authorizer(db, authorize, &connection);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

// Write-ahead mode where it takes.
Sqlite choose_journal_mode(sqlite3* db, const WarningSink& warn) {
  auto mode = first_text(db, pragma_text("journal_mode", "WAL"));
  std::optional<std::string> in_force = mode ? *mode : std::nullopt;
  if (mode && !*mode) mode = std::unexpected(DataError::sqlite("journal_mode gave no text"));
  if (mode) {
    if (base::ascii_lower(*in_force) == "wal") return execute(db, pragma_text("synchronous", "NORMAL"));
    if (warn) warn({"journal_mode=WAL did not take; keeping synchronous=FULL", "mode", *in_force});
    return {};
  }
  const std::string shown = mode.error().display();
  const std::string lower = base::ascii_lower(shown);
  if (lower.find("locking protocol") == std::string::npos && lower.find("disk i/o error") == std::string::npos)
    return std::unexpected(mode.error());
  if (warn)
    warn(
        {"SQLite refused WAL (network filesystem?); data.db is running on the slower journal_mode=DELETE "
         "fallback",
         "error", shown});
  return execute(db, pragma_text("journal_mode", "DELETE"));
}

// Out of rollback mode the switch reads the file before it wants the write
// lock, and SQLite gives up on that lock at once rather than wait with a read
// lock held (two such waiters would wait for each other). Nothing is held
// here between tries, so that wait is this loop's. Beside a reader SQLite
// waits itself, inside a try, for the lock its commit needs: its wait and
// the loop's are one, bounded once, and a stop heard in either ends both.
Sqlite choose_journal_waiting(SqliteBackend::Connection& connection) {
  connection.waited = {};
  connection.one_wait = true;
  Sqlite chosen;
  for (int asks = 0;; ++asks) {
    chosen = choose_journal_mode(connection.db, connection.warn);
    if (chosen || connection.wait_stopped || (sqlite3_extended_errcode(connection.db) & 0xff) != SQLITE_BUSY ||
        !wait_again(connection, asks))
      break;
  }
  connection.one_wait = false;
  return chosen;
}

// With `wait`, the locks are waited for as every operation waits.
Sqlite set_up(SqliteBackend::Connection& connection, bool wait) {
  if (!connection.journal_chosen) {
    SORV_TRY(wait ? choose_journal_waiting(connection) : choose_journal_mode(connection.db, connection.warn));
    connection.journal_chosen = true;
  }
  if (!connection.catalogue_made) {
    SORV_TRY(execute(connection.db, kCatalogueDdl));
    connection.catalogue_made = true;
  }
  return {};
}

// Refuses a path that SQLite does not open as the file of that name. For a
// URI (`file:...`) SQLite would open another file than the one whose
// directories are made here, or a database in memory, or pass on its
// parameters (mode=ro, immutable=1, vfs=...); ":memory:" is a database in
// memory and the empty path a temporary one, both gone with the connection,
// so that what a call stores there no later call finds. Nothing asks for
// these, and a file of such a name is reached by another spelling.
std::expected<void, DataError> check_file_path(const std::string& path) {
  const std::string shown = base::lossy_utf8(path);
  const auto refuse = [&](std::string_view reading) {
    std::string text = "the database path " + std::string(reading) + "; this store takes file paths only";
    if (!path.empty()) text += " (write ./" + shown + " for a file of that name)";
    return std::unexpected(DataError::sqlite(std::move(text)));
  };
  if (path.empty()) return refuse("is empty, which SQLite opens as a temporary database, gone when the call ends");
  if (path == ":memory:")
    return refuse("`:memory:` is SQLite's name for a database in memory, gone when the call ends");
  if (path.starts_with("file:")) return refuse("`" + shown + "` begins with `file:`, which SQLite reads as a URI");
  return {};
}

std::expected<void, DataError> create_parent(platform::Env& env, const std::string& path) {
  const auto parent = platform::parent_path(path);
  if (!parent || *parent == ".") return {};
  // A file where a directory should be is a directory missing, as opening
  // the database below it would say.
  if (auto made = env.create_dirs(*parent, 0777); !made)
    return std::unexpected(
        DataError::io(made.error().is(platform::ErrorKind::AlreadyExists) ? ENOTDIR : made.error().code));
  return {};
}

}  // namespace

std::string_view sql_type_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::Integer: return "INTEGER";
    case Dtype::Real: return "REAL";
    case Dtype::Text: return "TEXT";
  }
  return "TEXT";
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<void, DataError> check_table_name(std::string_view name) {
  if (name.empty() || name.find('"') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return std::unexpected(DataError::invalid_identifier(std::string(name)));
  return {};
}

// ---------------------------------------------------------------------------

std::expected<SqliteBackend, DataError> SqliteBackend::open(const std::string& path, const WarningSink& warn,
                                                            ShouldStop should_stop, platform::Env& env,
                                                            std::chrono::milliseconds lock_wait) {
  // Before any directory is made: the system calls would see only the text
  // before the NUL, and so another path.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(DataError::sqlite("the database path contains a NUL byte"));
  SORV_TRY(check_file_path(path));
  SORV_TRY(create_parent(env, path));
  auto connection = std::make_shared<Connection>(env);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &connection->db, flags, nullptr);
  if (rc != SQLITE_OK)
    return std::unexpected(file_error(path, sqlite3_extended_errcode(connection->db), sqlite3_errmsg(connection->db)));
  SORV_TRY(harden(*connection));
  connection->should_stop = std::move(should_stop);
  connection->lock_wait = lock_wait;
  connection->warn = warn;
  // A first try at what a write needs, which waits for no lock and gives up
  // on any failure: a read needs none of it, so it goes beside another
  // connection's transaction and where the file cannot be written. A write
  // tries again, waiting (prepare_to_write).
  (void)set_up(*connection, false);
  wait_for_locks(*connection);
  if (connection->should_stop) sqlite3_progress_handler(connection->db, kStepsPerAsk, progress, connection.get());
  return SqliteBackend(std::move(connection));
}

Sqlite detail::prepare_to_write(SqliteBackend::Connection& connection) {
  // The store's own statements, even inside a query of the caller's.
  const bool caller_sql = std::exchange(connection.caller_sql, false);
  auto ready = set_up(connection, true);
  connection.caller_sql = caller_sql;
  return ready;
}

}  // namespace sorv::data
