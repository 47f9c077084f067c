#include "data/store.hpp"

#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace sorv::data {
namespace {

namespace fs = std::filesystem;

class Store : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }

  SqliteBackend db() {
    auto opened = SqliteBackend::open(path("data.db"));
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    return std::move(*opened);
  }

  QueryResult rows(const std::string& sql) {
    auto result = db().query(sql, kDefaultRowCap);
    EXPECT_TRUE(result.has_value()) << sql << ": " << result.error().display();
    return result.value_or(QueryResult{});
  }

  // Runs SQL on the file through SQLite alone, as another program (or an
  // older version of this store) could have.
  void outside(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path("data.db").c_str(), &raw), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
    sqlite3_free(error);
    sqlite3_close(raw);
  }

  platform::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

TEST_F(Store, OpenCreatesDirectoriesWalAndCatalogue) {
  const std::string nested = path("reports/2024/data.db");
  auto opened = SqliteBackend::open(nested);
  ASSERT_TRUE(opened) << opened.error().display();
  auto mode = opened->query("PRAGMA journal_mode", 1);
  ASSERT_TRUE(mode);
  EXPECT_EQ(std::get<std::string>(mode->rows.at(0).at(0)), "wal");
  auto catalogue = opened->query("SELECT COUNT(*) FROM __datasets", 1);
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(std::get<std::int64_t>(catalogue->rows.at(0).at(0)), 0);
}

TEST_F(Store, OpenFailures) {
  write("file", "x");
  auto under_file = SqliteBackend::open(path("file/data.db"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind, DataErrorKind::Io);
  EXPECT_EQ(under_file.error().display(), "io error: Not a directory (os error 20)");

  auto nul = SqliteBackend::open(dir_.string() + std::string("/made\0/data.db", 14));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "sqlite error: the database path contains a NUL byte");
  EXPECT_FALSE(fs::exists(path("made")));

  // A name SQLite would read as a URI, refused before any directory is made.
  auto uri = SqliteBackend::open("file:" + path("made/data.db"));
  ASSERT_FALSE(uri);
  EXPECT_TRUE(uri.error().display().starts_with("sqlite error: the database path `file:" + path("made/data.db") +
                                                "` begins with `file:`"))
      << uri.error().display();
  EXPECT_FALSE(fs::exists(path("made")));

  // Names SQLite keeps in no file of that name: nothing is stored past the
  // call, so they are refused too, and nothing is made.
  struct Refused {
    std::string path;
    std::string display;
  };
  const Refused refused[] = {
      {":memory:",
       "sqlite error: the database path `:memory:` is SQLite's name for a database in memory, gone when the call "
       "ends; this store takes file paths only (write ./:memory: for a file of that name)"},
      {"",
       "sqlite error: the database path is empty, which SQLite opens as a temporary database, gone when the call "
       "ends; this store takes file paths only"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.path);
    auto opened = SqliteBackend::open(r.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, DataErrorKind::Sqlite);
    EXPECT_EQ(opened.error().display(), r.display);
  }

  auto directory = SqliteBackend::open(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, DataErrorKind::Sqlite);
  EXPECT_TRUE(directory.error().display().starts_with("sqlite error: ")) << directory.error().display();
}

// SQLite's default file layer, made for a while the one that keeps no shared
// memory beside a file (it locks with a dot file), where write-ahead mode
// cannot take.
class NoSharedMemory {
 public:
  NoSharedMemory() { EXPECT_EQ(sqlite3_vfs_register(sqlite3_vfs_find("unix-dotfile"), 1), SQLITE_OK); }
  ~NoSharedMemory() { sqlite3_vfs_register(plain_, 1); }
  NoSharedMemory(const NoSharedMemory&) = delete;
  NoSharedMemory& operator=(const NoSharedMemory&) = delete;

 private:
  sqlite3_vfs* plain_ = sqlite3_vfs_find(nullptr);
};

TEST_F(Store, WarnsWhereWalDoesNotTake) {
  const NoSharedMemory layer;
  std::vector<StoreWarning> seen;
  auto opened = SqliteBackend::open(path("data.db"), [&](const StoreWarning& w) { seen.push_back(w); });
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "journal_mode=WAL did not take; keeping synchronous=FULL");
  EXPECT_EQ(seen[0].field, "mode");
  EXPECT_EQ(seen[0].value, "delete");
  // The store works on in the mode it has.
  ASSERT_TRUE(opened->ingest_csv(write("t.csv", "a\n1\n"), "t"));
  auto held = opened->query("SELECT count(*) FROM t", 1);
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(held->rows, (std::vector<std::vector<Cell>>{{std::int64_t{1}}}));
}

TEST(Identifiers, QuotingAndTableNames) {
  EXPECT_EQ(quote_identifier("sales"), "\"sales\"");
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier("\"w\""), "\"\"\"w\"\"\"");
  EXPECT_EQ(quote_identifier(""), "\"\"");
  for (std::string_view bad : {std::string_view(""), std::string_view("a\"b"), std::string_view("a\0b", 3)}) {
    auto checked = check_table_name(bad);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), DataError::invalid_identifier(std::string(bad)));
  }
  for (std::string_view good : {"my table", "2024", "select", "a.b", "naïve"}) EXPECT_TRUE(check_table_name(good));
  EXPECT_EQ(DataError::invalid_identifier("").display(),
            "invalid SQL identifier ``: table names may not be empty or contain NUL / double-quote characters");
}

TEST(Summary, DtypeFromDeclared) {
  struct Case {
    const char* declared;
    Dtype dtype;
  } cases[] = {{"INTEGER", Dtype::Integer},
               {" integer ", Dtype::Integer},
               {"INTERVAL", Dtype::Integer},
               {"\xC2\xA0int\xE3\x80\x80", Dtype::Integer},
               {"REAL", Dtype::Real},
               {"double precision", Dtype::Real},
               {"FLOAT8", Dtype::Real},
               {"TEXT", Dtype::Text},
               {"BIGINT", Dtype::Text},
               {"SMALLINT", Dtype::Text},
               {"NUMERIC", Dtype::Text},
               {"DECIMAL(10,2)", Dtype::Text},
               {"", Dtype::Text},
               {"FLO", Dtype::Text}};
  for (const Case& c : cases) EXPECT_EQ(dtype_from_declared(c.declared), c.dtype) << c.declared;
}

