// The `data` submodule: CSV ingest into SQLite, table summaries and capped
// queries. Each call opens the database, runs one store operation with the
// interpreter lock released (SQLite and file work only), closes it, and then
// builds the Python result. Python's signal handlers run meanwhile: one that
// raises stops the operation, and its exception is what the call raises.
#include "python/boundary/bind.hpp"
#include "python/boundary/module.hpp"
#include "python/boundary/signals.hpp"
#include "python/boundary/types.hpp"
#include "python/registration.hpp"

#include "base/enum_names.hpp"
#include "base/expected.hpp"
#include "data/store.hpp"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorv::py {

// Offers three Python functions over a SQLite store, all built on with_store, which returns an
// optional around an expected. An empty optional means a Python exception is already set, while an
// error inside the expected travels on as a DataError. An ingest result becomes an IngestReport
// object that owns the C++ report and makes ColumnInfo objects when its columns are read; query
// and summary results become plain lists and dicts. Both classes live in static pointers that
// fill_data_module sets before it adds the functions, and the conversions read those pointers
// without building anything.
template <>
struct ErrorException<data::DataError> {
  // If the exception class cannot be made, the error from that attempt is cleared and plain
  // Exception is used, so a data error can still be raised with its own text.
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
  // The sink only stores warnings, because it runs while the interpreter lock is released and must
  // not call into Python. They are logged further down, after the lock is back.
  std::vector<data::StoreWarning> warnings;
  const data::WarningSink sink = [&](const data::StoreWarning& w) { warnings.push_back(w); };
  SignalHandlers signals;
  data::ShouldStop should_stop;
  // When handled_here() is false, should_stop stays an empty function and the store gets no stop
  // check. The lambda refers to signals, which therefore has to outlive the store operation.
  if (signals.handled_here()) should_stop = [&signals] { return signals.should_stop(); };
  // From here to PyEval_RestoreThread this thread may not touch Python objects. The restore must
  // happen exactly once on each path: in the catch block for an exception, after the lambda
  // otherwise.
  PyThreadState* state = PyEval_SaveThread();
  // The explicit return type lets a failed open and the outcome of the work share one expected
  // type. The database is local to the try block, so it is closed before the lock is taken back,
  // whether the block returns or throws.
  auto result = [&]() -> Result {
    try {
      auto db = data::SqliteBackend::open(db_path.text, sink, should_stop);
      if (!db) return std::unexpected(std::move(db.error()));
      return work(*db);
    } catch (...) {
      // The lock is retaken before the exception leaves, since the code that unwinds or catches it
      // further out may use Python objects.
      PyEval_RestoreThread(state);
      throw;
    }
  }();
  PyEval_RestoreThread(state);
  for (const data::StoreWarning& w : warnings) {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref logger = logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s",
                                                          std::string(data::kWarningTarget).c_str()))
                         : Ref();
    // The format string and its three values are passed separately, and Python's logging joins
    // them: message "m", field "f" and value "v" are logged as "m f=v".
    Ref done = logger ? Ref::steal(PyObject_CallMethod(logger.get(), "warning", "ssss", "%s %s=%s",
                                                       w.message.c_str(), w.field.c_str(), w.value.c_str()))
                      : Ref();
    // A logging failure does not undo the operation that already ran.
    if (!done) PyErr_Clear();
  }
  // This comes after the logging loop because that loop clears exceptions; in the opposite order a
  // failed log call would wipe the handler's exception.
  if (signals.reraise()) return std::optional<decltype(result)>();
  return std::optional<decltype(result)>(std::move(result));
}

// ---------------------------------------------------------------------------
// ColumnInfo and IngestReport

struct ColumnObject {
  // The Python header must come first, as the object is cast to and from PyObject*. The C++ member
  // behind it starts as raw memory: new_column constructs it and dealloc destroys it.
  PyObject_HEAD
  data::ColumnInfo column;
};

// Owns the whole report as C++ data and holds no references to other Python objects; the column
// objects are made in report_columns.
struct ReportObject {
  PyObject_HEAD
  data::IngestReport report;
};

// Null until column_type and report_type succeed, then kept for the life of the process.
PyTypeObject* column_type_object = nullptr;
PyTypeObject* report_type_object = nullptr;

// Shared by both classes, with the C++ member as a template argument. The type is read before the
// memory is freed, and its reference is dropped last, because an instance of a heap type holds a
// reference to its type.
template <typename Object, auto Member>
void dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  std::destroy_at(&(reinterpret_cast<Object*>(obj)->*Member));
  type->tp_free(obj);
  Py_DECREF(type);
}

