/*
 * Tests the identifier code from three sides: hand-worked byte strings and texts, tables of
 * expected results read from the crosscheck directory, and properties such as sort order and hash
 * spread. Most values are built through the small helper that unwraps Cid::make, then pushed
 * through the writers, readers or profile checks and compared as hex or display text. Table-driven
 * tests first assert a minimum row count, so a missing or shortened data file fails instead of
 * passing with nothing checked. Failures print the input that caused them.
 */
#include "ipld/cid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ipld/test_support.hpp"

namespace sorv::ipld {
namespace {

using testing::hex;
using testing::read_tsv;
using testing::unhex;
using testing::unhex_text;

// Joined by the compiler from adjacent string literals, so SORV_TESTDATA has to expand to a
// literal.
const std::string kCross = SORV_TESTDATA "/crosscheck/";

Cid make(CidVersion v, std::uint64_t codec, std::uint64_t hash, std::vector<std::uint8_t> digest) {
  // value() throws when make refuses, so a digest over 64 bytes stops the test here rather than
  // yielding a wrong Cid.
  return Cid::make(v, codec, hash, digest).value();
}

// Folds success into the string "ok", so one table column can hold either outcome of a check.
std::string profile_reason(const std::expected<void, CodecError>& r) {
  return r ? std::string("ok") : r.error().display();
}

TEST(CidTest, ProfileForms) {
  // The single byte a0 is the empty CBOR map. cid_of_bytes hashes it as it is; the codec is a
  // label and does not cause the content to be examined.
  const Cid dag = cid_of_bytes(Codec::DagCbor, std::string_view("\xa0", 1));
  const Cid raw = cid_of_bytes(Codec::Raw, std::string_view("hello"));

  const std::string dag_text = dag.to_string();
  // 36 bytes are 288 bits, which need 58 base32 symbols; the "b" prefix makes 59.
  EXPECT_EQ(dag_text.size(), 59u);
  EXPECT_TRUE(dag_text.starts_with("bafyr4i")) << dag_text;
  EXPECT_TRUE(raw.to_string().starts_with("bafkr4i"));

  const auto binary = raw.to_bytes();
  // Asserted rather than expected, because taking the first four bytes below needs them to exist.
  ASSERT_EQ(binary.size(), 36u);
  // Version 01, raw codec 55, BLAKE3 1e, digest length 20 (32 bytes). Each value is below 0x80 and
  // so takes one byte.
  EXPECT_EQ(hex(std::span(binary).first(4)), "01551e20");
  EXPECT_EQ(raw.binary_size(), 36u);

  std::vector<std::uint8_t> cbor;
  dag.append_cbor(cbor);
  // Two tag bytes, a two-byte head, the 0x00 and 36 bytes of binary form make 41.
  ASSERT_EQ(cbor.size(), 41u);
  // The head 58 25 announces 37 bytes: the 0x00 counts towards the byte string, the tag d8 2a does
  // not.
  EXPECT_EQ(hex(std::span(cbor).first(9)), "d82a58250001711e20");

  // Appending keeps what is already there.
  std::string line = "x ";
  raw.append_text(line);
  EXPECT_EQ(line, "x " + raw.to_string());
}

TEST(CidTest, CidOfBytesMatchesPythonPackages) {
  const auto rows = read_tsv(kCross + "cid_of_bytes.tsv");
  ASSERT_GE(rows.size(), 5u);
  for (const auto& row : rows) {
    // Columns are codec name, content in hex and expected text. Any name but "raw" is taken as
    // dag-cbor.
    const Codec codec = row[0] == "raw" ? Codec::Raw : Codec::DagCbor;
    EXPECT_EQ(cid_of_bytes(codec, unhex(row[1])).to_string(), row[2]) << row[1];
  }
}

TEST(CidTest, ParseProfileTexts) {
  // Both hash the same content, so they share a digest and differ in codec alone. The
  // cross-parsing refusals below can then come from nothing but the codec test.
  const Cid dag = cid_of_bytes(Codec::DagCbor, std::string_view("x"));
  const Cid raw = cid_of_bytes(Codec::Raw, std::string_view("x"));

  EXPECT_EQ(parse_dag_cbor_cid(dag.to_string()).value(), dag);
  EXPECT_EQ(parse_raw_cid(raw.to_string()).value(), raw);
  EXPECT_EQ(parse_dag_cbor_cid("/ipfs/" + dag.to_string()).value(), dag);

  auto wrong = parse_raw_cid(dag.to_string());
  // error() may be read just when the result holds no value, hence the assertion first.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, CodecErrorKind::Profile);
  EXPECT_EQ(wrong.error().display(), "CID is not the content-addressable profile: expected raw codec 0x55, got 0x71");
  EXPECT_EQ(parse_dag_cbor_cid(raw.to_string()).error().display(),
            "CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55");

  // A SHA-256 dag-cbor CID (the name of a conformance fixture).
  EXPECT_EQ(parse_dag_cbor_cid("bafyreihdb57fdysx5h35urvxz64ros7zvywshber7id6t6c6fek37jgyfe").error().display(),
            "CID is not the content-addressable profile: expected BLAKE3 multihash 0x1e, got 0x12");

  // A well-formed CIDv0 fails the version test.
  EXPECT_EQ(parse_dag_cbor_cid("QmQg1v4o9xdT3Q14wh4S7dxZkDjyZ9ssFzFzyep1YrVJBY").error().display(),
            "CID is not the content-addressable profile: expected CIDv1, got V0");

  // The "b" is a base prefix with nothing behind it. Both texts are under two characters and are
  // refused before any decoding.
  for (std::string_view text : {"", "b"}) {
    auto r = parse_dag_cbor_cid(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CodecErrorKind::InvalidCid);
    EXPECT_EQ(r.error().display(), "invalid CID: Input too short");
    // The original CidError survives the wrapping, so callers can branch on it without comparing
    // texts.
    EXPECT_EQ(r.error().cause, CidError::InputTooShort);
  }
}

TEST(CidTest, ProfileChecksInOrder) {
  // d31 is one byte short of the profile, so it fails the length test, the last of the four.
  const std::vector<std::uint8_t> d32(32, 7), d31(31, 7);
  struct Case {
    Cid cid;
    std::string dag;  // check_dag_cbor_cid
    std::string raw;  // check_raw_cid
  };
  // The part display() puts before the reason for Profile errors.
  const std::string p = "CID is not the content-addressable profile: ";
  // Several rows break more than one rule at once, so a swapped pair of tests in check_cid_profile
  // changes the reported reason. For 0x3fff with hash 0x12 and 31 bytes, the codec must win over
  // the other two faults.
  const std::vector<Case> cases = {
      {make(CidVersion::V1, 0x71, 0x1e, d32), "ok", p + "expected raw codec 0x55, got 0x71"},
      {make(CidVersion::V1, 0x55, 0x1e, d32), p + "expected dag-cbor codec 0x71, got 0x55", "ok"},
      // Every test fails: the version is reported.
      {make(CidVersion::V0, 0x70, 0x12, d31), p + "expected CIDv1, got V0", p + "expected CIDv1, got V0"},
      // Codec before hash code before length.
      {make(CidVersion::V1, 0x3fff, 0x12, d31), p + "expected dag-cbor codec 0x71, got 0x3fff",
       p + "expected raw codec 0x55, got 0x3fff"},
      {make(CidVersion::V1, 0x71, 0xb220, d31), p + "expected BLAKE3 multihash 0x1e, got 0xb220",
       p + "expected raw codec 0x55, got 0x71"},
      {make(CidVersion::V1, 0x55, 0x1e, d31), p + "expected dag-cbor codec 0x71, got 0x55",
       p + "expected a 32-byte digest, got 31 bytes"},
      {make(CidVersion::V1, 0x71, 0x1e, {}), "" + p + "expected a 32-byte digest, got 0 bytes",
       p + "expected raw codec 0x55, got 0x71"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profile_reason(check_dag_cbor_cid(c.cid)), c.dag);
    EXPECT_EQ(profile_reason(check_raw_cid(c.cid)), c.raw);
  }
}

TEST(CidTest, OrderAndEquality) {
  // Neighbours are chosen so that a later field points the other way. The V0 has the larger codec
  // 0x70 yet sorts before V1 with 0x55, and 31 bytes of 9 sort before 32 bytes of 1 because length
  // is compared first.
  const std::vector<std::uint8_t> lo(32, 1), hi(32, 2);
  // Each value sorts before the next: version, codec, hash code, length, digest.
  const std::vector<Cid> ascending = {
      make(CidVersion::V0, 0x70, 0x12, hi), make(CidVersion::V1, 0x55, 0x1e, hi),
      make(CidVersion::V1, 0x71, 0x12, hi), make(CidVersion::V1, 0x71, 0x1e, std::vector<std::uint8_t>(31, 9)),
      make(CidVersion::V1, 0x71, 0x1e, lo), make(CidVersion::V1, 0x71, 0x1e, hi),
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    EXPECT_NE(ascending[i], ascending[i + 1]) << i;
  }
  // Filled from the largest down, so the set has to do the sorting itself for the next comparison
  // to hold.
  std::set<Cid> set(ascending.rbegin(), ascending.rend());
  EXPECT_EQ(std::vector<Cid>(set.begin(), set.end()), ascending);

  // Same multihash, different codec or version: eq_cid only.
  const Cid a = make(CidVersion::V1, 0x71, 0x1e, lo);
  const Cid b = make(CidVersion::V1, 0x55, 0x1e, lo);
  // The codecs 0x71 and 0x55 differ, which matters to operator== but not to eq_cid.
  EXPECT_TRUE(eq_cid(a, b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(eq_cid(a, make(CidVersion::V1, 0x71, 0x12, lo)));
  EXPECT_FALSE(eq_cid(a, make(CidVersion::V1, 0x71, 0x1e, hi)));
  // These 31 ones are a prefix of `lo`, so a comparison of the shared bytes alone would wrongly
  // call them equal; the length test tells them apart.
  EXPECT_FALSE(eq_cid(a, make(CidVersion::V1, 0x71, 0x1e, std::vector<std::uint8_t>(31, 1))));
}

// A store written by someone else can name digests ground to share their
// leading bytes; in a hashed container those must not all fall together.
TEST(CidTest, HashSpreadsDigestsThatShareLeadingBytes) {
  std::unordered_set<Cid, CidDigestHash> cids;
  std::set<std::size_t> hashes;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    // The first eight bytes are the same in each digest. A hash that read no further would give a
    // single value for all 4096.
    std::vector<std::uint8_t> digest(32, 0xAB);
    // Writes the counter, low byte first, into bytes 8 to 11, inside the second word that
    // CidDigestHash reads. For i = 0x0102, byte 8 is 02 and byte 9 is 01.
    for (std::size_t b = 0; b < 4; ++b) digest[8 + b] = static_cast<std::uint8_t>(i >> (8 * b));
    const Cid cid = make(CidVersion::V1, 0x71, 0x1e, digest);
    cids.insert(cid);
    hashes.insert(CidDigestHash{}(cid));
  }
  // The keys are random for each process, so no exact hash value can be expected here, just that
  // no two coincide.
  EXPECT_EQ(hashes.size(), 4096u);
  std::size_t fullest = 0;
  // Distinct hashes could still share buckets after reduction to the bucket count, so the fullest
  // bucket is measured too.
  for (std::size_t b = 0; b < cids.bucket_count(); ++b) fullest = std::max(fullest, cids.bucket_size(b));
  // With the default load limit of one, buckets hold at most one item on average. Twelve leaves
  // room for chance, while a clumped hash would go far beyond it.
  EXPECT_LE(fullest, 12u);
}

TEST(CidTest, MakeLimitsTheDigest) {
  // 64 is the last accepted length and 65 the first refused one. The hash code 0 shows that make
  // does not judge the other fields.
  EXPECT_TRUE(Cid::make(CidVersion::V1, 0x55, 0, std::vector<std::uint8_t>(64, 1)));
  EXPECT_EQ(Cid::make(CidVersion::V1, 0x55, 0, std::vector<std::uint8_t>(65, 1)).error(), CidError::ParsingError);
}

TEST(CidTest, BinaryForms) {
  // Large varints round-trip; reading advances exactly past the form.
  const Cid big = make(CidVersion::V1, 0xffffffffffffffffull, 0x3fff, std::vector<std::uint8_t>(64, 0xee));
  // The codec with all 64 bits set needs a ten-byte varint, the longest there is, and 0x3fff needs
  // two. The whole form is 1 + 10 + 2 + 1 + 64 = 78 bytes.
  auto bytes = big.to_bytes();
  EXPECT_EQ(bytes.size(), big.binary_size());
  // A foreign byte after the form: reading must leave exactly this one in the span.
  bytes.push_back(0x99);
  std::span<const std::uint8_t> in(bytes);
  EXPECT_EQ(Cid::read_bytes(in).value(), big);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], 0x99);

