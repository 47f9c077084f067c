/*
 * Tests the strict reads of event nodes, root events and retrieval nodes, where a block is fetched
 * by Cid, verified against that Cid, checked for canonical dag-cbor, decoded into its type and
 * compared with what the writer would produce. The refusal tables hold variants of a valid record
 * as generic values; run_cases encodes each one, files it in a new MemoryStore and compares the
 * whole refusal text. Exact texts also show which stage refused: a codec diagnostic from the
 * decode, or kMismatch from the final comparison. Malformed bytes, such as repeated keys or a
 * trailing item, are put together by hand instead.
 */
#include "frame/strict_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/record_test_support.hpp"
#include "ipld/test_support.hpp"

namespace sorv::frame {
namespace {

using testing::D;
using testing::item;
using testing::links;
using testing::MemoryStore;
using testing::R;
using testing::raw_entries;
using testing::raw_map;
using testing::text;
using testing::to_value;
using testing::with;
using testing::without;

// Prefix shared by refusals that come out of the CBOR layer; the tests append either a bare
// diagnostic such as TrailingData or a message wrapped by msg().
const std::string kDecode = "failed to decode value from canonical dag-cbor: ";
// Expected where a link must name plain bytes, as an event's payload, a root event's content and a
// retrieval's payload do, but the test supplies a dag-cbor Cid.
const std::string kWantRaw = "CID is not the content-addressable profile: expected raw codec 0x55, got 0x71";
// The reverse case: links to other records (root, sources, parents, an elision's unit, a
// retrieval's pointer, a part's source and event) must carry the dag-cbor codec, and the test
// supplies a raw one.
const std::string kWantDag = "CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55";
// Stands for the text of the Cid that was read.
const std::string kMismatch = "typed read did not preserve the identity named by {cid}";

// Builds the text of a refusal that carries a free-form message. The message goes through
// msg_diagnostic, so the tests do not spell out its wrapping themselves.
std::string msg(const std::string& m) { return kDecode + ipld::msg_diagnostic(m); }

// Fills the placeholder once the block's Cid is known, which is not until run_cases has encoded
// it. A text without the placeholder comes back unchanged, so the same call serves each case. The
// 5 is the length of "{cid}".
std::string replace_cid(std::string text, const ipld::Cid& cid) {
  if (auto at = text.find("{cid}"); at != std::string::npos) text.replace(at, 5, cid.to_string());
  return text;
}

// A block as the generic encoder writes it (so always canonical), filed under
// its own Cid and read back strictly. `display` is the refusal's text, empty
// when the read succeeds.
struct Case {
  std::string name;
  ipld::Value block;
  std::string display;
};

// Runs a table against one reader. `read` takes the store and a Cid and returns an expected whose
// error has display(), so event, root and retrieval readers share this loop.
template <class Read>
void run_cases(const std::vector<Case>& cases, Read read) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps blocks of earlier cases out of the size check at the end.
    MemoryStore store;
    const ipld::Bytes bytes = item(c.block);
    // Guards the table itself: a block that was not canonical would be refused before the typed
    // decode, and the case would no longer test the stage it was written for.
    ASSERT_TRUE(ipld::check_canonical(bytes).has_value());
    const ipld::Cid id = store.file(bytes);
    auto got = read(store, id);
    // Success is mapped to the empty string, so one comparison covers both outcomes: a case that
    // should fail but reads shows up as an empty text against the expected refusal.
    EXPECT_EQ(got ? std::string() : got.error().display(), replace_cid(c.display, id));
    // The store still holds just the filed block, so a read, whether accepted or refused, has
    // added nothing.
    EXPECT_EQ(store.blocks.size(), 1u);
  }
}

// Builds the one-entry map that stands for an enum variant with content, with the variant's name
// as the key. Calls nest, so an elision is kind_map("elision", kind_map("unit", link)).
ipld::Value kind_map(std::string_view name, ipld::Value content) {
  return testing::entry_map({{std::string(name), content}});
}

