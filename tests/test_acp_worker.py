"""The acp_worker submodule: the session and reply records, the reply's
JSON form, and diff capture against real git repositories."""
import json
import logging
import os
import pathlib
import shutil
import subprocess
import threading
import time

import pytest
from support import forking_meanwhile

MINIMAL = '{"model_id":"m","content":"","diff":"","empty_diff":true,"diff_applied":false}'


@pytest.fixture(scope="module")
def acp(native):
    return native.acp_worker


def test_names_and_docs(native, acp):
    assert acp.__all__ == ["Session", "TaskReply", "is_empty_diff", "capture_diff"]
    assert native.__all__.index("acp_worker") == len(native.__all__) - 1 - ("mcp" in native.__all__)
    for cls in (acp.Session, acp.TaskReply):
        assert cls.__module__ == "sorv_agent._sorv_agent.acp_worker"
    assert acp.Session.__text_signature__ == "(workspace_path, coder_enabled=False, model_override=None)"
    assert acp.Session.__doc__ == "Per-session ACP state."
    assert acp.TaskReply.__text_signature__ == "(model_id, content, diff, diff_applied, emission_shape=None)"
    assert acp.TaskReply.__doc__ == (
        "One ACP `prompt` reply. `model_id` is mandatory \u2014 the constructor\nraises if it's empty.")
    assert acp.TaskReply.to_json.__doc__ == "Serialize to a JSON string (the ACP wire format)."
    assert acp.TaskReply.from_json.__text_signature__ == "($cls, s)"
    assert acp.capture_diff.__doc__ == (
        "Capture `git diff --no-color` at `workspace`. Mirrors what the ACP\nworker does post-turn.")
    assert acp.is_empty_diff.__doc__ == "True if `diff` is empty per the worker's definition."


# ---------------------------------------------------------------------------
# Session


def test_session(acp, tmp_path):
    s = acp.Session("/w")
    assert (s.workspace_path, s.coder_enabled, s.model_override) == ("/w", False, None)
    assert repr(s) == "Session(workspace_path='/w', coder_enabled=false, model_override=None)"
    s = acp.Session(workspace_path=pathlib.Path("/x"), coder_enabled=True, model_override='q"\n\u0301é')
    assert repr(s) == 'Session(workspace_path=\'/x\', coder_enabled=true, model_override=Some("q\\"\\n\\u{301}é"))'
    with pytest.raises(AttributeError):
        s.coder_enabled = False
    for kwargs, name in [({"workspace_path": 1}, "workspace_path"),
                         ({"workspace_path": "/w", "coder_enabled": 1}, "coder_enabled"),
                         ({"workspace_path": "/w", "model_override": 2}, "model_override")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            acp.Session(**kwargs)


# ---------------------------------------------------------------------------
# TaskReply


def test_task_reply_construction(acp):
    r = acp.TaskReply("m", "c", "", False)
    assert (r.model_id, r.content, r.diff, r.empty_diff, r.diff_applied, r.emission_shape) == (
        "m", "c", "", True, False, None)
    assert repr(r) == "TaskReply(model_id='m', empty_diff=true, diff_applied=false, emission_shape=None)"
    r = acp.TaskReply("m", "c", "x", True, emission_shape="prose")
    assert r.empty_diff is False
    assert repr(r) == 'TaskReply(model_id=\'m\', empty_diff=false, diff_applied=true, emission_shape=Some("prose"))'
    assert acp.TaskReply("m", "", "  \n", False).empty_diff is True
    assert not hasattr(r, "metrics") and not hasattr(r, "raw_emission")


@pytest.mark.parametrize("args, error, message", [
    (("", "c", "", False), RuntimeError, "TaskReply.model_id is mandatory and must not be empty"),
    (("", 1, "", False), TypeError, "argument 'content'"),
    (("m", "c", "", 1), TypeError, "argument 'diff_applied'"),
    (("m", "c", "", False, 3), TypeError, "argument 'emission_shape'"),
    (("m", "c"), TypeError, "diff"),
])
def test_task_reply_refusals(acp, args, error, message):
    with pytest.raises(error) as info:
        acp.TaskReply(*args)
    if error is RuntimeError:
        assert info.value.args == (message,)
    else:
        assert message in str(info.value)


def test_json_round_trip(acp):
    r = acp.TaskReply("m", "", "", False)
    assert r.to_json() == MINIMAL
    back = acp.TaskReply.from_json(r.to_json())
    attrs = ("model_id", "content", "diff", "empty_diff", "diff_applied", "emission_shape")
    assert [getattr(back, a) for a in attrs] == [getattr(r, a) for a in attrs]
    assert "raw_emission" not in acp.TaskReply("m", "c", "d", True, "prose").to_json()

    full = json.dumps({"model_id": "m", "content": "c", "diff": "d", "empty_diff": True, "diff_applied": False,
                       "raw_emission": "FILE: a", "metrics": {"elapsed_ms": 1, "cost_usd": 3, "model_id": "x",
                                                              "endpoint": "e", "end_reason": {"failed": None}}})
    text = acp.TaskReply.from_json(full).to_json()
    assert text == ('{"model_id":"m","content":"c","diff":"d","empty_diff":true,"diff_applied":false,'
                    '"raw_emission":"FILE: a","metrics":{"elapsed_ms":1,"cost_usd":3.0,"model_id":"x",'
                    '"endpoint":"e","end_reason":"failed"}}')
    # Taken as decoded: no model id check, no recomputed empty_diff.
    odd = acp.TaskReply.from_json('{"model_id":"","content":"","diff":"x","empty_diff":true,"diff_applied":false}')
    assert (odd.model_id, odd.empty_diff) == ("", True)


@pytest.mark.parametrize("text, message", [
    ("{}", "decode: missing field `model_id` at line 1 column 2"),
    ('["m","c","d",true]', "decode: invalid length 4, expected struct TaskReply with 8 elements at line 1 column 18"),
    ('{"diff":"a","diff":"b"}', "decode: duplicate field `diff` at line 1 column 18"),
])
def test_from_json_refusals(acp, text, message):
    with pytest.raises(RuntimeError) as info:
        acp.TaskReply.from_json(text)
    assert info.value.args == (message,)
    with pytest.raises(TypeError, match="argument 's'"):
        acp.TaskReply.from_json(b"{}")


# ---------------------------------------------------------------------------
# Diffs


@pytest.mark.parametrize("diff, empty", [
    ("", True), ("\n", True), (" \t\u3000", True), ("a", False), ("\n\n--- a\n+++ b\n", False),
])
def test_is_empty_diff(acp, diff, empty):
    assert acp.is_empty_diff(diff) is empty


# Plain git for the fixtures, without the sanitizer runtime the test command
# may preload into this interpreter.
PLAIN_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def git(repo, *args, check=True):
    subprocess.run(["git", "-C", str(repo), *args], check=check, capture_output=True, env=PLAIN_ENV)


@pytest.fixture
def repo(tmp_path):
    if not shutil.which("git"):
        pytest.skip("no git")
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q")
    git(repo, "config", "user.name", "t")
    git(repo, "config", "user.email", "t@example.invalid")
    (repo / "a.txt").write_text("one\n")
    (repo / "latin.txt").write_text("plain\n")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "c")
    return repo


