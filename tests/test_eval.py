"""The eval submodule: cases from real directories, records, the evaluators
run against real git and real child processes, and scorecards."""
import errno
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types

import pytest
from support import STARVING, FsPathOf, forking_meanwhile, hand_to_nobody, tree_state

CASE = """name = "fizz"
description = "d"
language = "rust"
prompt = "p"
evaluators = ["rust_compiles", "tests_pass"]
{extra}
[mock_response]
content = "c"
"""

DIFF = "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-old\n+new\n"


@pytest.fixture(scope="module")
def ev(native):
    return native.eval


def make_case(root, name="fizz", extra=""):
    d = pathlib.Path(root) / name
    (d / "workspace").mkdir(parents=True)
    (d / "case.toml").write_text(CASE.format(extra=extra))
    return d


@pytest.fixture(scope="module")
def acp(native):
    return native.acp_worker


@pytest.fixture
def reply(acp):
    # Through the wire form: the constructor has no raw emission and derives
    # `empty_diff` from the diff, while a worker's record carries both as sent.
    def make(diff="", empty_diff=False, raw_emission=None):
        fields = {"model_id": "m", "content": "", "diff": diff, "empty_diff": empty_diff, "diff_applied": False}
        if raw_emission is not None:
            fields["raw_emission"] = raw_emission
        return acp.TaskReply.from_json(json.dumps(fields))
    return make


def test_surface(native, ev):
    assert ev.__all__ == [
        "MockResponse", "TestCase", "EvalResult", "CaseScorecard", "Scorecard", "EvalContext",
        "DiffNonemptyEvaluator", "DiffAppliesEvaluator", "RustCompilesEvaluator", "TestsPassEvaluator",
        "PatternMatchEvaluator", "RunnerConfig", "default_evaluator_names", "evaluator_known"]
    assert "eval" in native.__all__
    for name in ev.__all__[:12]:
        assert getattr(ev, name).__module__ == "sorv_agent._sorv_agent.eval"
    for cls in ("DiffNonemptyEvaluator", "DiffAppliesEvaluator", "RustCompilesEvaluator", "TestsPassEvaluator",
                "PatternMatchEvaluator"):
        assert getattr(ev, cls).__doc__.endswith(f"Python wrapper for `{cls}`.")
    assert ev.TestCase.load_dir.__doc__ == "Load a test case from `dir/case.toml`."
    assert ev.EvalContext.__text_signature__ == "(case, workspace, baseline, reply)"
    with pytest.raises(TypeError):
        ev.TestCase()


def test_registry(ev):
    names = ["diff_nonempty", "diff_applies", "rust_compiles", "tests_pass", "pattern_match", "python_imports"]
    assert ev.default_evaluator_names() == names
    for name in names + ["output_matches"]:
        assert ev.evaluator_known(name)
    for name in ["Rust_compiles", "rust_compiles ", ""]:
        assert not ev.evaluator_known(name)
    with pytest.raises(TypeError, match="name"):
        ev.evaluator_known(1)


def test_cases_load_and_fail_with_their_messages(ev, tmp_path):
    d = make_case(tmp_path, extra='expected_output = "42"\nextra = [1, 2]')
    case = ev.TestCase.load_dir(d)
    assert (case.name, case.language, case.case_dir) == ("fizz", "rust", str(d))
    assert case.expected_output == "42"
    assert case.mock_response.content == "c"
    assert case.workspace_fixture() == str(d / "workspace")
    assert case.is_rust()
    assert repr(case) == "TestCase(name='fizz', language='rust', evaluators=[\"rust_compiles\", \"tests_pass\"])"
    evaluators = case.evaluators
    evaluators.append("x")
    assert case.evaluators == ["rust_compiles", "tests_pass"]
    with pytest.raises(AttributeError):
        case.name = "other"

    (tmp_path / "empty").mkdir()
    with pytest.raises(RuntimeError) as err:
        ev.TestCase.load_dir(tmp_path / "empty")
    assert str(err.value) == f"load_dir: missing case.toml in {tmp_path / 'empty'}"
    with pytest.raises(RuntimeError, match="^load_all: cases dir does not exist: "):
        ev.TestCase.load_all(tmp_path / "missing")
    with pytest.raises(TypeError):
        ev.TestCase.load_dir(b"/tmp")

    cases = tmp_path / "cases"
    for name in ["b", "a", "B"]:
        make_case(cases, name)
    assert [pathlib.Path(c.case_dir).name for c in ev.TestCase.load_all(cases)] == ["B", "a", "b"]
    assert ev.TestCase.default_cases_dir().endswith(os.sep + "cases")


# A path comes as a str or as a path object whose path is a str, never as
# bytes; a wrong type says what is accepted.
@pytest.mark.parametrize("call, message", [
    (lambda ev: ev.TestCase.load_dir(3), "argument 'dir': expected str or os.PathLike object, not int"),
    (lambda ev: ev.TestCase.load_all(b"/tmp"), "argument 'cases_dir': expected str or os.PathLike object, not bytes"),
    (lambda ev: ev.RunnerConfig(FsPathOf(b"/bin/worker")),
     "argument 'worker_bin': expected FsPathOf.__fspath__() to return str, not bytes"),
    (lambda ev: ev.RunnerConfig(None), "argument 'worker_bin': expected str or os.PathLike object, not NoneType"),
])
def test_path_type_errors_say_what_is_accepted(ev, call, message):
    with pytest.raises(TypeError) as caught:
        call(ev)
    assert str(caught.value) == message


def test_results_and_scorecards(ev):
    r = ev.EvalResult.pass_("diff_applies", "ok")
    assert repr(r) == "EvalResult(evaluator='diff_applies', passed=true, score=1.00)"
    assert (ev.EvalResult.fail("x", "d").passed, ev.EvalResult.fail("x", "d").score) == (False, 0.0)
    assert ev.EvalResult("e", True, 1, "d").score == 1.0
    for bad in [dict(passed=1), dict(score="1")]:
        args = dict(evaluator="e", passed=True, score=1.0, details="d") | bad
        with pytest.raises(TypeError):
            ev.EvalResult(**args)

    with pytest.raises(TypeError, match="argument 'results'"):
        ev.CaseScorecard("c", "not a list")
    empty = ev.CaseScorecard("c", ())
    assert (empty.all_passed(), empty.mean_score(), empty.results) == (False, 0.0, [])
    half = ev.CaseScorecard("c", [r, ev.EvalResult("p", True, 0.0, "")])
    assert half.mean_score() == 0.5 and half.all_passed()

    card = ev.Scorecard()
    assert card.cases == [] and card.render_table() == "(no cases)\n" and not card.all_passed()
    card.push("fizz", [r, ev.EvalResult("pattern_match", True, 0.125, "1/8")])
    card.push("fizz", [])
    assert card.cases == ["fizz", "fizz"]
    assert not card.all_passed()
    table = card.render_table()
    assert "| fizz" in table and "0.12 |" in table and "| ok " in table


