"""The coder submodule: prompt building over real workspaces and the
classification of model replies."""
import logging
import os
import pathlib

import pytest
from support import SECRET, swap_workspace, under_exchanges

SYSTEM_PROMPT = (
    "You are a coding assistant editing files. For each file you change, emit ONLY the complete updated file "
    "contents. Do not include diffs, code fences, prose, or explanations. Start each file with a single line:  "
    "FILE: <relative path>\nThen the verbatim updated file contents, followed by a line containing only END-FILE. "
    "Output the COMPLETE file body only; do NOT repeat the FILE: line inside the body, and do NOT emit a unified "
    "diff. If you do not change a file, do not emit it. Do not invent files that don't exist.")
HEADING = "\n\nFiles in the workspace (verbatim contents):\n"


@pytest.fixture(scope="module")
def coder(native):
    return native.coder


def make(root, files):
    for rel, contents in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(contents if isinstance(contents, bytes) else contents.encode())
    return root


# ---------------------------------------------------------------------------
# Surface


def test_names_constants_and_docs(native, coder):
    assert coder.__all__ == ["Emission", "CoderPrompt", "normalize_emission", "build_prompt",
                             "scan_workspace_for_files", "whole_files_emission", "CoderError",
                             "DEFAULT_CONTEXT_CAP_CHARS", "WHOLE_FILE_SYSTEM_PROMPT"]
    assert native.__all__.index("coder") > native.__all__.index("tools")
    assert coder.DEFAULT_CONTEXT_CAP_CHARS == 32000
    assert coder.WHOLE_FILE_SYSTEM_PROMPT == SYSTEM_PROMPT
    assert len(coder.WHOLE_FILE_SYSTEM_PROMPT) == 514 and coder.WHOLE_FILE_SYSTEM_PROMPT.isascii()
    assert issubclass(coder.CoderError, Exception) and coder.CoderError.__name__ == "PyCoderError"
    assert coder.CoderError.__doc__ is None
    for cls in (coder.Emission, coder.CoderPrompt):
        assert cls.__module__ == "sorv_agent._sorv_agent.coder"
        with pytest.raises(TypeError):
            cls()
    signatures = {"normalize_emission": "(raw)", "build_prompt": "(workspace, task)",
                  "scan_workspace_for_files": "(workspace, task)", "whole_files_emission": "(files)"}
    for name, signature in signatures.items():
        assert getattr(coder, name).__text_signature__ == signature
    assert coder.normalize_emission.__doc__ == "Parse a raw model reply into an [`Emission`]."
    assert coder.Emission.kind.__doc__ == 'One of `"whole_files"`, `"unified_diff"`, `"prose"`.'
    assert coder.Emission.as_whole_files.__doc__ == (
        "Return the `{relative_path: contents}` map for a whole-files\nemission, or `None` for the other shapes.")
    assert coder.CoderPrompt.__doc__ == (
        "Built prompt: `system` + `user` strings ready for inference, plus\nthe list of files actually injected.")


