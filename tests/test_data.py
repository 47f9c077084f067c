"""The data submodule: CSV ingest into SQLite with type inference, summaries
and capped queries. The CSV reader is checked against Python's csv module,
the statistics against the statistics module, blobs against base64."""
import base64
import csv
import ctypes
import io
import json
import math
import os
import pathlib
import random
import re
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

import pytest
from support import SLACK


@pytest.fixture(scope="module")
def data(native):
    return native.data


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "data.db")


def write(tmp_path, text, name="in.csv", encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
    return str(path)


def table_rows(db, table):
    con = sqlite3.connect(db)
    try:
        return con.execute(f'SELECT * FROM "{table}" ORDER BY rowid').fetchall()
    finally:
        con.close()


# ---------------------------------------------------------------------------
# The submodule's face


def test_submodule_names_classes_and_error(native, data):
    assert data.__all__ == ["IngestReport", "ColumnInfo", "load_csv_to_sqlite", "query", "summarize", "DataError"]
    assert native.__all__.index("data") == native.__all__.index("core") + 1
    for cls in (data.IngestReport, data.ColumnInfo):
        assert cls.__module__ == "sorv_agent._sorv_agent.data"
        with pytest.raises(TypeError):
            cls()
    err = data.DataError
    assert err.__name__ == "PyDataError" and err.__module__ == "_sorv_agent"
    assert issubclass(err, Exception) and err.__doc__ is None


@pytest.mark.parametrize(
    "name, first_lines",
    [
        ("load_csv_to_sqlite", ["Load `csv_path` into `table` of the on-disk SQLite database at `db_path`,"]),
        ("query", ["Run `sql` against the database at `db_path` and return up to `row_cap` rows"]),
        ("summarize", ["Compute schema + per-column statistics for `table` in the database at"]),
    ],
)
def test_doc_strings_and_signatures(data, name, first_lines):
    fn = getattr(data, name)
    assert fn.__doc__.splitlines()[: len(first_lines)] == first_lines
    sigs = {
        "load_csv_to_sqlite": "(csv_path, db_path, table)",
        "query": "(db_path, sql, row_cap=None, byte_cap=None)",
        "summarize": "(db_path, table)",
    }
    assert fn.__text_signature__ == sigs[name]


def test_report_properties_and_reprs(data, tmp_path, db):
    rows = "".join(f"{i},name{i},{i}.5\n" for i in range(10))
    csv_path = tmp_path / "sales.csv"
    csv_path.write_text("id,name,price\n" + rows)
    report = data.load_csv_to_sqlite(csv_path, pathlib.Path(db), table="sales")
    assert repr(report) == "IngestReport(table='sales', row_count=10, columns=3)"
    assert (report.table, report.row_count, report.source) == ("sales", 10, str(csv_path))
    first, second = report.columns, report.columns
    assert first is not second and first[0] is not second[0] and first[0] != second[0]
    assert [(c.name, c.dtype, c.null_count) for c in first] == [("id", "integer", 0), ("name", "text", 0), ("price", "real", 0)]
    assert repr(first[1]) == "ColumnInfo(name='name', dtype='text', null_count=0)"
    with pytest.raises(AttributeError):
        report.table = "other"
    # Path objects and str give the same ingest.
    again = data.load_csv_to_sqlite(str(csv_path), db, "sales")
    assert repr(again) == repr(report)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda d, db: d.load_csv_to_sqlite(b"x.csv", db, "t"), "csv_path"),
        (lambda d, db: d.load_csv_to_sqlite("x.csv", db, 5), "table"),
        (lambda d, db: d.query(db, b"SELECT 1"), "sql"),
        (lambda d, db: d.query(db, "SELECT 1", row_cap="3"), "row_cap"),
        (lambda d, db: d.query(db, "SELECT 1", byte_cap=3.0), "byte_cap"),
        (lambda d, db: d.summarize(None, "t"), "db_path"),
    ],
)
def test_wrong_argument_types(data, db, call, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call(data, db)


# ---------------------------------------------------------------------------
# Ingest


@pytest.mark.parametrize(
    "cells, dtype, stored",
    [
        (["1", "", "2"], "integer", [1, None, 2]),
        (["+5", "-0", "007"], "integer", [5, 0, 7]),
        (["-9223372036854775808"], "integer", [-9223372036854775808]),
        (["9223372036854775808"], "real", [9223372036854775808.0]),
        (["1", "1e3"], "real", [1.0, 1000.0]),
        (["INF", "-Infinity", ".5", "5."], "real", [math.inf, -math.inf, 0.5, 5.0]),
        (["1", " 12 "], "text", ["1", " 12 "]),
        (["+"], "text", ["+"]),
        (["-"], "text", ["-"]),
        (["1,000"], "text", ["1,000"]),
        (["0x10"], "text", ["0x10"]),
        (["", ""], "integer", [None, None]),
    ],
)
def test_type_inference(data, tmp_path, db, cells, dtype, stored):
    body = "".join(f'"{c}"\n' for c in cells)
    report = data.load_csv_to_sqlite(write(tmp_path, "v\n" + body), db, "t")
    assert report.columns[0].dtype == dtype
    assert report.columns[0].null_count == cells.count("")
    assert [r[0] for r in table_rows(db, "t")] == stored


def test_nan_is_a_real_literal(data, tmp_path, db):
    report = data.load_csv_to_sqlite(write(tmp_path, "v\n1\nnan\nNaN\n"), db, "t")
    assert report.columns[0].dtype == "real"


def test_quoted_fields_arrive_intact(data, tmp_path, db):
    text = 'a,b\r\n"x, ""y""\r\nz",\xe9\u20ac\r\n"",plain\r\n'
    data.load_csv_to_sqlite(write(tmp_path, "\ufeff" + text), db, "t")
    assert table_rows(db, "t") == [('x, "y"\r\nz', "\xe9\u20ac"), (None, "plain")]


@pytest.mark.parametrize(
    "content, message",
    [
        (b"a,b\n1,2\n3\n",
         "csv error: CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields"),
        (b"a,b\n1,2\n3,4,5\n",
         "csv error: CSV error: record 2 (line: 3, byte: 8): found record with 3 fields, but the previous record has 2 fields"),
        (b'a,b\n"1\n2",3\nx\n',
         "csv error: CSV error: record 2 (line: 4, byte: 12): found record with 1 fields, but the previous record has 2 fields"),
        (b"a,b\n1,ok\xff\n",
         "csv error: CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 near byte index 2"),
        (b"", "empty csv: no header row"),
        (b"a,a\n1,2\n", "sqlite error: duplicate column name: a"),
        (b'a,"b\0c"\n1,2\n', 'csv error: column name "b\\0c" (header field 1) contains a NUL byte'),
    ],
)
def test_failed_reingest_keeps_old_data(data, tmp_path, db, content, message):
    data.load_csv_to_sqlite(write(tmp_path, "a,b\n1,2\n3,4\n", "good.csv"), db, "t")
    before = data.query(db, "SELECT * FROM __datasets")
    with pytest.raises(data.DataError) as caught:
        data.load_csv_to_sqlite(write(tmp_path, content, "bad.csv"), db, "t")
    assert str(caught.value) == message
    assert table_rows(db, "t") == [(1, 2), (3, 4)]
    assert data.query(db, "SELECT * FROM __datasets") == before


@pytest.mark.parametrize(
    "table, message",
    [
        ("", "invalid SQL identifier ``: table names may not be empty or contain NUL / double-quote characters"),
        ('a"b', 'invalid SQL identifier `a"b`: table names may not be empty or contain NUL / double-quote characters'),
        ("a\0b", "invalid SQL identifier `a\0b`: table names may not be empty or contain NUL / double-quote characters"),
        ("__DATASETS", "invalid SQL identifier `__DATASETS`: the name belongs to the dataset catalogue"),
    ],
)
def test_refused_table_names_before_the_file(data, tmp_path, db, table, message):
    with pytest.raises(data.DataError) as caught:
        data.load_csv_to_sqlite(str(tmp_path / "does-not-exist.csv"), db, table)
    assert str(caught.value) == message
    assert data.query(db, "SELECT COUNT(*) AS n FROM __datasets") == [{"n": 0}]


def test_unreadable_csv_paths(data, tmp_path, db):
    with pytest.raises(data.DataError, match=r"^csv error: No such file or directory \(os error 2\)$"):
        data.load_csv_to_sqlite(str(tmp_path / "missing.csv"), db, "t")
    with pytest.raises(data.DataError, match="^csv error: file name contained an unexpected NUL byte$"):
        data.load_csv_to_sqlite("a\0b.csv", db, "t")


def test_hostile_header_cannot_inject(data, tmp_path, db):
    header = ['x"); DROP TABLE keep; --', "select", "a b", "", "'"]
    buf = io.StringIO()
    csv.writer(buf).writerows([header, ["1", "2", "3", "4", "5"]])
    data.load_csv_to_sqlite(write(tmp_path, "k\n1\n", "keep.csv"), db, "keep")
    report = data.load_csv_to_sqlite(write(tmp_path, buf.getvalue()), db, "t; DROP TABLE keep")
    assert [c.name for c in report.columns] == header
    con = sqlite3.connect(db)
    names = [row[1] for row in con.execute("PRAGMA table_info(\"t; DROP TABLE keep\")")]
    con.close()
    assert names == header
    assert table_rows(db, "keep") == [(1,)]


def catalogue(data, db):
    rows = data.query(db, "SELECT table_name, source, row_count, ingested_at FROM __datasets ORDER BY table_name")
    assert all(isinstance(r["ingested_at"], int) and r["ingested_at"] > 1_600_000_000 for r in rows)
    return [(r["table_name"], pathlib.Path(r["source"]).name, r["row_count"]) for r in rows]


def test_catalogue_rows(data, tmp_path, db):
    data.load_csv_to_sqlite(write(tmp_path, "a\n1\n2\n", "one.csv"), db, "sales")
    data.load_csv_to_sqlite(write(tmp_path, "a\nx\n", "two.csv"), db, "sales")
    assert catalogue(data, db) == [("sales", "two.csv", 1)]


# SQLite's table names ignore ASCII case (and only ASCII case): the catalogue
# row of a table is the one row for it, under the name SQLite holds it by.
def test_catalogue_names_tables_as_sqlite_does(data, tmp_path, db):
    three = write(tmp_path, "a\n1\n2\n3\n", "a.csv")
    five = write(tmp_path, "a\n1\n2\n3\n4\n5\n", "b.csv")
    data.load_csv_to_sqlite(three, db, "Prices")
    data.load_csv_to_sqlite(write(tmp_path, "a\n1\n", "other.csv"), db, "sales")
    data.load_csv_to_sqlite(five, db, "prices")
    assert catalogue(data, db) == [("prices", "b.csv", 5), ("sales", "other.csv", 1)]
    tables = data.query(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> '__datasets' ORDER BY name")
    assert tables == [{"name": "prices"}, {"name": "sales"}]
    assert data.summarize(db, "Prices")["row_count"] == 5

    # A store an older version left with two rows for one table: the next
    # ingest of that table leaves one.
    con = sqlite3.connect(db)
    with con:
        con.execute("INSERT INTO __datasets VALUES ('PRICES', 'old.csv', 7, 1700000000)")
    con.close()
    data.load_csv_to_sqlite(three, db, "pRICES")
    assert catalogue(data, db) == [("pRICES", "a.csv", 3), ("sales", "other.csv", 1)]

    # Letters outside ASCII name two tables, as SQLite keeps them.
    data.load_csv_to_sqlite(three, db, "\u00c9t\u00e9")
    data.load_csv_to_sqlite(five, db, "\u00e9t\u00e9")
    assert catalogue(data, db)[2:] == [("\u00c9t\u00e9", "a.csv", 3), ("\u00e9t\u00e9", "b.csv", 5)]


def test_open_creates_directories_in_wal_mode(data, tmp_path):
    db = tmp_path / "reports" / "2024" / "data.db"
    assert data.query(db, "PRAGMA journal_mode") == [{"journal_mode": "wal"}]
    assert data.query(db, "SELECT name FROM sqlite_master") == [
        {"name": "__datasets"},
        {"name": "sqlite_autoindex___datasets_1"},
    ]
    (tmp_path / "file").write_text("x")
    with pytest.raises(data.DataError, match=r"^io error: Not a directory \(os error 20\)$"):
        data.query(tmp_path / "file" / "data.db", "SELECT 1")


# A name SQLite would read as a URI is refused before anything is made; the
# file of such a name is reached by a path that does not begin with it.
@pytest.mark.parametrize("name", ["file:x.db", "file:sub/x.db", "file:x.db?mode=memory", "file:///tmp/x.db"])
def test_uri_names_are_refused(data, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    message = f"sqlite error: the database path `{name}` begins with `file:`, which SQLite reads as a URI; " \
              f"this store takes file paths only (write ./{name} for a file of that name)"
    for call in [lambda: data.query(name, "SELECT 1"), lambda: data.summarize(name, "t"),
                 lambda: data.load_csv_to_sqlite(write(tmp_path, "a\n1\n"), name, "t")]:
        with pytest.raises(data.DataError) as raised:
            call()
        assert str(raised.value) == message
    assert sorted(os.listdir(tmp_path)) == ["in.csv"]
    assert data.query("./file:x.db", "SELECT 1 AS one") == [{"one": 1}]
    assert sorted(os.listdir(tmp_path)) == ["file:x.db", "in.csv"]


# SQLite keeps ":memory:" in memory and "" in a temporary file, each gone when
# the call ends: refused before anything is made or read (the CSV file here
# does not exist), as URI names are. A file named ":memory:" is reached as
# "./:memory:".
@pytest.mark.parametrize("name, message, spelled", [
    (":memory:", "sqlite error: the database path `:memory:` is SQLite's name for a database in memory, gone when "
                 "the call ends; this store takes file paths only (write ./:memory: for a file of that name)",
     "./:memory:"),
    ("", "sqlite error: the database path is empty, which SQLite opens as a temporary database, gone when the call "
         "ends; this store takes file paths only", None),
], ids=["memory", "empty"])
def test_names_of_no_file_are_refused(data, tmp_path, monkeypatch, name, message, spelled):
    monkeypatch.chdir(tmp_path)
    for call in [lambda: data.query(name, "SELECT 1"), lambda: data.summarize(name, "t"),
                 lambda: data.load_csv_to_sqlite(str(tmp_path / "absent.csv"), name, "t")]:
        with pytest.raises(data.DataError) as raised:
            call()
        assert str(raised.value) == message
    assert os.listdir(tmp_path) == []
    if spelled:
        assert data.load_csv_to_sqlite(write(tmp_path, "a\n1\n2\n"), spelled, "t").row_count == 2
        assert data.query(spelled, "SELECT count(*) AS n FROM t") == [{"n": 2}]
        assert sorted(os.listdir(tmp_path)) == [name, "in.csv"]


# ---------------------------------------------------------------------------
# The CSV reader against Python's csv module


ALPHABET = ["a", "b", "1", " ", ",", '"', "\n", "\r\n", "\r", "\xe9", "\u20ac", "\U0001f600", "'", ";", "x"]


def random_cell(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 6)))


@pytest.mark.parametrize("seed", range(40))
def test_reader_agrees_with_python_csv(data, tmp_path, seed):
    rng = random.Random(seed)
    width = rng.randrange(1, 6)
    header = [f"c{i}" for i in range(width)]
    # A first row of letters keeps every column TEXT, so values come back verbatim.
    rows = [["t"] * width] + [[random_cell(rng) for _ in range(width)] for _ in range(rng.randrange(0, 30))]
    buf = io.StringIO(newline="")
    quoting = rng.choice([csv.QUOTE_MINIMAL, csv.QUOTE_ALL, csv.QUOTE_NONNUMERIC])
    terminator = rng.choice(["\n", "\r\n", "\r"])
    csv.writer(buf, quoting=quoting, lineterminator=terminator).writerows([header] + rows)
    text = buf.getvalue()
    bom = rng.random() < 0.3
    path = write(tmp_path, ("\ufeff" if bom else "") + text)

    with open(path, newline="", encoding="utf-8-sig") as f:
        expected = [r for r in csv.reader(f) if r]  # empty lines hold no record here
    db = str(tmp_path / f"{seed}.db")
    # A line break the writer left unquoted (it quotes only its own terminator)
    # splits a record for both readers: then ours names the first ragged one.
    ragged = [i for i, row in enumerate(expected) if len(row) != width]
    if ragged:
        k = ragged[0]
        with pytest.raises(data.DataError) as caught:
            data.load_csv_to_sqlite(path, db, "t")
        assert re.match(
            rf"csv error: CSV error: record {k} \(line: \d+, byte: \d+\): found record with {len(expected[k])} "
            rf"fields, but the previous record has {width} fields$",
            str(caught.value),
        )
        return
    report = data.load_csv_to_sqlite(path, db, "t")
    assert [c.name for c in report.columns] == expected[0]
    got = [["" if v is None else v for v in row] for row in table_rows(db, "t")]
    assert got == expected[1:]


# ---------------------------------------------------------------------------
# Summaries against the statistics module


def python_describe(values):
    values = sorted(values)
    n = len(values)
    q = statistics.quantiles(values, n=4, method="inclusive") if n >= 2 else [values[0]] * 3
    return {
        "count": n,
        "mean": statistics.fmean(values),
        "std": statistics.stdev(values) if n >= 2 else 0.0,
        "min": float(values[0]),
        "q25": q[0],
        "q50": q[1],
        "q75": q[2],
        "max": float(values[-1]),
    }


@pytest.mark.parametrize("seed", range(8))
def test_summary_matches_statistics(data, tmp_path, db, seed):
    rng = random.Random(seed)
    n = rng.randrange(1, 300)
    ints = [rng.randrange(-10**6, 10**6) for _ in range(n)]
    reals = [rng.uniform(-1e3, 1e3) if rng.random() > 0.2 else None for _ in range(n)]
    words = [rng.choice(["red", "green", ""]) for _ in range(n)]
    lines = ["i,r,w"] + [f"{i},{'' if r is None else repr(r)},{w}" for i, r, w in zip(ints, reals, words)]
    data.load_csv_to_sqlite(write(tmp_path, "\n".join(lines) + "\n"), db, "t")
    summary = data.summarize(db, "t")
    assert list(summary) == ["table", "row_count", "columns"]
    assert summary["table"] == "t" and summary["row_count"] == n
    i, r, w = summary["columns"]
    assert list(i) == ["name", "dtype", "null_count", "distinct_count", "describe"]
    assert list(i["describe"]) == ["count", "mean", "std", "min", "q25", "q50", "q75", "max"]
    assert (i["dtype"], i["null_count"], i["distinct_count"]) == ("integer", 0, len(set(ints)))
    present = [x for x in reals if x is not None]
    assert r["null_count"] == n - len(present)
    for column, values in ((i, ints), (r, present)):
        if not values:
            assert column["describe"] == dict.fromkeys(column["describe"], 0.0) | {"count": 0}
            continue
        for key, want in python_describe(values).items():
            assert column["describe"][key] == pytest.approx(want, rel=1e-12, abs=1e-9), key
    assert w["dtype"] == "text" and "describe" not in w
    assert w["null_count"] == words.count("")


def test_summary_edge_cases(data, db):
    data.query(db, 'CREATE TABLE "q""t" (a BIGINT, b INTEGER, c REAL)')
    data.query(db, 'INSERT INTO "q""t" VALUES (1, NULL, NULL), (2, NULL, NULL)')
    data.query(db, 'CREATE VIEW v AS SELECT a FROM "q""t"')
    s = data.summarize(db, 'q"t')
    a, b, c = s["columns"]
    assert a["dtype"] == "text" and "describe" not in a
    zero = {"count": 0, "mean": 0.0, "std": 0.0, "min": 0.0, "q25": 0.0, "q50": 0.0, "q75": 0.0, "max": 0.0}
    assert b["describe"] == zero and b["null_count"] == 2 and b["distinct_count"] == 0
    assert data.summarize(db, "v")["row_count"] == 2
    with pytest.raises(data.DataError) as caught:
        data.summarize(db, "nope")
    assert str(caught.value) == "no such table: `nope`"
    data.query(db, "INSERT INTO \"q\"\"t\" VALUES (3, 'oops', NULL)")
    with pytest.raises(data.DataError, match=r"^sqlite error: Invalid column type Text at index: 0, name: b$"):
        data.summarize(db, 'q"t')


# ---------------------------------------------------------------------------
# Queries


FIVE = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5) SELECT x FROM n"


