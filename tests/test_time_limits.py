"""The time limit every test runs under: a test that hangs fails by name,
with its traceback, and never holds the run for ever."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

HANGING = '''
import ctypes
import time


def test_sleeps_on():
    time.sleep(3600)


def test_deaf_to_signals():
    # A native deadlock with the GIL held, as a fault of ours would leave it:
    # the limit's signal interrupts the wait, which the C library resumes
    # without returning to Python.
    mutex = ctypes.create_string_buffer(64)  # zeroed: a default mutex
    libc = ctypes.PyDLL(None)
    libc.pthread_mutex_lock(mutex)
    libc.pthread_mutex_lock(mutex)


def test_after():
    pass
'''


@pytest.mark.parametrize("test, ends_with", [
    # The test fails with its traceback, and the run goes on to the next.
    ("test_sleeps_on or test_after", ["Timeout (>2.0s) from pytest-timeout", "time.sleep(3600)",
                                      "1 failed, 1 passed"]),
    # The signal is never handled: the run ends at twice the limit, showing
    # where each thread was.
    ("test_deaf_to_signals or test_after", ["Timeout (0:00:04)!", 'in test_deaf_to_signals']),
])
def test_a_hanging_test_is_stopped_with_its_traceback(tmp_path, test, ends_with):
    # The project's settings, around a test file of its own.
    (tmp_path / "test_hanging.py").write_text(HANGING)
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-c", str(ROOT / "pyproject.toml"),
         "--rootdir", str(tmp_path), "-o", "timeout=2", "-o", "faulthandler_timeout=4", "-k", test, str(tmp_path / "test_hanging.py")],
        capture_output=True, text=True, timeout=60, cwd=tmp_path)
    output = proc.stdout + proc.stderr
    assert proc.returncode != 0, output
    for text in ends_with:
        assert text in output, output