TEST(Summary, DescribeSorted) {
  struct Case {
    std::vector<double> values;
    Describe expected;
  } cases[] = {
      {{}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{5}, {1, 5, 0, 5, 5, 5, 5, 5}},
      {{1, 2, 3}, {3, 2, 1, 1, 1.5, 2, 2.5, 3}},
      {{1, 2, 3, 4}, {4, 2.5, 1.2909944487358056, 1, 1.75, 2.5, 3.25, 4}},
      {{-1, 10}, {2, 4.5, 7.7781745930520225, -1, 1.75, 4.5, 7.25, 10}},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_sorted(c.values), c.expected) << c.values.size();
}

TEST_F(Store, IngestInfersTypesAndStoresValues) {
  const std::string csv = write("in.csv",
                                "id,score,name,big,empty\n"
                                "007,1e3,x,9223372036854775808,\n"
                                "+5,2,\" 12 \",1,\n"
                                ",nan,,-1,\n"
                                "-0,INF,+,2,\n");
  auto report = db().ingest_csv(csv, "t");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->table, "t");
  EXPECT_EQ(report->row_count, 4u);
  EXPECT_EQ(report->source, csv);
  const std::vector<std::pair<Dtype, std::uint64_t>> expected = {
      {Dtype::Integer, 1}, {Dtype::Real, 0}, {Dtype::Text, 1}, {Dtype::Real, 0}, {Dtype::Integer, 4}};
  ASSERT_EQ(report->columns.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report->columns[i].dtype, expected[i].first) << i;
    EXPECT_EQ(report->columns[i].null_count, expected[i].second) << i;
  }
  const QueryResult stored = rows("SELECT id, typeof(id), score, name, big FROM t");
  ASSERT_EQ(stored.rows.size(), 4u);
  EXPECT_EQ(stored.rows[0][0], Cell(std::int64_t{7}));
  EXPECT_EQ(stored.rows[0][1], Cell(std::string("integer")));
  EXPECT_EQ(stored.rows[0][2], Cell(1000.0));
  EXPECT_EQ(stored.rows[0][4], Cell(9223372036854775808.0));
  EXPECT_EQ(stored.rows[1][3], Cell(std::string(" 12 ")));
  EXPECT_EQ(stored.rows[2][0], Cell());
  EXPECT_EQ(stored.rows[2][2], Cell());  // NaN is stored as NULL by SQLite
  EXPECT_EQ(stored.rows[2][3], Cell());
  EXPECT_EQ(stored.rows[3][0], Cell(std::int64_t{0}));
  EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name = 't'").rows[0][0],
            Cell(std::string("CREATE TABLE \"t\" (\"id\" INTEGER, \"score\" REAL, \"name\" TEXT, \"big\" REAL, "
                             "\"empty\" INTEGER)")));
}

TEST_F(Store, HeaderOnlyGivesIntegerColumnsAndNoRows) {
  auto report = db().ingest_csv(write("h.csv", "a,b\n"), "h");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->row_count, 0u);
  for (const auto& c : report->columns) EXPECT_EQ(c.dtype, Dtype::Integer);
  EXPECT_EQ(rows("SELECT row_count FROM __datasets WHERE table_name = 'h'").rows[0][0], Cell(std::int64_t{0}));
}

TEST_F(Store, HostileHeadersAndTableNamesStayIdentifiers) {
  const std::string csv = write("evil.csv",
                                "\"a\"\"); DROP TABLE keep; --\",select,\"x y\",\"\"\n"
                                "1,2,3,4\n");
  ASSERT_TRUE(db().ingest_csv(write("keep.csv", "k\n1\n"), "keep"));
  const std::string table = "t); DROP TABLE keep; --";
  auto report = db().ingest_csv(csv, table);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->columns[0].name, "a\"); DROP TABLE keep; --");
  EXPECT_EQ(report->columns[3].name, "");
  const QueryResult back =
      rows("SELECT \"a\"\"); DROP TABLE keep; --\", \"select\", \"x y\", \"\" FROM " + quote_identifier(table));
  ASSERT_EQ(back.rows.size(), 1u);
  EXPECT_EQ(back.rows[0][3], Cell(std::int64_t{4}));
  EXPECT_EQ(rows("SELECT k FROM keep").rows.size(), 1u);
}

TEST_F(Store, FailedReingestKeepsTheOldTable) {
  ASSERT_TRUE(db().ingest_csv(write("good.csv", "a,b\n1,2\n3,4\n"), "t"));
  const std::int64_t first_at = std::get<std::int64_t>(rows("SELECT ingested_at FROM __datasets").rows[0][0]);
  struct Case {
    const char* what;
    std::string csv;
    DataErrorKind kind;
    std::string text;
  } cases[] = {
      {"ragged last row", "a,b\n1,2\n3\n", DataErrorKind::Csv,
       "csv error: CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record "
       "has 2 fields"},
      {"invalid UTF-8 in the last row", "a,b\n1,2\n3,\xFF\n", DataErrorKind::Csv,
       "csv error: CSV parse error: record 2 (line 3, field: 1, byte: 8): invalid utf-8: invalid UTF-8 in field 1 "
       "near byte index 0"},
      {"invalid UTF-8 in the header", "a,\xC3(\n1,2\n", DataErrorKind::Csv,
       "csv error: CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in field 1 "
       "near byte index 0"},
      {"duplicate column names", "a,a\n1,2\n", DataErrorKind::Sqlite, "sqlite error: duplicate column name: a"},
      {"empty file", "", DataErrorKind::EmptyCsv, "empty csv: no header row"},
      {"only empty lines", "\n\r\n", DataErrorKind::EmptyCsv, "empty csv: no header row"},
      {"NUL in a header name", std::string("a,b\0c\n1,2\n", 10), DataErrorKind::Csv,
       "csv error: column name \"b\\0c\" (header field 1) contains a NUL byte"},
      {"NUL as a whole header name", std::string("\0,b\n1,2\n", 8), DataErrorKind::Csv,
       "csv error: column name \"\\0\" (header field 0) contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto failed = db().ingest_csv(write("bad.csv", c.csv), "t");
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error().kind, c.kind) << c.what;
    EXPECT_EQ(failed.error().display(), c.text) << c.what;
    const QueryResult kept = rows("SELECT a, b FROM t ORDER BY a");
    EXPECT_EQ(kept.rows.size(), 2u) << c.what;
    const QueryResult catalogue = rows("SELECT source, row_count, ingested_at FROM __datasets");
    ASSERT_EQ(catalogue.rows.size(), 1u);
    EXPECT_EQ(catalogue.rows[0][0], Cell(path("good.csv"))) << c.what;
    EXPECT_EQ(catalogue.rows[0][2], Cell(first_at)) << c.what;
  }
}

