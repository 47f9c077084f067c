/*
 * Exercises the DAG-CBOR codec as a whole-value encoder and decoder, as a canonical check, as
 * writers that append to a byte buffer, and as a cursor that reads item by item. Inputs come from
 * fixture directories, a cross-check table and hand-written hex, and results are mostly compared
 * as hex or as the full display text of an error, so a change of wording fails here just as a
 * change of bytes does. The small helpers at the top turn results and fixture files into such
 * comparable strings. Each test builds its own buffers and readers; only the constant strings are
 * shared.
 */
#include "ipld/cbor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ipld/test_support.hpp"

namespace sorv::ipld {
namespace {

using testing::hex;
using testing::read_file;
using testing::read_tsv;
using testing::unhex;

// Must keep its trailing slash, because the tests append directory names to it directly.
// SORV_TESTDATA has to expand to a string literal for the concatenation to compile.
const std::string kFixtures = SORV_TESTDATA "/ipld-codec-fixtures/";

// Folds success and failure into one string, so a table can hold "ok" and exact error texts in the
// same column and a mismatch prints the real error.
std::string outcome(const std::expected<void, CodecError>& r) { return r ? std::string("ok") : r.error().display(); }

// Ends in a colon and a space because the tests append the detail to it, as in kDecode + "Eof".
// The kNotCanonical text carries no detail and is compared whole.
const std::string kDecode = "failed to decode value from canonical dag-cbor: ";
const std::string kNotCanonical =
    "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)";

// Writes depth - 1 one-element array heads (0x81) and then the innermost item. With the default
// "80", an empty array, the result is exactly depth levels deep: depth 3 gives 81 81 80. An
// innermost item that has content of its own adds its levels on top. depth must be at least 1,
// since 0 would wrap around in the unsigned subtraction.
Bytes nested_arrays(unsigned depth, std::string_view innermost_hex = "80") {
  Bytes out(depth - 1, 0x81);
  for (auto b : unhex(innermost_hex)) out.push_back(b);
  return out;
}

// ---------------------------------------------------------------------------

TEST(CborTest, ConformanceFixturesAreCanonical) {
  std::size_t count = 0;
  for (const auto& dir : std::filesystem::directory_iterator(kFixtures + "fixtures")) {
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
      // Only the .dag-cbor files take part, and the exact count after the loops relies on that.
      if (file.path().extension() != ".dag-cbor") continue;
      const Bytes bytes = read_file(file.path().string());
      EXPECT_EQ(outcome(check_canonical(bytes)), "ok") << dir.path().filename();
      auto value = decode_value(bytes);
      // ASSERT rather than EXPECT, because the next line dereferences value.
      ASSERT_TRUE(value) << dir.path().filename();
      EXPECT_EQ(encode_value(*value).value(), bytes) << dir.path().filename();
      ++count;
    }
  }
  // Without an exact count, a fixture tree that was only partly present would pass unnoticed.
  // Adding or removing a .dag-cbor fixture means changing this number.
  EXPECT_EQ(count, 128u);
}

// The "hex" members of a negative fixture file.
std::vector<std::string> hex_members(const std::string& json) {
  std::vector<std::string> out;
  const std::string key = "\"hex\"";
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    // Finds the colon after the key, then the quotes around the value. In {"hex": "a1"} the key is
    // at 1, the colon at 6 and the quotes at 8 and 11, so substr(9, 2) gives a1. This is no JSON
    // parser: it relies on the value being a string without escaped quotes, which holds for hex
    // digits.
    const std::size_t open = json.find('"', json.find(':', at + key.size()));
    const std::size_t close = json.find('"', open + 1);
    out.push_back(json.substr(open + 1, close - open - 1));
  }
  return out;
}

// Each input must fail with kind Decode, not NotCanonical: these bytes have no DAG-CBOR value at
// all, rather than a value written in the wrong form.
TEST(CborTest, NegativeConformanceFixturesAreRefused) {
  std::size_t count = 0;
  for (const auto& file : std::filesystem::directory_iterator(kFixtures + "negative-fixtures/dag-cbor/decode")) {
    std::ifstream in(file.path());
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& h : hex_members(json)) {
      auto r = check_canonical(unhex(h));
      // Must stop the test on success, because calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(r) << h;
      EXPECT_EQ(r.error().kind, CodecErrorKind::Decode) << h;
      ++count;
    }
  }
  // Guards against an empty directory or a key search that finds nothing, either of which would
  // leave the loop without a single check.
  EXPECT_GE(count, 1u);
}

