"""CSV ingest: our `data.load_csv_to_sqlite` against the `sqlite3` shell's
`.import` into a typed table and, where pandas is installed, pandas
`read_csv` plus `to_sql`.

The input is generated once: integer, real and text columns (an id, a
quantity, a price, a ratio, a name, a city, a quoted note with a comma).
Each side runs in a child process of its own, so its peak resident memory
(GNU time's %M, the child's ru_maxrss) is its own; time is the child's wall time, and each figure is the
best of --repeat runs. Ours infers the column types; the shell is given them
(the table is created typed before `.import`); pandas infers them too.

Usage: `bash scripts/bench data [--mb N] [--repeat N] [--dir DIR]`, which
builds the module into build/bench first; or, with a build's python/
directory at hand,

    PYTHONPATH=build/bench/python .venv/bin/python bench/data_bench.py [--mb N]
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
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
frame = pd.read_csv(sys.argv[1])
with sqlite3.connect(sys.argv[2]) as con:
    frame.to_sql("t", con, index=False)
"""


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


def best(repeat: int, make, db: str) -> tuple[float, int]:
    runs = []
    for _ in range(repeat):
        if os.path.exists(db):
            os.remove(db)
        for suffix in ("-wal", "-shm"):
            if os.path.exists(db + suffix):
                os.remove(db + suffix)
        runs.append(make())
    return min(r[0] for r in runs), max(r[1] for r in runs)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=1000, help="size of the generated CSV in MB (10^6 bytes)")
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
        results = []
        results.append(("ours: load_csv_to_sqlite (types inferred)",
                        best(args.repeat, lambda: run([sys.executable, "-c", OURS, csv_path, db]), db)))
        sqlite = shutil.which("sqlite3")
        if sqlite:
            script = f"{TYPED}\n.import --csv --skip 1 {csv_path} t\n"
            results.append(("sqlite3 shell: .import into a typed table",
                            best(args.repeat, lambda: run([sqlite, db], script), db)))
        else:
            print("sqlite3 shell: not installed (apt-get install sqlite3)")
        try:
            import pandas  # noqa: F401

            results.append(("pandas: read_csv + to_sql",
                            best(args.repeat, lambda: run([sys.executable, "-c", PANDAS, csv_path, db]), db)))
        except ImportError:
            print("pandas: not installed, not measured")
        print(f"{'side':<45} {'seconds':>8} {'MB/s':>8} {'peak RSS MB':>12}")
        for name, (seconds, rss) in results:
            print(f"{name:<45} {seconds:>8.2f} {size / 1e6 / seconds:>8.1f} {rss / 1e6:>12.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
