"""Applying a diff to a large file: our `tools.apply_patch` against GNU `patch`
and `git apply` on the same inputs.

Each case is one file of 100,000 or 1,000,000 lines (--lines) and one diff of
200 one-line changes spread through it, made against the file as it was. "near" applies it to that
file, so every hunk sits at its line hint; "far" applies it to the file with
40 unrelated lines put in at the top, so every hunk sits 40 lines from its
hint (inside our 64-line window; GNU patch and git apply search further).
"one hunk, far" is a single change near the end with the same 40-line shift.

Every side reads the file, places the hunks and writes the file back: ours in
the calling process, the others as the child processes a caller would start.
The time of starting an empty child (`true`) is printed beside them, since a
caller of `patch` or `git apply` pays it too. Before timing, the three results
must be byte-identical. Each figure is the best of --repeat runs, taken in
turn; the file is rewritten before each run, outside the timing.

Usage: `bash scripts/bench patch [--repeat N] [--lines N ...]`, which builds the module into
build/bench first; or, with a build's python/ directory at hand,

    PYTHONPATH=build/bench/python .venv/bin/python bench/patch_bench.py [--repeat N] [--lines N ...]
"""

from __future__ import annotations

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

try:
    from sorv_agent._sorv_agent import tools
except ImportError as err:  # pragma: no cover - a usage error, not a result
    sys.exit(f"cannot import sorv_agent._sorv_agent ({err}); set PYTHONPATH to a build's python/ directory")

SHIFT = 40


def make_case(lines: int, hunks: int, first: int) -> tuple[str, str, str]:
    """The file of `lines` lines, the diff of `hunks` one-line changes from line `first` on, and the patched file."""
    old = [f"line {i}: some text that makes the line typical of source code" for i in range(1, lines + 1)]
    new = list(old)
    step = max(1, (lines - first) // hunks)
    diff = ["--- a/f.txt", "+++ b/f.txt"]
    for h in range(hunks):
        at = first + h * step  # 0-based index of the changed line
        new[at] = old[at] + " (changed)"
        diff.append(f"@@ -{at - 2},7 +{at - 2},7 @@")
        diff += [" " + line for line in old[at - 3:at]]
        diff += ["-" + old[at], "+" + new[at]]
        diff += [" " + line for line in old[at + 1:at + 4]]
    return "\n".join(old) + "\n", "\n".join(diff) + "\n", "\n".join(new) + "\n"


def shifted(text: str) -> str:
    return "".join(f"unrelated {i}\n" for i in range(SHIFT)) + text


def run_ours(directory: pathlib.Path, diff: str) -> None:
    tools.apply_patch(diff, directory)


def run_gnu(directory: pathlib.Path, diff: str) -> None:
    subprocess.run(["patch", "-p1", "--batch", "--silent", "-d", str(directory)], input=diff.encode(), check=True)


def run_git(directory: pathlib.Path, diff: str) -> None:
    subprocess.run(["git", "apply", "-p1", "-"], input=diff.encode(), cwd=directory, check=True)


def run_true(directory: pathlib.Path, diff: str) -> None:
    subprocess.run(["true"], input=diff.encode(), check=True)


SIDES = {"ours": run_ours, "GNU patch": run_gnu, "git apply": run_git, "empty child": run_true}


def best_ms(side, directory: pathlib.Path, target: str, diff: str, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        (directory / "f.txt").write_text(target)
        start = time.perf_counter()
        side(directory, diff)
        best = min(best, time.perf_counter() - start)
    return best * 1e3


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--lines", type=int, nargs="+", default=[100_000, 1_000_000])
    args = parser.parse_args()
    for tool in ("patch", "git"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not on PATH")

    print("| lines | case | ours ms | GNU patch ms | ratio | git apply ms | ratio | empty child ms |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        for lines in args.lines:
            many_old, many_diff, many_new = make_case(lines, 200, 10)
            one_old, one_diff, one_new = make_case(lines, 1, lines - 100)
            cases = [
                ("200 hunks, near", many_old, many_diff, many_new),
                ("200 hunks, far", shifted(many_old), many_diff, shifted(many_new)),
                ("one hunk, far", shifted(one_old), one_diff, shifted(one_new)),
            ]
            for label, target, diff, want in cases:
                times = {}
                for name, side in SIDES.items():
                    directory = pathlib.Path(tmp) / name.replace(" ", "_")
                    directory.mkdir(exist_ok=True)
                    if name != "empty child":
                        (directory / "f.txt").write_text(target)
                        side(directory, diff)
                        if (directory / "f.txt").read_bytes() != want.encode():
                            sys.exit(f"{name} gave a different result for {label} at {lines} lines")
                    times[name] = best_ms(side, directory, target, diff, args.repeat)
                ours = times["ours"]
                print(f"| {lines:,} | {label} | {ours:.2f} | {times['GNU patch']:.2f} | "
                      f"{times['GNU patch'] / ours:.2f}x | {times['git apply']:.2f} | "
                      f"{times['git apply'] / ours:.2f}x | {times['empty child']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
