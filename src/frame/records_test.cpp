/*
 * Checks the record writers, hashers and store operations against three references: fixture rows
 * made by another encoder, the generic value encoder, and byte strings spelled out by hand. The
 * examples() table feeds the first two comparisons, pairing each sample's written bytes with its
 * generic value and, where one applies, its hasher's Cid. Later tests vary one property at a time,
 * such as enumeration values, integer sizes, set order or repeats. The store tests use an
 * in-memory store whose blocks and insert count are inspected afterwards. Results are mostly
 * compared as hex, so a failure prints readable bytes.
 */
#include "frame/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/record_test_support.hpp"
#include "ipld/test_support.hpp"

namespace sorv::frame {
namespace {

using ipld::testing::hex;
using testing::D;
using testing::MemoryStore;
using testing::R;
using testing::to_value;

// One sample record in the forms the tests compare. The forms are built separately from the same
// record, so a slip in a writer is not copied into the generic value.
struct Example {
  std::string name;
  ipld::Bytes written;          // the record writer's bytes
  ipld::Value generic;          // the same record as a generic value
  // When set, it must equal the Cid of `written` itself, since the fixture test compares both with
  // the same column.
  std::optional<ipld::Cid> hashed;  // the record's hasher, where it has one
};

// Every writer, on the recipes of testdata/records.tsv.
std::vector<Example> examples() {
  std::vector<Example> out;
  // The encoders are not overloaded, so their names can be passed as plain arguments. unit_cid has
  // two overloads and could not be deduced that way; hashers are therefore called by the caller
  // and only their result is passed in.
  auto add = [&](std::string name, const auto& record, auto encode, std::optional<ipld::Cid> hashed) {
    out.push_back({std::move(name), *encode(record), to_value(record), hashed});
  };
  auto root = testing::sample_root_event();
  add("root_event", root, encode_root_event, *root_cid(root));
  auto harness = testing::sample_root_event_harness();
  add("root_event_harness", harness, encode_root_event, *root_cid(harness));
  auto unit = testing::sample_derivation();
  add("derivation", unit, encode_derivation, *unit_cid(unit));
  // No hasher here: unit_cid of a RawUnit addresses its Derivation, so its result would not match
  // the Cid of these wire bytes, which include depth and life.
  add("raw_unit", testing::sample_raw_unit(), encode_unit_wire, std::nullopt);
  for (auto [name, node] : {std::pair{"event_observation", testing::sample_event_observation()},
                            std::pair{"event_verdict", testing::sample_event_verdict()},
                            std::pair{"event_elision", testing::sample_event_elision()}})
    add(name, node, encode_event_node, *event_cid(node));
  // Retrieval and packet nodes have no hasher of their own, so only their bytes, and the Cid
  // computed from those bytes, are checked.
  add("retrieval_node", testing::sample_retrieval_node(), encode_retrieval_node, std::nullopt);
  add("retrieval_node_empty", testing::sample_retrieval_node_empty(), encode_retrieval_node, std::nullopt);
  add("packet_node", testing::sample_packet_node(), encode_unit_node, std::nullopt);
  return out;
}

// The fixture was written by another DAG-CBOR encoder (and BLAKE3 library)
// from the same recipes.
TEST(RecordWriters, MatchIndependentlyEncodedFixtures) {
  const auto rows = ipld::testing::read_tsv(SORV_TESTDATA "/records.tsv");
  const auto all = examples();
  // The loop below walks the rows and would not notice an example without a row; equal counts
  // catch one that was added here but not to the fixture.
  ASSERT_EQ(rows.size(), all.size());
  for (const auto& row : rows) {
    // Columns are the example's name, its Cid as text and its bytes in hex.
    ASSERT_EQ(row.size(), 3u);
    SCOPED_TRACE(row[0]);
    auto it = std::find_if(all.begin(), all.end(), [&](const Example& e) { return e.name == row[0]; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(hex(it->written), row[2]);
    // Addressing the bytes directly covers the records without a hasher too; the check after it
    // ties the hasher to the same Cid.
    EXPECT_EQ(ipld::cid_of_bytes(ipld::Codec::DagCbor, it->written).to_string(), row[1]);
    if (it->hashed) {
      EXPECT_EQ(it->hashed->to_string(), row[1]);
    }
  }
}

// The writers emit map entries in a precomputed order; the generic encoder
// sorts them. Agreement proves the order canonical.
TEST(RecordWriters, AreCanonicalAndAgreeWithGenericEncoder) {
  for (const Example& e : examples()) {
    SCOPED_TRACE(e.name);
    // The canonical check looks at the bytes alone, whereas the comparison below also shows that
    // they hold the right keys and values.
    EXPECT_TRUE(ipld::check_canonical(e.written).has_value());
    auto generic = ipld::encode_value(e.generic);
    ASSERT_TRUE(generic.has_value());
    EXPECT_EQ(hex(*generic), hex(e.written));
  }
}

TEST(RecordWriters, EveryEventKindAndEnumerationValue) {
  auto node = testing::sample_event_verdict();
  // With the three verdicts added below this makes seven kinds, each tried with five origins, so
  // 35 nodes. The elision deliberately carries a raw Cid where a reader expects a dag-cbor one,
  // because writers emit whatever Cid they are given.
  std::vector<EventKind> kinds = {EventKind::observation(), EventKind::intervention(), EventKind::retrieval(),
                                  EventKind::elision(R("not profile-checked by writers"))};
  for (auto v : {ReplyVerdict::Answer, ReplyVerdict::Narration, ReplyVerdict::Question})
    kinds.push_back(EventKind::verdict_of(v));
  for (const EventKind& kind : kinds) {
    for (auto origin : {Origin::Operator, Origin::Model, Origin::Tool, Origin::Historical, Origin::Harness}) {
      node.payload.kind = kind;
      node.payload.origin = origin;
      auto bytes = encode_event_node(node);
      EXPECT_EQ(hex(*bytes), hex(*ipld::encode_value(to_value(node))));
    }
  }
  for (auto kind : {RootKind::OperatorPrompt, RootKind::UserAction, RootKind::HarnessEvent}) {
    RootEvent root{kind, R("x"), 7};
    EXPECT_EQ(hex(*encode_root_event(root)), hex(*ipld::encode_value(to_value(root))));
  }
  for (auto op : {UnitOp::Concise, UnitOp::Elide, UnitOp::Generate})
    for (auto life : {UnitLife::Live, UnitLife::Superseded, UnitLife::Withdrawn}) {
      RawUnit unit = testing::sample_raw_unit();
      unit.op = op;
      unit.life = life;
      EXPECT_EQ(hex(*encode_unit_wire(unit)), hex(*ipld::encode_value(to_value(unit))));
      // derivation() drops depth and life, so these bytes change with op but stay the same across
      // the inner loop.
      EXPECT_EQ(hex(*encode_derivation(unit.derivation())), hex(*ipld::encode_value(to_value(unit.derivation()))));
    }
}

TEST(RecordWriters, RootEventWorkedLayout) {
  const ipld::Cid content = R("prompt");
  // Everything up to the digest is written out, independent of both encoders. In the last two
  // pieces, 0x25 announces 37 bytes: the five literal bytes 00 01 55 1e 20, then the 32 digest
  // bytes appended below.
  ipld::Bytes expected = ipld::testing::unhex(
      "a3"
      "63"
      "736571"
      "00"
      "64"
      "6b696e64"
      "6f"
      "6f70657261746f725f70726f6d7074"
      "67"
      "636f6e74656e74"
      "d82a5825000155"
      "1e20");
  expected.insert(expected.end(), content.digest_bytes().begin(), content.digest_bytes().end());
  EXPECT_EQ(hex(*encode_root_event(testing::sample_root_event())), hex(expected));
}

TEST(RecordWriters, SpanIntegersUseShortestHeads) {
  struct Case {
    std::uint64_t start;
    std::string head;
  };
  // The values sit around the points where the head grows: 23 fits in the head byte itself (17),
  // 24 needs one more byte (18 18), 256 needs two, 65536 four and 4294967296 eight.
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65536, "1a00010000"},
      {4294967296, "1b0000000100000000"},
      {18446744073709551615u, "1bffffffffffffffff"},
  };
  for (const Case& c : cases) {
    Derivation unit = testing::sample_derivation();
    // The end stays 0 even when the start is larger: the writer does not check that a span is well
    // ordered. A constant end also keeps the bytes before the start's head the same for each case.
    unit.span = {c.start, 0};
    // 64 "span" a2 63 "end" 00 65 "start" <head>
    const std::string span_entry =
        "647370616e"
        "a2"
        "63656e64"
        "00"
        "657374617274" +
        c.head;
    // Finding the entry anywhere is enough, because the first byte of a head fixes its length; a
    // longer encoding of the same number would begin differently.
    EXPECT_NE(hex(*encode_derivation(unit)).find(span_entry), std::string::npos) << c.start;
  }
}

TEST(RecordWriters, EmptySetsAreEmptyArrays) {
  const std::string bytes = hex(*encode_event_node(testing::sample_event_observation()));
  // rfind with position 0 can only match at the very start, so this is a prefix test: the result
  // is 0 or npos.
  EXPECT_EQ(bytes.rfind("a2"
                        "67706172656e7473"
                        "80",
                        0),
            0u);                // parents: []
  EXPECT_NE(bytes.find("67"
                       "736f7572636573"
                       "80"),
            std::string::npos);  // sources: []
}

TEST(RecordWriters, SetsAreWrittenInCidOrder) {
  // Insertion order is lost: raw Cids come before dag-cbor ones, and within
  // one codec the digest bytes decide.
  const ipld::Cid dag_a = D("a"), dag_b = D("b"), raw = R("z");
  // The expected order below puts dag_b before dag_a. If the digests were ordered like the names,
  // the test could not tell sorting by digest from sorting by label.
  ASSERT_LT(dag_b.digest, dag_a.digest);  // so digest order differs from name order
  EventNode first = testing::sample_event_observation();
  first.payload.sources.insert(dag_a);
  first.payload.sources.insert(raw);
  first.payload.sources.insert(dag_b);
  EventNode second = testing::sample_event_observation();
  second.payload.sources.insert(dag_b);
  second.payload.sources.insert(dag_a);
  second.payload.sources.insert(raw);
  EXPECT_EQ(*encode_event_node(first), *encode_event_node(second));

  ipld::Bytes expected;
  ipld::write_array_head(expected, 3);
  for (const ipld::Cid& cid : {raw, dag_b, dag_a}) cid.append_cbor(expected);
  EXPECT_NE(hex(*encode_event_node(first)).find(hex(expected)), std::string::npos);
}

TEST(RecordWriters, PacketUnitsKeepOrderAndRepeats) {
  // The outer braces hold payload and then parents, here empty. Units are a vector, so u2 must
  // appear twice and before u1; a CidSet would have sorted them and dropped the repeat.
  PacketNode node{{{D("u2"), D("u1"), D("u2")}}, {}};
  ipld::Bytes expected;
  ipld::write_array_head(expected, 3);
  for (const ipld::Cid& cid : node.payload.units) cid.append_cbor(expected);
  EXPECT_NE(hex(*encode_unit_node(node)).find(hex(expected)), std::string::npos);
}

// "verdict" appears twice for different reasons: first as the kind's name, then as the key of the
// field inside its content map.
TEST(RecordWriters, VerdictIsNestedOneEntryMaps) {
  ipld::Bytes out;
  write_event_kind(out, EventKind::verdict_of(ReplyVerdict::Narration));
  EXPECT_EQ(hex(out),
            "a1"
            "6776657264696374"
            "a1"
            "6776657264696374"
            "696e6172726174696f6e");
  // Writers append to the buffer, so the verdict's bytes must go before the next kind is written.
  out.clear();
  write_event_kind(out, EventKind::elision(D("u")));
  // 32 hex digits are 16 bytes: 1 + 8 + 1 + 5 for the maps and keys, plus the first byte of the
  // link's tag. The Cid itself is left out of the comparison.
  EXPECT_EQ(hex(out).substr(0, 32),
            "a1"
            "67656c6973696f6e"
            "a1"
            "64756e6974"
            "d8");
}

TEST(RecordHashers, UnitIdentityIgnoresDepthAndLife) {
  const Derivation unit = testing::sample_derivation();
  const ipld::Cid expected = ipld::cid_of_bytes(ipld::Codec::DagCbor, *encode_derivation(unit));
  EXPECT_EQ(*unit_cid(unit), expected);
  for (std::uint32_t depth : {0u, 1u, 4294967295u})
    for (auto life : {UnitLife::Live, UnitLife::Superseded, UnitLife::Withdrawn}) {
      RawUnit raw{unit.op, unit.source, unit.span, unit.elided, unit.root, depth, life};
      // The wire bytes differ from the Derivation's for any depth and life, even 0 and live, so
      // the equal Cid below cannot come from hashing the wire form.
      EXPECT_NE(*encode_unit_wire(raw), *encode_derivation(unit));
      EXPECT_EQ(*unit_cid(raw), expected);
    }
}

TEST(RecordHashers, EventKindEqualityIgnoresFieldsItDoesNotCarry) {
  EventKind a = EventKind::observation(), b = EventKind::observation();
  // An observation carries neither field, so these changes must not affect equality. A defaulted
  // comparison would make a and b differ.
  b.unit = D("ignored");
  b.verdict = ReplyVerdict::Question;
  EXPECT_EQ(a, b);
  EXPECT_NE(EventKind::verdict_of(ReplyVerdict::Answer), EventKind::verdict_of(ReplyVerdict::Question));
  EXPECT_NE(EventKind::elision(D("a")), EventKind::elision(D("b")));
  EXPECT_NE(EventKind::retrieval(), EventKind::intervention());
}

// ---------------------------------------------------------------------------
// Store and address.

TEST(StoreAndAddress, PutsReturnTheRecordCidAndStoreItsBytes) {
  MemoryStore store;
  const RootEvent root = testing::sample_root_event();
  const Derivation unit = testing::sample_derivation();
  const RetrievalNode node = testing::sample_retrieval_node();

  auto root_id = put_root_event(store, root);
  auto unit_id = put_unit(store, unit);
  auto node_id = put_retrieval_node(store, node);
  // Stops the test before any of the results is dereferenced if one of the puts failed.
  ASSERT_TRUE(root_id && unit_id && node_id);
  EXPECT_EQ(*root_id, *root_cid(root));
  EXPECT_EQ(*unit_id, *unit_cid(unit));
  EXPECT_EQ(*node_id, ipld::cid_of_bytes(ipld::Codec::DagCbor, *encode_retrieval_node(node)));
  EXPECT_EQ(store.blocks.at(*root_id), *encode_root_event(root));
  EXPECT_EQ(store.blocks.at(*unit_id), *encode_derivation(unit));
  EXPECT_EQ(store.blocks.at(*node_id), *encode_retrieval_node(node));
}

TEST(StoreAndAddress, StoringTwiceGivesOneBlockAndTheSameCid) {
  MemoryStore store;
  auto first = put_root_event(store, testing::sample_root_event());
  auto second = put_root_event(store, testing::sample_root_event());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // The second put finds the same bytes under the same Cid, which counts as success and not as a
  // collision.
  EXPECT_EQ(store.blocks.size(), 1u);
}

TEST(StoreAndAddress, RefusedBytesAreNeverStored) {
  const ipld::Bytes canonical = *encode_root_event(testing::sample_root_event());
  ipld::Bytes trailing = canonical;
  trailing.push_back(0x00);
  // {"b": 1, "a": 2}: keys out of order.
  const ipld::Bytes unsorted = ipld::testing::unhex("a2616201616102");
  // 1 written with a one-byte head.
  const ipld::Bytes long_int = ipld::testing::unhex("1801");
  struct Case {
    const char* name;
    ipld::Bytes bytes;
    std::string display;
  };
  // Two kinds of refusal: trailing and empty input fail to decode, and the message names the
  // decoder's reason; the other two decode, but encoding the value again gives different bytes, as
  // 18 01 becomes 01.
  const Case cases[] = {
      {"trailing byte", trailing, "failed to decode value from canonical dag-cbor: TrailingData"},
      {"unsorted keys", unsorted,
       "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)"},
      {"long integer", long_int,
       "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)"},
      {"empty", {}, "failed to decode value from canonical dag-cbor: Eof"},
  };
  for (const Case& c : cases) {
    // A fresh store for each case, so the insert count below belongs to that case alone.
    MemoryStore store;
    auto cid = store_and_address(store, c.bytes);
    ASSERT_FALSE(cid) << c.name;
    EXPECT_EQ(cid.error().kind, StoreErrorKind::Codec) << c.name;
    EXPECT_EQ(cid.error().display(), c.display) << c.name;
    EXPECT_EQ(store.inserts, 0u) << c.name;
  }
}

TEST(StoreAndAddress, StoreFailuresPassThroughUnchanged) {
  const RootEvent root = testing::sample_root_event();
  const ipld::Cid id = *root_cid(root);

  MemoryStore taken;
  // Plants a different block under the very Cid the root will get, which makes the put collide
  // without needing two inputs with one digest.
  taken.blocks[id] = ipld::testing::unhex("00");
  auto collided = put_root_event(taken, root);
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error().display(), "content-id collision: " + id.to_string() + " already holds different bytes");