// The values named in testdata/crosscheck/values.tsv.
std::map<std::string, Value> named_values() {
  const Cid raw_hello = cid_of_bytes(Codec::Raw, std::string_view("hello"));
  // The single byte a0 is the encoding of an empty map, so this links to the same block that
  // HashCanonical hashes.
  const Cid dag_empty = cid_of_bytes(Codec::DagCbor, std::string_view("\xa0", 1));
  // The bytes 0 to 31 are used directly as the 32-byte digest; nothing is hashed here.
  std::vector<std::uint8_t> seq(32);
  for (std::size_t i = 0; i < 32; ++i) seq[i] = static_cast<std::uint8_t>(i);
  const Cid sha = Cid::make(CidVersion::V1, kDagCborCodec, kSha256Code, seq).value();
  // Holds 0 to 255 and then 44 zeros. A length of 300 no longer fits a one-byte length, so the
  // encoding starts 59 01 2c.
  Bytes b300(300, 0);
  for (std::size_t i = 0; i < 256; ++i) b300[i] = static_cast<std::uint8_t>(i);
  auto e = [](std::string k, Value v) { return MapEntry{std::move(k), std::move(v)}; };
  // The names must match the first column of the table exactly. Map entries are deliberately
  // listed out of order in places, so the expected bytes also depend on the keys being sorted.
  return {
      {"null", Value::null()},
      {"true", Value::boolean(true)},
      {"false", Value::boolean(false)},
      {"uint_0", Value::uint(0)},
      {"uint_23", Value::uint(23)},
      {"uint_24", Value::uint(24)},
      {"uint_255", Value::uint(255)},
      {"uint_256", Value::uint(256)},
      {"uint_65535", Value::uint(65535)},
      {"uint_65536", Value::uint(65536)},
      {"uint_4294967295", Value::uint(4294967295u)},
      {"uint_4294967296", Value::uint(4294967296u)},
      {"uint_max", Value::uint(std::numeric_limits<std::uint64_t>::max())},
      {"nint_1", Value::integer(-1)},
      {"nint_24", Value::integer(-24)},
      {"nint_25", Value::integer(-25)},
      {"nint_min", Value::integer(Integer{true, std::numeric_limits<std::uint64_t>::max()})},
      {"float_1_5", Value::float64(1.5)},
      {"float_neg_zero", Value::float64(-0.0)},
      {"float_1e300", Value::float64(1e300)},
      {"float_tiny", Value::float64(5e-324)},
      {"text_empty", Value::text("")},
      {"text_unicode", Value::text("\xc4\x8c"
                                   "aues \xc3\x9f"
                                   "v\xc4\x9bte! \xf0\x90\x85\x91")},
      {"text_24", Value::text(std::string(24, 'a'))},
      {"bytes_empty", Value::bytes({})},
      {"bytes_300", Value::bytes(b300)},
      {"list_empty", Value::list({})},
      {"list_mixed", Value::list({Value::uint(1), Value::text("a"), Value::null(), Value::list({Value::boolean(true)}),
                                  Value::map({e("k", Value::bytes({'v'}))})})},
      {"map_empty", Value::map({})},
      {"map_keysort",
       Value::map({e("b", Value::uint(1)), e("aa", Value::uint(2)), e("a", Value::uint(3)), e("ab", Value::uint(4)),
                   e("", Value::uint(5)), e("bbb", Value::uint(6)), e("B", Value::uint(7))})},
      {"map_nested", Value::map({e("span", Value::map({e("start", Value::uint(24)), e("end", Value::uint(23))})),
                                 e("op", Value::text("elide"))})},
      {"link_raw", Value::link(raw_hello)},
      {"link_dag", Value::link(dag_empty)},
      {"link_sha256", Value::link(sha)},
      {"links_in_map", Value::map({e("parents", Value::list({Value::link(dag_empty), Value::link(raw_hello)})),
                                   e("payload", Value::map({e("units", Value::list({}))}))})},
  };
}

// Compares each value with the bytes recorded for it in the table, then feeds those bytes back
// through the canonical check and the decoder, so the three are tested against each other and not
// only against the table.
TEST(CborTest, EncodingMatchesPythonPackages) {
  const auto values = named_values();
  const auto rows = read_tsv(SORV_TESTDATA "/crosscheck/values.tsv");
  // Together with the lookup below, equal counts catch a name that exists on one side only, as
  // long as the table does not repeat a name.
  ASSERT_EQ(rows.size(), values.size());
  for (const auto& row : rows) {
    auto it = values.find(row[0]);
    ASSERT_NE(it, values.end()) << row[0];
    auto bytes = encode_value(it->second);
    ASSERT_TRUE(bytes) << row[0];
    EXPECT_EQ(hex(*bytes), row[1]) << row[0];
    EXPECT_EQ(outcome(check_canonical(*bytes)), "ok") << row[0];
    EXPECT_EQ(decode_value(*bytes).value(), it->second) << row[0];
  }
}

