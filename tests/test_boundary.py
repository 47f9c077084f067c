"""Argument binding and conversion at the Python boundary, driven through the
test-only extension (the shipped module has no test-only names)."""
import os
import pathlib
import types

import pytest
from support import Blob, FsPathOf, Index, Text, raises_exactly


class FailingSequence:
    """A sequence whose length is unknown and whose iteration fails."""

    def __getitem__(self, i):
        raise IndexError

    def __len__(self):
        raise RuntimeError("no length")

    def __iter__(self):
        raise KeyError("iteration failed")


class FailingFsPath:
    def __fspath__(self):
        raise KeyError("no path")


BIND_CASES = [
    # (call, exception, exact message or None when only the type matters)
    (lambda t: t.echo("a"), TypeError, "echo() missing 2 required positional arguments: 'data' and 'number'"),
    (lambda t: t.echo(), TypeError, "echo() missing 3 required positional arguments: 'text', 'data', and 'number'"),
    (lambda t: t.echo("a", b""), TypeError, "echo() missing 1 required positional argument: 'number'"),
    (lambda t: t.echo(data=b"", number=1), TypeError, "echo() missing 1 required positional argument: 'text'"),
    (lambda t: t.echo("a", b"", 1, 2, 3), TypeError, "echo() takes from 3 to 4 positional arguments but 5 were given"),
    (lambda t: t.kwonly(1, 2), TypeError, "kwonly() takes 1 positional arguments but 2 were given"),
    (lambda t: t.join(["a"], ["b"]), TypeError, "join() takes 1 positional arguments but 2 were given"),
    (lambda t: t.panic(1), TypeError, "panic() takes 0 positional arguments but 1 was given"),
    (lambda t: t.kwonly(1), TypeError, "kwonly() missing 1 required keyword argument: 'b'"),
    (lambda t: t.echo("a", b"", 1, text="x"), TypeError, "echo() got multiple values for argument 'text'"),
    (lambda t: t.echo("a", b"", 1, foo=1), TypeError, "echo() got an unexpected keyword argument 'foo'"),
    # Conversion failures name the parameter.
    (lambda t: t.echo(1, b"", 1), TypeError, "argument 'text': 'int' object is not an instance of 'str'"),
    (lambda t: t.echo(None, b"", 1), TypeError, "argument 'text': 'None' is not an instance of 'str'"),
    (lambda t: t.echo("a", bytearray(b"x"), 1), TypeError,
     "argument 'data': 'bytearray' object is not an instance of 'bytes'"),
    (lambda t: t.echo("a", memoryview(b"x"), 1), TypeError,
     "argument 'data': 'memoryview' object is not an instance of 'bytes'"),
    (lambda t: t.echo("a", "x", 1), TypeError, "argument 'data': 'str' object is not an instance of 'bytes'"),
    (lambda t: t.echo("a", None, 1), TypeError, "argument 'data': 'NoneType' object is not an instance of 'bytes'"),
    (lambda t: t.echo("a", b"", 1.5), TypeError, "argument 'number': 'float' object cannot be interpreted as an integer"),
    (lambda t: t.echo("a", b"", None), TypeError,
     "argument 'number': 'NoneType' object cannot be interpreted as an integer"),
    # An explicit None is a value, not an omission.
    (lambda t: t.echo("a", b"", 1, None), TypeError,
     "argument 'extra': 'NoneType' object cannot be interpreted as an integer"),
    (lambda t: t.echo("a", b"", -1), OverflowError, None),
    (lambda t: t.echo("a", b"", 2**64), OverflowError, None),
    (lambda t: t.echo("a", b"", Index(-5)), OverflowError, None),
    (lambda t: t.echo("\udc00", b"", 1), UnicodeEncodeError, None),
    (lambda t: t.join("abc"), TypeError, "argument 'items': Can't extract `str` to `Vec`"),
    (lambda t: t.join(5), TypeError, "argument 'items': 'int' object is not an instance of 'Sequence'"),
    (lambda t: t.join(["a", 1]), TypeError, "argument 'items': 'int' object is not an instance of 'str'"),
    (lambda t: t.join({"a": 1}), TypeError, "argument 'items': 'dict' object is not an instance of 'Sequence'"),
    (lambda t: t.join({"a"}), TypeError, "argument 'items': 'set' object is not an instance of 'Sequence'"),
    (lambda t: t.join(x for x in "ab"), TypeError,
     "argument 'items': 'generator' object is not an instance of 'Sequence'"),
    (lambda t: t.join(FailingSequence()), KeyError, None),
    # A path with a NUL would name another file once it reaches a system call;
    # it is refused as os functions refuse it (a ValueError, so not prefixed).
    (lambda t: t.path_text("base\x00/elsewhere"), ValueError, "embedded null byte"),
    (lambda t: t.path_text("\x00"), ValueError, "embedded null byte"),
    (lambda t: t.path_text("base\x00"), ValueError, "embedded null byte"),
    (lambda t: t.path_text(b"base"), TypeError, "argument 'path': 'bytes' object is not an instance of 'str'"),
    (lambda t: t.path_text(pathlib.PurePosixPath("base")), TypeError,
     "argument 'path': 'PurePosixPath' object is not an instance of 'str'"),
    (lambda t: t.path_text(None), TypeError, "argument 'path': 'None' is not an instance of 'str'"),
    (lambda t: t.path_text("\udc00"), UnicodeEncodeError, None),
    # A path holding a lone surrogate names no file: an operation with an
    # error of its own raises that, naming the argument; other str arguments
    # keep the conversion's own error.
    (lambda t: t.fs_path_text("a\udcff", "x"), ValueError,
     "argument 'path': path 'a\\udcff' contains a lone surrogate at position 1"),
    (lambda t: t.fs_path_text(pathlib.PurePosixPath("\ud800/é\udfff"), "x"), ValueError,
     "argument 'path': path '\\ud800/é\\udfff' contains a lone surrogate at position 0"),
    (lambda t: t.fs_path_text("a", "\udcff"), UnicodeEncodeError, None),
    # What a path argument accepts is what its type errors say.
    (lambda t: t.fs_path_text(3, "x"), TypeError, "argument 'path': expected str or os.PathLike object, not int"),
    (lambda t: t.fs_path_text(b"a", "x"), TypeError, "argument 'path': expected str or os.PathLike object, not bytes"),
    (lambda t: t.fs_path_text(FsPathOf(b"a"), "x"), TypeError,
     "argument 'path': expected FsPathOf.__fspath__() to return str, not bytes"),
    (lambda t: t.fs_path_text(FsPathOf(None), "x"), TypeError,
     "argument 'path': expected FsPathOf.__fspath__() to return str, not NoneType"),
    (lambda t: t.fs_path_text(FailingFsPath(), "x"), KeyError, None),
]


