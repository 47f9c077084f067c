"""The TOML reader of src/toml, run through its test program toml_dump, against
Python's tomllib (tomli on Python 3.10, which tomllib was taken from).

toml_dump prints a document in the JSON form of the toml-test suite; both
readers must agree on every document they both define, and refuse together
what TOML 1.0 forbids. Where the two differ on purpose (integers beyond i64, the
TOML 1.1 additions that newer tomli accepts, the nesting bound) only ours is
checked.
"""

import datetime
import json
import math
import os
import pathlib
import re
import subprocess

import pytest

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib

ROOT = pathlib.Path(__file__).resolve().parent.parent
DUMP = os.environ.get("SORV_TOML_DUMP") or str(ROOT / "build" / "test" / "src" / "toml" / "toml_dump")

if not os.access(DUMP, os.X_OK):
    pytest.skip(
        f"toml_dump is not built (looked for {DUMP}); configure with -DSORV_TESTS=ON "
        "or point SORV_TOML_DUMP at it",
        allow_module_level=True,
    )


def run_dump(text, *args):
    data = text.encode("utf-8") if isinstance(text, str) else text
    return subprocess.run([DUMP, *args], input=data, capture_output=True, timeout=60)


_DATETIME = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})?$"
)
_TIME = re.compile(r"(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?$")


def _micros(fraction):
    # tomllib keeps microseconds and drops further digits; so do we here.
    return int((fraction or "0")[:6].ljust(6, "0"))


def _scalar(kind, text):
    if kind == "string":
        return text
    if kind == "integer":
        return int(text)
    if kind == "float":
        return float(text)
    if kind == "bool":
        assert text in ("true", "false")
        return text == "true"
    if kind == "date-local":
        return datetime.date.fromisoformat(text)
    if kind == "time-local":
        h, m, s, frac = _TIME.match(text).groups()
        return datetime.time(int(h), int(m), int(s), _micros(frac))
    if kind in ("datetime", "datetime-local"):
        y, mo, d, h, mi, s, frac, offset = _DATETIME.match(text).groups()
        tz = None
        if kind == "datetime":
            assert offset is not None, text
            if offset == "Z":
                tz = datetime.timezone.utc
            else:
                sign = -1 if offset[0] == "-" else 1
                tz = datetime.timezone(sign * datetime.timedelta(hours=int(offset[1:3]), minutes=int(offset[4:6])))
        else:
            assert offset is None, text
        return datetime.datetime(int(y), int(mo), int(d), int(h), int(mi), int(s), _micros(frac), tzinfo=tz)
    raise AssertionError(f"unknown type {kind!r}")


def from_tagged(node):
    """Python values from toml-test JSON."""
    if isinstance(node, list):
        return [from_tagged(x) for x in node]
    if set(node) == {"type", "value"} and all(isinstance(v, str) for v in node.values()):
        return _scalar(node["type"], node["value"])
    return {k: from_tagged(v) for k, v in node.items()}


def norm(value):
    """A form where equal means the same TOML value (bool is not int, -0.0 is not 0.0, nan equals nan)."""
    if isinstance(value, dict):
        return {k: norm(v) for k, v in value.items()}
    if isinstance(value, list):
        return [norm(v) for v in value]
    if isinstance(value, bool):
        return ("bool", value)
    if isinstance(value, int):
        return ("int", value)
    if isinstance(value, float):
        return ("float", "nan") if math.isnan(value) else ("float", value, math.copysign(1.0, value))
    if isinstance(value, str):
        return ("str", value)
    if isinstance(value, datetime.datetime):
        return ("datetime", value, value.utcoffset())
    if isinstance(value, (datetime.date, datetime.time)):
        return (type(value).__name__, value)
    raise AssertionError(f"unexpected {value!r}")


def ours(text, *args):
    proc = run_dump(text, *args)
    if proc.returncode != 0:
        return None, proc.stderr.decode("utf-8", "replace")
    return from_tagged(json.loads(proc.stdout)), None


