/*
 * Checks projections against fixture bytes and Cids, through a store and back, and then the field
 * readers shared with other journal codecs. Refusals start from a good fixture decoded to a
 * generic value, which is edited in one place, encoded again and filed under its own Cid. The
 * lookup and hash therefore match, and the error text comes from the decoder.
 */
#include "journal/projection.hpp"

#include <gtest/gtest.h>

#include "journal/record_fields.hpp"
#include "journal/records_test_support.hpp"

namespace sorv::journal {
namespace {

using namespace testing;

// The recipes of testdata/session_records.tsv.
const Entry kFirst{D("ev1"), R("src1"), "user", {0, 24}};
const Entry kSecond{D("ev2"), R("src2"), "assistant", {5, 900}};

// Each name is the key of a fixture row. The order matters too: tests take the empty projection as
// samples()[0] and the one with two entries as samples()[1].
std::vector<std::pair<std::string, Projection>> samples() {
  return {{"projection_empty", Projection{1, "json-messages-v1", "messages", R("template"), {}}},
          // Out of event order, at the widest schema: both kept as given.
          {"projection",
           Projection{4294967295u, "responses-messages-v1", "input", R("{\"input\":[]}"), {kSecond, kFirst}}}};
}

// Wraps the store overload in one object, because an overloaded function name cannot be deduced as
// the reader argument of read_text.
auto read = [](frame::ContentStore& s, const Cid& id) { return read_projection(s, id); };

TEST(Projection, MatchesIndependentFixturesAndReadsBack) {
  for (const auto& [name, projection] : samples()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hex(*encode_projection(projection)), hex(fixture(name)));
    EXPECT_EQ(projection_cid(projection)->to_string(), fixtures().at(name).cid);

    MemoryStore store;
    auto cid = put_projection(store, projection);
    ASSERT_TRUE(cid.has_value()) << cid.error().display();
    auto back = read_projection(store, *cid);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, projection);
    // Decodes the fixture's own bytes rather than the block just written, so an error shared by
    // our writer and reader cannot hide in the round trip.
    EXPECT_EQ(*decode_projection(fixture(name)), projection);
  }
}

TEST(Projection, StoringTwiceGivesOneBlock) {
  MemoryStore store;
  const Projection projection = samples()[1].second;
  auto first = put_projection(store, projection);
  auto second = put_projection(store, projection);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  // Equal projections encode to equal bytes and so to one Cid, which leaves the second put nothing
  // new to add.
  EXPECT_EQ(store.blocks.size(), 1u);
}

TEST(Projection, StoreFailureIsPassedOnUnchanged) {
  MemoryStore store;
  store.fail_next = frame::StoreError::backend(frame::StoreOp::Insert, "record bytes exceed limit 10");
  auto cid = put_projection(store, samples()[0].second);
  ASSERT_FALSE(cid.has_value());
  // The error is compared as a value, so rewording it or changing its operation on the way up
  // would fail here. The store must also stay empty after the failed put.
  EXPECT_EQ(cid.error(), frame::StoreError::backend(frame::StoreOp::Insert, "record bytes exceed limit 10"));
  EXPECT_TRUE(store.blocks.empty());
}

TEST(Projection, StrictReadRefusals) {
  // This fixture holds kSecond before kFirst, so index 0 in the paths below is the assistant entry
  // and index 1 the user entry.
  const Value base = generic("projection");
  struct Case {
    std::string name;
    Value value;
    std::string expected;
  };
  // Each case changes one place, so its text can have only one cause. The field names in the
  // refusals follow kFields order, not the key order on the wire. The schema case uses 4294967296,
  // one more than the largest 32-bit value, which the fixture itself holds. Byte 160 is 0xa0, the
  // head of an empty map found where an array head was due.
  const std::vector<Case> cases = {
      {"extra key", with(base, {"extra"}, Value::uint(1)),
       refusal("unknown field `extra`, expected one of `schema`, `renderer`, `field`, `template`, `entries`")},
      {"template dag-cbor", with(base, {"template"}, Value::link(D("t"))), dag_profile_refusal()},
      {"entry source dag-cbor", with(base, {"entries", 1, "source"}, Value::link(D("s"))), dag_profile_refusal()},
      {"entry event raw", with(base, {"entries", 0, "event"}, Value::link(R("e"))), raw_profile_refusal()},
      {"schema past 32 bits", with(base, {"schema"}, Value::uint(4294967296u)),
       decode_text("Overflow { name: \"u32\" }")},
      {"missing template", without(base, {"template"}), refusal("missing field `template`")},
      {"entry missing span", without(base, {"entries", 0, "span"}), refusal("missing field `span`")},
      {"entry extra key", with(base, {"entries", 0, "name"}, Value::text("x")),
       refusal("unknown field `name`, expected one of `event`, `source`, `role`, `span`")},
      {"span extra key", with(base, {"entries", 0, "span", "len"}, Value::uint(1)),
       refusal("unknown field `len`, expected `start` or `end`")},
      {"entries as map", with(base, {"entries"}, Value::map({})),
       decode_text("TypeMismatch { name: \"array\", byte: 160 }")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text(encode(c.value), read), c.expected);
  }
}