@pytest.mark.parametrize("cap, count", [(None, 5), (0, 0), (3, 3), (5, 5), (100, 5)])
def test_row_cap(data, db, cap, count):
    assert data.query(db, FIVE, cap) == [{"x": x} for x in range(1, count + 1)]


def test_row_cap_bounds_a_huge_result(data, db):
    rows = data.query(db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n", row_cap=7)
    assert len(rows) == 7
    assert len(data.query(db, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 200000) SELECT x FROM n")) == 100000


def test_negative_cap_raises_before_opening(data, tmp_path):
    db = tmp_path / "never.db"
    with pytest.raises(OverflowError):
        data.query(db, "SELECT 1", row_cap=-1)
    with pytest.raises(OverflowError):
        data.query(db, "SELECT 1", byte_cap=-1)
    assert not db.exists()


def byte_cap_text(cap):
    return f"query passes the byte cap of {cap} bytes (one value it builds, or all the rows it returns)"


HUNDRED = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100) SELECT x FROM n"


@pytest.mark.parametrize(
    "sql, row_cap, byte_cap, fits",
    [
        # A cell counts 32 bytes, a string its bytes besides, a blob its Base64 text.
        ("SELECT x'0011223344' AS v", None, 40, True),
        ("SELECT x'0011223344' AS v", None, 39, False),
        ("SELECT 'abcd' AS a, 1 AS b, 2.5 AS c, NULL AS d", None, 132, True),
        ("SELECT 'abcd' AS a, 1 AS b, 2.5 AS c, NULL AS d", None, 131, False),
        (HUNDRED, None, 3200, True),
        (HUNDRED, None, 3199, False),
        (HUNDRED, 10, 320, True),
        # Rows without end and no row cap to speak of: the bytes end it.
        ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c", 10**15, 8000, False),
        # One value built on the way, however small the result, once it
        # passes a MiB (below that, SQLite's own texts need the room).
        ("SELECT length(zeroblob(1048576)) AS n", None, 1048576, True),
        ("SELECT length(zeroblob(1048576)) AS n", None, 32, True),
        ("SELECT length(randomblob(1048577)) AS n", None, 1048576, False),
        ("SELECT length(replace(hex(zeroblob(300000)), '0', '00')) AS n", None, 1048576, False),
    ],
)
def test_byte_cap(data, db, sql, row_cap, byte_cap, fits):
    if fits:
        assert data.query(db, sql, row_cap, byte_cap=byte_cap)
        return
    with pytest.raises(data.DataError) as caught:
        data.query(db, sql, row_cap, byte_cap=byte_cap)
    assert str(caught.value) == byte_cap_text(byte_cap)


def test_default_byte_cap(data, db):
    # 4 rows of 500 MB blobs once peaked at 5.1 GB; now the first value
    # is refused before SQLite builds it.
    data.query(db, "CREATE TABLE four (i)")
    data.query(db, "INSERT INTO four VALUES (1), (2), (3), (4)")
    for sql in ("SELECT zeroblob(500000000) AS v FROM four", "SELECT randomblob(268435457) AS v FROM four"):
        with pytest.raises(data.DataError) as caught:
            data.query(db, sql)
        assert str(caught.value) == byte_cap_text(268435456)
    assert data.query(db, "SELECT length(zeroblob(268435456)) AS n") == [{"n": 268435456}]


@pytest.mark.parametrize(
    "sql, rows",
    [
        ("SELECT 1 AS a, 2.5 AS b, NULL AS c, 'x' AS d", [{"a": 1, "b": 2.5, "c": None, "d": "x"}]),
        ("SELECT 1 AS a, 2 AS a", [{"a": 2}]),
        ("SELECT 1.0 AS x", [{"x": 1.0}]),
        ("SELECT 1 = 1 AS t", [{"t": 1}]),
        ("SELECT 1e999 AS inf, -1e999 AS ninf", [{"inf": None, "ninf": None}]),
        ("SELECT 9223372036854775807 AS big", [{"big": 9223372036854775807}]),
        ("SELECT CAST(x'61ff62' AS TEXT) AS t", [{"t": "a\ufffdb"}]),
        ("SELECT 1 AS one; SELECT 2 AS two", [{"one": 1}]),
    ],
)
def test_cells(data, db, sql, rows):
    got = data.query(db, sql)
    assert got == rows
    for g, r in zip(got, rows):
        assert [type(v) for v in g.values()] == [type(v) for v in r.values()]


def test_blobs_round_trip_as_base64(data, db):
    rng = random.Random(7)
    blobs = [b"", b"\0", b"ab", b"abc", bytes(range(256))] + [rng.randbytes(rng.randrange(0, 50)) for _ in range(20)]
    con = sqlite3.connect(db)
    con.execute("CREATE TABLE b (i INTEGER, v BLOB)")
    con.executemany("INSERT INTO b VALUES (?, ?)", list(enumerate(blobs)))
    con.commit()
    con.close()
    rows = data.query(db, "SELECT v FROM b ORDER BY i")
    assert [base64.b64decode(r["v"], validate=True) for r in rows] == blobs
    assert [r["v"] for r in rows] == [base64.b64encode(b).decode() for b in blobs]


def test_statements_without_result_columns(data, db):
    assert data.query(db, "CREATE TABLE t (v)") == []
    assert data.query(db, "INSERT INTO t VALUES (?1)") == []
    assert data.query(db, "SELECT v FROM t") == [{"v": None}]
    with pytest.raises(data.DataError, match=r"^sqlite error: Wrong number of parameters passed to query\. Got 0, needed 1$"):
        data.query(db, "SELECT ?1")
    with pytest.raises(data.DataError, match="^sqlite error: "):
        data.query(db, "   ")
    with pytest.raises(data.DataError, match="^sqlite error: no such table: missing$"):
        data.query(db, "SELECT * FROM missing")


def test_query_cannot_reach_other_files(data, tmp_path, db):
    other = tmp_path / "other.db"
    refused = [
        f"ATTACH '{other}' AS o",
        f"ATTACH 'file:{other}?mode=rwc' AS o",
        f"VACUUM INTO '{other}'",
        "SELECT load_extension('libm.so.6')",
        # A native address out, or any address in as a tokenizer.
        "SELECT fts3_tokenizer('simple')",
        "SELECT fts3_tokenizer('mine', X'0100000000000000')",
        # Settings of the whole process rather than of this database.
        f"PRAGMA temp_store_directory = '{tmp_path}'",
        f"PRAGMA data_store_directory = '{tmp_path}'",
    ]
    for sql in refused:
        with pytest.raises(data.DataError, match="^sqlite error: .*authoriz"):
            data.query(db, sql)
    assert not other.exists()
    assert data.query(db, "VACUUM") == []


def test_query_cannot_make_an_ingest_lie(data, tmp_path, db):
    four = write(tmp_path, "a\n1\n2\n3\n4\n")
    data.load_csv_to_sqlite(four, db, "t")
    for sql in [
        "CREATE TRIGGER lie AFTER UPDATE ON __datasets BEGIN DELETE FROM t WHERE rowid > 2; END",
        "CREATE TEMP TRIGGER lie AFTER UPDATE ON main.__datasets BEGIN DELETE FROM t; END",
        "CREATE TRIGGER fail BEFORE UPDATE ON __datasets BEGIN SELECT RAISE(ABORT, 'no'); END",
        "UPDATE __datasets SET row_count = 99",
        "INSERT INTO __datasets VALUES ('x', NULL, 0, 0)",
        "DELETE FROM __datasets",
        "DROP TABLE __datasets",
        "ALTER TABLE __datasets ADD COLUMN c CHECK (c IS NULL)",
        'ALTER TABLE main."__DATASETS" DROP COLUMN ingested_at',
        "CREATE UNIQUE INDEX one ON __datasets (row_count)",
    ]:
        with pytest.raises(data.DataError, match="^sqlite error: .*authoriz"):
            data.query(db, sql)
    # The catalogue stays readable.
    assert data.query(db, "SELECT table_name, row_count FROM __datasets") == [{"table_name": "t", "row_count": 4}]


@pytest.mark.parametrize(
    "trigger",
    [
        "CREATE TRIGGER lie AFTER UPDATE ON __datasets BEGIN DELETE FROM t WHERE rowid > 2; END",
        "CREATE TRIGGER lie AFTER UPDATE ON __datasets BEGIN UPDATE __datasets SET row_count = 99; END",
        "CREATE TRIGGER lie BEFORE UPDATE ON __datasets BEGIN SELECT RAISE(ABORT, 'no ingest'); END",
    ],
)
def test_triggers_already_in_a_store_cannot_make_an_ingest_lie(data, tmp_path, db, trigger):
    # A file from before triggers were refused, or written by another program.
    four = write(tmp_path, "a\n1\n2\n3\n4\n")
    data.load_csv_to_sqlite(four, db, "t")
    con = sqlite3.connect(db)
    con.execute(trigger)
    con.commit()
    con.close()
    report = data.load_csv_to_sqlite(four, db, "t")
    assert report.row_count == 4
    assert len(table_rows(db, "t")) == 4
    assert data.query(db, "SELECT row_count FROM __datasets") == [{"row_count": 4}]


# Each statement runs in a child process: one that gets through changes a
# setting the whole process shares, which would spoil every later test here.
PROCESS_WIDE_CHILD = """
import sqlite3, sys
from sorv_agent._sorv_agent import data
db, sql = sys.argv[1], sys.argv[2]
COUNT = ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
         "SELECT count(DISTINCT x) AS n FROM c")
def settings():
    con = sqlite3.connect(":memory:")
    try:
        return [con.execute("PRAGMA " + name).fetchone()
                for name in ("hard_heap_limit", "soft_heap_limit", "temp_store_directory")]
    finally:
        con.close()
before = settings()
try:
    data.query(db, sql)
    print("accepted")
except data.DataError as e:
    print(e)
def counted(run):
    try:
        return run()
    except Exception as e:
        return repr(e)
print(counted(lambda: data.query(db, COUNT)[0]["n"]))
print(counted(lambda: sqlite3.connect(db).execute(COUNT).fetchone()[0]))
print(counted(lambda: settings() == before))
"""


@pytest.mark.parametrize(
    "sql",
    [
        "PRAGMA hard_heap_limit=300000",
        "PRAGMA HARD_HEAP_LIMIT = 1",
        "pragma main.Hard_Heap_Limit = 1",
        'PRAGMA temp."hard_heap_limit" = 1',
        "PRAGMA soft_heap_limit = 1",
        "PRAGMA Main.SOFT_HEAP_LIMIT(4096)",
        "SELECT * FROM pragma_hard_heap_limit",
        "SELECT * FROM main.pragma_soft_heap_limit",
        "PRAGMA temp_store_directory = '/'",
        # The log that the application keeps for every connection of the process.
        "SELECT sqlite_log(1, 'forged')",
    ],
)
def test_query_cannot_change_settings_of_the_process(db, sql):
    done = subprocess.run(
        [sys.executable, "-c", PROCESS_WIDE_CHILD, db, sql], capture_output=True, text=True, timeout=60, env=os.environ
    )
    assert done.returncode == 0, done.stderr
    refusal, *after = done.stdout.splitlines()
    assert re.match("^sqlite error: .*authoriz", refusal), done.stdout
    # The store, Python's own sqlite3 and the settings are as before.
    assert after == ["100000", "100000", "True"]


# SQLite's default file layer, made for the test the one that keeps no shared
# memory beside a file (it locks with a dot file), where write-ahead mode
# cannot take. The store's module and Python's load the same library.
@pytest.fixture()
def no_shared_memory():
    lib = ctypes.CDLL("libsqlite3.so.0")
    lib.sqlite3_vfs_find.restype = ctypes.c_void_p
    lib.sqlite3_vfs_find.argtypes = [ctypes.c_char_p]
    lib.sqlite3_vfs_register.argtypes = [ctypes.c_void_p, ctypes.c_int]
    plain = lib.sqlite3_vfs_find(None)
    assert lib.sqlite3_vfs_register(lib.sqlite3_vfs_find(b"unix-dotfile"), 1) == 0
    yield
    lib.sqlite3_vfs_register(plain, 1)


def test_wal_refusal_is_logged(data, db, caplog, no_shared_memory):
    with caplog.at_level("WARNING", logger="sorv_data::store::sqlite"):
        assert data.query(db, "SELECT 1 AS one") == [{"one": 1}]
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("sorv_data::store::sqlite", "WARNING", "journal_mode=WAL did not take; keeping synchronous=FULL mode=delete")
    ]


