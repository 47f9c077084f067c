"""The tools submodule: workspace reads, searches and writes, and the fuzzy
diff applier, checked against GNU patch on diffs both can apply."""
import logging
import os
import pathlib
import random
import shutil
import stat
import subprocess
import threading

import pytest
from support import SECRET, SLACK, FsPathOf, swap_workspace, tree_state, under_exchanges

MAX_READ = 5 * 1024 * 1024
ESCAPE_LINK = "path escapes the workspace through a symbolic link"
ESCAPE_LEXICAL = "path escapes the workspace (absolute or `..` component)"
INSIDE_GIT = "path is inside the repository's .git directory"


@pytest.fixture(scope="module")
def tools(native):
    return native.tools


# ---------------------------------------------------------------------------
# Surface


def test_names_docs_and_error_class(native, tools):
    assert tools.__all__ == ["Hit", "read", "edit", "search", "apply_patch", "apply_whole_files", "ToolsError"]
    assert native.__all__.index("tools") == native.__all__.index("harness") + 1 + ("core" in native.__all__) + (
        "data" in native.__all__)
    signatures = {
        "read": "(path)", "edit": "(path, patch)", "search": "(pattern, root)",
        "apply_patch": "(diff, root)", "apply_whole_files": "(workspace, files)",
    }
    for name, signature in signatures.items():
        assert getattr(tools, name).__text_signature__ == signature
    assert tools.read.__doc__ == "Read a UTF-8 file from disk with size + encoding validation."
    assert tools.apply_whole_files.__doc__ == (
        "Atomically write a set of `(relative_path -> contents)` pairs into\n"
        "`workspace`. Returns the list of relative paths written.")
    error = tools.ToolsError
    assert error.__name__ == "PyToolsError" and error.__module__ == "_sorv_agent"
    assert issubclass(error, Exception) and error.__doc__ is None
    assert tools.Hit.__doc__ == "One search result row."
    assert tools.Hit.__module__ == "sorv_agent._sorv_agent.tools"
    with pytest.raises(TypeError):
        tools.Hit()


@pytest.mark.parametrize("call, argument", [
    (lambda t: t.read(5), "path"),
    (lambda t: t.read(b"/etc/hosts"), "path"),
    (lambda t: t.search(b"x", "."), "pattern"),
    (lambda t: t.search("x", None), "root"),
    (lambda t: t.edit("a", patch=1), "patch"),
    (lambda t: t.apply_patch("d", root=3.5), "root"),
    (lambda t: t.apply_whole_files(".", [("a", "b")]), "files"),
])
def test_argument_types_name_the_argument(tools, call, argument):
    with pytest.raises(TypeError, match=f"^argument '{argument}': "):
        call(tools)


@pytest.mark.parametrize("call, message", [
    (lambda t: t.read(3), "argument 'path': expected str or os.PathLike object, not int"),
    (lambda t: t.read(b"/etc/hosts"), "argument 'path': expected str or os.PathLike object, not bytes"),
    (lambda t: t.read(None), "argument 'path': expected str or os.PathLike object, not NoneType"),
    (lambda t: t.search("x", FsPathOf(b".")), "argument 'root': expected FsPathOf.__fspath__() to return str, not bytes"),
    (lambda t: t.apply_patch("d", FsPathOf(7)), "argument 'root': expected FsPathOf.__fspath__() to return str, not int"),
])
def test_path_type_errors_say_what_is_accepted(tools, call, message):
    with pytest.raises(TypeError) as caught:
        call(tools)
    assert str(caught.value) == message


def test_files_items_must_be_str_and_nothing_is_written(tools, tmp_path):
    for files in ({"a.txt": "A", "b.txt": b"B"}, {"a.txt": "A", 1: "B"}):
        with pytest.raises(TypeError) as caught:
            tools.apply_whole_files(tmp_path, files)
        assert "files" not in str(caught.value)
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# read and search


def test_read_limits_and_encoding(tools, tmp_path):
    (tmp_path / "exact").write_bytes(b"a" * MAX_READ)
    (tmp_path / "over").write_bytes(b"a" * (MAX_READ + 1))
    (tmp_path / "bad").write_bytes(b"ok\xff")
    (tmp_path / "crlf").write_bytes(b"a\r\nb")
    assert tools.read(tmp_path / "exact") == "a" * MAX_READ
    assert tools.read(str(tmp_path / "crlf")) == "a\r\nb"
    cases = {
        "over": "file too large: 5242881 bytes (max 5242880)",
        "bad": "file is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2",
        "missing": "No such file or directory (os error 2)",
    }
    for name, text in cases.items():
        with pytest.raises(tools.ToolsError) as caught:
            tools.read(tmp_path / name)
        assert caught.value.args == (text,)