@pytest.mark.parametrize("call, name", [
    (lambda c: c.normalize_emission(1), "raw"),
    (lambda c: c.build_prompt(1, "t"), "workspace"),
    (lambda c: c.scan_workspace_for_files(".", b"t"), "task"),
    (lambda c: c.whole_files_emission([("a", "b")]), "files"),
])
def test_argument_errors_name_the_argument(coder, call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call(coder)


def test_whole_files_entries_must_be_str(coder):
    for files in ({1: "x"}, {"a": b"x"}):
        with pytest.raises(TypeError) as info:
            coder.whole_files_emission(files)
        assert "argument" not in str(info.value)


# ---------------------------------------------------------------------------
# Emissions


@pytest.mark.parametrize("raw, kind, payload", [
    ("FILE: src/a.py\nprint(1)\nEND-FILE\n", "whole_files", {"src/a.py": "print(1)"}),
    ("FILE: a\n \nFILE: b\nx", "whole_files", {"b": "x"}),
    ("FILE: a\r\nx\r\nEND-FILE\r\n", "whole_files", {"a": "x"}),
    ("```py\nFILE: a.py\nx\n```", "whole_files", {"a.py": "x"}),
    ("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b", "unified_diff", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b"),
    ("Fix:\n```diff\n--- a\n+++ b\n@@ -1 +1 @@\n```", "unified_diff", "Fix:\n```diff\n--- a\n+++ b\n@@ -1 +1 @@\n```"),
    ("--- a/x\n+++ b/x\n-a\n+b", "prose", "--- a/x\n+++ b/x\n-a\n+b"),
    ("", "prose", ""),
    (" \n\t", "prose", ""),
])
def test_normalize_emission(coder, raw, kind, payload):
    e = coder.normalize_emission(raw)
    assert e.kind == kind
    shapes = {"whole_files": (e.is_whole_files(), e.as_whole_files()),
              "unified_diff": (e.is_unified_diff(), e.as_unified_diff()),
              "prose": (e.is_prose(), e.as_prose())}
    for name, (flag, value) in shapes.items():
        assert flag == (name == kind)
        assert value == (payload if name == kind else None)


def test_emission_values_are_copies_and_reprs_count_bytes(coder):
    e = coder.whole_files_emission({"b": "2", "a": "1"})
    first = e.as_whole_files()
    assert list(first) == ["a", "b"]
    first["c"] = "3"
    assert e.as_whole_files() == {"a": "1", "b": "2"} and e.as_whole_files() is not first
    assert repr(e) == "Emission.whole_files(2 files)"
    assert repr(coder.normalize_emission("café")) == "Emission.prose(5 chars)"
    assert repr(coder.normalize_emission("cafés")) == "Emission.prose(6 chars)"
    assert repr(coder.normalize_emission("--- a\n+++ b\n@@ -1 +1 @@")) == "Emission.unified_diff(23 chars)"


def test_normalize_emission_never_raises(coder):
    import random
    rng = random.Random(7)
    alphabet = ["FILE: ", "END-FILE", "\n", "\r\n", "```", "--- ", "+++ ", "@@ -", " ", "x", "é", "\u3000"]
    for _ in range(500):
        raw = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
        assert coder.normalize_emission(raw).kind in ("whole_files", "unified_diff", "prose")


# ---------------------------------------------------------------------------
# Prompts


def test_scan_and_build_over_a_workspace(coder, tmp_path):
    make(tmp_path, {"src/parser.rs": "fn p() {}\n", "src/lexer.rs": "fn l() {}\n", "lib.rs": "",
                    "main.java": "", "README.txt": "", "Main.JAVA": "", "node_modules/x.js": "",
                    ".git/config.toml": "", "target/t.rs": ""})
    assert coder.scan_workspace_for_files(tmp_path, "fix the bug in parser.rs") == ["src/parser.rs"]
    assert coder.scan_workspace_for_files(str(tmp_path), "unrelated words") == [
        "lib.rs", "main.java", "src/lexer.rs", "src/parser.rs"]
    prompt = coder.build_prompt(pathlib.Path(tmp_path), "  fix parser.rs \n")
    assert prompt.system == SYSTEM_PROMPT
    assert prompt.user == "Task:\nfix parser.rs" + HEADING + "FILE: src/parser.rs\nfn p() {}\n\nEND-FILE\n\n"
    assert prompt.included_files == ["src/parser.rs"]
    assert prompt.included_files is not prompt.included_files
    assert repr(prompt) == f"CoderPrompt(system=514 chars, user={len(prompt.user.encode())} chars, included=1)"


def test_empty_workspace_gives_heading_only(coder, tmp_path):
    make(tmp_path, {"node_modules/x.js": "", ".git/config": ""})
    prompt = coder.build_prompt(tmp_path, "t")
    assert prompt.user == "Task:\nt" + HEADING and prompt.included_files == []


def test_links_out_of_the_workspace_are_not_followed(coder, tmp_path):
    outside = make(tmp_path / "outside", {"id_rsa.py": "SECRET", "etc/passwd.md": "SECRET"})
    ws = make(tmp_path / "ws", {"main.py": "print(1)\n"})
    (ws / "id_rsa.py").symlink_to(outside / "id_rsa.py")
    (ws / "etc").symlink_to(outside / "etc")
    (ws / "same.py").symlink_to(ws / "main.py")
    (ws / "loop").symlink_to(ws)
    assert coder.scan_workspace_for_files(ws, "id_rsa passwd") == ["main.py", "same.py"]
    prompt = coder.build_prompt(ws, "id_rsa passwd")
    assert "SECRET" not in prompt.user and prompt.included_files == ["main.py", "same.py"]


def test_cap_warning_and_boundary(coder, tmp_path, caplog):
    frame = len("FILE: a.rs\n\nEND-FILE\n\n")
    make(tmp_path, {"a.rs": "a" * (32000 - frame), "b.rs": "b"})
    caplog.set_level(logging.WARNING, logger="sorv_coder::prompt")
    prompt = coder.build_prompt(tmp_path, "a.rs b.rs")
    assert prompt.included_files == ["a.rs"]
    assert len(prompt.user.encode()) == len("Task:\na.rs b.rs" + HEADING) + 32000
    records = [r for r in caplog.records if r.name == "sorv_coder::prompt"]
    assert [(r.levelno, r.getMessage(), r.included, r.total, r.cap) for r in records] == [
        (logging.WARNING, "sorv-coder context cap reached; dropping remaining files", 1, 2, 32000)]

    big = make(tmp_path / "big", {"a.rs": "a" * 32001})
    caplog.clear()
    assert coder.build_prompt(big, "a.rs").included_files == []
    assert [r.included for r in caplog.records if r.name == "sorv_coder::prompt"] == [0]


def test_a_latin1_file_is_left_out_and_named(coder, tmp_path):
    make(tmp_path, {"latin.py": b"s = 'caf\xe9'\n", "main.py": "print(1)\n"})
    assert coder.scan_workspace_for_files(tmp_path, "tidy the code") == ["latin.py", "main.py"]
    prompt = coder.build_prompt(tmp_path, "tidy the code")
    assert prompt.included_files == ["main.py"]
    assert prompt.user == ("Task:\ntidy the code" + HEADING + "FILE: main.py\nprint(1)\n\nEND-FILE\n\n"
                           "Files left out of this prompt:\nlatin.py: not valid UTF-8\n")


def test_errors_raise_coder_error(coder, tmp_path):
    with pytest.raises(coder.CoderError) as info:
        coder.scan_workspace_for_files(tmp_path / "absent", "t")
    assert info.value.args == (
        f"workspace error: read_dir {tmp_path}/absent: No such file or directory (os error 2)",)


def test_non_utf8_names_are_shown_with_replacement(coder, tmp_path):
    os.mkdir(os.path.join(bytes(tmp_path), b"d\xff"))
    with open(os.path.join(bytes(tmp_path), b"d\xff", b"x.rs"), "w") as f:
        f.write("x")
    assert coder.scan_workspace_for_files(tmp_path, "nothing") == ["d\ufffd/x.rs"]


# While a program in the workspace exchanges a file or a directory with a
# link leading out, neither the prompt nor the scan takes in anything from
# outside.
@pytest.mark.parametrize("call, swapped", [("build_prompt", "file"), ("build_prompt", "dir"),
                                           ("scan_workspace_for_files", "dir")])
def test_nothing_from_outside_while_names_turn_into_links(coder, tmp_path, call, swapped):
    ws, _, pairs = swap_workspace(tmp_path)

    def check(result):
        assert not isinstance(result, Exception), result
        if call == "build_prompt":
            assert SECRET not in result.user
            assert [name for name in result.included_files if "only_outside" in name] == []
        else:
            assert [name for name in result if "only_outside" in name] == []

    under_exchanges(pairs[swapped], lambda: getattr(coder, call)(ws, "tidy the code"), check)


# While a program in the workspace exchanges a chosen file with a link that
# leads nowhere, or to itself, where the file stood, every prompt is built:
# the file is pasted, passed over by the scan, or left out and named.
@pytest.mark.parametrize("target, why", [("missing", "gone before it was read"),
                                         ("f.py", "a loop of symbolic links")])
def test_prompts_are_built_while_a_file_turns_into_a_broken_link(coder, tmp_path, target, why):
    ws = make(tmp_path, {"a.py": "a = 1\n", "f.py": "f = 1\n"})
    (ws / "spare").symlink_to(target)

    def check(result):
        assert not isinstance(result, Exception), result
        left = result.user.partition("Files left out of this prompt:\n")[2]
        assert (result.included_files, left) in [(["a.py", "f.py"], ""), (["a.py"], ""), (["a.py"], f"f.py: {why}\n")]

    under_exchanges((ws / "f.py", ws / "spare"), lambda: coder.build_prompt(ws, "zzz"), check)