// Both kinds of refusal go through check_canonical. The first group decodes but re-encodes
// differently; the second does not decode. Decode faults take precedence: the map with keys b, a,
// b is both unsorted and repeated, and the duplicate is what gets reported.
TEST(CborTest, RefusedInputs) {
  struct Case {
    const char* what;
    std::string hex;
    std::string outcome;  // display text of the check_canonical error
  };
  // Tag 42 (d8 2a), then a byte string of 0x25 = 37 bytes: one zero byte, four bytes of CID header
  // (01 71 1e 20) and a 32-byte digest. The last header byte, 0x20, is the digest length.
  const std::string link_prefix =
      "d82a5825"
      "00"
      "01711e20";
  // 64 hex digits make 32 bytes, the length the header promises. Only the length matters here, not
  // the value.
  const std::string digest(64, '7');
  // For UTF-8 faults, valid_up_to counts the good bytes before the fault and error_len the bad
  // ones: e2 82 2f has two plausible bytes before the wrong third, so 0 and Some(2), while 61 e2
  // simply ends too early, so 1 and None. The huge lengths and counts must end in Eof, so a size
  // claimed by a head cannot be relied on before the input bears it out.
  const std::vector<Case> cases = {
      // Valid CBOR, not canonical.
      {"keys unsorted", "a2616201616102", kNotCanonical},
      {"longer key first", "a2626161016162 02", kNotCanonical},
      {"uint in a long head", "1805", kNotCanonical},
      {"uint in a 2-byte head", "1900ff", kNotCanonical},
      {"uint in a 4-byte head", "1a0000ffff", kNotCanonical},
      {"uint in an 8-byte head", "1b00000000ffffffff", kNotCanonical},
      {"nint in a long head", "3800", kNotCanonical},
      {"text length long form", "780161", kNotCanonical},
      {"bytes length long form", "580161", kNotCanonical},
      {"array count long form", "980100", kNotCanonical},
      {"map count long form", "b80161 6100", kNotCanonical},
      {"tag 42 in a long head",
       "d9002a5825"
       "00"
       "01711e20" +
           digest,
       kNotCanonical},
      {"link with bytes after the CID",
       "d82a5826"
       "00"
       "01711e20" +
           digest + "00",
       kNotCanonical},
      {"link whose codec varint drops bits",
       "d82a4e"
       "0001"
       "80808080808080808002"
       "1e00",
       kNotCanonical},
      {"link bytes in a long head",
       "d82a5805"
       "0001711e00",
       kNotCanonical},
      {"half float", "f93e00", kNotCanonical},
      {"single float", "fa3fc00000", kNotCanonical},
      // Not DAG-CBOR at all.
      {"empty input", "", kDecode + "Eof"},
      {"array cut short", "8201", kDecode + "Eof"},
      {"huge byte length", "5bffffffffffffffff00", kDecode + "Eof"},
      {"huge array count", "9bffffffffffffffff00", kDecode + "Eof"},
      {"huge map count", "bbffffffffffffffff", kDecode + "Eof"},
      {"trailing byte", "0000", kDecode + "TrailingData"},
      {"indefinite bytes", "5f4161ff", kDecode + "IndefiniteSize"},
      {"indefinite text", "7f6161ff", kDecode + "IndefiniteSize"},
      {"indefinite array", "9f01ff", kDecode + "IndefiniteSize"},
      {"indefinite map", "bf616101ff", kDecode + "IndefiniteSize"},
      {"break", "ff", kDecode + "Unsupported { byte: 255 }"},
      {"reserved length", "1c", kDecode + "Unsupported { byte: 28 }"},
      {"indefinite integer", "1f", kDecode + "Unsupported { byte: 31 }"},
      {"undefined", "f7", kDecode + "Unsupported { byte: 247 }"},
      {"simple value", "f0", kDecode + "Unsupported { byte: 240 }"},
      {"simple value, 1-byte form", "f820", kDecode + "Unsupported { byte: 248 }"},
      {"NaN", "fb7ff8000000000000", kDecode + "NonFiniteFloat"},
      {"half infinity", "f97c00", kDecode + "NonFiniteFloat"},
      {"single -infinity", "faff800000", kDecode + "NonFiniteFloat"},
      {"tag 1", "c100", kDecode + "UnsupportedTag { tag: 1 }"},
      {"tag 43", "d82b4100", kDecode + "UnsupportedTag { tag: 43 }"},
      {"link over text", "d82a6100", kDecode + "TypeMismatch { name: \"bytes\", byte: 97 }"},
      {"link without its zero byte", "d82a420171", kDecode + "Msg(\"Invalid CID\")"},
      {"empty link", "d82a40", kDecode + "Msg(\"Invalid CID\")"},
      {"link with a short digest",
       "d82a4500"
       "01711e20",
       kDecode + "Msg(\"Failed to deserialize CID: Failed to parse multihash\")"},
      {"link with version 0",
       "d82a43"
       "000071",
       kDecode + "Msg(\"Failed to deserialize CID: CIDv0 cannot be specified in CIDv1 format\")"},
      {"invalid UTF-8", "62c328", kDecode + "InvalidUtf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"surrogate in UTF-8", "6461eda080", kDecode + "InvalidUtf8(Utf8Error { valid_up_to: 1, error_len: Some(1) })"},
      {"bad third byte", "63e2822f", kDecode + "InvalidUtf8(Utf8Error { valid_up_to: 0, error_len: Some(2) })"},
      {"UTF-8 cut short", "6261e2", kDecode + "InvalidUtf8(Utf8Error { valid_up_to: 1, error_len: None })"},
      {"integer key", "a10102", kDecode + "TypeMismatch { name: \"str\", byte: 1 }"},
      {"bytes key", "a1416101", kDecode + "TypeMismatch { name: \"str\", byte: 65 }"},
      {"repeated key", "a3636261720363666f6f0163666f6f02", kDecode + "Msg(\"duplicate map key `foo`\")"},
      {"repeated key out of order", "a3616201616102616203", kDecode + "Msg(\"duplicate map key `b`\")"},
      {"invalid UTF-8 key", "a161ff01", kDecode + "InvalidUtf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_canonical(unhex(c.hex))), c.outcome) << c.what;
  // The link prefix used above is that of a real profile link.
  Bytes link;
  write_link(link, cid_of_bytes(Codec::DagCbor, std::string_view("x")));
  // Compares the first nine bytes, 18 hex digits, with what write_link really produces. If the
  // link layout changes, this fails and shows that the hand-written cases above are out of date.
  EXPECT_EQ(hex(link).substr(0, link_prefix.size()), link_prefix);
}

// Key order and repeats must be judged correctly when the repeat is far from the first use, and
// when the order was already broken earlier.
TEST(CborTest, ManyKeys) {
  // Larger maps than the in-place key notes hold, in and out of order.
  auto map_of = [](const std::vector<int>& keys) {
    // Uses the raw writers, which put down keys as given, so unsorted and repeated maps can be
    // built. Adding 100 gives each key the same length, k100 to k139, so numeric order is also
    // canonical key order.
    Bytes out;
    write_map_head(out, keys.size());
    for (int k : keys) {
      write_text(out, "k" + std::to_string(100 + k));
      write_uint(out, static_cast<std::uint64_t>(k));
    }
    return out;
  };
  std::vector<int> ascending(40);
  for (int i = 0; i < 40; ++i) ascending[i] = i;
  std::vector<int> descending(ascending.rbegin(), ascending.rend());
  std::vector<int> late_repeat = ascending;
  // The repeated k103 comes 37 entries after its first use, so comparing each key with its
  // predecessor alone would see only a wrong order and miss the duplicate.
  late_repeat.push_back(3);
  std::vector<int> early_break = ascending;
  // The keys now start 0, 2, 1, so order breaks at the third key, and the repeat of 39 is the very
  // last entry. The check has to keep looking for duplicates after it knows the map is unsorted.
  std::swap(early_break[1], early_break[2]);
  early_break.push_back(39);

  EXPECT_EQ(outcome(check_canonical(map_of(ascending))), "ok");
  EXPECT_EQ(outcome(check_canonical(map_of(descending))), kNotCanonical);
  EXPECT_EQ(outcome(check_canonical(map_of(late_repeat))), kDecode + "Msg(\"duplicate map key `k103`\")");
  EXPECT_EQ(outcome(check_canonical(map_of(early_break))), kDecode + "Msg(\"duplicate map key `k139`\")");
  // Entry order in the input does not survive decoding, so both maps give equal values.
  EXPECT_EQ(decode_value(map_of(descending)).value(), decode_value(map_of(ascending)).value());
}

TEST(CborTest, DepthLimit) {
  // The outermost item is level 1; an item at level 257 is refused, whether it
  // is a container or not.
  EXPECT_EQ(outcome(check_canonical(nested_arrays(256))), "ok");
  // The 256 one-element arrays fill levels 1 to 256, which puts the empty array at level 257.
  EXPECT_EQ(outcome(check_canonical(nested_arrays(257))), kDecode + "DepthLimit");
  // Here the inner array sits at level 256 and its 0 at level 257, so a plain integer is refused
  // too. One wrapper fewer, as in the next line, moves that 0 to level 256 and it passes.
  EXPECT_EQ(outcome(check_canonical(nested_arrays(256, "8100"))), kDecode + "DepthLimit");
  EXPECT_EQ(outcome(check_canonical(nested_arrays(255, "8100"))), "ok");
  EXPECT_EQ(outcome(check_canonical(nested_arrays(256, "a0"))), "ok");
  EXPECT_EQ(outcome(check_canonical(nested_arrays(256, "a1616100"))), kDecode + "DepthLimit");
  // Far past the limit: the refusal has to come on the way down, since following 100000 levels
  // first could exhaust the stack.
  EXPECT_EQ(outcome(check_canonical(nested_arrays(100000))), kDecode + "DepthLimit");

  // The encoder refuses what the decoder would.
  Value deep = Value::list({});
  // Starts at one level and adds 256, giving 257, the first depth that is refused.
  for (int i = 0; i < 256; ++i) deep = Value::list({deep});
  auto refused = encode_value(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "failed to encode value as canonical dag-cbor: DepthLimit");
}

// CBOR integers run from -2^64 to 2^64 - 1, wider than any 64-bit type, so Integer keeps a sign
// flag and an unsigned argument. A negative one stands for -1 - arg: {true, 0} is -1.
TEST(CborTest, IntegersKeepTheirFullRange) {
  const std::vector<std::pair<std::string, Integer>> cases = {
      {"1bffffffffffffffff", {false, ~0ull}},
      {"3bffffffffffffffff", {true, ~0ull}},  // -2^64
      {"3b7fffffffffffffff", {true, 0x7fffffffffffffffull}},
      {"20", {true, 0}},
  };
  for (const auto& [h, want] : cases) {
    auto v = decode_value(unhex(h)).value();
    ASSERT_NE(v.as_integer(), nullptr);
    EXPECT_EQ(*v.as_integer(), want) << h;
    EXPECT_EQ(hex(encode_value(v).value()), h);
  }
  // -1 - (2^63 - 1) is -2^63, the lowest int64. One more in the argument, as in the next line, no
  // longer fits and gives nullopt instead of wrapping.
  EXPECT_EQ(Integer({true, 0x7fffffffffffffffull}).to_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Integer({true, 0x8000000000000000ull}).to_i64(), std::nullopt);
  // -5 is -1 - 4, so the stored argument is 4, not 5.
  EXPECT_EQ(Integer::from_i64(-5), (Integer{true, 4}));
  EXPECT_EQ(Integer({true, 4}).to_u64(), std::nullopt);
}

TEST(CborTest, FloatsAreWrittenIn64Bits) {
  EXPECT_EQ(hex(encode_value(Value::float64(1.5)).value()), "fb3ff8000000000000");
  // Decoded narrow floats keep their value and re-encode wider.
  EXPECT_EQ(decode_value(unhex("f93e00")).value(), Value::float64(1.5));
  // The smallest half-precision subnormal, 2^-24. It has no implicit leading one, so a widening
  // that treats it like a normal number would get it wrong.
  EXPECT_EQ(decode_value(unhex("f90001")).value(), Value::float64(std::ldexp(1.0, -24)));
  EXPECT_EQ(decode_value(unhex("fa3fc00000")).value(), Value::float64(1.5));
  // Values compare by bits.
  EXPECT_NE(Value::float64(0.0), Value::float64(-0.0));
  // The bad number sits inside a list, so the refusal must also travel out through the enclosing
  // container.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto r = encode_value(Value::list({Value::float64(bad)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "failed to encode value as canonical dag-cbor: NonFiniteFloat");
  }
}

// Value::map sorts by key length first and then by bytes, and keeps one entry per key: bb, a, c, a
// becomes a, c, bb, with the value 4 for a. This is laxer than decoding, where a repeated key is
// an error.
TEST(CborTest, MapValues) {
  auto e = [](std::string k, std::int64_t v) { return MapEntry{std::move(k), Value::integer(v)}; };
  const Value m = Value::map({e("bb", 1), e("a", 2), e("c", 3), e("a", 4)});
  const Map& entries = *m.as_map();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "a");
  EXPECT_EQ(*entries[0].value.as_integer(), Integer::from_i64(4));  // the last one wins
  EXPECT_EQ(entries[1].key, "c");
  EXPECT_EQ(entries[2].key, "bb");
  EXPECT_EQ(m.find("bb")->as_integer()->arg, 1u);
  // A missing key gives null, and so does asking a value that is not a map, as the next line
  // shows, so callers need no type check first but must test the pointer.
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_EQ(Value::uint(1).find("a"), nullptr);
  // A decoded map holds its entries in canonical order whatever the input order.
  EXPECT_EQ(decode_value(unhex("a2616201616102")).value(), Value::map({e("a", 2), e("b", 1)}));
}

// The hash is taken over the bytes exactly as given, and only once they pass the canonical check.
// Unsorted or trailing bytes yield the same kinds of error as the check, not a CID.
TEST(CborTest, HashCanonical) {
  const Bytes bytes = unhex("a2616101616202");
  EXPECT_EQ(hash_canonical(bytes).value(), cid_of_bytes(Codec::DagCbor, bytes));
  EXPECT_EQ(hash_canonical(unhex("a2616201616102")).error().kind, CodecErrorKind::NotCanonical);
  EXPECT_EQ(hash_canonical(unhex("0000")).error().display(), kDecode + "TrailingData");
  // Against the Python packages: the empty map.
  EXPECT_EQ(hash_canonical(unhex("a0")).value().to_string(),
            "bafyr4ia7stf7ge5tzyrsk6tskhva7sk2erkw5jqr4t4pi5pfjglrxlw3ai");
}

// ---------------------------------------------------------------------------
// Low-level writer

TEST(CborWriterTest, ShortestHeads) {
  // Values on both sides of each size step. Up to 23 the number sits in the first byte (17); 24
  // needs a byte of its own (18 18).
  const std::vector<std::pair<std::uint64_t, std::string>> uints = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {0xffffffffull, "1affffffff"},
      {0x100000000ull, "1b0000000100000000"},
  };
  for (const auto& [v, h] : uints) {
    Bytes out;
    write_uint(out, v);
    EXPECT_EQ(hex(out), h) << v;
  }
  Bytes out;
  write_int(out, -1);
  write_int(out, -25);
  write_int(out, std::numeric_limits<std::int64_t>::min());
  // write_nint takes the raw argument, so 0 writes -1, the same byte 20 that write_int(-1) gives.
  write_nint(out, 0);
  EXPECT_EQ(hex(out),
            "20"
            "3818"
            "3b7fffffffffffffff"
            "20");
  // The writers append, so the integers checked above have to be cleared first.
  out.clear();
  write_text(out, "ab");
  write_bytes(out, std::vector<std::uint8_t>{1});
  // Only the heads are written, with no items after them, so the buffer is not a well-formed
  // document; the test looks at the bytes alone. The count 24 forces the two-byte form 98 18.
  write_array_head(out, 24);
  write_map_head(out, 2);
  write_bool(out, true);
  write_bool(out, false);
  write_null(out);
  write_f64(out, -2.0);
  EXPECT_EQ(hex(out),
            "626162"
            "4101"
            "9818"
            "a2"
            "f5"
            "f4"
            "f6"
            "fbc000000000000000");
}

