"""Checks the type stubs under python/sorv_agent/ against the built module.

    PYTHONPATH=build/test/python .venv/bin/python scripts/check_stubs.py [--only NAME ...]

Two checks, and the exit status is non-zero if either finds anything:
  - mypy's stubtest compares every stub with the object the module really holds
    (names, signatures, properties, finality, base classes);
  - mypy --strict type-checks the small programs in tests/typing/, so the stubs
    are read the way an editor reads them.

The extension is imported from PYTHONPATH (the build tree the tests use); the
stubs are read from the source tree. The extension is a module, not a package,
and its submodules are attributes of it that the import system cannot reach by
any dotted name; so its stub, the file _sorv_agent.pyi, declares each submodule
as a final class standing for its namespace, and names no module the interpreter
lacks. stubtest compares modules with modules: for it, each of those classes is
written out as the stub of a module of its own under the private name
sorv_agent._submodules, under which this process alone registers the submodule.
--only restricts stubtest to the named submodules and skips the extension's own
names and the usage programs.
"""

from __future__ import annotations

import argparse
import ast
import importlib
import re
import shutil
import sys
import tempfile
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "sorv_agent._sorv_agent"
STUB = ROOT / "python" / "sorv_agent" / "_sorv_agent.pyi"
# The name under which stubtest meets each submodule, in this process only.
SUBMODULES = "sorv_agent._submodules"
ALLOWLIST = ROOT / "scripts" / "stubtest-allowlist.txt"
USAGE = ROOT / "tests" / "typing"
CONFIG = ROOT / "pyproject.toml"


def import_native() -> object:
    native = importlib.import_module(PACKAGE)
    # Its stub sits beside the extension file; an import that resolved to
    # anything else would check the stubs against the wrong object.
    origin = getattr(native, "__file__", None) or ""
    if not origin.endswith(".so"):
        sys.exit(f"check_stubs: {PACKAGE} resolved to {origin or 'a namespace package'}, not the extension")
    return native


def alias_submodules(native: object) -> list[str]:
    # stubtest imports each module it checks by the name its stub has, and
    # the package that holds them.
    names = list(getattr(native, "__all__"))
    holder = types.ModuleType(SUBMODULES)
    holder.__path__ = []
    sys.modules[SUBMODULES] = holder
    for name in names:
        sys.modules[f"{SUBMODULES}.{name}"] = getattr(native, name)
    return names


def write_module_stubs(directory: Path, names: list[str]) -> list[str]:
    """The stubs as stubtest reads them, under directory: _sorv_agent.pyi with
    each submodule's class written out as the module SUBMODULES.<name>. Returns
    the submodules the stub has no class for."""
    text = STUB.read_text()
    lines = text.splitlines()
    tree = ast.parse(text, str(STUB))
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef) and node.name in names}
    # Lines outside the classes: imports and private aliases, and __all__.
    inside = {i for node in classes.values() for i in range(node.lineno - 1 - len(node.decorator_list), node.end_lineno)}
    shared = [line for i, line in enumerate(lines) if i not in inside and not line.startswith("__all__")]
    package = directory / "sorv_agent"
    (package / "_submodules").mkdir(parents=True)
    shutil.copy(ROOT / "python" / "sorv_agent" / "__init__.py", package)
    reexports = [f"from {SUBMODULES} import {name} as {name}" for name in classes]
    (package / "_sorv_agent.pyi").write_text("\n".join(reexports + shared + [
        line for line in lines if line.startswith("__all__")]) + "\n")
    for name, node in classes.items():
        # The class body one level out, its functions module functions, and
        # its names bare (`frame.Event` is `Event` inside frame), with the
        # shared lines and the other submodules it may refer to.
        body = []
        for line in lines[node.lineno:node.end_lineno]:
            if line.strip() == "@staticmethod" and line.startswith("    @"):
                continue
            body.append(re.sub(rf"(?<![\w.]){name}\.", "", line[4:]))
        others = [f"from {SUBMODULES} import {other}" for other in classes if other != name]
        (package / "_submodules" / f"{name}.pyi").write_text("\n".join(shared + others + body) + "\n")
    return [name for name in names if name not in classes]


def run_stubtest(directory: Path, modules: list[str], partial: bool) -> int:
    import mypy.stubtest

    config = directory / "mypy.ini"
    config.write_text(f"[mypy]\nmypy_path = {directory}\npython_version = 3.10\n"
                      f"cache_dir = {ROOT / 'build' / 'mypy-cache-stubtest'}\n")
    args = ["--mypy-config-file", str(config), "--allowlist", str(ALLOWLIST), *modules]
    # A partial run leaves most allowlist entries unused; only the full run
    # reports them.
    if partial:
        args.insert(0, "--ignore-unused-allowlist")
    return mypy.stubtest.test_stubs(mypy.stubtest.parse_options(args))


def run_strict_usage() -> int:
    import mypy.api

    files = sorted(str(p) for p in USAGE.glob("*.py"))
    if not files:
        print(f"check_stubs: no usage programs in {USAGE}", file=sys.stderr)
        return 1
    cache = ROOT / "build" / "mypy-cache"
    out, err, status = mypy.api.run(
        ["--config-file", str(CONFIG), "--strict", "--cache-dir", str(cache), *files]
    )
    sys.stdout.write(out)
    sys.stderr.write(err)
    return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", nargs="+", metavar="NAME", help="check only these submodules")
    options = parser.parse_args()

    native = import_native()
    names = alias_submodules(native)
    if options.only:
        unknown = sorted(set(options.only) - set(names))
        if unknown:
            print(f"check_stubs: no submodule {', '.join(unknown)} in {PACKAGE}", file=sys.stderr)
            return 2
    with tempfile.TemporaryDirectory() as tmp:
        # A submodule without a class would pass unseen if the extension's
        # __all__ in the stub also left it out.
        missing = write_module_stubs(Path(tmp), names)
        for name in missing:
            print(f"check_stubs: no class {name} in {STUB} for the submodule {name}", file=sys.stderr)
        if options.only:
            return 1 if set(missing) & set(options.only) else run_stubtest(
                Path(tmp), [f"{SUBMODULES}.{name}" for name in options.only], partial=True)
        status = run_stubtest(Path(tmp), ["sorv_agent"], partial=False) if not missing else 1
    return run_strict_usage() or status


if __name__ == "__main__":
    sys.exit(main())