def theirs(text):
    try:
        return tomllib.loads(text), None
    except tomllib.TOMLDecodeError as e:
        return None, str(e)


# Documents both readers accept; the values must be the same.
VALID = {
    "empty": "",
    "only comments and blanks": "# a\n\n   # b\n\t\n",
    "no final newline": "a = 1",
    "crlf": "a = 1\r\n[t]\r\nb = 'x'\r\n",
    "bare keys": "key = 1\nbare_key = 2\nbare-key = 3\n1234 = 4\n-_- = 5\ntrue = 6\ninf = 7\n",
    "quoted keys": '"127.0.0.1" = 1\n"character encoding" = 2\n"ʎǝʞ" = 3\n\'key2\' = 4\n\'quoted "value"\' = 5\n',
    "empty quoted keys": '"" = 1\n[x]\n\'\' = 2\n',
    "dotted keys": 'name = "Orange"\nphysical.color = "orange"\nphysical.shape = "round"\nsite."google.com" = true\n',
    "whitespace around dots": 'fruit.name = "banana"\nfruit. color = "yellow"\nfruit . flavor = "banana"\n',
    "float-looking key": '3.14159 = "pi"\n',
    "dotted keys in any order": "apple.type = 'fruit'\norange.type = 'fruit'\napple.skin = 'thin'\norange.skin = 'thick'\n",
    "basic escapes": r'''s = "I'm a string. \"You can quote me\". Name\tJos\u00E9\nLocation\tSF. \b\f\r\\ \U0001F600"''' + "\n",
    "nul escape": 's = "a\\u0000b"\n',
    "multi-line basic": 's = """\nRoses are red\nViolets are blue"""\n',
    "multi-line basic crlf": 's = """\r\nRoses are red\r\nViolets are blue"""\r\n',
    "line-ending backslash": 's = """\nThe quick brown \\\n\n\n  fox jumps over \\\n    the lazy dog."""\n',
    "line-ending backslash with trailing blanks": 's = """a \\   \n   b\\\t\r\n c"""\n',
    "folded with closing": 's = """\\\n       The quick brown \\\n       fox jumps over \\\n       the lazy dog.\\\n       """\n',
    "quotes in multi-line basic": 's1 = """Here are two quotation marks: "". Simple enough."""\n'
    's2 = """Here are three quotation marks: ""\\"."""\n'
    's3 = """Here are fifteen quotation marks: ""\\"""\\"""\\"""\\"""\\"."""\n'
    's4 = """"This," she said, "is just a pointless statement.""""\n'
    's5 = """""two before the end"""""\n',
    "literal strings": "winpath = 'C:\\Users\\nodejs\\templates'\nwinpath2 = '\\\\ServerX\\admin$\\system32\\'\nquoted = 'Tom \"Dubs\" Preston-Werner'\nregex = '<\\i\\c*\\s*>'\n",
    "multi-line literal": "regex2 = '''I [dw]on't need \\d{2} apples'''\nlines = '''\nThe first newline is\ntrimmed in raw strings.\n   All other whitespace\n   is preserved.\n'''\n",
    "quotes in multi-line literal": "quot15 = '''Here are fifteen quotation marks: \"\"\"\"\"\"\"\"\"\"\"\"\"\"\"'''\n"
    "apos15 = \"Here are fifteen apostrophes: '''''''''''''''\"\nstr = ''''That,' she said, 'is still pointless.''''\n",
    "tabs in strings": "a = \"x\ty\"\nb = 'x\ty'\nc = '''x\ty'''\n",
    "unicode text": 's = "日本語 ✓ 🚀"\n# コメント ✓\n',
    "integers": "int1 = +99\nint2 = 42\nint3 = 0\nint4 = -17\nint5 = 1_000\nint6 = 5_349_221\nint7 = 53_49_221\nint8 = 1_2_3_4_5\nz1 = +0\nz2 = -0\n",
    "integer radixes": "hex1 = 0xDEADBEEF\nhex2 = 0xdeadbeef\nhex3 = 0xdead_beef\noct1 = 0o01234567\noct2 = 0o755\nbin1 = 0b11010110\nh0 = 0x00\n",
    "i64 bounds": "max = 9223372036854775807\nmin = -9223372036854775808\nhexmax = 0x7FFFFFFFFFFFFFFF\n",
    "floats": "flt1 = +1.0\nflt2 = 3.1415\nflt3 = -0.01\nflt4 = 5e+22\nflt5 = 1e06\nflt6 = -2E-2\nflt7 = 6.626e-34\nflt8 = 224_617.445_991_228\nf9 = 0e0\nf10 = 1e-400\nf11 = 1.7976931348623157e308\n",
    "signed zeros": "a = -0.0\nb = +0.0\nc = 0.0\n",
    "special floats": "sf1 = inf\nsf2 = +inf\nsf3 = -inf\nsf4 = nan\nsf5 = +nan\nsf6 = -nan\n",
    "booleans": "a = true\nb = false\n",
    "offset date-times": "odt1 = 1979-05-27T07:32:00Z\nodt2 = 1979-05-27T00:32:00-07:00\nodt3 = 1979-05-27T00:32:00.999999-07:00\nodt4 = 1979-05-27 07:32:00Z\nodt5 = 1979-05-27t07:32:00z\nodt6 = 1979-05-27T07:32:00.123456789+05:45\n",
    "local date-times": "ldt1 = 1979-05-27T07:32:00\nldt2 = 1979-05-27T00:32:00.999999\nldt3 = 1979-05-27 00:32:00.5\n",
    "local dates and times": "ld1 = 1979-05-27\nleap = 2024-02-29\nlt1 = 07:32:00\nlt2 = 00:32:00.999999\nlt3 = 23:59:59.1234567\n",
    "date then comment": "d = 1979-05-27 # comment\nt = 1979-05-27T07:32:00Z#c\n",
    "arrays": 'integers = [ 1, 2, 3 ]\ncolors = [ "red", "yellow", "green" ]\nnested_arrays_of_ints = [ [ 1, 2 ], [3, 4, 5] ]\n'
    'nested_mixed_array = [ [ 1, 2 ], ["a", "b", "c"] ]\nstring_array = [ "all", \'strings\', """are the same""", \'\'\'type\'\'\' ]\n'
    'numbers = [ 0.1, 0.2, 0.5, 1, 2, 5 ]\ncontributors = [\n  "Foo Bar <foo@example.com>",\n  { name = "Baz Qux", email = "bazqux@example.com", url = "https://example.com/bazqux" }\n]\n',
    "arrays over lines with comments": "integers3 = [\n  1,\n  2, # this is ok\n]\nempty = [ # nothing\n]\nx = [\n1\n,\n2\n]\n",
    "tables": '[table-1]\nkey1 = "some string"\nkey2 = 123\n\n[table-2]\nkey1 = "another string"\nkey2 = 456\n'
    '[dog."tater.man"]\ntype.name = "pug"\n[a.b.c]\n[ d.e.f ]\n[ g .  h  . i ]\n[ j . "ʞ" . \'l\' ]\n',
    "super-table defined after sub-table": "[x.y.z.w]\n[x]\na = 1\n",
    "sub-tables under a dotted table": "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n",
    "header under root dotted keys": "a.b.c = 1\n[a.b.d]\ne = 2\n",
    "dotted key into a header-made implicit table": "[a.b.c]\nx = 1\n[a]\nb.d = 1\n",
    "tables in any order": "[fruit.apple]\n[animal]\n[fruit.orange]\n",
    "top-level table after keys": 'name = "Fido"\nbreed = "pug"\n[owner]\nname = "Regina Dogman"\nmember_since = 1999-08-04\n',
    "inline tables": 'name = { first = "Tom", last = "Preston-Werner" }\npoint = { x = 1, y = 2 }\nanimal = { type.name = "pug" }\n'
    'empty = {}\nspaced = {  }\nnested = { a = { b = { c = [ { d = 1 } ] } } }\ndotted = { a.b = 1, a.c = 2, d = 3 }\n',
    "arrays of tables": '[[products]]\nname = "Hammer"\nsku = 738594937\n\n[[products]]  # empty table within the array\n\n'
    '[[products]]\nname = "Nail"\nsku = 284758393\ncolor = "gray"\n',
    "nested arrays of tables": '[[fruits]]\nname = "apple"\n[fruits.physical]\ncolor = "red"\nshape = "round"\n'
    '[[fruits.varieties]]\nname = "red delicious"\n[[fruits.varieties]]\nname = "granny smith"\n'
    '[[fruits]]\nname = "banana"\n[[fruits.varieties]]\nname = "plantain"\n',
    "same sub-table in each element": "[[a]]\n[a.b]\nx = 1\n[[a]]\n[a.b]\nx = 2\n",
    "dotted keys in array-of-tables elements": "[[a]]\nb.c = 1\n[[a]]\nb.c = 2\n",
    "mixed-type arrays": 'a = [1, "x", 1.5, true, 1979-05-27, [2], {k = "v"}]\n',
    "indented everything": "  a = 1\n\t[t]\n\t\tb = 2\n  [[u]]\n    c = 3\n",
    "keys sorted by bytes": "b = 1\nB = 2\na = 3\n\"é\" = 4\n\"Z\" = 5\n_ = 6\n\"\" = 7\n",
    "the full example": """
# This is a TOML document

title = "TOML Example"

[owner]
name = "Tom Preston-Werner"
dob = 1979-05-27T07:32:00-08:00

[database]
enabled = true
ports = [ 8000, 8001, 8002 ]
data = [ ["delta", "phi"], [3.14] ]
temp_targets = { cpu = 79.5, case = 72.0 }

[servers]

[servers.alpha]
ip = "10.0.0.1"
role = "frontend"

[servers.beta]
ip = "10.0.0.2"
role = "backend"
""",
}