def diff_records(caplog):
    return [(r.levelno, r.getMessage(), getattr(r, "error", None), getattr(r, "stderr", None))
            for r in caplog.records if r.name == "sorv_acp_worker::diff"]


def test_capture_diff(acp, repo, caplog):
    caplog.set_level(logging.WARNING, logger="sorv_acp_worker::diff")
    assert acp.capture_diff(repo) == ""
    (repo / "a.txt").write_text("two\n")
    (repo / "latin.txt").write_bytes(b"caf\xe9\n")
    (repo / "untracked.txt").write_text("new\n")
    diff = acp.capture_diff(str(repo))
    assert diff.startswith("diff --git a/a.txt b/a.txt\n") and "-one\n+two\n" in diff
    assert "+caf\ufffd\n" in diff and "untracked" not in diff
    assert diff_records(caplog) == []


# A caller that forks while captures run hands its copies nothing that keeps
# a capture's output open: every capture gets the whole diff.
def test_capture_diff_is_whole_while_the_caller_forks(acp, repo):
    (repo / "a.txt").write_text("two\n")
    whole = acp.capture_diff(repo)
    assert "-one\n+two\n" in whole
    with forking_meanwhile():
        diffs = [acp.capture_diff(repo) for _ in range(40)]
    assert diffs == [whole] * 40


def test_capture_diff_failures_warn_and_give_empty_text(acp, tmp_path, caplog):
    if not shutil.which("git"):
        pytest.skip("no git")
    caplog.set_level(logging.WARNING, logger="sorv_acp_worker::diff")
    plain = tmp_path / "plain"
    plain.mkdir()
    assert acp.capture_diff(plain) == ""
    [(level, message, error, stderr)] = diff_records(caplog)
    assert (level, message, error) == (logging.WARNING, "git diff returned non-zero status", None)
    assert "Not a git repository" in stderr
    caplog.clear()
    assert acp.capture_diff(tmp_path / "absent") == ""
    [(level, message, error, stderr)] = diff_records(caplog)
    assert (level, message, stderr) == (logging.WARNING, "could not invoke git diff", None)
    assert error