@pytest.mark.parametrize("call, exc, message", BIND_CASES)
def test_binding_failures(testext, call, exc, message):
    raises_exactly(exc, message, lambda: call(testext))


ACCEPT_CASES = [
    (lambda t: t.echo("a", b"b", 3), ("a", b"b", 3, 7)),
    (lambda t: t.echo(number=3, data=b"b", text="a", extra=9), ("a", b"b", 3, 9)),
    (lambda t: t.echo(Text("sub"), Blob(b"sub"), True), ("sub", b"sub", 1, 7)),
    (lambda t: t.echo("é", b"", Index(2**64 - 1)), ("é", b"", 2**64 - 1, 7)),
    (lambda t: t.join(("a", "b")), "a|b"),
    (lambda t: t.join([]), ""),
    (lambda t: t.join(LazySequence()), "x|y"),
    (lambda t: t.maybe(), None),
    (lambda t: t.maybe(None), None),
    (lambda t: t.maybe(5), 5),
    (lambda t: t.kwonly(1, b=2), 12),
    (lambda t: t.path_text("/tmp/a b/é"), "/tmp/a b/é"),
    (lambda t: t.path_text(Text("rel")), "rel"),
    (lambda t: t.path_text(""), ""),
    (lambda t: t.fs_path_text(pathlib.PurePosixPath("a/b"), "x"), "x:a/b"),
    (lambda t: t.fs_path_text(Text("rel"), "x"), "x:rel"),
    (lambda t: t.fs_path_text(FsPathOf(Text("sub")), "x"), "x:sub"),
    (lambda t: t.fs_path_text(FsPathOf("a\0b"), "x"), "x:a\0b"),
]


