/*
 * Checks the journal node writer at byte level: whole nodes against a fixture table, then single
 * format rules against hex spelled out in the tests. The nodes come mostly from sample_nodes(),
 * and the results of encode_journal_node, journal_node_cid and put_journal_node are compared with
 * each other, so that bytes, Cid and error have to agree. Each test builds its own store, so the
 * order of the tests does not matter.
 */
#include "journal/journal_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "journal/journal_test_support.hpp"

namespace sorv::journal {
namespace {

using frame::testing::D;
using frame::testing::MemoryStore;
using frame::testing::R;
using ipld::Bytes;
using ipld::testing::hex;
using testing::node_fixtures;
using testing::sample_nodes;

// The fixture was written by another DAG-CBOR encoder and BLAKE3 library from
// the same recipes: one node per kind, each change, both run configurations.
TEST(JournalNodeWriter, MatchesIndependentlyEncodedFixtures) {
  const auto samples = sample_nodes();
  // Equal sizes plus the lookup by name below pair samples and rows one to one; a fixture row
  // without a sample fails here.
  ASSERT_EQ(samples.size(), node_fixtures().size());
  for (const auto& [name, node] : samples) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(node_fixtures().contains(name));
    const auto& fixture = node_fixtures().at(name);
    auto bytes = encode_journal_node(node);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(hex(*bytes), hex(fixture.bytes));
    auto cid = journal_node_cid(node);
    ASSERT_TRUE(cid.has_value());
    EXPECT_EQ(cid->to_string(), fixture.cid);
  }
}

TEST(JournalNodeWriter, CoversEveryKindAndChange) {
  std::set<std::size_t> kinds;
  std::set<std::size_t> changes_seen;
  for (const auto& [name, node] : sample_nodes()) {
    kinds.insert(node.payload.index());
    if (auto* call = std::get_if<records::ToolCall>(&node.payload)) changes_seen.insert(call->change.index());
  }
  // Some kinds have several samples, such as run and run_custom, and the sets count them once. A
  // new kind or change without a sample makes these sizes differ.
  EXPECT_EQ(kinds.size(), kJournalRecordTags.size());
  EXPECT_EQ(changes_seen.size(), kToolCallChangeNames.size());
}

TEST(JournalRecord, KindNumberIsPositionOfTag) {
  // The variant index is the kind number, so a new alternative placed before one of these would
  // shift it and fail here.
  EXPECT_EQ(JournalRecord(records::CompositionQueued{}).index(), 0u);
  EXPECT_EQ(JournalRecord(records::Run{}).index(), 6u);
  EXPECT_EQ(JournalRecord(records::Retrieval{}).index(), 24u);
  EXPECT_EQ(tag_of(records::RequestIntervention{}), "request_intervention");
  EXPECT_EQ(tag_of(records::Outcome{}), "outcome");
}

// The parts of the bytes that readers of the format rely on, spelled out.
TEST(JournalNodeWriter, FirstNodeOfRunStartsWithEmptyParentsThenRunRecord) {
  const auto bytes = *encode_journal_node({records::Run{2, default_session_config(), D("root")}, {}});
  const std::string start =
      "a2"
      "67" +
      hex(Bytes{'p', 'a', 'r', 'e', 'n', 't', 's'}) +
      "80"
      "67" +
      hex(Bytes{'p', 'a', 'y', 'l', 'o', 'a', 'd'}) +
      "a1"
      "63"
      "72756e"
      "a3"
      "64"
      "726f6f74" +
      "d82a58250001711e20";
  // The text stops just before the root digest: d82a is the link tag 42, 5825 opens a 37-byte
  // string, 00 is its prefix byte, and 01711e20 introduces a version 1 dag-cbor Cid with a 32-byte
  // BLAKE3 digest. "root" precedes "config" and "schema" because shorter keys sort first.
  EXPECT_EQ(hex(bytes).substr(0, start.size()), start);
  // ... then "config" with its 14 entries, and last "schema" 2.
  EXPECT_NE(hex(bytes).find("66636f6e666967ae"), std::string::npos);
  EXPECT_EQ(hex(bytes).substr(hex(bytes).size() - 16), "66736368656d6102");
}

TEST(JournalNodeWriter, ChangesAreBareNameOrOneEntryMap) {
  auto payload = [](ToolCallChange change) {
    Bytes out;
    // Encodes the record alone, without the parents/payload map around it. EXPECT is needed
    // because ASSERT cannot return from a lambda that has a result.
    EXPECT_TRUE(encode_journal_record(records::ToolCall{D("inv"), std::move(change)}, out).has_value());
    return hex(out);
  };
  // "change": "started"
  EXPECT_NE(payload(changes::Started{})
                .find("666368616e6765"
                      "6773746172746564"),
            std::string::npos);
  // "returned": a3 "kind" ... without execution, a4 with "execution" last.
  EXPECT_NE(payload(changes::Returned{D("e"), {}, ToolReturnKind::Host, {}}).find("a16872657475726e6564a3646b696e64"),
            std::string::npos);
  // With the outcome set, the map head grows from a3 to a4; an absent outcome is left out, not
  // written as null.
  const std::string with = payload(changes::Returned{D("e"), {}, ToolReturnKind::Host, ExecutionOutcome::Denied});
  EXPECT_NE(with.find("a16872657475726e6564a4646b696e64"), std::string::npos);
  EXPECT_NE(with.find("69657865637574696f6e6664656e696564"), std::string::npos);  // "execution" "denied"
}

TEST(JournalNodeWriter, SequencesKeepOrderAndParentsAreSorted) {
  const JournalNode forward{records::Transcript{{D("a"), D("b")}}, {D("p1"), D("p2")}};
  const JournalNode backward{records::Transcript{{D("b"), D("a")}}, {D("p2"), D("p1")}};
  auto f = *encode_journal_node(forward);
  auto b = *encode_journal_node(backward);
  EXPECT_NE(hex(f), hex(b));
  // Same parents either way: a set.
  EXPECT_EQ(hex(f).substr(0, 2 * (1 + 8 + 1 + 2 * 41)), hex(b).substr(0, 2 * (1 + 8 + 1 + 2 * 41)));
  // The parents are p1 and p2, so the digests of a and b can only be found in the transcript. The
  // ASSERT matters because a missing digest gives npos, the largest value, which would satisfy the
  // first comparison below.
  const Cid ca = D("a"), cb = D("b");
  const std::string a = hex(ca.digest_bytes());
  const std::string bb = hex(cb.digest_bytes());
  ASSERT_NE(hex(b).find(a), std::string::npos);
  EXPECT_LT(hex(b).find(bb), hex(b).find(a));
  EXPECT_LT(hex(f).find(a), hex(f).find(bb));
}

TEST(JournalNodeWriter, AbsentAndNullAuthorityContextWriteTheSameBytes) {
  SessionConfig absent;
  SessionConfig null_context;
  null_context.authority_context = json::Value();
  EXPECT_EQ(hex(*encode_journal_node({records::Run{2, absent, D("root")}, {}})),
            hex(*encode_journal_node({records::Run{2, null_context, D("root")}, {}})));
}

// JSON values inside the configuration: integers and floats stay apart,
// object keys go into canonical order.
TEST(JsonValueWriter, WritesCanonicalCbor) {
  struct Case {
    json::Value value;
    std::string bytes;
  };
  // Inserted as bb, a, c. Canonical order takes shorter keys first and then compares bytes, so the
  // expected output has a, c, bb.
  json::Value::Object keys;
  keys.emplace("bb", 1);
  keys.emplace("a", 2);
  keys.emplace("c", 3);
  // CBOR stores a negative n as -1 - n: -25 becomes 24, which no longer fits the head byte and
  // gives 3818. Floats keep 64 bits even for a whole number such as 1.0.
  const Case cases[] = {
      {json::Value(1.0), "fb3ff0000000000000"},
      {json::Value(1), "01"},
      {json::Value(-1), "20"},
      {json::Value(-25), "3818"},
      {json::Value(INT64_MIN), "3b7fffffffffffffff"},
      {json::Value(UINT64_MAX), "1bffffffffffffffff"},
      {json::Value(-0.0), "fb8000000000000000"},
      {json::Value(nullptr), "f6"},
      {json::Value(true), "f5"},
      {json::Value("x"), "6178"},
      {json::Value(json::Value::Array{1, "a"}), "82016161"},
      {json::Value(std::move(keys)), "a361610261630362626201"},
  };
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_TRUE(write_json_value(out, c.value).has_value());
    EXPECT_EQ(hex(out), c.bytes);
  }
}