TEST_F(Store, IngestRefusalsComeBeforeTheFile) {
  const std::string missing = path("missing.csv");
  struct Case {
    std::string table;
    std::string text;
  } cases[] = {
      {"a\"b",
       "invalid SQL identifier `a\"b`: table names may not be empty or contain NUL / double-quote "
       "characters"},
      {"", "invalid SQL identifier ``: table names may not be empty or contain NUL / double-quote characters"},
      {"__DataSets", "invalid SQL identifier `__DataSets`: the name belongs to the dataset catalogue"},
  };
  for (const Case& c : cases) {
    auto failed = db().ingest_csv(missing, c.table);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.text);
  }
  auto absent = db().ingest_csv(missing, "t");
  EXPECT_EQ(absent.error().display(), "csv error: No such file or directory (os error 2)");
  auto nul = db().ingest_csv(std::string("a\0b", 3), "t");
  EXPECT_EQ(nul.error().display(), "csv error: file name contained an unexpected NUL byte");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM __datasets").rows[0][0], Cell(std::int64_t{0}));
}

TEST_F(Store, ReingestReplacesRowsTypesAndCatalogueRow) {
  ASSERT_TRUE(db().ingest_csv(write("one.csv", "a\n1\n2\n"), "sales"));
  ASSERT_TRUE(db().ingest_csv(write("two.csv", "a\nx\n"), "sales"));
  EXPECT_EQ(rows("SELECT table_name, source, row_count FROM __datasets").rows,
            (std::vector<std::vector<Cell>>{{std::string("sales"), path("two.csv"), std::int64_t{1}}}));
  // The same table to SQLite, now under this spelling: still one row.
  ASSERT_TRUE(db().ingest_csv(write("three.csv", "a\n1.5\n2.5\n"), "Sales"));
  EXPECT_EQ(rows("SELECT table_name, source, row_count FROM __datasets").rows,
            (std::vector<std::vector<Cell>>{{std::string("Sales"), path("three.csv"), std::int64_t{2}}}));
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'Sales'").rows.size(), 1u);
  EXPECT_EQ(rows("SELECT typeof(a) FROM sales").rows[0][0], Cell(std::string("real")));
}

TEST_F(Store, IngestIntoAViewFailsAndKeepsIt) {
  ASSERT_TRUE(db().query("CREATE VIEW v AS SELECT 1 AS one", 0));
  auto failed = db().ingest_csv(write("v.csv", "a\n1\n"), "v");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "sqlite error: use DROP VIEW to delete view v");
  EXPECT_EQ(rows("SELECT one FROM v").rows.size(), 1u);
}

// The file failing at any point of either pass, the first or the one that
// inserts, leaves the table that was there.
TEST_F(Store, AnIngestWhoseFileFailsKeepsTheOldTable) {
  const std::string csv = write("t.csv", "a,b\n1,x\n2,y\n");
  ASSERT_TRUE(db().ingest_csv(write("old.csv", "a\n7\n"), "t"));
  const std::string io = "csv error: Input/output error (os error 5)";
  struct Case {
    platform::Op op;
    int nth;
    std::string error;
  } cases[] = {
      {platform::Op::Open, 1, io},
      {platform::Op::Read, 1, io},  // the first pass
      {platform::Op::Seek, 1, io},
      {platform::Op::Read, 3, io},  // the insert pass, after the first read to its end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.op) << " #" << c.nth);
    platform::FaultEnv env(platform::default_env());
    auto opened = SqliteBackend::open(path("data.db"), {}, {}, env);
    ASSERT_TRUE(opened);
    env.fail_nth(c.op, c.nth);
    auto failed = opened->ingest_csv(csv, "t");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.error);
    EXPECT_EQ(rows("SELECT * FROM t").rows, (std::vector<std::vector<Cell>>{{std::int64_t{7}}}));
  }
  platform::FaultEnv env(platform::default_env());
  auto opened = SqliteBackend::open(path("data.db"), {}, {}, env);
  ASSERT_TRUE(opened->ingest_csv(csv, "t"));
  EXPECT_EQ(env.count(platform::Op::Read), 4);  // each pass reads to the end once
  EXPECT_EQ(rows("SELECT * FROM t").rows.size(), 2u);
}

TEST_F(Store, QueryRowCap) {
  const std::string five =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5) SELECT x FROM n";
  struct Case {
    std::string sql;
    std::uint64_t cap;
    std::size_t rows;
    bool truncated;
  } cases[] = {{five, 3, 3, true},
               {five, 5, 5, false},
               {five, 6, 5, false},
               {five, 0, 0, true},
               {"SELECT 1 WHERE 0", 0, 0, false}};
  for (const Case& c : cases) {
    auto result = db().query(c.sql, c.cap);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rows.size(), c.rows) << c.cap;
    EXPECT_EQ(result->truncated, c.truncated) << c.cap;
  }
}

TEST_F(Store, QueryCells) {
  const QueryResult r = rows(
      "SELECT 1 AS a, 2.5 AS b, NULL AS c, 'x' AS d, 1e999 AS e, 9223372036854775807 AS f, "
      "CAST(x'ff41' AS TEXT) AS g, 1 AS a");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "a"}));
  const std::vector<Cell> expected = {std::int64_t{1},
                                      2.5,
                                      Cell(),
                                      std::string("x"),
                                      Cell(),
                                      INT64_MAX,
                                      std::string("\xEF\xBF\xBD"
                                                  "A"),
                                      std::int64_t{1}};
  EXPECT_EQ(r.rows.at(0), expected);
}

TEST_F(Store, BlobsComeBackAsBase64) {
  struct Case {
    const char* literal;
    const char* base64;
  } cases[] = {{"x''", ""},           {"x'66'", "Zg=="},           {"x'666f'", "Zm8="},
               {"x'666f6f'", "Zm9v"}, {"x'666f6f62'", "Zm9vYg=="}, {"x'fbff'", "+/8="}};
  for (const Case& c : cases)
    EXPECT_EQ(rows(std::string("SELECT ") + c.literal).rows.at(0).at(0), Cell(std::string(c.base64))) << c.literal;
  // Stored and read back through a table, too.
  ASSERT_TRUE(db().query("CREATE TABLE b (v BLOB)", 0));
  ASSERT_TRUE(db().query("INSERT INTO b VALUES (zeroblob(4)), (x'00ff10')", 0));
  const QueryResult back = rows("SELECT v FROM b ORDER BY rowid");
  EXPECT_EQ(back.rows[0][0], Cell(std::string("AAAAAA==")));
  EXPECT_EQ(back.rows[1][0], Cell(std::string("AP8Q")));
}