class LazySequence:
    """A sequence that cannot tell its length: the length is only a hint."""

    def __getitem__(self, i):
        return "xy"[i]

    def __len__(self):
        raise TypeError("no length")


@pytest.mark.parametrize("call, expected", ACCEPT_CASES)
def test_binding_accepts(testext, call, expected):
    assert call(testext) == expected


def test_conversion_error_keeps_cause(testext):
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("index failed") from e

    with pytest.raises(TypeError) as info:
        testext.echo("a", b"", Bad())
    assert str(info.value) == "argument 'number': index failed"
    assert isinstance(info.value.__cause__, KeyError)


def test_function_objects(testext):
    fn = testext.echo
    assert fn.__self__ is testext
    assert fn.__module__ == "_sorv_testext"
    assert fn.__doc__ == "Echo the converted arguments."
    assert fn.__text_signature__ == "(text, data, number, extra=7)"
    assert testext.kwonly.__text_signature__ == "(a, *, b)"
    assert testext.__all__[2:10] == [
        "json_roundtrip", "json_elements", "utf8_text", "echo", "join", "maybe", "kwonly", "panic"]


def test_internal_fault_is_base_exception(testext):
    with pytest.raises(BaseException) as info:
        testext.panic()
    assert not isinstance(info.value, Exception)
    assert type(info.value) is testext.PanicException
    assert str(info.value) == "boom"


@pytest.mark.parametrize(
    "outer, inner, expected",
    [
        ("with_exclusive", lambda s: s.value(), "Already mutably borrowed"),
        ("with_exclusive", lambda s: s.with_shared(print), "Already mutably borrowed"),
        ("with_exclusive", lambda s: s.with_exclusive(print), "Already borrowed"),
        ("with_shared", lambda s: s.with_exclusive(print), "Already borrowed"),
    ],
)
def test_reentrant_borrow_refused(testext, outer, inner, expected):
    counter = testext.Counter()
    with pytest.raises(RuntimeError, match=f"^{expected}$"):
        getattr(counter, outer)(inner)
    # The refused inner call released nothing it did not hold: the object is usable.
    assert counter.with_shared(lambda s: s.value()) >= 0


def test_shared_borrows_nest(testext):
    counter = testext.Counter()
    assert counter.with_shared(lambda s: s.with_shared(lambda s2: s2.value())) == 0


def test_class_is_final(testext):
    with pytest.raises(TypeError):
        type("Sub", (testext.Counter,), {})


def test_property_reads_under_the_shared_borrow(testext):
    counter = testext.Counter()
    assert counter.with_shared(lambda s: s.count) == 0
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        counter.with_exclusive(lambda s: s.count)
    assert counter.count == 1


# (read, expected): each kind of row on a class without a constructor.
TRACKED_READS = [
    (lambda t: t.label, "a\u00e9"),
    (lambda t: t.length, 3),
    (repr, "Tracked(a\u00e9)"),
    (lambda t: type(t).__name__, "Tracked"),
    (lambda t: type(t).__module__, "_sorv_testext"),
    (lambda t: type(t).label.__doc__, "The label, as given."),
    (lambda t: type(t).length.__doc__, None),
]


@pytest.mark.parametrize("read, expected", TRACKED_READS)
def test_declared_class_rows(testext, read, expected):
    assert read(testext.tracked("a\u00e9")) == expected


