"""The harness `Session` class: construction, restore, state accessors, the
borrow guard, and the doc strings that carry its contracts."""
import gc
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import weakref

import pytest
from support import STARVING, compact, hand_to_nobody

DEFAULT_CONFIG = (
    '{"authority":"local-session","authority_context":null,"max_catalog_entries":64,'
    '"max_fetched_bytes":4194304,"max_dereferences":32,"max_navigation_calls":8,"max_retries":2,'
    '"max_elapsed_ms":30000,"max_history_nodes":100000,"max_record_bytes":67108864,'
    '"max_slice_bytes":16384,"auxiliary":null,"hermetic":false,"admitted_inputs":[]}'
)
ABORTED = "frame storage: session aborted after a failed journal append; restore a verified checkpoint"


def writer_conflict(run):
    return f"run writer conflict: run {run} already has a writer; release its session before resuming"


def head_conflict(run, expected, current):
    return (f"run writer conflict: run {run} expected head {expected}, current head {current}; "
            "resume the current locator or create a new run explicitly")


def test_in_memory_session(Session):
    s = Session()
    assert s.checkpoint_path() is None
    assert s.run_id() == s.head()
    assert s.run_id().startswith("b") and len(s.run_id()) == 59
    assert s.pending_replies() == []
    assert s.last_message() is None
    assert s.restored_messages() == "[]"
    assert s.config() == DEFAULT_CONFIG
    assert Session("{}").config() == DEFAULT_CONFIG
    assert Session("[]", None).config() == DEFAULT_CONFIG
    s.ensure_writer()
    s.start_turn()
    # Every run draws its own nonce.
    assert Session().run_id() != s.run_id()


def test_config_text_keeps_declaration_order_and_sorts_inside_values(Session):
    s = Session('{"auxiliary": {"b": 1, "a": [true, null]}, "admitted_inputs": ["b", "a", "b"], "max_retries": 0}')
    assert s.config() == DEFAULT_CONFIG.replace('"max_retries":2', '"max_retries":0').replace(
        '"auxiliary":null', '"auxiliary":{"a":[true,null],"b":1}').replace(
        '"admitted_inputs":[]', '"admitted_inputs":["a","b"]')


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((None,), {}, TypeError, "argument 'config_json': 'None' is not an instance of 'str'"),
        ((b"{}",), {}, TypeError, "argument 'config_json': 'bytes' object is not an instance of 'str'"),
        (("{}", 7), {}, TypeError, "argument 'directory': 'int' object is not an instance of 'str'"),
        (("{}", None, 1), {}, TypeError, "Session() takes from 0 to 2 positional arguments but 3 were given"),
        ((), {"config": "{}"}, TypeError, "Session() got an unexpected keyword argument 'config'"),
        (('{"max_bytes": 3}',), {}, ValueError, "unknown field `max_bytes`, expected one of `authority`"),
        (('{"authority": "x", "authority": "y"}',), {}, ValueError, "duplicate field `authority` at line 1"),
        (('{"max_elapsed_ms": 1.5}',), {}, ValueError, "invalid type: floating point `1.5`, expected u64"),
        (('{"max_slice_bytes": 0}',), {}, ValueError,
         "frame access denied: authority and all hard budgets must be nonempty"),
        (('{"hermetic": true}',), {}, ValueError,
         "frame access denied: hermetic sessions require an explicit admitted-input contract"),
        (('{"authority_context": {"a": 1}}',), {}, ValueError,
         "frame access denied: authority context differs from its content identity"),
        (('{"max_record_bytes": 0}',), {}, ValueError,
         "harness budget exhausted: record bytes limit must be positive"),
    ],
)
def test_constructor_refusals(Session, args, kwargs, error, text):
    with pytest.raises(error) as raised:
        Session(*args, **kwargs)
    assert str(raised.value).startswith(text)


def test_directory_store(Session, tmp_path):
    directory = tmp_path / "a" / "b"
    s = Session(directory=str(directory))
    assert directory.is_dir()
    path = s.checkpoint_path()
    assert path == os.path.join(os.path.realpath(directory), "heads", s.run_id())
    with open(path) as f:
        assert f.read() == s.head() + "\n"
    assert oct(os.stat(directory).st_mode & 0o777) == oct(0o700)
    assert oct(os.stat(path).st_mode & 0o777) == oct(0o600)


