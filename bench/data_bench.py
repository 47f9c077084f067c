"""CSV ingest: our `data.load_csv_to_sqlite` against the `sqlite3` shell's
`.import` into a typed table and, where pandas is installed, pandas
`read_csv` plus `to_sql`, with its default float parser and with
`float_precision="round_trip"`.

The input is generated once: integer, real and text columns (an id, a
quantity, a price, a ratio, a name, a city, a quoted note with a comma); it
repeats one block of 20,000 rows of values under new ids, so a file of a few
MB holds every distinct value a large one does. Each side runs in a child
process of its own, so its peak resident memory (GNU time's %M, the child's
ru_maxrss) is its own; time is the child's wall time, and each figure is the
best of --repeat runs. Ours infers the column types; the shell is given them
(the table is created typed before `.import`); pandas infers them too.

Before anything is timed, each side loads a file of the same shape of
--check-mb MB (the timed file itself when that is no smaller), and every cell
of its table is compared with the correctly rounded contents: the integer
and text columns as written, each decimal the double nearest to its text
(Python's `float`). The count of cells that differ is printed per side; a
side whose table lacks rows or columns stops the run. After each timed run
the table's row count is checked.

Usage: `bash scripts/bench data [--mb N] [--check-mb N] [--repeat N] [--dir DIR]`,
which builds the module into build/bench first; or, with a build's python/
directory at hand,

    PYTHONPATH=build/bench/python .venv/bin/python bench/data_bench.py [--mb N]
"""

from __future__ import annotations

import argparse
import csv
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

COLUMNS = "id,qty,price,ratio,name,city,note"
TYPED = "CREATE TABLE t (id INTEGER, qty INTEGER, price REAL, ratio REAL, name TEXT, city TEXT, note TEXT);"

OURS = """
import sys
from sorv_agent._sorv_agent import data
data.load_csv_to_sqlite(sys.argv[1], sys.argv[2], "t")
"""

PANDAS = """
import sqlite3, sys
import pandas as pd
frame = pd.read_csv(sys.argv[1]%s)
with sqlite3.connect(sys.argv[2]) as con:
    frame.to_sql("t", con, index=False)
"""
# The columns read back, and which of them hold decimals.
DECIMAL_COLUMNS = {2, 3}


def generate(path: str, megabytes: int) -> int:
    rng = random.Random(1)
    names = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"]
    cities = ["Lisbon", "Oslo", "Kyoto", "Lima", "Accra", "Perth", "Quito", "Riga"]
    block = []
    for i in range(20000):
        block.append(
            (
                rng.randrange(1000),
                f"{rng.uniform(0, 1e4):.2f}",
                repr(rng.random()),
                rng.choice(names),
                rng.choice(cities),
                f'"note {i}, {rng.choice(names)}"',
            )
        )
    target = megabytes * 1_000_000
    written = 0
    rows = 0
    with open(path, "w", newline="") as f:
        f.write(COLUMNS + "\n")
        while written < target:
            lines = "".join(f"{rows + k},{b[0]},{b[1]},{b[2]},{b[3]},{b[4]},{b[5]}\n" for k, b in enumerate(block))
            f.write(lines)
            written += len(lines)
            rows += len(block)
    return rows


def run(argv: list[str], stdin: str | None = None) -> tuple[float, int]:
    # Peak memory through /usr/bin/time: a child forked from this process
    # would count this process's pages in its own ru_maxrss, which survives exec.
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        child = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + argv,
                               input=stdin.encode() if stdin else None, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if child.returncode != 0:
            sys.exit(f"{argv[0]} failed with status {child.returncode}")
        return elapsed, int(peak.read().split()[-1]) * 1024


def fresh(db: str) -> None:
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)


def best(repeat: int, make, db: str, rows: int) -> tuple[float, int]:
    runs = []
    for _ in range(repeat):
        fresh(db)
        runs.append(make())
        with sqlite3.connect(db) as con:
            loaded = con.execute("SELECT count(*) FROM t").fetchone()[0]
        if loaded != rows:
            sys.exit(f"a timed run loaded {loaded} rows of {rows}")
    return min(r[0] for r in runs), max(r[1] for r in runs)


