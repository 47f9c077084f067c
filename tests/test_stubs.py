"""The type stubs as shipped: where they sit beside the extension, and that the
typed programs checked against them (tests/typing, scripts/check_stubs.py) run."""
import pathlib
import runpy
import subprocess
import sys
import textwrap

import pytest

USAGE = sorted((pathlib.Path(__file__).parent / "typing").glob("*.py"))


def test_stubs_beside_the_extension_do_not_shadow_it(native):
    # The extension's stub is a file named like it, the submodules' stubs a
    # stub-only package beside it without __init__.py, as in an installed
    # wheel; the import must still load the extension.
    extension = pathlib.Path(native.__file__)
    package = extension.parent
    assert extension.suffix == ".so"
    assert (package / "_sorv_agent.pyi").is_file()
    assert sorted(p.stem for p in (package / "_submodules").glob("*.pyi")) == sorted(["__init__", *native.__all__])
    assert not (package / "_submodules" / "__init__.py").exists()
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


@pytest.mark.parametrize("program", USAGE, ids=[p.stem for p in USAGE])
def test_typed_usage_runs(program):
    runpy.run_path(str(program), run_name="__main__")