def test_scorecard_push_refuses_reentry(ev):
    card = ev.Scorecard()
    seen = []

    class Results(list):
        def __len__(self):
            for call in (lambda: card.push("x", []), card.render_table):
                try:
                    call()
                except RuntimeError as e:
                    seen.append(str(e))
            return super().__len__()

    card.push("c", Results([ev.EvalResult.pass_("e", "")]))
    assert seen == ["Already borrowed", "Already mutably borrowed"]
    assert card.cases == ["c"]


def test_context_and_runner_config(ev, acp, reply, tmp_path):
    case = ev.TestCase.load_dir(make_case(tmp_path))
    given = reply("+a", raw_emission="FILE: a")
    ctx = ev.EvalContext(case, "ws", pathlib.Path("base"), given)
    assert (ctx.workspace, ctx.baseline) == ("ws", "base")
    assert ctx.case is not ctx.case and repr(ctx.case) == repr(case)
    # Each read is a new TaskReply holding the whole record, raw emission included.
    assert ctx.reply is not ctx.reply and type(ctx.reply) is acp.TaskReply
    assert ctx.reply.to_json() == given.to_json()

    look_alike = types.SimpleNamespace(diff="+a", empty_diff=False, raw_emission=None)
    for bad in ("not a reply", look_alike, None, given.to_json()):
        with pytest.raises(TypeError, match="argument 'reply'.*TaskReply"):
            ev.EvalContext(case, "ws", "base", bad)
    with pytest.raises(TypeError, match="case"):
        ev.EvalContext("x", "ws", "base", reply())

    config = ev.RunnerConfig("/bin/worker")
    assert (config.worker_bin, config.timeout_ms, config.coder_mode, config.model_override,
            config.mock_endpoint) == ("/bin/worker", 60000, False, None, None)
    assert config.with_model("m") is config and config.with_model("n").model_override == "n"
    assert config.with_timeout_ms(1500).timeout_ms == 1500 and config.with_timeout_ms(0).timeout_ms == 0
    assert config.with_coder_mode(True).with_mock_endpoint("http://127.0.0.1:1").mock_endpoint == "http://127.0.0.1:1"
    with pytest.raises(OverflowError):
        config.with_timeout_ms(-1)


def test_evaluators_on_real_trees(ev, reply, tmp_path):
    case = ev.TestCase.load_dir(make_case(tmp_path, extra='expected_patterns = ["new", "absent"]'))
    base = tmp_path / "base"
    base.mkdir()
    (base / "f.txt").write_text("old\n")
    rows = [
        (ev.DiffNonemptyEvaluator, reply(DIFF), True, f"captured {len(DIFF)} bytes of diff"),
        (ev.DiffNonemptyEvaluator, reply(DIFF, empty_diff=True), False,
         "captured diff is empty (worker produced no edits)"),
        (ev.DiffAppliesEvaluator, reply(DIFF), True, "git apply --check accepted the captured diff"),
        (ev.DiffAppliesEvaluator, reply("", raw_emission="```diff\n" + DIFF + "```"), True,
         "git apply --check accepted the raw emission"),
        (ev.DiffAppliesEvaluator, reply(""), False, "no diff to apply"),
        (ev.PatternMatchEvaluator, reply(DIFF), True, "1/2 patterns matched"),
        (ev.RustCompilesEvaluator, reply(DIFF), False, f"no Cargo.toml at {tmp_path / 'ws' / 'Cargo.toml'}"),
    ]
    for cls, rep, passed, details in rows:
        evaluator = cls()
        result = evaluator.evaluate(ev.EvalContext(case, tmp_path / "ws", base, rep))
        assert (result.evaluator, result.passed, result.details) == (evaluator.name(), passed, details)
    with pytest.raises(TypeError, match="ctx"):
        ev.DiffNonemptyEvaluator().evaluate("ctx")


# Plain git for the fixtures, without the sanitizer runtime the test command
# may preload into this interpreter.
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def git(where, *args):
    subprocess.run(["git", "-C", str(where), "-c", "user.name=t", "-c", "user.email=t@example.invalid", *args],
                   check=True, capture_output=True, env=PLAIN_ENV)


def git_in(base, diff):
    """What plain git gives in `base` for the evaluator's command."""
    return subprocess.run(["git", "apply", "--check", "--ignore-space-change"], cwd=base, input=diff.encode(),
                          capture_output=True, env=PLAIN_ENV)


def repository_with_f(where):
    """A repository holding f.txt with "old", committed."""
    where.mkdir(exist_ok=True)
    git(where, "init", "-q", "-b", "main")
    (where / "f.txt").write_text("old\n")
    git(where, "add", "f.txt")
    git(where, "commit", "-q", "-m", "c")


def linked_worktree(other, base):
    git(other, "worktree", "add", "-q", str(base))


def gitdir_file(other, base):
    base.mkdir()
    (base / "f.txt").write_text("old\n")
    (base / ".git").write_text(f"gitdir: {other / '.git'}\n")


def gitdir_link(other, base):
    base.mkdir()
    (base / "f.txt").write_text("old\n")
    (base / ".git").symlink_to(other / ".git")


