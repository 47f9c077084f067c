"""Chat-completions stream decoding in MB/s: ours against openai-python's SSE decoder.

Ours is the C++ benchmark `stream_bench` (`decode_response` over the whole
body: line cutting, JSON parsing and validation of every chunk, assembly of the
completion). The peer, when the `openai` package is installed in this
environment (it is not a dependency of the project: `scripts/bench stream`
runs this under .venv-bench, which has it), decodes the same recorded stream
with `openai._streaming.SSEDecoder` (what the client's `_make_sse_decoder`
hands its `Stream`) and parses each event's data with `json.loads`, which is
what its `Stream` does per event before building its typed chunk; it
validates, types and assembles nothing. Without `openai` only our figures are
printed.

Each size is a stream of small content deltas of about that many bytes; the
rates at the larger sizes show whether decoding stays linear.

The binary is taken from $SORV_STREAM_BENCH, else
build/bench/bench/stream_bench, configured and built (Release) when missing.

Usage:  .venv/bin/python bench/stream_bench.py [--seconds S]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = ROOT / "build" / "bench"


def bench_binary() -> Path:
    env = os.environ.get("SORV_STREAM_BENCH")
    if env:
        return Path(env)
    binary = BUILD_DIR / "bench" / "stream_bench"
    if not binary.exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD_DIR), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DSORV_TESTS=ON", "-DSORV_PYTHON=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", "stream_bench"],
                       check=True, stdout=subprocess.DEVNULL)
    return binary


def peer_rate(body: bytes, seconds: float):
    try:
        from openai._streaming import SSEDecoder
    except ImportError:
        return None
    best = 0.0
    for _ in range(3):
        done = 0
        start = time.perf_counter()
        while time.perf_counter() - start < seconds / 3:
            for event in SSEDecoder().iter_bytes(iter([body])):
                if event.data != "[DONE]":
                    json.loads(event.data)
            done += len(body)
        best = max(best, done / (time.perf_counter() - start) / 1e6)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=1.0)
    args = parser.parse_args()
    binary = bench_binary()
    ours = subprocess.run([str(binary), "--seconds", str(args.seconds)], check=True, capture_output=True,
                          text=True).stdout.split("\n")
    print(f"{'bytes':>10} {'ours MB/s':>10} {'openai MB/s':>12} {'ratio':>7}")
    for line in filter(None, ours):
        size, rate = line.split()
        with tempfile.NamedTemporaryFile() as recorded:
            subprocess.run([str(binary), "--write", recorded.name, size], check=True)
            peer = peer_rate(Path(recorded.name).read_bytes(), args.seconds)
        peer_text = "-" if peer is None else f"{peer:.1f}"
        ratio = "-" if peer is None else f"{float(rate) / peer:.1f}x"
        print(f"{int(size):>10} {float(rate):>10.1f} {peer_text:>12} {ratio:>7}")


if __name__ == "__main__":
    main()