def test_restore_cycle(Session, tmp_path):
    directory = str(tmp_path / "run")
    s = Session("{}", directory)
    run, head = s.run_id(), s.head()
    with pytest.raises(ValueError, match="^" + writer_conflict(run) + "$"):
        Session.restore(directory, head, "local-session")
    del s
    r = Session.restore(directory, head, "local-session")
    assert r.run_id() == run
    assert r.head() != head
    assert r.checkpoint_path().endswith(run)
    newer = r.head()
    del r
    # The old head is spent; the head file names the resume record.
    with pytest.raises(ValueError) as raised:
        Session.restore(directory, head, "local-session")
    assert str(raised.value) == head_conflict(run, head, newer)
    again = Session.restore(head=newer, directory=directory, authority="local-session")
    assert again.config() == DEFAULT_CONFIG


def test_restore_contract(Session, tmp_path):
    directory = str(tmp_path / "run")
    config = '{"max_slice_bytes": 100}'
    head = Session(config, directory).head()
    with pytest.raises(ValueError, match="^frame access denied: unsupported schema, authority, or hermetic resume$"):
        Session.restore(directory, head, "someone-else")
    with pytest.raises(ValueError, match="^frame access denied: resume settings differ from the recorded run contract$"):
        Session.restore_with_config(directory, head, '{"max_slice_bytes": 101}')
    restored = Session.restore_with_config(directory, head, config)
    assert '"max_slice_bytes":100' in restored.config()


def store_files(root):
    return sorted((str(p.relative_to(root)), p.read_bytes() if p.is_file() else None) for p in root.rglob("*"))


# Every entry point that takes a directory. Cut at the NUL, each path names a
# store where the call would succeed: a released run whose head is `head`.
PATH_CALLS = [
    ("constructor", lambda Session, path, head: Session("{}", path)),
    ("constructor, by keyword", lambda Session, path, head: Session(directory=path)),
    ("restore", lambda Session, path, head: Session.restore(path, head, "local-session")),
    ("restore_with_config", lambda Session, path, head: Session.restore_with_config(path, head, "{}")),
]


@pytest.mark.parametrize("name, call", PATH_CALLS)
@pytest.mark.parametrize("tail", ["\x00", "\x00/elsewhere", "/\x00"])
def test_paths_with_an_embedded_nul_are_refused(Session, tmp_path, name, call, tail):
    base = tmp_path / "run"
    head = Session("{}", str(base)).head()
    before = store_files(tmp_path)
    with pytest.raises(ValueError) as raised:
        call(Session, str(base) + tail, head)
    assert type(raised.value) is ValueError and str(raised.value) == "embedded null byte"
    # Nothing was created, resumed or locked at the directory before the NUL.
    assert store_files(tmp_path) == before
    Session.restore(str(base), head, "local-session")