# (action, exception, message): what Python may not do with a declared class.
TRACKED_REFUSALS = [
    (lambda m, t: m.Tracked(), TypeError, "cannot create '_sorv_testext.Tracked' instances"),
    (lambda m, t: setattr(t, "label", "b"), AttributeError,
     "attribute 'label' of '_sorv_testext.Tracked' objects is not writable"),
    (lambda m, t: setattr(t, "other", 1), AttributeError, "'_sorv_testext.Tracked' object has no attribute 'other'"),
    (lambda m, t: m.Tracked.label.__get__(m.Counter()), TypeError,
     "descriptor 'label' for '_sorv_testext.Tracked' objects doesn't apply to a '_sorv_testext.Counter' object"),
    (lambda m, t: type("Sub", (m.Tracked,), {}), TypeError,
     "type '_sorv_testext.Tracked' is not an acceptable base type"),
]


@pytest.mark.parametrize("action, exc, message", TRACKED_REFUSALS)
def test_declared_class_refusals(testext, action, exc, message):
    with pytest.raises(exc) as info:
        action(testext, testext.tracked("a"))
    assert str(info.value) == message


def test_instance_releases_its_value_once(testext):
    before = testext.released()
    t = testext.tracked("a")
    assert testext.released() == before
    del t
    assert testext.released() == before + 1


# Every class the boundary creates, shipped or test-only: each is one object
# shared by every user in the process.
# (class, a member it defines, the name the interpreter shows for it)
SHARED_CLASSES = [
    (lambda native, t: native.frame.Event, "id", "Event"),
    (lambda native, t: native.harness.Session, "ensure_writer", "Session"),
    (lambda native, t: t.Counter, "value", "_sorv_testext.Counter"),
    (lambda native, t: t.PanicException, "__module__", "PanicException"),
]
IMMUTABLE = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE


@pytest.mark.parametrize("get, member, shown", SHARED_CLASSES)
def test_shared_classes_are_immutable(native, testext, get, member, shown):
    cls = get(native, testext)
    assert cls.__flags__ & IMMUTABLE
    before = dict(vars(cls))
    # The interpreter's own refusal, as for `int.real = 1`.
    for change, attr in [
        (lambda: setattr(cls, member, lambda self: None), member),
        (lambda: delattr(cls, member), member),
        (lambda: setattr(cls, "added", 1), "added"),
        (lambda: delattr(cls, "__doc__"), "__doc__"),
    ]:
        with pytest.raises(TypeError) as info:
            change()
        assert str(info.value) == f"cannot set '{attr}' attribute of immutable type '{shown}'"
    assert dict(vars(cls)) == before


def test_exception_classes_stay_open_to_subclasses(testext):
    class Fault(testext.PanicException):
        pass

    # A subclass is the caller's own class, so it is not frozen.
    Fault.note = "mine"
    assert not Fault.__flags__ & IMMUTABLE
    with pytest.raises(Fault):
        raise Fault("x")


