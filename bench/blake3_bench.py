"""Throughput of our BLAKE3 against the PyPI `blake3` package, on this machine.

Two comparisons, each figure the best over `--repeat` runs taken in turn, so
a burst of load on the machine spoils one run rather than one side:

The hash alone, which is NOT like for like: ours is measured by the C++
benchmark `blake3_bench` (one-shot `hash` on the path the CPU gets by
default, and on AVX2 for comparison) in a C++ loop; PyPI `blake3` is timed in
this process as `blake3.blake3(data).digest()`, so its figures include the
cost of a Python call, which dominates at small sizes. Before timing, the
digests `blake3_bench --digests` gives for every size, one-shot and
incremental, on both paths, are checked against PyPI `blake3`'s.

From Python, which is like for like: the module offers no bare hash, and the
call of it that hashes the caller's bytes and little else is
`frame.root(kind, material, seq)`, which hashes `material` with BLAKE3 and
returns a root record naming it by its Cid text (raw codec). The peer makes
the same text from PyPI `blake3`'s digest, with `libipld.encode_cid` for the
Cid text and a format string for the record. Both are timed in this process
the same way, and their texts are compared for every size first. PyPI
`blake3`'s digest alone, timed the same way, is shown beside them: it does
less than either (no Cid text, no record). Without the module on PYTHONPATH
this comparison is left out.

The C++ binary is taken from $SORV_BLAKE3_BENCH, else from
build/bench/bench/blake3_bench, which is configured and built (Release,
the way the extension is built) when missing.

Usage:  .venv/bin/python bench/blake3_bench.py [--repeat N] [--seconds S]
"""

from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path
from typing import Callable

import blake3
from _binaries import bench_binary
from _timing import best_rate

SIZES = [64, 1024, 4096, 64 * 1024, 1024 * 1024]
# Our second column: the widest path without AVX-512.
BASELINE_PATH = "avx2"
# A CIDv1 with the raw codec and a 32-byte BLAKE3 multihash, before its digest.
RAW_CID_PREFIX = bytes([0x01, 0x55, 0x1E, 0x20])


def data_of(size: int) -> bytes:
    """The bytes blake3_bench hashes at `size`."""
    return bytes((i * 131 + 7) & 0xFF for i in range(size))


def check_digests(binary: Path) -> None:
    """Stops the run unless each digest of ours is PyPI blake3's."""
    out = subprocess.run([str(binary), "--digests", "--path=default", f"--path={BASELINE_PATH}"],
                         check=True, capture_output=True, text=True).stdout
    checked = 0
    for line in out.splitlines():
        path, size, one_shot, streamed = line.split("\t")
        expected = blake3.blake3(data_of(int(size))).hexdigest()
        if one_shot != expected or streamed != expected:
            sys.exit(f"{binary}: the {path} digest of {size} bytes differs from PyPI blake3's")
        checked += 1
    if not checked:
        sys.exit(f"{binary}: no digests to check")


def root_calls() -> dict[str, Callable[[bytes], str]] | None:
    """The two sides of the comparison from Python, or None without the module."""
    try:
        from sorv_agent._sorv_agent import frame
    except ImportError:
        return None
    import libipld

    root = frame.root
    encode_cid = libipld.encode_cid
    digest = blake3.blake3

    def peer(data: bytes) -> str:
        cid = encode_cid(RAW_CID_PREFIX + digest(data).digest())
        return f'{{"kind":"operator_prompt","content":"{cid}","seq":0}}'

    return {"ours": lambda data: root("operator_prompt", data, 0), "peer": peer}


def run_ours(binary: Path, seconds: float) -> tuple[str, dict[tuple[str, int], float]]:
    """Runs the C++ benchmark; returns the default path and one-shot MB/s by (path, size)."""
    out = subprocess.run([str(binary), "--machine", "--path=default", f"--path={BASELINE_PATH}",
                          str(seconds)],
                         check=True, capture_output=True, text=True).stdout
    default = ""
    figures: dict[tuple[str, int], float] = {}
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == "default":
            default = fields[1]
        elif len(fields) == 4:
            figures[(fields[0], int(fields[1]))] = float(fields[2])
    if not default:
        sys.exit(f"{binary}: no 'default' line in its output")
    return default, figures


def mb_per_s(fn: Callable[[bytes], object], size: int, seconds: float) -> float:
    """`fn` over `size` bytes; best of 20 short trials, as the C++ benchmark does."""
    data = data_of(size)

    def batch() -> int:
        for _ in range(8):
            fn(data)
        return 8

    return size * best_rate(batch, seconds, trials=20) / 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per side (best is kept)")
    parser.add_argument("--seconds", type=float, default=0.5, help="seconds per case and run")
    args = parser.parse_args()

    binary = bench_binary("blake3_bench", "SORV_BLAKE3_BENCH")
    check_digests(binary)
    roots = root_calls()
    if roots:
        for size in SIZES:
            data = data_of(size)
            if roots["ours"](data) != roots["peer"](data):
                sys.exit(f"frame.root over {size} bytes differs from the same text made with PyPI blake3")
    default = ""
    ours: dict[tuple[str, int], float] = {}
    pypi: dict[int, float] = {}
    from_python: dict[tuple[str, int], float] = {}
    digest = blake3.blake3
    for _ in range(args.repeat):
        default, figures = run_ours(binary, args.seconds)
        for key, value in figures.items():
            ours[key] = max(ours.get(key, 0.0), value)
        for size in SIZES:
            pypi[size] = max(pypi.get(size, 0.0), mb_per_s(lambda data: digest(data).digest(), size, args.seconds))
            for side, fn in (roots or {}).items():
                from_python[(side, size)] = max(from_python.get((side, size), 0.0), mb_per_s(fn, size, args.seconds))

    print(f"blake3 (PyPI) {blake3.__version__}; ours on its default path {default}; "
          f"MB/s = 10^6 bytes/s, best of {args.repeat}")
    print()
    print("the hash alone: ours in a C++ loop, PyPI blake3 through Python calls (not like for like)")
    head = ["size", "PyPI", f"ours ({default})", "ratio"]
    if default != BASELINE_PATH:
        head += [f"ours ({BASELINE_PATH})", "ratio"]
    rows = [head]
    for size in SIZES:
        row = [f"{size:,} B", f"{pypi[size]:.0f}"]
        for path in ([default] + ([BASELINE_PATH] if default != BASELINE_PATH else [])):
            mine = ours.get((path, size))
            row += ["-", "-"] if mine is None else [f"{mine:.0f}", f"{mine / pypi[size]:.2f}x"]
        rows.append(row)
    print_table(rows)
    if roots:
        print()
        print('from Python, like for like: frame.root("operator_prompt", data, 0) against the same text made with '
              "PyPI blake3 and libipld.encode_cid; PyPI blake3's digest alone beside them")
        rows = [["size", "PyPI digest", "PyPI + libipld, same text", "ours frame.root", "ratio", "ratio to digest"]]
        for size in SIZES:
            peer, mine = from_python[("peer", size)], from_python[("ours", size)]
            rows.append([f"{size:,} B", f"{pypi[size]:.0f}", f"{peer:.0f}", f"{mine:.0f}", f"{mine / peer:.2f}x",
                         f"{mine / pypi[size]:.2f}x"])
        print_table(rows)


def print_table(rows: list[list[str]]) -> None:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(cell.rjust(w) for cell, w in zip(r, widths)))

if __name__ == "__main__":
    main()
