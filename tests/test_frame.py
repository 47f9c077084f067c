"""The `frame` submodule as Python sees it: roots, elisions, units and events.

Every identifier and every canonical byte string the module returns is checked
against one built here from independent implementations: BLAKE3 from the PyPI
`blake3`, canonical DAG-CBOR from `dag-cbor` (or raw bytes by hand), and the
CID text form from `multiformats`. Nothing expected is copied from the
module's own output.
"""
import json
import random
import re
import weakref

import cbor2
import dag_cbor
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from multiformats import CID, multihash
from support import DECODE, NOT_CANONICAL, Blob, Index, Text, dag_cid, digest, raises_exactly, raw_cid

U64_MAX = 2**64 - 1
U32_MAX = 2**32 - 1
ROUND_TRIP = "typed round-trip mismatch: re-encoding the decoded value differs from the input"
PROFILE = "CID is not the content-addressable profile: "
WANT_RAW = PROFILE + "expected raw codec 0x55, got 0x71"
WANT_DAG = PROFILE + "expected dag-cbor codec 0x71, got 0x55"
ROOT_KINDS = ["operator_prompt", "user_action", "harness_event"]


# ---------------------------------------------------------------------------
# Independent oracle


def cid_order(cid):
    """The set order of identifiers: version, codec, hash code, digest length, digest."""
    return (cid.version, cid.codec.code, cid.hashfun.code, len(cid.raw_digest), bytes(cid.raw_digest))


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def root_bytes(kind, material, seq):
    return dag_cbor.encode({"kind": kind, "content": raw_cid(material), "seq": seq})


def root_text(kind, material, seq):
    return str(dag_cid(root_bytes(kind, material, seq)))


ROOT_ID = root_text("operator_prompt", b"the operator's prompt", 0)
SOURCE = b"hello"


def unit_fields(source=SOURCE, start=1, end=3, op="elide", depth=0, life="live", root=ROOT_ID, elided=None):
    """A unit in its JSON form, keys in field order."""
    if elided is None:
        elided = str(raw_cid(source[start:end]))
    return {"op": op, "source": str(raw_cid(source)), "span": {"start": start, "end": end},
            "elided": elided, "root": root, "depth": depth, "life": life}


def derivation_value(unit):
    return {"op": unit["op"], "source": CID.decode(unit["source"]),
            "span": dict(unit["span"]), "elided": CID.decode(unit["elided"]), "root": CID.decode(unit["root"])}


def wire_value(unit):
    return dict(derivation_value(unit), depth=unit["depth"], life=unit["life"])


def derivation_bytes(unit):
    return dag_cbor.encode(derivation_value(unit))


def wire_bytes(unit):
    return dag_cbor.encode(wire_value(unit))


def body_fields(kind="observation", origin="operator", sources=(), depth=0, seq=0,
                payload=b"event payload", root=ROOT_ID):
    """An event body in its JSON form, keys in field order; `sources` as given."""
    return {"root": root, "origin": origin, "kind": kind, "payload": str(raw_cid(payload)),
            "seq": seq, "sources": list(sources), "depth": depth}


def sorted_cids(texts):
    return sorted({CID.decode(t) for t in texts}, key=cid_order)


def sorted_texts(texts):
    return [str(c) for c in sorted_cids(texts)]


def body_json_expected(body):
    return compact(dict(body, sources=sorted_texts(body["sources"])))


def node_json_expected(body, parents):
    return compact({"payload": dict(body, sources=sorted_texts(body["sources"])),
                    "parents": sorted_texts(parents)})


def kind_value(kind):
    if isinstance(kind, dict) and "elision" in kind:
        return {"elision": {"unit": CID.decode(kind["elision"]["unit"])}}
    return kind


def body_value(body):
    return {"root": CID.decode(body["root"]), "origin": body["origin"], "kind": kind_value(body["kind"]),
            "payload": CID.decode(body["payload"]), "seq": body["seq"],
            "sources": sorted_cids(body["sources"]), "depth": body["depth"]}


def node_bytes(body, parents):
    return dag_cbor.encode({"payload": body_value(body), "parents": sorted_cids(parents)})


def reader_error(message):
    """A JSON reader refusal: the message, then the position where the reader knows it."""
    return "^" + re.escape(message) + r"( at line \d+ column \d+)?$"


# ---------------------------------------------------------------------------
# Fixtures


@pytest.fixture(scope="module")
def frame(native):
    return native.frame


