"""The configuration classes of the core submodule: Config, BackendConfig and
ProviderConfig, the loader entry points and their warnings on sys.stderr."""
import logging
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SYSTEM_FILE = "/etc/sorv/config.toml"
ENVIRONMENT = ("SORV_CONFIG", "SORV_CONFIG_DIR", "SORV_PROVIDER", "SORV_DGX_MODEL", "OLLAMA_HOST", "USERPROFILE")


@pytest.fixture(scope="module")
def core(native):
    return native.core


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh home directory with the working directory inside it, and none
    of the variables that steer the search set: the project file search stops
    below the home directory, so no file of the machine's is read."""
    home = tmp_path / "home"
    work = home / "work"
    work.mkdir(parents=True)
    for name in ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    if Path(SYSTEM_FILE).exists():
        pytest.skip(f"{SYSTEM_FILE} would be read by every search that finds nothing else")
    return home


def work(home):
    return home / "work"


def tiers(core, *names):
    return [getattr(core.Tier, name) for name in names]


ALL = ("Fast", "Standard", "Complex", "Review")


# ---------------------------------------------------------------------------
# Classes


def test_class_docs_and_text_signatures(core):
    classes = {
        core.Config: ("()", "Top-level sorv-agent configuration."),
        core.BackendConfig: ("(name, endpoint, model, tiers)", "One inference backend entry."),
        core.ProviderConfig: ("(name, command, tiers, env_pass=None, model=None)",
                              "One subprocess provider-plugin entry."),
    }
    for cls, (signature, doc) in classes.items():
        assert cls.__module__ == "sorv_agent._sorv_agent.core"
        assert cls.__text_signature__ == signature, cls.__name__
        assert cls.__doc__ == doc, cls.__name__


def test_default_config(core, home):
    config = core.Config()
    assert [tier for tier in config.default_tier_order] == tiers(core, *ALL)
    for got, want in zip(config.default_tier_order, tiers(core, *ALL)):
        assert got is want
    assert config.providers == []
    (backend,) = config.backends
    assert type(backend) is core.BackendConfig
    assert (backend.name, backend.endpoint, backend.model) == ("ollama", "http://127.0.0.1:11434", "llama3.1:8b")
    assert backend.tiers == tiers(core, *ALL)


def test_default_config_reads_ollama_host_at_each_construction(core, home, monkeypatch):
    monkeypatch.setenv("OLLAMA_HOST", "http://gpu-box:11434")
    assert core.Config().backends[0].endpoint == "http://gpu-box:11434"
    monkeypatch.delenv("OLLAMA_HOST")
    assert core.Config().backends[0].endpoint == "http://127.0.0.1:11434"


def test_attributes_are_fresh_copies_and_read_only(core, home):
    config = core.Config()
    backends = config.backends
    backends.clear()
    config.default_tier_order.reverse()
    assert len(config.backends) == 1
    assert config.default_tier_order == tiers(core, *ALL)
    assert config.backends[0] is not config.backends[0]

    provider = core.ProviderConfig("p", "cmd", tiers(core, "Fast"), ["A"])
    provider.env_pass.append("B")
    provider.tiers.append(core.Tier.Review)
    assert provider.env_pass == ["A"] and provider.tiers == [core.Tier.Fast]

    backend = core.BackendConfig("b", "http://x", "m", [])
    for obj, name in ((config, "backends"), (config, "providers"), (config, "default_tier_order"),
                      (backend, "model"), (provider, "name"), (provider, "env_pass")):
        with pytest.raises(AttributeError):
            setattr(obj, name, [])
    with pytest.raises(AttributeError):
        backend.extra = 1


@pytest.mark.parametrize("model,read", [
    ("llama3", "llama3"),
    ("  llama3 ", "  llama3 "),  # kept as given, untrimmed
    ("", ""),
    ("   ", ""),
    ("\t\u3000\u2028", ""),  # Unicode white space is blank too
    ("\u200b", "\u200b"),  # a zero-width space is not white space
])
def test_backend_config_model(core, model, read):
    backend = core.BackendConfig("local", "http://127.0.0.1:8000", model, tiers(core, "Fast", "Fast", "Review"))
    assert backend.model == read
    assert (backend.name, backend.endpoint) == ("local", "http://127.0.0.1:8000")
    assert backend.tiers == tiers(core, "Fast", "Fast", "Review")