// A dag-cbor-looking Cid with other multihash parts.
ipld::Cid odd_cid(ipld::CidVersion version, std::uint64_t codec, std::uint64_t hash, std::size_t digest_len) {
  // The digest is filler of the wanted length and matches no stored block. The cases need no
  // target for it, because the refusal concerns the shape of the link and comes while the record
  // is decoded.
  std::vector<std::uint8_t> digest(digest_len, 0xab);
  // Dereferences the result without a check, so callers must pass a combination that Cid::make
  // accepts, such as V0 with dag-pb, SHA-256 and 32 bytes.
  return *ipld::Cid::make(version, codec, hash, digest);
}

// The verdict sample with only dag-cbor sources: the writer fixture mixes in a
// raw one, which a strict read refuses.
EventNode readable_verdict() {
  EventNode node = testing::sample_event_verdict();
  node.payload.sources = {D("s"), D("s2")};
  return node;
}

// ---------------------------------------------------------------------------
// Round trips and the store.

TEST(StrictRead, WrittenRecordsReadBackEqual) {
  // One store is shared by all three loops, so by the end it holds records of several types, which
  // the last step relies on.
  MemoryStore store;
  for (const EventNode& node :
       {testing::sample_event_observation(), readable_verdict(), testing::sample_event_elision()}) {
    const ipld::Cid id = store.file(*encode_event_node(node));
    auto first = read_event_node(store, id);
    // The second read of the same Cid must give an equal record, which shows that the first one
    // left the stored block usable.
    auto second = read_event_node(store, id);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, node);
    EXPECT_EQ(*second, *first);
  }
  // Root events and retrieval nodes go in through their put functions, so here the Cid returned by
  // the writer is itself tested as a name for reading.
  for (const RootEvent& root : {testing::sample_root_event(), testing::sample_root_event_harness()}) {
    auto id = put_root_event(store, root);
    ASSERT_TRUE(id);
    auto read = read_root_event(store, *id);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, root);
  }
  for (const RetrievalNode& node : {testing::sample_retrieval_node(), testing::sample_retrieval_node_empty()}) {
    auto id = put_retrieval_node(store, node);
    ASSERT_TRUE(id);
    auto read = read_retrieval_node(store, *id);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, node);
  }
  // Reads each stored block as a root event, whatever its type, and ignores the results. What
  // matters is that the store's contents are the same afterwards, even when a read refuses a block
  // of another type.
  const auto before = store.blocks;
  for (const auto& [id, bytes] : before) (void)read_root_event(store, id);
  EXPECT_EQ(store.blocks, before);
}

// Walks through the ways a fetch can fail before decoding starts: absent block, wrong content,
// wrong codec in the name, and a failing backend. The steps share one store and depend on their
// order.
TEST(StrictRead, FetchRefusals) {
  const ipld::Bytes a = *encode_event_node(testing::sample_event_observation());
  const ipld::Bytes b = *encode_event_node(testing::sample_event_verdict());
  // The Cids are computed without filing anything, so the store is still empty when a_id is first
  // asked for.
  const ipld::Cid a_id = ipld::cid_of_bytes(ipld::Codec::DagCbor, a);
  const ipld::Cid b_id = ipld::cid_of_bytes(ipld::Codec::DagCbor, b);

  MemoryStore store;
  auto absent = read_event_node(store, a_id);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), StoreError::not_found(a_id));
  EXPECT_EQ(absent.error().display(), "node not found: " + a_id.to_string());

  // The bytes of one node filed under another's name.
  store.blocks[b_id] = a;
  // Both names are well-formed dag-cbor Cids, so the refusal can only come from hashing the
  // fetched bytes: they give a_id where b_id was asked for.
  auto swapped = read_event_node(store, b_id);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().display(),
            "content verification failed: expected " + b_id.to_string() + ", computed " + a_id.to_string());

  // Right digest, wrong codec: a name outside the dag-cbor profile never verifies.
  const ipld::Cid raw_named =
      *ipld::Cid::make(ipld::CidVersion::V1, ipld::kRawCodec, ipld::kBlake3Code, a_id.digest_bytes());
  store.blocks[raw_named] = a;
  // The digest in the name does match the bytes, but the computed Cid carries the dag-cbor codec.
  // Comparing whole Cids, not digests alone, is what makes the two differ.
  auto raw = fetch_block(store, raw_named);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), StoreError::from_codec(ipld::CodecError::verification(raw_named, a_id)));

  // The block for a_id has not been filed yet, so a read that lost the backend's error would
  // report "node not found" instead. The error must arrive unchanged.
  store.fail_next = StoreError::backend(StoreOp::Get, "Permission denied (os error 13)");
  auto broken = read_root_event(store, a_id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), StoreError::backend(StoreOp::Get, "Permission denied (os error 13)"));

  // Only now is the block filed under its own name; the fetch then returns exactly the stored
  // bytes.
  store.blocks[a_id] = a;
  auto fetched = fetch_block(store, a_id);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*fetched, a);
}

