"""Every way in that allocates in bulk or starts threads, called by a process
whose address space is bounded (RLIMIT_AS, as `ulimit -v` sets it) at its own
size plus 0 to 64 MiB: each call returns, or raises an Exception with a text;
the process lives; the call leaves no thread, descriptor, child or run
directory; and the next call, with room, is whole."""
import asyncio
import hashlib
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile

import pytest
from fake_model_server import KeepAliveServer, ndjson_reply, sse_reply, streamed
from support import SLACK

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's allocator reserves terabytes of address space: "
                                       "it cannot work under a limit on it")

# Each delta in MiB above the process's size, measured before each call.
DELTAS = list(range(0, 65, 2))

# Calls `entry` (below) once per delta, under the bound, then with room, and
# prints a line of JSON for each: the delta, what the bounded call gave
# (["returned"], or the class of what it raised and its text), what it left
# held, and what the call with room gave that differs from what it must.
SWEEP = r"""
import asyncio, collections, ctypes, gc, hashlib, json, os, pathlib, re, resource, sys, tempfile, time
entry, setup = sys.argv[1], json.loads(sys.argv[2])
if setup.get("thrown"):
    # Another library's thread threw before the import: the C++ runtime's
    # thread-local data is then made lazily, for the process's life.
    assert ctypes.CDLL(setup["thrown"]).throw_on_a_thread() == 1
from sorv_agent import _sorv_agent as native
os.environ.pop("LD_PRELOAD", None)
PAGE = os.sysconf("SC_PAGE_SIZE")
SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
libc = ctypes.CDLL(None)


def size():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * PAGE


def run_dirs():
    # A run makes its directories in /tmp, /dev/shm and $TMPDIR at once, and
    # removes them at once: the private $TMPDIR speaks for all three.
    return sorted(str(p.relative_to(setup["tmp"])) for p in pathlib.Path(setup["tmp"]).rglob("*")
                  if p.parent.name.startswith(".sorv-runs-") or p.name.startswith(".sorv-run-"))


REAPER = "sorv-late-reap"


def held():
    children, names = "", []
    for t in os.listdir("/proc/self/task"):
        try:
            children += open(f"/proc/self/task/{t}/children").read()
            names.append(open(f"/proc/self/task/{t}/comm").read().strip())
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    fds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds[fd] = os.readlink(f"/proc/self/fd/{fd}")
        except FileNotFoundError:  # the listing's own
            pass
    return {"threads": sum(name != REAPER for name in names), "reaper": REAPER in names,
            "fds": sorted(fds.items()), "children": children, "run_dirs": run_dirs()}


# What a call left held, by what held() gave before it; None if nothing. A
# run whose supervisor ends later than its caller waits (on a busy machine,
# the kernel's end of what it killed) goes to the late reaper: a thread and
# its eventfd that stay for the process's life once started, and that reap
# the supervisor, and remove its run's directories, when it ends. Only then
# is what the run held given time to go.
def left(before):
    deadline = time.monotonic() + setup["slack"]
    while True:
        after = held()
        late = after["reaper"]
        if late and not before["reaper"]:
            started = [fd for fd in after["fds"] if fd not in before["fds"] and fd[1] == "anon_inode:[eventfd]"]
            after["fds"] = [fd for fd in after["fds"] if fd not in started[:1]]
            after["reaper"] = False
        if after == before or not late or time.monotonic() >= deadline:
            return None if after == before else [before, after]
        time.sleep(0.1)


def bounded(prepare, call, delta):
    given = prepare() if prepare else None
    gc.collect()
    # What the heap holds free would be room beyond the bound.
    libc.malloc_trim(0)
    resource.setrlimit(resource.RLIMIT_AS, (size() + (delta << 20), HARD))
    raised = None
    try:
        call(given) if prepare else call()
    except BaseException as e:  # noqa: BLE001 - what it raised is the finding
        raised = e
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
    if raised is None:
        return ["returned"]
    kind = type(raised).__name__ if isinstance(raised, Exception) else "not an Exception: " + type(raised).__name__
    return [kind, str(raised)]


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


def current_head(directory):
    heads = os.path.join(directory, "heads")
    with open(os.path.join(heads, os.listdir(heads)[0])) as f:
        return f.read().strip()


# name: (what is made with room beforehand, or None; the bounded call, given
# it; the check with room: what differs from what must be, or None)
calls = {}

if entry.startswith("restore"):
    directory, messages = setup["run"], setup["messages"]

    def restore():
        native.harness.Session.restore(directory, current_head(directory), "local-session")

    def restored():
        s = native.harness.Session.restore(directory, current_head(directory), "local-session")
        got = digest(s.restored_messages())
        return None if got == messages else ["restored", got]

    calls["restore"] = (None, restore, restored)
elif entry == "record":
    directory = setup["run"]
    batch = json.dumps([{"role": "user", "content": f"more {i} " * 20} for i in range(200)])

    def restore():
        return native.harness.Session.restore(directory, current_head(directory), "local-session")

    def record(session):
        session.record_messages(batch)

    def recorded():
        s = restore()
        s.record_messages(batch)
        last = s.last_message()
        del s
        got = restore().last_message()
        return None if got == last else ["recorded", last, got]

    calls["record"] = (restore, record, recorded)
elif entry in ("DiffAppliesEvaluator", "RustCompilesEvaluator", "capture_diff"):
    ev = native.eval
    wire = {"model_id": "m", "content": "", "diff": setup["diff"], "empty_diff": False, "diff_applied": False}
    reply = native.acp_worker.TaskReply.from_json(json.dumps(wire))
    context = ev.EvalContext(ev.TestCase.load_dir(setup["case"]), setup["workspace"], setup["workspace"], reply)
    if entry == "capture_diff":
        def call():
            return native.acp_worker.capture_diff(setup["workspace"])

        def whole():
            got = call()
            return None if got == setup["expected"] else ["captured", got]
    else:
        evaluator = getattr(ev, entry)()

        def call():
            return evaluator.evaluate(context)

        def whole():
            got = call()
            return None if [got.passed, got.details] == setup["expected"] else [got.passed, got.details]
    calls[entry] = (None, call, whole)
elif entry == "data":
    data = native.data
    csv, db = setup["csv"], setup["db"]
    fresh = os.path.join(os.path.dirname(db), "fresh.sqlite")

    def ingest():
        for path in (fresh, fresh + "-wal", fresh + "-shm", fresh + "-journal"):
            if os.path.exists(path):
                os.unlink(path)
        return data.load_csv_to_sqlite(csv, fresh, "t")

    def ingested():
        got = ingest().row_count
        return None if got == setup["rows"] else ["ingested", got]

    def query():
        return data.query(db, "SELECT * FROM t", setup["rows"], 1 << 30)

    def queried():
        got = len(query())
        return None if got == setup["rows"] else ["queried", got]

    calls["load_csv_to_sqlite"] = (None, ingest, ingested)
    calls["query"] = (None, query, queried)
elif entry == "tools":
    tools, ws = native.tools, setup["workspace"]
    big = os.path.join(ws, "big.txt")

    def search():
        return tools.search("needle", ws)

    def searched():
        got = len(search())
        return None if got == setup["hits"] else ["hits", got]

    def read():
        return tools.read(big)

    def whole_read():
        return None if digest(read()) == setup["big"] else ["read"]

    files = {"written.txt": "x" * (1 << 20)}

    def apply_whole_files():
        return tools.apply_whole_files(ws, files)

    def applied():
        got = apply_whole_files()
        return None if got == ["written.txt"] else ["applied", got]

    calls["search"] = (None, search, searched)
    calls["read"] = (None, read, whole_read)
    calls["apply_whole_files"] = (None, apply_whole_files, applied)



# Runs `check()` (a line's findings) in a copy of this process, so that each
# delta starts from the same state. A copy that ended otherwise than by
# exiting 0 (a signal, glibc's abort, std::terminate) is a finding of its
# own, with the last of what it wrote to stderr. Returns a function that
# waits for it.
def forked(name, delta, check):
    read_end, write_end = os.pipe()
    said_last = tempfile.TemporaryFile()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            os.dup2(said_last.fileno(), 2)
            os.write(write_end, json.dumps([name, delta, *check()]).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)

    def wait():
        with os.fdopen(read_end, "rb") as said:
            line = said.read().decode()
        _, status = os.waitpid(pid, 0)
        said_last.seek(0)
        tail = said_last.read().decode(errors="replace")[-1000:]
        said_last.close()
        if status != 0:
            how = f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status) else f"exit {os.WEXITSTATUS(status)}"
            line = json.dumps([name, delta, ["the process ended", how, tail], None, None])
        print(line, flush=True)

    return wait


if entry == "inference":
    inf = native.inference
    kind = inf.LocalOllamaBackend if setup["backend"] == "ollama" else inf.LocalVllmBackend
    backend = kind(setup["url"], "m")

    async def complete(asks="hi"):
        return await asyncio.wait_for(backend.complete(inf.ChatRequest().user(asks)), setup["slack"])

    async def answer():
        try:
            got = (await complete()).content
            return None if setup["answers"] and got.startswith("reply-") else ["answered", got]
        except Exception as e:  # noqa: BLE001
            text = str(e)
            return None if not setup["answers"] and "connect" in text.lower() else ["raised", text]

    # What a first call holds for good (the runtime and its threads) beside
    # what the process held before it, by kinds: the numbers of descriptors
    # and sockets differ from copy to copy.
    def made(before):
        now = held()
        targets = lambda fds: collections.Counter(re.sub(r"\[\d+\]", "", target) for _, target in fds)
        return [now["threads"] - before["threads"], targets(now["fds"]) - targets(before["fds"])]

    def data_size():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmData:"))

    async def one(warm, limit, delta):
        # Warm: the runtime and its threads are the process's from its first
        # call on. Cold: the bounded call is the first, and what it leaves,
        # once a call with room has followed, is weighed against what a first
        # call with room makes.
        if warm:
            await answer()
        before = held()
        libc.malloc_trim(0)
        # RLIMIT_DATA bounds also what a thread's malloc arena takes of the
        # room it reserved, which RLIMIT_AS counts as had already.
        kind = getattr(resource, f"RLIMIT_{limit}")
        soft, hard = resource.getrlimit(kind)
        resource.setrlimit(kind, ((size() if limit == "AS" else data_size()) + (delta << 20), hard))
        raised = None
        try:
            await complete("many")
        except BaseException as e:  # noqa: BLE001 - what it raised is the finding
            raised = e
        finally:
            resource.setrlimit(kind, (soft, hard))
        out = ["returned"] if raised is None else [
            type(raised).__name__ if isinstance(raised, Exception) else "not an Exception", str(raised)]
        gc.collect()
        if warm:
            # The pooled connection an exchange failed on is closed: what
            # holds less than before is no finding.
            what_left = left(before)
            if what_left and what_left[1]["threads"] <= before["threads"] and \
                    set(map(tuple, what_left[1]["fds"])) <= set(map(tuple, before["fds"])):
                what_left = None
            return [out, what_left, await answer()]
        # A start of the runtime refused keeps nothing for the next.
        if raised is not None and "to run the inference runtime" in str(raised) and (refused := left(before)):
            return [out, refused, await answer()]
        wrong = await answer()
        # Fewer workers than asked for where the system refused some: the
        # runtime goes on with those that run.
        (threads, fds), (most_threads, most_fds) = made(before), setup["first_call_makes"]
        more = threads > most_threads or fds - collections.Counter(most_fds)
        return [out, [setup["first_call_makes"], [threads, fds]] if more else None, wrong]

    async def first_call():
        before = held()
        wrong = await answer()
        return [made(before), wrong]

    # All at once: a call to a closed port spends seconds waiting to try again.
    for warm, workers, limit in setup["runs"]:
        if workers is None:
            os.environ.pop("SORV_RUNTIME_WORKERS", None)
        else:
            os.environ["SORV_RUNTIME_WORKERS"] = str(workers)
        name = f"complete {'warm' if warm else 'cold'}, {workers or 'default'} workers, RLIMIT_{limit}"
        if not warm:
            # What a copy holds after one call with room.
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                try:
                    os.write(write_end, json.dumps(asyncio.run(first_call())).encode())
                finally:
                    os._exit(0)
            os.close(write_end)
            with os.fdopen(read_end, "rb") as said:
                setup["first_call_makes"], wrong = json.loads(said.read().decode() or "[null, null]")
            os.waitpid(pid, 0)
            if wrong or setup["first_call_makes"] is None:
                print(json.dumps([name, None, ["the first call with room", wrong], None, None]), flush=True)
                continue
        waits = [forked(name, delta, lambda: asyncio.run(one(warm, limit, delta))) for delta in setup["deltas"]]
        for wait in waits:
            wait()
else:
    def one(prepare, call, whole, delta):
        before = held()
        out = bounded(prepare, call, delta)
        gc.collect()
        what_left = left(before)
        try:
            wrong = whole()
        except Exception as e:  # noqa: BLE001
            wrong = ["raised", type(e).__name__, str(e)]
        return [out, what_left, wrong]

    for delta in setup["deltas"]:
        for name, (prepare, call, whole) in calls.items():
            forked(name, delta, lambda: one(prepare, call, whole, delta))()
"""


