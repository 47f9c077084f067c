"""The canonical DAG-CBOR codec and CID texts, checked against independent
implementations: `dag-cbor` and `libipld` for canonical bytes, `cbor2` for
non-canonical encodings of the same values, `multiformats` for CID texts and
`blake3` for every digest."""
import cbor2
import dag_cbor
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from multiformats import CID, multihash
from support import DECODE, NOT_CANONICAL, dag_cid, digest

scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**64), max_value=2**64 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=20)
    | st.binary(max_size=20)
)
values = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=5) | st.dictionaries(st.text(max_size=8), children, max_size=5),
    max_leaves=30,
)


@settings(max_examples=300, deadline=None)
@given(values)
def test_canonical_bytes_match_dag_cbor(testext, native, value):
    canonical = dag_cbor.encode(value)
    # Ours reads the independent encoding and writes exactly the same bytes,
    # and addresses them as BLAKE3 over exactly those bytes.
    assert testext.dag_cbor_reencode(canonical) == canonical
    assert native.frame.canonical_id(canonical) == str(dag_cid(canonical))


@settings(max_examples=200, deadline=None)
@given(values)
def test_other_encodings_of_a_value_are_refused(testext, native, value):
    # cbor2 writes floats in their shortest form and keys in insertion order;
    # whenever that differs from the canonical bytes, the check must refuse it,
    # while the generic decoder still reads it and re-encodes canonically.
    canonical = dag_cbor.encode(value)
    loose = cbor2.dumps(value)
    if loose == canonical:
        return
    with pytest.raises(ValueError) as info:
        native.frame.canonical_id(loose)
    assert str(info.value) == NOT_CANONICAL
    assert testext.dag_cbor_reencode(loose) == canonical


NON_CANONICAL = [
    ("unsorted keys", cbor2.dumps({"bb": 1, "a": 2})),
    ("long integer head", bytes([0x18, 0x05])),
    ("long length head", bytes([0x78, 0x01]) + b"a"),
    ("single-precision float", bytes([0xFA, 0x3F, 0xC0, 0x00, 0x00])),
    ("half-precision float", bytes([0xF9, 0x3E, 0x00])),
]


@pytest.mark.parametrize("name, data", NON_CANONICAL)
def test_non_canonical_forms(native, name, data):
    with pytest.raises(ValueError) as info:
        native.frame.canonical_id(data)
    assert str(info.value) == NOT_CANONICAL


REFUSED = [
    ("indefinite array", bytes([0x9F, 0x01, 0xFF]), "IndefiniteSize"),
    ("indefinite text", bytes([0x7F, 0x61, 0x61, 0xFF]), "IndefiniteSize"),
    ("trailing byte", dag_cbor.encode(1) + b"\x00", "TrailingData"),
    ("nested too deep", b"\x81" * 256 + b"\x80", "DepthLimit"),
    ("tag other than 42", cbor2.dumps(cbor2.CBORTag(1, 0)), None),
    ("NaN", bytes([0xFB, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0]), None),
    ("undefined", bytes([0xF7]), None),
    ("repeated key", bytes.fromhex("a3636261720363666f6f0163666f6f02"), None),
    ("empty", b"", None),
]


@pytest.mark.parametrize("name, data, detail", REFUSED)
def test_decode_refusals(native, name, data, detail):
    with pytest.raises(ValueError) as info:
        native.frame.canonical_id(data)
    assert str(info.value).startswith(DECODE)
    if detail is not None:
        assert str(info.value) == DECODE + detail


def test_depth_limit_edge(native):
    deepest = b"\x81" * 255 + b"\x80"  # 256 levels
    assert native.frame.canonical_id(deepest) == str(dag_cid(deepest))


@settings(max_examples=200, deadline=None)
@given(st.binary(min_size=0, max_size=200), st.sampled_from(["dag-cbor", "raw"]))
def test_cid_texts_agree_with_multiformats(testext, data, codec):
    cid = CID("base32", 1, codec, multihash.wrap(digest(data), "blake3"))
    text = str(cid)
    assert text.startswith("bafyr4i" if codec == "dag-cbor" else "bafkr4i")
    assert len(text) == 59
    # Every base names the same CID; ours prints it back as base32.
    for base in ["base32", "base58btc", "base16", "base64", "base36", "base32upper", "base64url"]:
        assert testext.cid_text(cid.encode(base)) == text
    assert testext.cid_text("/ipfs/" + cid.encode("base58btc")) == text


def test_cid_reading_failures(testext):
    for text, reason in [("", "Input too short"), ("b", "Input too short"), ("!abc", "Failed to parse multihash")]:
        with pytest.raises(ValueError, match=f"^{reason}$"):
            testext.cid_text(text)
