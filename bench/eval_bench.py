"""The two calls that run git in child processes for a run's result,
`acp_worker.capture_diff` and `eval.DiffAppliesEvaluator().evaluate`, timed
per call and as a batch of many at once, for this build's module and,
beside it, the module of another build.

  per call   --calls (100) calls one after another on one thread, each timed
             around the call: seconds per call
  batch      --batch (256) calls at once from as many threads of one process
             (the calls release the interpreter lock), released together by a
             barrier: the wall time from the release until the last thread
             has its result, --batches (2) batches per round

Each is timed for `capture_diff` over a small repository with one committed
file changed in the work tree, and for `DiffAppliesEvaluator().evaluate` over
a case whose one-file diff applies to its baseline directory. The fixtures
are made once, in the system's temporary directory, and both sides read the
same ones.

--baseline DIR (or $SORV_BENCH_BASELINE) names a build's python/ directory
whose module is measured beside this one. Both modules are
`sorv_agent._sorv_agent`, so each side runs in child processes of its own
(this script with that build's python/ directory alone on PYTHONPATH; the
child reports which module it loaded), started and timed the same way. Each
child is ended after --timeout (600) seconds.

Before anything is timed, a child of each side gives the diff it captured
(which must equal plain `git diff` of the repository, run by this script),
and the evaluator's verdict, score and details for the diff that applies and
for one that does not; the two sides must give the same. Every timed call's
result, in sequence and in the batches, is compared with what the checks
gave; a child with a wrong result ends the run before any figure is printed.
--rounds (3) rounds, one child per side each, the sides alternating which
goes first; the ratio is ours over the baseline's median within a round.
Without --baseline only this build is measured.

Usage: `bash scripts/bench eval [--baseline DIR --baseline-label NAME]
[options]`, or, with a build's python/ directory at hand,

    PYTHONPATH=build/bench/python .venv/bin/python bench/eval_bench.py
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from _timing import add_baseline_options, machine_state

CASE = """name = "bench"
description = "d"
language = "rust"
prompt = "p"
evaluators = ["diff_applies"]