def sweep(native, entry, setup, tmp_path, deltas=DELTAS, thrown=None):
    """Runs SWEEP over `entry` in a process of its own, and checks every line;
    with `thrown` (the library below), in a process whose C++ runtime keeps
    its thread-local data the lazy way."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    setup = {"slack": SLACK, **setup, "tmp": str(tmp), "deltas": deltas, "thrown": thrown}
    return subprocess.Popen(
        [sys.executable, "-c", SWEEP, entry, json.dumps(setup)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, env={**os.environ, "TMPDIR": str(tmp), "SORV_RUNTIME_WORKERS": "2",
                        "PYTHONPATH": str(pathlib.Path(native.__file__).resolve().parent.parent)})


def judge(process, out, err, calls, deltas=DELTAS):
    lines = [json.loads(line) for line in out.splitlines()]
    reached = f"after {lines[-1][:2]}" if lines else "before the first call"
    assert process.returncode == 0, f"the process ended ({process.returncode}) {reached}: {err[-2000:]}"
    assert len(lines) == calls * len(deltas), err[-2000:]
    found = []
    for name, delta, outcome, left, wrong in lines:
        if outcome != ["returned"] and (outcome[0] == "the process ended" or outcome[0].startswith("not an Exception")
                                        or not outcome[1]):
            found.append([name, delta, "raised", outcome])
        if left:
            found.append([name, delta, "left", left])
        if wrong:
            found.append([name, delta, "then with room", wrong])
    assert found == [], "\n".join(json.dumps(f)[:1200] for f in found)


def run_sweep(native, entry, setup, tmp_path, calls=1, deltas=DELTAS, thrown=None):
    process = sweep(native, entry, setup, tmp_path, deltas, thrown)
    out, err = process.communicate(timeout=600)
    judge(process, out, err, calls, deltas)


@pytest.fixture(scope="module")
def scratch():
    """Runs and files on a file system in memory where there is one: each
    record of a run is synced, which on a disk costs seconds per thousand."""
    root = tempfile.mkdtemp(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None, prefix="sorv-test-")
    yield pathlib.Path(root)
    shutil.rmtree(root, ignore_errors=True)


def made_run(native, where, records):
    session = native.harness.Session("{}", str(where))
    session.record_messages(json.dumps([{"role": "user", "content": f"m{i}"} for i in range(records)]))
    messages = session.restored_messages()
    del session
    return {"run": str(where), "messages": hashlib.sha256(messages.encode()).hexdigest()}


# A library whose thread throws and catches a C++ exception. Loaded and run
# before the module's import, it has the C++ runtime's thread-local data made
# the lazy way, as any library using C++ on threads of its own would: glibc
# then makes it for each thread at its first use, from malloc.
THROWER = r"""
#include <stdexcept>
#include <thread>
extern "C" int throw_on_a_thread() {
  int caught = 0;
  std::thread([&caught] {
    try {
      throw std::runtime_error("thrown");
    } catch (const std::runtime_error&) {
      caught = 1;
    }
  }).join();
  return caught;
}
"""


@pytest.fixture(scope="module")
def thrower(tmp_path_factory):
    compiler = shutil.which("g++") or shutil.which("c++")
    if not compiler:
        pytest.skip("no C++ compiler on PATH: the library that throws on its own thread is built here")
    where = tmp_path_factory.mktemp("thrower")
    (where / "thrower.cpp").write_text(THROWER)
    subprocess.run([compiler, "-shared", "-fPIC", "-pthread", "-o", str(where / "libthrower.so"),
                    str(where / "thrower.cpp")], check=True, capture_output=True, env=PLAIN, timeout=4 * SLACK)
    return str(where / "libthrower.so")


# Where the C++ runtime's thread-local data is lazy, a shortage meets it at
# the smallest deltas, where a thread of the restore finds not even the
# block's few bytes. Recording and the runs of programs are not swept so:
# even with a thread of theirs making no block before its body, neither
# ends the process at any delta, and such a sweep would show nothing.
LAZY_DELTAS = DELTAS[:8]


# The larger run in steps of 4 MiB: each of its calls costs ten of the smaller's.
@pytest.mark.parametrize("records, deltas, lazy", [(300, DELTAS, False), (3000, DELTAS[::2], False),
                                                   (300, LAZY_DELTAS, True)], ids=["300", "3000", "300 made lazily"])
def test_a_bounded_restore_fails_with_a_text_and_leaves_nothing(native, scratch, tmp_path, request, records, deltas,
                                                                lazy):
    run = made_run(native, scratch / f"run{records}{'lazy' if lazy else ''}", records)
    run_sweep(native, f"restore{records}", run, tmp_path, deltas=deltas,
              thrown=request.getfixturevalue("thrower") if lazy else None)


def test_bounded_recording_fails_with_a_text_and_leaves_nothing(native, scratch, tmp_path):
    run_sweep(native, "record", made_run(native, scratch / "recorded", 300), tmp_path)


DIFF = "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-old\n+new\n"
CASE = 'name = "c"\ndescription = "d"\nlanguage = "rust"\nprompt = "p"\nevaluators = ["rust_compiles"]\n' \
       '[mock_response]\ncontent = "c"\n'
PLAIN = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}


def git(where, *args):
    subprocess.run(["git", "-C", str(where), "-c", "user.name=t", "-c", "user.email=t@example.invalid", *args],
                   check=True, capture_output=True, env=PLAIN, timeout=SLACK)


@pytest.mark.parametrize("entry", ["DiffAppliesEvaluator", "RustCompilesEvaluator", "capture_diff"])
def test_bounded_runs_of_programs_fail_with_a_text_and_leave_nothing(native, tmp_path, entry):
    needs = "cargo" if entry == "RustCompilesEvaluator" else "git"
    if not shutil.which(needs):
        pytest.skip(f"{needs} is not on PATH: this way in runs it")
    case = tmp_path / "case"
    (case / "workspace").mkdir(parents=True)
    (case / "case.toml").write_text(CASE)
    ws = tmp_path / "ws"
    ws.mkdir()
    if entry == "RustCompilesEvaluator":
        (ws / "src").mkdir()
        (ws / "Cargo.toml").write_text('[package]\nname = "tiny"\nversion = "0.1.0"\nedition = "2021"\n')
        (ws / "src" / "lib.rs").write_text("pub fn f() {}\n")
        expected = [True, "cargo check succeeded"]
    else:
        git(ws, "init", "-q", "-b", "main")
        (ws / "f.txt").write_text("old\n")
        git(ws, "add", "f.txt")
        git(ws, "commit", "-q", "-m", "c")
        expected = [True, "git apply --check accepted the captured diff"]
        if entry == "capture_diff":
            (ws / "f.txt").write_text("new\n")
            expected = native.acp_worker.capture_diff(str(ws))
            assert "+new" in expected
    if entry == "RustCompilesEvaluator":
        wire = {"model_id": "m", "content": "", "diff": DIFF, "empty_diff": False, "diff_applied": False}
        context = native.eval.EvalContext(native.eval.TestCase.load_dir(str(case)), str(ws), str(ws),
                                          native.acp_worker.TaskReply.from_json(json.dumps(wire)))
        got = native.eval.RustCompilesEvaluator().evaluate(context)
        expected = [got.passed, got.details]
        assert got.passed, got.details
    run_sweep(native, entry, {"case": str(case), "workspace": str(ws), "diff": DIFF, "expected": expected}, tmp_path)


# Each warm and cold, with the default number of runtime workers and with 1
# and 8 (how many there are decides which thread meets the shortage), under
# RLIMIT_AS and RLIMIT_DATA.
INFERENCE_RUNS = [[warm, workers, limit] for warm in (True, False) for workers in (None, 1, 8)
                  for limit in ("AS", "DATA")]
# A call short of memory shows within the first MiB beyond what it has; past
# what the larger reply needs, every call returns. Twelve runs a test, each
# delta a process of its own: the smaller range keeps the file's time in
# proportion.
INFERENCE_DELTAS = DELTAS[:9]


def replies(encode):
    """A server's replies: to a request that asks for "many", one of 40,000
    frames, whose body and parse need more memory than a call with room left
    free, on the poll thread and on a runtime thread; to others, one frame."""
    server = KeepAliveServer()

    async def reply(writer, number, on_connection):
        frames = ["."] * 40000 if b"many" in server.requests[-1][1] else []
        writer.write(b"".join(streamed(encode([f"reply-{number}", *frames]), split=1 << 16)))

    server.respond = reply
    return server


@pytest.mark.asyncio
@pytest.mark.parametrize("backend, answers", [("ollama", True), ("vllm", True), ("ollama", False)],
                         ids=["ollama", "vllm", "closed port"])
async def test_bounded_inference_calls_fail_with_a_text_and_leave_nothing(native, tmp_path, backend, answers):
    async with replies(sse_reply if backend == "vllm" else ndjson_reply) as server:
        url = server.url
        if not answers:
            closed = socket.create_server(("127.0.0.1", 0))
            url = f"http://127.0.0.1:{closed.getsockname()[1]}"
            closed.close()
        # A call to a closed port spends seconds waiting to try again, and
        # has no reply to hold: warm and cold with the default workers.
        runs = INFERENCE_RUNS if answers else [[True, None, "AS"], [False, None, "AS"]]
        setup = {"url": url, "answers": answers, "slack": SLACK, "backend": backend, "runs": runs}
        process = sweep(native, "inference", setup, tmp_path, INFERENCE_DELTAS)
        out, err = await asyncio.get_running_loop().run_in_executor(None, process.communicate, None, 600)
        # A cold run whose reference call with room failed has no bounded calls to judge.
        failed = [line for line in out.splitlines() if json.loads(line)[2][0] == "the first call with room"]
        assert failed == [], "\n".join(failed[:10]) + "\n" + err[-2000:]
        judge(process, out, err, len(runs), INFERENCE_DELTAS)


def test_bounded_csv_ingest_and_query_fail_with_a_text_and_leave_nothing(native, tmp_path):
    rows = 20000
    csv = tmp_path / "t.csv"
    csv.write_text("id,name,score\n" + "".join(f"{i},name {i},{i / 7:.6f}\n" for i in range(rows)))
    db = tmp_path / "db.sqlite"
    assert native.data.load_csv_to_sqlite(str(csv), str(db), "t").row_count == rows
    run_sweep(native, "data", {"csv": str(csv), "db": str(db), "rows": rows}, tmp_path, calls=2)


def test_bounded_workspace_tools_fail_with_a_text_and_leave_nothing(native, tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    for i in range(200):
        (ws / f"f{i}.txt").write_text("hay\n" * 200 + "needle\n")
    big = "line of text\n" * 300000
    (ws / "big.txt").write_text(big)
    setup = {"workspace": str(ws), "hits": 200, "big": hashlib.sha256(big.encode()).hexdigest()}
    run_sweep(native, "tools", setup, tmp_path, calls=3)


# Which thread-local data a new thread has with its stack rather than at its
# first use, when glibc makes it by malloc and ends the process where that
# fails: the module's own, and the C++ runtime's (what a throw uses), once
# the module is imported; with "touched" (on the caller's thread) or
# "thrown" (on another library's thread), after the C++ runtime's was made the
# lazy way first, which the module's import survives and can no longer change.
STATIC_TLS = r"""
import ctypes, json, sys, threading
libc = ctypes.CDLL(None)
runtime = ctypes.CDLL("libstdc++.so.6")
if sys.argv[1] == "touched":
    runtime.__cxa_get_globals()