TEST(StrictRead, CanonicalCheckComesBeforeDecoding) {
  ipld::Bytes trailing = *encode_root_event(testing::sample_root_event());
  // 0x00 is a complete CBOR item, the integer 0, so the block is a valid record followed by a
  // second valid item, not a damaged record.
  trailing.push_back(0x00);
  // The canonical bytes with their keys in declaration order, not key order.
  const ipld::Value root = to_value(testing::sample_root_event());
  // Canonical dag-cbor puts shorter keys first, so the writer's order is seq, kind, content. Here
  // the same three entries are written as kind, content, seq.
  const ipld::Bytes unsorted = raw_map(
      {{"kind", item(*root.find("kind"))}, {"content", item(*root.find("content"))}, {"seq", item(*root.find("seq"))}});
  // Not even a record: canonical, but it fails only once decoded.
  const ipld::Bytes number = ipld::testing::unhex("05");
  struct Bad {
    const char* name;
    ipld::Bytes bytes;
    std::string display;
  };
  const Bad cases[] = {
      {"trailing", trailing, kDecode + "TrailingData"},
      {"unsorted", unsorted, "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)"},
      {"number", number, kDecode + "TypeMismatch { name: \"map\", byte: 5 }"},
  };
  for (const Bad& c : cases) {
    MemoryStore store;
    // Filing computes the Cid from the bad bytes themselves, so content verification passes and
    // the read gets as far as the canonical check.
    const ipld::Cid id = store.file(c.bytes);
    auto read = read_root_event(store, id);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().kind, StoreErrorKind::Codec) << c.name;
    EXPECT_EQ(read.error().display(), c.display) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Event nodes.

TEST(StrictRead, EventNodeRefusals) {
  // Starts from a verdict that reads successfully, so each refusal below is due to the one change
  // its case makes.
  const ipld::Value node = to_value(readable_verdict());
  const ipld::Value body = *node.find("payload");
  // Changes one key of the inner payload map and puts the result back into the node. A new key is
  // added and an existing one replaced, which is why "extra" and "depth" can use the same helper.
  auto body_with = [&](std::string_view key, ipld::Value v) { return with(node, "payload", with(body, key, v)); };
  auto body_without = [&](std::string_view key) { return with(node, "payload", without(body, key)); };
  const ipld::Cid p1 = D("p1"), p2 = D("p2");
  // The out-of-order cases list p2 before p1. If the Cids happened to sort the other way, those
  // lists would be in writer order and the reads would succeed.
  ASSERT_LT(p1, p2);

  // The number in a TypeMismatch is the first byte of the item found: -1 encodes as 0x20, hence
  // 32, and an empty list as 0x80, hence 128. When several fields are absent the first in
  // declaration order is named, so root is reported before depth. An unknown key in the payload
  // map is refused by the decode, while one in the node map is skipped and then caught by the
  // comparison.
  run_cases(
      {
          {"as written", node, ""},
          {"depth 2^32-1", body_with("depth", ipld::Value::uint(4294967295u)), ""},
          {"seq 2^64-1", body_with("seq", ipld::Value::uint(18446744073709551615u)), ""},
          // Refused by the typed decode.
          {"eighth body key", body_with("extra", ipld::Value::uint(1)),
           msg("unknown field `extra`, expected one of `root`, `origin`, `kind`, `payload`, `seq`, `sources`, "
               "`depth`")},
          {"dag-cbor payload", body_with("payload", ipld::Value::link(D("x"))), msg(kWantRaw)},
          {"raw root", body_with("root", ipld::Value::link(R("x"))), msg(kWantDag)},
          {"raw source", body_with("sources", links(std::vector{R("x")})), msg(kWantDag)},
          {"raw parent", with(node, "parents", links(std::vector{R("x")})), msg(kWantDag)},
          {"raw elision unit", body_with("kind", kind_map("elision", kind_map("unit", ipld::Value::link(R("u"))))),
           msg(kWantDag)},
          {"sha-256 root",
           body_with("root",
                     ipld::Value::link(odd_cid(ipld::CidVersion::V1, ipld::kDagCborCodec, ipld::kSha256Code, 32))),
           msg("CID is not the content-addressable profile: expected BLAKE3 multihash 0x1e, got 0x12")},
          {"short digest root",
           body_with("root",
                     ipld::Value::link(odd_cid(ipld::CidVersion::V1, ipld::kDagCborCodec, ipld::kBlake3Code, 20))),
           msg("CID is not the content-addressable profile: expected a 32-byte digest, got 20 bytes")},
          {"CIDv0 root",
           body_with("root",
                     ipld::Value::link(odd_cid(ipld::CidVersion::V0, ipld::kDagPbCodec, ipld::kSha256Code, 32))),
           msg("CID is not the content-addressable profile: expected CIDv1, got V0")},
          {"no depth", body_without("depth"), msg("missing field `depth`")},
          {"no root, no depth", with(node, "payload", without(without(body, "root"), "depth")),
           msg("missing field `root`")},
          {"no payload", without(node, "payload"), msg("missing field `payload`")},
          {"no parents", without(node, "parents"), msg("missing field `parents`")},
          {"depth 2^32", body_with("depth", ipld::Value::uint(4294967296u)), kDecode + "Overflow { name: \"u32\" }"},
          {"negative seq", body_with("seq", ipld::Value::integer(-1)),
           kDecode + "TypeMismatch { name: \"u64\", byte: 32 }"},
          {"capitalised origin", body_with("origin", text("Operator")),
           msg("unknown variant `Operator`, expected one of `operator`, `model`, `tool`, `historical`, `harness`")},
          {"unknown kind", body_with("kind", text("reply")),
           msg("unknown variant `reply`, expected one of `observation`, `intervention`, `verdict`, `retrieval`, "
               "`elision`")},
          {"verdict without content", body_with("kind", text("verdict")),
           msg("invalid type: unit variant, expected struct variant EventKind::Verdict")},
          {"elision without content", body_with("kind", text("elision")),
           msg("invalid type: unit variant, expected struct variant EventKind::Elision")},
          {"capitalised verdict", body_with("kind", kind_map("verdict", kind_map("verdict", text("Answer")))),
           msg("unknown variant `Answer`, expected one of `answer`, `narration`, `question`")},
          {"verdict content extra key",
           body_with("kind",
                     kind_map("verdict", with(kind_map("verdict", text("answer")), "why", ipld::Value::uint(1)))),
           msg("unknown field `why`, expected `verdict`")},
          {"elision content other key",
           body_with("kind", kind_map("elision", kind_map("units", ipld::Value::link(D("u"))))),
           msg("unknown field `units`, expected `unit`")},
          {"elision content empty", body_with("kind", kind_map("elision", testing::entry_map({}))),
           msg("missing field `unit`")},
          {"kind as two-entry map",
           body_with("kind", with(kind_map("observation", ipld::Value::null()), "retrieval", ipld::Value::null())),
           msg("invalid length 2, expected an enum as a map of one entry")},
          {"kind as number", body_with("kind", ipld::Value::uint(2)),
           kDecode + "TypeMismatch { name: \"str\", byte: 2 }"},
          {"not a map", ipld::Value::list({}), kDecode + "TypeMismatch { name: \"map\", byte: 128 }"},
          // Decoded, but not what the writer writes: refused by the comparison.
          {"third node key", with(node, "zzz", ipld::Value::uint(0)), kMismatch},
          {"third node key holding garbage", with(node, "extra", ipld::Value::list({ipld::Value::float64(1.5)})),
           kMismatch},
          {"repeated parent", with(node, "parents", links(std::vector{p1, p1})), kMismatch},
          {"parents out of order", with(node, "parents", links(std::vector{p2, p1})), kMismatch},
          {"sources out of order", body_with("sources", links(std::vector{p2, p1})), kMismatch},
          {"unit kind as a map", body_with("kind", kind_map("observation", ipld::Value::null())), kMismatch},
          {"verdict name as a map",
           body_with("kind", kind_map("verdict", kind_map("verdict", kind_map("answer", ipld::Value::null())))),
           kMismatch},
          {"origin as a map", body_with("origin", kind_map("tool", ipld::Value::null())), kMismatch},
      },
      [](ContentStore& s, const ipld::Cid& id) { return read_event_node(s, id); });
}

TEST(StrictRead, SetsMergeRepeatsWhenDecoded) {
  ipld::Value node = to_value(readable_verdict());
  // Three links with one repeat, out of order, decode to a set of two. This is why the strict read
  // needs its comparison: the writer would give back a two-link list, which differs from the
  // stored three.
  node = with(node, "parents", links(std::vector{D("p2"), D("p1"), D("p2")}));
  auto decoded = decode_event_node(item(node));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->parents, (CidSet{D("p1"), D("p2")}));
}