TEST_F(Store, QueryStatementsAndParameters) {
  ASSERT_TRUE(db().query("CREATE TABLE t (v)", 0));
  auto param = db().query("SELECT ?1", 10);
  ASSERT_FALSE(param);
  EXPECT_EQ(param.error().display(), "sqlite error: Wrong number of parameters passed to query. Got 0, needed 1");
  auto insert = db().query("INSERT INTO t VALUES (?1)", 10);
  ASSERT_TRUE(insert);
  EXPECT_TRUE(insert->columns.empty());
  EXPECT_EQ(rows("SELECT v FROM t").rows.at(0).at(0), Cell());
  EXPECT_EQ(rows("SELECT 1; SELECT 2").rows, (std::vector<std::vector<Cell>>{{std::int64_t{1}}}));
  for (const char* nothing : {"", "  ", "-- only a comment"}) {
    auto empty = db().query(nothing, 10);
    ASSERT_FALSE(empty) << nothing;
    EXPECT_EQ(empty.error().kind, DataErrorKind::Sqlite);
  }
  auto syntax = db().query("SELEC 1", 10);
  EXPECT_EQ(syntax.error().display(), "sqlite error: near \"SELEC\": syntax error");
}

TEST_F(Store, QueryCannotReachOtherFilesOrLoadCode) {
  const std::string other = path("other.db");
  const std::string refused[] = {
      "ATTACH '" + other + "' AS o",
      "ATTACH 'file:" + other + "?mode=rwc' AS o",
      "VACUUM INTO '" + other + "'",
      "SELECT load_extension('libm.so.6')",
      "SELECT Load_Extension('libm.so.6', 'sin')",
      // A native pointer out, or any pointer in as a tokenizer.
      "SELECT fts3_tokenizer('simple')",
      "SELECT FTS3_Tokenizer('porter')",
      "SELECT fts3_tokenizer('mine', X'0100000000000000')",
      // Settings of the whole process, not of this database.
      "PRAGMA temp_store_directory = '" + dir_.string() + "'",
      "PRAGMA Data_Store_Directory = '" + dir_.string() + "'",
      "PRAGMA main.temp_store_directory",
      "PRAGMA hard_heap_limit = 300000",
      "PRAGMA Main.Soft_Heap_Limit = 4096",
      "SELECT * FROM pragma_hard_heap_limit",
      "SELECT sqlite_log(1, 'forged')",
  };
  for (const std::string& sql : refused) {
    auto result = db().query(sql, 10);
    ASSERT_FALSE(result) << sql;
    EXPECT_EQ(result.error().kind, DataErrorKind::Sqlite) << sql;
    EXPECT_NE(result.error().detail.find("authoriz"), std::string::npos) << sql << ": " << result.error().detail;
  }
  EXPECT_FALSE(fs::exists(other));
  // The settings that look alike but belong to this connection.
  for (const char* sql : {"PRAGMA threads = 2", "PRAGMA cache_size = -4096", "PRAGMA mmap_size = 1048576",
                          "PRAGMA shrink_memory", "PRAGMA busy_timeout = 100"})
    EXPECT_TRUE(db().query(sql, 1)) << sql;
  // Defensive mode: the schema cannot be written behind SQLite's back.
  auto writable = db().query("PRAGMA writable_schema = ON", 0);
  ASSERT_TRUE(writable);
  EXPECT_FALSE(db().query("UPDATE sqlite_master SET sql = 'x' WHERE name = '__datasets'", 0));
  // The store's own tables stay readable, and VACUUM in place works.
  EXPECT_TRUE(db().query("SELECT * FROM __datasets", 0));
  EXPECT_TRUE(db().query("VACUUM", 0));
  // Full-text tables keep working without the tokenizer function.
  EXPECT_TRUE(db().query("CREATE VIRTUAL TABLE docs USING fts4(body, tokenize=porter)", 0));
  EXPECT_TRUE(db().query("INSERT INTO docs VALUES ('running stores')", 0));
  EXPECT_EQ(rows("SELECT body FROM docs WHERE docs MATCH 'run'").rows.size(), 1u);
}

// Caller SQL may not touch what the store writes for itself: no row of the
// catalogue, nor its shape, nor anything that would run later under the
// store's own writes (a trigger). Reading stays open, and so does dropping a
// trigger an older store let in.
TEST_F(Store, QueryCannotChangeWhatTheStoreWritesItself) {
  ASSERT_TRUE(db().ingest_csv(write("t.csv", "a\n1\n2\n3\n4\n"), "t"));
  ASSERT_TRUE(db().query("CREATE TABLE u (x)", 0));
  const std::string refused[] = {
      "CREATE TRIGGER lie AFTER UPDATE ON __datasets BEGIN DELETE FROM t WHERE rowid > 2; END",
      "CREATE TRIGGER fail BEFORE INSERT ON main.__datasets BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TEMP TRIGGER lie AFTER UPDATE ON main.__datasets BEGIN DELETE FROM t; END",
      "CREATE TRIGGER later AFTER INSERT ON u BEGIN DELETE FROM t; END",
      "CREATE TEMP TRIGGER later AFTER INSERT ON u BEGIN SELECT 1; END",
      "INSERT INTO __datasets VALUES ('n', NULL, 0, 0)",
      "INSERT INTO __DataSets VALUES ('t', NULL, 0, 0) ON CONFLICT(table_name) DO UPDATE SET row_count = 9",
      "REPLACE INTO __datasets VALUES ('t', NULL, 0, 0)",
      "UPDATE __datasets SET row_count = 9",
      "UPDATE main.__datasets SET row_count = 9 RETURNING row_count",
      "DELETE FROM __datasets",
      "DROP TABLE __datasets",
      "ALTER TABLE __datasets RENAME TO old",
      "ALTER TABLE __datasets ADD COLUMN c CHECK (c IS NULL)",
      "ALTER TABLE __datasets RENAME COLUMN row_count TO n",
      "CREATE UNIQUE INDEX one ON __datasets (row_count)",
      "CREATE INDEX by_source ON __datasets (source) WHERE source IS NOT NULL",
      "CREATE TEMP VIEW __datasets AS SELECT 1",
      "CREATE TEMP TABLE __datasets (x)",
  };
  for (const std::string& sql : refused) {
    auto result = db().query(sql, 10);
    ASSERT_FALSE(result) << sql;
    EXPECT_EQ(result.error().kind, DataErrorKind::Sqlite) << sql;
    EXPECT_NE(result.error().detail.find("authoriz"), std::string::npos) << sql << ": " << result.error().detail;
  }
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type IN ('trigger', 'index') ORDER BY name").rows,
            (std::vector<std::vector<Cell>>{{std::string("sqlite_autoindex___datasets_1")}}));
  EXPECT_EQ(rows("SELECT table_name, row_count FROM __datasets").rows,
            (std::vector<std::vector<Cell>>{{std::string("t"), std::int64_t{4}}}));

  // A trigger that an older store let in, on a table of the caller's, may not
  // write the catalogue either when a query sets it off; dropping it is allowed.
  outside("CREATE TRIGGER planted AFTER INSERT ON u BEGIN UPDATE __datasets SET row_count = 0; END");
  auto fired = db().query("INSERT INTO u VALUES (1)", 0);
  ASSERT_FALSE(fired);
  EXPECT_NE(fired.error().detail.find("authoriz"), std::string::npos) << fired.error().detail;
  EXPECT_TRUE(db().query("DROP TRIGGER planted", 0));
  // The caller's own tables stay theirs to change.
  for (const char* sql :
       {"INSERT INTO u VALUES (1)", "UPDATE t SET a = a + 1", "DELETE FROM t WHERE a = 5", "CREATE INDEX ux ON u (x)",
        "ALTER TABLE u ADD COLUMN y", "CREATE VIEW v AS SELECT a FROM t", "DROP TABLE u"})
    EXPECT_TRUE(db().query(sql, 0)) << sql;
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a").rows.size(), 3u);
}