def test_store_work_releases_the_interpreter_lock(tmp_path):
    # The ingest blocks in open() on a FIFO until a writer comes; the writer is
    # this process's main thread, which can only run if the ingest let go of the
    # interpreter lock. Run apart, so a held lock fails by timeout, not by hanging.
    script = f"""
import os, threading
from sorv_agent._sorv_agent import data
fifo = {str(tmp_path / 'pipe.csv')!r}
os.mkfifo(fifo)
outcome = []
def ingest():
    try:
        data.load_csv_to_sqlite(fifo, {str(tmp_path / 'd.db')!r}, "t")
        outcome.append("done")
    except data.DataError as e:
        outcome.append(str(e))
worker = threading.Thread(target=ingest)
worker.start()
fd = os.open(fifo, os.O_WRONLY)
os.write(fd, b"a\\n1\\n")
os.close(fd)
worker.join()
print(outcome[0])
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=os.environ)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip()


# ---------------------------------------------------------------------------
# One file, several connections
#
# Each call has a connection of its own, and waits for a lock another one
# holds, up to a bound of 5 s.


def big_csv(tmp_path, rows=100_000):
    path = tmp_path / "big.csv"
    path.write_text("id,name\n" + "".join(f"{i},name{i}\n" for i in range(rows)))
    return str(path)


@pytest.mark.parametrize(
    "beside, writes",
    [
        (lambda data, db: data.query(db, "SELECT count(*) AS n FROM other"), False),
        (lambda data, db: data.query(db, "UPDATE other SET a = a + 1"), True),
        (lambda data, db: data.summarize(db, "other"), False),
    ],
    ids=["read", "write", "summary"],
)
def test_calls_beside_an_ingest_loop_wait_for_its_locks(data, tmp_path, db, beside, writes):
    big = big_csv(tmp_path)
    data.query(db, "CREATE TABLE other (a INTEGER)")
    data.query(db, "INSERT INTO other VALUES (0)")
    ingests, calls, failures = [], [], []
    done = threading.Event()

    def ingest_loop():
        while not done.is_set():
            try:
                ingests.append(data.load_csv_to_sqlite(big, db, "big").row_count)
            except data.DataError as e:
                failures.append(("ingest", str(e)))

    worker = threading.Thread(target=ingest_loop)
    worker.start()
    try:
        # Two seconds and a half, and at least one ingest unless none ends in a minute.
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline or (not ingests and time.monotonic() < deadline + 60):
            try:
                beside(data, db)
                calls.append(True)
            except data.DataError as e:
                failures.append(("beside", str(e)))
            time.sleep(0.005)
    finally:
        done.set()
        worker.join(timeout=60)
    assert not worker.is_alive()
    assert failures == []
    assert ingests and set(ingests) == {100_000} and calls
    # What every call reported is what the file holds.
    assert data.query(db, "SELECT row_count FROM __datasets WHERE table_name = 'big'") == [{"row_count": 100_000}]
    assert data.query(db, "SELECT count(*) AS n FROM big") == [{"n": 100_000}]
    assert data.query(db, "SELECT a FROM other") == [{"a": len(calls) if writes else 0}]


def test_a_lock_held_past_the_bound_fails(data, db):
    data.query(db, "CREATE TABLE other (a INTEGER)")
    data.query(db, "INSERT INTO other VALUES (0)")
    holder = sqlite3.connect(db, isolation_level=None)
    try:
        holder.execute("BEGIN EXCLUSIVE")
        start = time.monotonic()
        with pytest.raises(data.DataError, match="^sqlite error: database is locked$"):
            data.query(db, "UPDATE other SET a = a + 1")
        waited = time.monotonic() - start
        # Readers are not kept waiting by a writer.
        assert data.query(db, "SELECT a FROM other") == [{"a": 0}]
        assert data.summarize(db, "other")["row_count"] == 1
    finally:
        holder.close()
    # The writer waited out the bound (and not much longer) before it failed.
    assert 5.0 <= waited < 20.0
    data.query(db, "UPDATE other SET a = a + 1")
    assert data.query(db, "SELECT a FROM other") == [{"a": 1}]


# A file another program made, or that SQL switched back to rollback mode:
# a call that only reads neither switches it nor adds the catalogue while
# another connection stands in the way, so it reads beside that connection's
# transaction as Python's sqlite3 does.
def plain_file(db, mode):
    con = sqlite3.connect(db, isolation_level=None)
    con.execute(f"PRAGMA journal_mode={mode}")
    con.execute("CREATE TABLE t (a INTEGER)")
    con.execute("INSERT INTO t VALUES (1), (2)")
    con.close()


@pytest.mark.parametrize(
    "mode, hold",
    [
        ("delete", ["BEGIN IMMEDIATE", "INSERT INTO t VALUES (3)"]),
        ("delete", ["BEGIN", "SELECT count(*) FROM t"]),
        ("wal", ["BEGIN IMMEDIATE", "INSERT INTO t VALUES (3)"]),
    ],
    ids=["writer-in-rollback-mode", "reader-in-rollback-mode", "writer-in-wal-mode-no-catalogue"],
)
def test_reads_go_beside_another_programs_transaction(data, db, mode, hold):
    plain_file(db, mode)
    holder = sqlite3.connect(db, isolation_level=None)
    try:
        for sql in hold:
            holder.execute(sql).fetchall()
        third = sqlite3.connect(db)
        assert third.execute("SELECT count(*) FROM t").fetchall() == [(2,)]
        third.close()
        # Each call would fail within the lock bound if it waited.
        assert data.query(db, "SELECT count(*) AS n FROM t") == [{"n": 2}]
        assert data.summarize(db, "t")["row_count"] == 2
    finally:
        holder.close()


# A call that writes waits for the switch and the catalogue as for any lock
# (SQLite itself gives up on the switch at once beside a writer: it starts as
# a reader that then wants the write lock).
@pytest.mark.parametrize(
    "hold",
    [["BEGIN", "SELECT count(*) FROM t"], ["BEGIN IMMEDIATE", "INSERT INTO t VALUES (3)"]],
    ids=["reader", "writer"],
)
def test_a_write_waits_for_another_programs_transaction(data, tmp_path, db, hold):
    plain_file(db, "delete")
    holder = sqlite3.connect(db, isolation_level=None, check_same_thread=False)
    for sql in hold:
        holder.execute(sql).fetchall()
    release = threading.Timer(0.3, holder.close)
    release.start()
    try:
        data.load_csv_to_sqlite(write(tmp_path, "a\n5\n"), db, "new")
    finally:
        release.join(timeout=10 + SLACK)
    assert data.query(db, "PRAGMA journal_mode") == [{"journal_mode": "wal"}]
    assert catalogue(data, db) == [("new", "in.csv", 1)]


# Beside another program's reader of a file in rollback mode, the switch to
# write-ahead mode waits inside SQLite for the lock its commit needs. That is
# the one wait, as Python's sqlite3 has, not a first of two.
def test_a_write_beside_a_reader_in_rollback_mode_waits_once(data, tmp_path, db):
    plain_file(db, "delete")
    holder = sqlite3.connect(db, isolation_level=None)
    try:
        holder.execute("BEGIN")
        holder.execute("SELECT count(*) FROM t").fetchall()
        start = time.monotonic()
        with pytest.raises(data.DataError, match="^sqlite error: database is locked$"):
            data.load_csv_to_sqlite(write(tmp_path, "a\n5\n"), db, "new")
        waited = time.monotonic() - start
    finally:
        holder.close()
    assert 5.0 <= waited < 7.5
    assert data.load_csv_to_sqlite(write(tmp_path, "a\n5\n"), db, "new").row_count == 1


# A store the caller may read but not write: reads and summaries work as
# Python's sqlite3 reads the file, and writes fail naming the file. Each case
# runs in a child: without the power to pass permission bits where the suite
# runs as root, and in a mount namespace of its own for the read-only mount,
# so that nothing outlives the child however it ends.
READ_ONLY_CHILD = """
import json, os, sqlite3, sys
from sorv_agent._sorv_agent import data
db, csv_path = sys.argv[1], sys.argv[2]
def outcome(call):
    try:
        return ["ok", call()]
    except Exception as e:
        return [type(e).__name__, str(e)]
