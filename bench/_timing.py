"""Timing shared by the Python benchmarks.

A figure is the best of several short trials, which shrugs off a machine busy
with other work; the clock is read only between batches of calls, so that
reading it costs little against what is timed.
"""

from __future__ import annotations

import argparse
import os
import time
from typing import Awaitable, Callable


def best_rate(batch: Callable[[], int], seconds: float, trials: int) -> float:
    """Calls per second, the best of `trials` trials that share `seconds`.

    `batch` makes a few calls and returns how many it made.
    """
    best = 0.0
    for _ in range(trials):
        calls = 0
        start = time.perf_counter()
        now = start
        while now - start < seconds / trials:
            calls += batch()
            now = time.perf_counter()
        best = max(best, calls / (now - start))
    return best


def repeated(fn: Callable[[], object], times: int) -> Callable[[], int]:
    """A batch of `times` calls of `fn`."""

    def batch() -> int:
        for _ in range(times):
            fn()
        return times

    return batch


async def best_rate_async(call: Callable[[], Awaitable[object]], seconds: float, trials: int) -> float:
    """Awaited calls per second, one after another: the best of `trials`
    trials that share `seconds`, as `best_rate`."""
    best = 0.0
    for _ in range(trials):
        calls = 0
        start = time.perf_counter()
        now = start
        while now - start < seconds / trials:
            await call()
            calls += 1
            now = time.perf_counter()
        best = max(best, calls / (now - start))
    return best


def machine_state() -> str:
    """The CPUs this process may run on (its affinity mask) and the load
    average now: a figure means little without them."""
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return f"CPUs: {len(os.sched_getaffinity(0))} (affinity mask), load average: {load}"


def add_baseline_options(parser: argparse.ArgumentParser, scope: str = "") -> None:
    """--baseline and --baseline-label: another build whose module is measured
    beside this one; `scope` names the scenarios they apply to, if not all."""
    prefix = f"`{scope}`: " if scope else ""
    parser.add_argument("--baseline", default=os.environ.get("SORV_BENCH_BASELINE"),
                        help=prefix + "a build's python/ directory whose module is measured beside this one "
                             "(default: $SORV_BENCH_BASELINE)")
    parser.add_argument("--baseline-label", default="baseline", help=prefix + "the name of that build's rows")