class NoLength:
    """A sequence that cannot report its length but iterates."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        return self.items[i]


class FailingSequence:
    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise KeyError("iteration failed")


def test_oracle_matches_the_hand_written_root_layout():
    # A hand-written layout keeps the oracle honest about key order and CID form.
    content = b"\xd8\x2a\x58\x25\x00\x01\x55\x1e\x20" + digest(b"m")
    layout = (b"\xa3" + b"\x63seq" + b"\x00" + b"\x64kind" + b"\x6foperator_prompt"
              + b"\x67content" + content)
    assert root_bytes("operator_prompt", b"m", 0) == layout
    assert str(dag_cid(layout)).startswith("bafyr4i") and str(raw_cid(b"m")).startswith("bafkr4i")


# ---------------------------------------------------------------------------
# Module surface

FUNCTIONS = [
    ("root", "(kind, material, seq)",
     "Address an operator_prompt, user_action, or harness_event by its bytes."),
    ("root_id", "(root)", "Derive a structured root CID from a JSON root record."),
    ("elide", "(source, start, end, root_id)", "Seal an elision over the half-open byte range [start, end)."),
    ("unit_id", "(unit)", "Admit a JSON unit and return its derivation CID."),
    ("verify_unit", "(unit, source)",
     "Verify the admitted unit against source bytes and return the selected bytes."),
    ("unit_canonical", "(unit)", "Encode the admitted unit's wire form, including lifecycle, for transfer."),
    ("unit_identity_canonical", "(unit)",
     "The derivation bytes that define the unit CID, independent of lifecycle."),
    ("canonical_id", "(canonical)",
     "Validate canonical structured bytes and derive their CID through the shared codec."),
    ("unit_from_canonical", "(canonical)", "Decode canonical bytes, then cross the same unit admission boundary."),
]


def test_frame_names_in_order(frame):
    assert frame.__name__ == "frame"
    assert frame.__all__ == ["Event"] + [name for name, _, _ in FUNCTIONS]
    for name in frame.__all__:
        assert hasattr(frame, name)


@pytest.mark.parametrize("name, signature, sentence", FUNCTIONS)
def test_function_surface(frame, name, signature, sentence):
    fn = getattr(frame, name)
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__name__ == name
    assert fn.__module__ == "frame"
    assert fn.__self__ is frame
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == sentence


EVENT_METHODS = ["id", "to_json", "body", "depth", "parents", "canonical"]


def test_event_class_surface(frame):
    Event = frame.Event
    assert Event.__name__ == "Event"
    assert Event.__qualname__ == "Event"
    assert Event.__module__ == "builtins"
    assert Event.__text_signature__ == "(body_json, parent_events=None)"
    assert Event.__doc__ == "Structural admission does not grant host authority or verify payload bytes."
    for name, signature in [("from_json", "(raw_json, parent_events=None)"),
                            ("from_canonical", "(canonical, parent_events=None)")]:
        method = getattr(Event, name)
        assert type(method).__name__ == "builtin_function_or_method", name
        assert method.__text_signature__ == signature
        assert method.__doc__ is None  # the signature and nothing after it
        assert isinstance(Event.__dict__[name], staticmethod)
    for name in EVENT_METHODS:
        method = getattr(Event, name)
        assert type(method).__name__ == "method_descriptor", name
        assert method.__text_signature__ == "($self)"
        assert method.__doc__ is None


def test_event_is_immutable_and_final(frame):
    event = frame.Event(compact(body_fields()))
    assert not hasattr(event, "__dict__")
    with pytest.raises(AttributeError):
        event.note = 1
    with pytest.raises(AttributeError):
        event.id = "bafy"
    with pytest.raises(AttributeError):
        del event.depth
    with pytest.raises(TypeError):
        weakref.ref(event)
    with pytest.raises(TypeError):
        type("Sub", (frame.Event,), {})
    # Accessors are methods, not properties.
    assert callable(event.id) and isinstance(event.id(), str)
    # Equality and hashing are those of plain objects.
    twin = frame.Event(compact(body_fields()))
    assert twin.id() == event.id()
    assert twin != event and event == event
    assert hash(event) == object.__hash__(event)
    assert type(event).__repr__ is object.__repr__
    assert re.fullmatch(r"<(builtins\.)?Event object at 0x[0-9a-f]+>", repr(event))


# ---------------------------------------------------------------------------
# Argument binding and conversion

BINDING_CASES = [
    # (call, exception, exact message; None where the interpreter words it)
    (lambda f: f.root("operator_prompt", b""), TypeError, "root() missing 1 required positional argument: 'seq'"),
    (lambda f: f.root(), TypeError,
     "root() missing 3 required positional arguments: 'kind', 'material', and 'seq'"),
    (lambda f: f.root(material=b"", seq=0), TypeError, "root() missing 1 required positional argument: 'kind'"),
    (lambda f: f.root("operator_prompt", b"", 0, 1), TypeError, "root() takes 3 positional arguments but 4 were given"),
    (lambda f: f.root("operator_prompt", b"", 0, kind="user_action"), TypeError,
     "root() got multiple values for argument 'kind'"),
    (lambda f: f.root_id(), TypeError, "root_id() missing 1 required positional argument: 'root'"),
    (lambda f: f.root_id(text="{}"), TypeError, "root_id() got an unexpected keyword argument 'text'"),
    (lambda f: f.elide(b"", 0), TypeError, "elide() missing 2 required positional arguments: 'end' and 'root_id'"),
    (lambda f: f.unit_id("{}", "{}"), TypeError, "unit_id() takes 1 positional arguments but 2 were given"),
    (lambda f: f.verify_unit(unit="{}"), TypeError, "verify_unit() missing 1 required positional argument: 'source'"),
    (lambda f: f.unit_canonical(), TypeError, "unit_canonical() missing 1 required positional argument: 'unit'"),
    (lambda f: f.unit_identity_canonical(units="{}"), TypeError,
     "unit_identity_canonical() got an unexpected keyword argument 'units'"),
    (lambda f: f.canonical_id(b"", canonical=b""), TypeError,
     "canonical_id() got multiple values for argument 'canonical'"),
    (lambda f: f.unit_from_canonical(), TypeError,
     "unit_from_canonical() missing 1 required positional argument: 'canonical'"),
    (lambda f: f.Event(), TypeError, "Event.__new__() missing 1 required positional argument: 'body_json'"),
    (lambda f: f.Event("{}", None, 1), TypeError,
     "Event.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda f: f.Event.from_json(), TypeError,
     "Event.from_json() missing 1 required positional argument: 'raw_json'"),
    (lambda f: f.Event.from_canonical(b"", None, 1), TypeError,
     "Event.from_canonical() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda f: f.Event.from_canonical(b"", parents=None), TypeError,
     "Event.from_canonical() got an unexpected keyword argument 'parents'"),
    # Conversions name the parameter.
    (lambda f: f.root(1, b"", 0), TypeError, "argument 'kind': 'int' object is not an instance of 'str'"),
    (lambda f: f.root(None, b"", 0), TypeError, "argument 'kind': 'None' is not an instance of 'str'"),
    (lambda f: f.root("operator_prompt", bytearray(b"x"), 0), TypeError,
     "argument 'material': 'bytearray' object is not an instance of 'bytes'"),
    # The material is converted before the kind is matched.
    (lambda f: f.root("Operator_Prompt", memoryview(b"x"), 0), TypeError,
     "argument 'material': 'memoryview' object is not an instance of 'bytes'"),
    (lambda f: f.root("operator_prompt", "x", 0), TypeError,
     "argument 'material': 'str' object is not an instance of 'bytes'"),
    (lambda f: f.root("operator_prompt", b"", 1.5), TypeError,
     "argument 'seq': 'float' object cannot be interpreted as an integer"),
    (lambda f: f.root("operator_prompt", b"", "0"), TypeError,
     "argument 'seq': 'str' object cannot be interpreted as an integer"),
    (lambda f: f.root("operator_prompt", b"", -1), OverflowError, None),
    (lambda f: f.root("operator_prompt", b"", 2**64), OverflowError, None),
    (lambda f: f.root("operator_prompt", b"", Index(-1)), OverflowError, None),
    (lambda f: f.root("\ud800", b"", 0), UnicodeEncodeError, None),
    (lambda f: f.root_id(b"{}"), TypeError, "argument 'root': 'bytes' object is not an instance of 'str'"),
    (lambda f: f.elide(bytearray(b"abc"), 0, 1, ROOT_ID), TypeError,
     "argument 'source': 'bytearray' object is not an instance of 'bytes'"),
    (lambda f: f.elide(b"abc", -1, 1, ROOT_ID), OverflowError, None),
    (lambda f: f.elide(b"abc", 0, 2**64, ROOT_ID), OverflowError, None),
    (lambda f: f.elide(b"abc", 0, 1, None), TypeError, "argument 'root_id': 'None' is not an instance of 'str'"),
    (lambda f: f.unit_id(None), TypeError, "argument 'unit': 'None' is not an instance of 'str'"),
    # The source is converted before the unit is read.
    (lambda f: f.verify_unit("not json", bytearray()), TypeError,
     "argument 'source': 'bytearray' object is not an instance of 'bytes'"),
    (lambda f: f.unit_canonical(b"{}"), TypeError, "argument 'unit': 'bytes' object is not an instance of 'str'"),
    (lambda f: f.canonical_id(bytearray(b"\x00")), TypeError,
     "argument 'canonical': 'bytearray' object is not an instance of 'bytes'"),
    (lambda f: f.unit_from_canonical("\x00"), TypeError,
     "argument 'canonical': 'str' object is not an instance of 'bytes'"),
    (lambda f: f.Event(b"{}"), TypeError, "argument 'body_json': 'bytes' object is not an instance of 'str'"),
    (lambda f: f.Event.from_json(None), TypeError, "argument 'raw_json': 'None' is not an instance of 'str'"),
    (lambda f: f.Event.from_canonical(memoryview(b"")), TypeError,
     "argument 'canonical': 'memoryview' object is not an instance of 'bytes'"),
    # The bytes are converted before the parent events are looked at.
    (lambda f: f.Event.from_canonical(bytearray(b""), "parents"), TypeError,
     "argument 'canonical': 'bytearray' object is not an instance of 'bytes'"),
    (lambda f: f.Event("{}", "parents"), TypeError, "argument 'parent_events': Can't extract `str` to `Vec`"),
    (lambda f: f.Event("{}", {object()}), TypeError,
     "argument 'parent_events': 'set' object is not an instance of 'Sequence'"),
    (lambda f: f.Event.from_json("{}", {}), TypeError,
     "argument 'parent_events': 'dict' object is not an instance of 'Sequence'"),
    (lambda f: f.Event.from_canonical(b"", (x for x in [])), TypeError,
     "argument 'parent_events': 'generator' object is not an instance of 'Sequence'"),
    (lambda f: f.Event("{}", [1]), TypeError, "argument 'parent_events': 'int' object is not an instance of 'Event'"),
    (lambda f: f.Event("{}", parent_events=[None]), TypeError,
     "argument 'parent_events': 'NoneType' object is not an instance of 'Event'"),
    (lambda f: f.Event.from_json("{}", FailingSequence()), KeyError, None),
]


@pytest.mark.parametrize("call, exc, message", BINDING_CASES)
def test_argument_failures(frame, call, exc, message):
    raises_exactly(exc, message, lambda: call(frame))


def test_accessors_take_no_arguments(frame):
    event = frame.Event(compact(body_fields()))
    for name in EVENT_METHODS:
        with pytest.raises(TypeError):
            getattr(event, name)(1)
        with pytest.raises(TypeError):
            getattr(frame.Event, name)(object())


def test_accepted_argument_forms(frame):
    expected = compact({"kind": "user_action", "content": str(raw_cid(b"x")), "seq": 1})
    assert frame.root("user_action", b"x", 1) == expected
    assert frame.root(seq=1, material=b"x", kind="user_action") == expected
    assert frame.root(Text("user_action"), Blob(b"x"), True) == expected
    assert frame.root("user_action", b"x", Index(1)) == expected
    unit = compact(unit_fields())
    assert frame.elide(source=SOURCE, start=Index(1), end=3, root_id=Text(ROOT_ID)) == unit
    assert frame.verify_unit(source=Blob(SOURCE), unit=Text(unit)) == b"el"
    assert frame.canonical_id(canonical=Blob(derivation_bytes(unit_fields()))) == str(
        dag_cid(derivation_bytes(unit_fields())))


# ---------------------------------------------------------------------------
# root and root_id


@pytest.mark.parametrize("kind", ROOT_KINDS)
@pytest.mark.parametrize("material, seq", [(b"", 0), (b"x", 23), (b"\x00" * 1025, 24), (bytes(range(256)), U64_MAX)])
def test_root_writes_the_record_and_root_id_addresses_it(frame, kind, material, seq):
    text = frame.root(kind, material, seq)
    assert text == '{"kind":"%s","content":"%s","seq":%d}' % (kind, raw_cid(material), seq)
    expected = root_text(kind, material, seq)
    assert frame.root_id(text) == expected
    reordered = '{"seq":%d, "content":"%s", "kind":"%s"}' % (seq, raw_cid(material), kind)
    array = ' [ "%s", "%s", %d ] \n' % (kind, raw_cid(material), seq)
    assert frame.root_id(reordered) == expected
    assert frame.root_id(array) == expected


@pytest.mark.parametrize("kind", ["Operator_prompt", "OPERATOR_PROMPT", "operator-prompt", "", "operator_prompt "])
def test_root_refuses_unknown_kinds(frame, kind):
    with pytest.raises(ValueError) as info:
        frame.root(kind, b"", 0)
    assert str(info.value) == (
        f"unknown variant `{kind}`, expected one of `operator_prompt`, `user_action`, `harness_event`")


CONTENT = str(raw_cid(b"material"))
SHA256_RAW = str(CID("base32", 1, "raw", multihash.wrap(b"\x11" * 32, "sha2-256")))

ROOT_ID_REFUSALS = [
    ('{"content":"%s","seq":0}' % CONTENT, "missing field `kind`"),
    ('{"seq":0}', "missing field `kind`"),
    ('{"kind":"user_action","seq":0}', "missing field `content`"),
    ('{"kind":"user_action","content":"%s"}' % CONTENT, "missing field `seq`"),
    ('{"kind":"user_action","kind":"user_action"}', "duplicate field `kind`"),
    ('{"kind":"user_action","content":"%s","seq":0,"seq":1}' % CONTENT, "duplicate field `seq`"),
    ('{"kind":"user_action","content":"%s","seq":0,"note":""}' % CONTENT,
     "unknown field `note`, expected one of `kind`, `content`, `seq`"),
    ('{"Kind":"user_action","content":"%s","seq":0}' % CONTENT,
     "unknown field `Kind`, expected one of `kind`, `content`, `seq`"),
    ('["Harness_event","%s",0]' % CONTENT,
     "unknown variant `Harness_event`, expected one of `operator_prompt`, `user_action`, `harness_event`"),
    ('["user_action","%s"]' % CONTENT, "invalid length 2, expected struct RootEvent with 3 elements"),
    ("[]", "invalid length 0, expected struct RootEvent with 3 elements"),
    ('["user_action","%s",0,0]' % CONTENT, "trailing characters"),
    ('["user_action","%s",0] x' % CONTENT, "trailing characters"),
    ('"user_action"', 'invalid type: string "user_action", expected struct RootEvent'),
    ("7", "invalid type: integer `7`, expected struct RootEvent"),
    ('["user_action","%s",0]' % ROOT_ID, WANT_RAW),
    ('["user_action","%s",0]' % SHA256_RAW, PROFILE + "expected BLAKE3 multihash 0x1e, got 0x12"),
]


@pytest.mark.parametrize("text, message", ROOT_ID_REFUSALS)
def test_root_id_refusals(frame, text, message):
    with pytest.raises(ValueError) as info:
        frame.root_id(text)
    assert re.match(reader_error(message), str(info.value)), str(info.value)


@pytest.mark.parametrize("text, prefix", [
    ('["user_action","not a cid",0]', "invalid CID: "),
    ('["user_action","",0]', "invalid CID: "),
    ('["user_action","%s",-1]' % CONTENT, ""),
    ('["user_action","%s",%d]' % (CONTENT, 2**64), ""),
    ('["user_action","%s",1.0]' % CONTENT, ""),
    ("", "EOF while parsing a value"),
])
def test_root_id_refuses_bad_values(frame, text, prefix):
    with pytest.raises(ValueError) as info:
        frame.root_id(text)
    assert str(info.value).startswith(prefix)


def test_root_id_positions_follow_the_reader(frame):
    # Trailing characters point at the first offending character.
    text = '{"kind":"user_action","content":"%s","seq":0} x' % CONTENT
    with pytest.raises(ValueError) as info:
        frame.root_id(text)
    assert str(info.value) == f"trailing characters at line 1 column {len(text)}"
    with pytest.raises(ValueError) as info:
        frame.root_id('{\n"seq":0}')
    assert str(info.value).startswith("missing field `kind` at line 2 column ")


# ---------------------------------------------------------------------------
# elide


def test_elide_seals_the_selected_bytes(frame):
    text = frame.elide(SOURCE, 1, 3, ROOT_ID)
    assert text == compact(unit_fields())
    unit = json.loads(text)
    assert unit["elided"] == str(raw_cid(b"el"))
    assert list(unit) == ["op", "source", "span", "elided", "root", "depth", "life"]
    # The whole source is allowed, and so is a one-byte span at either end.
    for start, end in [(0, 5), (0, 1), (4, 5)]:
        assert frame.elide(SOURCE, start, end, ROOT_ID) == compact(unit_fields(start=start, end=end))


def test_elide_accepts_any_multibase_text_of_the_root(frame):
    base58 = CID.decode(ROOT_ID).set(base="base58btc")
    assert str(base58).startswith("z")
    expected = compact(unit_fields())
    assert frame.elide(SOURCE, 1, 3, str(base58)) == expected
    assert frame.elide(SOURCE, 1, 3, "/ipfs/" + ROOT_ID) == expected


EMPTY_SPAN = "span [{}, {}) covers no bytes: a unit that addresses nothing cannot be re-derived"
OUT_OF_RANGE = "span [{}, {}) does not lie within a source of {} bytes"
SHA256_DAG = str(CID("base32", 1, "dag-cbor", multihash.wrap(b"\x11" * 32, "sha2-256")))
CIDV0 = "QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"

ELIDE_REFUSALS = [
    # (source, start, end, root_id, exact message, or prefix ending in ": ")
    (SOURCE, 3, 3, ROOT_ID, EMPTY_SPAN.format(3, 3)),
    (SOURCE, 4, 2, ROOT_ID, EMPTY_SPAN.format(4, 2)),
    (b"", 0, 0, ROOT_ID, EMPTY_SPAN.format(0, 0)),
    (SOURCE, 9, 6, ROOT_ID, EMPTY_SPAN.format(9, 6)),  # empty before out of range
    (SOURCE, 0, 6, ROOT_ID, OUT_OF_RANGE.format(0, 6, 5)),
    (SOURCE, 5, 6, ROOT_ID, OUT_OF_RANGE.format(5, 6, 5)),
    (b"", 0, U64_MAX, ROOT_ID, OUT_OF_RANGE.format(0, U64_MAX, 0)),
    (SOURCE, 1, 3, str(raw_cid(SOURCE)), WANT_DAG),
    (SOURCE, 3, 3, str(raw_cid(SOURCE)), WANT_DAG),  # the root is checked before the span
    (SOURCE, 1, 3, SHA256_DAG, PROFILE + "expected BLAKE3 multihash 0x1e, got 0x12"),
    (SOURCE, 1, 3, CIDV0, PROFILE + "expected CIDv1, got V0"),
    (SOURCE, 1, 3, "", "invalid CID: Input too short"),
    (SOURCE, 1, 3, "b", "invalid CID: Input too short"),
    (SOURCE, 1, 3, "not a cid", "invalid CID: "),
]


@pytest.mark.parametrize("source, start, end, root, message", ELIDE_REFUSALS)
def test_elide_refusals(frame, source, start, end, root, message):
    with pytest.raises(ValueError) as info:
        frame.elide(source, start, end, root)
    if message.endswith(": "):
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message


# ---------------------------------------------------------------------------
# Units: admission from JSON

UNIT_KEYS = ["op", "source", "span", "elided", "root", "depth", "life"]


def unit_forms(unit):
    """The same unit as an object, a reordered object with an array span, and an array."""
    reordered = {key: unit[key] for key in reversed(UNIT_KEYS)}
    reordered["span"] = [unit["span"]["start"], unit["span"]["end"]]
    spaced = json.dumps(unit, indent=2) + "\n\t "
    return [compact(unit), compact(reordered), compact([unit[key] for key in UNIT_KEYS]), spaced]


@pytest.mark.parametrize("life", ["live", "superseded", "withdrawn"])
def test_unit_functions_accept_every_form(frame, life):
    unit = unit_fields(life=life)
    expected_id = str(dag_cid(derivation_bytes(unit)))
    for text in unit_forms(unit):
        assert frame.unit_id(text) == expected_id
        assert frame.verify_unit(text, SOURCE) == b"el"
        assert frame.unit_identity_canonical(text) == derivation_bytes(unit)
        assert frame.unit_canonical(text) == wire_bytes(unit)
        assert frame.unit_from_canonical(frame.unit_canonical(text)) == compact(unit)


def test_identity_ignores_life_but_the_wire_form_keeps_it(frame):
    lives = [unit_fields(life=life) for life in ["live", "superseded", "withdrawn"]]
    assert len({frame.unit_id(compact(u)) for u in lives}) == 1
    assert len({frame.unit_identity_canonical(compact(u)) for u in lives}) == 1
    assert len({frame.unit_canonical(compact(u)) for u in lives}) == 3
    # Identity and wire bytes differ, and the identity bytes hash to the unit's id.
    unit = compact(lives[0])
    assert frame.unit_canonical(unit) != frame.unit_identity_canonical(unit)
    assert frame.canonical_id(frame.unit_identity_canonical(unit)) == frame.unit_id(unit)


def test_unit_span_offsets_use_shortest_integer_heads(frame):
    source = bytes(range(256)) * 300
    for start, end in [(23, 24), (24, 255), (256, 65536), (65535, 65536 + 7)]:
        unit = unit_fields(source=source, start=start, end=end)
        text = frame.elide(source, start, end, ROOT_ID)
        assert text == compact(unit)
        assert frame.unit_identity_canonical(text) == derivation_bytes(unit)
        assert frame.verify_unit(text, source) == source[start:end]
    span = frame.unit_identity_canonical(frame.elide(source, 23, 24, ROOT_ID))
    assert b"\x63end\x18\x18\x65start\x17" in span


def with_fields(**changes):
    unit = unit_fields()
    unit.update(changes)
    return unit


def without(key):
    unit = unit_fields()
    del unit[key]
    return compact(unit)


def extra_key(text_key):
    unit = unit_fields()
    unit[text_key] = 0
    return compact(unit)


CONCISE = ("decoded unit declares `Concise` (verification class `Ground`), which v0 does not admit: "
           "its check has no implementation, so the unit would be unverifiable evidence")
GENERATE = ("decoded unit declares `Generate` (verification class `GroundAttest`), which v0 does not admit: "
            "its check has no implementation, so the unit would be unverifiable evidence")
DEPTH = ("decoded unit declares depth {}, but `Elide` over source material implies depth 0. "
         "This is the check the old `Deserialize` derive bypassed.")
NO_BYTES = "decoded unit's span [{}, {}) covers no bytes and so addresses nothing"
UNIT_FIELDS_LIST = "one of `op`, `source`, `span`, `elided`, `root`, `depth`, `life`"

UNIT_READER_REFUSALS = [
    (without("op"), "missing field `op`"),
    (without("source"), "missing field `source`"),
    (without("life"), "missing field `life`"),
    ('{"life":"live","depth":0}', "missing field `op`"),
    (compact({k: v for k, v in unit_fields().items() if k not in ("span", "root")}), "missing field `span`"),
    (compact(with_fields(span={"start": 1})), "missing field `end`"),
    (extra_key("note"), f"unknown field `note`, expected {UNIT_FIELDS_LIST}"),
    (compact(with_fields(span={"start": 1, "end": 3, "len": 2})), "unknown field `len`, expected `start` or `end`"),
    ('{"op":"elide","op":"elide"}', "duplicate field `op`"),
    (compact(with_fields(op="Elide")), "unknown variant `Elide`, expected one of `concise`, `elide`, `generate`"),
    (compact(with_fields(life="dead")), "unknown variant `dead`, expected one of `live`, `superseded`, `withdrawn`"),
    (compact([unit_fields()[k] for k in UNIT_KEYS[:6]]), "invalid length 6, expected struct RawUnit with 7 elements"),
    (compact(with_fields(span=[1])), "invalid length 1, expected struct Span with 2 elements"),
    (compact([unit_fields()[k] for k in UNIT_KEYS] + [0]), "trailing characters"),
    (compact(with_fields(span=[1, 3, 5])), "trailing characters"),
    (compact(unit_fields()) + " ,", "trailing characters"),
    (compact(with_fields(source=ROOT_ID)), WANT_RAW),
    (compact(with_fields(elided=ROOT_ID)), WANT_RAW),
    (compact(with_fields(root=str(raw_cid(SOURCE)))), WANT_DAG),
    (compact(with_fields(root=SHA256_DAG)), PROFILE + "expected BLAKE3 multihash 0x1e, got 0x12"),
    (compact(with_fields(source="")), "invalid CID: Input too short"),
]


@pytest.mark.parametrize("text, message", UNIT_READER_REFUSALS)
@pytest.mark.parametrize("fn", ["unit_id", "unit_canonical", "unit_identity_canonical", "verify_unit"])
def test_unit_reader_refusals(frame, fn, text, message):
    args = (text, SOURCE) if fn == "verify_unit" else (text,)
    with pytest.raises(ValueError) as info:
        getattr(frame, fn)(*args)
    assert re.match(reader_error(message), str(info.value)), str(info.value)


@pytest.mark.parametrize("text", [
    compact(with_fields(depth=U32_MAX + 1)),
    compact(with_fields(depth=-1)),
    compact(with_fields(span={"start": -1, "end": 3})),
    compact(with_fields(span={"start": 1, "end": 2**64})),
    compact(with_fields(source=str(raw_cid(SOURCE)).upper() + "!")),
    "",
    "null",
])
def test_unit_reader_refuses_bad_values(frame, text):
    with pytest.raises(ValueError):
        frame.unit_id(text)


UNIT_ADMISSION_REFUSALS = [
    (with_fields(op="concise"), CONCISE),
    (with_fields(op="generate"), GENERATE),
    # The op is checked before depth and span.
    (with_fields(op="concise", depth=5, span={"start": 7, "end": 7}), CONCISE),
    (with_fields(depth=1), DEPTH.format(1)),
    (with_fields(depth=U32_MAX), DEPTH.format(U32_MAX)),
    # Depth before span.
    (with_fields(depth=2, span={"start": 7, "end": 7}), DEPTH.format(2)),
    (with_fields(span={"start": 7, "end": 7}), NO_BYTES.format(7, 7)),
    (with_fields(span={"start": 5, "end": 3}), NO_BYTES.format(5, 3)),
    (with_fields(span={"start": U64_MAX, "end": 0}), NO_BYTES.format(U64_MAX, 0)),
]


@pytest.mark.parametrize("unit, message", UNIT_ADMISSION_REFUSALS)
def test_unit_admission_refusals(frame, unit, message):
    text = compact(unit)
    for call in (frame.unit_id, frame.unit_canonical, frame.unit_identity_canonical,
                 lambda t: frame.verify_unit(t, SOURCE)):
        with pytest.raises(ValueError) as info:
            call(text)
        assert str(info.value) == message
    # The same refusal after the strict decode of the wire form.
    with pytest.raises(ValueError) as info:
        frame.unit_from_canonical(wire_bytes(unit))
    assert str(info.value) == message


def test_unit_admission_keeps_a_span_past_the_source_for_verification(frame):
    # Admission cannot see the source; only verification checks the range.
    unit = with_fields(span={"start": 1, "end": 99})
    assert frame.unit_id(compact(unit)) == str(dag_cid(derivation_bytes(unit)))


# ---------------------------------------------------------------------------
# verify_unit


def mismatch(declared, source):
    return (f"source mismatch (declared {declared}, recomputed {raw_cid(source)}) over {len(source)} supplied bytes: "
            "this is not the material the unit was derived from")


VERIFY_REFUSALS = [
    (unit_fields(), b"hellO", mismatch(raw_cid(SOURCE), b"hellO")),  # changed outside the span
    (unit_fields(), b"hel", mismatch(raw_cid(SOURCE), b"hel")),  # shorter than end: the source is compared first
    (unit_fields(), b"", mismatch(raw_cid(SOURCE), b"")),
    (unit_fields(), SOURCE + b"\x00", mismatch(raw_cid(SOURCE), SOURCE + b"\x00")),
    (with_fields(span={"start": 1, "end": 99}), SOURCE,
     "span [1, 99) does not lie within a source of 5 bytes: the address does not resolve, so there is nothing to "
     "re-derive"),
    (with_fields(elided=str(raw_cid(b"lo"))), SOURCE,
     f"re-derivation mismatch over source[1..3] (declared {raw_cid(b'lo')}, recomputed {raw_cid(b'el')})"),
    (with_fields(span={"start": 3, "end": 5}), SOURCE,
     f"re-derivation mismatch over source[3..5] (declared {raw_cid(b'el')}, recomputed {raw_cid(b'lo')})"),
]


@pytest.mark.parametrize("unit, source, message", VERIFY_REFUSALS)
def test_verify_unit_refusals(frame, unit, source, message):
    with pytest.raises(ValueError) as info:
        frame.verify_unit(compact(unit), source)
    assert str(info.value) == message


def test_verify_unit_returns_a_fresh_slice(frame):
    source = Blob(b"0123456789")
    out = frame.verify_unit(frame.elide(source, 2, 9, ROOT_ID), source)
    assert type(out) is bytes and out == b"2345678"
    full = frame.verify_unit(frame.elide(bytes(source), 0, 10, ROOT_ID), bytes(source))
    assert full == bytes(source)


# ---------------------------------------------------------------------------
# canonical_id and unit_from_canonical

LINK = raw_cid(b"link")


@pytest.mark.parametrize("value", [
    0, U64_MAX, -1, -(2**64), "text", "", b"bytes", None, True, False, 1.5, -0.0,
    [], [1, [2, [3]]], {}, {"b": 1, "aa": 2, "a": 3}, {"link": LINK}, LINK,
    CID.decode(SHA256_DAG),  # any canonical value is accepted, links in any profile included
])
def test_canonical_id_addresses_any_canonical_value(frame, value):
    data = dag_cbor.encode(value)
    assert frame.canonical_id(data) == str(dag_cid(data))


def test_canonical_id_depth_limit(frame):
    deepest = b"\x81" * 255 + b"\x80"  # 256 levels
    assert frame.canonical_id(deepest) == str(dag_cid(deepest))
    with pytest.raises(ValueError) as info:
        frame.canonical_id(b"\x81" + deepest)
    assert str(info.value) == DECODE + "DepthLimit"


def cbor_link(cid):
    return cbor2.CBORTag(42, b"\x00" + bytes(cid))


# Refused either by the decoder or by the re-encoding comparison.
EITHER = "refused as undecodable or as not canonical"

CANONICAL_REFUSALS = [
    (b"", DECODE),
    (b"\xa1", DECODE),  # ends inside the value
    (b"\xff", DECODE),
    (b"\x01\x00", DECODE + "TrailingData"),
    (dag_cbor.encode({"a": 1}) + b"\xa0", DECODE + "TrailingData"),
    (b"\x9f\xff", EITHER),  # indefinite length
    (b"\xa2\x61\x61\x01\x61\x61\x02", DECODE),  # a repeated key
    (b"\xa1\x01\x02", DECODE),  # a key that is not text
    (b"\xd8\x2b\x40", DECODE),  # a tag other than 42
    (cbor2.dumps({"b": 1, "a": 2}), NOT_CANONICAL),
    (cbor2.dumps({"aa": 1, "b": 2}), NOT_CANONICAL),  # shorter keys come first
    (b"\x18\x01", NOT_CANONICAL),  # an integer longer than needed
    (b"\x58\x01\x00", EITHER),  # a length longer than needed
    (b"\xfa\x3f\xc0\x00\x00", EITHER),  # a float narrower than 64 bits
]


@pytest.mark.parametrize("data, message", CANONICAL_REFUSALS)
@pytest.mark.parametrize("fn", ["canonical_id", "unit_from_canonical"])
def test_canonical_refusals(frame, fn, data, message):
    with pytest.raises(ValueError) as info:
        getattr(frame, fn)(data)
    if message == DECODE:
        assert str(info.value).startswith(DECODE)
    elif message == EITHER:
        assert str(info.value).startswith(DECODE) or str(info.value) == NOT_CANONICAL
    else:
        assert str(info.value) == message


def wire_with(**changes):
    value = wire_value(unit_fields())
    for key, item in changes.items():
        if item is None:
            del value[key]
        else:
            value[key] = item
    return dag_cbor.encode(value)


UNIT_WIRE_REFUSALS = [
    # (name, bytes, exact message or the decode prefix, a text the message must hold)
    ("an eighth entry", wire_with(note=0), ROUND_TRIP, None),
    ("an eighth entry, last in order", wire_with(zz=U64_MAX), ROUND_TRIP, None),
    ("an eighth entry on a concise unit", wire_with(op="concise", note=0), ROUND_TRIP, None),
    ("no life", wire_with(life=None), DECODE, None),
    ("no span", wire_with(span=None), DECODE, None),
    ("the identity bytes", derivation_bytes(unit_fields()), DECODE, None),
    ("an unknown op", wire_with(op="glue"), DECODE, None),
    ("an unknown life", wire_with(life="Live"), DECODE, None),
    ("a depth past 32 bits", wire_with(depth=U32_MAX + 1), DECODE, None),
    ("a text depth", wire_with(depth="0"), DECODE, None),
    ("a span without end", wire_with(span={"start": 1}), DECODE, None),
    ("a span as an array", wire_with(span=[1, 3]), DECODE, None),
    ("a source as text", wire_with(source=str(raw_cid(SOURCE))), DECODE, None),
    ("a structured source", wire_with(source=CID.decode(ROOT_ID)), None, WANT_RAW),
    ("a structured elided", wire_with(elided=CID.decode(ROOT_ID)), None, WANT_RAW),
    ("a raw root", wire_with(root=raw_cid(SOURCE)), None, WANT_DAG),
    ("a SHA-256 root", wire_with(root=CID.decode(SHA256_DAG)), None,
     PROFILE + "expected BLAKE3 multihash 0x1e, got 0x12"),
    ("an array", dag_cbor.encode([unit_fields()[k] for k in UNIT_KEYS]), DECODE, None),
    ("a root record", root_bytes("user_action", b"", 0), DECODE, None),
]


@pytest.mark.parametrize("name, data, message, holds", UNIT_WIRE_REFUSALS, ids=[r[0] for r in UNIT_WIRE_REFUSALS])
def test_unit_from_canonical_refusals(frame, name, data, message, holds):
    with pytest.raises(ValueError) as info:
        frame.unit_from_canonical(data)
    text = str(info.value)
    if message == DECODE:
        assert text.startswith(DECODE), text
    elif message is not None:
        assert text == message
    if holds is not None:
        assert holds in text, text


def test_unit_wire_out_of_canonical_order_is_refused_before_admission(frame):
    value = wire_value(with_fields(op="concise"))
    value = {key: value[key] for key in UNIT_KEYS}  # field order, not canonical order
    value = {k: (cbor_link(v) if isinstance(v, CID) else v) for k, v in value.items()}
    with pytest.raises(ValueError) as info:
        frame.unit_from_canonical(cbor2.dumps(value))
    assert str(info.value) == NOT_CANONICAL


def test_unit_from_canonical_gives_the_json_form(frame):
    for life in ["live", "superseded", "withdrawn"]:
        unit = unit_fields(life=life)
        text = frame.unit_from_canonical(wire_bytes(unit))
        assert text == compact(unit)
        assert list(json.loads(text)) == UNIT_KEYS


# ---------------------------------------------------------------------------
# The elide, verify and address property


@settings(max_examples=150, deadline=None)
@given(material=st.binary(min_size=1, max_size=300), data=st.data(),
       kind=st.sampled_from(ROOT_KINDS), seq=st.integers(0, U64_MAX),
       life=st.sampled_from(["live", "superseded", "withdrawn"]))
def test_elide_then_verify_returns_the_slice(native, material, data, kind, seq, life):
    frame = native.frame
    start = data.draw(st.integers(0, len(material) - 1), label="start")
    end = data.draw(st.integers(start + 1, len(material)), label="end")
    source = data.draw(st.binary(min_size=end, max_size=end + 64), label="source")

    record = frame.root(kind, material, seq)
    root = frame.root_id(record)
    assert root == root_text(kind, material, seq)

    unit = frame.elide(source, start, end, root)
    expected = unit_fields(source=source, start=start, end=end, root=root)
    assert unit == compact(expected)
    assert frame.verify_unit(unit, source) == source[start:end]
    assert frame.unit_id(unit) == str(dag_cid(derivation_bytes(expected)))
    assert frame.canonical_id(frame.unit_identity_canonical(unit)) == frame.unit_id(unit)

    relabelled = compact(dict(expected, life=life))
    assert frame.unit_canonical(relabelled) == wire_bytes(dict(expected, life=life))
    assert frame.unit_from_canonical(frame.unit_canonical(relabelled)) == relabelled
    assert frame.unit_id(relabelled) == frame.unit_id(unit)


# ---------------------------------------------------------------------------
# Event: construction and accessors


def make(frame, body, parents=()):
    return frame.Event(compact(body), list(parents))


@pytest.fixture(scope="module")
def events(frame):
    """A small family of admitted events, with the bodies and parents they were built from."""
    family = {}

    def add(name, body, parents=()):
        family[name] = (make(frame, body, parents), body, [p.id() for p in parents])
        return family[name][0]

    p = add("model_reply", body_fields(origin="model", seq=1, payload=b"reply"))
    q = add("operator_prompt", body_fields(origin="operator", seq=U64_MAX, payload=b"prompt"))
    i = add("intervention", body_fields(kind="intervention", origin="harness", depth=1, seq=24))
    add("verdict", body_fields(kind={"verdict": {"verdict": "narration"}}, origin="harness",
                               sources=[p.id()], depth=1, seq=2), [p])
    add("retrieval", body_fields(kind="retrieval", origin="model", sources=[p.id()], seq=3), [p])
    unit = str(dag_cid(derivation_bytes(unit_fields())))
    add("elision", body_fields(kind={"elision": {"unit": unit}}, origin="model", sources=[p.id()], seq=4), [p])
    add("joined", body_fields(kind="intervention", origin="harness", sources=[q.id(), p.id()], depth=1, seq=5),
        [q, p])
    add("observation_with_parents", body_fields(origin="tool", seq=6), [q, i, p])
    add("question", body_fields(kind={"verdict": {"verdict": "question"}}, origin="harness",
                                sources=[p.id()], depth=1), [p])
    return family


EVENT_NAMES = ["model_reply", "operator_prompt", "intervention", "verdict", "retrieval", "elision", "joined",
               "observation_with_parents", "question"]


@pytest.mark.parametrize("name", EVENT_NAMES)
def test_event_accessors_match_the_independent_encoding(events, name):
    event, body, parents = events[name]
    canonical = node_bytes(body, parents)
    assert event.canonical() == canonical
    assert event.canonical() == event.canonical()
    assert event.id() == str(dag_cid(canonical))
    assert event.body() == body_json_expected(body)
    assert event.to_json() == node_json_expected(body, parents)
    assert event.depth() == body["depth"] and type(event.depth()) is int
    assert event.parents() == sorted_texts(parents)
    assert event.parents() is not event.parents()


@pytest.mark.parametrize("name", EVENT_NAMES)
def test_event_round_trips(frame, events, name):
    event, body, _ = events[name]
    parent_events = [events[n][0] for n in EVENT_NAMES if events[n][0].id() in event.parents()]
    same = [
        frame.Event.from_json(event.to_json(), parent_events),
        frame.Event.from_json(compact([json.loads(event.body()), event.parents()]), tuple(parent_events)),
        frame.Event.from_canonical(event.canonical(), parent_events),
        frame.Event.from_canonical(canonical=event.canonical(), parent_events=parent_events),
        event.from_canonical(event.canonical(), parent_events),  # static: callable on an instance
        frame.Event(event.body(), parent_events),
    ]
    for other in same:
        assert type(other) is frame.Event
        assert other.id() == event.id()
        assert other.to_json() == event.to_json()
        assert other.body() == event.body()
        assert other.depth() == event.depth()
        assert other.parents() == event.parents()
        assert other.canonical() == event.canonical()
    assert frame.canonical_id(event.canonical()) == event.id()


def test_observation_without_parents(frame):
    body = body_fields()
    event = make(frame, body)
    assert event.parents() == []
    assert event.depth() == 0
    assert event.to_json().endswith(',"parents":[]}')
    # Empty sets are written, not left out.
    assert event.canonical().startswith(b"\xa2\x67parents\x80\x67payload\xa7")
    assert event.canonical().endswith(b"\x67sources\x80")
    assert frame.Event(compact(body), None).id() == event.id()
    assert frame.Event(body_json=compact(body), parent_events=()).id() == event.id()
    assert frame.Event(compact(body), NoLength([])).id() == event.id()


def test_parents_and_sources_follow_digest_order(frame):
    seen = [make(frame, body_fields(origin="model", seq=n)) for n in range(64)]
    # Find two events whose digest order is not the order of their texts.
    pair = next((a, b) for a in seen for b in seen
                if cid_order(CID.decode(a.id())) < cid_order(CID.decode(b.id())) and a.id() > b.id())
    low, high = pair
    for given_order in ([low, high], [high, low]):
        ids = [e.id() for e in given_order]
        joined = make(frame, body_fields(kind="intervention", origin="harness", sources=ids, depth=1), given_order)
        assert joined.parents() == [low.id(), high.id()]
        assert json.loads(joined.body())["sources"] == [low.id(), high.id()]
        assert joined.parents() != sorted(joined.parents())


def test_a_parent_given_twice_counts_once(frame, events):
    p = events["model_reply"][0]
    body = body_fields(kind="retrieval", origin="model", sources=[p.id(), p.id()])
    twice = frame.Event(compact(body), [p, p])
    assert twice.parents() == [p.id()]
    assert frame.Event(compact(body), NoLength([p, p])).id() == twice.id()
    assert json.loads(twice.body())["sources"] == [p.id()]
    assert twice.canonical() == node_bytes(body, [p.id()])


def test_from_json_ignores_unknown_keys_and_undeclared_parents(frame, events):
    event, body, parents = events["verdict"]
    p, q = events["model_reply"][0], events["operator_prompt"][0]
    node = json.loads(event.to_json())
    node["note"] = {"any": ["thing"]}
    again = frame.Event.from_json(compact(node), [q, p, q])
    assert again.parents() == [p.id()]
    assert again.id() == event.id()
    # A repeated declared parent counts once.
    node["parents"] = [p.id(), p.id()]
    assert frame.Event.from_json(compact(node), [p]).id() == event.id()


def test_u64_sequence_numbers_survive(frame):
    body = body_fields(seq=U64_MAX)
    event = make(frame, body)
    assert json.loads(event.body())["seq"] == U64_MAX
    assert b"\x63seq\x1b\xff\xff\xff\xff\xff\xff\xff\xff" in event.canonical()
    with pytest.raises(ValueError):
        make(frame, body_fields(seq=2**64))


INVALID = "invalid event: "
EXTERNAL = INVALID + "observations must be external and have no derivation sources"
HARNESS_ORIGIN = INVALID + "generated interventions and verdicts must have harness origin"
ONE_SOURCE = INVALID + "operation requires exactly one derivation source"
ONE_REPLY = INVALID + "a verdict must name exactly one model reply observation as its parent"
PRESERVE = INVALID + "retrieval and elision must preserve source origin"
SOURCES_ARE_PARENTS = INVALID + "derivation sources must also be causal parents"
DECLARES = "event declares depth {}, but its derivation implies {}"
BOUND = "event generation depth {} exceeds the bound of one"
VERDICT = {"verdict": {"verdict": "answer"}}


def refusal_cases():
    """(name, body from events, parent names, message); `P` is a model reply, `Q` an operator
    prompt, `I` an intervention, `R` a model retrieval over P."""
    return [
        ("observation declaring depth 1", lambda e: body_fields(depth=1), [], DECLARES.format(1, 0)),
        ("observation from the harness", lambda e: body_fields(origin="harness"), [], EXTERNAL),
        ("observation with a source", lambda e: body_fields(sources=[e["P"]]), ["P"], EXTERNAL),
        ("intervention declaring depth 0", lambda e: body_fields(kind="intervention", origin="harness"), [],
         DECLARES.format(0, 1)),
        ("intervention from the operator",
         lambda e: body_fields(kind="intervention", origin="operator", depth=1), [], HARNESS_ORIGIN),
        ("intervention over an intervention, depth 2",
         lambda e: body_fields(kind="intervention", origin="harness", sources=[e["I"]], depth=2), ["I"],
         BOUND.format(2)),
        ("intervention over an intervention, depth 1",
         lambda e: body_fields(kind="intervention", origin="harness", sources=[e["I"]], depth=1), ["I"],
         BOUND.format(2)),
        ("intervention over an intervention, depth 0",
         lambda e: body_fields(kind="intervention", origin="harness", sources=[e["I"]]), ["I"], BOUND.format(2)),
        ("verdict from the model", lambda e: body_fields(kind=VERDICT, origin="model", sources=[e["P"]], depth=1),
         ["P"], HARNESS_ORIGIN),
        ("verdict over two parents",
         lambda e: body_fields(kind=VERDICT, origin="harness", sources=[e["P"]], depth=1), ["P", "Q"], ONE_REPLY),
        ("verdict without sources", lambda e: body_fields(kind=VERDICT, origin="harness", depth=1), ["P"],
         ONE_SOURCE),
        ("verdict over two sources",
         lambda e: body_fields(kind=VERDICT, origin="harness", sources=[e["P"], e["Q"]], depth=1), ["P", "Q"],
         ONE_SOURCE),
        ("verdict over an operator observation",
         lambda e: body_fields(kind=VERDICT, origin="harness", sources=[e["Q"]], depth=1), ["Q"], ONE_REPLY),
        ("verdict over a model retrieval",
         lambda e: body_fields(kind=VERDICT, origin="harness", sources=[e["R"]], depth=1), ["R"], ONE_REPLY),
        ("verdict declaring depth 0",
         lambda e: body_fields(kind=VERDICT, origin="harness", sources=[e["P"]]), ["P"], DECLARES.format(0, 1)),
        ("retrieval changing origin",
         lambda e: body_fields(kind="retrieval", origin="tool", sources=[e["P"]]), ["P"], PRESERVE),
        ("retrieval declaring depth 1",
         lambda e: body_fields(kind="retrieval", origin="model", sources=[e["P"]], depth=1), ["P"],
         DECLARES.format(1, 0)),
        ("retrieval over an intervention, declaring 0",
         lambda e: body_fields(kind="retrieval", origin="harness", sources=[e["I"]]), ["I"], DECLARES.format(0, 1)),
        ("retrieval without sources", lambda e: body_fields(kind="retrieval", origin="model"), ["P"], ONE_SOURCE),
        ("retrieval over two sources",
         lambda e: body_fields(kind="retrieval", origin="model", sources=[e["P"], e["Q"]]), ["P", "Q"], ONE_SOURCE),
        ("elision changing origin",
         lambda e: body_fields(kind={"elision": {"unit": e["U"]}}, origin="operator", sources=[e["P"]]), ["P"],
         PRESERVE),
        ("source that is not a parent", lambda e: body_fields(kind="retrieval", origin="model", sources=[e["P"]]),
         [], SOURCES_ARE_PARENTS),
        ("source that is not a parent, other parents given",
         lambda e: body_fields(kind="retrieval", origin="model", sources=[e["P"]]), ["Q"], SOURCES_ARE_PARENTS),
        # The sources rule comes before the kind rules.
        ("harness observation with a stray source", lambda e: body_fields(origin="harness", sources=[e["P"]]), [],
         SOURCES_ARE_PARENTS),
    ]


REFUSALS = refusal_cases()


@pytest.fixture(scope="module")
def cast(frame, events):
    p = events["model_reply"][0]
    return {"P": p, "Q": events["operator_prompt"][0], "I": events["intervention"][0],
            "R": events["retrieval"][0]}


@pytest.mark.parametrize("name, build, parents, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_event_admission_refusals(frame, cast, name, build, parents, message):
    ids = {k: v.id() for k, v in cast.items()}
    ids["U"] = str(dag_cid(derivation_bytes(unit_fields())))
    body = build(ids)
    given_events = [cast[n] for n in parents]
    with pytest.raises(ValueError) as info:
        frame.Event(compact(body), given_events)
    assert str(info.value) == message
    # The same node read from JSON or from canonical bytes meets the same rule.
    declared = [cast[n].id() for n in parents]
    with pytest.raises(ValueError) as info:
        frame.Event.from_json(compact({"payload": body, "parents": declared}), given_events)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        frame.Event.from_canonical(node_bytes(body, declared), given_events)
    assert str(info.value) == message


def test_admission_allows_what_the_rules_do_not_compare(frame, cast):
    p, i = cast["P"], cast["I"]
    # A parent that is not a source may be of any kind, origin and depth.
    assert make(frame, body_fields(origin="historical"), [i, p]).depth() == 0
    # A retrieval keeps the depth of its source.
    over_i = make(frame, body_fields(kind="retrieval", origin="harness", sources=[i.id()], depth=1), [i])
    assert over_i.depth() == 1
    # Root, seq and payload are not compared with the parents.
    other_root = root_text("harness_event", b"elsewhere", 9)
    verdict = body_fields(kind=VERDICT, origin="harness", sources=[p.id()], depth=1, root=other_root, seq=0,
                          payload=b"")
    assert make(frame, verdict, [p]).parents() == [p.id()]


def test_undeclared_or_missing_parents(frame, cast, events):
    event, body, parents = events["joined"]
    first, second = sorted_texts(parents)
    by_id = {cast["P"].id(): cast["P"], cast["Q"].id(): cast["Q"]}
    absent = "event reference is absent or unauthorized: {}"
    cases = [([], first), ([by_id[second]], first), ([by_id[first]], second), ([cast["I"]], first)]
    for given_events, missing in cases:
        with pytest.raises(ValueError) as info:
            frame.Event.from_json(event.to_json(), given_events)
        assert str(info.value) == absent.format(missing)
        with pytest.raises(ValueError) as info:
            frame.Event.from_canonical(event.canonical(), given_events)
        assert str(info.value) == absent.format(missing)


EVENT_JSON_REFUSALS = [
    ("[]", "invalid length 0, expected struct MerkleNode with 2 elements"),
    ('[{"a":1}]', None),  # the body fails first; a wrong body is a reader error too
    ('"node"', 'invalid type: string "node", expected struct MerkleNode'),
    ("null", "invalid type: null, expected struct MerkleNode"),
    ('{"parents":[]}', "missing field `payload`"),
    ('{"payload":%s}' % compact(body_fields()), "missing field `parents`"),
    ("{}", "missing field `payload`"),
    ('{"parents":[],"parents":[]}', "duplicate field `parents`"),
    ('{"Payload":%s,"parents":[]}' % compact(body_fields()), "missing field `payload`"),
    ('[%s,[]] x' % compact(body_fields()), "trailing characters"),
    ('[%s,[],[]]' % compact(body_fields()), "trailing characters"),
    ('{"payload":%s,"parents":["%s"]}' % (compact(body_fields()), raw_cid(b"x")), WANT_DAG),
]


@pytest.mark.parametrize("text, message", EVENT_JSON_REFUSALS)
def test_from_json_refusals(frame, text, message):
    with pytest.raises(ValueError) as info:
        frame.Event.from_json(text)
    if message is not None:
        assert re.match(reader_error(message), str(info.value)), str(info.value)


def test_from_json_length_refusals_name_what_was_read(frame):
    with pytest.raises(ValueError) as info:
        frame.Event.from_json("[]")
    assert str(info.value) == "invalid length 0, expected struct MerkleNode with 2 elements at line 1 column 2"
    with pytest.raises(ValueError) as info:
        frame.Event.from_json("[%s]" % compact(body_fields()))
    assert re.match(reader_error("invalid length 1, expected struct MerkleNode with 2 elements"), str(info.value))


@pytest.mark.parametrize("text", [
    "", "{", compact(body_fields()) + " x", compact(dict(body_fields(), note=1)),
    compact(dict(body_fields(), origin="robot")), compact(dict(body_fields(), kind="Observation")),
    compact(dict(body_fields(), depth=U32_MAX + 1)), compact(dict(body_fields(), payload=ROOT_ID)),
    compact(dict(body_fields(), root=str(raw_cid(b"x")))),
    compact({k: v for k, v in body_fields().items() if k != "seq"}),
])
def test_event_body_reader_refusals(frame, text):
    with pytest.raises(ValueError):
        frame.Event(text)


def test_event_body_trailing_characters(frame):
    text = compact(body_fields()) + " x"
    with pytest.raises(ValueError) as info:
        frame.Event(text)
    assert str(info.value) == f"trailing characters at line 1 column {len(text)}"


# ---------------------------------------------------------------------------
# Event.from_canonical: strict decoding


def node_value(body, parents):
    return {"payload": body_value(body), "parents": sorted_cids(parents)}


def encoded(body, parents=(), **node_changes):
    value = node_value(body, parents)
    value.update(node_changes)
    return dag_cbor.encode(value)


def body_with(**changes):
    value = body_value(body_fields())
    for key, item in changes.items():
        if item is None:
            del value[key]
        else:
            value[key] = item
    return dag_cbor.encode({"payload": value, "parents": []})


def from_canonical_refusals():
    return [
        ("empty bytes", lambda e: b"", DECODE, None),
        ("one byte appended", lambda e: e["joined"][0].canonical() + b"\x00", DECODE + "TrailingData", None),
        ("a root record", lambda e: root_bytes("operator_prompt", b"", 0), DECODE, None),
        ("a unit's wire form", lambda e: wire_bytes(unit_fields()), DECODE, None),
        ("an array", lambda e: dag_cbor.encode([body_value(body_fields()), []]), DECODE, None),
        ("parents against the set order",
         lambda e: dag_cbor.encode({"payload": body_value(e["joined"][1]),
                                    "parents": list(reversed(sorted_cids(e["joined"][2])))}),
         ROUND_TRIP, None),
        ("a repeated parent",
         lambda e: dag_cbor.encode({"payload": body_value(e["retrieval"][1]),
                                    "parents": sorted_cids(e["retrieval"][2]) * 2}),
         ROUND_TRIP, None),
        ("sources against the set order",
         lambda e: dag_cbor.encode({"payload": dict(body_value(e["joined"][1]),
                                                    sources=list(reversed(sorted_cids(e["joined"][2])))),
                                    "parents": sorted_cids(e["joined"][2])}),
         ROUND_TRIP, None),
        ("a third node key", lambda e: encoded(body_fields(), zz=0), ROUND_TRIP, None),
        ("a third node key, first in order", lambda e: encoded(body_fields(), a=[]), ROUND_TRIP, None),
        ("an eighth body key", lambda e: body_with(note=1), DECODE, "note"),
        ("a missing body key", lambda e: body_with(depth=None), DECODE, None),
        ("a missing payload", lambda e: dag_cbor.encode({"parents": []}), DECODE, None),
        ("a missing parents", lambda e: dag_cbor.encode({"payload": body_value(body_fields())}), DECODE, None),
        ("a structured payload", lambda e: body_with(payload=CID.decode(ROOT_ID)), DECODE,
         "expected raw codec 0x55, got 0x71"),
        ("a raw root", lambda e: body_with(root=raw_cid(b"x")), DECODE, "expected dag-cbor codec 0x71, got 0x55"),
        ("a raw parent", lambda e: dag_cbor.encode({"payload": body_value(body_fields()), "parents": [raw_cid(b"x")]}),
         DECODE, "expected dag-cbor codec 0x71, got 0x55"),
        ("a SHA-256 source", lambda e: body_with(sources=[CID.decode(SHA256_DAG)]), DECODE,
         "expected BLAKE3 multihash 0x1e, got 0x12"),
        ("a raw elision unit", lambda e: body_with(kind={"elision": {"unit": raw_cid(b"x")}}), DECODE,
         "expected dag-cbor codec 0x71, got 0x55"),
        ("an unknown origin", lambda e: body_with(origin="robot"), DECODE, None),
        ("an unknown kind", lambda e: body_with(kind="Observation"), DECODE, None),
        ("an unknown verdict", lambda e: body_with(kind={"verdict": {"verdict": "maybe"}}), DECODE, None),
        ("an extra key in a verdict",
         lambda e: body_with(kind={"verdict": {"verdict": "answer", "why": "x"}}), DECODE, None),
        ("an extra key in an elision",
         lambda e: body_with(kind={"elision": {"unit": CID.decode(ROOT_ID), "x": 1}}), DECODE, None),
        ("a depth past 32 bits", lambda e: body_with(depth=U32_MAX + 1), DECODE, None),
        ("a negative seq", lambda e: body_with(seq=-1), DECODE, None),
        ("a text root", lambda e: body_with(root=ROOT_ID), DECODE, None),
    ]


FROM_CANONICAL_REFUSALS = from_canonical_refusals()


@pytest.mark.parametrize("name, build, message, holds", FROM_CANONICAL_REFUSALS,
                         ids=[r[0] for r in FROM_CANONICAL_REFUSALS])
def test_from_canonical_refusals(frame, events, name, build, message, holds):
    everyone = [events[n][0] for n in EVENT_NAMES]
    with pytest.raises(ValueError) as info:
        frame.Event.from_canonical(build(events), everyone)
    text = str(info.value)
    if message == DECODE:
        assert text.startswith(DECODE), text
    else:
        assert text == message
    if holds is not None:
        assert holds in text, text


def test_from_canonical_reports_encoding_faults_before_admission(frame):
    # A harness observation is inadmissible; written with its keys out of order it
    # must be refused as non-canonical first.
    body = body_value(body_fields(origin="harness"))
    body = {k: (cbor_link(v) if isinstance(v, CID) else v) for k, v in body.items()}
    data = cbor2.dumps({"payload": body, "parents": []})
    with pytest.raises(ValueError) as info:
        frame.Event.from_canonical(data)
    assert str(info.value) == NOT_CANONICAL
    # Canonically written, the same node reaches admission.
    with pytest.raises(ValueError) as info:
        frame.Event.from_canonical(node_bytes(body_fields(origin="harness"), []))
    assert str(info.value) == EXTERNAL


def test_from_canonical_every_kind(frame, events):
    for verdict in ["answer", "narration", "question"]:
        p = events["model_reply"][0]
        body = body_fields(kind={"verdict": {"verdict": verdict}}, origin="harness", sources=[p.id()], depth=1)
        data = node_bytes(body, [p.id()])
        event = frame.Event.from_canonical(data, [p])
        assert event.canonical() == data
        assert event.id() == str(dag_cid(data))
        assert json.loads(event.body())["kind"] == {"verdict": {"verdict": verdict}}
    for origin in ["operator", "model", "tool", "historical"]:
        data = node_bytes(body_fields(origin=origin), [])
        assert frame.Event.from_canonical(data).id() == str(dag_cid(data))


def test_decoded_event_gives_plain_bytes_and_its_identity(frame):
    class Blob(bytes):
        pass

    data = node_bytes(body_fields(), [])
    for given in [data, Blob(data)]:
        event = frame.Event.from_canonical(given)
        canonical = event.canonical()
        assert type(canonical) is bytes and canonical == data
        assert event.id() == str(dag_cid(data))
        # Built again from its JSON, the same node has the same identity.
        assert frame.Event.from_json(event.to_json()).id() == event.id()


def test_from_canonical_ignores_undeclared_parent_events(frame, events):
    event = events["retrieval"][0]
    others = [events[n][0] for n in EVENT_NAMES]
    again = frame.Event.from_canonical(event.canonical(), others)
    assert again.parents() == event.parents()
    assert again.canonical() == event.canonical()


# ---------------------------------------------------------------------------
# Set order under random insertion


@settings(max_examples=60, deadline=None)
@given(seqs=st.lists(st.integers(0, U64_MAX), min_size=1, max_size=6, unique=True), seed=st.integers(0, 2**32))
def test_sources_and_parents_are_written_in_set_order(native, seqs, seed):
    frame = native.frame
    observed = [frame.Event(compact(body_fields(origin="tool", seq=s))) for s in seqs]
    shuffled = list(observed)
    random.Random(seed).shuffle(shuffled)
    ids = [e.id() for e in shuffled]
    body = body_fields(kind="intervention", origin="harness", sources=ids, depth=1, seq=seqs[0])
    event = frame.Event(compact(body), shuffled)
    expected = node_bytes(body, ids)
    assert event.canonical() == expected
    assert event.id() == str(dag_cid(expected))
    assert event.parents() == sorted_texts(ids)
    assert frame.Event.from_canonical(expected, observed).id() == event.id()