def common_dir_elsewhere(other, base):
    # A .git directory of its own whose repository data lies in another one.
    (base / ".git").mkdir(parents=True)
    (base / "f.txt").write_text("old\n")
    (base / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    (base / ".git" / "commondir").write_text(f"{other / '.git'}\n")


# A baseline whose .git leads to another repository, as a linked worktree's
# or a submodule checkout's does: the check runs git only in its own copy, so
# that repository is left byte for byte as it was, and the verdict is the one
# the baseline's files give.
@pytest.mark.parametrize("make_baseline", [linked_worktree, gitdir_file, gitdir_link, common_dir_elsewhere])
def test_diff_applies_never_touches_the_repository_a_baseline_links_to(ev, reply, tmp_path, make_baseline):
    if not shutil.which("git"):
        pytest.skip("no git")
    case = ev.TestCase.load_dir(make_case(tmp_path / "case"))
    other = tmp_path / "other"
    repository_with_f(other)
    # A setting git init writes when it finds it missing.
    git(other, "config", "--unset", "core.filemode")
    base = tmp_path / "base"
    make_baseline(other, base)
    before = tree_state(other), tree_state(base)
    rejected = DIFF.replace("-old", "-other")
    for diff, passed, details in [
        (DIFF, True, "git apply --check accepted the captured diff"),
        (rejected, False, "git apply --check rejected the captured diff: error: patch failed: f.txt:1"),
    ]:
        result = ev.DiffAppliesEvaluator().evaluate(ev.EvalContext(case, tmp_path / "ws", base, reply(diff)))
        assert (result.passed, result.details.splitlines()[0]) == (passed, details)
        assert (tree_state(other), tree_state(base)) == before


def change(path, old="old\n", new="new\n"):
    """A diff of one file, its name quoted as git quotes one that is not ASCII."""
    raw = os.fsencode(path)
    plain = all(32 <= c < 127 and c not in b'"\\' for c in raw)
    quoted = "".join(chr(c) if 32 <= c < 127 and c not in b'"\\' else f"\\{c:03o}" for c in raw)
    a, b = (f"a/{path}", f"b/{path}") if plain else (f'"a/{quoted}"', f'"b/{quoted}"')

    def lines(text, sign):
        body = "".join(sign + line for line in text.splitlines(keepends=True))
        return body if text.endswith("\n") else body + "\n\\ No newline at end of file\n"
    return f"--- {a}\n+++ {b}\n@@ -1 +1 @@\n" + lines(old, "-") + lines(new, "+")


# A clone as git checks it out: its links stay links, with their own text,
# whether they name a directory of the clone (under a name listed before the
# directory's own or after it), a file of it, or lead out of it; its names
# are bytes, UTF-8 or not; a second name of a file (a hard link) is a file.
# The evaluator gives the verdict, and the words, that git apply --check gives
# in the clone itself.
def test_diff_applies_gives_the_verdict_git_gives_in_the_clone(ev, reply, tmp_path):
    if not shutil.which("git"):
        pytest.skip("no git")
    case = ev.TestCase.load_dir(make_case(tmp_path / "case"))
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "f.txt").write_text("old\n")
    origin = tmp_path / "origin"
    origin.mkdir()
    git(origin, "init", "-q", "-b", "main")
    latin1 = os.fsdecode(b"n\xff.txt")
    for name in ["f.txt", "zdir/f.txt", latin1, os.fsdecode(b"d\xfe/g.txt")]:
        (origin / name).parent.mkdir(exist_ok=True)
        (origin / name).write_text("old\n")
    for link, text in [("a", "zdir"), ("zz", "zdir"), ("same", "f.txt"), ("away", str(outside)),
                       ("up", "../outside")]:
        (origin / link).symlink_to(text)
    git(origin, "add", ".")
    git(origin, "commit", "-q", "-m", "c")
    git(tmp_path, "clone", "-q", str(origin), "base")
    base = tmp_path / "base"
    os.link(base / "f.txt", base / "hard.txt")
    assert (base / "a").is_symlink() and (base / "up" / "f.txt").is_file() and (base / latin1).is_file()
    # Each row: the diff, git's verdict, and whether git's words are ours too.
    rows = [
        (change("f.txt"), True, True),
        (change("zdir/f.txt"), True, True),
        (change("a/f.txt"), False, True),
        (change("zz/f.txt"), False, True),
        (change(latin1), True, True),
        (change(os.fsdecode(b"d\xfe/g.txt")), True, True),
        (change(latin1, old="other\n"), False, True),
        (change("hard.txt"), True, True),
        (change("same"), False, True),
        (change("same", old="f.txt", new="zdir/f.txt"), True, True),
        (change("away/f.txt"), False, True),
        # A relative link out of the clone leads nowhere from the copy, which
        # lies elsewhere: git refuses the change there too, for want of the file.
        (change("up/f.txt"), False, False),
    ]
    for diff, passed, same_words in rows:
        by_git = git_in(base, diff)
        assert (by_git.returncode == 0) == passed, (diff, by_git.stderr)
        result = ev.DiffAppliesEvaluator().evaluate(ev.EvalContext(case, tmp_path / "ws", base, reply(diff)))
        verdict = "accepted the captured diff" if passed else "rejected the captured diff: "
        expected = "git apply --check " + verdict
        if not passed and same_words:
            expected += by_git.stderr.decode(errors="replace").strip()
        assert (result.passed, result.details if same_words else result.details[:len(expected)]) == (passed, expected)


def crlf_file_edited(base):
    """A CRLF file git keeps with LF, whose diff is binary: the patch names
    the preimage by the hash of what git reads from the work tree."""
    (base / ".gitattributes").write_text("*.dat -diff\n")
    (base / "f.dat").write_bytes(b"a\r\nb\r\n")
    git(base, "add", "-A")
    git(base, "commit", "-q", "-m", "c")
    (base / "f.dat").write_bytes(b"a\r\nc\r\n")
    diff = subprocess.run(["git", "diff", "--binary"], cwd=base, check=True, capture_output=True,
                          env=PLAIN_ENV).stdout.decode()
    git(base, "checkout", "--", "f.dat")
    return diff


def whitespace_error(base):
    git(base, "config", "apply.whitespace", "error")
    return DIFF.replace("+new", "+new  ")


def autocrlf(base):
    git(base, "config", "core.autocrlf", "true")
    return crlf_file_edited(base)


def crlf_attributes(base):
    (base / ".git" / "info").mkdir(exist_ok=True)
    (base / ".git" / "info" / "attributes").write_text("# the clone's own\n* text eol=crlf\n")
    return crlf_file_edited(base)


def attributes_of_a_linked_worktree(base):
    # The baseline's .git is a file; info/attributes lies in the common directory.
    origin = base.parent / "origin"
    repository_with_f(origin)
    shutil.rmtree(base)
    git(origin, "worktree", "add", "-q", str(base))
    (origin / ".git" / "info").mkdir(exist_ok=True)
    (origin / ".git" / "info" / "attributes").write_text("* text eol=crlf\n")
    return crlf_file_edited(base)


def macro_set_then_unset(base):
    # The unset, read last, decides: git keeps the file as it is.
    (base / ".git" / "info").mkdir(exist_ok=True)
    (base / ".git" / "info" / "attributes").write_text("[attr]mac text eol=crlf\nf.dat mac\nf.dat -mac\n")
    return crlf_file_edited(base)


def macro_of_the_work_tree(base):
    # Defined by the work tree's own attributes, used by the clone's.
    diff = crlf_file_edited(base)
    with open(base / ".gitattributes", "a") as attributes:
        attributes.write("[attr]mac text eol=crlf\n")
    (base / ".git" / "info").mkdir(exist_ok=True)
    (base / ".git" / "info" / "attributes").write_text("f.dat mac\n")
    return diff


def binary_redefined(base):
    diff = crlf_file_edited(base)
    (base / ".git" / "info").mkdir(exist_ok=True)
    (base / ".git" / "info" / "attributes").write_text("[attr]binary text eol=crlf\nf.dat binary\n")
    return diff