con = sqlite3.connect(db)
seen = {
    "python": outcome(lambda: con.execute("SELECT count(*) FROM t").fetchall()[0][0]),
    "query": outcome(lambda: data.query(db, "SELECT count(*) AS n FROM t")[0]["n"]),
    "summary": outcome(lambda: data.summarize(db, "t")["row_count"]),
    "update": outcome(lambda: data.query(db, "UPDATE t SET a = a + 1")),
    "ingest": outcome(lambda: data.load_csv_to_sqlite(csv_path, db, "new").row_count),
}
con.close()
place = os.path.dirname(db)
seen["may_write_directory"] = os.access(place, os.W_OK)
seen["left"] = sorted(os.listdir(place))
print(json.dumps(seen))
"""


def without_root_powers():
    if os.geteuid() != 0:
        return []
    # Root passes permission bits by these two capabilities alone.
    return ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]


def read_only_mount(place):
    script = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" "$0" && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(place)]


@pytest.mark.parametrize("mode", ["delete", "wal"])
@pytest.mark.parametrize("where", ["mount", "directory", "file"])
def test_reads_where_the_store_cannot_be_written(data, tmp_path, where, mode):
    place = tmp_path / "ro"
    place.mkdir()
    db = place / "data.db"
    plain_file(str(db), mode)
    csv_path = write(tmp_path, "a\n5\n")
    prefix = without_root_powers()
    if where == "mount":
        prefix = read_only_mount(place)
    elif where == "directory":
        place.chmod(0o555)
    else:
        db.chmod(0o444)
    try:
        probe = subprocess.run([*prefix, "true"], capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            pytest.skip(f"cannot make the place read-only here: {probe.stderr.strip()}")
        done = subprocess.run([*prefix, sys.executable, "-c", READ_ONLY_CHILD, str(db), csv_path],
                              capture_output=True, text=True, timeout=60, env=os.environ)
    finally:
        place.chmod(0o755)
        db.chmod(0o644)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    # Where only the file is read-only, the reader still owns the directory and
    # may write it, root without its powers as much as an ordinary user.
    assert seen["may_write_directory"] == (where == "file"), seen
    # SQLite reads a file in write-ahead mode only where it can make the
    # files it keeps beside it.
    if mode == "wal" and not seen["may_write_directory"]:
        assert seen["python"][0] == "OperationalError"
        failing = ["query", "summary", "update", "ingest"]
    else:
        assert seen["python"] == seen["query"] == seen["summary"] == ["ok", 2]
        failing = ["update", "ingest"]
    for call in failing:
        kind, text = seen[call]
        assert kind == "PyDataError" and text.startswith("sqlite error: ") and str(db) in text, seen
    # Those files stay when the reader closes, since it may not write the log
    # back into the store; they take the store's mode (0444). What is left is
    # looked at in the child: the reading below removes them only for a caller
    # who may open them for writing, which root with its powers may and an
    # ordinary user may not.
    made_beside = ["data.db-shm", "data.db-wal"] if mode == "wal" and seen["may_write_directory"] else []
    assert seen["left"] == ["data.db", *made_beside], seen
    assert table_rows(str(db), "t") == [(1,), (2,)]


# ---------------------------------------------------------------------------
# Signals while the store works without the interpreter lock
#
# Each case runs in a child process: a store that never gives way to the
# signal handlers fails by the timeout instead of hanging the suite.

ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "

# The start of every child here: the store, its arguments, and SIGALRM raising Alarm.
ALARM_CHILD = """
import os, signal, sys, threading
from sorv_agent._sorv_agent import data
db, csv_path = sys.argv[1], sys.argv[2]
class Alarm(Exception):
    pass