TEST(Projection, ReadByRawCidNeverSucceeds) {
  MemoryStore store;
  const Cid cid = *put_projection(store, samples()[0].second);
  Cid raw = cid;
  // Only the codec changes and the digest stays, so the Cid names the same bytes under the other
  // profile.
  raw.codec = ipld::kRawCodec;
  EXPECT_EQ(outcome_text(read_projection(store, raw)), "node not found: " + raw.to_string());
  // Files the block under the raw Cid as well, to get past the lookup. Verification then computes
  // the dag-cbor Cid from the bytes, and that differs from the raw one asked for.
  store.blocks[raw] = store.blocks[cid];
  EXPECT_EQ(outcome_text(read_projection(store, raw)),
            "content verification failed: expected " + raw.to_string() + ", computed " + cid.to_string());
}

// A count announced in the bytes is no promise: a huge one must end at the
// end of the input, not in an allocation of that size.
TEST(Projection, HugeAnnouncedCountsAllocateNothing) {
  Bytes bytes = unhex(
      "a1"
      "67"
      "656e7472696573"
      "9b"
      "ffffffffffffffff");
  // Skips the map head, the key's head and the key's seven characters, 1 + 1 + 7 = 9 bytes, so the
  // cursor starts at the array head. No element follows the count, so reading the first one meets
  // the end of input.
  ipld::CborReader in(std::span<const std::uint8_t>(bytes).subspan(9));
  EXPECT_EQ(outcome_text(read_projection_entries(in)), decode_text("Eof"));

  Bytes projection = fixture("projection_empty");
  // The empty entries array (0x80) becomes a 2^64-1 element array, whose
  // first element is then the "renderer" key that follows.
  auto at = std::find(projection.begin(), projection.end(), 0x80);
  ASSERT_NE(at, projection.end());
  // Erasing invalidates the old iterator; the returned one marks the place where the nine-byte
  // head goes in.
  at = projection.erase(at);
  Bytes huge = unhex("9bffffffffffffffff");
  projection.insert(at, huge.begin(), huge.end());
  // 104 is 0x68, the head of an eight-byte text, here the key "renderer" read where the first
  // Entry map should start.
  EXPECT_EQ(outcome_text(decode_projection(projection)), decode_text("TypeMismatch { name: \"map\", byte: 104 }"));
}

TEST(SharedFieldReaders, OptionalCid) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string expected;  // "absent", the Cid text, or the error
  };
  Bytes dag, raw;
  ipld::write_link(dag, D("x"));
  ipld::write_link(raw, R("x"));
  // Absent is a success with an empty optional, while empty input is an error. In the text case 97
  // is 0x61, the head of a one-byte text.
  const std::vector<Case> cases = {
      {"null", unhex("f6"), "absent"},
      {"dag-cbor link", dag, D("x").to_string()},
      {"raw link", raw, raw_profile_refusal()},
      {"empty input", {}, decode_text("Eof")},
      {"text", unhex("6161"), decode_text("TypeMismatch { name: \"CID\", byte: 97 }")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipld::CborReader in(c.bytes);
    auto cid = read_optional_cid(in);
    // Two layers are opened in turn: the expected tells failure from success, then the optional
    // tells null from a link.
    std::string got = !cid ? cid.error().display() : *cid ? (*cid)->to_string() : "absent";
    EXPECT_EQ(got, c.expected);
    // The cursor's position is promised only after a successful read, so it is not checked for the
    // refused inputs.
    if (cid) {
      EXPECT_TRUE(in.at_end());
    }
  }
}

TEST(SharedFieldReaders, CidSetCollapsesRepeatsAndChecksProfiles) {
  Bytes bytes;
  // The writer keeps the array as given, with three links and "b" twice; the reader brings it down
  // to a set of two.
  frame::write_cid_array(bytes, std::vector<Cid>{D("b"), D("a"), D("b")});
  ipld::CborReader in(bytes);
  auto set = read_cid_set(in);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (frame::CidSet{D("a"), D("b")}));

  Bytes mixed;
  frame::write_cid_array(mixed, std::vector<Cid>{D("a"), R("b")});
  ipld::CborReader mixed_in(mixed);
  EXPECT_EQ(outcome_text(read_cid_set(mixed_in)), raw_profile_refusal());
}

TEST(SharedFieldReaders, StrictDecodeFromBytes) {
  auto decode = [](std::span<const std::uint8_t> b) { return decode_projection(b); };
  auto strict = [&](const Bytes& b) { return outcome_text(strict_decode(b, decode, encode_projection)); };
  EXPECT_EQ(strict(fixture("projection")), "ok");
  Bytes trailing = fixture("projection");
  // 0xf6 is a complete null by itself, so the refusal is about something following the record and
  // not about a malformed byte.
  trailing.push_back(0xf6);
  EXPECT_EQ(strict(trailing), decode_text("TrailingData"));
  // 1 as a two-byte integer: decodes, but is not the canonical form.
  Bytes wide = unhex(
      "a1"
      "63"
      "656e64"
      "1801");
  // Uses the generic value codec, since a map with the one key "end" would be refused as a
  // Projection before any bytes were compared. Encoding again writes 1 as the single byte 01, so
  // the result is one byte shorter than the input.
  EXPECT_EQ(
      outcome_text(strict_decode(
          wide, [](auto b) { return ipld::decode_value(b); }, [](const Value& v) { return ipld::encode_value(v); })),
      "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)");
}

}  // namespace
}  // namespace sorv::journal