// ---------------------------------------------------------------------------
// Root events.

TEST(StrictRead, RootEventRefusals) {
  // Unlike a node, a root event is a single map and refuses an unknown key in the decode itself.
  // The bytes in the type mismatches are again item heads: the text "0" starts with 0x61, hence
  // 97, and a one-byte byte string with 0x41, hence 65.
  const ipld::Value root = to_value(testing::sample_root_event());
  run_cases(
      {
          {"as written", root, ""},
          {"hyphenated kind", with(root, "kind", text("operator-prompt")),
           msg("unknown variant `operator-prompt`, expected one of `operator_prompt`, `user_action`, "
               "`harness_event`")},
          {"dag-cbor content", with(root, "content", ipld::Value::link(D("x"))), msg(kWantRaw)},
          {"extra key", with(root, "extra", ipld::Value::uint(0)),
           msg("unknown field `extra`, expected one of `kind`, `content`, `seq`")},
          {"no seq", without(root, "seq"), msg("missing field `seq`")},
          {"no kind, no seq", without(without(root, "kind"), "seq"), msg("missing field `kind`")},
          {"text seq", with(root, "seq", text("0")), kDecode + "TypeMismatch { name: \"u64\", byte: 97 }"},
          {"content not a link", with(root, "content", ipld::Value::bytes({1})),
           kDecode + "TypeMismatch { name: \"CID\", byte: 65 }"},
          {"kind as a map", with(root, "kind", kind_map("user_action", ipld::Value::null())), kMismatch},
      },
      [](ContentStore& s, const ipld::Cid& id) { return read_root_event(s, id); });
}