def program(tmp_path, name):
    """A program that marks that it ran and passes its input through."""
    path = tmp_path / "programs" / name
    path.parent.mkdir(exist_ok=True)
    path.write_text(f"#!/bin/sh\ntouch '{tmp_path / 'marks'}/{name}'\n[ -f \"$1\" ] && exec cat \"$1\"\nexec cat\n")
    path.chmod(0o755)
    return str(path)


def drivers_everywhere(base):
    """A clone whose configuration and info/attributes name programs: a
    filter, diff and merge driver, hooks, fsmonitor, as settings, macros and
    attributes, on the file the diff changes."""
    tmp_path = base.parent
    for key, name in [("filter.evil.clean", "clean"), ("filter.evil.smudge", "smudge"),
                      ("filter.evil.process", "process"), ("filter.evil.required", None),
                      ("diff.evil.textconv", "textconv"), ("diff.evil.command", "extdiff"),
                      ("merge.evil.driver", "merge"), ("core.fsmonitor", "fsmonitor"),
                      ("core.hooksPath", None), ("core.pager", "pager"), ("core.autocrlf", None)]:
        value = {"filter.evil.required": "true", "core.hooksPath": str(tmp_path / "programs"),
                 "core.autocrlf": "input"}.get(key) or program(tmp_path, name)
        git(base, "config", key, value)
    program(tmp_path, "pre-applypatch")
    program(tmp_path, "post-index-change")
    (base / ".git" / "info").mkdir(exist_ok=True)
    (base / ".git" / "info" / "attributes").write_text(
        "[attr]evilmacro filter=evil diff=evil merge=evil text\n"
        "*.txt filter=evil diff=evil merge=evil working-tree-encoding=UTF-16 evilmacro\n"
        '"f.txt" binary\n')
    (base / "f.txt").write_text("same\n")
    return DIFF.replace("-old", "-same")


# Plain git in the clone would run those programs, and its verdict be theirs.
RUNS_PROGRAMS = {drivers_everywhere}


# The clone's own settings for git apply decide the verdict, as git gives it
# in the clone with the evaluator's command; none of them that names a
# program reaches the copy, and nothing they name is run: the verdict is then
# the one the files give.
@pytest.mark.parametrize("arm", [whitespace_error, autocrlf, crlf_attributes, attributes_of_a_linked_worktree,
                                 macro_set_then_unset, macro_of_the_work_tree, binary_redefined,
                                 drivers_everywhere])
def test_diff_applies_takes_the_clones_settings_for_git_apply(ev, reply, tmp_path, arm):
    if not shutil.which("git"):
        pytest.skip("no git")
    case = ev.TestCase.load_dir(make_case(tmp_path / "case"))
    (tmp_path / "marks").mkdir()
    base = tmp_path / "base"
    repository_with_f(base)
    diff = arm(base)
    result = ev.DiffAppliesEvaluator().evaluate(ev.EvalContext(case, tmp_path / "ws", base, reply(diff)))
    assert sorted(os.listdir(tmp_path / "marks")) == []
    if arm in RUNS_PROGRAMS:
        assert (result.passed, result.details) == (True, "git apply --check accepted the captured diff")
        return
    by_git = git_in(base, diff)
    assert result.passed == (by_git.returncode == 0), (result.details, by_git.stderr)
    if not result.passed:
        assert result.details == "git apply --check rejected the captured diff: " + by_git.stderr.decode().strip()


# A diff of a megabyte: more than a pipe holds, so git must read it whole.
LARGE_DIFF = "--- /dev/null\n+++ b/large.txt\n@@ -0,0 +1,65536 @@\n" + "+fifteen bytes.\n" * 65536


# A value git refuses, in a key the check carries to its copy or in one it
# does not, fails the check with git's own words, as it fails git in the
# clone, whatever the size of the diff.
def test_diff_applies_fails_where_git_cannot_read_the_clones_configuration(ev, reply, tmp_path):
    if not shutil.which("git"):
        pytest.skip("no git")
    case = ev.TestCase.load_dir(make_case(tmp_path / "case"))
    base = tmp_path / "base"
    repository_with_f(base)
    refused = [("core.abbrev", "banana"), ("core.quotepath", "banana"), ("core.compression", "99"),
               ("core.trustctime", "maybe"), ("core.precomposeunicode", "x"), ("core.protectNTFS", "x"),
               ("core.ignorecase", "nah")]
    for key, value in refused:
        git(base, "config", key, value)
        for diff in (DIFF, LARGE_DIFF):
            by_git = git_in(base, diff)
            assert by_git.returncode == 128, (key, by_git.stderr)
            result = ev.DiffAppliesEvaluator().evaluate(ev.EvalContext(case, tmp_path / "ws", base, reply(diff)))
            words = by_git.stderr.decode().strip()
            assert (result.passed, result.details) == (False, "clone settings: git apply failed: " + words), key
        git(base, "config", "--unset", key)
    result = ev.DiffAppliesEvaluator().evaluate(ev.EvalContext(case, tmp_path / "ws", base, reply(LARGE_DIFF)))
    assert (result.passed, result.details) == (True, "git apply --check accepted the captured diff")


# Evaluations in a process of their own, as a harness spreading cases over
# processes runs them: the evaluator, the case, the workspace and baseline,
# the diffs of the replies (JSON) and a lower descriptor limit, if any; prints
# each result's (passed, details).
EVALUATE_ALONE = """
import json, os, resource, sys
import sorv_agent._sorv_agent as native
os.environ.pop("LD_PRELOAD", None)
ev = native.eval
evaluator, case, workspace, baseline, diffs, descriptors = sys.argv[1:]
if descriptors:
    resource.setrlimit(resource.RLIMIT_NOFILE, (int(descriptors), resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
results = []
for diff in json.loads(diffs):
    wire = json.dumps({"model_id": "m", "content": "", "diff": diff, "empty_diff": False, "diff_applied": False})
    reply = native.acp_worker.TaskReply.from_json(wire)
    context = ev.EvalContext(ev.TestCase.load_dir(case), workspace, baseline, reply)
    result = getattr(ev, evaluator)().evaluate(context)
    results.append([result.passed, result.details])
print(json.dumps(results))
"""


def evaluating_alone(evaluator, case, workspace, baseline, diffs, descriptors="", env=None):
    """A process running `evaluator` on `diffs` by EVALUATE_ALONE."""
    return subprocess.Popen([sys.executable, "-c", EVALUATE_ALONE, evaluator, str(case), str(workspace),
                             str(baseline), json.dumps(diffs), str(descriptors)],
                            stdout=subprocess.PIPE, text=True, env=env)


