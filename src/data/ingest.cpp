#include "data/store.hpp"

#include "data/csv.hpp"
#include "data/sqlite.hpp"

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "platform/sys_error.hpp"

#include <fcntl.h>

#include <chrono>

namespace sorv::data {

using namespace detail;

namespace {

constexpr std::string_view kRecordDataset =
    "INSERT INTO __datasets (table_name, source, row_count, ingested_at)\n"
    "         VALUES (?1, ?2, ?3, ?4)\n"
    "         ON CONFLICT(table_name) DO UPDATE SET\n"
    "             source = excluded.source,\n"
    "             row_count = excluded.row_count,\n"
    "             ingested_at = excluded.ingested_at";

// ---------------------------------------------------------------------------
// CSV passes

// The CSV file, read from its start by each pass.
struct FileReader {
  platform::Env& env;
  platform::File file;

  ReadBytes bytes() {
    return [this](char* out, std::size_t size) -> std::expected<std::size_t, int> {
      auto n = env.read(file, std::span(reinterpret_cast<std::uint8_t*>(out), size));
      if (!n) return std::unexpected(n.error().code);
      return *n;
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
    if (c == '\0') shown += "\\0";
    else shown += c;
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

std::expected<Inferred, DataError> infer(FileReader& file, const ShouldStop& should_stop) {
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

// SQLite names a table without regard to ASCII case (and only to ASCII
// case, as NOCASE compares), so the catalogue's rows under another spelling
// are rows of the table just replaced, which now has the ingest's spelling.
constexpr std::string_view kForgetOtherSpellings =
    "DELETE FROM __datasets WHERE table_name = ?1 COLLATE NOCASE AND table_name <> ?1";

Sqlite record_dataset(sqlite3* db, std::string_view table, std::string_view source, std::uint64_t rows,
                      std::int64_t at) {
  {
    Statement forget;
    SORV_TRY(prepare(db, kForgetOtherSpellings, forget));
    sqlite3_bind_text(forget.stmt, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
    if (const int rc = sqlite3_step(forget.stmt); rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
  }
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
// transaction. The number of rows the table holds once written.
std::expected<std::uint64_t, DataError> replace_table(sqlite3* db, FileReader& file, std::string_view table,
                                                      const Inferred& inferred, const std::vector<Dtype>& types,
                                                      const std::string& source, const ShouldStop& should_stop) {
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

  if (auto rewound = file.env.seek(file.file, 0); !rewound)
    return std::unexpected(DataError::csv(platform::os_error_text(rewound.error().code)));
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
  // What the table holds, counted inside the transaction that wrote it, is
  // what the catalogue and the report say.
  const std::uint64_t held = SORV_TRY(count_of(db, "SELECT count(*) FROM " + quoted_table));
  SORV_TRY(record_dataset(db, table, source, held, unix_now()));
  return held;
}

// Off for the ingest's own statements: a trigger in the file (on the
// catalogue, the one table of the store's that outlives an ingest; the
// ingested table is new and has none) would run inside the ingest's
// transaction, where it could change the rows just written or the catalogue
// row, or fail the ingest. Callers' SQL may not create one; a file from
// before that, or from another program, may still hold one. It stays in
// the file, and fires for other writers.
class TriggersOff {
 public:
  explicit TriggersOff(sqlite3* db) : db_(db) { sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &was_); }
  ~TriggersOff() { sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, was_, nullptr); }
  TriggersOff(const TriggersOff&) = delete;
  TriggersOff& operator=(const TriggersOff&) = delete;

 private:
  sqlite3* db_;
  int was_ = 1;
};

std::expected<IngestReport, DataError> ingest(SqliteBackend::Connection& connection, const std::string& csv_path,
                                              std::string_view table) {
  sqlite3* db = connection.db;
  SORV_TRY(check_table_name(table));
  if (is_store_table(table)) return std::unexpected(DataError::reserved_table(std::string(table)));
  // Before the file is read: a store that cannot be written fails at once.
  SORV_TRY(prepare_to_write(connection));

  if (csv_path.find('\0') != std::string::npos)
    return std::unexpected(DataError::csv("file name contained an unexpected NUL byte"));
  platform::Env& env = connection.env;
  auto opened = env.open(csv_path, O_RDONLY, 0);
  if (!opened) return std::unexpected(DataError::csv(platform::os_error_text(opened.error().code)));
  FileReader file{env, std::move(*opened)};

  const Inferred inferred = SORV_TRY(infer(file, connection.should_stop));
  std::vector<Dtype> types;
  for (const ColumnStats& stats : inferred.stats) types.push_back(dtype_of(stats));
  const std::string source = source_text(csv_path);

  const TriggersOff triggers_off(db);
  // A writer from its start: a transaction that read first and then wants
  // the write lock cannot wait for it (SQLite gives up at once, since
  // waiting could deadlock, and in write-ahead mode a snapshot that another
  // writer has since passed can never write).
  SORV_TRY(execute(db, "BEGIN IMMEDIATE"));
  auto held = replace_table(db, file, table, inferred, types, source, connection.should_stop);
  if (held) {
    if (auto committed = execute(db, "COMMIT"); !committed) held = std::unexpected(committed.error());
  }
  if (!held) {
    if (!sqlite3_get_autocommit(db)) (void)execute(db, "ROLLBACK");
    return std::unexpected(held.error());
  }

  IngestReport report{std::string(table), *held, {}, source};
  for (std::size_t i = 0; i < inferred.names.size(); ++i)
    report.columns.push_back({inferred.names[i], types[i], inferred.stats[i].null_count});
  return report;
}

}  // namespace

std::expected<IngestReport, DataError> SqliteBackend::ingest_csv(const std::string& csv_path, std::string_view table) {
  std::lock_guard lock(connection_->mutex);
  return outcome(*connection_, ingest(*connection_, csv_path, table));
}

}  // namespace sorv::data