  // A CIDv0 is its bare multihash, and reads back as one.
  const Cid v0 = Cid::from_bytes(unhex("1220" + std::string(64, 'a'))).value();
  EXPECT_EQ(v0.version, CidVersion::V0);
  // The codec is nowhere in the 34 bytes; the reader supplies it for a V0.
  EXPECT_EQ(v0.codec, kDagPbCodec);
  EXPECT_EQ(hex(v0.to_bytes()), "1220" + std::string(64, 'a'));
  // Takes the path for 46-character "Qm" texts, as the writer puts no base prefix in front.
  EXPECT_EQ(Cid::from_text(v0.to_string()).value(), v0);
  EXPECT_TRUE(v0.to_string().starts_with("Qm"));

  struct Bad {
    std::string hex;
    CidError error;
  };
  // A fault in version or codec keeps its own error, while one in the multihash becomes
  // ParsingError: 0180 ends inside the codec and gives UnexpectedEof, but 0171 ends before the
  // hash code and gives ParsingError. In 01711e21 the length byte promises 33 bytes and 32 follow;
  // in 01711e41 it asks for 65, over the limit even though the bytes are there.
  const std::vector<Bad> bad = {
      {"", CidError::UnexpectedEof},
      {"01", CidError::UnexpectedEof},
      {"0180", CidError::UnexpectedEof},
      {"1220" + std::string(62, '0'), CidError::ShortDigest},
      {"0071", CidError::InvalidExplicitCidV0},
      {"02711e00", CidError::InvalidCidVersion},
      {"8100711e00", CidError::VarIntDecodeError},                     // not minimal
      {"01" + std::string(20, 'f') + "01" + "1e00", CidError::VarIntDecodeError},  // 11 bytes
      {"0171", CidError::ParsingError},
      {"01711e", CidError::ParsingError},
      {"01711e21" + std::string(64, '0'), CidError::ParsingError},    // digest cut short
      {"01711e41" + std::string(130, '0'), CidError::ParsingError},   // digest over 64 bytes
      {"01718000", CidError::ParsingError},                           // varint inside the multihash
  };
  for (const auto& c : bad) EXPECT_EQ(Cid::from_bytes(unhex(c.hex)).error(), c.error) << c.hex;
}

TEST(CidTest, TextsInEveryBaseMatchPythonPackages) {
  const auto rows = read_tsv(kCross + "cid_texts.tsv");
  ASSERT_GE(rows.size(), 80u);
  // Collects the base names met in the rows, so a base dropped from the data file is noticed at
  // the end even if the row count still suffices.
  std::set<std::string> bases;
  for (const auto& row : rows) {
    // Stored as hex because some bases, identity among them, produce texts with bytes that would
    // not survive in a tab-separated file.
    const std::string text = unhex_text(row[1]);
    auto cid = Cid::from_text(text);
    ASSERT_TRUE(cid) << row[0] << " " << text << ": " << cid_error_text(cid.error());
    EXPECT_EQ(hex(cid->to_bytes()), row[2]) << row[0] << " " << text;
    // These two are the forms to_string writes. A text in another base reads back to the same Cid
    // but would be printed as base32.
    if (row[0] == "base32" || row[0] == "v0") {
      EXPECT_EQ(cid->to_string(), text);
    }
    bases.insert(row[0]);
  }
  // The 22 RFC 4648 and big-number bases, identity, base256emoji and CIDv0
  // (base8 only where the Python package writes no padding).
  EXPECT_EQ(bases.size(), 25u);
}

TEST(CidTest, RefusalsMatchReferenceParser) {
  const auto rows = read_tsv(kCross + "cid_errors.tsv");
  ASSERT_GE(rows.size(), 30u);
  for (const auto& row : rows) {
    const std::string text = unhex_text(row[0]);
    auto cid = Cid::from_text(text);
    ASSERT_FALSE(cid) << text;
    EXPECT_EQ(cid_error_text(cid.error()), row[1]) << text;
    // The same refusal must come through the profile parser with its text unchanged behind the
    // "invalid CID: " prefix.
    auto parsed = parse_dag_cbor_cid(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().display(), "invalid CID: " + row[1]);
  }
}

TEST(CidTest, CornersMatchReferenceParser) {
  const auto rows = read_tsv(kCross + "cid_corners.tsv");
  ASSERT_GE(rows.size(), 10u);
  for (const auto& row : rows) {
    const std::string text = unhex_text(row[0]);
    auto cid = Cid::from_text(text);
    ASSERT_TRUE(cid) << text << ": " << cid_error_text(cid.error());
    // Columns after the text are version, codec and hash code in decimal, then the digest in hex.
    EXPECT_EQ(static_cast<int>(cid->version), std::stoi(row[1])) << text;
    EXPECT_EQ(cid->codec, std::stoull(row[2])) << text;
    EXPECT_EQ(cid->hash_code, std::stoull(row[3])) << text;
    // An empty digest may leave its row without a fifth column, so the width is tested before it
    // is read.
    EXPECT_EQ(hex(cid->digest_bytes()), row.size() > 4 ? row[4] : "") << text;
  }
}

TEST(CidTest, MultibaseRules) {
  // Two rows worked through: "fAB" decodes to the byte ab, whose top bit promises more, so the
  // version varint ends early. In "9022347776" the leading 0 becomes a 00 byte and 22347776 is
  // 0x01550000, so the reader meets version 0.
  struct Case {
    // An owning string with an explicit length, needed for the identity-base row, whose text
    // begins with a zero byte.
    std::string text;
    std::string outcome;  // hex of the binary form read, or the refusal text
  };
  // The minimal CID 01 55 00 00 (raw, identity hash, empty digest) in several
  // bases, and texts that break one rule of a base.
  const std::vector<Case> cases = {
      {"bafkqaaa", "01550000"},
      {"BAFKQAAA", "01550000"},
      {"bAfKqAaA", "01550000"},                       // base32 reads either case
      {"bafkqaab", "Failed to parse multihash"},      // trailing bits set
      {"bafkqaa", "Failed to parse multihash"},       // a length no byte count gives
      {"cafkqaaa", "Failed to parse multihash"},      // padded base, block not filled
      {"cafkqaaa=", "01550000"},
      {"f01550000", "01550000"},
      {"F01550000", "01550000"},                      // hex reads either case
      {"fAB", "unexpected end of file"},
      {"f0155000", "Failed to parse multihash"},      // odd hex length
      {"hyfkoyyy", "01550000"},                       // base32z
      {"hYFKOYYY", "Failed to parse multihash"},      // base32z is lower case only
      {"z2yYDV", "01550000"},
      {"kdaznk", "01550000"},
      {"KDAZNK", "01550000"},                         // base36 reads either case
      {"9022347776", "CIDv0 cannot be specified in CIDv1 format"},  // a leading 0 digit is a 0 byte
      {"RQ70000", "01550000"},                        // base45
      {"Rq70000", "01550000"},                        // base45 reads either case
      {"RQ700000", "Failed to parse multihash"},      // one symbol left over
      {"q01550000", "Failed to parse multihash"},     // unknown base
      {std::string("\0\x01\x55\x00\x00", 5), "01550000"},           // identity base
      {"b\xff\xfe", "Failed to parse multihash"},    // not UTF-8
  };
  for (const auto& c : cases) {
    auto cid = Cid::from_text(c.text);
    // Success and refusal are both turned into a string, so one comparison also catches a text
    // accepted where a refusal was due, or the reverse.
    EXPECT_EQ(cid ? hex(cid->to_bytes()) : std::string(cid_error_text(cid.error())), c.outcome) << c.text;
  }
}

TEST(CidTest, ErrorTexts) {
  // Spelled out again rather than taken from the code, because callers may show these texts as
  // they are and a changed word should fail here.
  const std::vector<std::pair<CidError, std::string>> texts = {
      {CidError::InputTooShort, "Input too short"},
      {CidError::ParsingError, "Failed to parse multihash"},
      {CidError::InvalidCidVersion, "Unrecognized CID version"},
      {CidError::InvalidCidV0Codec, "CIDv0 requires a DagPB codec"},
      {CidError::InvalidCidV0Multihash, "CIDv0 requires a Sha-256 multihash"},
      {CidError::InvalidCidV0Base, "CIDv0 requires a Base58 base"},
      {CidError::VarIntDecodeError, "Failed to decode unsigned varint format"},
      {CidError::InvalidExplicitCidV0, "CIDv0 cannot be specified in CIDv1 format"},
      {CidError::UnexpectedEof, "unexpected end of file"},
      {CidError::ShortDigest, "failed to fill whole buffer"},
  };
  for (const auto& [e, text] : texts) EXPECT_EQ(cid_error_text(e), text);
}

}  // namespace
}  // namespace sorv::ipld