def expected_rows(csv_path: str) -> list[tuple]:
    """The file's rows as a correct ingest stores them: decimals correctly rounded."""
    with open(csv_path, newline="") as f:
        reader = csv.reader(f)
        next(reader)
        return [(int(r[0]), int(r[1]), float(r[2]), float(r[3]), r[4], r[5], r[6]) for r in reader]


def differing_cells(db: str, expected: list[tuple]) -> tuple[int, int, str]:
    """Cells of table t that differ from `expected` in type or value: decimal
    cells, other cells, and the declared column types."""
    names = COLUMNS.split(",")
    with sqlite3.connect(db) as con:
        declared = {row[1]: row[2] for row in con.execute("PRAGMA table_info(t)")}
        missing = [name for name in names if name not in declared]
        if missing:
            sys.exit(f"table t has no column {', '.join(missing)}")
        got = con.execute(f"SELECT {COLUMNS} FROM t ORDER BY rowid").fetchall()
    if len(got) != len(expected):
        sys.exit(f"table t holds {len(got)} rows of {len(expected)}")
    decimal = other = 0
    for have, want in zip(got, expected):
        for column, (a, b) in enumerate(zip(have, want)):
            if type(a) is not type(b) or a != b:
                if column in DECIMAL_COLUMNS:
                    decimal += 1
                else:
                    other += 1
    return decimal, other, ",".join(declared[name] or "-" for name in names)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=1000, help="size of the generated CSV in MB (10^6 bytes)")
    parser.add_argument("--check-mb", type=int, default=5,
                        help="size of the file of the same shape whose tables are compared cell by cell")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--dir", default=None, help="where the CSV and databases go (default: a temporary directory)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(dir=args.dir)
    try:
        csv_path = os.path.join(work, "in.csv")
        rows = generate(csv_path, args.mb)
        size = os.path.getsize(csv_path)
        print(f"input: {size / 1e6:.0f} MB, {rows} rows, 7 columns (2 integer, 2 real, 3 text)")
        db = os.path.join(work, "out.db")

        # Each side: its name and the command that loads a CSV into a database.
        sides = [("ours: load_csv_to_sqlite (types inferred)", lambda src: run([sys.executable, "-c", OURS, src, db]))]
        sqlite = shutil.which("sqlite3")
        if sqlite:
            sides.append(("sqlite3 shell: .import into a typed table",
                          lambda src: run([sqlite, db], f"{TYPED}\n.import --csv --skip 1 {src} t\n")))
        else:
            print("sqlite3 shell: not installed (apt-get install sqlite3)")
        try:
            import pandas  # noqa: F401

            sides.append(("pandas: read_csv + to_sql", lambda src: run([sys.executable, "-c", PANDAS % "", src, db])))
            sides.append(('pandas: read_csv(float_precision="round_trip") + to_sql',
                          lambda src: run([sys.executable, "-c", PANDAS % ', float_precision="round_trip"', src,
                                           db])))
        except ImportError:
            print("pandas: not installed, not measured")

        check_path = csv_path
        if args.check_mb < args.mb:
            check_path = os.path.join(work, "check.csv")
            generate(check_path, args.check_mb)
        expected = expected_rows(check_path)
        print(f"check: the table each side loads from "
              f"{'the timed file' if check_path == csv_path else f'a {args.check_mb} MB file of the same shape'} "
              f"({len(expected)} rows), against the correctly rounded contents")
        print(f"{'side':<58} {'decimal cells differing':>24} {'other cells differing':>22}  column types")
        for name, load in sides:
            fresh(db)
            load(check_path)
            decimal, other, types = differing_cells(db, expected)
            print(f"{name:<58} {f'{decimal} of {2 * len(expected)}':>24} {f'{other} of {5 * len(expected)}':>22}  "
                  f"{types}")
            sys.stdout.flush()

        results = [(name, best(args.repeat, lambda: load(csv_path), db, rows)) for name, load in sides]
        print()
        print(f"{'side':<58} {'seconds':>8} {'MB/s':>8} {'peak RSS MB':>12}")
        for name, (seconds, rss) in results:
            print(f"{name:<58} {seconds:>8.2f} {size / 1e6 / seconds:>8.1f} {rss / 1e6:>12.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