# Documents TOML 1.0 refuses; both readers must refuse them.
INVALID = {
    "duplicate key": "a = 1\na = 2\n",
    "duplicate quoted key": 'a = 1\n"a" = 2\n',
    "duplicate key in table": "[t]\na = 1\na = 2\n",
    "duplicate dotted key": "a.b = 1\na.b = 2\n",
    "key then dotted through it": "a = 1\na.b = 2\n",
    "dotted then key over it": "a.b = 1\na = 2\n",
    "table twice": "[a]\n[a]\n",
    "table twice with sub-table between": "[a]\nb = 1\n[a.c]\n[a]\n",
    "table over a key": "a = 1\n[a]\n",
    "table over a dotted table": "a.b = 1\n[a]\n",
    "table over a dotted sub-table": "[fruit]\napple.color = 'red'\n[fruit.apple]\n",
    "header over a dotted-key table of another section": "[fruit]\napple.taste.sweet = true\n[fruit.apple.taste]\n",
    "dotted key into a header table": "[a.b]\nx = 1\n[a]\nb.y = 2\n",
    "dotted key then header for it": "[a.b.c]\n[a]\nb.d = 1\n[a.b]\n",
    "header into an inline table": "a = {}\n[a.b]\n",
    "header over an inline table": "a = {b = 1}\n[a]\n",
    "dotted key into an inline table": "a = {b = 1}\na.c = 2\n",
    "inline table duplicate": "a = {b = 1, b = 2}\n",
    "inline table extends its inline value": "a = {b = {c = 1}, b.d = 2}\n",
    "inline table dotted then plain": "a = {b.c = 1, b = 2}\n",
    "array of tables over static array": "a = [1]\n[[a]]\n",
    "array of tables over empty static array": "a = []\n[[a]]\n",
    "table over array of tables": "[[a]]\n[a]\n",
    "array of tables over table": "[a]\n[[a]]\n",
    "header into a static array of tables": "a = [{b = 1}]\n[a.c]\n",
    "dotted key into array of tables": "[[t.a]]\n[t]\na.c = 1\n",
    "leading zero": "a = 0123\n",
    "leading zero float": "a = 01.5\n",
    "double underscore": "a = 1__000\n",
    "leading underscore": "a = _1\n",
    "trailing underscore": "a = 1_\n",
    "underscore before point": "a = 1_.5\n",
    "empty hex": "a = 0x\n",
    "signed hex": "a = +0x1F\n",
    "upper-case radix": "a = 0X1F\n",
    "bad octal digit": "a = 0o8\n",
    "bad binary digit": "a = 0b2\n",
    "hex underscore first": "a = 0x_1\n",
    "junk after integer": "a = 12x\n",
    "point without fraction": "a = 1.\n",
    "point without integer": "a = .5\n",
    "exponent without digits": "a = 1e\n",
    "point then exponent": "a = 1.e5\n",
    "exponent underscore": "a = 1e_5\n",
    "infinity spelled out": "a = infinity\n",
    "capital Inf": "a = Inf\n",
    "capital NaN": "a = NaN\n",
    "capital True": "a = True\n",
    "bare word value": "a = yes\n",
    "unterminated basic": 'a = "abc\n',
    "unterminated literal": "a = 'abc\n",
    "unterminated multi-line basic": 'a = """abc\n',
    "unterminated multi-line literal": "a = '''abc\n",
    "newline in basic": 'a = "ab\ncd"\n',
    "bad escape": 'a = "\\q"\n',
    "short unicode escape": 'a = "\\u12"\n',
    "surrogate escape": 'a = "\\uD800"\n',
    "escape past unicode": 'a = "\\U00110000"\n',
    "backslash space in multi-line": 'a = """a\\ b"""\n',
    "control char in basic": 'a = "a\x07b"\n',
    "control char in literal": "a = 'a\x07b'\n",
    "DEL in string": 'a = "a\x7fb"\n',
    "control char in comment": "# bell \x07\na = 1\n",
    "DEL in comment": "a = 1 # \x7f\n",
    "lone carriage return": "a = 1\rb = 2\n",
    "carriage return in comment": "# a\rb\n",
    "six quotes then text": 'a = """a""""""\n',
    "non-existent date": "a = 1979-02-30\n",
    "not a leap year": "a = 2023-02-29\n",
    "month 13": "a = 1979-13-01\n",
    "hour 24": "a = 24:00:00\n",
    "offset hour 24": "a = 1979-05-27T07:32:00+24:00\n",
    "date-time without time": "a = 1979-05-27T\n",
    "fraction without digits": "a = 07:32:00.\n",
    "one-digit month": "a = 1979-5-27\n",
    "missing value": "a =\n",
    "missing value at end": "a = ",
    "missing equals": "a 1\n",
    "missing key": "= 1\n",
    "two statements on a line": "a = 1 b = 2\n",
    "empty dotted part": "a..b = 1\n",
    "trailing dot": "a. = 1\n",
    "leading dot": ".a = 1\n",
    "quoted then bare key": '"a"b = 1\n',
    "multi-line string key": '"""a""" = 1\n',
    "space in bare key": "a b = 1\n",
    "table header unclosed": "[a\n",
    "table header extra bracket": "[a]]\n",
    "array header unclosed": "[[a]\n",
    "spaced array header": "[ [a] ]\n",
    "empty header": "[]\n",
    "header with value": "[a] b = 1\n",
    "array missing comma": "a = [1 2]\n",
    "array leading comma": "a = [,1]\n",
    "array double comma": "a = [1,,2]\n",
    "array only comma": "a = [,]\n",
    "array unclosed": "a = [1, 2\n",
    "inline table unclosed": "a = {b = 1\n",
    "inline table missing comma": "a = {b = 1 c = 2}\n",
    "inline table missing value": "a = {b = }\n",
    "inline table leading comma": "a = {, b = 1}\n",
    "text before a table": "x [a]\n",
}