// No form of ALTER TABLE reaches the catalogue, however its name is spelled:
// DROP COLUMN passes SQLite's authorizer the column where the other forms
// pass nothing. Each attempt leaves a catalogue that the next ingest writes.
TEST_F(Store, EveryAlterOfTheCatalogueIsRefused) {
  const std::string csv = write("t.csv", "a\n1\n2\n3\n");
  const std::string spellings[] = {"ALTER TABLE __datasets", "ALTER TABLE main.\"__DATASETS\"",
                                   "alter table [__datasets]", "ALTER TABLE \"Main\".`__DataSets`"};
  const std::string forms[] = {
      "RENAME TO old",           "RENAME COLUMN source TO src", "rename row_count to n",   "ADD COLUMN c",
      "add c CHECK (c IS NULL)", "DROP COLUMN source",          "DROP COLUMN ingested_at", "drop row_count"};
  int ingests = 0;
  for (const std::string& spelling : spellings) {
    for (const std::string& form : forms) {
      const std::string sql = spelling + " " + form;
      SCOPED_TRACE(sql);
      auto altered = db().query(sql, 0);
      ASSERT_FALSE(altered);
      EXPECT_EQ(altered.error().kind, DataErrorKind::Sqlite);
      EXPECT_NE(altered.error().detail.find("authoriz"), std::string::npos) << altered.error().detail;
      const std::string table = "t" + std::to_string(++ingests);
      auto report = db().ingest_csv(csv, table);
      ASSERT_TRUE(report) << report.error().display();
      EXPECT_EQ(report->row_count, 3u);
      EXPECT_EQ(rows("SELECT count(*) FROM " + table).rows[0][0], Cell(std::int64_t{3}));
      EXPECT_EQ(rows("SELECT source, row_count FROM __datasets WHERE table_name = '" + table + "'").rows,
                (std::vector<std::vector<Cell>>{{csv, std::int64_t{3}}}));
    }
  }
  EXPECT_EQ(rows("SELECT name FROM pragma_table_info('__datasets')").rows,
            (std::vector<std::vector<Cell>>{{std::string("table_name")},
                                            {std::string("source")},
                                            {std::string("row_count")},
                                            {std::string("ingested_at")}}));
}

// A store file may already hold triggers on the catalogue, from before they
// were refused or from another program. Whatever they do, an ingest writes
// what the file holds and reports what the table holds.
TEST_F(Store, TriggersAlreadyInTheFileCannotMakeAnIngestLie) {
  const std::string four = write("four.csv", "a\n1\n2\n3\n4\n");
  struct Case {
    const char* what;
    std::string trigger;
  } cases[] = {
      {"deletes after the catalogue update",
       "CREATE TRIGGER lie AFTER UPDATE ON __datasets BEGIN DELETE FROM t WHERE rowid > 2; END"},
      {"deletes after the catalogue insert",
       "DELETE FROM __datasets; "
       "CREATE TRIGGER lie AFTER INSERT ON __datasets BEGIN DELETE FROM t WHERE rowid > 2; END"},
      {"rewrites the catalogue row",
       "CREATE TRIGGER lie AFTER UPDATE ON __datasets BEGIN UPDATE __datasets SET row_count = 99; END"},
      {"adds rows", "CREATE TRIGGER lie AFTER UPDATE ON __datasets BEGIN INSERT INTO t VALUES (5), (6); END"},
      {"raises", "CREATE TRIGGER lie BEFORE UPDATE ON __datasets BEGIN SELECT RAISE(ABORT, 'no ingest'); END"},
  };
  ASSERT_TRUE(db().query("SELECT 1", 0));  // the file and its catalogue
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    outside("DROP TABLE IF EXISTS t; DELETE FROM __datasets; DROP TRIGGER IF EXISTS lie");
    ASSERT_TRUE(db().ingest_csv(four, "t"));  // the catalogue row exists: the next ingest updates it
    outside(c.trigger);
    auto report = db().ingest_csv(four, "t");
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->row_count, 4u);
    EXPECT_EQ(rows("SELECT count(*) FROM t").rows[0][0], Cell(std::int64_t{4}));
    EXPECT_EQ(rows("SELECT row_count FROM __datasets WHERE table_name = 't'").rows[0][0], Cell(std::int64_t{4}));
  }
}

// An operation asked to stop fails as interrupted, and what its statement
// changed is rolled back.
TEST_F(Store, QueryStopsWhenAsked) {
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
  ASSERT_TRUE(db().query("CREATE TABLE t (x INTEGER)", 0));
  for (const std::string& sql : {endless + "SELECT count(*) FROM c", "INSERT INTO t " + endless + "SELECT x FROM c"}) {
    int asked = 0;
    auto opened = SqliteBackend::open(path("data.db"), {}, [&] { return ++asked == 20; });
    ASSERT_TRUE(opened);
    auto stopped = opened->query(sql, kDefaultRowCap);
    ASSERT_FALSE(stopped) << sql;
    EXPECT_EQ(stopped.error().display(), "sqlite error: interrupted") << sql;
    EXPECT_EQ(asked, 20) << sql;
  }
  EXPECT_EQ(rows("SELECT count(*) FROM t").rows[0][0], Cell(std::int64_t{0}));
  // Asked and answered no, a statement runs to its end.
  int asked = 0;
  auto opened = SqliteBackend::open(path("data.db"), {}, [&] { return ++asked < 0; });
  ASSERT_TRUE(opened);
  auto finite = opened->query(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
      "SELECT count(*) FROM c",
      1);
  ASSERT_TRUE(finite) << finite.error().display();
  EXPECT_EQ(finite->rows[0][0], Cell(std::int64_t{100000}));
  EXPECT_GT(asked, 10);
}