// Entries may be added in any order. entry() gives the buffer for that key's value, and exactly
// one value must be written to it; finish() then writes the map head and the entries in canonical
// order.
TEST(CborWriterTest, SortedMapWriter) {
  const Cid cid = cid_of_bytes(Codec::Raw, std::string_view("x"));
  SortedMapWriter span;
  write_uint(span.entry("start"), 24);
  write_uint(span.entry("end"), 23);
  SortedMapWriter m;
  write_text(m.entry("op"), "elide");
  write_link(m.entry("source"), cid);
  // Nests a map by finishing the inner writer into the outer writer's entry, so the inner map
  // becomes that entry's value.
  span.finish(m.entry("span"));
  write_uint(m.entry("kind"), 1);
  EXPECT_EQ(m.size(), 4u);
  Bytes out;
  m.finish(out);
  EXPECT_EQ(m.size(), 0u);

  auto e = [](std::string k, Value v) { return MapEntry{std::move(k), std::move(v)}; };
  const Value same = Value::map({
      e("op", Value::text("elide")),
      e("source", Value::link(cid)),
      e("span", Value::map({e("start", Value::uint(24)), e("end", Value::uint(23))})),
      e("kind", Value::uint(1)),
  });
  // The value goes through the ordinary encoder, so both routes to a map must agree byte for byte,
  // here in the order op, kind, span, source: shorter keys first, then by bytes.
  EXPECT_EQ(out, encode_value(same).value());
  EXPECT_EQ(outcome(check_canonical(out)), "ok");
  EXPECT_EQ(hex(out).substr(0, 8), "a4626f70");  // "op" comes first

  // The writer is empty again and can be reused.
  write_null(m.entry("z"));
  // out still holds the first map, so it is emptied to let the second one be compared alone.
  out.clear();
  m.finish(out);
  EXPECT_EQ(hex(out), "a1617af6");
}

