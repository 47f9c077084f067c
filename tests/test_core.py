"""The core submodule: tiers, the router, model and session identifiers, SorvError."""
import re
import uuid

import pytest


@pytest.fixture(scope="module")
def core(native):
    return native.core


def test_registration_order_and_module_names(native, core):
    assert native.__all__.index("core") == native.__all__.index("harness") + 1
    assert core.__all__ == ["Tier", "Classification", "Router", "ModelId", "SessionId", "BackendConfig",
                            "ProviderConfig", "Config", "SorvError"]
    for name in core.__all__[:-1]:
        cls = getattr(core, name)
        assert cls.__module__ == "sorv_agent._sorv_agent.core"
        assert cls.__name__ == name


def test_sorv_error_is_one_shared_class(core):
    err = core.SorvError
    assert issubclass(err, Exception) and not issubclass(err, (ValueError, RuntimeError))
    assert err.__name__ == "PySorvError" and err.__module__ == "_sorv_agent"
    assert err.__doc__ is None
    with pytest.raises(err) as caught:
        core.Tier.parse("x")
    assert caught.value.args == ("invalid tier: X (expected FAST|STANDARD|COMPLEX|REVIEW)",)


def test_doc_strings_and_text_signatures(core):
    assert core.Router.__doc__ == "Tier router. Construct with `Router()` or `Router.with_override(tier)`."
    assert core.Router.__text_signature__ == "()"
    assert core.ModelId.__text_signature__ == "(id)"
    assert core.ModelId.__doc__ == "Strongly-typed model identifier for audit-trail purposes."
    assert core.SessionId.__doc__ == "Opaque session identifier (UUID v4)."
    assert core.SessionId.__text_signature__ == "()"
    # A method's doc string is its text signature, a line "--", an empty line
    # and the description; CPython shows the two parts apart.
    methods = {
        core.Tier.parse: ("($cls, s)", "Parse a canonical UPPER-CASE label back into a tier. "
                                       "These are the labels case.toml uses."),
        core.Router.with_override: ("($cls, tier)", "Build a router that always returns `tier` (confidence 1.0)."),
        core.Router.classify: ("($self, prompt)", "Return just the chosen tier for `prompt`."),
        core.Router.classify_detailed: ("($self, prompt)",
                                        "Return the full classification (tier + confidence + reasons)."),
        core.ModelId.as_str: ("($self)", None),
        core.SessionId.parse: ("($cls, s)", "Parse a session id from its hyphenated string representation."),
    }
    for method, (signature, doc) in methods.items():
        assert method.__text_signature__ == signature, method.__name__
        assert method.__doc__ == doc, method.__name__
    assert core.Tier.__doc__ and "\n--\n" not in core.Tier.__doc__
    assert core.Classification.__doc__ and "\n--\n" not in core.Classification.__doc__


TIERS = [("Fast", "FAST", 0), ("Standard", "STANDARD", 1), ("Complex", "COMPLEX", 2), ("Review", "REVIEW", 3)]


@pytest.mark.parametrize("name,label,number", TIERS)
def test_tier_variants(core, name, label, number):
    tier = getattr(core.Tier, name)
    assert tier is getattr(core.Tier, name)
    assert str(tier) == label
    assert repr(tier) == f"Tier.{name}"
    assert int(tier) == number
    assert tier == number and not (tier != number)
    assert tier != label
    for spelling in (label, label.lower(), label.title()):
        assert core.Tier.parse(spelling) is tier


def test_tier_comparisons_and_construction(core):
    fast, review = core.Tier.Fast, core.Tier.Review
    assert fast == core.Tier.Fast and fast != review
    assert fast != 2 ** 80 and fast != 0.0 and fast != None  # noqa: E711
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"fast {op} review")
    with pytest.raises(TypeError):
        hash(fast)
    with pytest.raises(TypeError):
        core.Tier()
    with pytest.raises(TypeError):
        core.Classification()
    with pytest.raises((TypeError, AttributeError)):
        core.Tier.Fast = core.Tier.Review
    with pytest.raises(AttributeError):
        fast.extra = 1


@pytest.mark.parametrize("text,shown", [("reviewer", "REVIEWER"), ("", ""), ("ﬁast", "ﬁAST"), ("fast ", "FAST ")])
def test_tier_parse_refusals_show_the_folded_text(core, text, shown):
    with pytest.raises(core.SorvError, match=re.escape(f"invalid tier: {shown} (expected")):
        core.Tier.parse(text)


def test_tier_parse_argument_type(core):
    with pytest.raises(TypeError, match="argument 's'"):
        core.Tier.parse(1)