def alarm(*_):
    raise Alarm()
signal.signal(signal.SIGALRM, alarm)
"""

SIGNAL_CHILD = ALARM_CHILD + """
# A shell that starts the suite in the background leaves SIGINT ignored, and
# Python then keeps it so: Ctrl-C must reach Python's own handler here.
signal.signal(signal.SIGINT, signal.default_int_handler)
try:
{work}
    print("finished")
except (Alarm, KeyboardInterrupt) as e:
    print(type(e).__name__)
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
print(data.query(db, "PRAGMA integrity_check")[0]["integrity_check"])
"""


def run_interrupted(db, work, csv_path=""):
    script = SIGNAL_CHILD.format(work=work)
    done = subprocess.run(
        [sys.executable, "-c", script, db, csv_path], capture_output=True, text=True, timeout=10 + SLACK, env=os.environ
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize(
    "work, raised",
    [
        (f"    signal.setitimer(signal.ITIMER_REAL, 0.2)\n    data.query(db, {ENDLESS + 'SELECT count(*) FROM c'!r})",
         "Alarm"),
        (f"    signal.setitimer(signal.ITIMER_REAL, 0.1)\n    data.query(db, {'INSERT INTO t ' + ENDLESS + 'SELECT x FROM c'!r})",
         "Alarm"),
        # Ctrl-C with Python's own handler, the signal raised on another thread.
        (f"    threading.Timer(0.2, signal.raise_signal, (signal.SIGINT,)).start()\n"
         f"    data.query(db, {ENDLESS + 'SELECT count(*) FROM c'!r})",
         "KeyboardInterrupt"),
    ],
)
def test_endless_statement_gives_way_to_signal_handlers(data, db, work, raised):
    data.query(db, "CREATE TABLE t (x INTEGER)")
    assert run_interrupted(db, work) == [raised, "ok"]
    # The interrupted statement's changes are rolled back.
    assert data.query(db, "SELECT count(*) AS n FROM t") == [{"n": 0}]


def test_interrupted_ingest_keeps_the_old_table(data, tmp_path, db):
    block = "".join(f"{i},name{i},{i}.5\n" for i in range(1000))
    big = tmp_path / "big.csv"
    big.write_text("id,name,price\n" + block * 1000)
    data.load_csv_to_sqlite(write(tmp_path, "a,b\n1,2\n3,4\n", "good.csv"), db, "t")
    before = data.query(db, "SELECT * FROM __datasets")
    # The handler raises once the ingest writes its new rows, so the stop
    # comes inside its transaction.
    work = (
        "    wal = db + '-wal'\n"
        "    def writing(*_):\n"
        "        if os.path.exists(wal) and os.path.getsize(wal) > 0:\n"
        "            raise Alarm()\n"
        "    signal.signal(signal.SIGALRM, writing)\n"
        "    signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)\n"
        "    data.load_csv_to_sqlite(csv_path, db, 't')"
    )
    assert run_interrupted(db, work, str(big)) == ["Alarm", "ok"]
    assert table_rows(db, "t") == [(1, 2), (3, 4)]
    assert data.query(db, "SELECT * FROM __datasets") == before


# Ctrl-C while the call waits for a lock that another connection of the
# child holds, past the time it would wait: the call ends at once, interrupted.
@pytest.mark.parametrize(
    "call",
    ["data.query(db, 'UPDATE t SET x = x + 1')", "data.load_csv_to_sqlite(csv_path, db, 'new')"],
    ids=["query", "ingest"],
)
def test_ctrl_c_ends_a_wait_for_a_lock(data, tmp_path, db, call):
    data.query(db, "CREATE TABLE t (x INTEGER)")
    data.query(db, "INSERT INTO t VALUES (1)")
    work = (
        "    import sqlite3, time\n"
        "    holder = sqlite3.connect(db, isolation_level=None)\n"
        "    holder.execute('BEGIN EXCLUSIVE')\n"
        "    threading.Timer(0.2, signal.raise_signal, (signal.SIGINT,)).start()\n"
        "    start = time.monotonic()\n"
        "    try:\n"
        f"        {call}\n"
        "    finally:\n"
        "        print('within the bound' if time.monotonic() - start < 4 else 'past the bound')\n"
        "        holder.close()"
    )
    assert run_interrupted(db, work, write(tmp_path, "a\n1\n")) == ["within", "the", "bound", "KeyboardInterrupt", "ok"]
    assert data.query(db, "SELECT x FROM t") == [{"x": 1}]
    assert data.query(db, "SELECT table_name FROM __datasets") == []


# SQLite's commit hook, set on every connection the store opens through
# SQLite's own auto-extension list, raises SIGALRM as the ingest's commit
# begins. The handler must then run only once the call has returned its
# report: extend() keeps what the call returned, with no bytecode between the
# return and the keeping where the handler could run.
COMMIT_SIGNAL_CHILD = ALARM_CHILD + """
import ctypes
sqlite = ctypes.CDLL("libsqlite3.so.0")
sqlite.sqlite3_commit_hook.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
sqlite.sqlite3_commit_hook.restype = ctypes.c_void_p
raise_signal = ctypes.cast(ctypes.CDLL(None)["raise"], ctypes.c_void_p)
@ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
def on_open(connection, errors, api):
    sqlite.sqlite3_commit_hook(connection, raise_signal, signal.SIGALRM)
    return 0
assert sqlite.sqlite3_auto_extension(on_open) == 0
returned = []
try:
    returned.extend(map(data.load_csv_to_sqlite, [csv_path], [db], ["t"]))
    print("no signal")
except Alarm:
    print("after the call" if returned else "from the call")
sqlite.sqlite3_reset_auto_extension()
print(returned[0].row_count if returned else None)
"""


def test_signal_once_the_ingest_commits_waits_for_its_report(data, tmp_path, db):
    big = tmp_path / "big.csv"
    big.write_text("id,name\n" + "".join(f"{i},name{i}\n" for i in range(20000)))
    data.load_csv_to_sqlite(write(tmp_path, "a,b\n1,2\n3,4\n", "good.csv"), db, "t")
    done = subprocess.run(
        [sys.executable, "-c", COMMIT_SIGNAL_CHILD, db, str(big)], capture_output=True, text=True, timeout=60,
        env=os.environ,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["after", "the", "call", "20000"]
    assert data.query(db, "SELECT row_count FROM __datasets WHERE table_name = 't'") == [{"row_count": 20000}]
    assert len(table_rows(db, "t")) == 20000