def test_restore_refusals_before_any_file_is_touched(Session, tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(ValueError, match="^invalid CID: "):
        Session.restore(str(missing), "not a cid", "local-session")
    raw = "bafkr4ied3hnlayari6iwhr6e2x5hgx4rdowim4u7k2vkcfnx53jowzxaei"
    with pytest.raises(ValueError, match="^CID is not the content-addressable profile: "):
        Session.restore(str(missing), raw, "local-session")
    head = Session().head()
    with pytest.raises(ValueError, match="^frame access denied: authority and all hard budgets must be nonempty$"):
        Session.restore_with_config(str(missing), head, '{"max_slice_bytes": 0}')
    assert not missing.exists()
    # A head that names nothing: the directory is made, then the walk fails.
    with pytest.raises(ValueError, match=f"^frame storage: node not found: {head}$"):
        Session.restore(str(missing), head, "local-session")
    assert missing.is_dir()


def test_ensure_writer_aborts_a_session_that_lost_its_run(Session, tmp_path):
    s = Session(directory=str(tmp_path))
    s.ensure_writer()
    other = Session().head()
    with open(s.checkpoint_path(), "w") as f:
        f.write(other + "\n")
    with pytest.raises(ValueError) as raised:
        s.ensure_writer()
    assert str(raised.value) == head_conflict(s.run_id(), s.head(), other)
    with pytest.raises(ValueError, match="^" + ABORTED + "$"):
        s.ensure_writer()
    with pytest.raises(ValueError, match="^" + ABORTED + "$"):
        s.restored_messages()
    # What does not append keeps answering.
    assert s.run_id() and s.head() and s.config() == DEFAULT_CONFIG
    assert s.pending_replies() == [] and s.last_message() is None
    s.start_turn()


class SmallDisk:
    """A tmpfs of its own, mounted for one test (root only)."""

    PAGE = 4096

    def __init__(self, path):
        self.path = path

    def mount(self, size):
        return self._run("mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", str(self.path))

    def remount(self, mode):
        assert self._run("mount", "-o", f"remount,{mode}", str(self.path)), f"cannot remount {mode}"

    def unmount(self):
        if not self._run("umount", str(self.path)):
            self._run("umount", "-l", str(self.path))

    def fill_but(self, pages):
        """Leaves `pages` pages free, or none when fewer are."""
        st = os.statvfs(self.path)
        with open(self.path / "filler", "ab") as f:
            f.write(b"x" * max(0, (st.f_bavail - pages) * st.f_frsize))

    def empty(self):
        (self.path / "filler").unlink(missing_ok=True)

    @staticmethod
    def _run(*args):
        # The system's own tools, without the sanitizer a test run may preload.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        try:
            return subprocess.run(args, capture_output=True, timeout=30, env=env).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False


@pytest.fixture()
def small_disk(tmp_path):
    disk = SmallDisk(tmp_path / "disk")
    disk.path.mkdir()
    if os.geteuid() != 0 or not disk.mount("2m"):
        pytest.skip("mounting a tmpfs needs root")
    yield disk
    gc.collect()
    disk.unmount()


SEEN = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "q"}]
FULL_DISK = (r"frame storage: (Insert: )?run directory {}: "
             r"((creating a temporary file for|writing|syncing|publishing) \w+(\.cbor)?|replacing heads/\w+): "
             r"No space left on device")
MORE = SEEN + [{"role": "assistant", "content": "a" * 300}, {"role": "user", "content": "q2"}]


def test_a_call_that_fills_the_disk_leaves_the_head_where_the_caller_saw_it(Session, small_disk):
    # The messages of SEEN were recorded, and that call's head is what the
    # caller holds; a request adds two messages, on a disk with fewer pages
    # free each round than it needs, until it has room.
    mid_call = 0
    for pages in range(64):
        run = small_disk.path / f"run{pages}"
        s = Session("{}", str(run))
        s.record_messages(json.dumps(SEEN))
        last = s.head()
        files = sum(1 for _ in run.rglob("*"))
        small_disk.fill_but(pages)
        try:
            s.record_rendered_request('{"model":"m"}', "openai", json.dumps(MORE))
        except ValueError as error:
            # The text names the run directory and the step that ran out.
            assert re.fullmatch(FULL_DISK.format(re.escape(os.path.realpath(run))), str(error)), str(error)
            mid_call += sum(1 for _ in run.rglob("*")) > files
        else:
            assert s.head() != last
            break
        finally:
            small_disk.empty()
        assert s.head() == last
        with open(s.checkpoint_path()) as f:
            assert f.read() == last + "\n"
        del s
        restored = Session.restore(str(run), last, "local-session")
        assert json.loads(restored.restored_messages()) == SEEN
        del restored
        shutil.rmtree(run)
    else:
        pytest.fail("the request never found room")
    # Some rounds ran out of room after the call had stored records.
    assert mid_call > 0


def test_a_restore_on_a_read_only_mount_names_the_run_directory_and_the_step(Session, small_disk):
    run = small_disk.path / "run"
    s = Session("{}", str(run))
    run_id, head = s.run_id(), s.head()
    del s
    small_disk.remount("ro")
    try:
        with pytest.raises(ValueError) as raised:
            Session.restore(str(run), head, "local-session")
    finally:
        small_disk.remount("rw")
    assert str(raised.value) == (f"frame storage: run directory {os.path.realpath(run)}: "
                                 f"opening locks/{run_id}: Read-only file system")
    Session.restore(str(run), head, "local-session")