@pytest.mark.parametrize(
    "prompt,tier,confidence,reasons",
    [
        ("Please REVIEW this", "Review", 0.85, ["review keyword detected"]),
        ("upgrade numpy", "Review", 0.85, ["review keyword detected"]),
        ("redesign the architecture", "Complex", 0.8, ["complex keyword detected"]),
        ("x" * 199, "Fast", 0.7, ["short prompt (199 chars < 200)"]),
        ("x" * 200, "Standard", 0.5, ["no keyword match, length >= 200"]),
        ("é" * 100, "Standard", 0.5, ["no keyword match, length >= 200"]),
        ("", "Fast", 0.7, ["short prompt (0 chars < 200)"]),
    ],
)
def test_router_classifies(core, prompt, tier, confidence, reasons):
    router = core.Router()
    assert router.classify(prompt) is getattr(core.Tier, tier)
    detail = router.classify_detailed(prompt)
    assert detail.tier is getattr(core.Tier, tier)
    assert detail.confidence == confidence
    assert detail.reasons == reasons
    # Each access builds a new list.
    detail.reasons.append("x")
    assert detail.reasons == reasons


def test_router_override_and_argument_types(core):
    router = core.Router.with_override(core.Tier.Complex)
    for prompt in ("", "please review", "x" * 500):
        detail = router.classify_detailed(prompt)
        assert detail.tier is core.Tier.Complex
        assert detail.confidence == 1.0
        assert detail.reasons == ["tier override active"]
    with pytest.raises(TypeError, match="argument 'tier'"):
        core.Router.with_override("COMPLEX")
    with pytest.raises(TypeError, match="argument 'prompt'"):
        router.classify(b"bytes")
    with pytest.raises(TypeError, match="argument 'prompt'"):
        router.classify_detailed(None)
    with pytest.raises(TypeError):
        core.Router(core.Tier.Fast)


def test_classification_repr(core):
    detail = core.Router().classify_detailed("hi")
    assert repr(detail) == 'Classification(tier=Fast, confidence=0.70, reasons=["short prompt (2 chars < 200)"])'
    review = core.Router().classify_detailed('review "this"\n')
    assert repr(review) == 'Classification(tier=Review, confidence=0.85, reasons=["review keyword detected"])'
    with pytest.raises(AttributeError):
        detail.confidence = 1.0


def test_model_id(core):
    mid = core.ModelId("llama3:8b")
    assert mid.as_str() == str(mid) == "llama3:8b"
    assert repr(core.ModelId("it's")) == "ModelId('it's')"
    assert core.ModelId("a") == core.ModelId("a")
    assert core.ModelId("a") != core.ModelId("b")
    assert core.ModelId("a") != "a"
    with pytest.raises(TypeError):
        core.ModelId("a") < core.ModelId("b")
    offset_basis = 0xCBF29CE484222325 - (1 << 64)
    assert hash(core.ModelId("")) == offset_basis
    assert hash(core.ModelId("a")) == 0xAF63DC4C8601EC8C - (1 << 64)
    assert len({core.ModelId("a"), core.ModelId("a"), core.ModelId("b")}) == 2
    with pytest.raises(TypeError, match="argument 'id'"):
        core.ModelId(5)
    with pytest.raises(TypeError):
        core.ModelId()


def test_session_id_new(core):
    a, b = core.SessionId(), core.SessionId()
    assert a != b
    for sid in (a, b):
        text = str(sid)
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", text)
        assert repr(sid) == f"SessionId('{text}')"
        assert uuid.UUID(text).version == 4
        assert core.SessionId.parse(text) == sid


def test_session_id_parse_forms_and_hash(core):
    u = uuid.UUID("67e55044-10b1-426f-9247-bb680e5fe0c8")
    for text in (u.hex, str(u).upper(), "{" + str(u) + "}", u.urn):
        sid = core.SessionId.parse(text)
        assert str(sid) == str(u)
    sid = core.SessionId.parse(str(u))
    want = int.from_bytes(u.bytes[:8], "little", signed=True)
    assert hash(sid) == (want if want != -1 else -2)
    assert sid != str(u)
    with pytest.raises(TypeError):
        sid < sid


@pytest.mark.parametrize(
    "text,reason",
    [
        ("abc", "invalid length: found 3"),
        ("67e5504410b1426f9247bb680e5fe0cZ", "invalid character: found `Z` at 32"),
        ("67e55044-10b1-426f-9247-bb680e5f-0c8", "invalid group count: expected 5, found 6"),
        ("67e55044-10b1-426f-9247bb680e5fe0c8-", "invalid group length in group 3: expected 4, found 16"),
    ],
)
def test_session_id_parse_refusals(core, text, reason):
    with pytest.raises(core.SorvError) as caught:
        core.SessionId.parse(text)
    assert str(caught.value) == f"invalid session id: {reason}"