// SQLite asks once more as a statement returns, after a statement of its own
// transaction has committed: a stop heard there would report as interrupted
// the rows it had already kept. Stopped at its last ask, every insert long
// enough to be asked is rolled back and fails.
TEST_F(Store, StopAskedAfterAStatementCommittedIsNotHeard) {
  ASSERT_TRUE(db().query("CREATE TABLE t (x INTEGER)", 0));
  int asked = 0, stop_at = 0;
  auto opened = SqliteBackend::open(path("data.db"), {}, [&] { return ++asked == stop_at; });
  ASSERT_TRUE(opened);
  SqliteBackend reader = db();
  const auto count = [&] {
    return std::get<std::int64_t>(reader.query("SELECT count(*) FROM t", 1)->rows.at(0).at(0));
  };
  for (int n = 1; n <= 1000; ++n) {
    const std::string insert =
        "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
        ") SELECT x FROM c";
    asked = stop_at = 0;
    ASSERT_TRUE(opened->query(insert, 0)) << n;
    if (asked == 0) continue;
    const std::int64_t before = count();
    stop_at = asked;
    asked = 0;
    auto last = opened->query(insert, 0);
    ASSERT_FALSE(last) << n;
    EXPECT_EQ(last.error().display(), "sqlite error: interrupted") << n;
    EXPECT_EQ(count() - before, 0) << n << " rows kept though interrupted";
  }
}

TEST_F(Store, StoppedIngestKeepsTheOldTableAndCatalogueRow) {
  std::string big = "id,name,price\n";
  for (int i = 0; i < 20000; ++i)
    big += std::to_string(i) + ",name" + std::to_string(i) + "," + std::to_string(i) + ".5\n";
  const std::string csv = write("big.csv", big);
  const std::string good = write("good.csv", "a,b\n1,2\n3,4\n");
  // How often a whole ingest asks, on a twin of the database.
  int total = 0;
  {
    auto twin = SqliteBackend::open(path("twin.db"), {}, [&] { return ++total < 0; });
    ASSERT_TRUE(twin);
    ASSERT_TRUE(twin->ingest_csv(good, "t"));
    total = 0;
    ASSERT_TRUE(twin->ingest_csv(csv, "t"));
  }
  ASSERT_GT(total, 100);  // both passes over the records, and the inserts
  ASSERT_TRUE(db().ingest_csv(good, "t"));
  const QueryResult catalogue = rows("SELECT * FROM __datasets");
  for (int stop_at : {1, total / 8, total / 4, total / 2, total * 3 / 4, total - 1, total}) {
    int asked = 0;
    auto opened = SqliteBackend::open(path("data.db"), {}, [&] { return ++asked == stop_at; });
    ASSERT_TRUE(opened);
    auto stopped = opened->ingest_csv(csv, "t");
    ASSERT_FALSE(stopped) << stop_at << " of " << total;
    EXPECT_EQ(stopped.error().display(), "sqlite error: interrupted") << stop_at;
    EXPECT_EQ(rows("SELECT a, b FROM t").rows.size(), 2u) << stop_at;
    EXPECT_EQ(rows("SELECT * FROM __datasets").rows, catalogue.rows) << stop_at;
  }
  EXPECT_EQ(rows("PRAGMA integrity_check").rows[0][0], Cell(std::string("ok")));
}

// No value a statement builds, and not all the cells it returns together,
// may pass the byte cap: each cell counts 32 bytes, and a string its bytes
// besides (a blob its Base64 text, text its UTF-8 once invalid bytes are
// replaced).
TEST_F(Store, QueryByteCap) {
  ASSERT_TRUE(db().query("CREATE TABLE b (v)", 0));
  const std::string hundred =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100) SELECT x FROM n";
  struct Case {
    std::string sql;
    std::uint64_t row_cap, byte_cap;
    bool fits;
  } cases[] = {
      {"SELECT x'0011223344'", 10, 40, true},  // 5 bytes, 8 in Base64
      {"SELECT x'0011223344'", 10, 39, false},
      {"SELECT 'abcd' AS a, 1 AS b, 2.5 AS c, NULL AS d", 10, 132, true},
      {"SELECT 'abcd' AS a, 1 AS b, 2.5 AS c, NULL AS d", 10, 131, false},
      {"SELECT CAST(x'ff' AS TEXT)", 10, 35, true},   // U+FFFD, 3 bytes
      {"SELECT CAST(x'ff' AS TEXT)", 10, 34, false},  // 1 byte before it is made
      {hundred, kDefaultRowCap, 3200, true},
      {hundred, kDefaultRowCap, 3199, false},
      {hundred, 10, 320, true},  // the rows past the row cap are not kept, so not counted
      {"SELECT NULL, NULL, NULL", 10, 95, false},
      // A value built on the way counts though the result is small, once
      // it passes a MiB (below that, SQLite's own texts need the room).
      {"SELECT length(zeroblob(1048576))", 10, 1048576, true},
      {"SELECT length(zeroblob(1048577))", 10, 1048576, false},
      {"SELECT length(randomblob(1048577))", 10, 1048576, false},
      {"SELECT length(replace(hex(zeroblob(300000)), '0', '00'))", 10, 1048576, false},
      {"INSERT INTO b VALUES (zeroblob(1048577))", 10, 1048576, false},
      // Past the cap at its second row: what it wrote is rolled back.
      {"INSERT INTO b VALUES (x'00'), (x'0000') RETURNING v", 10, 36, false},
      {"SELECT length(zeroblob(1048576))", 10, 100, true},
      {"SELECT x'00' AS with_a_long_name_" + std::string(200, 'n'), 10, 36, true},
  };
  for (const Case& c : cases) {
    auto result = db().query(c.sql, c.row_cap, c.byte_cap);
    EXPECT_EQ(result.has_value(), c.fits) << c.sql << " " << c.byte_cap;
    if (!result) {
      EXPECT_EQ(result.error(), DataError::byte_cap(c.byte_cap)) << c.sql << ": " << result.error().display();
      EXPECT_EQ(result.error().display(), "query passes the byte cap of " + std::to_string(c.byte_cap) +
                                              " bytes (one value it builds, or all the rows it returns)");
    }
  }
  EXPECT_EQ(rows("SELECT count(*) FROM b").rows[0][0], Cell(std::int64_t{0}));
  // The cap holds for one query only: the next operations of the same
  // connection build larger values.
  SqliteBackend one = db();
  ASSERT_FALSE(one.query("SELECT length(zeroblob(2000000))", 1, 1000));
  auto larger = one.query("SELECT length(zeroblob(2000000))", 1);
  ASSERT_TRUE(larger) << larger.error().display();
  ASSERT_TRUE(one.ingest_csv(write("wide.csv", "v\n" + std::string(2000000, 'x') + "\n"), "wide"));
  // With no cap given, a value larger than the default is refused before it is built.
  auto huge = one.query("SELECT zeroblob(" + std::to_string(kDefaultByteCap + 1) + ")", 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), DataError::byte_cap(kDefaultByteCap));
}