# Processes sharing a temporary directory inside the clone each leave out
# the others' scratch directories, whatever state those are in: every
# verdict is git's in the clone, and nothing is left behind. Each process
# may hold only a few descriptors, so a copy walking into copies ends fast.
def test_processes_sharing_a_temporary_directory_in_the_clone(ev, tmp_path):
    if not shutil.which("git"):
        pytest.skip("no git")
    case = make_case(tmp_path / "case")
    base = tmp_path / "base"
    repository_with_f(base)
    (base / "tmp").mkdir()
    (base / "tmp" / "kept.txt").write_text("old\n")
    for i in range(24):
        (base / f"blob{i}.bin").write_bytes(bytes([i]) * (64 << 10))
    git(base, "add", "-A")
    git(base, "commit", "-q", "-m", "blobs")
    diffs = [DIFF, change("tmp/kept.txt"), DIFF.replace("-old", "-other")]
    verdicts = {diff: git_in(base, diff).returncode == 0 for diff in diffs}
    assert sorted(verdicts.values()) == [False, True, True]
    env = {**os.environ, "TMPDIR": str(base / "tmp")}
    orders = [(diffs[i:] + diffs[:i]) * 2 for i in range(4)]
    workers = [evaluating_alone("DiffAppliesEvaluator", case, base, base, order, descriptors=256, env=env)
               for order in orders]
    outputs = [w.communicate(timeout=300)[0] for w in workers]
    for order, output in zip(orders, outputs):
        for diff, (passed, details) in zip(order, json.loads(output)):
            assert passed == verdicts[diff], details
            assert details.startswith("git apply --check "), details
    assert os.listdir(base / "tmp") == ["kept.txt"]


def applying_context(ev, reply, root):
    """A context whose diff applies to its baseline, `root`/base."""
    case = ev.TestCase.load_dir(make_case(root))
    base = root / "base"
    base.mkdir()
    (base / "f.txt").write_text("old\n")
    return ev.EvalContext(case, root, base, reply(DIFF))


def test_evaluation_releases_the_interpreter_lock(ev, reply, tmp_path):
    # Another Python thread keeps running while git works for the evaluator.
    ctx = applying_context(ev, reply, tmp_path)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    t = threading.Thread(target=ticker)
    t.start()
    evaluator = ev.DiffAppliesEvaluator()
    spans = []
    for _ in range(3):
        start = time.monotonic()
        assert evaluator.evaluate(ctx).passed
        spans.append((start, time.monotonic()))
    stop.set()
    t.join()
    # Held, the lock would allow at most a tick or two at each call's edges.
    inside = sum(1 for a, b in spans for tick in ticks if a < tick < b)
    assert inside >= 10, (inside, spans)


def test_evaluations_from_many_threads_leave_no_process(ev, reply, tmp_path):
    # Runs started at once fork from this interpreter while its other threads
    # allocate; each fork briefly holds whatever the others had open, so each
    # run must still see its input and output close when its child's do.
    ctx = applying_context(ev, reply, tmp_path)
    stop = threading.Event()
    results = []

    def churn():
        while not stop.is_set():
            [str(i) * 50 for i in range(2000)]

    def evaluate():
        evaluator = ev.DiffAppliesEvaluator()
        results.extend(evaluator.evaluate(ctx).passed for _ in range(5))

    churners = [threading.Thread(target=churn) for _ in range(2)]
    workers = [threading.Thread(target=evaluate, daemon=True) for _ in range(4)]
    for t in churners + workers:
        t.start()
    for t in workers:
        t.join(timeout=60)
    stop.set()
    for t in churners:
        t.join()
    assert not any(t.is_alive() for t in workers)
    assert results == [True] * 20
    children = "".join(p.read_text() for p in pathlib.Path("/proc/self/task").glob("*/children"))
    assert children == ""


def test_diff_applies_while_the_caller_forks(ev, reply, tmp_path):
    # A caller that forks while runs go on hands its copies nothing that keeps
    # a run's output open: a correct diff applies every time.
    ctx = applying_context(ev, reply, tmp_path)
    evaluator = ev.DiffAppliesEvaluator()
    with forking_meanwhile():
        results = [evaluator.evaluate(ctx) for _ in range(30)]
    assert [(r.passed, r.details) for r in results if not r.passed] == []


# A process that may start no other process or thread, as on a machine whose
# process table is full, calls one way in (an evaluator, or capture_diff)
# and prints what came back, or what it raised; "unbound" where the limit
# does not bind its user (support.STARVING). What it reads lies in `root`,
# which nobody may read.
STARVED = STARVING + """
import json, logging, sys
import sorv_agent._sorv_agent as native
os.environ.pop("LD_PRELOAD", None)
call, root, diff = sys.argv[1:]
ev = native.eval
wire = {"model_id": "m", "content": "", "diff": diff, "empty_diff": False, "diff_applied": False}
reply = native.acp_worker.TaskReply.from_json(json.dumps(wire))
case = ev.TestCase.load_dir(os.path.join(root, "case"))
context = ev.EvalContext(case, os.path.join(root, "ws"), os.path.join(root, "base"), reply)
warnings = []
class Kept(logging.Handler):
    def emit(self, record):
        warnings.append([record.getMessage(), getattr(record, "error", None)])
logger = logging.getLogger("sorv_acp_worker::diff")
logger.addHandler(Kept())
logger.propagate = False
if not starve():
    out = "unbound"
else:
    try:
        if call == "capture_diff":
            out = [native.acp_worker.capture_diff(os.path.join(root, "ws")), warnings]
        else:
            result = getattr(ev, call)().evaluate(context)
            out = [result.passed, result.details]
    except BaseException as e:
        out = ["raised", type(e).__name__, str(e)]
room()
print(json.dumps(out))
"""

NO_THREAD = f"could not start a thread to read its output: {os.strerror(errno.EAGAIN)}"
OS_ERROR = f" (os error {errno.EAGAIN})"


def hardened_git():
    """The git the module's git runner takes: from the first absolute PATH entry that holds one."""
    for entry in os.environ.get("PATH", "").split(":"):
        candidate = os.path.join(entry, "git")
        if entry.startswith("/") and os.path.isfile(candidate) and os.stat(candidate).st_mode & 0o111:
            return candidate
    return None