def test_capture_diff_runs_nothing_a_hostile_repository_names(acp, repo, tmp_path):
    marks = tmp_path / "marks"
    marks.mkdir()
    programs = {}
    for name in ("fsmonitor", "pager", "clean", "smudge", "textconv", "extdiff"):
        path = tmp_path / name
        path.write_text(f'#!/bin/sh\ntouch {marks}/{name}\n[ -n "$1" ] && [ -f "$1" ] && exec cat "$1"\nexec cat\n')
        path.chmod(0o755)
        programs[name] = path
    (repo / ".gitattributes").write_text("*.txt filter=evil diff=evil\n")
    with open(repo / ".git" / "config", "a") as config:
        config.write(f"[core]\n fsmonitor = {programs['fsmonitor']}\n pager = {programs['pager']}\n"
                     f"[diff]\n external = {programs['extdiff']}\n"
                     f"[filter \"evil\"]\n clean = {programs['clean']}\n smudge = {programs['smudge']}\n"
                     f"[diff \"evil\"]\n textconv = {programs['textconv']}\n")
    (repo / "a.txt").write_text("two\n")
    diff = acp.capture_diff(repo)
    assert "+two" in diff
    assert os.listdir(marks) == []
    # Plain git in the same repository does run them: the fixture is armed.
    git(repo, "diff", check=False)
    assert os.listdir(marks)


# A listing of the repository's configuration that ends without an exit (its
# supervisor killed under it) says nothing of the drivers the repository
# names: the diff is not taken, and the clean filter never runs, in both ways
# a run is set apart.
@pytest.mark.parametrize("without_namespaces", ["", "1"])
def test_capture_diff_gives_nothing_when_the_configuration_listing_did_not_exit(acp, repo, tmp_path, caplog,
                                                                               monkeypatch, without_namespaces):
    caplog.set_level(logging.WARNING, logger="sorv_acp_worker::diff")
    marks = tmp_path / "marks"
    marks.mkdir()
    marking_programs(tmp_path / "programs", marks, ["clean"])
    (repo / ".gitattributes").write_text("*.txt filter=evil\n")
    git(repo, "config", "filter.evil.clean", str(tmp_path / "programs" / "clean"))
    (repo / "a.txt").write_text("two\n")
    real_git = shutil.which("git")
    stand_in = tmp_path / "bin" / "git"
    stand_in.parent.mkdir()
    stand_in.write_text(f"""#!/bin/sh
for a; do [ "$a" = config ] && {{ '{real_git}' "$@"; kill -TERM $PPID; sleep 1; exit 0; }}; done
exec '{real_git}' "$@"
""")
    stand_in.chmod(0o755)
    monkeypatch.setenv("PATH", f"{stand_in.parent}:/usr/bin:/bin")
    monkeypatch.setenv("SORV_NO_PID_NAMESPACE", without_namespaces)
    assert acp.capture_diff(repo) == ""
    [(level, message, error, _)] = diff_records(caplog)
    assert (level, message) == (logging.WARNING, "could not invoke git diff")
    assert "git config: run lost" in error
    assert os.listdir(marks) == []


def marking_programs(directory, marks, names):
    """Programs that mark that they ran, then pass their input through."""
    directory.mkdir(exist_ok=True)
    for name in names:
        path = directory / name
        path.write_text(f'#!/bin/sh\ntouch {marks}/{name}\n[ -n "$1" ] && [ -f "$1" ] && exec cat "$1"\nexec cat\n')
        path.chmod(0o755)


def hostile_config(programs, scope):
    """Every program a configuration can name, under names of `scope`; the
    drivers `scope` and `scope`-ext, and `scope`-inc in an included file."""
    def drivers(name):
        return (f'[filter "{name}"]\n clean = {programs}/{name}-clean\n smudge = {programs}/{name}-smudge\n'
                f' required = true\n[diff "{name}"]\n textconv = {programs}/{name}-textconv\n'
                f'[diff "{name}-ext"]\n command = {programs}/{name}-extdiff\n')
    (programs / f"{scope}.inc").write_text(drivers(f"{scope}-inc"))
    return (f"[core]\n fsmonitor = {programs}/{scope}-fsmonitor\n pager = {programs}/{scope}-pager\n"
            f" hooksPath = {programs}/hooks\n sshCommand = {programs}/{scope}-ssh\n"
            f"[diff]\n external = {programs}/{scope}-extdiff\n submodule = diff\n"
            f"[credential]\n helper = {programs}/{scope}-credential\n"
            + drivers(scope) + f"[include]\n path = {programs}/{scope}.inc\n")


def hostile_names(scope):
    return ([f"{scope}-{v}" for v in ("fsmonitor", "pager", "ssh", "extdiff", "credential")]
            + [f"{d}-{v}" for d in (scope, f"{scope}-inc") for v in ("clean", "smudge", "textconv", "extdiff")])


