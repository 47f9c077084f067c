"""The type stubs as shipped: where they sit beside the extension, and that the
typed programs checked against them (tests/typing, scripts/check_stubs.py) run."""
import ast
import json
import pathlib
import runpy
import subprocess
import sys
import textwrap

import pytest

USAGE = sorted((pathlib.Path(__file__).parent / "typing").glob("*.py"))


def test_stubs_beside_the_extension_do_not_shadow_it(native):
    # The extension's stub is a file named like it, and the only stub: the
    # submodules are classes inside it, since the interpreter has no module of
    # theirs for a stub of its own to stand for. The import must still load
    # the extension.
    extension = pathlib.Path(native.__file__)
    package = extension.parent
    assert extension.suffix == ".so"
    assert sorted(p.relative_to(package).as_posix() for p in package.rglob("*.pyi")) == ["_sorv_agent.pyi"]
    assert (package / "py.typed").is_file()
    # A fresh interpreter, so the finder meets the folder before any cached module.
    code = textwrap.dedent(
        """
        import sorv_agent._sorv_agent as m
        from sorv_agent._sorv_agent import frame
        print(m.__file__, type(m.__loader__).__name__, frame.__name__)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    assert out == [str(extension), "ExtensionFileLoader", "frame"]


def test_every_module_the_stubs_name_imports(native):
    # A checker takes each module a stub stands for, and each one a stub
    # imports from, for a module the interpreter has; so must the interpreter.
    package = pathlib.Path(native.__file__).parent
    named = {}
    for stub in package.rglob("*.pyi"):
        module = ".".join(("sorv_agent", *stub.relative_to(package).with_suffix("").parts))
        named[module] = []
        for node in ast.walk(ast.parse(stub.read_text())):
            if isinstance(node, ast.Import):
                named.update({alias.name: [] for alias in node.names})
            elif isinstance(node, ast.ImportFrom):
                base = module.rsplit(".", node.level)[0] if node.level else ""
                source = ".".join(filter(None, [base, node.module]))
                named.setdefault(source, []).extend(alias.name for alias in node.names)
    code = textwrap.dedent(
        """
        import importlib, json, sys
        failed = []
        for module, names in json.loads(sys.argv[1]).items():
            try:
                imported = importlib.import_module(module)
                for name in names:
                    if not hasattr(imported, name):
                        importlib.import_module(module + "." + name)
            except ImportError as error:
                failed.append(f"{module}: {error}")
        print(json.dumps(failed))
        """
    )
    out = subprocess.run([sys.executable, "-c", code, json.dumps(named)], capture_output=True, text=True,
                         check=True).stdout
    assert "sorv_agent._sorv_agent" in named and json.loads(out) == []


@pytest.mark.parametrize("program", USAGE, ids=[p.stem for p in USAGE])
def test_typed_usage_runs(program):
    runpy.run_path(str(program), run_name="__main__")