# The step that runs out first is the block of the resume record: named once,
# after the prefixes of the error and of the store's operation.
def test_a_restore_on_a_full_disk_names_the_run_directory_and_the_step_once(Session, small_disk):
    run = small_disk.path / "run"
    s = Session("{}", str(run))
    head = s.head()
    del s
    small_disk.fill_but(0)
    try:
        with pytest.raises(ValueError) as raised:
            Session.restore(str(run), head, "local-session")
    finally:
        small_disk.empty()
    assert re.fullmatch(r"frame storage: Insert: run directory {}: "
                        r"(creating a temporary file for|writing|syncing|publishing) \w+\.cbor: "
                        r"No space left on device".format(re.escape(os.path.realpath(run))), str(raised.value)), \
        str(raised.value)
    Session.restore(str(run), head, "local-session")


def test_replay_of_a_request_outside_the_session(Session):
    s = Session()
    with pytest.raises(ValueError, match="^frame access denied: request is outside this session$"):
        s.replay(Session().head())
    with pytest.raises(ValueError, match="^invalid CID: "):
        s.replay("x")
    with pytest.raises(TypeError, match="^Session.replay\\(\\) missing 1 required positional argument: 'request'$"):
        s.replay()


def test_pending_replies_is_a_new_list_each_time(Session):
    s = Session()
    first = s.pending_replies()
    first.append("x")
    assert s.pending_replies() == []


def test_class_shape(Session):
    assert Session.__name__ == "Session"
    assert Session.__module__ == "builtins"
    assert Session.__text_signature__ == '(config_json="{}", directory=None)'
    with pytest.raises(TypeError):
        type("Sub", (Session,), {})
    s = Session()
    with pytest.raises(AttributeError):
        s.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(s)
    assert not gc.is_tracked(s)
    with pytest.raises(TypeError, match="^Session.run_id\\(\\) takes no arguments \\(1 given\\)$"):
        s.run_id(1)
    with pytest.raises(TypeError):
        Session.head(object())