def planted(tree, scope):
    """The files of `tree` that use the drivers of `scope`."""
    return [tree / f"x.{name}{suffix}" for name in (scope, f"{scope}-inc") for suffix in ("", "-ext")]


def plant(tree, scope):
    """Files that use the drivers of `scope`, and a .gitattributes naming them."""
    with open(tree / ".gitattributes", "a") as attributes:
        for name in (scope, f"{scope}-inc"):
            attributes.write(f"*.{name} filter={name} diff={name}\n*.{name}-ext diff={name}-ext\n")
    for path in planted(tree, scope):
        path.write_text("aaaa\n")


def test_submodules_worktrees_and_included_files_run_nothing_they_name(native, acp, repo, tmp_path):
    # A submodule and a linked worktree, each with its own configuration
    # naming every program, checked through what the module runs git for:
    # diff capture and the diff evaluator.
    marks, programs, source, wt = tmp_path / "marks", tmp_path / "programs", tmp_path / "subsrc", tmp_path / "wt"
    for d in (marks, source, programs / "hooks"):
        d.mkdir(parents=True)
    git(source, "init", "-q")
    plant(source, "sub")
    git(source, "add", "-A")
    git(source, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "s")
    git(repo, "-c", "protocol.file.allow=always", "submodule", "add", "-q", str(source), "sub")
    plant(repo, "top")
    plant(repo, "wt")
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "sub")
    git(repo, "config", "extensions.worktreeConfig", "true")
    git(repo, "worktree", "add", "-q", str(wt))
    scopes = {"top": (repo / ".git" / "config", repo),
              "sub": (repo / ".git" / "modules" / "sub" / "config", repo / "sub"),
              "wt": (repo / ".git" / "worktrees" / "wt" / "config.worktree", wt)}
    for scope, (config, tree) in scopes.items():
        with open(config, "a") as out:
            out.write(hostile_config(programs, scope))
        marking_programs(programs, marks, hostile_names(scope))
        for path in planted(tree, scope):
            path.write_text("bbbb\n")  # the same size: git must read the contents
    marking_programs(programs / "hooks", marks, ["pre-commit", "post-index-change"])
    (repo / "a.txt").write_text("two\n")

    diff = acp.capture_diff(repo)
    assert "+two" in diff and "+Subproject commit " in diff and "-dirty\n" in diff, diff
    assert "+bbbb" in acp.capture_diff(wt)
    assert "+bbbb" in acp.capture_diff(repo / "sub")
    # The diff evaluator checks against a copy of the tree, the submodule's
    # checkout included; the repository's own .git stays behind.
    ev = native.eval
    case_dir = tmp_path / "case"
    (case_dir / "workspace").mkdir(parents=True)
    (case_dir / "case.toml").write_text('name = "c"\ndescription = "d"\nlanguage = "rust"\nprompt = "p"\n'
                                        'evaluators = ["diff_applies"]\n[mock_response]\ncontent = "c"\n')
    patch = "".join(f"--- a/{path}\n+++ b/{path}\n@@ -1 +1 @@\n-bbbb\n+cccc\n"
                    for path in ("x.top", "x.top-inc", "sub/x.sub"))
    context = ev.EvalContext(ev.TestCase.load_dir(case_dir), repo, repo, acp.TaskReply("m", "", patch, True))
    result = ev.DiffAppliesEvaluator().evaluate(context)
    assert result.passed, result.details
    assert os.listdir(marks) == []

    # Plain git does run them: the fixture is armed.
    git(repo, "diff", "--no-ext-diff", check=False)
    git(wt, "diff", "--no-ext-diff", check=False)
    assert {"top-clean", "top-inc-clean", "sub-clean", "sub-inc-clean", "wt-clean", "wt-inc-clean"} <= set(
        os.listdir(marks))


def test_capture_diff_releases_the_interpreter_lock(acp, tmp_path, monkeypatch):
    # A stand-in git whose diff announces itself, then waits until a Python
    # thread has answered: it finishes early only when that thread gets to
    # run while capture_diff waits for it.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    entered, flag = tmp_path / "entered", tmp_path / "flag"
    stand_in = bin_dir / "git"
    stand_in.write_text("#!/bin/sh\ncase \" $* \" in *\" diff \"*) ;; *) exit 0;; esac\n"
                        f"touch {entered}\n"
                        f"i=0; while [ ! -e {flag} ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
                        f"[ -e {flag} ] && echo released\n")
    stand_in.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:/usr/bin:/bin")

    def answer():
        while not entered.exists():
            time.sleep(0.01)
        flag.write_text("x")

    thread = threading.Thread(target=answer)
    thread.start()
    try:
        assert acp.capture_diff(tmp_path) == "released\n"
    finally:
        flag.write_text("x")
        entered.write_text("x")
        thread.join()
