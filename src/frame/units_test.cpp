/*
 * Checks how units are sealed, re-derived, admitted, decoded and read back from a store, mostly by
 * comparing the full display text of a failure. Several table cases break more than one rule at
 * once, so the text that comes back shows which check ran first; where a table also holds
 * successes, an empty expected text stands for one. Sealed units are compared with rows of a
 * fixture table. Stored reads run read_derivation over a MemoryStore and a map of raw sources,
 * with a loader that counts its calls. Generic CBOR values are edited key by key to build blocks
 * that the typed writers would not produce.
 */
#include "frame/units.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "frame/json_forms.hpp"
#include "frame/record_test_support.hpp"
#include "ipld/test_support.hpp"

namespace sorv::frame {
namespace {

using ipld::testing::hex;
using ipld::testing::unhex;
using testing::D;
using testing::item;
using testing::MemoryStore;
using testing::R;
using testing::text;
using testing::to_value;
using testing::with;

ipld::Bytes bytes_of(std::string_view s) { return ipld::Bytes(s.begin(), s.end()); }

// Prefix of the texts for bytes that fail to decode. The reader's own error follows it, either
// bare as in "Eof" or passed through msg_diagnostic. The texts for non-canonical bytes and for a
// typed round-trip mismatch do not carry it.
const std::string kDecode = "failed to decode value from canonical dag-cbor: ";

// ---------------------------------------------------------------------------
// Units sealed by an independent implementation (testdata/units.tsv).

struct FixtureUnit {
  std::string name;
  ipld::Bytes source;
  // Half-open byte offsets into source, so end may equal the size of source.
  std::uint64_t start, end;
  ipld::Cid root;
  // The life the row's JSON and wire forms carry. Sealing gives live, so the test sets this on the
  // sealed unit afterwards.
  UnitLife life;
  // The expected outputs: the JSON text, the unit's address, the Derivation bytes that address
  // hashes, and the wire bytes, which add depth and life. A change of life therefore alters json
  // and wire_hex but neither cid nor identity_hex.
  std::string json, cid, identity_hex, wire_hex;
};

// Reads one unit per row, with columns 0 to 9 in the order of the struct's fields. A missing
// column throws from at() and a non-numeric offset throws from stoull. The root Cid and the life
// name are dereferenced straight away, so a row must hold a valid dag-cbor Cid and a known life.
std::vector<FixtureUnit> fixture_units() {
  std::vector<FixtureUnit> out;
  for (const auto& row : ipld::testing::read_tsv(std::string(SORV_TESTDATA) + "/units.tsv")) {
    // The braces fill FixtureUnit by position, so reordering its fields means reordering these
    // columns too; the neighbouring string fields would swap without a compile error.
    out.push_back({row.at(0), unhex(row.at(1)), std::stoull(row.at(2)), std::stoull(row.at(3)),
                   *ipld::parse_dag_cbor_cid(row.at(4)),
                   static_cast<UnitLife>(*find_name(enum_names<UnitLife>(), row.at(5))), row.at(6), row.at(7),
                   row.at(8), row.at(9)});
  }
  return out;
}

TEST(Units, SealedUnitsMatchAnIndependentEncoder) {
  const auto units = fixture_units();
  // Pins the row count, because an empty table would let the loop below pass without checking
  // anything. Adding a fixture row means raising this number.
  ASSERT_EQ(units.size(), 5u);
  for (const FixtureUnit& f : units) {
    SCOPED_TRACE(f.name);
    auto sealed = seal_elision(UnitOp::Elide, f.source, f.start, f.end, f.root);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    EXPECT_EQ(sealed->depth, 0u);
    EXPECT_EQ(sealed->life, UnitLife::Live);
    RawUnit unit = *sealed;
    // A copy takes the row's life while `sealed` stays live, which lets the address checks below
    // compare two units that may differ in life alone.
    unit.life = f.life;
    EXPECT_EQ(unit_json_text(unit), f.json);

    // The unit's address is that of its Derivation bytes, whatever its life.
    EXPECT_EQ(unit_cid(unit)->to_string(), f.cid);
    EXPECT_EQ(unit_cid(*sealed)->to_string(), f.cid);
    // Compares the encoded bytes as well as the Cid, so a failure shows where the encoding departs
    // from the fixture and not merely that the hash differs.
    EXPECT_EQ(hex(*encode_derivation(unit.derivation())), f.identity_hex);
    // Hashes the fixture's own bytes, with no encoder of this code involved. If this fails too,
    // the table disagrees with itself or the hashing is at fault; if it holds while the line above
    // fails, the encoder is.
    EXPECT_EQ(ipld::hash_canonical(unhex(f.identity_hex))->to_string(), f.cid);
    EXPECT_EQ(hex(*encode_unit_wire(unit)), f.wire_hex);

    // Both ways in from outside give the same unit back.
    auto from_json = admit_unit_json(f.json);
    ASSERT_TRUE(from_json.has_value()) << from_json.error().display();
    EXPECT_EQ(*from_json, unit);
    auto from_bytes = unit_from_canonical(unhex(f.wire_hex));
    ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error().display();
    // Comparing the JSON text carries the wire bytes across to the other form: what was read from
    // CBOR must write out as the row's JSON.
    EXPECT_EQ(unit_json_text(*from_bytes), f.json);

    auto range = rederive_unit(unit.derivation(), f.source);
    ASSERT_TRUE(range.has_value()) << range.error().display();
    // The defaulted comparison covers all six fields. source_length is the size of everything
    // supplied and length is end - start, so the two agree only when the span is the whole source.
    EXPECT_EQ(*range, (DerivedRange{f.start, f.end, f.end - f.start, f.source.size(), unit.source, unit.elided}));
  }
}

// ---------------------------------------------------------------------------
// Sealing.

TEST(Units, SealingChecksOperationThenEmptinessThenRange) {
  // Each digit is its own offset, and the length of 10 is the limit that the out-of-range cases
  // step over by one.
  const ipld::Bytes ten = bytes_of("0123456789");
  struct Case {
    UnitOp op;
    std::uint64_t start, end;
    std::string display;
  } cases[] = {
      {UnitOp::Concise, 0, 4,
       "v0 mints elision only: `Concise` has verification class `Ground`, which has no implementation and no "
       "calibrated threshold. Minting it would produce a unit whose check nobody can run."},
      // The operation is checked before the range.
      {UnitOp::Generate, 3, 3,
       "v0 mints elision only: `Generate` has verification class `GroundAttest`, which has no implementation and no "
       "calibrated threshold. Minting it would produce a unit whose check nobody can run."},
      {UnitOp::Elide, 3, 3, "span [3, 3) covers no bytes: a unit that addresses nothing cannot be re-derived"},
      // Shown as given, and empty before out of range.
      {UnitOp::Elide, 5, 3, "span [5, 3) covers no bytes: a unit that addresses nothing cannot be re-derived"},
      {UnitOp::Elide, 40, 20, "span [40, 20) covers no bytes: a unit that addresses nothing cannot be re-derived"},
      {UnitOp::Elide, 0, 11, "span [0, 11) does not lie within a source of 10 bytes"},
      {UnitOp::Elide, 10, 11, "span [10, 11) does not lie within a source of 10 bytes"},
      {UnitOp::Elide, 0, UINT64_MAX, "span [0, 18446744073709551615) does not lie within a source of 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    auto sealed = seal_elision(c.op, ten, c.start, c.end, D("root"));
    // An assertion that ends the test, since error() may not be read from a result that holds a
    // value.
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().display(), c.display);
  }

  // The upper limit is inclusive for `end`: [0, 10) over 10 bytes is accepted. The range then
  // holds the same bytes as the source, so both raw Cids are equal.
  auto whole = seal_elision(UnitOp::Elide, ten, 0, 10, D("root"));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->elided, whole->source);
  EXPECT_EQ(whole->root, D("root"));
}

// The refusal texts of sealing and of admission name this class beside the operation, so a changed
// mapping also changes the messages expected in the other tests.
TEST(Units, VerificationClasses) {
  EXPECT_EQ(verification_class(UnitOp::Concise), VerificationClass::Ground);
  EXPECT_EQ(verification_class(UnitOp::Elide), VerificationClass::Rederive);
  EXPECT_EQ(verification_class(UnitOp::Generate), VerificationClass::GroundAttest);
}

// ---------------------------------------------------------------------------
// Re-derivation.

TEST(Units, RederivationChecksSourceThenRangeThenElided) {
  const ipld::Bytes source = bytes_of("0123456789");
  const ipld::Bytes other = bytes_of("abc");
  // The span [4, 9) covers "45678". derivation() leaves out depth and life, which re-derivation
  // does not look at.
  const Derivation sealed = seal_elision(UnitOp::Elide, source, 4, 9, D("root"))->derivation();

  // Each variant below changes the sealed unit by hand, because seal_elision would refuse such
  // spans and computes the elided Cid itself. Here the end, 11, is past the 10 source bytes.
  Derivation outside = sealed;
  outside.span = {4, 11};
  Derivation reversed = sealed;
  reversed.span = {9, 4};
  Derivation wrong_elided = sealed;
  // Six bytes against the five in the span. The source and range checks still pass, so the
  // comparison of the elided Cid is the one that must catch it.
  wrong_elided.elided = R("45678?");
  Derivation empty = sealed;
  empty.span = {2, 2};
  // An empty range still goes through the elided comparison, so this Cid has to change along with
  // the span. Keeping the sealed one, made from "45678", would give a mismatch.
  empty.elided = R("");

  const std::string src = R("0123456789").to_string();
  const std::string oth = R("abc").to_string();
  struct Case {
    std::string name;
    Derivation unit;
    ipld::Bytes bytes;
    std::string display;  // empty: re-derives
  } cases[] = {
      {"sealed", sealed, source, ""},
      {"other bytes", sealed, other,
       "source mismatch (declared " + src + ", recomputed " + oth +
           ") over 3 supplied bytes: this is not the material the unit was derived from"},
      // The source is compared first, even when the range would not fit either.
      {"other bytes, range outside", outside, other,
       "source mismatch (declared " + src + ", recomputed " + oth +
           ") over 3 supplied bytes: this is not the material the unit was derived from"},
      {"range outside", outside, source,
       "span [4, 11) does not lie within a source of 10 bytes: the address does not resolve, so there is nothing "
       "to re-derive"},
      {"range reversed", reversed, source,
       "span [9, 4) does not lie within a source of 10 bytes: the address does not resolve, so there is nothing to "
       "re-derive"},
      {"elided of other bytes", wrong_elided, source,
       "re-derivation mismatch over source[4..9] (declared " + R("45678?").to_string() + ", recomputed " +
           R("45678").to_string() + ")"},
      // An empty span re-derives; only admission refuses it.
      {"empty span", empty, source, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = rederive_unit(c.unit, c.bytes);
    // Success is turned into an empty text so that one comparison serves both outcomes. A case
    // that passes unexpectedly then shows up as an empty string against the wanted message.
    EXPECT_EQ(range ? std::string() : range.error().display(), c.display);
  }
  // The length comes from the unit's span: 2 - 2 = 0 here and 9 - 4 = 5 below, not from the 10
  // bytes supplied.
  EXPECT_EQ(rederive_unit(empty, source)->length, 0u);
  EXPECT_EQ(rederive_unit(sealed, source)->length, 5u);

  // Callers that look the material up by its Cid report a miss as a re-derivation failure too.
  const RederivationError unresolved{
      .kind = RederivationErrorKind::SourceUnresolved, .declared = R("gone"), .reason = "source absent"};
  // rederive_unit is handed its bytes and has no lookup that could miss, so this error is built by
  // hand; `declared` holds the source that was asked for.
  EXPECT_EQ(unresolved.display(), "source " + R("gone").to_string() + " could not be resolved: source absent");
}

// ---------------------------------------------------------------------------
// Admission.

TEST(Units, AdmissionChecksOperationThenDepthThenSpan) {
  // Superseded rather than live, so that admitting it unchanged shows life plays no part in the
  // decision.
  const RawUnit good{UnitOp::Elide, R("s"), {1, 3}, R("e"), D("root"), 0, UnitLife::Superseded};
  // Works on a fresh copy, so a case differs from `good` in just the fields its lambda sets and
  // the cases cannot affect each other.
  auto edit = [&](auto change) {
    RawUnit u = good;
    change(u);
    return u;
  };
  struct Case {
    std::string name;
    RawUnit unit;
    std::string display;
  } cases[] = {
      {"superseded elide, depth 0", good, ""},
      {"withdrawn", edit([](RawUnit& u) { u.life = UnitLife::Withdrawn; }), ""},
      // The operation decides before the depth and the span.
      {"concise, depth 5, empty span", edit([](RawUnit& u) { u.op = UnitOp::Concise, u.depth = 5, u.span = {7, 7}; }),
       "decoded unit declares `Concise` (verification class `Ground`), which v0 does not admit: its check has no "
       "implementation, so the unit would be unverifiable evidence"},
      {"generate", edit([](RawUnit& u) { u.op = UnitOp::Generate; }),
       "decoded unit declares `Generate` (verification class `GroundAttest`), which v0 does not admit: its check "
       "has no implementation, so the unit would be unverifiable evidence"},
      {"depth 1, empty span", edit([](RawUnit& u) { u.depth = 1, u.span = {2, 2}; }),
       "decoded unit declares depth 1, but `Elide` over source material implies depth 0. This is the check the old "
       "`Deserialize` derive bypassed."},
      {"depth max", edit([](RawUnit& u) { u.depth = UINT32_MAX; }),
       "decoded unit declares depth 4294967295, but `Elide` over source material implies depth 0. This is the "
       "check the old `Deserialize` derive bypassed."},
      {"empty span", edit([](RawUnit& u) { u.span = {7, 7}; }),
       "decoded unit's span [7, 7) covers no bytes and so addresses nothing"},
      {"reversed span", edit([](RawUnit& u) { u.span = {9, 2}; }),
       "decoded unit's span [9, 2) covers no bytes and so addresses nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto admitted = admit_unit(c.unit);
    EXPECT_EQ(admitted ? std::string() : admitted.error().display(), c.display);
    if (admitted) {
      // The comparison includes life, so an admission that reset a withdrawn or superseded unit to
      // live would fail here even though it reported no error.
      EXPECT_EQ(*admitted, c.unit);
    }
  }
}

// ---------------------------------------------------------------------------
// Units from canonical bytes: codec checks in order, admission last.

TEST(Units, FromCanonicalChecksCodecThenAdmission) {
  const RawUnit good{UnitOp::Elide, R("s"), {1, 3}, R("e"), D("root"), 0, UnitLife::Withdrawn};
  // The generic form of the wire record. Cases below replace, add or drop single keys of it and
  // encode the result, which keeps the bytes canonical and moves the failure on to the typed
  // checks.
  const ipld::Value wire = to_value(good);
  const ipld::Bytes canonical = item(wire);

  ipld::Bytes trailing = canonical;
  // 0x00 is a complete CBOR item, the integer 0. The bytes are thus well formed up to the end, and
  // the refusal is for having a second item after the record.
  trailing.push_back(0x00);
  // Keys written in declaration order rather than canonical order.
  ipld::Bytes out_of_order;
  // The head announces 7 pairs and exactly 7 follow. With another count the bytes would fail as
  // malformed CBOR before key order came into question. Canonical order puts shorter keys first,
  // so `life` belongs directly after `op`, where this map has `source`.
  ipld::write_map_head(out_of_order, 7);
  ipld::write_text(out_of_order, "op");
  ipld::write_text(out_of_order, "elide");
  ipld::write_text(out_of_order, "source");
  ipld::write_link(out_of_order, good.source);
  ipld::write_text(out_of_order, "span");
  write_span(out_of_order, good.span);
  ipld::write_text(out_of_order, "elided");
  ipld::write_link(out_of_order, good.elided);
  ipld::write_text(out_of_order, "root");
  ipld::write_link(out_of_order, good.root);
  ipld::write_text(out_of_order, "depth");
  ipld::write_uint(out_of_order, 0);
  ipld::write_text(out_of_order, "life");
  ipld::write_text(out_of_order, "withdrawn");

  const std::string kNotCanonical =
      "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)";
  // Differs from the text above in what is re-encoded: there the generic CBOR value, here the
  // decoded RawUnit. A map with an eighth key is canonical and passes the first comparison, but
  // the unit writes seven keys back and fails the second.
  const std::string kRoundTrip = "typed round-trip mismatch: re-encoding the decoded value differs from the input";
  struct Case {
    std::string name;
    ipld::Bytes bytes;
    std::string display;
  } cases[] = {
      {"wire form", canonical, ""},
      {"empty", {}, kDecode + "Eof"},
      {"trailing byte", trailing, kDecode + "TrailingData"},
      {"keys out of order", out_of_order, kNotCanonical},
      {"root event", item(to_value(RootEvent{RootKind::UserAction, R("x"), 1})),
       kDecode + ipld::msg_diagnostic("missing field `op`")},
      {"without life", item(testing::without(wire, "life")), kDecode + ipld::msg_diagnostic("missing field `life`")},
      {"source dag-cbor", item(with(wire, "source", ipld::Value::link(D("s")))),
       kDecode + ipld::msg_diagnostic("CID is not the content-addressable profile: expected raw codec 0x55, got 0x71")},
      {"root raw", item(with(wire, "root", ipld::Value::link(R("root")))),
       kDecode +
           ipld::msg_diagnostic("CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55")},
      {"depth 2^32", item(with(wire, "depth", ipld::Value::uint(4294967296))), kDecode + "Overflow { name: \"u32\" }"},
      {"unknown life", item(with(wire, "life", text("dead"))),
       kDecode + ipld::msg_diagnostic("unknown variant `dead`, expected one of `live`, `superseded`, `withdrawn`")},
      // Canonical CBOR that decodes, but is not what the writer writes.
      // An eighth key is passed over by the decoder and refused by the byte
      // comparison.
      {"eighth key", item(with(wire, "note", ipld::Value::uint(1))), kRoundTrip},
      {"op as a map", item(with(wire, "op", testing::entry_map({{"elide", ipld::Value::null()}}))), kRoundTrip},
      // Admission after every codec check.
      {"concise", item(with(wire, "op", text("concise"))),
       "decoded unit declares `Concise` (verification class `Ground`), which v0 does not admit: its check has no "
       "implementation, so the unit would be unverifiable evidence"},
      {"concise as a map", item(with(wire, "op", testing::entry_map({{"concise", ipld::Value::null()}}))), kRoundTrip},
      {"depth 3", item(with(wire, "depth", ipld::Value::uint(3))),
       "decoded unit declares depth 3, but `Elide` over source material implies depth 0. This is the check the old "
       "`Deserialize` derive bypassed."},
      {"empty span", item(with(wire, "span", to_value(Span{4, 4}))),
       "decoded unit's span [4, 4) covers no bytes and so addresses nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto unit = unit_from_canonical(c.bytes);
    EXPECT_EQ(unit ? std::string() : unit.error().display(), c.display);
    if (unit) {
      // The wire form is the one case expected to succeed, which is why a single unit serves for
      // the comparison. `good` is withdrawn, so this also shows that life survives decoding and
      // admission.
      EXPECT_EQ(*unit, good);
    }
  }
}

TEST(Units, FromJsonReadsThenAdmits) {
  const RawUnit good{UnitOp::Elide, R("s"), {1, 3}, R("e"), D("root"), 0, UnitLife::Live};
  // The JSON writer does not apply the admission rules, so units that must be refused can be
  // written out with it and read back.
  auto text_of = [&](auto change) {
    RawUnit u = good;
    change(u);
    return unit_json_text(u);
  };
  // Kept apart because the last case needs its size. The text is one line of n characters; with "
  // x" appended the space is column n + 1 and the stray `x` column n + 2, so 200 characters would
  // give column 202.
  const std::string depth_one = text_of([](RawUnit& u) { u.depth = 1; });
  struct Case {
    std::string name;
    std::string json;
    std::string display;
  } cases[] = {
      {"written form", unit_json_text(good), ""},
      {"concise with depth 5 and an empty span",
       text_of([](RawUnit& u) { u.op = UnitOp::Concise, u.depth = 5, u.span = {7, 7}; }),
       "decoded unit declares `Concise` (verification class `Ground`), which v0 does not admit: its check has no "
       "implementation, so the unit would be unverifiable evidence"},
      {"depth 1", depth_one,
       "decoded unit declares depth 1, but `Elide` over source material implies depth 0. This is the check the old "
       "`Deserialize` derive bypassed."},
      {"span 7..7", text_of([](RawUnit& u) { u.span = {7, 7}; }),
       "decoded unit's span [7, 7) covers no bytes and so addresses nothing"},
      // A reading failure comes before admission.
      {"depth 1 and trailing text", depth_one + " x",
       "trailing characters at line 1 column " + std::to_string(depth_one.size() + 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto unit = admit_unit_json(c.json);
    EXPECT_EQ(unit ? std::string() : unit.error().display(), c.display);
  }
}

// ---------------------------------------------------------------------------
// Reading a stored unit back.

// The harness's view of raw material, kept in a map; failures are texts
// tagged with the kind the harness would raise.
struct Failure {
  // The inner error's display text behind "storage: " or "integrity: ", which lets one string
  // comparison check both the kind and the message.
  std::string text;
};

struct Fixture {
  MemoryStore store;
  std::map<ipld::Cid, ipld::Bytes> sources;
  // Counts attempts, including those that find nothing, so a test can tell how far read_derivation
  // got.
  int loads = 0;

  // Files the bytes under their own raw Cid, the key by which the loader will look them up.
  ipld::Cid add_source(std::string_view s) {
    const ipld::Cid cid = R(s);
    sources[cid] = bytes_of(s);
    return cid;
  }

  // Runs read_derivation with a loader and a wrapper that both fail with Failure. The loader's
  // errors pass through as they are, with "storage: " already in the text, while errors the frame
  // finds go through the wrapper, where integrity() picks the prefix.
  std::expected<RawUnit, Failure> read(const ipld::Cid& unit) {
    return read_derivation(
        store, unit,
        [&](const ipld::Cid& cid) -> std::expected<ipld::Bytes, Failure> {
          // Counted before the lookup, so that a miss is counted as well.
          ++loads;
          auto it = sources.find(cid);
          if (it == sources.end()) return std::unexpected(Failure{"storage: source absent: " + cid.to_string()});
          return it->second;
        },
        [](const UnitReadError& e) { return Failure{(e.integrity() ? "integrity: " : "storage: ") + e.display()}; });
  }
};

// The successful path: source, root event, root content and Derivation are all in place, and
// reading the unit gives back what was sealed.
TEST(Units, ReadDerivationResealsAgainstStoredMaterial) {
  Fixture f;
  const ipld::Cid source = f.add_source("the whole source text");
  const ipld::Cid content = f.add_source("operator prompt");
  const RootEvent root{RootKind::OperatorPrompt, content, 0};
  // The root event has to be stored before the read, which fetches it by this Cid and then loads
  // the content the event names.
  const ipld::Cid root_id = *put_root_event(f.store, root);
  // Offsets 4 to 9 of the source are the word "whole".
  const RawUnit sealed = *seal_elision(UnitOp::Elide, f.sources[source], 4, 9, root_id);
  const ipld::Cid unit_id = *put_unit(f.store, sealed.derivation());

  auto got = f.read(unit_id);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // What is stored is the Derivation, without depth or life. Full equality holds because
  // re-sealing supplies depth 0 and live again, the same values sealing gave.
  EXPECT_EQ(*got, sealed);
  // One load for the unit's source and one for the root event's content, whose bytes are not used
  // but must be there.
  EXPECT_EQ(f.loads, 2);
  EXPECT_EQ(*unit_cid(*got), unit_id);
}

TEST(Units, ReadDerivationFailuresInCheckOrder) {
  const ipld::Bytes source_bytes = bytes_of("the whole source text");
  const ipld::Cid source = R("the whole source text");
  const ipld::Cid content = R("operator prompt");
  const RootEvent root{RootKind::OperatorPrompt, content, 0};
  // Computes the root's address without storing the event, so that a case can name a root the
  // store does not have.
  const ipld::Cid root_id = *root_cid(root);
  const Derivation good = seal_elision(UnitOp::Elide, source_bytes, 4, 9, root_id)->derivation();
  const ipld::Value wire = to_value(good);

  // What each case stores; the unit asked for is the Cid of `block` unless
  // `ask` is set.
  struct Case {
    std::string name;
    // A generic value rather than a Derivation, so that blocks with unknown, missing or wrongly
    // typed fields can be filed.
    ipld::Value block;
    std::string display;
    bool with_source = true;
    bool with_root = true;
    bool with_content = true;
    std::optional<ipld::Cid> ask{};
  };
  // The span still covers "whole" but the elided Cid is of other bytes. Re-sealing computes the
  // true Cid, so the new unit's address differs from the one asked for, and this is reported as
  // substitution before re-derivation gets to compare anything.
  const auto substituted = with(wire, "elided", ipld::Value::link(R("other")));
  const std::vector<Case> cases = {
      {"sound", wire, ""},
      {"absent block", wire, "storage: node not found: " + D("nothing").to_string(), true, true, true, D("nothing")},
      {"unknown key", with(wire, "life", text("live")),
       "storage: " + kDecode +
           ipld::msg_diagnostic("unknown field `life`, expected one of `op`, `source`, `span`, "
                                "`elided`, `root`")},
      {"missing span", testing::without(wire, "span"),
       "storage: " + kDecode + ipld::msg_diagnostic("missing field `span`")},
      {"unknown op", with(wire, "op", text("summarise")),
       "storage: " + kDecode +
           ipld::msg_diagnostic("unknown variant `summarise`, expected one of `concise`, `elide`, "
                                "`generate`")},
      {"dag-cbor source", with(wire, "source", ipld::Value::link(D("s"))),
       "storage: " + kDecode +
           ipld::msg_diagnostic("CID is not the content-addressable profile: expected raw codec 0x55, "
                                "got 0x71")},
      {"op as a map", with(wire, "op", testing::entry_map({{"elide", ipld::Value::null()}})),
       "storage: typed read did not preserve the identity named by {cid}"},
      // Material is loaded before the root event is read.
      {"source missing", wire, "storage: source absent: " + source.to_string(), false, false},
      {"root missing", wire, "storage: node not found: " + root_id.to_string(), true, false},
      {"root content missing", wire, "storage: source absent: " + content.to_string(), true, true, false},
      {"concise", with(wire, "op", text("concise")),
       "integrity: v0 mints elision only: `Concise` has verification class `Ground`, which has no implementation "
       "and no calibrated threshold. Minting it would produce a unit whose check nobody can run."},
      {"span outside", with(wire, "span", to_value(Span{4, 99})),
       "integrity: span [4, 99) does not lie within a source of 21 bytes"},
      {"elided of other bytes", substituted, "integrity: unit source substitution"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and source map for each case, since a block left over from an earlier one could
    // hide a missing root or source.
    Fixture f;
    if (c.with_source) f.sources[source] = source_bytes;
    if (c.with_content) f.sources[content] = bytes_of("operator prompt");
    if (c.with_root) {
      ASSERT_TRUE(put_root_event(f.store, root).has_value());
    }
    // Filed under the Cid of its own bytes, so even a malformed block passes content verification
    // and reaches the check the case is about.
    const ipld::Cid filed = f.store.file(item(c.block));
    const ipld::Cid asked = c.ask.value_or(filed);
    auto got = f.read(asked);
    std::string want = c.display;
    // The address depends on the encoded block and is not known where the table is written, so
    // {cid} holds its place; 5 is the length of that marker.
    if (auto at = want.find("{cid}"); at != std::string::npos) want.replace(at, 5, asked.to_string());
    EXPECT_EQ(got ? std::string() : got.error().text, want);
  }
}

TEST(Units, ReadDerivationRefusesBytesFiledUnderAnotherCid) {
  Fixture f;
  const ipld::Cid elsewhere = D("elsewhere");
  // A well-formed Derivation, so that the Cid it is filed under is the one thing wrong with it.
  const ipld::Bytes bytes = *encode_derivation({UnitOp::Elide, R("s"), {0, 1}, R("e"), D("r")});
  // Writes to the map directly, because file() would choose the Cid that matches the bytes.
  f.store.blocks[elsewhere] = bytes;
  auto got = f.read(elsewhere);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "storage: content verification failed: expected " + elsewhere.to_string() +
                                  ", computed " + ipld::cid_of_bytes(ipld::Codec::DagCbor, bytes).to_string());
  // Verification fails in the strict read, the first step, before the loader has been called for
  // the source.
  EXPECT_EQ(f.loads, 0);
}

// ---------------------------------------------------------------------------
// Packet nodes.

TEST(Units, PacketNodesKeepUnitOrderAndRepeats) {
  // u2 comes before u1 and appears twice, so sorting the units or dropping repeats would make the
  // decoded node differ. The second member is the list of parents.
  const PacketNode node{{{D("u2"), D("u1"), D("u2")}}, {D("prev")}};
  const ipld::Bytes bytes = *encode_unit_node(node);
  EXPECT_EQ(*decode_packet_node(bytes), node);

  MemoryStore store;
  const ipld::Cid id = store.file(bytes);
  EXPECT_EQ(*read_packet_node(store, id), node);

  const ipld::Value generic = to_value(node);
  // The packet decoder passes over the unknown key and the comparison after re-encoding refuses
  // it. A stored Derivation is stricter: there an unknown key already fails in the decoder.
  const ipld::Cid extra = store.file(item(with(generic, "note", ipld::Value::uint(0))));
  EXPECT_EQ(read_packet_node(store, extra).error().display(),
            "typed read did not preserve the identity named by " + extra.to_string());
  // Units are named by dag-cbor Cids; a raw one is refused during decoding, before the re-encoding
  // comparison.
  const ipld::Cid raw_unit =
      store.file(item(with(generic, "payload", testing::entry_map({{"units", testing::links(std::vector{R("u")})}}))));
  EXPECT_EQ(
      read_packet_node(store, raw_unit).error().display(),
      kDecode + ipld::msg_diagnostic("CID is not the content-addressable profile: expected dag-cbor codec 0x71, got "
                                     "0x55"));
  // A payload without the key is an error, not an empty list of units.
  const ipld::Cid no_units = store.file(item(with(generic, "payload", testing::entry_map({}))));
  EXPECT_EQ(read_packet_node(store, no_units).error().display(),
            kDecode + ipld::msg_diagnostic("missing field `units`"));
}

}  // namespace
}  // namespace sorv::frame