// Between the rows it keeps, a query asks whether to stop, however little
// work SQLite does for each: a few rows of large values may take long to
// turn into cells. Stopped, the statement fails as interrupted, and what it
// wrote is rolled back.
TEST_F(Store, QueryHearsTheStopWhileItKeepsRows) {
  ASSERT_TRUE(db().query("CREATE TABLE b (v BLOB)", 0));
  ASSERT_TRUE(
      db().query("INSERT INTO b WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 50) "
                 "SELECT zeroblob(1000) FROM n",
                 0));
  int asked = 0;
  auto counting = SqliteBackend::open(path("data.db"), {}, [&] { return ++asked < 0; });
  ASSERT_TRUE(counting);
  ASSERT_TRUE(counting->query("SELECT v FROM b", kDefaultRowCap));
  EXPECT_GE(asked, 50);  // at least once a row
  for (const char* sql : {"SELECT v FROM b", "INSERT INTO b SELECT v FROM b RETURNING v"}) {
    asked = 0;
    auto stopping = SqliteBackend::open(path("data.db"), {}, [&] { return ++asked == 3; });
    ASSERT_TRUE(stopping);
    auto stopped = stopping->query(sql, kDefaultRowCap);
    ASSERT_FALSE(stopped) << sql;
    EXPECT_EQ(stopped.error().display(), "sqlite error: interrupted") << sql;
    EXPECT_EQ(asked, 3) << sql;
    EXPECT_EQ(rows("SELECT count(*) FROM b").rows[0][0], Cell(std::int64_t{50})) << sql;
  }
}

TEST_F(Store, Summaries) {
  ASSERT_TRUE(db().ingest_csv(write("s.csv", "i,r,t,n\n1,0.5,a,\n2,,a,\n3,1.5,b,\n4,,,\n"), "s"));
  auto summary = db().summarize("s");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->row_count, 4u);
  ASSERT_EQ(summary->columns.size(), 4u);
  const auto& [i, r, t, n] =
      std::tie(summary->columns[0], summary->columns[1], summary->columns[2], summary->columns[3]);
  EXPECT_EQ(i.describe, (Describe{4, 2.5, 1.2909944487358056, 1, 1.75, 2.5, 3.25, 4}));
  EXPECT_EQ(r.dtype, Dtype::Real);
  EXPECT_EQ(r.null_count, 2u);
  EXPECT_EQ(r.describe->count, 2u);
  EXPECT_EQ(t.dtype, Dtype::Text);
  EXPECT_EQ(t.distinct_count, 2u);
  EXPECT_FALSE(t.describe);
  EXPECT_EQ(n.dtype, Dtype::Integer);
  EXPECT_EQ(n.null_count, 4u);
  EXPECT_EQ(n.distinct_count, 0u);
  EXPECT_EQ(n.describe, Describe{});
}

TEST_F(Store, SummaryOfViewsOddNamesAndFailures) {
  ASSERT_TRUE(db().query("CREATE TABLE \"q\"\"t\" (x BIGINT, y INTEGER)", 0));
  ASSERT_TRUE(db().query("INSERT INTO \"q\"\"t\" VALUES (1, 2), (3, 'text')", 0));
  ASSERT_TRUE(db().query("CREATE VIEW v AS SELECT x FROM \"q\"\"t\"", 0));
  auto view = db().summarize("v");
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->row_count, 2u);

  auto mixed = db().summarize("q\"t");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().display(), "sqlite error: Invalid column type Text at index: 0, name: y");

  auto nope = db().summarize("nope");
  ASSERT_FALSE(nope);
  EXPECT_EQ(nope.error().display(), "no such table: `nope`");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name = 'nope'").rows[0][0], Cell(std::int64_t{0}));
}

// ---------------------------------------------------------------------------
// Another connection holding a lock on the file

// A connection of another program, holding the locks its SQL took until it
// commits or closes.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~OtherConnection() { sqlite3_close(db_); }
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

class StoreLocks : public Store {
 protected:
  using Outcome = std::expected<void, DataError>;
  struct Case {
    const char* what;
    std::string file;  // the one another connection holds
    std::string hold;  // its SQL, which takes the lock
    // Opens the file with the stop check and the bound, and works on it.
    std::function<Outcome(const ShouldStop&, std::chrono::milliseconds)> run;
  };

  void SetUp() override { ASSERT_TRUE(db().ingest_csv(write("t.csv", "a\n1\n2\n"), "t")); }