def test_provider_config(core):
    bare = core.ProviderConfig("claude", "claude -p", (core.Tier.Complex,))
    assert (bare.name, bare.command, bare.model, bare.env_pass) == ("claude", "claude -p", None, [])
    assert bare.tiers == [core.Tier.Complex]
    assert core.ProviderConfig("c", "c", [], None, None).model is None
    full = core.ProviderConfig(model="  opus ", env_pass=("HOME", "PATH"), tiers=[], command="run", name="n")
    assert (full.model, full.env_pass, full.tiers) == ("  opus ", ["HOME", "PATH"], [])
    assert core.ProviderConfig("c", "c", [], model="").model == ""


NOT_A_TIER = "'str' object is not an instance of 'Tier'"


@pytest.mark.parametrize("call,message", [
    (lambda c: c.BackendConfig("b", "e", "m", "FAST"), "argument 'tiers': Can't extract `str` to `Vec`"),
    (lambda c: c.BackendConfig("b", "e", "m", ["FAST"]), f"argument 'tiers': {NOT_A_TIER}"),
    (lambda c: c.BackendConfig("b", "e", "m", [c.Tier.Fast, 0]),
     "argument 'tiers': 'int' object is not an instance of 'Tier'"),
    (lambda c: c.BackendConfig("b", "e", "m", None), "argument 'tiers': 'NoneType' object is not an instance of "
                                                     "'Sequence'"),
    (lambda c: c.BackendConfig("b", "e", None, []), "argument 'model': 'None' is not an instance of 'str'"),
    (lambda c: c.BackendConfig(b"b", "e", "m", []), "argument 'name': 'bytes' object is not an instance of 'str'"),
    (lambda c: c.BackendConfig("b", 1, "m", []), "argument 'endpoint': 'int' object is not an instance of 'str'"),
    (lambda c: c.ProviderConfig("p", "c", "REVIEW"), "argument 'tiers': Can't extract `str` to `Vec`"),
    (lambda c: c.ProviderConfig("p", "c", [], "HOME"), "argument 'env_pass': Can't extract `str` to `Vec`"),
    (lambda c: c.ProviderConfig("p", "c", [], [1]), "argument 'env_pass': 'int' object is not an instance of 'str'"),
    (lambda c: c.ProviderConfig("p", "c", [], None, 5), "argument 'model': 'int' object is not an instance of 'str'"),
    (lambda c: c.ProviderConfig(None, "c", []), "argument 'name': 'None' is not an instance of 'str'"),
])
def test_argument_errors(core, call, message):
    with pytest.raises(TypeError) as caught:
        call(core)
    assert str(caught.value) == message


def test_argument_counts(core):
    with pytest.raises(TypeError):
        core.Config(None)
    with pytest.raises(TypeError):
        core.BackendConfig("b", "e", "m")
    with pytest.raises(TypeError):
        core.ProviderConfig("p", "c", [], [], None, None)
    with pytest.raises(TypeError):
        core.BackendConfig("b", "e", "m", [], kind="ollama")


# ---------------------------------------------------------------------------
# Loading

BACKEND = """
[[backends]]
name = "{name}"
endpoint = "http://127.0.0.1:8000"
model = "{model}"
tiers = ["REVIEW", "FAST"]
"""

PROVIDER = """
[[providers]]
name = "claude"
command = "claude -p"
env_pass = ["ANTHROPIC_API_KEY"]
tiers = ["COMPLEX"]
"""

STRIPPED = "sorv: warning: ./sorv.toml: `{}` is ignored: a project configuration cannot set commands, endpoints or " \
           "credentials\n"


def test_load_and_resolve_docs(core):
    assert core.Config.load.__text_signature__ == "($cls, path)"
    assert core.Config.load.__doc__ == "Load configuration from an explicit TOML file."
    assert core.Config.resolve.__text_signature__ == "($cls)"
    assert core.Config.resolve.__doc__ == (
        "Resolve configuration via the usual search order:\n`$SORV_CONFIG`, `./sorv.toml`, `~/.sorv/config.toml`,\n"
        "`/etc/sorv/config.toml`. Falls back to defaults if none exist.")