# TOML 1.1 additions: newer tomli reads them, a TOML 1.0 reader must not.
TOML_11_ONLY = {
    "inline table trailing comma": "a = {b = 1,}\n",
    "inline table over lines": "a = {\n  b = 1\n}\n",
    "inline table comment": "a = { b = 1 # c\n}\n",
    "escape \\e": 'a = "\\e"\n',
    "escape \\x": 'a = "\\x41"\n',
    "time without seconds": "a = 07:32\n",
    "date-time without seconds": "a = 1979-05-27T07:32Z\n",
}


@pytest.mark.parametrize("text", VALID.values(), ids=VALID.keys())
def test_valid_documents_read_the_same(text):
    expected, their_error = theirs(text)
    assert their_error is None, their_error
    got, our_error = ours(text)
    assert our_error is None, our_error
    assert norm(got) == norm(expected)


@pytest.mark.parametrize("text", VALID.values(), ids=VALID.keys())
def test_value_tree_matches_document_view(text):
    doc, _ = ours(text)
    tree, error = ours(text, "--tree")
    assert error is None, error
    assert norm(tree) == norm(doc)


@pytest.mark.parametrize("text", INVALID.values(), ids=INVALID.keys())
def test_invalid_documents_are_refused_by_both(text):
    _, their_error = theirs(text)
    assert their_error is not None, "tomllib accepted it"
    got, our_error = ours(text)
    assert got is None, got
    assert our_error.startswith("TOML parse error at line "), our_error