// Copies the column, so the Python object stays valid after the report it came from is gone.
// Returns an empty Ref if the allocation fails.
Ref new_column(const data::ColumnInfo& column) {
  auto* self = alloc_instance<ColumnObject>(column_type_object);
  if (!self) return {};
  // Placement new is needed because the member's memory holds no object yet; assigning to it would
  // treat raw bytes as live strings.
  new (&self->column) data::ColumnInfo(column);
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

// These two casts check nothing. They are used only from the slots and getters of the matching
// class, where Python has already established the type of self.
const data::ColumnInfo& column_of(PyObject* self) { return reinterpret_cast<ColumnObject*>(self)->column; }
const data::IngestReport& report_of(PyObject* self) { return reinterpret_cast<ReportObject*>(self)->report; }

// Common frame of the getters and reprs: guard keeps C++ exceptions from crossing into Python and
// yields nullptr instead, and release() passes the new reference to the caller. An empty Ref also
// comes out as nullptr, which Python reads as a raised exception.
template <typename Get>
PyObject* getter(Get&& get) noexcept {
  return guard([&] { return get().release(); }, static_cast<PyObject*>(nullptr));
}

PyObject* column_name(PyObject* self, void*) {
  return getter([&] { return to_python(column_of(self).name); });
}
PyObject* column_dtype(PyObject* self, void*) {
  return getter([&] { return to_python(base::name_of(column_of(self).dtype)); });
}
PyObject* column_nulls(PyObject* self, void*) {
  return getter([&] { return to_python(column_of(self).null_count); });
}
PyObject* column_repr(PyObject* self) {
  return getter([&] {
    // A column age of integer type with two empty cells reads ColumnInfo(name='age',
    // dtype='integer', null_count=2). The name goes between the quotes unescaped.
    const data::ColumnInfo& c = column_of(self);
    return to_python("ColumnInfo(name='" + c.name + "', dtype='" + std::string(base::name_of(c.dtype)) +
                     "', null_count=" + std::to_string(c.null_count) + ")");
  });
}

PyObject* report_table(PyObject* self, void*) {
  return getter([&] { return to_python(report_of(self).table); });
}
PyObject* report_rows(PyObject* self, void*) {
  return getter([&] { return to_python(report_of(self).row_count); });
}
// Builds a new list with new ColumnInfo objects on each read, so changing the returned list does
// not change the report, and two reads give different objects.
PyObject* report_columns(PyObject* self, void*) {
  return getter([&] {
    const auto& columns = report_of(self).columns;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    if (!list) return Ref();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Ref item = new_column(columns[i]);
      if (!item) return Ref();
      // PyList_SET_ITEM takes over the reference, hence release(). If a later item fails, dropping
      // the list frees the items already stored; the slots still null are allowed there.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  });
}
PyObject* report_source(PyObject* self, void*) {
  return getter([&] { return to_python(report_of(self).source); });
}
// Gives the number of columns rather than their contents, as in IngestReport(table='t',
// row_count=3, columns=2).
PyObject* report_repr(PyObject* self) {
  return getter([&] {
    const data::IngestReport& r = report_of(self);
    return to_python("IngestReport(table='" + r.table + "', row_count=" + std::to_string(r.row_count) +
                     ", columns=" + std::to_string(r.columns.size()) + ")");
  });
}

// The null setters make the attributes read-only. The last, all-null entry ends the table for
// Python, which has no other way to know its length.
PyGetSetDef kColumnProperties[] = {
    {"name", column_name, nullptr, "The literal column name (verbatim from the CSV header).", nullptr},
    {"dtype", column_dtype, nullptr,
     "The inferred SQLite dtype as a lower-case string: \"integer\", \"real\" or \"text\" (the serialised names).",
     nullptr},
    {"null_count", column_nulls, nullptr, "How many cells in this column were empty (stored as `NULL`).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kReportProperties[] = {
    {"table", report_table, nullptr, "The table the CSV was loaded into (dropped + recreated).", nullptr},
    {"row_count", report_rows, nullptr, "Number of data rows inserted (header excluded).", nullptr},
    {"columns", report_columns, nullptr, "One [`PyColumnInfo`] per CSV column, in header order.", nullptr},
    {"source", report_source, nullptr, "The recorded source path (the CSV path as displayed text), if any.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the class on the first call and returns the cached one afterwards. A failed build leaves
// the pointer null, so the next call tries again. Instantiation from Python is disallowed because
// such an object would hold a column that was never constructed, which dealloc would then destroy.
PyTypeObject* column_type() noexcept {
  if (!column_type_object) {
    column_type_object =
        TypeBuilder("sorv_agent._sorv_agent.data.ColumnInfo", sizeof(ColumnObject),
                    "One column's inferred schema, exposed inside a [`PyIngestReport`].")
            .flags(Py_TPFLAGS_DISALLOW_INSTANTIATION)
            .slot(Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ColumnObject, &ColumnObject::column>))
            .slot(Py_tp_getset, kColumnProperties)
            .slot(Py_tp_repr, reinterpret_cast<void*>(column_repr))
            .build();
  }
  return column_type_object;
}

// Cached in the same way as column_type. Reading the columns of an instance also needs the
// ColumnInfo class, so having this class alone is not enough.
PyTypeObject* report_type() noexcept {
  if (!report_type_object) {
    report_type_object =
        TypeBuilder("sorv_agent._sorv_agent.data.IngestReport", sizeof(ReportObject),
                    "What [`load_csv_to_sqlite`] did: the table it (re)created plus the inferred\n"
                    "per-column schema. Mirrors [`IngestReport`]; frozen because ingest reports\n"
                    "are immutable facts.")
            .flags(Py_TPFLAGS_DISALLOW_INSTANTIATION)
            .slot(Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ReportObject, &ReportObject::report>))
            .slot(Py_tp_getset, kReportProperties)
            .slot(Py_tp_repr, reinterpret_cast<void*>(report_repr))
            .build();
  }
  return report_type_object;
}

}  // namespace

template <>
struct ToPython<data::IngestReport> {
  // Moves the report into the new object, so its column list and strings are not copied.
  // report_type must have succeeded beforehand, as the static pointer is used as it is.
  static Ref convert(data::IngestReport&& report) {
    auto* self = alloc_instance<ReportObject>(report_type_object);
    if (!self) return {};
    new (&self->report) data::IngestReport(std::move(report));
    return Ref::steal(reinterpret_cast<PyObject*>(self));
  }
};

namespace {

// ---------------------------------------------------------------------------
// Functions

bool set_item(PyObject* dict, const char* key, Ref value) {
  // An empty value means its conversion already failed with an exception set, so the failure is
  // passed on and callers can convert and store in one expression. The dict takes its own
  // reference, and the one in value is dropped on return.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

constexpr Param kLoadParams[] = {{"csv_path"}, {"db_path"}, {"table"}};
constexpr Signature kLoad{"load_csv_to_sqlite", "", kLoadParams};

std::expected<Ref, data::DataError> load_csv_to_sqlite(const FsPath& csv_path, const FsPath& db_path,
                                                       std::string_view table) {
  // The lambda may capture by reference because with_store runs it before returning. The table
  // name is a view into the caller's argument and stays valid for the same reason.
  auto report = with_store(db_path, [&](data::SqliteBackend& db) { return db.ingest_csv(csv_path.text, table); });
  if (!report) return Ref();  // a signal handler's exception
  // The outer optional has been checked, so this unwraps the inner expected: an error returns from
  // here as DataError, and a report is moved into its Python object.
  return to_python(SORV_TRY(std::move(*report)));
}

constexpr Param kQueryParams[] = {{"db_path"}, {"sql"}, {"row_cap", "None"}};
constexpr Signature kQuery{"query", "", kQueryParams};

// Picks the Python type from the alternative the cell holds. The tests are if constexpr because
// the lambda is compiled once per alternative, and a branch for another type would not compile.
// None is borrowed since it is a shared object, while the numbers are new references.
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
                                          const Nullable<std::uint64_t>& row_cap) {
  // Only None selects the default; an explicit 0 is passed to the store as 0.
  const std::uint64_t cap = row_cap.value.value_or(data::kDefaultRowCap);
  auto ran = with_store(db_path, [&](data::SqliteBackend& db) { return db.query(sql, cap); });
  if (!ran) return Ref();
  const data::QueryResult result = SORV_TRY(std::move(*ran));
  // Each column name is converted once and the string is shared by all rows: 3 columns and 1000
  // rows need 3 key objects, not 3000.
  std::vector<Ref> keys;
  for (const std::string& name : result.columns) {
    keys.push_back(to_python(name));
    if (!keys.back()) return Ref();
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(result.rows.size())));
  if (!list) return Ref();
  for (std::size_t r = 0; r < result.rows.size(); ++r) {
    Ref row = Ref::steal(PyDict_New());
    if (!row) return Ref();
    // Cells are matched to names by position, so each row must have at least as many cells as
    // there are columns. If two columns share a name, the later one wins: names a, a with cells 1,
    // 2 give {'a': 2}.
    for (std::size_t c = 0; c < keys.size(); ++c) {
      Ref value = cell_to_python(result.rows[r][c]);
      if (!value || PyDict_SetItem(row.get(), keys[c].get(), value.get()) < 0) return Ref();
    }
    // The list takes over the row's reference. The row is stored only once it is complete, so an
    // early return above drops it together with the list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return list;
}

constexpr Param kSummarizeParams[] = {{"db_path"}, {"table"}};
constexpr Signature kSummarize{"summarize", "", kSummarizeParams};

// The count is converted by its own type, the other statistics as Python floats. The order of the
// insertions is the order a caller sees when iterating the dict.
Ref describe_dict(const data::Describe& d) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  const std::pair<const char*, double> stats[] = {{"mean", d.mean}, {"std", d.std}, {"min", d.min},
                                                  {"q25", d.q25},   {"q50", d.q50}, {"q75", d.q75},
                                                  {"max", d.max}};
  if (!set_item(dict.get(), "count", to_python(d.count))) return {};
  for (const auto& [key, value] : stats)
    if (!set_item(dict.get(), key, Ref::steal(PyFloat_FromDouble(value)))) return {};
  return dict;
}

std::expected<Ref, data::DataError> summarize(const FsPath& db_path, std::string_view table) {
  auto ran = with_store(db_path, [&](data::SqliteBackend& db) { return db.summarize(table); });
  if (!ran) return Ref();
  const data::TableSummary summary = SORV_TRY(std::move(*ran));
  Ref out = Ref::steal(PyDict_New());
  // Starts empty and grows by append, unlike the presized list in query, so it never holds null
  // slots.
  Ref columns = Ref::steal(PyList_New(0));
  if (!out || !columns) return Ref();
  for (const data::ColumnSummary& c : summary.columns) {
    Ref column = Ref::steal(PyDict_New());
    // The chain stops at the first failure, whose exception is then the one raised. A column
    // without statistics makes the describe term false, which skips the key and goes on to the
    // append. PyList_Append takes its own reference, so column is not released here.
    if (!column || !set_item(column.get(), "name", to_python(c.name)) ||
        !set_item(column.get(), "dtype", to_python(base::name_of(c.dtype))) ||
        !set_item(column.get(), "null_count", to_python(c.null_count)) ||
        !set_item(column.get(), "distinct_count", to_python(c.distinct_count)) ||
        (c.describe && !set_item(column.get(), "describe", describe_dict(*c.describe))) ||
        PyList_Append(columns.get(), column.get()) < 0)
      return Ref();
  }
  // The column list is handed over last, when it is complete; after the move, out holds it.
  if (!set_item(out.get(), "table", to_python(summary.table)) ||
      !set_item(out.get(), "row_count", to_python(summary.row_count)) ||
      !set_item(out.get(), "columns", std::move(columns)))
    return Ref();
  return out;
}

constexpr FunctionDef kFunctions[] = {
    function<&load_csv_to_sqlite, kLoad>(
        "Load `csv_path` into `table` of the on-disk SQLite database at `db_path`,\n"
        "dropping and recreating the table. Returns the [`PyIngestReport`].\n"
        "\n"
        "Thin wrapper over [`SqliteBackend::open`] + [`DataStore::ingest_csv`]; all\n"
        "dtype inference and identifier safety live in `sorv-data` (step 21.1)."),
    function<&query, kQuery>(
        "Run `sql` against the database at `db_path` and return up to `row_cap` rows\n"
        "(default [`DEFAULT_ROW_CAP`]) as a Python `list[dict]` — one dict per row,\n"
        "keyed by column name.\n"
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
    function<&summarize, kSummarize>(
        "Compute schema + per-column statistics for `table` in the database at\n"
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

// Builds both classes before adding the functions, because the conversions read the static
// pointers directly. Any failure returns false with an exception set and leaves the module partly
// filled.
bool fill_data_module(PyObject* module) noexcept {
  PyTypeObject* report = report_type();
  if (!report || !add_object(module, "IngestReport", reinterpret_cast<PyObject*>(report))) return false;
  PyTypeObject* column = column_type();
  if (!column || !add_object(module, "ColumnInfo", reinterpret_cast<PyObject*>(column))) return false;
  if (!add_functions(module, kFunctions)) return false;
  PyObject* error = exception_class("_sorv_agent.PyDataError");
  if (!error) {
    // The original error is cleared so that the internal-fault exception replaces it. Registration
    // is strict here, whereas ErrorException's type() falls back to Exception.
    PyErr_Clear();
    raise_panic("Failed to initialize new exception type.");
    return false;
  }
  return add_object(module, "DataError", error);
}

bool register_data_module(PyObject* parent) noexcept {
  Ref data = new_submodule("data");
  // The submodule is filled before it is attached, so a failure while filling it never leaves a
  // partial submodule on the parent.
  return data && fill_data_module(data.get()) && attach_submodule(parent, data.get());
}

}  // namespace sorv::py