# A str holding a lone surrogate has no UTF-8 form, so it names no file the
# module could open: every path argument of the module fails as the path the
# operation cannot use does, with the operation's own error class, and before
# anything is touched.
# (call(module, ws, case and reply), the error class, its text; {ws} is the
# directory given, {at} the position just after it)
LONE_SURROGATE_PATHS = [
    (lambda m, ws, x: m.tools.read("a\udcff"), lambda m: m.tools.ToolsError,
     "argument 'path': path 'a\\udcff' contains a lone surrogate at position 1"),
    (lambda m, ws, x: m.tools.read(FsPathOf("\ud800")), lambda m: m.tools.ToolsError,
     "argument 'path': path '\\ud800' contains a lone surrogate at position 0"),
    (lambda m, ws, x: m.tools.search("x", f"{ws}/\udc80"), lambda m: m.tools.ToolsError,
     "argument 'root': path '{ws}/\\udc80' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.tools.edit(f"{ws}/\udcff/f", "--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+x\n"),
     lambda m: m.tools.ToolsError, "argument 'path': path '{ws}/\\udcff/f' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.tools.apply_patch("--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+x\n", f"{ws}/\udcff"),
     lambda m: m.tools.ToolsError, "argument 'root': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.tools.apply_whole_files(f"{ws}/\udcff", {"f": "x"}), lambda m: m.tools.ToolsError,
     "argument 'workspace': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.tools.apply_whole_files(ws, {"f": "x", "d/\udcff": "x"}), lambda m: m.tools.ToolsError,
     "refusing to write 'd/\\udcff': path contains a lone surrogate at position 2"),
    (lambda m, ws, x: m.coder.build_prompt(f"{ws}/\udcff", "t"), lambda m: m.coder.CoderError,
     "argument 'workspace': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.coder.scan_workspace_for_files(FsPathOf(f"{ws}/\udcff"), "t"), lambda m: m.coder.CoderError,
     "argument 'workspace': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.core.Config.load(f"{ws}/\udcff.toml"), lambda m: m.core.SorvError,
     "argument 'path': path '{ws}/\\udcff.toml' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.data.load_csv_to_sqlite(f"{ws}/\udcff.csv", f"{ws}/d.db", "t"), lambda m: m.data.DataError,
     "argument 'csv_path': path '{ws}/\\udcff.csv' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.data.load_csv_to_sqlite(f"{ws}/a.csv", FsPathOf(f"{ws}/\udcff.db"), "t"),
     lambda m: m.data.DataError,
     "argument 'db_path': path '{ws}/\\udcff.db' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.data.query(f"{ws}/\udcff.db", "SELECT 1"), lambda m: m.data.DataError,
     "argument 'db_path': path '{ws}/\\udcff.db' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.data.summarize(f"{ws}/\udcff.db", "t"), lambda m: m.data.DataError,
     "argument 'db_path': path '{ws}/\\udcff.db' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.harness.Session("{}", f"{ws}/\udcff"), lambda m: ValueError,
     "argument 'directory': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.harness.Session.restore(f"{ws}/\udcff", "h", "a"), lambda m: ValueError,
     "argument 'directory': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.harness.Session.restore_with_config(f"{ws}/\udcff", "h", "{}"), lambda m: ValueError,
     "argument 'directory': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.eval.TestCase.load_dir(f"{ws}/\udcff"), lambda m: RuntimeError,
     "argument 'dir': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.eval.TestCase.load_all(FsPathOf(f"{ws}/\udcff")), lambda m: RuntimeError,
     "argument 'cases_dir': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.eval.EvalContext(x.case, f"{ws}/\udcff", ws, x.reply), lambda m: RuntimeError,
     "argument 'workspace': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.eval.EvalContext(x.case, ws, f"{ws}/\udcff", x.reply), lambda m: RuntimeError,
     "argument 'baseline': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.eval.RunnerConfig(f"{ws}/\udcff"), lambda m: RuntimeError,
     "argument 'worker_bin': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.acp_worker.Session(f"{ws}/\udcff"), lambda m: RuntimeError,
     "argument 'workspace_path': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
    (lambda m, ws, x: m.acp_worker.capture_diff(f"{ws}/\udcff"), lambda m: RuntimeError,
     "argument 'workspace': path '{ws}/\\udcff' contains a lone surrogate at position {at}"),
]


@pytest.fixture(scope="module")
def case_and_reply(native, tmp_path_factory):
    case_dir = tmp_path_factory.mktemp("case")
    (case_dir / "workspace").mkdir()
    (case_dir / "case.toml").write_text('name = "c"\ndescription = "d"\nlanguage = "rust"\nprompt = "p"\n'
                                        'evaluators = []\n[mock_response]\ncontent = "c"\n')
    return types.SimpleNamespace(case=native.eval.TestCase.load_dir(case_dir),
                                 reply=native.acp_worker.TaskReply("m", "", "", False))


@pytest.mark.parametrize("call, error, message", LONE_SURROGATE_PATHS)
def test_path_with_a_lone_surrogate_raises_the_operations_own_error(native, tmp_path, case_and_reply, call, error,
                                                                     message):
    ws = str(tmp_path)
    with pytest.raises(BaseException) as caught:
        call(native, ws, case_and_reply)
    assert type(caught.value) is error(native)
    assert caught.value.args == (message.format(ws=ws, at=len(ws) + 1),)
    assert os.listdir(tmp_path) == []