@pytest.mark.parametrize("text", TOML_11_ONLY.values(), ids=TOML_11_ONLY.keys())
def test_toml_11_additions_are_refused(text):
    got, our_error = ours(text)
    assert got is None, got
    assert our_error.startswith("TOML parse error at line ")


def test_keys_come_out_in_byte_order():
    proc = run_dump('b = 1\nB = 2\n"é" = 3\na = 4\n"" = 5\n[z]\n[A]\n')
    keys = list(json.loads(proc.stdout))
    assert keys == ["", "A", "B", "a", "b", "z", "é"]


# The literal ladder of the document view: i64, u64, i128, u128, then overflow.
@pytest.mark.parametrize(
    "literal, shown",
    [
        ("9223372036854775808", "9223372036854775808"),
        ("18446744073709551615", "18446744073709551615"),
        ("18446744073709551616", "18446744073709551616"),
        ("-9223372036854775809", "-9223372036854775809"),
        ("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", str(2**128 - 1)),
        ("340282366920938463463374607431768211455", str(2**128 - 1)),
        ("-170141183460469231731687303715884105728", str(-(2**127))),
    ],
)
def test_document_view_keeps_wide_integers(literal, shown):
    proc = run_dump(f"a = {literal}\n")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"a": {"type": "integer", "value": shown}}