[mock_response]
content = "c"
"""

APPLIES = "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-old\n+new\n"
REJECTED = APPLIES.replace("-old", "-other")
# git as the tests run it: without a preloaded library of the caller's.
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def git(where: pathlib.Path, *args: str) -> str:
    return subprocess.run(["git", "-C", str(where), "-c", "user.name=b", "-c", "user.email=b@example.invalid", *args],
                          check=True, capture_output=True, text=True, env=PLAIN_ENV, timeout=60).stdout


def make_fixtures(root: pathlib.Path) -> dict[str, str]:
    """A repository with one committed file changed in its work tree; a case
    directory and a baseline directory holding the file the diff changes."""
    repo = root / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    (repo / "a.txt").write_text("".join(f"line {i}\n" for i in range(40)))
    (repo / "b.txt").write_text("untouched\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "c")
    (repo / "a.txt").write_text("".join(f"line {i}\n" if i != 20 else "changed\n" for i in range(40)))
    case = root / "case" / "bench"
    (case / "workspace").mkdir(parents=True)
    (case / "case.toml").write_text(CASE)
    base = root / "base"
    base.mkdir()
    (base / "f.txt").write_text("old\n")
    return {"repo": str(repo), "case": str(case), "workspace": str(root), "base": str(base),
            "plain_diff": git(repo, "diff", "--no-color", "--no-ext-diff", "--no-textconv")}


# ---------------------------------------------------------------------------
# One side, in a child of its own


def side(fixtures: dict[str, str], calls: int, batch: int, batches: int, expected: dict | None) -> dict:
    from sorv_agent import _sorv_agent
    from sorv_agent._sorv_agent import acp_worker, eval as ev

    def reply(diff: str):
        return acp_worker.TaskReply.from_json(json.dumps(
            {"model_id": "m", "content": "", "diff": diff, "empty_diff": False, "diff_applied": False}))

    case = ev.TestCase.load_dir(fixtures["case"])
    applying = ev.EvalContext(case, fixtures["workspace"], fixtures["base"], reply(APPLIES))
    rejected = ev.EvalContext(case, fixtures["workspace"], fixtures["base"], reply(REJECTED))
    repo = fixtures["repo"]

    def capture() -> str:
        return acp_worker.capture_diff(repo)

    def evaluate(ctx=applying) -> list:
        r = ev.DiffAppliesEvaluator().evaluate(ctx)
        return [r.evaluator, r.passed, r.score, r.details]

    result: dict = {"module": _sorv_agent.__file__}
    if expected is None:
        result["diff"] = capture()
        result["applies"] = evaluate()
        result["rejected"] = evaluate(rejected)
        return result

    wrong: list[str] = []

    def check(what: str, got, want) -> None:
        if got != want and len(wrong) < 3:
            wrong.append(f"{what}: {str(got)[:200]!r}")

    sequence = {"capture_diff": (capture, expected["diff"]), "diff_applies": (evaluate, expected["applies"])}
    for name, (call, want) in sequence.items():
        check(name, call(), want)  # untimed: what a first call sets up
        seconds = []
        for _ in range(calls):
            start = time.perf_counter()
            got = call()
            seconds.append(time.perf_counter() - start)
            check(name, got, want)
        result[name] = seconds
    for name, (call, want) in sequence.items():
        walls = []
        for _ in range(batches):
            results: list = [None] * batch
            gate = threading.Barrier(batch + 1)

            def run(i: int) -> None:
                gate.wait()
                try:
                    results[i] = call()
                except Exception as err:  # counted as a wrong result below
                    results[i] = f"{type(err).__name__}: {err}"

            threads = [threading.Thread(target=run, args=(i,)) for i in range(batch)]
            for t in threads:
                t.start()
            gate.wait()
            start = time.perf_counter()
            for t in threads:
                t.join()
            walls.append(time.perf_counter() - start)
            for got in results:
                check(f"{name} in a batch", got, want)
        result[name + "_batch"] = walls
    result["wrong"] = wrong
    return result


def run_side(python_dir: str, fixtures: dict, args, expected: dict | None) -> dict:
    """One child of a side: this script with `python_dir` as the only
    directory on PYTHONPATH, so that it imports that build's module."""
    env = dict(os.environ, PYTHONPATH=python_dir)
    request = json.dumps({"fixtures": fixtures, "calls": args.calls, "batch": args.batch, "batches": args.batches,
                          "expected": expected})
    done = subprocess.run([sys.executable, __file__, "--side"], input=request, env=env, stdout=subprocess.PIPE,
                          text=True, timeout=args.timeout)
    if done.returncode != 0:
        raise SystemExit(f"the child for {python_dir} exited with status {done.returncode}")
    result = json.loads(done.stdout.splitlines()[-1])
    if not str(pathlib.Path(result["module"]).resolve()).startswith(str(pathlib.Path(python_dir).resolve())):
        raise SystemExit(f"the child for {python_dir} loaded {result['module']}")
    return result


# ---------------------------------------------------------------------------
# The parent


def span(values: list[float], scale: float = 1.0, digits: int = 2) -> str:
    return f"{min(values) * scale:.{digits}f}-{max(values) * scale:.{digits}f}"


