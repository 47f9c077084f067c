// The `data` submodule: CSV ingest into SQLite, table summaries and capped
// queries. Each call opens the database, runs one store operation with the
// interpreter lock released (SQLite and file work only), closes it, and then
// builds the Python result. Python's signal handlers run meanwhile: one that
// raises stops the operation, and its exception is what the call raises. Once
// the operation commits they wait: the call returns its result, and a handler
// whose signal came during the commit runs after it, at the caller's next
// bytecode. So a caller sees the old data and the exception, or the new data
// and the result, never the new data with an exception from the call. A lock
// another connection holds is waited for (data::kLockWait), and the handlers
// run during that wait too.
#include "python/boundary/module.hpp"
#include "python/boundary/bind.hpp"
#include "python/boundary/diagnostics.hpp"
#include "python/boundary/signals.hpp"
#include "python/boundary/value_class.hpp"
#include "python/registration.hpp"

#include "base/enum_names.hpp"
#include "base/expected.hpp"
#include "data/store.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorv::py {

// Publishes CSV ingest, queries and table summaries to Python, with the two ingest result classes
// described by Class specialisations and property tables. Each function passes its store call to
// with_store, which returns an optional around an expected: empty means a Python exception is set,
// and an inner error becomes DataError. Only after that are Python objects built, as IngestReport
// for an ingest and as plain dicts and lists otherwise. fill_data_module registers classes,
// functions and the exception class, in that order.
template <>
struct ErrorException<data::DataError> {
  // Falls back to Exception when the class cannot be created, after clearing the error that
  // attempt left, so the store's message still reaches the caller.
  static PyObject* type() noexcept {
    PyObject* cls = exception_class("_sorv_agent.PyDataError");
    if (!cls) PyErr_Clear();
    return cls ? cls : PyExc_Exception;
  }
  static std::string text(const data::DataError& error) { return error.display(); }
};

namespace {

// Opens the store at `db_path` and runs `work` on it, both without the
// interpreter lock, with the store's warning sink and stop check; the warnings
// are logged once the lock is back. Empty, with the exception set, when a
// signal handler raised meanwhile.
template <typename Work>
auto with_store(const FsPath& db_path, Work&& work) {
  using Result = std::invoke_result_t<Work&, data::SqliteBackend&>;
  // Warnings are gathered in plain C++ memory because the sink is called without the interpreter
  // lock, where logging through Python is not allowed.
  std::vector<data::StoreWarning> warnings;
  const data::WarningSink sink = [&](const data::StoreWarning& w) { warnings.push_back(w); };
  SignalHandlers signals;
  data::ShouldStop should_stop;
  // Without handlers to run in this context the stop check stays empty. Otherwise the lambda keeps
  // a reference to signals, which is declared earlier and so outlives it.
  if (signals.handled_here()) should_stop = [&signals] { return signals.should_stop(); };
  // Nothing inside this lambda may use Python objects. Its return type is spelled out so that a
  // failed open and the outcome of the work give the same expected type. The database is a local
  // of the lambda, so it is closed before the lock is held again.
  auto result = without_interpreter_lock([&]() -> Result {
    auto db = data::SqliteBackend::open(db_path.text, sink, should_stop);
    if (!db) return std::unexpected(std::move(db.error()));
    return work(*db);
  });
  // Runs whether the operation succeeded or failed, so warnings from a failed call are logged too.
  for (const data::StoreWarning& w : warnings)
    log_warning(data::kWarningTarget, w.message, {{w.field, w.value}}, FieldsIn::Message);
  // Asked after the logging, so that no Python logging code runs with the handler's exception
  // pending.
  if (signals.reraise()) return std::optional<decltype(result)>();
  return std::optional<decltype(result)>(std::move(result));
}

}  // namespace

// ---------------------------------------------------------------------------
// ColumnInfo and IngestReport: made only by the ingest, immutable facts.

template <>
struct Class<data::ColumnInfo> {
  static constexpr std::string_view kName = "ColumnInfo";
  static ClassDef def();
};

// Both specialisations stand ahead of the property tables and the def() bodies, because C++
// requires an explicit specialisation to be declared before the first use that would instantiate
// the general template. They sit outside the unnamed namespace since they specialise a template of
// sorv::py.
template <>
struct Class<data::IngestReport> {
  static constexpr std::string_view kName = "IngestReport";
  static ClassDef def();
};