def test_load_reads_the_named_file_only(core, home, capsys):
    path = home / "chosen.toml"
    path.write_text('default_tier_order = ["REVIEW", "FAST"]\n' + BACKEND.format(name="gpu", model="qwen") + PROVIDER)
    # A file in the search order is not consulted by load.
    (work(home) / "sorv.toml").write_text('default_tier_order = ["STANDARD"]\n')
    for given in (str(path), path):
        config = core.Config.load(given)
        assert type(config) is core.Config
        (backend,) = config.backends
        assert (backend.name, backend.endpoint, backend.model) == ("gpu", "http://127.0.0.1:8000", "qwen")
        assert backend.tiers == tiers(core, "Review", "Fast")
        (provider,) = config.providers
        assert (provider.name, provider.command, provider.model) == ("claude", "claude -p", None)
        assert provider.env_pass == ["ANTHROPIC_API_KEY"] and provider.tiers == [core.Tier.Complex]
        assert config.default_tier_order == tiers(core, "Review", "Fast")
    # One file is read as it stands: no implicit backend joins an empty one.
    empty = home / "empty.toml"
    empty.write_text("")
    assert core.Config.load(empty).backends == []
    assert capsys.readouterr().err == ""


def test_load_failures(core, home):
    with pytest.raises(core.SorvError) as caught:
        core.Config.load(home / "missing.toml")
    assert caught.value.args == ("io error: No such file or directory (os error 2)",)

    bad = home / "bad.toml"
    bad.write_text("x = [1,\n")
    with pytest.raises(core.SorvError) as caught:
        core.Config.load(str(bad))
    assert caught.value.args == (
        "config error: TOML parse error at line 1, column 9\n  |\n1 | x = [1,\n  |         ^\ninvalid value\n"
        "expected a string, number, boolean, date-time, array or inline table\n",)

    bad.write_text(BACKEND.format(name="gpu", model="m") + "slots = 0\n")
    with pytest.raises(core.SorvError) as caught:
        core.Config.load(bad)
    assert str(caught.value).startswith("config error: TOML parse error at line 7, column 9\n")
    assert str(caught.value).endswith("invalid value: integer `0`, expected a nonzero usize\n")


def test_load_path_argument(core, home):
    with pytest.raises(TypeError) as caught:
        core.Config.load(b"/etc/sorv/config.toml")
    assert str(caught.value).startswith("argument 'path': ")
    # The system call would see only the text before the NUL: another file.
    (home / "a").write_text("")
    with pytest.raises(ValueError, match="embedded null byte"):
        core.Config.load(str(home / "a") + "\0.toml")


def test_resolve_defaults(core, home, capsys):
    config = core.Config.resolve()
    (backend,) = config.backends
    assert (backend.name, backend.endpoint, backend.model) == ("ollama", "http://127.0.0.1:11434", "llama3.1:8b")
    assert config.providers == []
    assert config.default_tier_order == tiers(core, *ALL)
    assert capsys.readouterr().err == ""


def test_resolve_search_order(core, home, monkeypatch):
    user = home / ".sorv" / "config.toml"
    user.parent.mkdir()
    user.write_text(BACKEND.format(name="user", model="m"))
    assert [b.name for b in core.Config.resolve().backends] == ["user"]
    named = home / "named.toml"
    named.write_text(BACKEND.format(name="named", model="m"))
    monkeypatch.setenv("SORV_CONFIG", str(named))
    assert [b.name for b in core.Config.resolve().backends] == ["named"]
    monkeypatch.delenv("SORV_CONFIG")
    monkeypatch.setenv("SORV_CONFIG_DIR", str(home / "elsewhere"))
    assert [b.name for b in core.Config.resolve().backends] == ["ollama"]


def test_resolve_prints_warnings_to_stderr(core, home, capsys):
    # A file in the working directory may come with a repository: it cannot
    # name commands or endpoints, and each key it loses is a warning.
    (work(home) / "sorv.toml").write_text('default_tier_order = ["COMPLEX"]\n' + PROVIDER
                                          + BACKEND.format(name="x", model="m"))
    config = core.Config.resolve()
    assert config.default_tier_order == [core.Tier.Complex]
    assert config.providers == [] and [b.name for b in config.backends] == ["ollama"]
    assert capsys.readouterr().err == STRIPPED.format("providers") + STRIPPED.format("backends")