METHODS = [
    ("restore", "restore(directory, head, authority)",
     "Restore only after the recorded run and its authority have been verified."),
    ("restore_with_config", "restore_with_config(directory, head, config_json)", ""),
    ("run_id", "run_id($self)", ""),
    ("checkpoint_path", "checkpoint_path($self)", ""),
    ("config", "config($self)", ""),
    ("head", "head($self)", "The durable head to retain for a subsequent restore."),
    ("ensure_writer", "ensure_writer($self)",
     "Verify this process still owns the current run before host side effects."),
    ("start_turn", "start_turn($self)", "Reset the host's per-turn navigation and elapsed-time budgets."),
    ("account_navigation_elapsed", "account_navigation_elapsed($self, milliseconds)",
     "Charge the host's external navigation work to the same elapsed budget."),
    ("record_request", "record_request($self, body_json, format)",
     "Record the exact request before dispatch, returning its JSON receipt."),
    ("record_rendered_request", "record_rendered_request($self, body_json, format, messages_json)", ""),
    ("record_reply", "record_reply($self, request, bytes)", "Record an observation before it can receive a verdict."),
    ("record_verdict", "record_verdict($self, reply, verdict)",
     "Classify an observation as answer, narration, or question."),
    ("record_failure", "record_failure($self, reply, error)",
     "Record failed adjudication without turning a pending reply into success."),
    ("record_intervention", "record_intervention($self, text, parent)",
     "Append an explicit host intervention, preserving its causal parent."),
    ("re_read", "re_read($self, cid, offset, max_bytes)",
     "Retrieve a bounded page; access and byte limits remain host decisions."),
    ("project", "project($self, messages_json, max_bytes)",
     "Project caller-supplied role/content messages under the host budget."),
    ("record_messages", "record_messages($self, messages_json)", ""),
    ("restored_messages", "restored_messages($self)", ""),
    ("retain_tool_output", "retain_tool_output($self, name, bytes)", ""),
    ("begin_tool_batch", "begin_tool_batch($self, reply, calls_json, messages_json)",
     "Commit the assistant envelope and queued occurrences before execution."),
    ("start_tool_call", "start_tool_call($self, invocation)",
     "Verify writer authority and record execution intent before host effects."),
    ("record_tool_return", 'record_tool_return($self, invocation, bytes, kind="observed", retained_sources_json="[]")',
     "Commit observed bytes immediately. Only an explicitly typed tool error\n"
     "uses `failed`; string contents never determine the recorded outcome."),
    ("record_tool_delivery", "record_tool_delivery($self, invocation, message_json)",
     "Record the provider envelope after committing the observed return."),
    ("record_tool_sources", "record_tool_sources($self, invocation, sources_json)",
     "Attach retained external sources after the raw return is committed."),
    ("resolve_tool_call", "resolve_tool_call($self, invocation, message_json)",
     "Close a queued call using an explicitly host-authored substitute."),
    ("interrupt_tool_batch", "interrupt_tool_batch($self, reason)",
     "Close remaining protocol slots without replaying external work."),
    ("tool_call", "tool_call($self, invocation)", ""),
    ("record_outcome", "record_outcome($self, reply, outcome, delivered)", ""),
    ("record_host_message", "record_host_message($self, text, parent)", ""),
    ("record_host_envelope", "record_host_envelope($self, message_json, parent)", ""),
    ("record_model_message", "record_model_message($self, reply, text)", ""),
    ("last_message", "last_message($self)", ""),
    ("catalog", "catalog($self, messages_json, max_bytes)", ""),
    ("project_selection", "project_selection($self, messages_json, selected_cids, max_bytes)", ""),
    ("record_navigation_request", "record_navigation_request($self, catalog_json, prompt)", ""),
    ("record_navigation_reply", "record_navigation_reply($self, request, reply)", ""),
    ("record_navigation_failure", "record_navigation_failure($self, request, error)", ""),
    ("record_adjudication_request", "record_adjudication_request($self, reply, prompt)", ""),
    ("record_adjudication_reply", "record_adjudication_reply($self, request, reply)", ""),
    ("record_adjudication_failure", "record_adjudication_failure($self, request, error)", ""),
    ("replay", "replay($self, request)", "Replay the verified bytes of a previously recorded request."),
    ("pending_replies", "pending_replies($self)",
     "Observations which still need a verdict; a pending reply is not success."),
]


def test_methods_in_their_fixed_order(Session):
    names = [name for name in vars(Session) if not name.startswith("__")]
    assert names == [name for name, _, _ in METHODS]


@pytest.mark.parametrize("name, signature, contract", METHODS)
def test_doc_strings(Session, name, signature, contract):
    method = getattr(Session, name)
    # The interpreter splits the raw doc at "--" into the text signature and
    # the rest; both halves are what the class declared.
    assert method.__text_signature__ == signature[len(name):]
    assert (method.__doc__ or None) == (contract or None)


class Reentering:
    """An argument whose conversion calls back into the session converting it:
    as an integer through `__index__`, as a sequence through its items."""

    def __init__(self, call, value):
        self.call, self.value, self.error = call, value, None

    def reenter(self):
        try:
            self.call()
        except RuntimeError as error:
            self.error = str(error)

    def __index__(self):
        self.reenter()
        return self.value

    def __len__(self):
        return len(self.value)

    def __getitem__(self, index):
        self.reenter()
        return self.value[index]


# A method holds the session while it converts its arguments, so a call made
# from inside a conversion is refused, and the outer call goes on unharmed. A
# reader inside a writer meets "Already mutably borrowed"; a writer inside a
# writer "Already borrowed".
@pytest.mark.parametrize("outer, inner, error", [
    ("re_read max_bytes", "config", "Already mutably borrowed"),
    ("re_read max_bytes", "catalog", "Already borrowed"),
    ("catalog max_bytes", "run_id", "Already mutably borrowed"),
    ("project_selection selected_cids", "config", "Already mutably borrowed"),
    ("project_selection selected_cids", "catalog", "Already borrowed"),
])
def test_a_call_from_inside_an_argument_conversion_is_refused(Session, outer, inner, error):
    from test_navigation import TWO, elide_two

    s = Session("{}")
    inner_call = {
        "config": s.config,
        "run_id": s.run_id,
        "catalog": lambda: s.catalog(compact(TWO), 1000),
    }[inner]
    if outer == "re_read max_bytes":
        frame = elide_two(s)
        hook = Reentering(inner_call, 8)
        assert json.loads(s.re_read(frame, 0, hook))["end"] == 8
    elif outer == "catalog max_bytes":
        hook = Reentering(inner_call, 1 << 20)
        assert len(json.loads(s.catalog(compact(TWO), hook))["candidates"]) == 3
    else:
        keep = json.loads(s.catalog(compact(TWO), 1 << 20))["candidates"][2]["cid"]
        hook = Reentering(inner_call, [keep])
        assert json.loads(s.project_selection(compact(TWO), hook, 1000))[1] == TWO[2]
    assert hook.error == error
    # The session is held no longer than the outer call.
    assert s.config() and inner_call()