namespace {

constexpr const char* kModule = "sorv_agent._sorv_agent.data";

// For a column age of integer type with two empty cells this gives ColumnInfo(name='age',
// dtype='integer', null_count=2). The name is inserted without escaping.
std::string column_repr(const data::ColumnInfo& c) {
  return "ColumnInfo(name='" + c.name + "', dtype='" + std::string(base::name_of(c.dtype)) +
         "', null_count=" + std::to_string(c.null_count) + ")";
}

// Prints how many columns there are, not the columns themselves: a table t with 3 rows and 2
// columns gives IngestReport(table='t', row_count=3, columns=2).
std::string report_repr(const data::IngestReport& r) {
  return "IngestReport(table='" + r.table + "', row_count=" + std::to_string(r.row_count) +
         ", columns=" + std::to_string(r.columns.size()) + ")";
}

// Name and null count are bound straight to the members. The dtype goes through a lambda because
// Python is to see the enum's name, not its number.
constexpr PyGetSetDef kColumnProperties[] = {
    property<&data::ColumnInfo::name>("name", "The literal column name (verbatim from the CSV header)."),
    property<[](const data::ColumnInfo& c) { return base::name_of(c.dtype); }>(
        "dtype",
        "The inferred SQLite dtype as a lower-case string: \"integer\", \"real\" or \"text\" (the serialised names)."),
    property<&data::ColumnInfo::null_count>("null_count",
                                            "How many cells in this column were empty (stored as `NULL`)."),
};

// The columns member is a list of ColumnInfo values, so reading it relies on the ColumnInfo class
// as well; fill_data_module registers both.
constexpr PyGetSetDef kReportProperties[] = {
    property<&data::IngestReport::table>("table", "The table the CSV was loaded into (dropped + recreated)."),
    property<&data::IngestReport::row_count>("row_count", "Number of data rows inserted (header excluded)."),
    property<&data::IngestReport::columns>("columns", "One [`PyColumnInfo`] per CSV column, in header order."),
    property<&data::IngestReport::source>("source",
                                          "The recorded source path (the CSV path as displayed text), if any."),
};

}  // namespace

// Supplies no constructor; ColumnInfo values come from the columns of an ingest report.
ClassDef Class<data::ColumnInfo>::def() {
  return {.module = kModule,
          .doc = "One column's inferred schema, exposed inside a [`PyIngestReport`].",
          .properties = kColumnProperties,
          .slots = {slot(Py_tp_repr, text_slot<&column_repr>)}};
}

// Supplies no constructor either: the one place here that makes an instance is the to_python call
// in load_csv_to_sqlite.
ClassDef Class<data::IngestReport>::def() {
  return {.module = kModule,
          .doc =
              "What [`load_csv_to_sqlite`] did: the table it (re)created plus the inferred\n"
              "per-column schema. Mirrors [`IngestReport`]; frozen because ingest reports\n"
              "are immutable facts.",
          .properties = kReportProperties,
          .slots = {slot(Py_tp_repr, text_slot<&report_repr>)}};
}