def test_warnings_are_printed_before_the_error(core, home, monkeypatch):
    # The stripped file is read first; the project file under it then fails.
    (work(home) / "sorv.toml").write_text(PROVIDER)
    project = work(home) / ".sorv" / "config.toml"
    project.parent.mkdir()
    project.write_text("[[")
    lines = []

    class Stream:
        def write(self, text):
            lines.append(text)
            return len(text)

    monkeypatch.setattr(sys, "stderr", Stream())
    with pytest.raises(core.SorvError) as caught:
        core.Config.resolve()
    assert str(caught.value).startswith("config error: TOML parse error at line 1")
    assert lines == [STRIPPED.format("providers")]


OLD_LABELS = '[tenacity]\ndefault = "relaxed"\n'
MIGRATED = ("sorv: warning: config old.toml uses old psyche labels (tenacity.default 'relaxed' -> initiative.default "
            "'patient'); loading translated original text in memory, the file is unchanged\n")


def test_load_prints_the_migration_warning(core, home, capsys):
    # Outside the configuration directory the file is translated in memory
    # only, and the loader says so.
    (work(home) / "old.toml").write_text(OLD_LABELS)
    assert core.Config.load("old.toml").backends == []
    assert capsys.readouterr().err == MIGRATED
    assert (work(home) / "old.toml").read_text() == OLD_LABELS


# An editor's save of a user file in two writes, and the file once migrated.
SAVE_HEAD = '[tenacity]\ndefault = "relaxed"\n'
SAVE_TAIL = '\n[routing]\nfast = "small"\n'
SAVE_MIGRATED = '[initiative]\ndefault = "patient"\n' + SAVE_TAIL
LABEL_CHANGE = "tenacity.default 'relaxed' -> initiative.default 'patient'"


def user_file(home):
    path = home / ".sorv" / "config.toml"
    path.parent.mkdir(exist_ok=True)
    return path


# How long a user file must have gone unchanged before a load rewrites it.
QUIET_PERIOD = 2.0


def settle(path):
    """Waits until the file's last change lies the quiet period in the past.

    The change time (ctime), which no call sets back, as for a file saved
    that long ago; its modification time has no say."""
    while (left := path.stat().st_ctime + QUIET_PERIOD - time.time()) >= 0:
        time.sleep(left + 0.01)


# The modification time may say anything: clock skew, unpacked archives and
# copies made with `cp -p` set it ahead or back.
@pytest.mark.parametrize("modified", [None, 4102444800, "a day ago"], ids=["as-saved", "year-2100", "a-day-ago"])
def test_a_load_rewrites_a_user_file_only_once_it_has_settled(core, home, capsys, modified):
    path = user_file(home)
    path.write_text(OLD_LABELS)
    if modified is not None:
        when = time.time() - 86400 if modified == "a day ago" else modified
        os.utime(path, (when, when))
    assert core.Config.load(str(path)).backends == []
    assert capsys.readouterr().err == (
        f"sorv: warning: config {path} uses old psyche labels ({LABEL_CHANGE}); loading translated original text in "
        "memory, the file is unchanged: it was modified moments ago and may still be being saved; a later load "
        "migrates it\n")
    assert path.read_text() == OLD_LABELS
    settle(path)
    core.Config.load(str(path))
    assert capsys.readouterr().err == f"sorv: migrated config {path}: {LABEL_CHANGE}; loaded translated original text\n"
    assert path.read_text() == '[initiative]\ndefault = "patient"\n'
    assert sorted(os.listdir(path.parent)) == ["config.toml"]


def test_a_load_between_an_editors_writes_leaves_the_save_whole(core, home, capsys):
    path = user_file(home)
    path.write_text(OLD_LABELS)
    settle(path)
    with open(path, "r+") as editor:
        editor.truncate(0)
        editor.write(SAVE_HEAD)
        editor.flush()
        core.Config.load(str(path))
        editor.write(SAVE_TAIL)
    assert path.read_text() == SAVE_HEAD + SAVE_TAIL
    assert "the file is unchanged" in capsys.readouterr().err
    settle(path)
    core.Config.load(str(path))
    assert path.read_text() == SAVE_MIGRATED


class Refusing:
    def __init__(self, error):
        self.error = error
        self.calls = 0

    def write(self, text):
        self.calls += 1
        raise self.error


