"""Throughput of our BLAKE3 against the PyPI `blake3` package, on this machine.

Ours is measured by the C++ benchmark `blake3_bench` (one-shot `hash` on the
path the CPU gets by default, and on AVX2 for comparison); PyPI `blake3` is
timed in this process as `blake3.blake3(data).digest()`, so its figures include
the cost of a Python call, which dominates at small sizes. Each figure is the
best over `--repeat` runs, taken in turn, so a burst of load on the machine
spoils one run rather than one side.

The C++ binary is taken from $SORV_BLAKE3_BENCH, else from
build/bench/bench/blake3_bench, which is configured and built (Release,
the way the extension is built) when missing:

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \\
        -DSORV_TESTS=ON -DSORV_PYTHON=OFF
    cmake --build build/bench --target blake3_bench

Usage:  .venv/bin/python bench/blake3_bench.py [--repeat N] [--seconds S]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

import blake3
from _timing import best_rate

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = ROOT / "build" / "bench"
SIZES = [64, 1024, 4096, 64 * 1024, 1024 * 1024]
# Our second column: the widest path without AVX-512.
BASELINE_PATH = "avx2"


def bench_binary() -> Path:
    env = os.environ.get("SORV_BLAKE3_BENCH")
    if env:
        return Path(env)
    binary = BUILD_DIR / "bench" / "blake3_bench"
    if not binary.exists():
        subprocess.run(
            ["cmake", "-S", str(ROOT), "-B", str(BUILD_DIR), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", "-DSORV_TESTS=ON", "-DSORV_PYTHON=OFF"],
            check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", "blake3_bench"],
                       check=True, stdout=subprocess.DEVNULL)
    return binary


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


def pypi_mb_per_s(size: int, seconds: float) -> float:
    """Best of 20 short trials, as the C++ benchmark does."""
    data = bytes((i * 131 + 7) & 0xFF for i in range(size))
    hasher = blake3.blake3

    def batch() -> int:
        for _ in range(8):
            hasher(data).digest()
        return 8

    return size * best_rate(batch, seconds, trials=20) / 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs per side (best is kept)")
    parser.add_argument("--seconds", type=float, default=0.5, help="seconds per case and run")
    args = parser.parse_args()

    binary = bench_binary()
    default = ""
    ours: dict[tuple[str, int], float] = {}
    pypi: dict[int, float] = {}
    for _ in range(args.repeat):
        default, figures = run_ours(binary, args.seconds)
        for key, value in figures.items():
            ours[key] = max(ours.get(key, 0.0), value)
        for size in SIZES:
            pypi[size] = max(pypi.get(size, 0.0), pypi_mb_per_s(size, args.seconds))

    print(f"blake3 (PyPI) {blake3.__version__}; ours on its default path {default}; "
          f"MB/s = 10^6 bytes/s, best of {args.repeat}")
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
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    for r in rows:
        print("  ".join(cell.rjust(w) for cell, w in zip(r, widths)))


if __name__ == "__main__":
    main()