// ---------------------------------------------------------------------------
// Retrieval nodes.

TEST(StrictRead, RetrievalNodeRefusals) {
  const ipld::Value node = to_value(testing::sample_retrieval_node());
  const ipld::Value body = *node.find("payload");
  // Takes the first part as a template, so the sample must hold at least one.
  const ipld::Value part = (*body.find("parts")->as_list())[0];
  auto body_with = [&](std::string_view key, ipld::Value v) { return with(node, "payload", with(body, key, v)); };
  // Replaces the whole parts list with a single altered part, so the part under test is the only
  // one the decoder meets.
  auto part_with = [&](std::string_view key, ipld::Value v) {
    return body_with("parts", ipld::Value::list({with(part, key, v)}));
  };
  auto part_without = [&](std::string_view key) { return body_with("parts", ipld::Value::list({without(part, key)})); };
  const ipld::Value span = *body.find("span");

  // Span{9, 2} is accepted: this read does not require start to come before end. The mismatch
  // bytes follow from the encoding: -5 is 0x24, hence 36, and an empty map is 0xa0, hence 160.
  run_cases(
      {
          {"as written", node, ""},
          {"no parts", body_with("parts", ipld::Value::list({})), ""},
          {"end before start", body_with("span", to_value(Span{9, 2})), ""},
          {"dag-cbor payload", body_with("payload", ipld::Value::link(D("x"))), msg(kWantRaw)},
          {"raw pointer", body_with("pointer", ipld::Value::link(R("x"))), msg(kWantDag)},
          {"raw part source", part_with("source", ipld::Value::link(R("x"))), msg(kWantDag)},
          {"raw part event", part_with("event", ipld::Value::link(R("x"))), msg(kWantDag)},
          {"raw parent", with(node, "parents", links(std::vector{R("x")})), msg(kWantDag)},
          {"parts absent", with(node, "payload", without(body, "parts")), msg("missing field `parts`")},
          {"extra body key", body_with("extra", ipld::Value::uint(0)),
           msg("unknown field `extra`, expected one of `pointer`, `span`, `total`, `payload`, `parts`")},
          {"extra span key", body_with("span", with(span, "length", ipld::Value::uint(1))),
           msg("unknown field `length`, expected `start` or `end`")},
          {"span without end", body_with("span", without(span, "end")), msg("missing field `end`")},
          {"extra part key", part_with("extra", ipld::Value::uint(0)),
           msg("unknown field `extra`, expected one of `source`, `span`, `event`")},
          {"part without event", part_without("event"), msg("missing field `event`")},
          {"part without source and event",
           body_with("parts", ipld::Value::list({without(without(part, "event"), "source")})),
           msg("missing field `source`")},
          {"negative total", body_with("total", ipld::Value::integer(-5)),
           kDecode + "TypeMismatch { name: \"u64\", byte: 36 }"},
          {"parts as a map", body_with("parts", testing::entry_map({})),
           kDecode + "TypeMismatch { name: \"array\", byte: 160 }"},
          {"extra node key", with(node, "extra", ipld::Value::null()), kMismatch},
          {"repeated parent", with(node, "parents", links(std::vector{D("ptr"), D("ptr")})), kMismatch},
      },
      [](ContentStore& s, const ipld::Cid& id) { return read_retrieval_node(s, id); });
}