# A process that may start no thread (support.STARVING) restores a session,
# records a message after it and lets it go; prints what it restored, or what
# the restore raised, the message it recorded, and whether a thread or a
# descriptor was left.
STARVED_RESTORE = STARVING + """
import json, sys
from sorv_agent._sorv_agent import harness
os.environ.pop("LD_PRELOAD", None)
directory, head = sys.argv[1:]


def held():
    return sorted(os.listdir("/proc/self/task")), sorted(os.listdir("/proc/self/fd"))


if not starve():
    print(json.dumps("unbound"))
    sys.exit(0)
before = held()
recorded = None
try:
    s = harness.Session.restore(directory, head, "local-session")
    out = {"pending": s.pending_replies(), "messages": s.restored_messages(), "last": s.last_message(),
           "run": s.run_id(), "head": s.head()}
    recorded = s.record_host_message("after", s.last_message())
    del s
except BaseException as e:
    out = [type(e).__name__, str(e)]
whole = held() == before
# A leak check at exit starts a thread of its own.
room()
print(json.dumps([out, recorded, whole]))
"""


# The journal is long enough for the restore's helper threads (its sweeper,
# chain reader, readers and releaser); with no thread to spare, their work is
# done on the caller's thread and the restore is whole: the same session, its
# resume record written, nothing left held. A later restore with room finds
# the message recorded after it.
def test_a_restore_with_no_thread_to_spare_is_whole(native, Session):
    root = tempfile.mkdtemp(dir="/tmp", prefix="sorv-test-")
    try:
        directory = os.path.join(root, "run")
        s = Session("{}", directory)
        s.record_messages(json.dumps([{"role": "user", "content": "start"}]))
        last = s.last_message()
        for i in range(400):
            last = s.record_host_message(f"m{i}", last)
        head = s.head()
        del s
        # What a restore with room gives, of a copy: the same resume record
        # and state are expected from the one without.
        shutil.copytree(directory, os.path.join(root, "copy"))
        copy = Session.restore(os.path.join(root, "copy"), head, "local-session")
        state = {"pending": copy.pending_replies(), "messages": copy.restored_messages(),
                 "last": copy.last_message(), "run": copy.run_id(), "head": copy.head()}
        del copy
        hand_to_nobody(root)
        done = subprocess.run([sys.executable, "-c", STARVED_RESTORE, directory, head], capture_output=True,
                              text=True, timeout=120, cwd="/",
                              # Found from /, where a relative path would lead nowhere.
                              env={**os.environ,
                                   "PYTHONPATH": str(pathlib.Path(native.__file__).resolve().parent.parent)})
        assert done.returncode == 0, done.stderr
        out = json.loads(done.stdout)
        if out == "unbound":
            pytest.skip("the limit on processes does not bind this user (it has CAP_SYS_RESOURCE or CAP_SYS_ADMIN)")
        restored, recorded, whole = out
        assert [restored, whole] == [state, True]
        assert recorded is not None
        with open(os.path.join(directory, "heads", state["run"])) as f:
            after = f.read().strip()
        assert after != state["head"]
        # A later restore, with room, finds the message recorded after it.
        later = Session.restore(directory, after, "local-session")
        assert json.loads(later.re_read(recorded, 0, 1000))["text"] == '{"content":"after","role":"user"}'
        del later
    finally:
        shutil.rmtree(root, ignore_errors=True)