// ---------------------------------------------------------------------------
// Cursor

TEST(CborReaderTest, TypedReads) {
  Bytes doc;
  write_map_head(doc, 7);
  write_text(doc, "n");
  write_uint(doc, 300);
  write_text(doc, "t");
  write_text(doc, "caf\xc3\xa9");
  write_text(doc, "b");
  write_bytes(doc, std::vector<std::uint8_t>{9, 8});
  write_text(doc, "f");
  write_bool(doc, false);
  write_text(doc, "z");
  write_null(doc);
  write_text(doc, "l");
  const Cid cid = cid_of_bytes(Codec::DagCbor, std::string_view("l"));
  write_link(doc, cid);
  write_text(doc, "a");
  write_array_head(doc, 2);
  write_uint(doc, 1);
  write_uint(doc, 2);

  CborReader r(doc);
  // Peeking must not consume: the read_map_head that follows still finds the same head.
  EXPECT_EQ(r.peek_major().value(), Major::Map);
  // Only the head is consumed. The caller owes seven key and value reads after it, and the cursor
  // takes the keys as they come, here unsorted.
  EXPECT_EQ(r.read_map_head().value(), 7u);
  EXPECT_EQ(r.read_key().value(), "n");
  EXPECT_EQ(r.read_u64().value(), 300u);
  EXPECT_EQ(r.read_key().value(), "t");
  EXPECT_EQ(r.read_text().value(), "caf\xc3\xa9");
  EXPECT_EQ(r.read_key().value(), "b");
  EXPECT_EQ(hex(r.read_bytes().value()), "0908");
  EXPECT_EQ(r.read_key().value(), "f");
  EXPECT_EQ(r.read_bool().value(), false);
  EXPECT_EQ(r.read_key().value(), "z");
  EXPECT_TRUE(r.next_is_null());
  EXPECT_TRUE(r.read_null());
  EXPECT_EQ(r.read_key().value(), "l");
  EXPECT_EQ(r.read_link().value(), cid);
  EXPECT_EQ(r.read_key().value(), "a");
  EXPECT_EQ(r.read_array_head().value(), 2u);
  EXPECT_EQ(r.read_u32().value(), 1u);
  // One array element is still unread, so finishing fails, yet the position stays put and the next
  // read returns that element.
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(r.read_u64().value(), 2u);
  EXPECT_TRUE(r.at_end());
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(r.peek_major().error().display(), kDecode + "Eof");
}

