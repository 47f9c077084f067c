"""What the README and the package metadata promise: the usage examples run
against the built module and print what they say they print, the package's
long description is the README's opening, and the declared Python versions are
the ones the tests run on."""

import asyncio
import importlib.util
import os
import re
import sys
from pathlib import Path

import pytest
import tomli
from packaging.specifiers import SpecifierSet

from fake_model_server import FakeServer, ndjson_reply, streamed

ROOT = Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
PYPROJECT = tomli.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
EXPECTED = "# -> "


def section(text, heading):
    """The body of the `## heading` section, up to the next `## ` heading."""
    start = text.index(f"\n## {heading}\n")
    end = text.find("\n## ", start + 1)
    return text[start : end if end >= 0 else len(text)]


def usage_blocks():
    return re.findall(r"^```python\n(.*?)^```$", section(README, "Using the module"), re.M | re.S)


def expected_lines(block):
    """The texts of the block's `# -> text` comments, in order."""
    return [line.split(EXPECTED, 1)[1] for line in block.splitlines() if EXPECTED in line]


def block_id(block):
    imported = re.search(r"^from sorv_agent\._sorv_agent import (.*)$", block, re.M)
    return imported.group(1) if imported else block.splitlines()[0]


def environment(native, home, ollama):
    """The examples' environment: the built module, an empty home, and no
    setting of the machine's that would change what they print."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SORV_", "OLLAMA_"))}
    env.update(PYTHONPATH=str(Path(native.__file__).resolve().parent.parent), HOME=str(home), OLLAMA_HOST=ollama)
    return env


@pytest.mark.parametrize("block", usage_blocks(), ids=block_id)
def test_usage_example_prints_what_it_shows(native, tmp_path, block):
    # The inference example reads OLLAMA_HOST; every example gets the fake
    # server's address, and only that one talks to it.
    async def run():
        async with FakeServer([streamed(ndjson_reply(["Hello", "!"]))]) as server:
            proc = await asyncio.create_subprocess_exec(
                sys.executable, "-c", block, cwd=tmp_path, env=environment(native, tmp_path, server.url),
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
            out, err = await asyncio.wait_for(proc.communicate(), 60)
            return proc.returncode, out.decode(), err.decode()

    code, out, err = asyncio.run(run())
    assert code == 0, err
    printed = iter(out.splitlines())
    # Each shown line appears in the output, in the order shown; other lines
    # (a table, a machine's configuration) may stand between them.
    missing = [line for line in expected_lines(block) if line not in printed]
    assert missing == [], out


def test_every_submodule_has_a_usage_example(native):
    shown = set()
    for block in usage_blocks():
        for imported in re.findall(r"^from sorv_agent\._sorv_agent import (.*)$", block, re.M):
            shown.update(name.split(" as ")[0].strip() for name in imported.split(","))
    assert set(native.__all__) - shown == set()
    assert all(expected_lines(block) for block in usage_blocks())


def test_readme_names_every_example_and_benchmark():
    opening = README[: README.index("\n## ")]
    assert [p.name for p in sorted((ROOT / "examples").glob("*.py")) if f"examples/{p.name}" not in opening] == []
    summary = section(README, "Performance")
    benches = (ROOT / "bench" / "README.md").read_text(encoding="utf-8")
    # One row of the summary per benchmark section of bench/README.md.
    titles = re.findall(r"^## (.*)$", benches, re.M)
    rows = re.findall(r"^\| ([^|]*?) \|", summary, re.M)[1:]  # after the header
    assert len(rows) == len(titles), (rows, titles)


# ---------------------------------------------------------------------------
# Package metadata


def provider():
    spec = importlib.util.spec_from_file_location("readme_opening", ROOT / "scripts/metadata/readme_opening.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_long_description_is_the_readme_opening():
    settings = PYPROJECT["tool"]["scikit-build"]["metadata"]["readme"]
    assert "readme" in PYPROJECT["project"]["dynamic"]
    old = os.getcwd()
    os.chdir(ROOT)
    try:
        readme = provider().dynamic_metadata("readme", {k: settings[k] for k in ("input", "marker")})
    finally:
        os.chdir(old)
    assert readme["content-type"] == "text/markdown"
    text = readme["text"]
    assert text == README[: README.index("\n## ")].split(settings["marker"])[0].rstrip() + "\n"
    assert text.startswith("# sorv_agent native core\n") and "\n## " not in text and "|---" not in text


@pytest.mark.parametrize("text", ["# t\n\nno marker\n", "# t\nM\nmiddle\nM\n", "# t\n  M\n"],
                         ids=["absent", "twice", "not a line of its own"])
def test_long_description_needs_its_marker_once(text):
    # Without a marker standing once on a line of its own, the build fails
    # rather than publish the whole README or a cut in the wrong place.
    with pytest.raises(RuntimeError, match="must hold the line 'M' once"):
        provider().opening(text, "M")


def test_declared_python_versions_are_the_tested_one():
    declared = SpecifierSet(PYPROJECT["project"]["requires-python"])
    running = "%d.%d" % sys.version_info[:2]
    assert running in declared
    # Each minor version a classifier names is declared, and no later one is.
    named = [c.rsplit(" :: ", 1)[1] for c in PYPROJECT["project"]["classifiers"]
             if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]
    assert named == [running]
    assert "%d.%d" % (sys.version_info[0], sys.version_info[1] + 1) not in declared
