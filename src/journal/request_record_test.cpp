/*
 * Checks how a request record is encoded, identified, stored and read back. samples() supplies one
 * record without a composition and one with it. The tests compare their bytes and Cids with
 * fixtures, pin the map layout, then alter a fixture one field at a time to see how the strict
 * reader refuses it.
 */
#include "journal/request_record.hpp"

#include <gtest/gtest.h>

#include "journal/projection.hpp"
#include "journal/records_test_support.hpp"

namespace sorv::journal {
namespace {

using namespace testing;

// The recipes of testdata/session_records.tsv.
std::vector<std::pair<std::string, RequestRecord>> samples() {
  // The names double as fixture keys, so each recipe has to keep matching the fixture it names.
  return {{"request_record", RequestRecord{std::nullopt, D("projection"), R("request bytes"), "openai"}},
          {"request_record_composed",
           RequestRecord{D("composition"), D("projection"), R("request bytes"), "composition-context-v1"}}};
}

auto read = [](frame::ContentStore& s, const Cid& id) { return read_request_record(s, id); };

TEST(RequestRecord, MatchesIndependentFixturesAndReadsBack) {
  for (const auto& [name, record] : samples()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hex(*encode_request_record(record)), hex(fixture(name)));
    EXPECT_EQ(request_record_cid(record)->to_string(), fixtures().at(name).cid);
    MemoryStore store;
    auto cid = put_request_record(store, record);
    // An assertion rather than an expectation, because the next line dereferences cid.
    ASSERT_TRUE(cid.has_value()) << cid.error().display();
    auto back = read_request_record(store, *cid);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, record);
  }
}

TEST(RequestRecord, CompositionDecidesTheMapHeadAndComesLast) {
  const Bytes& bare = fixture("request_record");
  const Bytes& composed = fixture("request_record_composed");
  EXPECT_EQ(bare.front(), 0xa3);
  EXPECT_EQ(composed.front(), 0xa4);
  // The last entry: key "composition", then a 41-byte link.
  const Bytes key = unhex(
      "6b"
      "636f6d706f736974696f6e");
  // Without this bound the comparison below could start before the buffer: it steps back 41 link
  // bytes and 12 key bytes, the 0x6b head (text of length 11) plus eleven letters.
  ASSERT_GT(composed.size(), key.size() + 41);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), composed.end() - 41 - static_cast<long>(key.size())));
}

TEST(RequestRecord, StrictReadRefusals) {
  const Value base = generic("request_record");
  struct Case {
    std::string name;
    Value value;
    std::string expected;  // "mismatch": the identity refusal naming the block
  };
  // A null composition is the one change refused on identity. "format not text" reports byte 245,
  // which is 0xf5, CBOR true, where a string belongs.
  const std::vector<Case> cases = {
      {"composition as null", with(base, {"composition"}, Value::null()), "mismatch"},
      {"missing projection", without(base, {"projection"}), refusal("missing field `projection`")},
      {"commitment dag-cbor", with(base, {"commitment"}, Value::link(D("c"))), dag_profile_refusal()},
      {"composition raw", with(base, {"composition"}, Value::link(R("c"))), raw_profile_refusal()},
      {"projection raw", with(base, {"projection"}, Value::link(R("p"))), raw_profile_refusal()},
      {"format not text", with(base, {"format"}, Value::boolean(true)),
       decode_text("TypeMismatch { name: \"str\", byte: 245 }")},
      {"extra key", with(base, {"model"}, Value::text("m")),
       refusal("unknown field `model`, expected one of `composition`, `projection`, `commitment`, `format`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mismatch text depends on the block's Cid, which is known only once c.value is encoded,
    // so the table holds a marker and the text is built after the read.
    Cid cid;
    const std::string got = read_text(encode(c.value), read, &cid);
    EXPECT_EQ(got, c.expected == "mismatch" ? mismatch(cid) : c.expected);
  }
}

TEST(RequestRecord, NotAProjection) {
  // "format" is the first key in the bytes, and no Projection field.
  auto projection = [](frame::ContentStore& s, const Cid& id) { return read_projection(s, id); };
  EXPECT_EQ(read_text(fixture("request_record"), projection),
            refusal("unknown field `format`, expected one of `schema`, `renderer`, `field`, `template`, `entries`"));
}

}  // namespace
}  // namespace sorv::journal