  MemoryStore full;
  // The root encodes correctly, so the refusal can only come from the store, and its error must
  // arrive without being turned into a Codec one.
  full.fail_next = StoreError::backend(StoreOp::Insert, "record bytes exceed limit 10");
  auto refused = put_root_event(full, root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::backend(StoreOp::Insert, "record bytes exceed limit 10"));
  EXPECT_TRUE(full.blocks.empty());
}

TEST(StoreAndAddress, NodeWriterTakesAnyPayloadWriter) {
  // A journal node plugs its payload in the same way; a failing payload
  // writer's error comes back as it is.
  const CidSet parents = {D("head")};
  // The payload writer appends just its own item; encode_node has already written the outer map
  // head, the parents and the "payload" key.
  auto bytes = encode_node(parents, [](ipld::Bytes& out) -> std::expected<void, ipld::CodecError> {
    ipld::write_map_head(out, 1);
    ipld::write_text(out, "run");
    ipld::write_null(out);
    return {};
  });
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      hex(*bytes),
      hex(*ipld::encode_value(testing::entry_map(
          {{"parents", testing::links(parents)}, {"payload", testing::entry_map({{"run", ipld::Value::null()}})}}))));

  auto failed = encode_node(parents, [](ipld::Bytes&) -> std::expected<void, ipld::CodecError> {
    return std::unexpected(ipld::CodecError::encode("Struct value cannot be serialized."));
  });
  ASSERT_FALSE(failed);
  // The prefix comes from display(), the rest is the writer's own message, so the error has passed
  // through encode_node unaltered.
  EXPECT_EQ(failed.error().display(),
            "failed to encode value as canonical dag-cbor: Struct value cannot be serialized.");
}