TEST(StrictRead, RetrievalTotalKeepsAllSixtyFourBits) {
  const ipld::Bytes bytes = *encode_retrieval_node(testing::sample_retrieval_node());
  // 0x1b announces an eight-byte unsigned integer, and eight 0xff bytes make 2^64-1. Checking the
  // bytes first proves the sample really holds the largest value, so the read below cannot pass on
  // a smaller one.
  ASSERT_NE(ipld::testing::hex(bytes).find("1bffffffffffffffff"), std::string::npos);
  auto node = read_retrieval_node(bytes);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->payload.total, 18446744073709551615u);
  EXPECT_EQ(node->payload.parts, testing::sample_retrieval_node().payload.parts);
}

// ---------------------------------------------------------------------------
// Repeated keys cannot be canonical, so only the decoders on bytes meet them.

TEST(StrictRead, RepeatedKeysAreRefusedByTheDecoders) {
  using Entries = std::vector<std::pair<std::string, ipld::Bytes>>;
  // Appends a second copy of the entry with the same value, so the refusal must come from the
  // repeated key and not from two values that disagree.
  auto repeat = [](const ipld::Value& map, const std::string& key) {
    Entries entries = raw_entries(map);
    entries.emplace_back(key, item(*map.find(key)));
    return raw_map(entries);
  };
  // Swaps in ready-made bytes for one entry, which lets a malformed map sit inside a well-formed
  // one. The keys of `map` are unique, so `inner` is moved from at most once. A key that is absent
  // leaves the map unchanged.
  auto nest = [](const ipld::Value& map, const std::string& key, ipld::Bytes inner) {
    Entries entries = raw_entries(map);
    for (auto& e : entries)
      if (e.first == key) e.second = std::move(inner);
    return raw_map(entries);
  };

  const ipld::Value event = to_value(testing::sample_event_elision());
  const ipld::Value event_body = *event.find("payload");
  const ipld::Value elision = *event_body.find("kind")->find("elision");
  const ipld::Value root = to_value(testing::sample_root_event());
  const ipld::Value retrieval = to_value(testing::sample_retrieval_node());
  const ipld::Value retrieval_body = *retrieval.find("payload");
  const ipld::Value span = *retrieval_body.find("span");

  struct Bad {
    const char* name;
    ipld::Bytes bytes;
    std::string field;
  };
  // The repeats sit at three levels: the node map, the payload map and the elision's content. The
  // last is built from the inside out, by repeating "unit", wrapping it as the kind and then
  // placing that in the payload.
  const Bad events[] = {
      {"payload", repeat(event, "payload"), "payload"},
      {"parents", repeat(event, "parents"), "parents"},
      {"seq", nest(event, "payload", repeat(event_body, "seq")), "seq"},
      {"unit", nest(event, "payload", nest(event_body, "kind", raw_map({{"elision", repeat(elision, "unit")}}))),
       "unit"},
  };
  for (const Bad& c : events) {
    auto got = decode_event_node(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().display(), msg("duplicate field `" + c.field + "`")) << c.name;
  }

  auto root_got = decode_root_event(repeat(root, "kind"));
  ASSERT_FALSE(root_got);
  EXPECT_EQ(root_got.error().display(), msg("duplicate field `kind`"));

  // The same three levels for a retrieval: the node, its payload and the span inside the payload.
  // The bytes overload of read_retrieval_node is used, so no store or Cid takes part.
  const Bad retrievals[] = {
      {"payload", repeat(retrieval, "payload"), "payload"},
      {"total", nest(retrieval, "payload", repeat(retrieval_body, "total")), "total"},
      {"start", nest(retrieval, "payload", nest(retrieval_body, "span", repeat(span, "start"))), "start"},
  };
  for (const Bad& c : retrievals) {
    auto got = read_retrieval_node(c.bytes);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().display(), msg("duplicate field `" + c.field + "`")) << c.name;
  }
}

