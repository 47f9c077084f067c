/*
 * Builds a per-column summary of a SQLite table: row, null and distinct counts, plus mean,
 * deviation, extremes and quartiles for numeric columns. The backend entry point holds the
 * connection's lock while one transaction lists the columns, maps each declared type to a Dtype
 * and runs the counts. Numeric columns are then streamed in ascending order through an accumulator
 * that stores a few running values instead of the column. That accumulator must be told the number
 * of values beforehand, because it picks the quartiles by position.
 */
#include "data/store.hpp"

#include "data/sqlite.hpp"

#include "base/expected.hpp"

#include <cmath>

namespace sorv::data {

using namespace detail;

// Only the first four bytes left after trimming decide, compared without ASCII case: " double
// precision" becomes "DOUB" and gives Real. An empty or unmatched declaration gives Text.
Dtype dtype_from_declared(std::string_view declared) {
  // Unicode white space at both ends: the ASCII set, NEL, NBSP and the other
  // White_Space characters, which are all two or three bytes in UTF-8.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Strips at most one character per call and reports whether it did, so the loops below stop at
  // the first other character or at an empty view.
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

// Count must equal the number of later add calls. Each quartile sits at the fractional index
// (count - 1) * p, and its whole part is kept: for 10 values, 9 * 0.25 = 2.25 keeps 2. Zero is
// handled apart because count - 1 would wrap.
DescribeSorted::DescribeSorted(std::uint64_t count) : picks_{{0.25, 0}, {0.5, 0}, {0.75, 0}} {
  for (Pick& pick : picks_) {
    const double h = count ? static_cast<double>(count - 1) * pick.p : 0.0;
    pick.i = static_cast<std::uint64_t>(h);
  }
}

// Values must arrive in ascending order: the first is taken as the minimum, the latest as the
// maximum, and quartiles are caught by index.
void DescribeSorted::add(double value) {
  const std::uint64_t k = seen_++;
  if (k == 0) min_ = value;
  max_ = value;
  sum_ += value;
  // Welford's update: the squared deviations without a second pass.
  const double delta = value - welford_mean_;
  welford_mean_ += delta / static_cast<double>(seen_);
  // Uses the distance to the mean both before and after its update. For 2 then 4, the second step
  // adds 2 * (4 - 3) = 2.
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
  // A single value is its own quartiles, and returning here avoids dividing by n - 1 = 0 below.
  if (n == 1) {
    d.q25 = d.q50 = d.q75 = min_;
    return d;
  }
  d.std = std::sqrt(m2_ / static_cast<double>(n - 1));
  double* out[] = {&d.q25, &d.q50, &d.q75};
  for (std::size_t j = 0; j < 3; ++j) {
    const Pick& pick = picks_[j];
    // Interpolates between the two neighbours: for 1 to 10, h = 2.25 lies between 3 and 4 and
    // gives 3.25.
    const double h = static_cast<double>(n - 1) * pick.p;
    *out[j] = pick.i + 1 < n ? pick.lo + (h - static_cast<double>(pick.i)) * (pick.hi - pick.lo) : max_;
  }
  return d;
}

// The span must already be sorted ascending; the order is not checked.
Describe describe_sorted(std::span<const double> values) {
  DescribeSorted acc(values.size());
  for (double v : values) acc.add(v);
  return acc.finish();
}

namespace {

std::expected<TableSummary, DataError> summary_of(sqlite3* db, std::string_view table) {
  // One read transaction: the counts and the scans see the same rows.
  SORV_TRY(execute(db, "BEGIN DEFERRED"));
  // Early returns leave only this lambda, so failures also reach the COMMIT that ends the
  // transaction.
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
      SORV_TRY(prepare(db, "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table','view') AND name = ?1", exists));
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
      // COUNT of a column skips nulls: 10 rows with 7 present give 3. The guard keeps the unsigned
      // subtraction from wrapping.
      column.null_count = present > out.row_count ? 0 : out.row_count - present;
      column.distinct_count = SORV_TRY(count_of(db, "SELECT COUNT(DISTINCT " + quoted + ") FROM " + quoted_table));
      if (column.dtype != Dtype::Text) {
        Statement scan;
        SORV_TRY(prepare(
            db, "SELECT " + quoted + " FROM " + quoted_table + " WHERE " + quoted + " IS NOT NULL ORDER BY " + quoted,
            scan));
        DescribeSorted describe(present);
        int rc;
        while ((rc = sqlite3_step(scan.stmt)) == SQLITE_ROW) {
          const int type = sqlite3_column_type(scan.stmt, 0);
          // SQLite lets a numeric column hold text or blobs. One such value fails the whole
          // summary instead of being converted to a number.
          if (type == SQLITE_TEXT || type == SQLITE_BLOB)
            return std::unexpected(DataError::sqlite(std::string("Invalid column type ") +
                                                     (type == SQLITE_TEXT ? "Text" : "Blob") +
                                                     " at index: 0, name: " + name));
          describe.add(sqlite3_column_double(scan.stmt, 0));
        }
        if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc));
        // The quartile positions were derived from present, so a different number of scanned rows
        // would make them wrong.
        if (describe.seen() != present)
          return std::unexpected(DataError::sqlite("the table changed while it was read"));
        // A numeric column holding only nulls still gets a describe, with count 0; Text columns
        // keep nullopt.
        column.describe = describe.finish();
      }
      out.columns.push_back(std::move(column));
    }
    return out;
  }();
  (void)execute(db, "COMMIT");
  return summary;
}

}  // namespace

// The lock is held until the result has passed through outcome, so other users of this mutex
// cannot run statements inside the transaction.
std::expected<TableSummary, DataError> SqliteBackend::summarize(std::string_view table) {
  std::lock_guard lock(connection_->mutex);
  return outcome(*connection_, summary_of(connection_->db, table));
}

}  // namespace sorv::data