def main() -> None:
    if sys.argv[1:2] == ["--side"]:
        request = json.loads(sys.stdin.read())
        print(json.dumps(side(request["fixtures"], request["calls"], request["batch"], request["batches"],
                              request["expected"])), flush=True)
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100, help="calls of each kind timed one after another")
    parser.add_argument("--batch", type=int, default=256, help="calls of each kind at once, one thread each")
    parser.add_argument("--batches", type=int, default=2, help="batches of each kind per round")
    parser.add_argument("--rounds", type=int, default=3, help="rounds, one child per side each")
    parser.add_argument("--timeout", type=float, default=600, help="seconds a child may run")
    add_baseline_options(parser)
    args = parser.parse_args()
    if not shutil.which("git"):
        sys.exit("no git on PATH")
    try:
        from sorv_agent import _sorv_agent
    except ImportError as err:  # a usage error, not a result
        sys.exit(f"cannot import sorv_agent._sorv_agent ({err}); set PYTHONPATH to a build's python/ directory")

    sides = [("ours", str(pathlib.Path(_sorv_agent.__file__).resolve().parent.parent))]
    if args.baseline:
        sides.append((args.baseline_label, args.baseline))
    else:
        print("(no --baseline DIR: this build alone)")
    print(machine_state())
    with tempfile.TemporaryDirectory(prefix="eval-bench-") as root:
        fixtures = make_fixtures(pathlib.Path(root))
        plain_diff = fixtures.pop("plain_diff")
        # Both sides give the same results before anything is timed, and the
        # diff is the one plain git gives.
        checks = {name: run_side(python_dir, fixtures, args, None) for name, python_dir in sides}
        first = checks[sides[0][0]]
        for name, check in checks.items():
            print(f"{name:<10} module {check['module']}")
            if check["diff"] != plain_diff:
                sys.exit(f"{name}: capture_diff gave {check['diff'][:200]!r}, plain git diff {plain_diff[:200]!r}")
            if not check["applies"][1] or check["rejected"][1]:
                sys.exit(f"{name}: verdicts {check['applies']} and {check['rejected']}")
            for key in ("diff", "applies", "rejected"):
                if check[key] != first[key]:
                    sys.exit(f"{name} and {sides[0][0]} differ in {key}: {check[key]!r} against {first[key]!r}")
        print(f"checked: the same diff ({len(plain_diff)} bytes, as plain git diff) and verdicts "
              f"({first['applies'][3]!r}; {first['rejected'][3].splitlines()[0]!r}) on every side")
        expected = {"diff": first["diff"], "applies": first["applies"]}

        kinds = ["capture_diff", "diff_applies"]
        per_call = {(name, kind): [] for name, _ in sides for kind in kinds}
        batch = {(name, kind): [] for name, _ in sides for kind in kinds}
        ratios = {kind: [] for kind in kinds}
        batch_ratios = {kind: [] for kind in kinds}
        print(f"\n{args.rounds} rounds; per side and round: {args.calls} calls of each kind one after another, "
              f"then {args.batches} batches of {args.batch} at once from {args.batch} threads")
        head = f"{'round':<6} {'kind':<13} " + " ".join(f"{name + ' median ms':>17} {name + ' batch s':>15}"
                                                         for name, _ in sides)
        if len(sides) > 1:
            head += f" {'ratio':>6} {'batch ratio':>12}"
        print(head)
        for round_ in range(args.rounds):
            order = sides if round_ % 2 == 0 else sides[::-1]
            results = {}
            for name, python_dir in order:
                r = run_side(python_dir, fixtures, args, expected)
                if r["wrong"]:
                    sys.exit(f"{name} gave wrong results in round {round_ + 1}: {r['wrong']}")
                results[name] = r
            for kind in kinds:
                line = f"{round_ + 1:<6} {kind:<13} "
                medians, walls = {}, {}
                for name, _ in sides:
                    per_call[name, kind] += results[name][kind]
                    batch[name, kind] += results[name][kind + "_batch"]
                    medians[name] = statistics.median(results[name][kind])
                    walls[name] = statistics.median(results[name][kind + "_batch"])
                    line += f"{medians[name] * 1e3:>17.2f} {walls[name]:>15.2f} "
                if len(sides) > 1:
                    ours, other = sides[0][0], sides[1][0]
                    ratios[kind].append(medians[ours] / medians[other])
                    batch_ratios[kind].append(walls[ours] / walls[other])
                    line += f"{ratios[kind][-1]:>6.2f} {batch_ratios[kind][-1]:>12.2f}"
                print(line.rstrip())
            sys.stdout.flush()
        print()
        for kind in kinds:
            for name, _ in sides:
                s = per_call[name, kind]
                print(f"{kind:<13} {name:<10} per call {span(s, 1e3)} ms (median {statistics.median(s) * 1e3:.2f}), "
                      f"batch of {args.batch} {span(batch[name, kind])} s")
            if len(sides) > 1:
                print(f"{kind:<13} ratio of the round medians {span(ratios[kind])}, "
                      f"of the batch walls {span(batch_ratios[kind])}")


if __name__ == "__main__":
    main()
