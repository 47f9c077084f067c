// The tabular data store: CSV files ingested into tables of a SQLite file,
// with a catalogue of what was ingested, column summaries and queries with a
// row cap. Every operation runs on a `SqliteBackend` opened for it alone.
#pragma once

#include "data/error.hpp"

#include "base/enum_names.hpp"
#include "platform/env.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorv::data {

enum class Dtype : std::uint8_t { Integer, Real, Text };

std::string_view sql_type_name(Dtype dtype);  // "INTEGER", "REAL", "TEXT"

struct ColumnInfo {
  std::string name;  // the header field verbatim
  Dtype dtype = Dtype::Integer;
  std::uint64_t null_count = 0;
};

struct IngestReport {
  std::string table;
  std::uint64_t row_count = 0;
  std::vector<ColumnInfo> columns;
  std::optional<std::string> source;
};

struct Describe {
  std::uint64_t count = 0;
  double mean = 0, std = 0, min = 0, q25 = 0, q50 = 0, q75 = 0, max = 0;
  friend bool operator==(const Describe&, const Describe&) = default;
};

struct ColumnSummary {
  std::string name;
  Dtype dtype = Dtype::Text;
  std::uint64_t null_count = 0;
  std::uint64_t distinct_count = 0;
  std::optional<Describe> describe;  // Integer and Real columns only
};

struct TableSummary {
  std::string table;
  std::uint64_t row_count = 0;
  std::vector<ColumnSummary> columns;
};

// One cell of a query result: NULL (and non-finite reals), an integer, a
// finite real, or a string (text with invalid UTF-8 replaced, blobs in Base64).
using Cell = std::variant<std::monostate, std::int64_t, double, std::string>;

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  bool truncated = false;
};

inline constexpr std::uint64_t kDefaultRowCap = 100000;
inline constexpr std::uint64_t kDefaultByteCap = std::uint64_t{256} << 20;  // 256 MiB
inline constexpr std::string_view kCatalogueTable = "__datasets";
inline constexpr std::string_view kWarningTarget = "sorv_data::store::sqlite";

// A warning of the open, for the caller's log: its message and one field.
struct StoreWarning {
  std::string message;
  std::string field;  // "mode" or "error"
  std::string value;
};
using WarningSink = std::function<void(const StoreWarning&)>;

// Asked while an operation runs: every thousand steps of a statement, after
// every row a query keeps, every few hundred CSV records and between the
// short sleeps of a wait for a lock, so it must answer fast (a costly check
// paces itself). True stops the operation: it fails with the SQLite text
// "interrupted" and rolls back what it changed. It is not asked once the
// operation's changes are being committed, so an operation that commits
// returns its result. (Out of write-ahead mode a commit may first wait for
// its lock: a stop heard then commits nothing.)
using ShouldStop = std::function<bool()>;

// How long an operation waits for a lock that another connection holds (a
// writer beside a writer, a checkpoint as the last connection closes) before
// it fails with SQLite's "database is locked": Python's sqlite3 waits as long.
inline constexpr std::chrono::milliseconds kLockWait{5000};

class SqliteBackend {
 public:
  // Creates the file's missing parent directories and opens (creating) the
  // database. A write needs the file in write-ahead mode, where the file
  // system allows it, and the catalogue there: the open tries both without
  // waiting for any lock, and an operation that writes completes them,
  // waiting as for any lock; one that only reads needs neither. Their
  // warnings go to `warn`, which must last as long as the backend.
  // `should_stop`, when given, governs every later operation. The
  // directories and the CSV files are reached through `env`; the database
  // file through SQLite's own calls. Each wait for a lock lasts at most
  // `lock_wait`. A path that SQLite would not open as the file of that name
  // is refused before anything is made: a URI (`file:...`), ":memory:" and
  // the empty path.
  static std::expected<SqliteBackend, DataError> open(const std::string& path, const WarningSink& warn = {},
                                                      ShouldStop should_stop = {},
                                                      platform::Env& env = platform::default_env(),
                                                      std::chrono::milliseconds lock_wait = kLockWait);

  // Replaces `table` with the CSV file's rows, column types inferred. The
  // file is read twice (check and infer, then insert), so memory stays
  // bounded by the longest record; everything that changes the database
  // runs in one transaction, so a failure leaves the old table in place.
  std::expected<IngestReport, DataError> ingest_csv(const std::string& csv_path, std::string_view table);

  // Row count and per-column counts, and statistics of numeric columns.
  std::expected<TableSummary, DataError> summarize(std::string_view table);

  // Runs the first statement of `sql` and keeps at most `row_cap` rows. No
  // value the statement builds, and not all the cells kept together, may
  // pass `byte_cap` bytes (32 a cell, and a string its bytes besides, a blob
  // its Base64 text): past it the query fails with `ByteCap`.
  std::expected<QueryResult, DataError> query(std::string_view sql, std::uint64_t row_cap,
                                              std::uint64_t byte_cap = kDefaultByteCap);

  struct Connection;

 private:
  explicit SqliteBackend(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  std::shared_ptr<Connection> connection_;
};

// A double quote, the name with its double quotes doubled, a double quote.
std::string quote_identifier(std::string_view name);

// Refuses a table name that is empty or holds a double quote or a NUL byte.
std::expected<void, DataError> check_table_name(std::string_view name);

// The type a declared column type stands for: INT... is Integer; REA...,
// FLOA... and DOUB... are Real; anything else is Text.
Dtype dtype_from_declared(std::string_view declared);

// Count, mean, sample standard deviation, extremes and the quartiles by linear
// interpolation, from values fed in ascending order; the number of values is
// known up front, so the quartiles are picked as they pass.
class DescribeSorted {
 public:
  explicit DescribeSorted(std::uint64_t count);
  void add(double value);
  std::uint64_t seen() const { return seen_; }
  Describe finish() const;

 private:
  struct Pick {
    double p;
    std::uint64_t i;
    double lo = 0, hi = 0;
  };
  std::uint64_t seen_ = 0;
  double sum_ = 0, welford_mean_ = 0, m2_ = 0, min_ = 0, max_ = 0;
  Pick picks_[3];
};

Describe describe_sorted(std::span<const double> values);

}  // namespace sorv::data

template <>
struct sorv::base::EnumNames<sorv::data::Dtype> {
  static constexpr std::string_view names[] = {"integer", "real", "text"};
};
