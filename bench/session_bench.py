"""Durable appends of the harness journal against SQLite, on one disk,
restore-and-replay of a 10,000-record run (or --records N), and transcript syncs and model
requests as the transcript grows.

    python bench/session_bench.py [--binary PATH] [--dir DIR] [--appends N] [--records N] [--baseline PATH]
    python bench/session_bench.py --requests RUNS [--binary PATH] [--dir DIR]

The journal figures come from the C++ benchmark `session_bench` (built with
SORV_TESTS=ON under bench/ of a build directory); SQLite is Python's
sqlite3 in WAL mode with synchronous=FULL, one transaction per record of the
same size as one journal node. Both write into fresh directories under DIR
(default: a temporary directory next to the build), so they share a disk.

The restore is timed twice: inside session_bench, around the C++ call, and
from Python, around `harness.Session.restore` of the same run (when the module
is on PYTHONPATH), which restores what the first restore left, its resume
record included. The Python figure is the one timed the way the peer is. The
peer, in Python, walks the same journal after both: it reads each journal-node file from the head back to the genesis,
hashes it with PyPI `blake3`, compares the digest with the node's name and
decodes it with PyPI `libipld` (decode_dag_cbor) to find the parent. It
checks nothing else (no canonical form, no typed decode, no events, roots or
sources, no admission), which is the least a verified walk of the chain does.

--requests runs only the model requests, RUNS times in a row, each in a
fresh directory, and gives each run's render+hash rate per size with the
median and range over the runs.

--baseline runs a second session_bench (another build, say the one before a
change) in the same invocation and prints its restore rate beside ours, so a
speed-up is measured under the same conditions.

The output starts with the CPUs the run may use (its affinity mask, which
`SORV_BENCH_CPUS` of scripts/bench narrows) and the load average, and ends
with the load average again: restore reads files on several threads, so its
figures depend on both.
"""
import argparse
import glob
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from _timing import machine_state

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def find_binary():
    found = sorted(glob.glob(os.path.join(ROOT, "build", "*", "bench", "session_bench")),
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


def peer_walk(directory, head_text):
    """Walks the journal from `head_text` to its genesis with libipld and
    blake3; returns (nodes, nodes per second)."""
    import blake3
    import libipld

    start = time.perf_counter()
    name = head_text
    digest = libipld.decode_cid(head_text)["hash"]["digest"]
    nodes = 0
    while True:
        with open(os.path.join(directory, name + ".cbor"), "rb") as f:
            data = f.read()
        if blake3.blake3(data).digest() != digest:
            raise SystemExit(f"peer: {name} does not hash to its name")
        node = libipld.decode_dag_cbor(data)
        nodes += 1
        parents = node.get("parents") or []
        if not parents:
            break
        # A binary CIDv1: version, codec, multihash code 0x1e, length 32, digest.
        raw = parents[0]
        digest = raw[4:]
        name = libipld.encode_cid(raw)
    took = time.perf_counter() - start
    return nodes, nodes / took


def python_restore(directory, head_text):
    """Restores the run at `directory` from `head_text` through the module;
    returns (the head it left, seconds), or None without the module."""
    try:
        from sorv_agent._sorv_agent import harness
    except ImportError:
        return None
    start = time.perf_counter()
    session = harness.Session.restore(directory, head_text, "local-session")
    took = time.perf_counter() - start
    head = session.head()
    # Dropping the session releases the run's writer lock.
    del session
    return head, took


def run_binary(binary, directory, appends, records):
    out = subprocess.run([binary, directory, str(appends), str(records)], check=True, capture_output=True, text=True)
    return dict(line.split("\t") for line in out.stdout.splitlines())


def requests_only(binary, base, runs):
    sizes = (10, 100, 1000)
    rates = {n: [] for n in sizes}
    repeats = {n: [] for n in sizes}
    for _ in range(runs):
        with tempfile.TemporaryDirectory(dir=base, prefix="session-bench-") as directory:
            out = subprocess.run([binary, "--requests", directory], check=True, capture_output=True, text=True)
        figures = dict(line.split("\t") for line in out.stdout.splitlines())
        for n in sizes:
            size = int(figures[f"request_bytes_n{n}"])
            rates[n].append(size / float(figures[f"render_hash_us_n{n}"]))
            repeats[n].append(size / float(figures[f"repeat_request_us_n{n}"]))

    def summary(values):
        return f"{statistics.median(values):.1f} [{min(values):.1f}-{max(values):.1f}]"

    print(f"disk: {os.path.realpath(base)}")
    print(f"model requests, OpenAI chat, no disk syncs; {runs} runs, MB/s, median [min-max]")
    print(f"{'messages':>8} {'render+hash':>22} {'repeat request':>22}   render+hash per run")
    for n in sizes:
        each = " ".join(f"{rate:.1f}" for rate in rates[n])
        print(f"{n:8d} {summary(rates[n]):>22} {summary(repeats[n]):>22}   {each}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=None)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--appends", type=int, default=400)
    parser.add_argument("--records", type=int, default=10000, help="records of the restored run")
    parser.add_argument("--baseline", default=None, help="another session_bench to restore beside ours")
    parser.add_argument("--requests", type=int, default=0, metavar="RUNS", help="only the model requests, RUNS runs")
    args = parser.parse_args()
    binary = args.binary or find_binary()
    base = args.dir or os.path.join(ROOT, "build")
    print(f"before: {machine_state()}")
    sys.stdout.flush()
    if args.requests:
        requests_only(binary, base, args.requests)
    else:
        full_run(binary, base, args)
    print(f"after: {machine_state()}")


def full_run(binary, base, args):
    with tempfile.TemporaryDirectory(dir=base, prefix="session-bench-") as directory:
        journal_dir = os.path.join(directory, "journal")
        sqlite_dir = os.path.join(directory, "sqlite")
        os.mkdir(journal_dir)
        os.mkdir(sqlite_dir)
        figures = run_binary(binary, journal_dir, args.appends, args.records)
        replay_dir = os.path.join(journal_dir, "replay")
        (head_file,) = os.listdir(os.path.join(replay_dir, "heads"))
        with open(os.path.join(replay_dir, "heads", head_file)) as f:
            head_text = f.read().strip()
        # The peer walks the very chain the restores left, and all of it:
        # each restore appends one resume record.
        if head_text != figures["replay_head"]:
            sys.exit(f"the head file names {head_text}, the restore left {figures['replay_head']}")
        nodes = int(figures["replay_nodes"])
        from_python = python_restore(replay_dir, head_text)
        if from_python:
            head_text = from_python[0]
            nodes += 1
        peer_nodes, peer_rate = peer_walk(replay_dir, head_text)
        if peer_nodes != nodes:
            sys.exit(f"the peer walked {peer_nodes} nodes of the restored journal's {nodes}")
        baseline = None
        if args.baseline:
            baseline_dir = os.path.join(directory, "baseline")
            os.mkdir(baseline_dir)
            baseline = run_binary(args.baseline, baseline_dir, args.appends, args.records)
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
        (f"peer: libipld + blake3 walk of the same journal, {peer_nodes} nodes (nodes)", f"{peer_rate:.1f}"),
    ]
    python_rate = None
    if from_python:
        # Genesis excluded, as in session_bench's figure: the records before
        # the resume record this restore appended.
        python_records = int(figures["replay_nodes"]) - 1
        python_rate = python_records / from_python[1]
        rows.insert(4, (f"restore and replay from Python, {python_records}-record run (records)",
                        f"{python_rate:.1f}"))
    if baseline:
        rows.append((f"baseline restore and replay, {baseline['replayed_records']}-record run (records)",
                     baseline["replay_records_per_s"]))
    for what, rate in rows:
        print(f"{what:72} {float(rate):12.0f}")
    append_ratio = float(figures["transcript_appends_per_s"]) / sqlite_rate
    replay_ratio = float(figures["replay_records_per_s"]) / sqlite_read_rate
    print(f"{'ratio: journal appends / sqlite3 appends':72} {append_ratio:12.2f}")
    print(f"{'ratio: restore and replay / sqlite3 read back':72} {replay_ratio:12.2f}")
    peer_ratio = float(figures["replay_records_per_s"]) / peer_rate
    print(f"{'ratio: restore and replay / peer walk':72} {peer_ratio:12.2f}")
    if python_rate:
        print(f"{'ratio: restore and replay from Python / peer walk':72} {python_rate / peer_rate:12.2f}")
    if baseline:
        speedup = float(figures["replay_records_per_s"]) / float(baseline["replay_records_per_s"])
        print(f"{'ratio: restore and replay / baseline':72} {speedup:12.2f}")

    print()
    print(f"transcript sync (no disk syncs; {figures['fsyncs_per_synced_message']} fsyncs per new message on disk)")
    print(f"{'messages':>8} {'n-th sync us':>13} {'all matched us':>15} {'us per matched message':>23}")
    for n in (10, 100, 1000):
        matched = float(figures[f"matched_sync_us_n{n}"])
        print(f"{n:8d} {float(figures[f'sync_us_n{n}']):13.1f} {matched:15.1f} {matched / n:23.2f}")

    print()
    print(f"model requests, OpenAI chat (no disk syncs; {figures['fsyncs_per_request']} fsyncs per new request "
          "on disk, besides those of its new messages)")
    print(f"{'messages':>8} {'bytes':>8} {'n-th us':>9} {'repeat us':>10} {'repeat MB/s':>12} "
          f"{'render+hash us':>15} {'render+hash MB/s':>17} {'on disk us':>11}")
    for n in (10, 100, 1000):
        size = int(figures[f"request_bytes_n{n}"])
        repeat = float(figures[f"repeat_request_us_n{n}"])
        render = float(figures[f"render_hash_us_n{n}"])
        print(f"{n:8d} {size:8d} {float(figures[f'request_us_n{n}']):9.1f} {repeat:10.1f} {size / repeat:12.1f} "
              f"{render:15.1f} {size / render:17.1f} {float(figures[f'disk_request_us_n{n}']):11.1f}")

if __name__ == "__main__":
    main()