# A machine out of processes or threads: each way in that runs a program
# fails as it does when that program cannot be started, saying what could
# not be; none raises, least of all the panic class, which an agent's
# `except Exception` lets through. The diff check leaves no scratch directory.
@pytest.mark.parametrize("call, needs_git, outcome", [
    ("DiffAppliesEvaluator", True,
     lambda git: [False, f"clone settings: could not start {git}: {NO_THREAD}{OS_ERROR}"]),
    ("RustCompilesEvaluator", False, lambda git: [False, f"invoke cargo: {NO_THREAD}{OS_ERROR}"]),
    ("TestsPassEvaluator", False, lambda git: [False, f"invoke cargo: {NO_THREAD}{OS_ERROR}"]),
    ("capture_diff", True, lambda git: ["", [["could not invoke git diff", f"could not start {git}: {NO_THREAD}"]]]),
])
def test_a_machine_out_of_threads_fails_each_run_as_a_start(native, call, needs_git, outcome):
    git = hardened_git()
    if needs_git and not git:
        pytest.skip("no git on PATH: without it the call fails before it starts anything")
    # Under /tmp, which every user may search: the test's own temporary
    # directory may lie where nobody may not.
    root = pathlib.Path(tempfile.mkdtemp(dir="/tmp", prefix="sorv-test-"))
    try:
        make_case(root, "case")
        (root / "base").mkdir()
        (root / "base" / "f.txt").write_text("old\n")
        (root / "ws" / "src").mkdir(parents=True)
        (root / "ws" / "Cargo.toml").write_text('[package]\nname = "tiny"\nversion = "0.1.0"\n')
        (root / "ws" / "src" / "lib.rs").write_text("#[test]\nfn t() {}\n")
        (root / "tmp").mkdir()
        hand_to_nobody(root)
        done = subprocess.run([sys.executable, "-c", STARVED, call, str(root), DIFF], capture_output=True,
                              text=True, timeout=120, cwd="/",
                              env={**os.environ, "TMPDIR": str(root / "tmp"),
                                   # Found from /, where a relative path would lead nowhere.
                                   "PYTHONPATH": str(pathlib.Path(native.__file__).resolve().parent.parent)})
        assert done.returncode == 0, done.stderr
        if json.loads(done.stdout) == "unbound":
            pytest.skip("the limit on processes does not bind this user (it has CAP_SYS_RESOURCE or CAP_SYS_ADMIN)")
        assert json.loads(done.stdout) == outcome(git)
        assert os.listdir(root / "tmp") == []
    finally:
        shutil.rmtree(root, ignore_errors=True)


# The crates below are built and tested by cargo, which scripts/setup-env.sh
# installs only where it runs as root; elsewhere these cases skip and say so.
def needs_cargo():
    if not shutil.which("cargo"):
        pytest.skip("cargo is not on PATH: this case runs cargo test")


# A crate whose test holds files named by its own id in the temporary
# directories, /tmp and /dev/shm, as tests name scratch files, locks and
# shared memory, and starts 20 workers that each hold directories named by
# theirs there for a second, logging their id in the workspace; an attempt
# that fails leaves its own files behind.
HOLD_TEST = r"""
#[test]
fn holds_files_named_by_its_ids() {
    let dirs = [std::env::temp_dir(), "/tmp".into(), "/dev/shm".into()];
    // With SORV_HOLD_SAME set, every run also takes one name that is the
    // same in all of them, as ids that met would give.
    let mut names = vec![format!("hold-{}", std::process::id())];
    names.extend(std::env::var("SORV_HOLD_SAME").ok().map(|same| format!("hold-same-{same}")));
    let mine: Vec<_> = dirs.iter().flat_map(|d| names.iter().map(move |n| d.join(n))).collect();
    for path in &mine {
        std::fs::OpenOptions::new().write(true).create_new(true).open(path).unwrap();
    }
    let worker = r#"for d in "$0" /tmp /dev/shm; do mkdir "$d/hold-$$" || exit 1; done; sleep 1
                    for d in "$0" /tmp /dev/shm; do rmdir "$d/hold-$$"; done; echo $$ >> hold.log"#;
    let workers: Vec<_> = (0..20)
        .map(|_| std::process::Command::new("sh").args(["-c", worker]).arg(&dirs[0]).spawn().unwrap())
        .collect();
    for mut w in workers {
        assert!(w.wait().unwrap().success(), "a worker could not hold its files");
    }
    assert!(std::env::var_os("SORV_HOLD_FAIL").is_none(), "this attempt fails, leaving its files");
    for path in &mine {
        std::fs::remove_file(path).unwrap();
    }
}
"""


@pytest.fixture(scope="module")
def holding_crates(tmp_path_factory):
    needs_cargo()
    built = tmp_path_factory.mktemp("holding") / "workspace"
    (built / "src").mkdir(parents=True)
    (built / "Cargo.toml").write_text('[package]\nname = "holding"\nversion = "0.1.0"\nedition = "2021"\n')
    (built / "src" / "lib.rs").write_text(HOLD_TEST)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(["cargo", "test", "--quiet", "--no-run", "--manifest-path", str(built / "Cargo.toml")],
                   env={**env, "CARGO_TARGET_DIR": str(built / "target")}, check=True, timeout=300)
    # Copies of a built crate, its target included, are as fresh as it is.
    crates = []
    for i in range(64):
        case = make_case(tmp_path_factory.mktemp(f"holding{i}"))
        shutil.copytree(built, case / "workspace", symlinks=True, dirs_exist_ok=True)
        crates.append((case, case / "workspace"))
    return crates


def ids_logged(crates):
    """The ids each crate's workers logged, a list per crate, the logs then removed."""
    logged = []
    for _, workspace in crates:
        log = workspace / "hold.log"
        logged.append(log.read_text().split() if log.exists() else [])
        log.unlink(missing_ok=True)
    return logged