TEST(JournalNodeWriter, NonFiniteFloatInConfigurationFailsAndStoresNothing) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    SessionConfig config;
    // The bad number sits inside an array, so the error has to travel up from a nested value to
    // the node.
    config.auxiliary = json::Value::Array{json::Value(bad)};
    const JournalNode node{records::Run{2, config, D("root")}, {}};
    auto bytes = encode_journal_node(node);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind, ipld::CodecErrorKind::Encode);
    EXPECT_EQ(bytes.error().display(),
              "failed to encode value as canonical dag-cbor: Struct value cannot be serialized.");
    EXPECT_EQ(journal_node_cid(node).error(), bytes.error());
    MemoryStore store;
    auto put = put_journal_node(store, node);
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error(), frame::StoreError::from_codec(bytes.error()));
    // Encoding has to fail before the store is touched; an insert counted here would mean a block
    // was written for a refused node.
    EXPECT_EQ(store.inserts, 0u);
  }
}

TEST(PutJournalNode, StoresTheCanonicalBytesUnderTheirCid) {
  MemoryStore store;
  for (const auto& [name, node] : sample_nodes()) {
    SCOPED_TRACE(name);
    auto cid = put_journal_node(store, node);
    ASSERT_TRUE(cid.has_value());
    EXPECT_EQ(*cid, *journal_node_cid(node));
    EXPECT_EQ(store.blocks.at(*cid), *encode_journal_node(node));
    EXPECT_EQ(put_journal_node(store, node), cid);  // idempotent
  }
}

}  // namespace
}  // namespace sorv::journal