TEST(RecordNodes, NodeWithParentFollowsExactlyOne) {
  // The extra parentheses around PacketNode keep the macro from splitting its argument at the
  // comma between the braces.
  EXPECT_EQ(node_with_parent(PacketBody{{D("u")}}, D("prev")), (PacketNode{{{D("u")}}, {D("prev")}}));
}

TEST(RecordNames, TablesFollowEnumeratorOrder) {
  // The JSON readers index these tables by enumerator value.
  EXPECT_EQ(name_of(Origin::Historical), "historical");
  // From here on each check takes the last enumerator, whose name would shift if an entry were
  // missing from its table or added before it.
  EXPECT_EQ(name_of(EventKindTag::Elision), "elision");
  EXPECT_EQ(name_of(ReplyVerdict::Question), "question");
  EXPECT_EQ(name_of(RootKind::HarnessEvent), "harness_event");
  EXPECT_EQ(name_of(UnitOp::Generate), "generate");
  EXPECT_EQ(name_of(UnitLife::Withdrawn), "withdrawn");
  EXPECT_EQ(find_name(enum_names<RootKind>(), "user_action"), 1u);
  // Lookup is exact: a hyphen for the underscore, or a capital letter as in the next check, finds
  // nothing.
  EXPECT_EQ(find_name(enum_names<RootKind>(), "user-action"), std::nullopt);
  EXPECT_EQ(find_name(enum_names<Origin>(), "Operator"), std::nullopt);
}

}  // namespace
}  // namespace sorv::frame