@pytest.mark.parametrize(
    "literal",
    ["340282366920938463463374607431768211456", "-170141183460469231731687303715884105729", "0x1" + "0" * 32],
)
def test_integers_beyond_128_bits_overflow(literal):
    proc = run_dump(f"ignored = {literal}\n")
    assert proc.returncode == 1
    assert proc.stderr.decode().endswith("\ninteger number overflowed\n")


@pytest.mark.parametrize(
    "literal, message",
    [
        ("9223372036854775808", "u64 value was too large"),
        ("18446744073709551615", "u64 value was too large"),
        ("18446744073709551616", "invalid type: integer `18446744073709551616` as i128, expected any valid TOML value"),
        ("-9223372036854775809", "invalid type: integer `-9223372036854775809` as i128, expected any valid TOML value"),
        (str(2**127), f"invalid type: integer `{2**127}` as u128, expected any valid TOML value"),
        (str(2**128), "integer number overflowed"),
    ],
)
def test_value_tree_holds_only_i64(literal, message):
    proc = run_dump(f"[t]\nx = [1, {literal}]\n", "--tree")
    assert proc.returncode == 1
    err = proc.stderr.decode()
    assert err.startswith("TOML parse error at line 2, column 9\n"), err
    assert err.endswith("\n" + message + "\n"), err


