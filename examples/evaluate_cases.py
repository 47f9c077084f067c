"""Evaluate a small directory of cases and print the scorecard.

Builds two cases in a temporary directory (a Python one and a Rust one),
stands in for a coding run with each case's canned reply, runs the default
evaluators on each, and prints the table and every evaluator that failed.
rust_noop fails on purpose: its reply changes nothing, which shows how a
failing evaluator reads in the scorecard. Pass a directory of cases to evaluate
those instead (each case's workspace serves as both the run's result and its
baseline)."""
import pathlib
import sys
import tempfile

from sorv_agent import _sorv_agent as native

ev = native.eval

DIFF = "--- a/main.py\n+++ b/main.py\n@@ -1 +1,2 @@\n import os\n+import json\n"


def write_cases(root):
    py = root / "add_import"
    (py / "workspace").mkdir(parents=True)
    (py / "workspace" / "main.py").write_text("import os\n")
    (py / "python_surface.json").write_text('{"modules": []}')
    (py / "case.toml").write_text(
        'name = "add_import"\ndescription = "add an import"\nlanguage = "python"\n'
        'prompt = "Import json in main.py."\n'
        'evaluators = ["diff_nonempty", "diff_applies", "pattern_match", "python_imports"]\n'
        'expected_patterns = ["\\\\+import json", "import yaml"]\n'
        f"[mock_response]\ncontent = '''{DIFF}'''\n")
    rs = root / "rust_noop"
    (rs / "workspace").mkdir(parents=True)
    (rs / "case.toml").write_text(
        'name = "rust_noop"\ndescription = "nothing to do"\nlanguage = "rust"\nprompt = "Leave it."\n'
        'evaluators = ["diff_nonempty", "rust_compiles"]\n[mock_response]\ncontent = ""\n')


# The demonstration's case that fails by design, and why.
INTENDED = {"rust_noop": "its reply is empty and its workspace holds no Cargo.toml, to show a failing evaluator"}


def evaluate(cases_dir, intended=None):
    card = ev.Scorecard()
    failed = []
    for case in ev.TestCase.load_all(cases_dir):
        diff = case.mock_response.content
        reply = native.acp_worker.TaskReply(model_id="canned", content=diff, diff=diff, diff_applied=False)
        workspace = case.workspace_fixture()
        ctx = ev.EvalContext(case, workspace, workspace, reply)
        results = []
        for name in case.evaluators:
            cls = {
                "diff_nonempty": ev.DiffNonemptyEvaluator,
                "diff_applies": ev.DiffAppliesEvaluator,
                "rust_compiles": ev.RustCompilesEvaluator,
                "tests_pass": ev.TestsPassEvaluator,
                "pattern_match": ev.PatternMatchEvaluator,
            }.get(name)
            if cls is None:
                print(f"{case.name}: {name} has no Python class; skipped here")
                continue
            results.append(cls().evaluate(ctx))
        card.push(case.name, results)
        failed += [(case.name, r) for r in results if not r.passed]
    print(card.render_table(), end="")
    if card.all_passed():
        print("all passed")
        return
    print("not all passed:")
    for name, result in failed:
        print(f"  {name}: {result.evaluator} failed: {result.details}")
    for name, why in (intended or {}).items():
        print(f"{name} fails on purpose: {why}.")


if len(sys.argv) > 1:
    evaluate(pathlib.Path(sys.argv[1]))
else:
    with tempfile.TemporaryDirectory() as tmp:
        write_cases(pathlib.Path(tmp))
        evaluate(tmp, INTENDED)
