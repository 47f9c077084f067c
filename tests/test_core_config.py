"""The configuration classes of the core submodule: Config, BackendConfig and
ProviderConfig, the loader entry points and their warnings on sys.stderr."""
import io
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
ENVIRONMENT = ("SORV_CONFIG", "SORV_CONFIG_DIR", "SORV_PROVIDER", "SORV_DGX_MODEL", "OLLAMA_HOST", "USERPROFILE")


@pytest.fixture(scope="module")
def core(native):
    return native.core


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A fresh home directory and working directory, with none of the
    variables that steer the search set: no file of the machine's is read."""
    home = tmp_path / "home"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    for name in ENVIRONMENT:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    return home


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