def beside_fifo(fifo, call, *args):
    """The call's result, run on a thread of its own; the test fails when the
    call has not returned within a generous deadline, waiting on `fifo`."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call(*args)
        except BaseException as error:  # noqa: BLE001 - handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(10 + SLACK)
    late = thread.is_alive()
    if late:
        # A writer that comes and goes lets a blocked open or read return.
        os.close(os.open(fifo, os.O_RDWR | os.O_NONBLOCK))
        thread.join()
    assert not late, f"blocked on {fifo}"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.fixture
def special_files(tmp_path):
    """A workspace with a FIFO, a 3 GiB sparse file, a file one byte over the
    read limit, and a character device where this user may make one."""
    ws = tmp_path / "ws"
    ws.mkdir()
    os.mkfifo(ws / "pipe")
    for name, size in (("huge", 3 << 30), ("over", MAX_READ + 1)):
        with open(ws / name, "wb") as f:
            f.write(b"x first line\n")
            f.truncate(size)
    try:
        os.mknod(ws / "zero", stat.S_IFCHR | 0o600, os.makedev(1, 5))
    except PermissionError:
        pass
    return ws


def test_read_takes_regular_files_only_and_no_more_than_the_limit(tools, special_files):
    ws = special_files
    cases = {
        "/dev/zero": "refusing to read '/dev/zero': not a regular file",
        str(ws / "pipe"): f"refusing to read '{ws / 'pipe'}': not a regular file",
        str(ws / "huge"): "file too large: 3221225472 bytes (max 5242880)",
    }
    for path, text in cases.items():
        with pytest.raises(tools.ToolsError) as caught:
            beside_fifo(ws / "pipe", tools.read, path)
        assert caught.value.args == (text,)


def test_search_passes_over_what_read_refuses(tools, special_files):
    ws = special_files
    (ws / "plain").write_text("x plain\n")
    hits = beside_fifo(ws / "pipe", tools.search, "x", ws)
    assert [(h.path, h.line) for h in hits] == [(f"{ws}/plain", "x plain")]


def test_search_order_skips_and_hit_objects(tools, tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b.txt").write_text("match\n")
    (tmp_path / "a" / "x.txt").write_bytes(b"match\r\n")
    (tmp_path / "B.txt").write_text("match")
    (tmp_path / "latin1.txt").write_bytes(b"match \xe9\n")
    for skipped in (".git", "node_modules", "target"):
        (tmp_path / skipped).mkdir()
        (tmp_path / skipped / "f").write_text("match\n")
    monkeypatch.chdir(tmp_path)
    hits = tools.search("match", ".")
    assert [(h.path, h.line_number, h.line) for h in hits] == [
        ("./B.txt", 1, "match"), ("./a/x.txt", 1, "match"), ("./b.txt", 1, "match")]
    assert tools.search("nothing", pathlib.Path(".")) == []
    with pytest.raises(AttributeError):
        hits[0].line = "changed"
    with pytest.raises(tools.ToolsError, match=r"^invalid regex: "):
        tools.search("(", ".")


def test_hit_repr_escapes_the_line_but_not_the_path(tools, tmp_path):
    d = tmp_path / "it's"
    d.mkdir()
    (d / "f").write_text("x\t'\"\\é\x01\n")
    (hit,) = tools.search("x", d)
    assert repr(hit) == f"Hit(path='{d}/f', line_number=1, line='x\\t\\'\\\"\\\\\\u{{e9}}\\u{{1}}')"


def test_search_follows_links_inside_only(tools, tmp_path):
    ws, outside = tmp_path / "ws", tmp_path / "outside"
    (ws / "real").mkdir(parents=True)
    outside.mkdir()
    (ws / "real" / "f").write_text("x\n")
    (outside / "secret").write_text("x\n")
    (ws / "alias").symlink_to(ws / "real")
    (ws / "out").symlink_to(outside)
    (ws / "leak").symlink_to(outside / "secret")
    (ws / "real" / "loop").symlink_to(ws)
    assert [h.path for h in tools.search("x", ws)] == [f"{ws}/alias/f", f"{ws}/real/f"]


# ---------------------------------------------------------------------------
# Names exchanged with links leading out while a call runs


def holding_still(pair):
    """Of two exchanged names, the one that is not the link, and the link."""
    first, second = pair
    return (second, first) if first.is_symlink() else (first, second)


INSERT = "@@ -0,0 +1 @@\n+added\n"


# Each call, while a program in the workspace exchanges a name it reads with
# a link leading out: nothing it returns or writes holds what lies outside,
# and nothing outside changes.
@pytest.mark.parametrize("call, swapped", [
    ("search", "file"), ("search", "dir"),
    ("apply_patch", "file"), ("apply_patch", "dir"), ("edit", "file"), ("apply_whole_files", "dir"),
])
def test_calls_stay_inside_while_names_turn_into_links(tools, tmp_path, call, swapped):
    ws, outside, pairs = swap_workspace(tmp_path)
    pair = pairs[swapped]
    rel = "f.py" if swapped == "file" else "d/m.py"
    diff = f"--- a/{rel}\n+++ b/{rel}\n" + INSERT
    calls = {
        "search": lambda: tools.search(".", ws),
        "apply_patch": lambda: tools.apply_patch(diff, ws),
        "edit": lambda: tools.edit(ws / "any.py", diff),
        "apply_whole_files": lambda: tools.apply_whole_files(ws, {"d/new.py": "new\n"}),
    }
    before = tree_state(outside)

    def check(result):
        if call == "search":
            assert not isinstance(result, Exception), result
            assert [hit for hit in result if SECRET in hit.line or "only_outside" in hit.path] == []
            return
        assert not isinstance(result, Exception) or isinstance(result, tools.ToolsError), result
        assert tree_state(outside) == before
        real, _ = holding_still(pair)
        target = real if swapped == "file" else real / "m.py"
        assert SECRET not in target.read_text()
        target.write_text("inside\n")

    under_exchanges(pair, calls[call], check)


# The directory a call is given exchanged with a link leading out: each call
# edits the one the name stood for when it began, reading and writing there
# alone. A file inside never takes in what lay outside, nor the other way.
@pytest.mark.parametrize("call", ["edit", "apply_patch"])
def test_one_call_reads_and_writes_one_root_while_its_name_turns_into_a_link(tools, tmp_path, call):
    ws, outside, pairs = swap_workspace(tmp_path)
    pair = pairs["dir"]
    diff = "--- a/m.py\n+++ b/m.py\n" + INSERT
    calls = {
        "edit": lambda: tools.edit(ws / "d" / "m.py", diff),
        "apply_patch": lambda: tools.apply_patch(diff, ws / "d"),
    }

    def check(result):
        assert not isinstance(result, Exception) or isinstance(result, tools.ToolsError), result
        real, _ = holding_still(pair)
        assert SECRET not in (real / "m.py").read_text()
        assert "inside" not in (outside / "d" / "m.py").read_text()
        (real / "m.py").write_text("inside\n")
        (outside / "d" / "m.py").write_text(SECRET + "\n")

    under_exchanges(pair, calls[call], check)


# ---------------------------------------------------------------------------
# Writing


def test_apply_whole_files(tools, tmp_path):
    ws = tmp_path / "ws"
    assert tools.apply_whole_files(ws, {}) == []
    assert not ws.exists()

    class Files(dict):
        pass

    written = tools.apply_whole_files(ws, Files({"new/dir/f.rs": "fn main() {}\n", "./b": "b"}))
    assert written == ["new/dir/f.rs", "./b"]
    assert (ws / "new" / "dir" / "f.rs").read_text() == "fn main() {}\n"
    assert sorted(os.listdir(ws / "new" / "dir")) == ["f.rs"]

    with pytest.raises(tools.ToolsError) as caught:
        tools.apply_whole_files(ws, {"a.txt": "A", "../b.txt": "B", "c.txt": "C"})
    assert caught.value.args == (f"refusing to write '../b.txt': {ESCAPE_LEXICAL}",)
    assert (ws / "a.txt").read_text() == "A"
    assert not (ws / "c.txt").exists() and not (tmp_path / "b.txt").exists()


def test_rewritten_files_keep_their_mode(tools, tmp_path):
    script = tmp_path / "run.sh"
    script.write_text("echo a\n")
    script.chmod(0o755)
    tools.apply_whole_files(tmp_path, {"run.sh": "echo b\n"})
    assert script.stat().st_mode & 0o777 == 0o755
    tools.apply_patch("--- a/run.sh\n+++ b/run.sh\n@@ -1 +1 @@\n-echo b\n+echo c\n", tmp_path)
    assert script.read_text() == "echo c\n" and script.stat().st_mode & 0o777 == 0o755


@pytest.fixture
def escape_workspace(tmp_path):
    ws, outside = tmp_path / "ws", tmp_path / "outside"
    (ws / ".git").mkdir(parents=True)
    outside.mkdir()
    (outside / "victim").write_text("keep\n")
    (ws / "out").symlink_to(outside)
    (ws / "victim").symlink_to(outside / "victim")
    return ws, outside


ESCAPES = [
    ("out/victim", ESCAPE_LINK),
    ("out/new.txt", ESCAPE_LINK),
    ("victim", ESCAPE_LINK),
    ("../outside/victim", ESCAPE_LEXICAL),
    ("/tmp/absolute", ESCAPE_LEXICAL),
    (".git/hooks/pre-commit", INSIDE_GIT),
]


def write_through(tools, operation, ws, rel, diff):
    """Writes "stolen" to `rel` by one of the three writing operations."""
    if operation == "apply_whole_files":
        tools.apply_whole_files(ws, {rel: "stolen\n"})
    elif operation == "apply_patch":
        tools.apply_patch(diff, ws)
    else:
        tools.edit(ws / "any.txt", diff)


@pytest.mark.parametrize("rel, reason", ESCAPES)
@pytest.mark.parametrize("operation", ["apply_whole_files", "apply_patch", "edit"])
def test_every_write_refuses_escapes(tools, escape_workspace, rel, reason, operation):
    ws, outside = escape_workspace
    diff = f"--- a/{rel}\n+++ {rel}\n@@ -1 +1 @@\n-keep\n+stolen\n"
    with pytest.raises(tools.ToolsError) as caught:
        write_through(tools, operation, ws, rel, diff)
    assert caught.value.args == (f"refusing to write '{rel}': {reason}",)
    assert (outside / "victim").read_text() == "keep\n"
    assert os.listdir(outside) == ["victim"]
    assert os.listdir(ws / ".git") == []


# A system call sees a name only up to its first NUL, so each of these would
# name another file there: ".." or ".git" that the textual checks never saw,
# or a shorter name beside the one asked for.
NUL_NAMES = [
    "\0x",                        # a component that starts with it
    "a\0b",                       # in the middle of one
    "x\0",                        # at the end of the last one
    "\0",                         # a component that is nothing else
    "dir\0/x",                    # at the end of a directory's name
    "a/\0/b",
    "..\0/outside/victim",
    "\0../outside/victim",
    ".\0./outside/victim",
    "..\0/..\0/mark",
    ".git\0/hooks/pre-commit",
    ".git/\0hooks/pre-commit",
    "sub/.git\0",
]


@pytest.mark.parametrize("rel", NUL_NAMES)
@pytest.mark.parametrize("operation", ["apply_whole_files", "apply_patch", "edit"])
def test_every_write_refuses_a_nul_in_a_name(tools, tmp_path, rel, operation):
    ws, outside = tmp_path / "outer" / "ws", tmp_path / "outer" / "outside"
    (ws / ".git" / "hooks").mkdir(parents=True)
    (ws / "sub").mkdir()
    outside.mkdir()
    (outside / "victim").write_text("keep\n")
    (ws / "x").write_text("keep\n")
    before = tree_state(tmp_path)
    diff = f"--- /dev/null\n+++ b/{rel}\n@@ -0,0 +1 @@\n+stolen\n"
    with pytest.raises(tools.ToolsError) as caught:
        write_through(tools, operation, ws, rel, diff)
    assert caught.value.args == (f"refusing to write '{rel}': path contains a NUL byte",)
    assert tree_state(tmp_path) == before


@pytest.fixture
def read_only_workspace(tmp_path):
    """A workspace on a read-only bind mount of itself (skipped where this
    user may not mount)."""
    ws = tmp_path / "ws"
    (ws / "old").mkdir(parents=True)
    (ws / "old" / "kept.py").write_text("keep\n")
    mounted = subprocess.run(["mount", "--bind", "-o", "ro", ws, ws], capture_output=True, timeout=30)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount: {mounted.stderr.decode().strip()}")
    try:
        yield ws
    finally:
        subprocess.run(["umount", ws], check=True, timeout=30)


# On a read-only mount each write fails naming the file, and the directory
# it needed when it had to make one.
@pytest.mark.parametrize("rel, made", [("new/dir/f.py", "new"), ("old/new/f.py", "old/new"), ("old/kept.py", None)])
@pytest.mark.parametrize("operation", ["apply_whole_files", "apply_patch", "edit"])
def test_writes_on_a_read_only_mount_name_the_path(tools, read_only_workspace, rel, made, operation):
    ws = read_only_workspace
    before = tree_state(ws)
    diff = f"--- a/{rel}\n+++ b/{rel}\n" + INSERT
    with pytest.raises(tools.ToolsError) as caught:
        write_through(tools, operation, ws, rel, diff)
    reason = "Read-only file system (os error 30)"
    if made is not None:
        reason = f"cannot create directory '{made}': {reason}"
    assert caught.value.args == (f"cannot write '{rel}': {reason}",)
    assert tree_state(ws) == before


# ---------------------------------------------------------------------------
# edit and apply_patch


def test_edit_resolves_against_the_directory_of_path(tools, tmp_path):
    src = tmp_path / "ws" / "src"
    src.mkdir(parents=True)
    (src / "a.rs").write_text("old\n")
    tools.edit(str(src / "a.rs"), "--- a/src/a.rs\n+++ b/src/a.rs\n@@ -0,0 +1 @@\n+nested\n")
    assert (src / "src" / "a.rs").read_text() == "nested\n"
    tools.edit(src / "a.rs", "--- a/a.rs\n+++ b/a.rs\n@@ -1 +1 @@\n-old\n+new\n")
    assert (src / "a.rs").read_text() == "new\n"


def test_apply_patch_errors_change_nothing(tools, tmp_path):
    (tmp_path / "one").write_text("1\n2\n")
    diff = ("--- a/one\n+++ b/one\n@@ -1,2 +1,2 @@\n 1\n-2\n+two\n"
            "--- /dev/null\n+++ b/made/new\n@@ -0,0 +1 @@\n+n\n"
            "--- a/one\n+++ b/one\n@@ -40 +40 @@\n-absent\n+x\n")
    with pytest.raises(tools.ToolsError) as caught:
        tools.apply_patch(diff, tmp_path)
    assert caught.value.args[0].startswith("context mismatch: hunk near line 40 does not match the file")
    assert (tmp_path / "one").read_text() == "1\n2\n"
    assert sorted(os.listdir(tmp_path)) == ["one"]
    for diff, text in [("prose only\n", "no file patches found in diff"),
                       ("--- a/x\n+++ b/x\n@@ -z +1 @@\n", "invalid digit found in string")]:
        with pytest.raises(tools.ToolsError) as caught:
            tools.apply_patch(diff, tmp_path)
        assert caught.value.args == (text,)


@pytest.mark.parametrize("names", [("main.c", "main.h"), ("setup.py", "setup.cfg"), ("a", "a.txt")])
def test_targets_of_one_stem_in_one_diff(tools, tmp_path, names):
    create = "".join(f"--- /dev/null\n+++ b/{n}\n@@ -0,0 +1 @@\n+{n} new\n" for n in names)
    change = "".join(f"--- a/{n}\n+++ b/{n}\n@@ -1 +1 @@\n-{n} new\n+{n} changed\n" for n in names)
    for diff, state in ((create, "new"), (change, "changed")):
        tools.apply_patch(diff, tmp_path)
        assert {p.name: p.read_text() for p in tmp_path.iterdir()} == {n: f"{n} {state}\n" for n in names}


def test_apply_patch_refuses_targets_that_are_not_regular_or_too_large(tools, special_files):
    ws = special_files
    before = sorted(os.listdir(ws))
    cases = {"pipe": "not a regular file", "huge": "file too large: 3221225472 bytes (max 67108864)"}
    if (ws / "zero").exists():
        cases["zero"] = "not a regular file"
    for name, why in cases.items():
        diff = f"--- /dev/null\n+++ b/new\n@@ -0,0 +1 @@\n+n\n--- a/{name}\n+++ b/{name}\n@@ -0,0 +1 @@\n+x\n"
        with pytest.raises(tools.ToolsError) as caught:
            beside_fifo(ws / "pipe", tools.apply_patch, diff, ws)
        assert caught.value.args == (f"refusing to read '{name}': {why}",)
    assert sorted(os.listdir(ws)) == before
    assert stat.S_ISFIFO(os.lstat(ws / "pipe").st_mode) and (ws / "huge").stat().st_size == 3 << 30


@pytest.mark.parametrize("value, records", [
    (None, []),
    ("fuzzy", []),
    ("", [("unknown SORV_PATCH_APPLIER; using fuzzy", "")]),
    ("patch", [("unknown SORV_PATCH_APPLIER; using fuzzy", "patch")]),
    ("strict", [("SORV_PATCH_APPLIER=strict asks for the strict applier, which is not compiled into this build; "
                 "using fuzzy", None)]),
])
def test_applier_choice_warns_and_still_applies(tools, tmp_path, monkeypatch, caplog, value, records):
    if value is None:
        monkeypatch.delenv("SORV_PATCH_APPLIER", raising=False)
    else:
        monkeypatch.setenv("SORV_PATCH_APPLIER", value)
    caplog.set_level(logging.WARNING, logger="sorv_tools::patch")
    tools.apply_patch("--- /dev/null\n+++ b/f\n@@ -0,0 +1 @@\n+x\n", tmp_path)
    assert (tmp_path / "f").read_text() == "x\n"
    got = [(r.getMessage(), getattr(r, "applier", None)) for r in caplog.records if r.name == "sorv_tools::patch"]
    assert got == records
    assert all(r.levelno == logging.WARNING for r in caplog.records)


# ---------------------------------------------------------------------------
# Against GNU patch, on diffs that git makes between two revisions of a few files

def c_source(functions):
    """C++ of the usual shape: braces, returns and blank lines repeat, names do not."""
    lines = ["#include <string>\n", "#include <vector>\n", "\n", "namespace demo {\n", "\n"]
    for i in range(functions):
        lines += [f"// Filter {i} of the chain.\n", f"int step_{i}(int x) {{\n", f"  if (x > {i * 7 % 23}) {{\n",
                  f"    return x - {i};\n", "  }\n", "  return x;\n", "}\n", "\n"]
    return lines + ["}  // namespace demo\n"]


def markdown(sections):
    """Prose with headings, fenced examples and a little non-ASCII text."""
    lines = ["# Demo\n", "\n"]
    for i in range(sections):
        lines += [f"## Section {i}\n", "\n", f"Section {i} says what it does — and why, in ½ a line.\n",
                  "It goes on for a second line of the same paragraph.\n", "\n", "```\n",
                  f"bash run --section {i}\n", "```\n", "\n"]
    return lines


def python_tests(count):
    lines = ['"""Tests."""\n', "import pytest\n", "\n", "\n"]
    for i in range(count):
        lines += [f"def test_case_{i}(native):\n", f"    assert native.value({i}) == {i * i}\n", "\n", "\n"]
    return lines


# Real-looking files of a few hundred lines, in which the lines a diff's context
# is made of (blank lines, closing braces) occur many times.
SOURCES = {"patch.cpp": c_source(50), "reader.cpp": c_source(90), "README.md": markdown(55),
           "test_module.py": python_tests(26)}


def git(repo, *args):
    env = {"PATH": os.environ["PATH"], "HOME": str(repo), "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid",
           "GIT_COMMITTER_NAME": "t", "GIT_COMMITTER_EMAIL": "t@example.invalid"}
    return subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True, text=True,
                          env=env).stdout


def revise(lines, rng):
    """A second revision: a few scattered replacements, deletions and insertions."""
    out = list(lines)
    for _ in range(rng.randint(2, 6)):
        at = rng.randrange(len(out))
        kind = rng.choice(["replace", "delete", "insert"])
        if kind == "replace":
            out[at] = out[at].rstrip("\n") + "  // revised\n"
        elif kind == "delete" and len(out) > 10:
            del out[at:at + rng.randint(1, 3)]
        else:
            out[at:at] = [f"inserted line {rng.random()}\n" for _ in range(rng.randint(1, 3))]
    return out


def old_ranges(diff, name):
    """The old line ranges (0-based, half-open) of the hunks of one file of a git diff."""
    section = diff.split(f"diff --git a/{name} ")[1].split("diff --git ")[0]
    ranges = []
    for line in section.splitlines():
        if line.startswith("@@ -"):
            start, _, count = line[4:].split(" ")[0].partition(",")
            start, count = int(start), int(count or 1)
            ranges.append((max(start - 1, 0), start - 1 + count))
    return ranges


def shifted(lines, rng, count, ranges):
    """Unrelated lines put in at the top and between two hunks, so every hint is off."""
    gaps = [at for at in range(len(lines) + 1) if all(not (lo <= at <= hi) for lo, hi in ranges)]
    at = rng.choice(gaps)
    middle = [f"middle drift {i}\n" for i in range(rng.randint(0, 8))]
    return [f"drift {i}\n" for i in range(count)] + lines[:at] + middle + lines[at:]


def gnu_patch(directory, diff):
    # A clean environment: under the sanitizer run, the interpreter's preloaded
    # runtime must not follow it into the peer.
    return subprocess.run(["patch", "-p1", "--batch", "--forward", "--no-backup-if-mismatch", "-d",
                           str(directory)], input=diff, capture_output=True, text=True,
                          env={"PATH": os.environ["PATH"], "LC_ALL": "C"})


@pytest.mark.skipif(not shutil.which("patch") or not shutil.which("git"), reason="needs GNU patch and git")
@pytest.mark.parametrize("seed", range(8))
def test_git_diffs_apply_like_gnu_patch(tools, tmp_path, seed):
    rng = random.Random(seed)
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q")
    originals = {}
    for name, lines in SOURCES.items():
        originals[name] = lines
        (repo / name).write_text("".join(lines))
    git(repo, "add", "-A")
    git(repo, "commit", "-qm", "one")
    revised = {name: revise(lines, rng) for name, lines in originals.items()}
    for name, lines in revised.items():
        (repo / name).write_text("".join(lines))
    git(repo, "commit", "-qam", "two")
    diff = git(repo, "diff", "HEAD~1", "HEAD")
    assert diff.startswith("diff --git ")

    drift = rng.choice([0, 5, 30])
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    for target in (ours, theirs):
        target.mkdir()
    drift_rng = random.Random(seed * 7919)
    targets = {}
    for name, lines in originals.items():
        targets[name] = shifted(lines, drift_rng, drift, old_ranges(diff, name)) if drift else lines
        for target in (ours, theirs):
            (target / name).write_text("".join(targets[name]))

    result = gnu_patch(theirs, diff)
    assert result.returncode == 0, result.stdout + result.stderr
    tools.apply_patch(diff, ours)
    for name in originals:
        assert (ours / name).read_text() == (theirs / name).read_text(), name
        if not drift:
            assert (ours / name).read_text() == "".join(revised[name])


DRIFTED = [
    # The removed line re-indented in the file since the diff was made: no
    # amount of context fuzz helps GNU patch with a line it must remove.
    ("a\nb\n    c\nd\ne\n", "--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n a\n b\n-c\n+C\n d\n e\n", "a\nb\nC\nd\ne\n"),
    # Trailing blanks on every line, the hunk 20 lines off its hint.
    ("".join(f"{i}\n" for i in range(20)) + "a \nb\t\nc \nd\ne\n",
     "--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n a\n b\n-c\n+C\n d\n e\n",
     "".join(f"{i}\n" for i in range(20)) + "a \nb\t\nC\nd\ne\n"),
    # Unicode blanks around the removed line.
    ("w\nx\n\u3000y\u00a0\nz\nq\n", "--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n w\n x\n-y\n+Y\n z\n q\n",
     "w\nx\nY\nz\nq\n"),
]


@pytest.mark.skipif(not shutil.which("patch"), reason="needs GNU patch")
@pytest.mark.parametrize("original, diff, want", DRIFTED)
def test_whitespace_drift_gnu_patch_refuses(tools, tmp_path, original, diff, want):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    for target in (ours, theirs):
        target.mkdir()
        (target / "f").write_text(original)
    assert gnu_patch(theirs, diff).returncode != 0
    tools.apply_patch(diff, ours)
    assert (ours / "f").read_text() == want