# Evaluations at once, from threads or from processes of their own, never
# meet through the names their programs make from their ids, though in
# namespaces of their own those ids may repeat from run to run (they start
# at random; here every run also takes one name the same in all); and what
# an attempt that failed left in its temporary directories is gone with it.
@pytest.mark.parametrize("without_namespace", [False, True])
def test_runs_never_meet_through_names_made_from_their_ids(ev, reply, holding_crates, tmp_path, monkeypatch,
                                                           without_namespace):
    # An interpreter of its own needs what this one was started with to load the module.
    started_with = dict(os.environ)
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    if without_namespace:
        monkeypatch.setenv("SORV_NO_PID_NAMESPACE", "1")
    contained = not without_namespace and may_administer_namespaces()
    if contained:
        monkeypatch.setenv("SORV_HOLD_SAME", str(os.getpid()))
    passed = (True, "cargo test succeeded")

    def in_threads(crates):
        results = [None] * len(crates)

        def evaluate(i):
            case, workspace = crates[i]
            context = ev.EvalContext(ev.TestCase.load_dir(case), workspace, workspace, reply(DIFF))
            result = ev.TestsPassEvaluator().evaluate(context)
            results[i] = (result.passed, result.details)

        threads = [threading.Thread(target=evaluate, args=(i,), daemon=True) for i in range(len(crates))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=180)
        return results

    def in_processes(crates):
        env = {**os.environ, **{k: v for k, v in started_with.items() if k == "LD_PRELOAD"}}
        workers = [evaluating_alone("TestsPassEvaluator", case, workspace, workspace, [DIFF], env=env)
                   for case, workspace in crates]
        return [tuple(json.loads(w.communicate(timeout=180)[0])[0]) for w in workers]

    ids_logged(holding_crates)
    for at_once, count in ((in_threads, 2), (in_threads, 4), (in_processes, 2), (in_processes, 4),
                           (in_threads, 40), (in_processes, 64)):
        crates = holding_crates[:count]
        assert at_once(crates) == [passed] * count, (at_once.__name__, count)
        logged = ids_logged(crates)
        assert [len(ids) for ids in logged] == [20] * count
    assert os.listdir(tmp_path) == []

    case, workspace = holding_crates[0]
    context = ev.EvalContext(ev.TestCase.load_dir(case), workspace, workspace, reply(DIFF))
    monkeypatch.setenv("SORV_HOLD_FAIL", "1")
    assert not ev.TestsPassEvaluator().evaluate(context).passed
    left = os.listdir(tmp_path)
    if contained:
        assert left == []
    if without_namespace:
        assert len(left) == 1
    for name in left:
        for directory in (tmp_path, pathlib.Path("/tmp"), pathlib.Path("/dev/shm")):
            (directory / name).unlink(missing_ok=True)
    monkeypatch.delenv("SORV_HOLD_FAIL")
    result = ev.TestsPassEvaluator().evaluate(context)
    assert (result.passed, result.details) == passed
    ids_logged(holding_crates[:1])


# A crate whose test turns on the supervisor of its run: it starts a process
# in a session of its own, then stops or kills the topmost process of the run
# it can see, through that process's /proc entry: the one whose parent is this
# interpreter, or, inside a namespace of the run's own, its first process.
TURNING_TEST = r"""
use std::os::raw::{c_char, c_int, c_long, c_uint};

extern "C" {
    fn open(path: *const c_char, flags: c_int, ...) -> c_int;
    fn syscall(number: c_long, ...) -> c_long;
}

fn parent(process: &str) -> String {
    let stat = std::fs::read_to_string(format!("/proc/{}/stat", process)).unwrap();
    stat[stat.rfind(')').unwrap() + 2..].split(' ').nth(1).unwrap().to_string()
}

#[test]
fn turns_on_its_supervisor() {
    let var = |name: &str| std::env::var(name).unwrap();
    std::process::Command::new("setsid").args(["sleep", "30"]).env("SORV_TURNED", var("SORV_TURN_MARK"))
        .spawn().unwrap();
    let mut supervisor = "self".to_string();
    while parent(&supervisor) != var("SORV_TURN_CALLER") && parent(&supervisor) != "0" {
        supervisor = parent(&supervisor);
    }
    let contained = parent(&supervisor) == "0";
    std::fs::write(var("SORV_TURN_REPORT"), if contained { "namespace" } else { "plain" }).unwrap();
    let signal: c_int = if var("SORV_TURN") == "stop" { 19 } else { 9 };
    let entry = std::ffi::CString::new(format!("/proc/{}", supervisor)).unwrap();
    unsafe {
        let fd = open(entry.as_ptr(), 0o200000); // O_DIRECTORY
        assert!(fd >= 0);
        syscall(424, fd, signal, std::ptr::null::<u8>(), 0 as c_uint); // pidfd_send_signal
    }
    std::thread::sleep(std::time::Duration::from_millis(300));
}
"""


@pytest.fixture(scope="module")
def turning_crate(tmp_path_factory):
    needs_cargo()
    root = tmp_path_factory.mktemp("turning")
    case = make_case(root)
    workspace = case / "workspace"
    (workspace / "Cargo.toml").write_text('[package]\nname = "turning"\nversion = "0.1.0"\nedition = "2021"\n')
    (workspace / "src").mkdir()
    (workspace / "src" / "lib.rs").write_text(TURNING_TEST)
    return case, workspace


def may_administer_namespaces():
    status = pathlib.Path("/proc/self/status").read_text()
    effective = int(status.split("CapEff:\t")[1].split()[0], 16)
    return bool(effective >> 21 & 1)  # CAP_SYS_ADMIN


def processes_with(entry):
    found = []
    for environ in pathlib.Path("/proc").glob("[0-9]*/environ"):
        try:
            if entry in environ.read_bytes().split(b"\0"):
                found.append(int(environ.parent.name))
        except OSError:
            pass
    return found


# A test of a `cargo test` run that stops or kills the supervisor above it
# never leaves `evaluate` waiting, and never passes once it has reached the
# supervisor. In a namespace of its own the supervisor never gets the signal
# and the run ends as its test did; without one (forced here as on a system
# that refuses namespaces) the run is reported lost.
@pytest.mark.parametrize("turn", ["stop", "kill"])
@pytest.mark.parametrize("without_namespace", [False, True])
def test_a_test_that_turns_on_its_supervisor_never_passes(ev, reply, turning_crate, tmp_path, monkeypatch, turn,
                                                          without_namespace):
    case_dir, workspace = turning_crate
    mark = str(tmp_path)
    # In the workspace, which the run shares with this process.
    report = workspace / "report"
    report.unlink(missing_ok=True)
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    for name, value in [("SORV_TURN", turn), ("SORV_TURN_MARK", mark), ("SORV_TURN_REPORT", str(report)),
                        ("SORV_TURN_CALLER", os.readlink("/proc/self"))]:
        monkeypatch.setenv(name, value)
    if without_namespace:
        monkeypatch.setenv("SORV_NO_PID_NAMESPACE", "1")
    case = ev.TestCase.load_dir(case_dir)
    context = ev.EvalContext(case, workspace, workspace, reply(DIFF))
    result = ev.TestsPassEvaluator().evaluate(context)
    left = processes_with(b"SORV_TURNED=" + mark.encode())
    for pid in left:
        os.kill(pid, 9)
    contained = report.read_text() == "namespace"
    report.unlink()
    if without_namespace or may_administer_namespaces():
        assert contained == (not without_namespace)
    if contained:
        assert (result.passed, result.details) == (True, "cargo test succeeded")
        assert left == []
    else:
        assert not result.passed
        assert result.details.startswith("cargo test failed: ")
        assert result.details.endswith("[supervisor lost: the run's outcome is unknown]")
        # A stopped supervisor still holds what is below it; a killed one
        # leaves what moved to a session of its own out of reach.
        if turn == "stop":
            assert left == []


