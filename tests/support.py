"""Helpers shared by the test modules: what independent implementations say
identifiers and codec errors must be, and argument objects of the kinds the
Python boundary must accept (subclasses, __index__), and a tree's state to compare."""
import contextlib
import json
import os
import pathlib
import threading
import time

import blake3
import pytest
from multiformats import CID, multihash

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
