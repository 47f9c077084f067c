"""Durable appends of the harness journal against SQLite, on one disk, and
restore-and-replay of a 10,000-record run.

    python bench/session_bench.py [--binary PATH] [--dir DIR] [--appends N]

The journal figures come from the C++ benchmark `session_bench` (built with
SORV_TESTS=ON under src/harness of a build directory); SQLite is Python's
sqlite3 in WAL mode with synchronous=FULL, one transaction per record of the
same size as one journal node. Both write into fresh directories under DIR
(default: a temporary directory next to the build), so they share a disk.
"""
import argparse
import glob
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def find_binary():
    found = sorted(glob.glob(os.path.join(ROOT, "build", "*", "src", "harness", "session_bench")),
                   key=os.path.getmtime)
    if not found:
        sys.exit("session_bench not built: configure with -DSORV_TESTS=ON and build the target session_bench")
    return found[-1]


def sqlite_appends(directory, record, count):
    path = os.path.join(directory, "journal.sqlite")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE journal (seq INTEGER PRIMARY KEY, node BLOB NOT NULL)")
    start = time.perf_counter()
    for _ in range(count):
        db.execute("BEGIN")
        db.execute("INSERT INTO journal (node) VALUES (?)", (record,))
        db.execute("COMMIT")
    took = time.perf_counter() - start
    db.close()
    return count / took


def sqlite_reads(directory, record, count):
    """Reads `count` rows back in order and hashes each, the work a restore of
    the same records does at the least (its own verification is BLAKE3)."""
    import hashlib

    path = os.path.join(directory, "read.sqlite")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE journal (seq INTEGER PRIMARY KEY, node BLOB NOT NULL)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO journal (node) VALUES (?)", ((record,) for _ in range(count)))
    db.execute("COMMIT")
    db.close()
    db = sqlite3.connect(path, isolation_level=None)
    start = time.perf_counter()
    rows = 0
    for (node,) in db.execute("SELECT node FROM journal ORDER BY seq"):
        hashlib.sha256(node).digest()
        rows += 1
    took = time.perf_counter() - start
    db.close()
    assert rows == count
    return count / took


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=None)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--appends", type=int, default=400)
    args = parser.parse_args()
    binary = args.binary or find_binary()
    base = args.dir or os.path.join(ROOT, "build")
    with tempfile.TemporaryDirectory(dir=base, prefix="session-bench-") as directory:
        journal_dir = os.path.join(directory, "journal")
        sqlite_dir = os.path.join(directory, "sqlite")
        os.mkdir(journal_dir)
        os.mkdir(sqlite_dir)
        out = subprocess.run([binary, journal_dir, str(args.appends)], check=True, capture_output=True, text=True)
        figures = dict(line.split("\t") for line in out.stdout.splitlines())
        record = os.urandom(int(figures["record_bytes"]))
        sqlite_rate = sqlite_appends(sqlite_dir, record, args.appends)
        sqlite_read_rate = sqlite_reads(sqlite_dir, record, int(figures["replayed_records"]))

    print(f"disk: {os.path.realpath(base)}")
    print(f"{'what':72} {'per second':>12}")
    rows = [
        (f"journal append, {figures['record_bytes']}-byte record naming no event "
         f"({figures['fsyncs_per_transcript']} fsyncs)", figures["transcript_appends_per_s"]),
        (f"journal append, operator prompt with its event ({figures['fsyncs_per_prompt']} fsyncs)",
         figures["prompt_appends_per_s"]),
        (f"sqlite3 WAL synchronous=FULL, one {figures['record_bytes']}-byte row per transaction", f"{sqlite_rate:.1f}"),
        (f"restore and replay, {figures['replayed_records']}-record run (records)", figures["replay_records_per_s"]),
        (f"sqlite3 read back and hash {figures['replayed_records']} rows (records)", f"{sqlite_read_rate:.1f}"),
    ]
    for what, rate in rows:
        print(f"{what:72} {float(rate):12.0f}")
    append_ratio = float(figures["transcript_appends_per_s"]) / sqlite_rate
    replay_ratio = float(figures["replay_records_per_s"]) / sqlite_read_rate
    print(f"{'ratio: journal appends / sqlite3 appends':72} {append_ratio:12.2f}")
    print(f"{'ratio: restore and replay / sqlite3 read back':72} {replay_ratio:12.2f}")


if __name__ == "__main__":
    main()
