"""Where the Python benchmarks find the C++ programs of bench/ they run."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = ROOT / "build" / "bench"


def bench_binary(target: str, variable: str) -> Path:
    """The program `target`: the one $`variable` names, else the one of
    build/bench, which is configured as scripts/bench configures it (the
    module stays in the tree) and built when missing:

        cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \\
            -DSORV_TESTS=ON -DSORV_PYTHON=ON -DPython_EXECUTABLE=PYTHON
        cmake --build build/bench --target TARGET
    """
    named = os.environ.get(variable)
    if named:
        return Path(named)
    binary = BUILD_DIR / "bench" / target
    if not binary.exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD_DIR), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DSORV_TESTS=ON", "-DSORV_PYTHON=ON",
                        f"-DPython_EXECUTABLE={sys.executable}"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", target], check=True, stdout=subprocess.DEVNULL)
    return binary