def test_float_overflow_unless_written_inf():
    proc = run_dump("big = 1e400\n")
    assert proc.returncode == 1
    assert proc.stderr.decode() == (
        "TOML parse error at line 1, column 7\n"
        "  |\n"
        "1 | big = 1e400\n"
        "  |       ^^^^^\n"
        "floating-point number overflowed\n"
    )
    got, error = ours("a = inf\nb = -inf\nc = 1e-400\n")
    assert error is None
    assert got == {"a": math.inf, "b": -math.inf, "c": 0.0}


def test_error_display_layout():
    proc = run_dump("\n" * 11 + "ok = 1\nkey = 12x\n")
    assert proc.stderr.decode() == (
        "TOML parse error at line 13, column 7\n"
        "   |\n"
        "13 | key = 12x\n"
        "   |       ^^^\n"
        "invalid integer\n"
    )
    proc = run_dump("a = 1\na = 2\n")
    assert proc.stderr.decode() == (
        "TOML parse error at line 2, column 1\n"
        "  |\n"
        "2 | a = 2\n"
        "  | ^\n"
        "duplicate key `a` in document root\n"
    )


def test_nesting_is_bounded():
    deep_ok = "a = " + "[" * 128 + "]" * 128 + "\n"
    assert run_dump(deep_ok).returncode == 0
    for text in (
        "a = " + "[" * 129 + "]" * 129 + "\n",
        "a = " + "{b = " * 129 + "1" + "}" * 129 + "\n",
        ".".join(["k"] * 129) + " = 1\n",
        "[" + ".".join(["k"] * 129) + "]\n",
        "a = " + "[" * 100000,
    ):
        proc = run_dump(text)
        assert proc.returncode == 1
        assert proc.stderr.decode().endswith("\nrecursion limit exceeded\n")


def test_text_must_be_utf8():
    proc = run_dump(b'a = "caf\xe9"\n')
    assert proc.returncode == 1
    assert proc.stderr.decode("utf-8", "replace").endswith("\nstream did not contain valid UTF-8\n")


def test_leading_byte_order_mark_is_accepted():
    got, error = ours("\ufeffa = 1\n")
    assert error is None
    assert got == {"a": 1}


def test_leap_second_is_accepted():
    proc = run_dump("a = 1990-12-31T23:59:60Z\n")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["a"] == {"type": "datetime", "value": "1990-12-31T23:59:60Z"}


def test_datetime_forms_print_canonically():
    proc = run_dump("a = 1979-05-27 07:32:00.500z\nb = 1979-05-27T07:32:00-00:00\nc = 07:32:00.000\n")
    got = json.loads(proc.stdout)
    assert got["a"]["value"] == "1979-05-27T07:32:00.5Z"
    assert got["b"]["value"] == "1979-05-27T07:32:00+00:00"
    assert got["c"] == {"type": "time-local", "value": "07:32:00"}


# Random documents written by tomlkit, read by both.
try:
    import tomlkit
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st
except ModuleNotFoundError:  # pragma: no cover
    tomlkit = None

if tomlkit is not None:
    _keys = st.text(st.characters(codec="utf-8", exclude_categories=("Cs",)), max_size=6)
    _scalars = st.one_of(
        st.integers(min_value=-(2**63), max_value=2**63 - 1),
        st.floats(allow_nan=False),
        st.booleans(),
        st.text(st.characters(codec="utf-8", exclude_categories=("Cs",)), max_size=12),
        st.dates(),
        st.times(),
        st.datetimes(),
        st.datetimes(timezones=st.just(datetime.timezone(datetime.timedelta(hours=-7)))),
    )
    _values = st.recursive(
        _scalars,
        lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(_keys, inner, max_size=4)),
        max_leaves=16,
    )

    @settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(st.dictionaries(_keys, _values, max_size=6))
    def test_random_documents_read_the_same(data):
        try:
            text = tomlkit.dumps(data)
        except Exception:  # tomlkit cannot write every shape; nothing to compare then
            return
        expected, their_error = theirs(text)
        got, our_error = ours(text)
        if their_error is not None:
            assert got is None, (text, their_error)
            return
        assert our_error is None, (text, our_error)
        assert norm(got) == norm(expected), text