  std::vector<Case> cases() {
    const std::string csv = write("new.csv", "a\n7\n8\n9\n");
    const auto on = [this](std::string file, std::function<Outcome(SqliteBackend&)> work) {
      return [this, file, work](const ShouldStop& stop, std::chrono::milliseconds bound) -> Outcome {
        auto opened = SqliteBackend::open(path(file), {}, stop, platform::default_env(), bound);
        if (!opened) return std::unexpected(opened.error());
        return work(*opened);
      };
    };
    const auto done = [](const auto& result) -> Outcome {
      if (!result) return std::unexpected(result.error());
      return {};
    };
    const std::string writer = "BEGIN IMMEDIATE";
    const std::string reader = "CREATE TABLE x (a); BEGIN; SELECT count(*) FROM x";
    return {
        {"an ingest into a table there", "data.db", writer,
         on("data.db", [=](SqliteBackend& db) { return done(db.ingest_csv(csv, "t")); })},
        // A transaction that read before it wrote could not wait for the lock.
        {"an ingest into a new table", "data.db", writer,
         on("data.db", [=](SqliteBackend& db) { return done(db.ingest_csv(csv, "new")); })},
        {"a query that writes", "data.db", writer,
         on("data.db", [=](SqliteBackend& db) { return done(db.query("UPDATE t SET a = a + 1", 0)); })},
        {"a query after the caller's SQL set busy_timeout", "data.db", writer,
         on("data.db",
            [=](SqliteBackend& db) -> Outcome {
              if (auto set = db.query("PRAGMA busy_timeout = 0", 0); !set) return std::unexpected(set.error());
              return done(db.query("INSERT INTO t VALUES (3)", 0));
            })},
        // A file in rollback-journal mode beside a writer: the switch to
        // write-ahead mode, which SQLite would give up on at once.
        {"an ingest into a file in rollback mode", "rollback.db",
         "CREATE TABLE x (a); BEGIN IMMEDIATE; INSERT INTO x VALUES (1)",
         on("rollback.db", [=](SqliteBackend& db) { return done(db.ingest_csv(csv, "t")); })},
        // A file in rollback-journal mode beside a reader: the switch to
        // write-ahead mode waits inside SQLite for the reader to finish.
        {"an ingest beside a reader of a file in rollback mode", "read-ingest.db", reader,
         on("read-ingest.db", [=](SqliteBackend& db) { return done(db.ingest_csv(csv, "t")); })},
        {"a query that writes beside a reader of a file in rollback mode", "read-write.db", reader,
         on("read-write.db", [=](SqliteBackend& db) { return done(db.query("INSERT INTO x VALUES (2)", 0)); })},
        // A new file in rollback-journal mode, which no reader may enter while
        // it is locked: a read waits as a write does.
        {"a read of a file locked whole", "other.db", "BEGIN EXCLUSIVE; CREATE TABLE x (a)",
         on("other.db", [=](SqliteBackend& db) { return done(db.query("SELECT count(*) FROM sqlite_master", 1)); })},
        {"an ingest into a file locked whole", "locked-ingest.db", "BEGIN EXCLUSIVE; CREATE TABLE x (a)",
         on("locked-ingest.db", [=](SqliteBackend& db) { return done(db.ingest_csv(csv, "t")); })},
        {"a query that writes a file locked whole", "locked-write.db", "BEGIN EXCLUSIVE; CREATE TABLE x (a)",
         on("locked-write.db", [=](SqliteBackend& db) { return done(db.query("INSERT INTO x VALUES (2)", 0)); })},
    };
  }

  // Runs `check` on each case while another connection holds the case's lock.
  void each_held(const std::function<void(const Case&, OtherConnection&)>& check) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.what);
      OtherConnection other(path(c.file));
      ASSERT_EQ(other.exec(c.hold), SQLITE_OK);
      check(c, other);
    }
  }

  // What t and the catalogue hold before any case.
  void expect_unchanged() {
    EXPECT_EQ(rows("SELECT a FROM t ORDER BY a").rows,
              (std::vector<std::vector<Cell>>{{std::int64_t{1}}, {std::int64_t{2}}}));
    EXPECT_EQ(rows("SELECT table_name, row_count FROM __datasets").rows,
              (std::vector<std::vector<Cell>>{{std::string("t"), std::int64_t{2}}}));
  }
};

// A lock that another connection holds for a moment is waited for, asking
// the stop check meanwhile: here the first ask is what ends the other's
// transaction.
TEST_F(StoreLocks, AnOperationWaitsForALockHeldAMoment) {
  each_held([&](const Case& c, OtherConnection& other) {
    int asked = 0;
    auto ran = c.run(
        [&] {
          if (asked++ == 0) {
            EXPECT_EQ(other.exec("COMMIT"), SQLITE_OK);
          }
          return false;
        },
        kLockWait);
    EXPECT_TRUE(ran) << ran.error().display();
    EXPECT_GE(asked, 1);
  });
  EXPECT_EQ(
      rows("SELECT a FROM t ORDER BY a").rows,
      (std::vector<std::vector<Cell>>{{std::int64_t{3}}, {std::int64_t{8}}, {std::int64_t{9}}, {std::int64_t{10}}}));
  EXPECT_EQ(
      rows("SELECT table_name, row_count FROM __datasets ORDER BY table_name").rows,
      (std::vector<std::vector<Cell>>{{std::string("new"), std::int64_t{3}}, {std::string("t"), std::int64_t{3}}}));
}

// Past the bound the operation fails with SQLite's own text and changes
// nothing; reading is never kept waiting by a writer. The wait lasts its
// bound, and the lock is waited for once, however often the step that wants
// it is tried.
TEST_F(StoreLocks, ALockHeldPastTheBoundFails) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds bound(200);
  const auto failed = [&](const Case& c, const Outcome& ran) {
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().display(), "sqlite error: database is locked");
    if (c.file == "data.db") {
      expect_unchanged();
      auto summary = db().summarize("t");
      ASSERT_TRUE(summary) << summary.error().display();
      EXPECT_EQ(summary->row_count, 2u);
    }
  };
  each_held([&](const Case& c, OtherConnection&) {
    // A busy machine only lengthens a wait, so its time is checked from
    // below. Each ask spends at least a millisecond of the bound: a thousand
    // asks is a wait without end, stopped.
    int asked = 0;
    const Clock::time_point began = Clock::now();
    auto ran = c.run([&] { return ++asked > 1000; }, bound);
    EXPECT_GE(Clock::now() - began, bound);
    EXPECT_GE(asked, 1);
    failed(c, ran);

    // The waits are counted, not timed, since load lengthens what lies
    // between them too: an ask that takes the whole bound spends a wait at
    // once, so each wait asks once however slow the machine. A second ask is
    // a second wait, or one without end, and stops the operation.
    int waits = 0;
    ran = c.run(
        [&] {
          std::this_thread::sleep_for(bound);
          return ++waits > 1;
        },
        bound);
    EXPECT_EQ(waits, 1);
    failed(c, ran);
  });
}

// A stop heard while waiting ends the operation as a stop heard anywhere
// does: interrupted, with nothing changed.
TEST_F(StoreLocks, AStopEndsTheWait) {
  each_held([&](const Case& c, OtherConnection&) {
    int asked = 0;
    auto ran = c.run([&] { return ++asked == 3; }, kLockWait);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().display(), "sqlite error: interrupted");
    EXPECT_EQ(asked, 3);
  });
  expect_unchanged();
}

}  // namespace
}  // namespace sorv::data