namespace {

// ---------------------------------------------------------------------------
// Functions

bool set_item(PyObject* dict, const char* key, Ref value) {
  // Accepts the result of a conversion directly: an empty Ref means the conversion failed with its
  // exception set, and nothing is stored. Otherwise the dict adds its own reference and the
  // parameter gives up its one at return.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

constexpr Param kLoadParams[] = {{"csv_path"}, {"db_path"}, {"table"}};
constexpr Signature kLoad{"load_csv_to_sqlite", "", kLoadParams};

std::expected<Ref, data::DataError> load_csv_to_sqlite(const FsPath& csv_path, const FsPath& db_path,
                                                       std::string_view table) {
  // Capturing by reference is enough, as the work has finished by the time with_store returns; the
  // path and the table view outlive it.
  auto report = with_store(db_path, [&](data::SqliteBackend& db) { return db.ingest_csv(csv_path.text, table); });
  if (!report) return Ref();  // a signal handler's exception
  // With the optional known to be filled, SORV_TRY opens the expected: a DataError leaves the
  // function here, and a report is moved on to the conversion.
  return to_python(SORV_TRY(std::move(*report)));
}

constexpr Param kQueryParams[] = {{"db_path"}, {"sql"}, {"row_cap", "None"}, {"byte_cap", "None"}};
constexpr Signature kQuery{"query", "", kQueryParams};

// Visits the cell and converts by the type it holds: empty becomes None, a 64-bit integer an int,
// a double a float, and the remaining text goes through to_python. The branches are if constexpr
// since the lambda is instantiated for each type and only the matching branch may be compiled.
// None is borrowed because it is shared; the numbers are new objects.
Ref cell_to_python(const data::Cell& cell) {
  return std::visit(
      [](const auto& value) -> Ref {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return Ref::borrow(Py_None);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return Ref::steal(PyLong_FromLongLong(value));
        } else if constexpr (std::is_same_v<V, double>) {
          return Ref::steal(PyFloat_FromDouble(value));
        } else {
          return to_python(value);
        }
      },
      cell);
}

std::expected<Ref, data::DataError> query(const FsPath& db_path, std::string_view sql,
                                          const Nullable<std::uint64_t>& row_cap,
                                          const Nullable<std::uint64_t>& byte_cap) {
  // Both caps fall back to their defaults only for None. An explicit 0 is a value like any other
  // and reaches the store unchanged.
  const std::uint64_t rows = row_cap.value.value_or(data::kDefaultRowCap);
  const std::uint64_t bytes = byte_cap.value.value_or(data::kDefaultByteCap);
  auto ran = with_store(db_path, [&](data::SqliteBackend& db) { return db.query(sql, rows, bytes); });
  if (!ran) return Ref();
  // The complete result stays in C++ memory while the Python copy is built from it, so for a
  // moment both exist.
  const data::QueryResult result = SORV_TRY(std::move(*ran));
  // The names are turned into Python strings once and reused as keys in each row's dict, so 4
  // columns over 500 rows take 4 strings instead of 2000.
  std::vector<Ref> keys;
  for (const std::string& name : result.columns) {
    keys.push_back(to_python(name));
    if (!keys.back()) return Ref();
  }
  // The list is created at full length with null slots, which the loop fills in order. On an early
  // return the list is dropped, and null slots are allowed then.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(result.rows.size())));
  if (!list) return Ref();
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    Ref row = Ref::steal(PyDict_New());
    if (!row) return Ref();
    // Name and cell belong together by index, so a row may not be shorter than the column list.
    // With a repeated column name the last cell replaces the earlier ones: a, a with 1, 2 becomes
    // {'a': 2}.
    for (std::size_t c = 0; c < keys.size(); ++c) {
      Ref value = cell_to_python(result.rows[r][c]);
      // PyDict_SetItem adds its own references to key and value, so value is freed from this scope
      // normally and the key can serve the next row.
      if (!value || PyDict_SetItem(row.get(), keys[c].get(), value.get()) < 0) return Ref();
    }
    // PyList_SET_ITEM takes the reference without adding one, so release() is required; keeping it
    // in row would free the dict twice.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return list;
}

constexpr Param kSummarizeParams[] = {{"db_path"}, {"table"}};
constexpr Signature kSummarize{"summarize", "", kSummarizeParams};

// Stores the count first and then the statistics in the order of the array, which is also the
// order in which Python iterates the dict. Any failure discards the partial dict.
Ref describe_dict(const data::Describe& d) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  const std::pair<const char*, double> stats[] = {{"mean", d.mean}, {"std", d.std}, {"min", d.min}, {"q25", d.q25},
                                                  {"q50", d.q50},   {"q75", d.q75}, {"max", d.max}};
  if (!set_item(dict.get(), "count", to_python(d.count))) return {};
  // Each statistic becomes a float even when it is whole, so a minimum of 3 appears as 3.0.
  for (const auto& [key, value] : stats)
    if (!set_item(dict.get(), key, Ref::steal(PyFloat_FromDouble(value)))) return {};
  return dict;
}

std::expected<Ref, data::DataError> summarize(const FsPath& db_path, std::string_view table) {
  auto ran = with_store(db_path, [&](data::SqliteBackend& db) { return db.summarize(table); });
  if (!ran) return Ref();
  const data::TableSummary summary = SORV_TRY(std::move(*ran));
  Ref out = Ref::steal(PyDict_New());
  Ref columns = Ref::steal(PyList_New(0));
  // Checked together: if either allocation failed, the other object is released by its Ref.
  if (!out || !columns) return Ref();
  for (const data::ColumnSummary& c : summary.columns) {
    Ref column = Ref::steal(PyDict_New());
    // Evaluation stops at the first step that fails, leaving that step's exception set. When there
    // are no statistics the describe term is false, so the key is left out rather than set to
    // None. The append adds a reference of its own, and column drops the local one at the end of
    // the pass.
    if (!column || !set_item(column.get(), "name", to_python(c.name)) ||
        !set_item(column.get(), "dtype", to_python(base::name_of(c.dtype))) ||
        !set_item(column.get(), "null_count", to_python(c.null_count)) ||
        !set_item(column.get(), "distinct_count", to_python(c.distinct_count)) ||
        (c.describe && !set_item(column.get(), "describe", describe_dict(*c.describe))) ||
        PyList_Append(columns.get(), column.get()) < 0)
      return Ref();
  }
  // The finished column list is moved into the dict as the last key; columns is empty afterwards
  // and must not be used again.
  if (!set_item(out.get(), "table", to_python(summary.table)) ||
      !set_item(out.get(), "row_count", to_python(summary.row_count)) ||
      !set_item(out.get(), "columns", std::move(columns)))
    return Ref();
  return out;
}

