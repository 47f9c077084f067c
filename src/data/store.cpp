#include "data/store.hpp"

#include "data/csv.hpp"

#include "base/expected.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/sys_error.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace sorv::data {

struct SqliteBackend::Connection {
  std::mutex mutex;
  sqlite3* db = nullptr;
  ShouldStop should_stop;
  ~Connection() { sqlite3_close_v2(db); }
};

namespace {

// How often a running operation asks whether to stop: every this many steps
// of SQLite's machine (a few microseconds of work), and every this many CSV
// records in the passes that SQLite does not see.
constexpr int kStepsPerAsk = 1000;
constexpr std::uint64_t kRecordsPerAsk = 256;

// SQLite's progress handler: an answer other than 0 interrupts the statement.
// Nothing may be thrown through SQLite, so a check that throws stops it too.
int progress(void* connection) noexcept {
  try {
    return static_cast<SqliteBackend::Connection*>(connection)->should_stop() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

bool asked_to_stop(const ShouldStop& should_stop, std::uint64_t records) {
  return should_stop && records % kRecordsPerAsk == 0 && should_stop();
}

// The text SQLite gives a statement it interrupted, for the passes outside it too.
DataError interrupted() { return DataError::sqlite(sqlite3_errstr(SQLITE_INTERRUPT)); }

constexpr std::string_view kCatalogueDdl =
    "CREATE TABLE IF NOT EXISTS __datasets (\n"
    "             table_name  TEXT PRIMARY KEY,\n"
    "             source      TEXT,\n"
    "             row_count   INTEGER NOT NULL,\n"
    "             ingested_at INTEGER NOT NULL\n"
    "         )";

constexpr std::string_view kRecordDataset =
    "INSERT INTO __datasets (table_name, source, row_count, ingested_at)\n"
    "         VALUES (?1, ?2, ?3, ?4)\n"
    "         ON CONFLICT(table_name) DO UPDATE SET\n"
    "             source = excluded.source,\n"
    "             row_count = excluded.row_count,\n"
    "             ingested_at = excluded.ingested_at";

using Sqlite = std::expected<void, DataError>;

DataError sqlite_error(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  return DataError::sqlite(message && *message ? message : sqlite3_errstr(code));
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::expected<void, DataError> prepare(sqlite3* db, std::string_view sql, Statement& out,
                                       const char** tail = nullptr) {
  if (sql.size() >= 2147483647u) return std::unexpected(DataError::sqlite(sqlite3_errstr(SQLITE_TOOBIG)));
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &out.stmt, tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

// Runs one statement that yields no rows we read.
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

// The first column of the first row as text, or nothing.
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
// and no setting that moves the files of every connection in the process.
// Plain VACUUM attaches a nameless temporary database, which stays allowed.
int authorize(void*, int action, const char* a, const char* b, const char*, const char*) {
  if (action == SQLITE_ATTACH) return a && *a == '\0' ? SQLITE_OK : SQLITE_DENY;
  if (action == SQLITE_FUNCTION && b) {
    const std::string name = base::ascii_lower(b);
    if (name == "load_extension" || name == "fts3_tokenizer") return SQLITE_DENY;
  }
  if (action == SQLITE_PRAGMA && a) {
    const std::string name = base::ascii_lower(a);
    if (name == "temp_store_directory" || name == "data_store_directory") return SQLITE_DENY;
  }
  return SQLITE_OK;
}

Sqlite harden(sqlite3* db) {
  const int settings[][2] = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                             {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
                             {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
                             {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}};
  for (const auto& [op, value] : settings) {
    const int rc = sqlite3_db_config(db, op, value, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  }
  const int rc = sqlite3_set_authorizer(db, authorize, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}

std::expected<void, DataError> create_parent(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(DataError::io(ec.value()));
  return {};
}

bool is_catalogue_name(std::string_view name) { return base::ascii_lower(name) == kCatalogueTable; }

// ---------------------------------------------------------------------------
// CSV passes

struct FileReader {
  int fd = -1;
  ~FileReader() {
    if (fd >= 0) ::close(fd);
  }
  ReadBytes bytes() const {
    return [fd = fd](char* out, std::size_t size) -> std::expected<std::size_t, int> {
      for (;;) {
        const ssize_t n = ::read(fd, out, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(errno);
      }
    };
  }
};

struct ColumnStats {
  std::uint64_t null_count = 0;
  bool maybe_int = true;
  bool maybe_real = true;
};

Dtype dtype_of(const ColumnStats& stats) {
  if (stats.maybe_int) return Dtype::Integer;
  if (stats.maybe_real) return Dtype::Real;
  return Dtype::Text;
}

constexpr std::size_t kBlock = std::size_t{1} << 20;

// The next data record, checked: its field count is the header's and its
// fields are UTF-8. False at the end.
std::expected<bool, DataError> next_record(CsvReader& reader, std::size_t width) {
  auto more = reader.next();
  if (!more) return std::unexpected(DataError::csv(more.error()));
  if (!*more) return false;
  if (reader.field_count() != width)
    return std::unexpected(DataError::csv(field_count_text(reader.position(), reader.field_count(), width)));
  if (auto utf8 = reader.check_utf8(); !utf8) return std::unexpected(DataError::csv(utf8.error()));
  return true;
}

// SQLite ends an identifier at a NUL, so such a name can never be a column;
// it is shown with the NUL written as \0.
DataError nul_in_column_name(std::string_view name, std::size_t field) {
  std::string shown;
  for (char c : name) {
    if (c == '\0')
      shown += "\\0";
    else
      shown += c;
  }
  return DataError::csv("column name \"" + shown + "\" (header field " + std::to_string(field) +
                        ") contains a NUL byte");
}

std::expected<std::vector<std::string>, DataError> read_header(CsvReader& reader) {
  auto more = reader.next();
  if (!more) return std::unexpected(DataError::csv(more.error()));
  if (!*more) return std::unexpected(DataError::empty_csv());
  if (auto utf8 = reader.check_utf8(); !utf8) return std::unexpected(DataError::csv(utf8.error()));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < reader.field_count(); ++i) {
    const std::string_view name = reader.field(i);
    if (name.find('\0') != std::string_view::npos) return std::unexpected(nul_in_column_name(name, i));
    names.emplace_back(name);
  }
  return names;
}

DataError changed_while_read() { return DataError::csv("the file changed while it was read"); }

struct Inferred {
  std::vector<std::string> names;
  std::vector<ColumnStats> stats;
  std::uint64_t rows = 0;
};

std::expected<Inferred, DataError> infer(const FileReader& file, const ShouldStop& should_stop) {
  CsvReader reader(file.bytes(), kBlock);
  Inferred out;
  out.names = SORV_TRY(read_header(reader));
  const std::size_t width = out.names.size();
  out.stats.resize(width);
  while (SORV_TRY(next_record(reader, width))) {
    if (asked_to_stop(should_stop, ++out.rows)) return std::unexpected(interrupted());
    for (std::size_t i = 0; i < width; ++i) {
      const std::string_view cell = reader.field(i);
      ColumnStats& stats = out.stats[i];
      if (cell.empty()) {
        ++stats.null_count;
        continue;
      }
      if (stats.maybe_int && !parse_integer(cell)) stats.maybe_int = false;
      if (stats.maybe_real && !stats.maybe_int && !is_real_literal(cell)) stats.maybe_real = false;
    }
  }
  return out;
}

// Binds one cell as its column's type; false when it does not convert, which
// after the first pass means the file changed.
bool bind_cell(sqlite3_stmt* stmt, int index, Dtype dtype, std::string_view cell, int& rc) {
  if (cell.empty()) {
    rc = sqlite3_bind_null(stmt, index);
    return true;
  }
  switch (dtype) {
    case Dtype::Integer: {
      const auto value = parse_integer(cell);
      if (!value) return false;
      rc = sqlite3_bind_int64(stmt, index, *value);
      return true;
    }
    case Dtype::Real: {
      const auto value = parse_real(cell);
      if (!value) return false;
      rc = sqlite3_bind_double(stmt, index, *value);
      return true;
    }
    case Dtype::Text:
      rc = sqlite3_bind_text(stmt, index, cell.data(), static_cast<int>(cell.size()), SQLITE_STATIC);
      return true;
  }
  return false;
}

std::string source_text(const std::string& path) { return base::lossy_utf8(path); }

std::int64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

Sqlite record_dataset(sqlite3* db, std::string_view table, std::string_view source, std::uint64_t rows,
                      std::int64_t at) {
  Statement st;
  SORV_TRY(prepare(db, kRecordDataset, st));
  sqlite3_bind_text(st.stmt, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
  sqlite3_bind_text(st.stmt, 2, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st.stmt, 3, static_cast<sqlite3_int64>(rows));
  sqlite3_bind_int64(st.stmt, 4, at);
  const int rc = sqlite3_step(st.stmt);
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  return {};
}

// DROP, CREATE, the inserts and the catalogue row, inside the caller's
// transaction.
Sqlite replace_table(sqlite3* db, const FileReader& file, std::string_view table, const Inferred& inferred,
                     const std::vector<Dtype>& types, const std::string& source, const ShouldStop& should_stop) {
  const std::string quoted_table = quote_identifier(table);
  const std::size_t width = inferred.names.size();
  std::string definitions, names, placeholders;
  for (std::size_t i = 0; i < width; ++i) {
    const std::string sep = i ? ", " : "";
    const std::string quoted = quote_identifier(inferred.names[i]);
    definitions += sep + quoted + " " + std::string(sql_type_name(types[i]));
    names += sep + quoted;
    placeholders += sep + "?" + std::to_string(i + 1);
  }
  SORV_TRY(execute(db, "DROP TABLE IF EXISTS " + quoted_table));
  SORV_TRY(execute(db, "CREATE TABLE " + quoted_table + " (" + definitions + ")"));

  if (::lseek(file.fd, 0, SEEK_SET) < 0) return std::unexpected(DataError::csv(platform::os_error_text(errno)));
  CsvReader reader(file.bytes(), kBlock);
  if (SORV_TRY(read_header(reader)) != inferred.names) return std::unexpected(changed_while_read());
  {
    Statement insert;
    SORV_TRY(prepare(db, "INSERT INTO " + quoted_table + " (" + names + ") VALUES (" + placeholders + ")", insert));
    std::uint64_t rows = 0;
    while (SORV_TRY(next_record(reader, width))) {
      if (++rows > inferred.rows) return std::unexpected(changed_while_read());
      if (asked_to_stop(should_stop, rows)) return std::unexpected(interrupted());
      for (std::size_t i = 0; i < width; ++i) {
        int rc = SQLITE_OK;
        if (!bind_cell(insert.stmt, static_cast<int>(i + 1), types[i], reader.field(i), rc))
          return std::unexpected(changed_while_read());
        if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
      }
      const int rc = sqlite3_step(insert.stmt);
      if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
      sqlite3_reset(insert.stmt);
    }
    if (rows != inferred.rows) return std::unexpected(changed_while_read());
  }
  return record_dataset(db, table, source, inferred.rows, unix_now());
}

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
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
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
    default:
      return std::monostate{};
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view sql_type_name(Dtype dtype) {
  switch (dtype) {
    case Dtype::Integer:
      return "INTEGER";
    case Dtype::Real:
      return "REAL";
    case Dtype::Text:
      return "TEXT";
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

Dtype dtype_from_declared(std::string_view declared) {
  // Unicode white space at both ends: the ASCII set, NEL, NBSP and the other
  // White_Space characters, which are all two or three bytes in UTF-8.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  auto trim_one = [&](std::string_view& s, bool front) {
    if (s.empty()) return false;
    const char c = front ? s.front() : s.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      front ? s.remove_prefix(1) : s.remove_suffix(1);
      return true;
    }
    for (std::string_view w : kWide) {
      if (front ? s.starts_with(w) : s.ends_with(w)) {
        front ? s.remove_prefix(w.size()) : s.remove_suffix(w.size());
        return true;
      }
    }
    return false;
  };
  std::string_view s = declared;
  while (trim_one(s, true)) {
  }
  while (trim_one(s, false)) {
  }
  std::string upper(s.substr(0, 4));
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string_view u = upper;
  if (u.starts_with("INT")) return Dtype::Integer;
  if (u.starts_with("REA") || u.starts_with("FLOA") || u.starts_with("DOUB")) return Dtype::Real;
  return Dtype::Text;
}

DescribeSorted::DescribeSorted(std::uint64_t count) : count_(count), picks_{{0.25, 0}, {0.5, 0}, {0.75, 0}} {
  for (Pick& pick : picks_) {
    const double h = count ? static_cast<double>(count - 1) * pick.p : 0.0;
    pick.i = static_cast<std::uint64_t>(h);
  }
}

void DescribeSorted::add(double value) {
  const std::uint64_t k = seen_++;
  if (k == 0) min_ = value;
  max_ = value;
  sum_ += value;
  // Welford's update: the squared deviations without a second pass.
  const double delta = value - welford_mean_;
  welford_mean_ += delta / static_cast<double>(seen_);
  m2_ += delta * (value - welford_mean_);
  for (Pick& pick : picks_) {
    if (k == pick.i) pick.lo = value;
    if (k == pick.i + 1) pick.hi = value;
  }
}

Describe DescribeSorted::finish() const {
  Describe d;
  const std::uint64_t n = seen_;
  d.count = n;
  if (n == 0) return d;
  d.mean = sum_ / static_cast<double>(n);
  d.min = min_;
  d.max = max_;
  if (n == 1) {
    d.q25 = d.q50 = d.q75 = min_;
    return d;
  }
  d.std = std::sqrt(m2_ / static_cast<double>(n - 1));
  double* out[] = {&d.q25, &d.q50, &d.q75};
  for (std::size_t j = 0; j < 3; ++j) {
    const Pick& pick = picks_[j];
    const double h = static_cast<double>(n - 1) * pick.p;
    *out[j] = pick.i + 1 < n ? pick.lo + (h - static_cast<double>(pick.i)) * (pick.hi - pick.lo) : max_;
  }
  return d;
}

Describe describe_sorted(std::span<const double> values) {
  DescribeSorted acc(values.size());
  for (double v : values) acc.add(v);
  return acc.finish();
}

// ---------------------------------------------------------------------------

std::expected<SqliteBackend, DataError> SqliteBackend::open(const std::string& path, const WarningSink& warn,
                                                            ShouldStop should_stop) {
  // Before any directory is made: the system calls would see only the text
  // before the NUL, and so another path.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(DataError::sqlite("the database path contains a NUL byte"));
  SORV_TRY(create_parent(path));
  auto connection = std::make_shared<Connection>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &connection->db, flags, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(connection->db, rc));
  sqlite3* db = connection->db;
  SORV_TRY(harden(db));

  auto mode = first_text(db, pragma_text("journal_mode", "WAL"));
  std::optional<std::string> in_force = mode ? *mode : std::nullopt;
  if (mode && !*mode) mode = std::unexpected(DataError::sqlite("journal_mode gave no text"));
  if (mode) {
    if (base::ascii_lower(*in_force) == "wal") {
      SORV_TRY(execute(db, pragma_text("synchronous", "NORMAL")));
    } else if (warn) {
      warn({"journal_mode=WAL did not take; keeping synchronous=FULL", "mode", *in_force});
    }
  } else {
    const std::string shown = mode.error().display();
    const std::string lower = base::ascii_lower(shown);
    if (lower.find("locking protocol") == std::string::npos && lower.find("disk i/o error") == std::string::npos)
      return std::unexpected(mode.error());
    if (warn)
      warn({"SQLite refused WAL (network filesystem?); data.db is running on the slower journal_mode=DELETE "
            "fallback",
            "error", shown});
    SORV_TRY(execute(db, pragma_text("journal_mode", "DELETE")));
  }
  SORV_TRY(execute(db, kCatalogueDdl));
  if (should_stop) {
    connection->should_stop = std::move(should_stop);
    sqlite3_progress_handler(db, kStepsPerAsk, progress, connection.get());
  }
  return SqliteBackend(std::move(connection));
}

std::expected<IngestReport, DataError> SqliteBackend::ingest_csv(const std::string& csv_path,
                                                                 std::string_view table) {
  std::lock_guard lock(connection_->mutex);
  sqlite3* db = connection_->db;
  SORV_TRY(check_table_name(table));
  if (is_catalogue_name(table)) return std::unexpected(DataError::reserved_table(std::string(table)));

  if (csv_path.find('\0') != std::string::npos)
    return std::unexpected(DataError::csv("file name contained an unexpected NUL byte"));
  FileReader file;
  do {
    file.fd = ::open(csv_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return std::unexpected(DataError::csv(platform::os_error_text(errno)));

  const Inferred inferred = SORV_TRY(infer(file, connection_->should_stop));
  std::vector<Dtype> types;
  for (const ColumnStats& stats : inferred.stats) types.push_back(dtype_of(stats));
  const std::string source = source_text(csv_path);

  SORV_TRY(execute(db, "BEGIN DEFERRED"));
  auto replaced = replace_table(db, file, table, inferred, types, source, connection_->should_stop);
  if (replaced) replaced = execute(db, "COMMIT");
  if (!replaced) {
    if (!sqlite3_get_autocommit(db)) (void)execute(db, "ROLLBACK");
    return std::unexpected(replaced.error());
  }

  IngestReport report{std::string(table), inferred.rows, {}, source};
  for (std::size_t i = 0; i < inferred.names.size(); ++i)
    report.columns.push_back({inferred.names[i], types[i], inferred.stats[i].null_count});
  return report;
}

std::expected<TableSummary, DataError> SqliteBackend::summarize(std::string_view table) {
  std::lock_guard lock(connection_->mutex);
  sqlite3* db = connection_->db;
  // One read transaction: the counts and the scans see the same rows.
  SORV_TRY(execute(db, "BEGIN DEFERRED"));
  auto summary = [&]() -> std::expected<TableSummary, DataError> {
    const std::string quoted_table = quote_identifier(table);
    std::vector<std::pair<std::string, std::string>> columns;
    {
      Statement info;
      SORV_TRY(prepare(db, "PRAGMA table_info(" + quoted_table + ")", info));
      int rc;
      while ((rc = sqlite3_step(info.stmt)) == SQLITE_ROW) {
        auto text = [&](int i) {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(info.stmt, i));
          return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(info.stmt, i))) : std::string();
        };
        columns.emplace_back(text(1), text(2));
      }
      if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
    }
    if (columns.empty()) {
      Statement exists;
      SORV_TRY(prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table','view') AND name = ?1",
                       exists));
      sqlite3_bind_text(exists.stmt, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
      const int rc = sqlite3_step(exists.stmt);
      if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc));
      if (sqlite3_column_int64(exists.stmt, 0) == 0)
        return std::unexpected(DataError::no_such_table(std::string(table)));
    }
    TableSummary out{std::string(table), SORV_TRY(count_of(db, "SELECT COUNT(*) FROM " + quoted_table)), {}};
    for (const auto& [name, declared] : columns) {
      ColumnSummary column{name, dtype_from_declared(declared), 0, 0, std::nullopt};
      const std::string quoted = quote_identifier(name);
      const std::uint64_t present = SORV_TRY(count_of(db, "SELECT COUNT(" + quoted + ") FROM " + quoted_table));
      column.null_count = present > out.row_count ? 0 : out.row_count - present;
      column.distinct_count = SORV_TRY(count_of(db, "SELECT COUNT(DISTINCT " + quoted + ") FROM " + quoted_table));
      if (column.dtype != Dtype::Text) {
        Statement scan;
        SORV_TRY(prepare(db,
                         "SELECT " + quoted + " FROM " + quoted_table + " WHERE " + quoted + " IS NOT NULL ORDER BY " +
                             quoted,
                         scan));
        DescribeSorted describe(present);
        int rc;
        while ((rc = sqlite3_step(scan.stmt)) == SQLITE_ROW) {
          const int type = sqlite3_column_type(scan.stmt, 0);
          if (type == SQLITE_TEXT || type == SQLITE_BLOB)
            return std::unexpected(DataError::sqlite(std::string("Invalid column type ") +
                                                     (type == SQLITE_TEXT ? "Text" : "Blob") +
                                                     " at index: 0, name: " + name));
          describe.add(sqlite3_column_double(scan.stmt, 0));
        }
        if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
        if (describe.seen() != present) return std::unexpected(DataError::sqlite("the table changed while it was read"));
        column.describe = describe.finish();
      }
      out.columns.push_back(std::move(column));
    }
    return out;
  }();
  (void)execute(db, "COMMIT");
  return summary;
}

std::expected<QueryResult, DataError> SqliteBackend::query(std::string_view sql, std::uint64_t row_cap) {
  std::lock_guard lock(connection_->mutex);
  sqlite3* db = connection_->db;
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
    if (rc == SQLITE_ROW) return std::unexpected(DataError::sqlite("Execute returned results - did you mean to call query?"));
    if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
    return result;
  }
  if (const int params = sqlite3_bind_parameter_count(st.stmt); params > 0)
    return std::unexpected(DataError::sqlite("Wrong number of parameters passed to query. Got 0, needed " +
                                             std::to_string(params)));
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