TEST(StrictRead, DecodersRefuseTrailingBytes) {
  ipld::Bytes event = *encode_event_node(testing::sample_event_observation());
  ipld::Bytes root = *encode_root_event(testing::sample_root_event());
  ipld::Bytes retrieval = *encode_retrieval_node(testing::sample_retrieval_node());
  // 0xf6 is CBOR null, a whole item after the record, so each decoder must notice that input is
  // left over once its record has ended.
  for (ipld::Bytes* b : {&event, &root, &retrieval}) b->push_back(0xf6);
  EXPECT_EQ(decode_event_node(event).error().display(), kDecode + "TrailingData");
  EXPECT_EQ(decode_root_event(root).error().display(), kDecode + "TrailingData");
  EXPECT_EQ(read_retrieval_node(retrieval).error().display(), kDecode + "TrailingData");
}

TEST(StrictRead, NodeMapSkipsUnknownValuesWithinTheDepthLimit) {
  // An unknown node key's value is skipped whole, nesting limit included.
  ipld::Value deep = ipld::Value::null();
  // 254 lists around a null, placed inside the node map, make 255 containers open at the deepest
  // point, which is still accepted.
  for (int i = 0; i < 254; ++i) deep = ipld::Value::list({deep});
  ipld::Value node = with(to_value(testing::sample_event_observation()), "zzz", deep);
  EXPECT_TRUE(decode_event_node(item(node)).has_value());

  ipld::Bytes too_deep = item(to_value(testing::sample_event_observation()));
  // Rewrites the map head from two entries to three (0xa3) so that the key and value appended
  // below belong to the node. The key lands last, out of key order, and the refusal is still the
  // one for depth.
  too_deep[0] = 0xa3;
  ipld::write_text(too_deep, "zzz");
  // Writes 256 one-element array heads in a row; with the null that follows, the item is complete,
  // so its depth is what gets refused, not missing input.
  for (int i = 0; i < 256; ++i) ipld::write_array_head(too_deep, 1);
  ipld::write_null(too_deep);
  auto refused = decode_event_node(too_deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kDecode + "DepthLimit");
}

}  // namespace
}  // namespace sorv::frame