def load_old_labels(core, home):
    (work(home) / "old.toml").write_text(OLD_LABELS)
    return core.Config.load("old.toml"), 1


def resolve_stripped(core, home):
    (work(home) / "sorv.toml").write_text(PROVIDER + BACKEND.format(name="x", model="m"))
    return core.Config.resolve(), 2


@pytest.mark.parametrize("make_stream", [
    lambda: Refusing(OSError("disk full")),
    lambda: Refusing(KeyboardInterrupt()),
    object,  # no write at all
    lambda: None,
], ids=["raises", "interrupt", "no-write", "none"])
@pytest.mark.parametrize("run", [load_old_labels, resolve_stripped])
def test_a_failing_stderr_never_costs_the_configuration(core, home, monkeypatch, make_stream, run):
    stream = make_stream()
    monkeypatch.setattr(sys, "stderr", stream)
    config, warnings = run(core, home)
    assert type(config) is core.Config
    if isinstance(stream, Refusing):
        assert stream.calls == warnings  # one failed write does not stop the next
    monkeypatch.delattr(sys, "stderr")
    assert type(run(core, home)[0]) is core.Config


def test_drop_in_events_go_to_logging(core, home, capsys, caplog):
    loadouts = home / ".sorv" / "loadouts"
    loadouts.mkdir(parents=True)
    (loadouts / "broken.toml").write_text("nonsense = [\n")
    with caplog.at_level(logging.WARNING):
        config = core.Config.resolve()
    assert [b.name for b in config.backends] == ["ollama"]
    (record,) = [r for r in caplog.records if r.name.startswith("sorv_core::config")]
    assert record.name == "sorv_core::config::loadout"
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "skipping malformed loadout file"
    assert record.path == str(loadouts / "broken.toml")
    assert record.error.startswith("TOML parse error at line 1, column 14\n")
    assert capsys.readouterr().err == ""


# ---------------------------------------------------------------------------
# Files that are not what a configuration file is

# Shaped like /proc/self/environ: a read would fail on it and quote it.
SECRET = "API_KEY=sk-live-7f3a9c\0PATH=/usr/bin\0"
NOT_INSIDE = "sorv: warning: {}: ignored: not a regular file inside the project\n"
REFUSED = "sorv: warning: {}: ignored: a project configuration cannot set commands, endpoints or credentials\n"
DEADLINE = 60


