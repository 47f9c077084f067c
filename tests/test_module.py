"""The module entry: names, order, and what it leaves in the interpreter."""
import json
import subprocess
import sys
import textwrap

import pytest
from support import raw_cid


def test_module_attributes(native):
    assert native.__doc__ == ""
    assert native.__name__ == "sorv_agent._sorv_agent"
    # The submodules, each present, in their fixed order.
    order = ["frame", "harness", "core", "data", "tools", "inference", "coder", "eval", "acp_worker", "mcp"]
    assert native.__all__ == order
    assert all(hasattr(native, name) for name in order)


def test_submodules_are_bare_and_short_named(native):
    for name in native.__all__:
        sub = getattr(native, name)
        assert type(sub).__name__ == "module"
        assert sub.__name__ == name
        assert sub.__doc__ is None
        assert sub.__package__ is None
        assert sub.__loader__ is None
        assert sub.__spec__ is None


def test_nothing_entered_in_sys_modules():
    # A fresh interpreter, so earlier imports in this session cannot mask a leak.
    code = textwrap.dedent(
        """
        import sys
        before = set(sys.modules)
        import sorv_agent._sorv_agent as m
        added = sorted(set(sys.modules) - before)
        print(added)
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert eval(out) == ["sorv_agent", "sorv_agent._sorv_agent"]


def test_submodules_cannot_be_imported_by_dotted_path():
    code = "import sorv_agent._sorv_agent.frame"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode != 0
    assert "ModuleNotFoundError" in proc.stderr


def test_import_is_warning_free():
    proc = subprocess.run([sys.executable, "-W", "error", "-c", "import sorv_agent._sorv_agent"],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


def test_second_module_object_reuses_nothing_stale():
    # Two module objects from one definition must both be complete.
    code = textwrap.dedent(
        """
        import importlib.util, sys
        import sorv_agent._sorv_agent as first
        spec = importlib.util.find_spec("sorv_agent._sorv_agent")
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(second)
        assert second is not first
        assert second.__all__ == first.__all__
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "ok", out.stderr


# The classes carry no module of their own: bare names, __module__ "builtins".
# The name shows wherever the interpreter names the type.
def an_event(frame):
    body = {"root": frame.root_id(frame.root("operator_prompt", b"p", 0)), "origin": "operator",
            "kind": "observation", "payload": str(raw_cid(b"payload")), "seq": 0, "sources": [], "depth": 0}
    return frame.Event(json.dumps(body))


@pytest.mark.parametrize("path, make", [
    ("frame.Event", lambda native: an_event(native.frame)),
    ("harness.Session", lambda native: native.harness.Session()),
])
def test_class_names_are_bare(native, path, make):
    module, name = path.split(".")
    cls = getattr(getattr(native, module), name)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "builtins")
    assert repr(cls) == f"<class '{name}'>"
    obj = make(native)
    for act, message in [
        (lambda: obj + 1, f"unsupported operand type(s) for +: '{name}' and 'int'"),
        (lambda: len(obj), f"object of type '{name}' has no len()"),
        (lambda: obj[0], f"'{name}' object is not subscriptable"),
        (lambda: obj.missing, f"'{name}' object has no attribute 'missing'"),
    ]:
        with pytest.raises((TypeError, AttributeError)) as raised:
            act()
        assert str(raised.value) == message
    assert repr(obj).startswith(f"<{name} object at 0x")