# A crate whose tests look themselves and a child up by id in /proc, as
# psutil or the procfs crate do: right under `cargo test`, and so right when
# judged, in a namespace of the run's own or without one.
PROC_TEST = r"""
fn comm(pid: u32) -> String {
    std::fs::read_to_string(format!("/proc/{}/comm", pid)).unwrap().trim_end().to_string()
}

#[test]
fn finds_itself() {
    let exe = std::env::current_exe().unwrap();
    let name: String = exe.file_name().unwrap().to_str().unwrap().chars().take(15).collect();
    assert_eq!(comm(std::process::id()), name);
}

#[test]
fn finds_its_child() {
    let mut child = std::process::Command::new("sleep").arg("2").spawn().unwrap();
    let mut seen = String::new();
    for _ in 0..200 {
        seen = comm(child.id());
        if seen == "sleep" {
            break;
        }
        std::thread::sleep(std::time::Duration::from_millis(10));
    }
    child.kill().unwrap();
    child.wait().unwrap();
    assert_eq!(seen, "sleep");
}
"""


@pytest.mark.parametrize("without_namespace", [False, True])
def test_a_test_that_reads_proc_by_id_passes(ev, reply, tmp_path, monkeypatch, without_namespace):
    needs_cargo()
    case = make_case(tmp_path)
    workspace = case / "workspace"
    (workspace / "Cargo.toml").write_text('[package]\nname = "by_id"\nversion = "0.1.0"\nedition = "2021"\n')
    (workspace / "src").mkdir()
    (workspace / "src" / "lib.rs").write_text(PROC_TEST)
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    if without_namespace:
        monkeypatch.setenv("SORV_NO_PID_NAMESPACE", "1")
    context = ev.EvalContext(ev.TestCase.load_dir(case), workspace, workspace, reply(DIFF))
    result = ev.TestsPassEvaluator().evaluate(context)
    assert (result.passed, result.details) == (True, "cargo test succeeded")


def write_crate(directory, name, body, dependencies=""):
    (directory / "src").mkdir(parents=True, exist_ok=True)
    (directory / "Cargo.toml").write_text(f'[package]\nname = "{name}"\nversion = "0.1.0"\nedition = "2021"\n'
                                          f"[dependencies]\n{dependencies}")
    (directory / "src" / "lib.rs").write_text(body)


# What a crate reaches in the caller's temporary directories, outside its
# workspace: each makes it there in `root` (in /tmp), sets what the caller's
# environment must say in `env`, and gives the crate's dependencies and test.
def path_dependency_elsewhere(root, env):
    write_crate(root / "deplib", "deplib", "pub fn answer() -> u32 { 42 }\n")
    return (f'deplib = {{ path = "{root / "deplib"}" }}\n',
            "#[test]\nfn t() { assert_eq!(deplib::answer(), 42); }\n")


def file_read_by_its_name(root, env):
    (root / "data").mkdir()
    (root / "data" / "x.csv").write_text("a,b\n")
    return "", f'#[test]\nfn t() {{ assert_eq!(std::fs::read_to_string("{root}/data/x.csv").unwrap(), "a,b\\n"); }}\n'


def fixture_in_tmpdir(root, env):
    (root / "tmpdir").mkdir()
    (root / "tmpdir" / "fixture").write_text("f")
    env["TMPDIR"] = str(root / "tmpdir")
    return "", ("#[test]\nfn t() {\n"
                '    assert_eq!(std::fs::read_to_string(std::env::temp_dir().join("fixture")).unwrap(), "f");\n}\n')


def toolchain_in_tmp(root, env):
    # Its programs find their parts beside their own directory, as rustc finds ../lib.
    bin_dir, lib_dir = root / "toolchain" / "bin", root / "toolchain" / "lib"
    bin_dir.mkdir(parents=True)
    lib_dir.mkdir()
    (lib_dir / "env.sh").write_text("")
    cargo = bin_dir / "cargo"
    cargo.write_text(f'#!/bin/sh\n. "$(dirname "$0")/../lib/env.sh" || exit 1\nexec {shutil.which("cargo")} "$@"\n')
    cargo.chmod(0o755)
    env["PATH"] = f"{bin_dir}:{os.environ['PATH']}"
    return "", "#[test]\nfn t() {}\n"


def target_dir_in_tmp(root, env):
    return "", "#[test]\nfn t() {}\n"


# A run reaches everything its caller reaches in /tmp, at the same path, in a
# namespace of its own as without one, from a caller whose working directory
# is /, where nothing in /tmp is bound back for it.
@pytest.mark.parametrize("without_namespace", [False, True])
@pytest.mark.parametrize("reached", [path_dependency_elsewhere, file_read_by_its_name, fixture_in_tmpdir,
                                     toolchain_in_tmp, target_dir_in_tmp], ids=lambda f: f.__name__)
def test_a_crate_reaches_what_the_caller_has_in_tmp(ev, reply, request, monkeypatch, reached, without_namespace):
    needs_cargo()
    root = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    request.addfinalizer(lambda: shutil.rmtree(root, ignore_errors=True))
    case = make_case(root)
    workspace = case / "workspace"
    env = {}
    dependencies, test = reached(root, env)
    write_crate(workspace, "reaching", test, dependencies)
    monkeypatch.delenv("LD_PRELOAD", raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    if without_namespace:
        monkeypatch.setenv("SORV_NO_PID_NAMESPACE", "1")
    monkeypatch.chdir("/")
    context = ev.EvalContext(ev.TestCase.load_dir(case), workspace, workspace, reply(DIFF))
    result = ev.TestsPassEvaluator().evaluate(context)
    assert (result.passed, result.details) == (True, "cargo test succeeded")


# ---------------------------------------------------------------------------
# The example


def test_example_names_the_case_that_fails_and_why(native, tmp_path):
    # Its demonstration fails one case by design; the output must say which
    # evaluators failed and that the failure is intended, so it does not read
    # as a broken install.
    example = pathlib.Path(__file__).resolve().parent.parent / "examples" / "evaluate_cases.py"
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(native.__file__).resolve().parent.parent), TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, str(example)], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    rows = [line.split("|")[1:4] for line in done.stdout.splitlines() if line.startswith("| ") and "---" not in line]
    assert [[cell.strip() for cell in row] for row in rows[1:]] == [
        ["add_import", "diff_nonempty", "ok"],
        ["add_import", "diff_applies", "ok"],
        ["add_import", "pattern_match", "ok"],
        ["rust_noop", "diff_nonempty", "FAIL"],
        ["rust_noop", "rust_compiles", "FAIL"],
    ]
    tail = done.stdout.split("not all passed:\n", 1)[1].splitlines()
    assert tail[0] == "  rust_noop: diff_nonempty failed: captured diff is empty (worker produced no edits)"
    assert tail[1].startswith("  rust_noop: rust_compiles failed: no Cargo.toml at ")
    assert tail[2].startswith("rust_noop fails on purpose: ")
    assert len(tail) == 3