constexpr FunctionDef kFunctions[] = {
    function<&load_csv_to_sqlite, kLoad>("Load `csv_path` into `table` of the on-disk SQLite database at `db_path`,\n"
                                         "dropping and recreating the table. Returns the [`PyIngestReport`].\n"
                                         "\n"
                                         "Thin wrapper over [`SqliteBackend::open`] + [`DataStore::ingest_csv`]; all\n"
                                         "dtype inference and identifier safety live in `sorv-data` (step 21.1)."),
    function<&query, kQuery>("Run `sql` against the database at `db_path` and return up to `row_cap` rows\n"
                             "(default [`DEFAULT_ROW_CAP`]) as a Python `list[dict]` — one dict per row,\n"
                             "keyed by column name.\n"
                             "\n"
                             "No value the statement builds, and not all the returned cells together, may\n"
                             "pass `byte_cap` bytes (default [`DEFAULT_BYTE_CAP`], 256 MiB; each cell counts\n"
                             "32 bytes, and a string its UTF-8 bytes besides, a blob its Base64 text): past\n"
                             "it the call raises `DataError` naming the cap.\n"
                             "\n"
                             "Cell values map honestly: SQL `NULL` → `None`, `INTEGER` → `int`,\n"
                             "`REAL` → `float`, `TEXT`/`BLOB` → `str`. The int↔float distinction is\n"
                             "preserved (an integer never widens to a Python `float`). A `0`/`1` produced\n"
                             "by a SQL boolean expression is an `INTEGER` in SQLite and so surfaces as an\n"
                             "`int`; genuine Python `bool` only appears if the underlying JSON value is a\n"
                             "JSON boolean.\n"
                             "\n"
                             "The engine's honest `truncated` flag is not surfaced here (this helper hands\n"
                             "the notebook the rows directly); use the MCP `sql_query` tool when the\n"
                             "truncation signal matters."),
    function<&summarize, kSummarize>("Compute schema + per-column statistics for `table` in the database at\n"
                                     "`db_path`, returned as a Python `dict`.\n"
                                     "\n"
                                     "The dict has the keys `table` (str), `row_count` (int) and `columns`, a list\n"
                                     "of column dicts. Each column dict carries `name`, `dtype`, `null_count`,\n"
                                     "`distinct_count` and, for numeric columns only, a nested `describe` dict with\n"
                                     "`count`, `mean`, `std`, `min`, `q25`, `q50`, `q75` and `max`; a `TEXT` column\n"
                                     "has no `describe` key.\n"
                                     "\n"
                                     "Thin wrapper over [`DataStore::summarize`]; its statistics are computed the\n"
                                     "way pandas' `describe` computes them (sample standard deviation, quartiles by\n"
                                     "linear interpolation)."),
};

}  // namespace

// Classes come before functions, and the first failure ends the work with false and an exception
// set. Entries added up to then stay in the module, so the caller has to treat false as a failed
// import.
bool fill_data_module(PyObject* module) noexcept {
  if (!add_classes<data::IngestReport, data::ColumnInfo>(module) || !add_functions(module, kFunctions)) return false;
  // The same class name is looked up in ErrorException's type(), so the DataError seen by Python
  // code is the class the functions raise. Here a failure is fatal instead of falling back to
  // Exception.
  PyObject* error = exception_class("_sorv_agent.PyDataError");
  if (!error) {
    // Drops the underlying error so that the internal-fault exception raised next is the one
    // reported.
    PyErr_Clear();
    raise_panic("Failed to initialize new exception type.");
    return false;
  }
  return add_object(module, "DataError", error);
}

}  // namespace sorv::py
