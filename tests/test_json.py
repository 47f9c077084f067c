"""The module's JSON reader and writer as Python sees them: through the
boundary's readers (ValueError with the reader's text and position) and its
compact writer. Where Python's json accepts a document too, both must agree on
the value."""
import json
import pytest

ROUND_TRIPS = [
    ("null", "null"),
    ("true", "true"),
    (" [1, 2 ,3 ] ", "[1,2,3]"),
    ('{"b":1,"a":2}', '{"a":2,"b":1}'),
    ('{"a":1,"a":2}', '{"a":2}'),  # later duplicate wins in value trees
    ('{"z":{"y":1,"x":[true,false,null]}}', '{"z":{"x":[true,false,null],"y":1}}'),
    ("18446744073709551615", "18446744073709551615"),
    ("18446744073709551616", "1.8446744073709552e19"),
    ("-9223372036854775808", "-9223372036854775808"),
    ("-9223372036854775809", "-9.223372036854776e18"),
    ("-0", "-0.0"),
    ("1.0", "1.0"),
    ("0.1", "0.1"),
    ("1e16", "1e16"),
    ("1e15", "1000000000000000.0"),
    ("1.5e-7", "1.5e-7"),
    ("123.456e2", "12345.6"),
    ("5e-324", "5e-324"),
    ('"\\u00e9\\ud83d\\ude00"', '"é😀"'),
    ('"\\b\\f\\n\\r\\t\\"\\\\\\/"', '"\\b\\f\\n\\r\\t\\"\\\\/"'),
    ('"\\u0001\\u001f\\u007f"', '"\\u0001\\u001f\x7f"'),
    ('"é\u2028"', '"é\u2028"'),
    ("[]", "[]"),
    ("{}", "{}"),
    ("[[[]]]", "[[[]]]"),
]


@pytest.mark.parametrize("text, written", ROUND_TRIPS)
def test_round_trip(testext, text, written):
    assert testext.json_roundtrip(text) == written
    # Writing is a fixed point, and Python's json reads both texts alike.
    assert testext.json_roundtrip(written) == written
    # Integers beyond u64/i64 become the nearest float, so compare them as floats.
    ours, theirs = json.loads(written), json.loads(text)
    if isinstance(theirs, int) and not isinstance(theirs, bool):
        ours, theirs = float(ours), float(theirs)
    assert ours == theirs


# Documents Python's json reads although JSON (and our reader) refuses them.
PYTHON_LENIENT = {"1e400", '"\\ud800"', '"\\udc00"', '"\\ud800\\u0041"'}

ERRORS = [
    ("[1, 2] x", "trailing characters at line 1 column 8"),
    ("", "EOF while parsing a value at line 1 column 0"),
    ("[1,", "EOF while parsing a value at line 1 column 3"),
    ("[1", "EOF while parsing a list at line 1 column 2"),
    ('{"a":1', "EOF while parsing an object at line 1 column 6"),
    ('"abc', "EOF while parsing a string at line 1 column 4"),
    ("[1,]", "trailing comma at line 1 column 4"),
    ('{"a":1,}', "trailing comma at line 1 column 8"),
    ("[1 2]", "expected `,` or `]` at line 1 column 4"),
    ('{"a" 1}', "expected `:` at line 1 column 6"),
    ('{"a":1 "b":2}', "expected `,` or `}` at line 1 column 8"),
    ("{1:2}", "key must be a string at line 1 column 2"),
    ("nul", "EOF while parsing a value at line 1 column 3"),
    ("nulx", "expected ident at line 1 column 4"),
    ("x", "expected value at line 1 column 1"),
    ("01", "invalid number at line 1 column 2"),
    ("1e400", "number out of range at line 1 column 5"),
    ("-", "EOF while parsing a value at line 1 column 1"),
    ('"\\x"', "invalid escape at line 1 column 3"),
    ('"a\nb"', "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"),
    ('"\\ud800"', "unexpected end of hex escape at line 1 column 8"),
    ('"\\udc00"', "lone leading surrogate in hex escape at line 1 column 7"),
    ('"\\ud800\\u0041"', "lone leading surrogate in hex escape at line 1 column 13"),
    ('\n\n  [1, 2] ]', "trailing characters at line 3 column 10"),
]


@pytest.mark.parametrize("text, message", ERRORS)
def test_reader_errors(testext, text, message):
    with pytest.raises(ValueError) as info:
        testext.json_roundtrip(text)
    assert str(info.value) == message
    if text not in PYTHON_LENIENT:
        with pytest.raises(ValueError):
            json.loads(text)


def test_recursion_limit(testext):
    assert testext.json_roundtrip("[" * 127 + "]" * 127) == "[" * 127 + "]" * 127
    with pytest.raises(ValueError, match=r"^recursion limit exceeded at line 1 column 128$"):
        testext.json_roundtrip("[" * 128 + "]" * 128)
    with pytest.raises(ValueError, match=r"^recursion limit exceeded"):
        testext.json_roundtrip('{"a":' * 200 + "1" + "}" * 200)


def test_elements_require_an_array(testext):
    assert testext.json_elements(' [ {"b":1,"a":2}, 3, "x" ] ') == '[{"a":2,"b":1},3,"x"]'
    with pytest.raises(ValueError, match=r"^invalid type: map, expected a sequence at line 1 column 0$"):
        testext.json_elements("{}")
    with pytest.raises(ValueError, match=r"^invalid type: integer `5`, expected a sequence at line 1 column 1$"):
        testext.json_elements("5")


@pytest.mark.parametrize(
    "data, message",
    [
        (b"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"),
        (b"\xe2\x82", "incomplete utf-8 byte sequence from index 0"),
        (b"a\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"),
        (b"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"ok \xe2\x82\xac \xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 7"),
        (b"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"),
        (b"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"),
        (b"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"),
    ],
)
def test_utf8_errors(testext, data, message):
    with pytest.raises(ValueError) as info:
        testext.utf8_text(data)
    assert str(info.value) == message
    with pytest.raises(UnicodeDecodeError):
        data.decode("utf-8")


def test_utf8_accepts_what_python_accepts(testext):
    for text in ["", "ascii", "é€😀", "\x00\x7f", "\U0010ffff"]:
        assert testext.utf8_text(text.encode()) == text


def test_writer_matches_python_for_python_readable_values(testext):
    # Python's json writes keys in our order when asked to sort, with the same
    # compact separators; strings differ only in what each escapes.
    value = {"k": [1, -2, 0.5, True, None, "plain"], "a": {"x": 1}}
    text = json.dumps(value)
    assert testext.json_roundtrip(text) == json.dumps(value, sort_keys=True, separators=(",", ":"))