def within_deadline(call):
    """Runs `call` on a thread (the loader lets go of the interpreter lock) and
    gives its outcome, failing the test if it has not ended by the deadline."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # noqa: BLE001 - handed back to the test
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(DEADLINE)
    assert not thread.is_alive(), "the loader did not return"
    return outcome


@pytest.fixture
def outside(tmp_path):
    """Things outside every project: a file holding a secret, a FIFO nobody
    writes, /dev/zero; and a directory holding the secret as a drop-in."""
    place = tmp_path / "outside"
    place.mkdir()
    (place / "secret.toml").write_text(SECRET)
    os.mkfifo(place / "fifo.toml")
    (place / "dir").mkdir()
    (place / "dir" / "x.toml").write_text(SECRET)
    yield {"secret": place / "secret.toml", "fifo": place / "fifo.toml", "zero": Path("/dev/zero"),
           "dir": place / "dir"}
    # A reader stuck on the FIFO sees its end once a writer has come and gone.
    try:
        os.close(os.open(place / "fifo.toml", os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


# Each file and directory of the project layer, and what it says when it
# leads outside: the files the loader reads are passed over; the drop-ins it
# never reads from a project keep their own refusal.
PROJECT_ENTRIES = [
    ("sorv.toml", NOT_INSIDE),
    (".sorv/config.toml", NOT_INSIDE),
    (".sorv/bundles/b.toml", NOT_INSIDE),
    (".sorv/loadouts/l.toml", NOT_INSIDE),
    (".sorv/backends/x.toml", REFUSED),
    (".sorv/crews/c.toml", REFUSED),
    (".sorv/dgx/n.toml", REFUSED),
    (".sorv/bundles", NOT_INSIDE),
    (".sorv/loadouts", NOT_INSIDE),
    (".sorv/crews", NOT_INSIDE),
]


@pytest.mark.parametrize("target", ["secret", "zero", "fifo"])
@pytest.mark.parametrize("entry,warning", PROJECT_ENTRIES, ids=[e for e, _ in PROJECT_ENTRIES])
def test_a_project_entry_leading_outside_is_passed_over(core, home, outside, capsys, caplog, entry, warning, target):
    sorv = work(home) / ".sorv"
    if entry != "sorv.toml":
        sorv.mkdir()
        if entry != ".sorv/config.toml":
            (sorv / "config.toml").write_text("")
    link = work(home) / entry
    link.parent.mkdir(parents=True, exist_ok=True)
    is_dir = "." not in link.name
    link.symlink_to(outside["dir"] if is_dir and target == "secret" else outside[target])
    shown = "./sorv.toml" if entry == "sorv.toml" else os.path.join(os.getcwd(), entry)

    with caplog.at_level(logging.DEBUG):
        outcome = within_deadline(core.Config.resolve)
    err = capsys.readouterr().err
    assert "error" not in outcome, outcome.get("error")
    assert [b.name for b in outcome["value"].backends] == ["ollama"]
    assert err == warning.format(shown)
    told = [r.getMessage() + repr(r.__dict__) for r in caplog.records]
    assert not [line for line in told if "sk-live" in line]


def test_a_link_that_stays_inside_the_project_is_read(core, home, capsys):
    (work(home) / "conf").mkdir()
    (work(home) / "conf" / "working.toml").write_text('default_tier_order = ["COMPLEX"]\n')
    (work(home) / "sorv.toml").symlink_to("conf/working.toml")
    assert core.Config.resolve().default_tier_order == [core.Tier.Complex]

    (work(home) / "sorv.toml").unlink()
    (work(home) / "shared.toml").write_text('default_tier_order = ["REVIEW"]\n')
    (work(home) / ".sorv").mkdir()
    (work(home) / ".sorv" / "config.toml").symlink_to("../shared.toml")
    assert core.Config.resolve().default_tier_order == [core.Tier.Review]
    assert capsys.readouterr().err == ""


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo.toml"
    os.mkfifo(path)
    yield path
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass


CAP = 16 << 20


def test_a_configuration_file_is_a_regular_file_within_its_cap(core, home, fifo, monkeypatch):
    big = home / "big.toml"
    with open(big, "wb") as out:
        out.truncate(CAP + 1)  # sparse: nothing of it is ever read
    refusals = [
        (fifo, f"io error: {fifo} is not a regular file"),
        ("/dev/zero", "io error: /dev/zero is not a regular file"),
        (big, f"io error: {big} is larger than 16777216 bytes, the limit of a configuration file"),
    ]
    for path, text in refusals:
        outcome = within_deadline(lambda: core.Config.load(path))
        assert isinstance(outcome.get("error"), core.SorvError), (path, outcome)
        assert outcome["error"].args == (text,)
    # The chosen file of a search is held to the same.
    monkeypatch.setenv("SORV_CONFIG", str(big))
    with pytest.raises(core.SorvError) as caught:
        core.Config.resolve()
    assert caught.value.args == (refusals[2][1],)
    # A file of exactly the cap is read.
    at_cap = home / "at_cap.toml"
    at_cap.write_bytes(b"#" + b"x" * (CAP - 2) + b"\n")
    assert core.Config.load(at_cap).backends == []


def test_the_error_is_the_shared_sorv_error(native, core, home):
    assert native.inference.SorvError is core.SorvError
    with pytest.raises(core.SorvError) as caught:
        core.Config.load(home / "missing.toml")
    assert isinstance(caught.value, native.inference.SorvError)
    assert type(caught.value).__name__ == "PySorvError"
    assert len(caught.value.args) == 1


# ---------------------------------------------------------------------------
# The example


def test_quickstart_example(native, home):
    (work(home) / "sorv.toml").write_text('default_tier_order = ["REVIEW", "FAST"]\n')
    module_dir = Path(native.__file__).resolve().parent.parent
    env = dict(os.environ, PYTHONPATH=str(module_dir))
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], env=env, cwd=work(home),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "REVIEW: router picks REVIEW, served by ollama" in done.stdout
    assert "FAST: router picks FAST, served by ollama" in done.stdout
    assert "STANDARD:" not in done.stdout
