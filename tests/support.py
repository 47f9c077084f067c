"""Helpers shared by the test modules: what independent implementations say
identifiers and codec errors must be, and argument objects of the kinds the
Python boundary must accept (subclasses, __index__), a tree's state to compare,
and the hostile processes some tests run beside a call."""
import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import blake3
import pytest
from multiformats import CID, multihash

# What a bound that only guards against a hang allows a busy machine beyond
# the time the awaited work is due, as kSlack does for the C++ tests
# (src/platform/process_probe.hpp): beside hundreds of evaluations at once on
# other CPUs, a child interpreter that printed all it should and exited 0
# took more than 10 s. A promise is measured inside, never by such a bound.
SLACK = 30

DECODE = "failed to decode value from canonical dag-cbor: "
NOT_CANONICAL = "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)"


def compact(value):
    """JSON as the harness writes it: no spaces, sorted keys, text left as it is."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


# ---------------------------------------------------------------------------
# Independent oracle


def digest(data):
    return blake3.blake3(data).digest()


def raw_cid(data):
    return CID("base32", 1, "raw", multihash.wrap(digest(data), "blake3"))


def dag_cid(canonical):
    return CID("base32", 1, "dag-cbor", multihash.wrap(digest(canonical), "blake3"))


# ---------------------------------------------------------------------------
# Argument forms


def raises_exactly(exc, message, call):
    """`call()` raises `exc` itself, not a subclass, with the text `message`
    (any text when `message` is None)."""
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Text(str):
    pass


class Blob(bytes):
    pass


class FsPathOf:
    """A path object whose path is whatever it was given."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


def tree_state(root):
    """Every entry under `root`: a file's bytes, a link's target, None for a directory."""
    state = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                state[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                state[rel] = None
            else:
                state[rel] = pathlib.Path(path).read_bytes()
    return state


@contextlib.contextmanager
def forking_meanwhile(every=0.05, lives=3):
    """While the block runs, a thread of this process forks a copy of it every
    `every` seconds, each living `lives` seconds, as multiprocessing's fork
    start method or a library forking a helper would. The copies are killed
    and reaped on the way out."""
    stop = threading.Event()
    copies = []

    def fork():
        while not stop.is_set():
            pid = os.fork()
            if pid == 0:
                try:
                    time.sleep(lives)
                finally:
                    os._exit(0)
            copies.append(pid)
            stop.wait(every)

    thread = threading.Thread(target=fork)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
        for pid in copies:
            os.kill(pid, 9)
            os.waitpid(pid, 0)


# Exchanges two names as fast as it can until killed; prints once it has
# exchanged them at least once, so the caller knows it runs.
EXCHANGER = """
import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
first, second = (name.encode() for name in sys.argv[1:3])
AT_FDCWD, RENAME_EXCHANGE = -100, 2
def exchange():
    if libc.renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) != 0:
        sys.exit(ctypes.get_errno())
exchange()
exchange()
print("running", flush=True)
while True:
    exchange()
"""


class Exchanger:
    def __init__(self, process):
        self.process = process
        self.rounds = 0

    @contextlib.contextmanager
    def paused(self):
        """Within the block both names hold still: the exchanger is stopped
        (renameat2 is one step, so never halfway) and continues after it."""
        os.kill(self.process.pid, signal.SIGSTOP)
        _, status = os.waitpid(self.process.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status), f"the exchanger ended: {status}"
        try:
            yield
        finally:
            os.kill(self.process.pid, signal.SIGCONT)
            self.rounds += 1


@contextlib.contextmanager
def exchanging(first, second):
    """A child process that exchanges the names `first` and `second`
    (renameat2 with RENAME_EXCHANGE) in a loop, as a hostile program in a
    workspace would: a file or a directory and a symbolic link leading out
    trade places about 10^5 times a second. Killed and reaped on the way out."""
    process = subprocess.Popen([sys.executable, "-c", EXCHANGER, os.fspath(first), os.fspath(second)],
                               stdout=subprocess.PIPE)
    try:
        assert process.stdout.readline() == b"running\n", f"the exchanger failed: {process.wait(10)}"
        yield Exchanger(process)
    finally:
        process.kill()
        process.wait()


SECRET = "SECRET-OUTSIDE"


def swap_workspace(root):
    """A workspace beside a folder outside it whose every file holds SECRET,
    which the workspace never does, and the pairs of names to exchange:
    "file" a source file with a link to a file outside, "dir" a directory
    with a link to a directory outside that holds files of other names."""
    ws, outside = root / "ws", root / "outside"
    for directory in (ws / "d", outside / "d"):
        directory.mkdir(parents=True)
    (ws / "f.py").write_text("inside\n")
    (ws / "d" / "m.py").write_text("inside\n")
    (outside / "f.py").write_text(SECRET + "\n")
    (outside / "d" / "m.py").write_text(SECRET + "\n")
    (outside / "d" / "only_outside.py").write_text(SECRET + "\n")
    (ws / "flink").symlink_to(outside / "f.py")
    (ws / "dlink").symlink_to(outside / "d")
    return ws, outside, {"file": (ws / "f.py", ws / "flink"), "dir": (ws / "d", ws / "dlink")}


def under_exchanges(pair, call, check, rounds=300):
    """Runs `call` `rounds` times while the names of `pair` are exchanged,
    and hands `check` its result (or the exception it raised) while the
    exchanger is stopped."""
    with exchanging(*pair) as exchanger:
        for _ in range(rounds):
            try:
                result = call()
            except Exception as error:  # noqa: BLE001 - a refusal is a result to check too
                result = error
            with exchanger.paused():
                check(result)


# The start of a script that a test runs as a process of its own, to call the
# module as a machine whose process table is full leaves a program: after
# `starve()` it can start no other process or thread. The limit on processes
# binds no process of root's, which becomes nobody first, as any process that
# started as nobody (its /proc files its own, so that a leak check at exit may
# look at its threads); what it reads from then on must be nobody's
# (hand_to_nobody). False where the limit does not bind its user
# (CAP_SYS_RESOURCE or CAP_SYS_ADMIN). `room()` gives the room back.
STARVING = """
import ctypes, os, resource, threading
_soft, _hard = resource.getrlimit(resource.RLIMIT_NPROC)
def starve():
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
        ctypes.CDLL(None).prctl(4, 1)  # PR_SET_DUMPABLE
    resource.setrlimit(resource.RLIMIT_NPROC, (0, _hard))
    try:
        threading.Thread(target=lambda: None).start()
    except RuntimeError:
        return True
    return False
def room():
    resource.setrlimit(resource.RLIMIT_NPROC, (_soft, _hard))
"""


def hand_to_nobody(root):
    """Gives `root` and everything below it to nobody, where this process is root."""
    if os.geteuid() == 0:
        for path in [root, *pathlib.Path(root).rglob("*")]:
            os.lchown(path, 65534, 65534)