TEST(CborReaderTest, TypedReadFaults) {
  using Read = std::function<std::expected<void, CodecError>(CborReader&)>;
  // The reads return different types, so this drops the value and keeps only the error, letting
  // them all share one function type. read_null yields no value and needs no wrapping.
  auto wrap = [](auto f) -> Read {
    return [f](CborReader& r) -> std::expected<void, CodecError> {
      auto v = f(r);
      if (!v) return std::unexpected(v.error());
      return {};
    };
  };
  const Read map = wrap([](CborReader& r) { return r.read_map_head(); });
  const Read array = wrap([](CborReader& r) { return r.read_array_head(); });
  const Read text = wrap([](CborReader& r) { return r.read_text(); });
  const Read u64 = wrap([](CborReader& r) { return r.read_u64(); });
  const Read u32 = wrap([](CborReader& r) { return r.read_u32(); });
  const Read boolean = wrap([](CborReader& r) { return r.read_bool(); });
  const Read link = wrap([](CborReader& r) { return r.read_link(); });
  const Read null = [](CborReader& r) { return r.read_null(); };
  struct Case {
    const char* what;
    Read read;
    std::string hex;
    std::string outcome;
  };
  // The byte in a TypeMismatch is the first byte of the item found, in decimal: an empty array is
  // 0x80, so 128. With a wrong tag it is still the tag's head, d8 or 216. An integer that is well
  // formed but too large is an Overflow instead, as 2^32 is for u32.
  const std::vector<Case> cases = {
      {"map wanted, array found", map, "80", kDecode + "TypeMismatch { name: \"map\", byte: 128 }"},
      {"indefinite map", map, "bfff", kDecode + "IndefiniteSize"},
      {"array wanted, map found", array, "a0", kDecode + "TypeMismatch { name: \"array\", byte: 160 }"},
      {"indefinite array", array, "9fff", kDecode + "IndefiniteSize"},
      {"text wanted, bytes found", text, "4161", kDecode + "TypeMismatch { name: \"str\", byte: 65 }"},
      {"text not UTF-8", text, "61ff", kDecode + "InvalidUtf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"text cut short", text, "6261", kDecode + "Eof"},
      {"negative for u64", u64, "20", kDecode + "TypeMismatch { name: \"u64\", byte: 32 }"},
      {"float for u64", u64, "fb3ff8000000000000", kDecode + "TypeMismatch { name: \"u64\", byte: 251 }"},
      {"u32 overflow", u32, "1b0000000100000000", kDecode + "Overflow { name: \"u32\" }"},
      {"bool wanted, null found", boolean, "f6", kDecode + "TypeMismatch { name: \"bool\", byte: 246 }"},
      {"null wanted, false found", null, "f4", kDecode + "TypeMismatch { name: \"null\", byte: 244 }"},
      {"link wanted, bytes found", link, "4100", kDecode + "TypeMismatch { name: \"CID\", byte: 65 }"},
      {"link wanted, other tag", link, "d82b4100", kDecode + "TypeMismatch { name: \"CBOR tag\", byte: 216 }"},
      {"nothing left", u64, "", kDecode + "Eof"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = unhex(c.hex);
    CborReader r(bytes);
    EXPECT_EQ(outcome(c.read(r)), c.outcome) << c.what;
  }
  // Lets code built on the cursor report its own faults, such as an absent field, in the same form
  // as the codec's.
  EXPECT_EQ(CborReader::refuse("missing field `start`").display(), kDecode + "Msg(\"missing field `start`\")");
}

TEST(CborReaderTest, SkipValue) {
  // A whole nested value is skipped, leaving the reader at the next item.
  const Bytes doc = unhex(
      "82"
      "a2616182f5f6616283d82a5825"
      "0001711e20" +
      std::string(64, '1') +
      "4100"
      "fb3ff8000000000000"
      "07");
  // The document is an array of two: a map {a: [true, null], b: [link, one byte, 1.5]}, then 7.
  // The 7 only reads correctly if the skip ends exactly after the float.
  CborReader r(doc);
  ASSERT_EQ(r.read_array_head().value(), 2u);
  // The map is inside the outer array, so it counts as level 2. Skipping does not know about heads
  // read by hand, so the caller has to pass the level.
  ASSERT_TRUE(r.skip_value(2));
  EXPECT_EQ(r.read_u64().value(), 7u);
  EXPECT_TRUE(r.finish());

  // Skipping checks what decoding checks.
  struct Case {
    std::string hex;
    // The level of the skipped item itself, with its contents one deeper. At 256 an empty array
    // passes, while a map with entries fails because they would be at 257.
    unsigned level;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"a2616101616202", 1, "ok"},
      {"a2616101616202", 256, kDecode + "DepthLimit"},
      {"80", 256, "ok"},
      {"80", 257, kDecode + "DepthLimit"},
      {"a2616101616103", 1, kDecode + "Msg(\"duplicate map key `a`\")"},
      {"61ff", 1, kDecode + "InvalidUtf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"c100", 1, kDecode + "UnsupportedTag { tag: 1 }"},
      {"9f", 1, kDecode + "IndefiniteSize"},
      {"83", 1, kDecode + "Eof"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = unhex(c.hex);
    CborReader reader(bytes);
    EXPECT_EQ(outcome(reader.skip_value(c.level)), c.outcome) << c.hex << " at level " << c.level;
  }
}

// Here the reader carries a budget of container levels and the caller passes no level. skip_nested
// and read_json accept different things: both let repeated keys through, but read_json also
// refuses what it has no JSON value for, such as byte strings, links and integers below the int64
// range.
TEST(CborReaderTest, NestingBudget) {
  // Containers take a level before their heads are read; scalars take none.
  struct Case {
    std::string hex;
    // How many containers may be open at once. The case 9f with budget 0 fixes the order of
    // checks: it reports DepthLimit, although its indefinite head is also wrong.
    unsigned budget;
    std::string skipped;  // skip_nested
    std::string json;     // read_json, written back as JSON text
  };
  const std::string link =
      "d82a5825"
      "0001711e20" +
      std::string(64, '1');
  // In 818100 the two arrays take two levels and the 0 none, so budget 2 suffices and 1 does not.
  // For the link d82a4100, skipping examines the CID and finds it invalid, while read_json refuses
  // it for being a link.
  const std::vector<Case> cases = {
      {"818100", 2, "ok", "[[0]]"},
      {"818100", 1, kDecode + "DepthLimit", kDecode + "DepthLimit"},
      {"9f", 0, kDecode + "DepthLimit", kDecode + "DepthLimit"},
      {"07", 0, "ok", "7"},
      {"a2616101616102", 1, "ok", "{\"a\":2}"},  // a repeated key is not looked for; the last value wins
      {"3bffffffffffffffff", 1, "ok", kDecode + "Overflow { name: \"i64\" }"},
      {"20", 1, "ok", "-1"},
      {"f93e00", 1, "ok", "1.5"},
      {"fb7ff8000000000000", 1, kDecode + "NonFiniteFloat", kDecode + "NonFiniteFloat"},
      {"4100", 1, "ok", kDecode + "Msg(\"invalid type: byte array, expected any valid JSON value\")"},
      {link, 1, "ok", kDecode + "Msg(\"invalid type: newtype struct, expected any valid JSON value\")"},
      {"d82a4100", 1, kDecode + "Msg(\"Invalid CID\")",
       kDecode + "Msg(\"invalid type: newtype struct, expected any valid JSON value\")"},
      {"c100", 1, kDecode + "UnsupportedTag { tag: 1 }", kDecode + "UnsupportedTag { tag: 1 }"},
      {"f7", 1, kDecode + "Unsupported { byte: 247 }", kDecode + "Unsupported { byte: 247 }"},
      {"a10100", 1, kDecode + "TypeMismatch { name: \"str\", byte: 1 }",
       kDecode + "TypeMismatch { name: \"str\", byte: 1 }"},
  };
  for (const auto& c : cases) {
    const Bytes bytes = unhex(c.hex);
    CborReader skip(bytes, c.budget);
    auto skipped = skip.skip_nested();
    EXPECT_EQ(outcome(skipped), c.skipped) << c.hex;
    // After an error the position is not checked; only a successful skip must have consumed the
    // whole input.
    if (skipped) {
      EXPECT_TRUE(skip.at_end()) << c.hex;
    }
    // A fresh reader, since the skip above has already moved through the input.
    CborReader read(bytes, c.budget);
    auto json = read.read_json();
    EXPECT_EQ(json ? json::write(*json) : json.error().display(), c.json) << c.hex;
  }

  // A typed reader's own levels: nested() gives its level back on success.
  const Bytes one = unhex("01");
  CborReader r(one, 1);
  // The budget is a single level, so the enter() after this succeeds only because nested() has
  // given its level back.
  EXPECT_EQ(r.nested([&] { return r.read_u64(); }).value(), 1u);
  EXPECT_TRUE(r.enter());
  EXPECT_EQ(outcome(r.enter()), kDecode + "DepthLimit");
  // One leave() is enough to make room again, so the refused enter() before it took no level. Each
  // successful enter() needs its own leave().
  r.leave();
  EXPECT_TRUE(r.enter());
}

}  // namespace
}  // namespace sorv::ipld
