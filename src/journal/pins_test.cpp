/*
 * Checks pin snapshots from both sides: encoding against independent fixtures, and reading through
 * a store, through a cursor and from plain bytes. The three snapshots of samples() cover the good
 * path. The refusal tests alter a fixture value or assemble bytes by hand, then compare the
 * outcome as text, so the wording of the errors is fixed here too.
 */
#include "journal/pins.hpp"

#include <gtest/gtest.h>

#include "journal/records_test_support.hpp"

namespace sorv::journal {
namespace {

using namespace testing;

// The recipes of testdata/session_records.tsv.
Pins sample_pins_all() {
  Pins pins{"fix the bug", {}};
  // Filled out of declaration order: the bytes must not care.
  pins.entries[PinKind::LiveToolExchange] = D("tool");
  pins.entries[PinKind::SelectedTarget] = D("target");
  pins.entries[PinKind::SystemConstraint] = D("sys");
  pins.entries[PinKind::Objective] = D("objective");
  pins.entries[PinKind::LatestOperator] = D("op");
  pins.entries[PinKind::ObservedFacts] = D("facts");
  return pins;
}

// The names are keys of the fixture table. In pins_two both kind names have 16 letters, so their
// bytes decide: LiveToolExchange is written first, although SystemConstraint is declared first.
std::vector<std::pair<std::string, Pins>> samples() {
  return {{"pins_empty", Pins{}},
          {"pins_all", sample_pins_all()},
          {"pins_two", Pins{"ship", {{PinKind::SystemConstraint, D("sys")}, {PinKind::LiveToolExchange, D("tool")}}}}};
}

TEST(Pins, MatchesIndependentFixturesAndReadsBack) {
  for (const auto& [name, pins] : samples()) {
    SCOPED_TRACE(name);
    auto bytes = encode_pins_record(pins);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(hex(*bytes), hex(fixture(name)));
    EXPECT_EQ(pins_cid(pins)->to_string(), fixtures().at(name).cid);

    // A new store for each sample, so the read below can only find the block that was just put.
    MemoryStore store;
    auto cid = put_pins(store, pins);
    ASSERT_TRUE(cid.has_value()) << cid.error().display();
    EXPECT_EQ(*cid, *pins_cid(pins));
    auto back = read_pins(store, *cid);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, pins);
    // Decodes the fixture's bytes rather than the writer's own output, so an error shared by
    // writer and reader would still show.
    EXPECT_EQ(*decode_pins(fixture(name)), pins);
  }
}

// Written into another record's map entry and read back through a cursor,
// as the journal's semantic_pins record carries it.
TEST(Pins, EmbedsInAnotherMap) {
  // The entries are added as pins, z but come out as z, pins because the shorter key sorts first;
  // the reads below follow that order. write_pins may append only one value, since it fills a
  // single map entry.
  ipld::SortedMapWriter map;
  write_pins(map.entry("pins"), sample_pins_all());
  ipld::write_uint(map.entry("z"), 7);
  Bytes out;
  map.finish(out);
  ASSERT_TRUE(ipld::check_canonical(out).has_value());

  ipld::CborReader in(out);
  ASSERT_EQ(*in.read_map_head(), 2u);
  ASSERT_EQ(*in.read_key(), "z");
  ASSERT_EQ(*in.read_u64(), 7u);
  ASSERT_EQ(*in.read_key(), "pins");
  auto pins = read_pins(in);
  ASSERT_TRUE(pins.has_value()) << pins.error().display();
  EXPECT_EQ(*pins, sample_pins_all());
  // Holds only if read_pins stops right after its own map, which is the last value here.
  EXPECT_TRUE(in.at_end());
}

TEST(Pins, StrictReadRefusals) {
  // The cases each change one thing in this valid snapshot, so the refusal can only come from that
  // change. The expected list of kinds follows declaration order, not the order on the wire.
  const Value base = generic("pins_two");
  const std::string kKinds =
      "one of `Objective`, `SelectedTarget`, `ObservedFacts`, `LatestOperator`, `SystemConstraint`, "
      "`LiveToolExchange`";
  struct Case {
    std::string name;
    Value value;
    std::string expected;  // "mismatch" for the identity refusal
  };
  // A path of two names reaches into the inner map. The byte in a TypeMismatch is the head of the
  // value found: 5 for the integer 5, and 128 (hex 80) for an empty array.
  const std::vector<Case> cases = {
      {"extra key", with(base, {"note"}, Value::text("x")),
       refusal("unknown field `note`, expected `objective` or `entries`")},
      {"lower-case kind", with(base, {"entries", "objective"}, Value::link(D("o"))),
       refusal("unknown variant `objective`, expected " + kKinds)},
      {"missing objective", without(base, {"objective"}), refusal("missing field `objective`")},
      {"missing entries", without(base, {"entries"}), refusal("missing field `entries`")},
      {"raw pin", with(base, {"entries", "Objective"}, Value::link(R("o"))), raw_profile_refusal()},
      {"objective not text", with(base, {"objective"}, Value::uint(5)),
       decode_text("TypeMismatch { name: \"str\", byte: 5 }")},
      {"entries as array", with(base, {"entries"}, Value::list({})),
       decode_text("TypeMismatch { name: \"map\", byte: 128 }")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text(encode(c.value), [](auto& s, const Cid& id) { return read_pins(s, id); }), c.expected);
  }
}

TEST(Pins, ReadByCidRefusesWhatIsNotTheNamedBlock) {
  MemoryStore store;
  const Pins pins = sample_pins_all();
  const Cid cid = *put_pins(store, pins);
  // The same digest under the raw codec: absent, then present but unverifiable.
  Cid raw = cid;
  // Blocks are looked up by the whole Cid, codec included, so the same digest under another codec
  // is a different key.
  raw.codec = ipld::kRawCodec;
  EXPECT_EQ(outcome_text(read_pins(store, raw)), "node not found: " + raw.to_string());
  // Written straight into the map, because put_pins would file the block under its dag-cbor Cid.
  // Verification then computes that Cid, and the two differ in the codec alone.
  store.blocks[raw] = store.blocks[cid];
  EXPECT_EQ(outcome_text(read_pins(store, raw)),
            "content verification failed: expected " + raw.to_string() + ", computed " + cid.to_string());

  // Keys out of canonical order: valid CBOR, but not the canonical form.
  Bytes swapped = unhex(
      "a2"
      "69"
      "6f626a656374697665"
      "60"
      "67"
      "656e7472696573"
      "a0");
  // The fields are those of an empty snapshot, but the 9-letter "objective" stands before the
  // 7-letter "entries".
  EXPECT_EQ(read_text(swapped, [](auto& s, const Cid& id) { return read_pins(s, id); }),
            "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)");
}

TEST(Pins, DecodeRefusesRepeatsAndTrailingBytes) {
  // {"entries": {"Objective": d, "Objective": d}, "objective": ""}: only a
  // reader that skips the canonical check meets it.
  Bytes link;
  ipld::write_link(link, D("o"));
  // Ends after the first inner key; the pieces appended below add its link, the same key and link
  // again, and the closing "objective" field. The inner head a2 counts both copies, so the map is
  // well formed apart from the repeat.
  Bytes repeated = unhex(
      "a2"
      "67"
      "656e7472696573"
      "a2"
      "69"
      "4f626a656374697665");
  repeated.insert(repeated.end(), link.begin(), link.end());
  Bytes again = unhex(
      "69"
      "4f626a656374697665");
  repeated.insert(repeated.end(), again.begin(), again.end());
  repeated.insert(repeated.end(), link.begin(), link.end());
  Bytes tail = unhex(
      "69"
      "6f626a656374697665"
      "60");
  repeated.insert(repeated.end(), tail.begin(), tail.end());
  EXPECT_EQ(outcome_text(decode_pins(repeated)), refusal("duplicate map key `Objective`"));

  Bytes trailing = fixture("pins_empty");
  // 00 is a complete CBOR integer, so the map before it decodes normally and only the check for
  // leftover input refuses it.
  trailing.push_back(0x00);
  EXPECT_EQ(outcome_text(decode_pins(trailing)), decode_text("TrailingData"));
}

}  // namespace
}  // namespace sorv::journal
