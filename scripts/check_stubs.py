"""Checks the type stubs under python/sorv_agent/ against the built module.

    PYTHONPATH=build/test/python .venv/bin/python scripts/check_stubs.py [--only NAME ...]

Two checks, and the exit status is non-zero if either finds anything:
  - mypy's stubtest compares every stub with the object the module really holds
    (names, signatures, properties, finality, base classes);
  - mypy --strict type-checks the small programs in tests/typing/, so the stubs
    are read the way an editor reads them.

The extension is imported from PYTHONPATH (the build tree the tests use); the
stubs are read from the source tree. The extension is a module, not a package,
so its stub is the file _sorv_agent.pyi; the submodules' stubs lie in the
stub-only package sorv_agent._submodules, from which it re-exports them, and a
checker refuses a dotted import of a submodule as the import system does.
--only restricts stubtest to the named submodules and skips the package-level
modules and the usage programs: a partial check while some stubs are still
being written (the named stubs are read from a copy without the extension's
own stub, which imports them all).
"""

from __future__ import annotations

import argparse
import importlib
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "sorv_agent._sorv_agent"
# The stub-only package that holds the submodules' stubs.
SUBMODULES = "sorv_agent._submodules"
STUBS = ROOT / "python" / "sorv_agent" / "_submodules"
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
    # The submodules are attributes of the extension and are not importable by
    # any dotted name; stubtest needs to import each under the name its stub
    # has, so this process alone registers them there.
    names = list(getattr(native, "__all__"))
    for name in names:
        sys.modules[f"{SUBMODULES}.{name}"] = getattr(native, name)
    return names


def run_stubtest(modules: list[str], config: Path = CONFIG) -> int:
    import mypy.stubtest

    args = ["--mypy-config-file", str(config), "--allowlist", str(ALLOWLIST), *modules]
    # A partial run leaves most allowlist entries unused; only the full run
    # reports them.
    if config != CONFIG:
        args.insert(0, "--ignore-unused-allowlist")
    return mypy.stubtest.test_stubs(mypy.stubtest.parse_options(args))


def run_partial_stubtest(names: list[str]) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        package = Path(tmp) / "python" / "sorv_agent"
        (package / STUBS.name).mkdir(parents=True)
        shutil.copy(ROOT / "python" / "sorv_agent" / "__init__.py", package)
        for name in names:
            if not (STUBS / f"{name}.pyi").is_file():
                print(f"check_stubs: no stub {STUBS / name}.pyi", file=sys.stderr)
                return 1
            shutil.copy(STUBS / f"{name}.pyi", package / STUBS.name)
        config = Path(tmp) / "mypy.ini"
        config.write_text(f"[mypy]\nmypy_path = {tmp}/python\npython_version = 3.10\n")
        return run_stubtest([f"{SUBMODULES}.{name}" for name in names], config)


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
        return run_partial_stubtest(options.only)

    # stubtest walks the package's stubs itself; a submodule without one would
    # pass unseen if the package's stub also left it out.
    missing = [name for name in names if not (STUBS / f"{name}.pyi").is_file()]
    for name in missing:
        print(f"check_stubs: no stub {STUBS / name}.pyi for the submodule {name}", file=sys.stderr)
    status = run_stubtest(["sorv_agent"]) if not missing else 1
    return run_strict_usage() or status


if __name__ == "__main__":
    sys.exit(main())