elif sys.argv[1] == "thrown":
    assert ctypes.CDLL(sys.argv[2]).throw_on_a_thread() == 1
from sorv_agent import _sorv_agent as native
module = ctypes.CDLL(native.__file__)
RTLD_DI_TLS_DATA = 10
found = {}


def look():
    for name, library in (("module", module), ("runtime", runtime)):
        block = ctypes.c_void_p()
        libc.dlinfo(ctypes.c_void_p(library._handle), RTLD_DI_TLS_DATA, ctypes.byref(block))
        found[name] = block.value is not None


thread = threading.Thread(target=look)
thread.start()
thread.join()
native.harness.Session("{}")
print(json.dumps(found))
"""


@pytest.mark.parametrize("before, runtime", [("untouched", True), ("touched", False), ("thrown", False)])
def test_a_new_thread_has_the_thread_locals_a_throw_needs(native, request, before, runtime):
    thrower = request.getfixturevalue("thrower") if before == "thrown" else ""
    done = subprocess.run([sys.executable, "-c", STATIC_TLS, before, thrower], capture_output=True, text=True,
                          timeout=SLACK,
                          env={**os.environ,
                               "PYTHONPATH": str(pathlib.Path(native.__file__).resolve().parent.parent)})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"module": True, "runtime": runtime}


# A thread of the caller's that never threw, in a process whose C++ runtime
# keeps its thread-local data the lazy way, calls in where malloc has nothing
# left for any size: the call fails with MemoryError, the process lives, and
# the next call, with room, is whole.
CALLERS_THREAD = r"""
import ctypes, json, os, resource, sys, threading
assert ctypes.CDLL(sys.argv[1]).throw_on_a_thread() == 1
from sorv_agent import _sorv_agent as native
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)
held = (ctypes.c_void_p * 4_000_000)()
found = []


def call():
    count = 0
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (size, HARD))
    try:
        for want in (65536, 4096, 256, 32, 16):
            while count < len(held):
                block = libc.malloc(want)
                if not block:
                    break
                held[count] = block
                count += 1
        try:
            native.harness.Session("{}")
            found.append("returned")
        except Exception:  # noqa: BLE001 - any Exception is a failure the caller can take
            found.append("raised")
    finally:
        for i in range(count):
            libc.free(held[i])
        resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
    native.harness.Session("{}")
    found.append("whole")


thread = threading.Thread(target=call)
thread.start()
thread.join()
print(json.dumps(found))
"""


def test_a_callers_thread_meets_a_shortage_where_the_runtime_data_is_lazy(native, thrower):
    done = subprocess.run([sys.executable, "-c", CALLERS_THREAD, thrower], capture_output=True, text=True,
                          timeout=4 * SLACK,
                          env={**os.environ,
                               "PYTHONPATH": str(pathlib.Path(native.__file__).resolve().parent.parent)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == ["raised", "whole"], done.stdout
