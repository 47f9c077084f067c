/*
 * Checks that the catalog, page, actor, queued and submission records produce the exact bytes and
 * Cids of stored fixtures, and that their strict reads refuse altered input with exact messages.
 * The sample builders make in memory the values the fixtures hold. The refusal tests work the
 * other way: they take a fixture as a generic value, change one spot, encode it again and read it.
 * A misfit in names or types is reported by the decoder; input that decodes but was spelled
 * differently is caught only by the later comparison of bytes.
 */
#include "journal/catalog.hpp"

#include <gtest/gtest.h>

#include "journal/records_test_support.hpp"

namespace sorv::journal {
namespace {

using namespace testing;

// The recipes of testdata/session_records.tsv.
const Entry kFirst{D("ev1"), R("src1"), "user", {0, 24}};
// As CBOR integers, 5 fits in the head byte, 24 in kFirst needs one byte more and 900 needs two,
// so the two entries together cover three widths.
const Entry kSecond{D("ev2"), R("src2"), "assistant", {5, 900}};
const Actor kActor{"qwen3-coder", "sorv"};
// Its absent expected_head and inverse are still written, as null, and its changes as an empty
// array, so the map keeps three keys.
const Proposal kEmptyProposal{};
// Holds one change for each ChangeAction, and one empty reason: the key is required, but its text
// may be empty.
const Proposal kProposal{D("head"),
                         {{D("occ1"), ChangeAction::Include, "needed"},
                          {D("occ2"), ChangeAction::Park, ""},
                          {D("occ3"), ChangeAction::Summarise, "too long"}},
                         D("inverse")};

// Without `full` the five optionals stay absent. Only `offered` then loses its key, giving 11
// keys; the other four are written as null. With `full` all 12 keys are there.
Catalog sample_catalog(bool full) {
  Catalog c;
  c.run = D("run");
  c.root = D("root");
  c.request = D("request");
  c.before = D("before");
  c.universe = D("universe");
  c.policy = D("policy");
  c.entries = {kFirst};
  if (full) {
    c.offered = D("offered");
    c.expected_head = D("head");
    c.context_revision = D("ctx");
    c.pin_revision = D("pinrev");
    c.pins = D("pins");
    // The second entry goes first, so matching the fixture shows that the array keeps the order of
    // the vector.
    c.entries = {kSecond, kFirst};
  }
  return c;
}

// 23 is the largest integer a CBOR head byte holds by itself, and 4294967296 the first that no
// longer fits in four bytes.
Page sample_page(bool full) {
  if (!full) return Page{D("catalog"), std::nullopt, 23, std::nullopt, {}};
  // next_offset is the offset plus the two cards shown. The second preview has 7 characters but 10
  // bytes in UTF-8, and a CBOR text head counts bytes.
  return Page{D("catalog"),
              D("head"),
              4294967296u,
              4294967298u,
              {Card{D("ev1").to_string(), true, false, 300, "{\"content\":\"hi\",\"role\":\"user\"}"},
               Card{"not a cid", false, true, 0, "h\xc3\xa9llo \xe2\x9c\x93"}}};
}

// The flag switches the proposal as well as the link: the queued form carries the three changes,
// the other form the empty proposal.
Submission sample_submission(bool queued) {
  if (!queued) return Submission{std::nullopt, D("catalog"), D("actor"), kEmptyProposal};
  return Submission{D("queued"), D("catalog"), D("actor"), kProposal};
}

// Each record family: encode against the fixture, address, store, read back.
TEST(CatalogRecords, MatchIndependentFixturesAndReadBack) {
  // Compares with the fixture before the round trip, because a writer and reader that share a
  // mistake would still agree with each other. A failed ASSERT leaves only this lambda, so the
  // records after it are still checked.
  auto check = [](const std::string& name, const auto& record, auto encode, auto cid_of, auto put, auto read) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hex(*encode(record)), hex(fixture(name)));
    EXPECT_EQ(cid_of(record)->to_string(), fixtures().at(name).cid);
    MemoryStore store;
    auto cid = put(store, record);
    ASSERT_TRUE(cid.has_value()) << cid.error().display();
    EXPECT_EQ(*cid, *cid_of(record));
    auto back = read(store, *cid);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, record);
  };
  // The read functions are overloaded on a reader and on a store, so a bare name could not be
  // deduced for an `auto` parameter. These lambdas pick the store form.
  auto catalog_read = [](frame::ContentStore& s, const Cid& c) { return read_catalog(s, c); };
  auto page_read = [](frame::ContentStore& s, const Cid& c) { return read_catalog_page(s, c); };
  auto actor_read = [](frame::ContentStore& s, const Cid& c) { return read_actor_record(s, c); };
  auto queued_read = [](frame::ContentStore& s, const Cid& c) { return read_queued(s, c); };
  check("catalog", sample_catalog(false), encode_catalog, catalog_cid, put_catalog, catalog_read);
  check("catalog_full", sample_catalog(true), encode_catalog, catalog_cid, put_catalog, catalog_read);
  check("page", sample_page(false), encode_catalog_page, catalog_page_cid, put_catalog_page, page_read);
  check("page_full", sample_page(true), encode_catalog_page, catalog_page_cid, put_catalog_page, page_read);
  check("actor", kActor, encode_actor_record, actor_record_cid, put_actor_record, actor_read);
  check("queued", Queued{D("catalog"), kActor, kEmptyProposal}, encode_queued, queued_cid, put_queued, queued_read);
  check("queued_full", Queued{D("catalog"), kActor, kProposal}, encode_queued, queued_cid, put_queued, queued_read);

  // Submissions stay out of `check` as they have no put function or read by Cid: they are payload
  // material, addressed by a raw Cid and read from bytes.
  for (bool queued : {false, true}) {
    const std::string name = queued ? "submission_queued" : "submission";
    SCOPED_TRACE(name);
    const Submission s = sample_submission(queued);
    EXPECT_EQ(hex(*encode_submission(s)), hex(fixture(name)));
    EXPECT_EQ(submission_payload_cid(s)->to_string(), fixtures().at(name).cid);
    auto back = read_submission(fixture(name));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, s);
  }
}

// A small CBOR map starts with 0xa0 plus its number of keys, so 0xab is 11 keys and 0xac is 12.
// The one key of difference is the optional that is left out instead of written as null.
TEST(CatalogRecords, MapHeadsAndIntegerWidths) {
  EXPECT_EQ(fixture("catalog").front(), 0xab);
  EXPECT_EQ(fixture("catalog_full").front(), 0xac);
  EXPECT_EQ(fixture("submission").front(), 0xa3);
  EXPECT_EQ(fixture("submission_queued").front(), 0xa4);
  // "offset" 23 is one byte; 2^32 takes the 8-byte form.
  EXPECT_NE(hex(fixture("page"))
                .find("6f6666736574"
                      "17"),
            std::string::npos);
  // The search text is just the letters of "offset", which also end "next_offset". That field
  // holds 2^32 + 2 here, so its bytes end in 02 and cannot give a false match.
  EXPECT_NE(hex(fixture("page_full"))
                .find("6f6666736574"
                      "1b0000000100000000"),
            std::string::npos);
}

struct Refusal {
  std::string name;
  Value value;
  std::string expected;  // "mismatch": the identity refusal naming the block
};

// Encodes each value, reads it back through `read` and compares the whole text of the outcome.
template <class Read>
void expect_refusals(const std::vector<Refusal>& cases, Read&& read) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Cid cid;
    // The read has to come before the comparison, since it fills in `cid`. The mismatch text names
    // the altered block, whose Cid is not known when the case table is written.
    const std::string got = read_text(encode(c.value), read, &cid);
    EXPECT_EQ(got, c.expected == "mismatch" ? mismatch(cid) : c.expected);
  }
}

// A null `offered` decodes as absent and is then written without its key, while a missing `pins`
// comes back as null; both change the bytes and end as a mismatch. With `universe` and `run` both
// gone, only `run` is named, which stands earlier in kFields. The unknown-field text lists names
// in kFields order, not wire order, so reordering kFields changes these messages.
TEST(Catalog, StrictReadRefusals) {
  const Value base = generic("catalog");
  const Value full = generic("catalog_full");
  expect_refusals(
      {
          {"offered as null", with(base, {"offered"}, Value::null()), "mismatch"},
          {"pins left out", without(base, {"pins"}), "mismatch"},
          {"missing entries", without(base, {"entries"}), refusal("missing field `entries`")},
          {"missing universe and run", without(without(full, {"universe"}), {"run"}), refusal("missing field `run`")},
          {"offered raw", with(full, {"offered"}, Value::link(R("o"))), raw_profile_refusal()},
          {"entry source dag-cbor", with(base, {"entries", 0, "source"}, Value::link(D("s"))), dag_profile_refusal()},
          {"extra key", with(base, {"view"}, Value::null()),
           refusal("unknown field `view`, expected one of `offered`, `run`, `root`, `request`, `expected_head`, "
                   "`before`, `universe`, `policy`, `context_revision`, `pin_revision`, `pins`, `entries`")},
      },
      [](frame::ContentStore& s, const Cid& c) { return read_catalog(s, c); });
}

// The byte in a TypeMismatch is the CBOR head that was found: 216 (0xd8) opens the tag of a link,
// 1 is the integer 1, and 32 (0x20) is -1.
TEST(Page, StrictReadRefusals) {
  const Value base = generic("page_full");
  expect_refusals(
      {
          {"expected_head left out", without(base, {"expected_head"}), "mismatch"},
          {"next_offset left out", without(base, {"next_offset"}), "mismatch"},
          {"missing cards", without(base, {"cards"}), refusal("missing field `cards`")},
          {"card cid as a link", with(base, {"cards", 0, "cid"}, Value::link(D("ev1"))),
           decode_text("TypeMismatch { name: \"str\", byte: 216 }")},
          {"card extra key", with(base, {"cards", 1, "role"}, Value::text("user")),
           refusal("unknown field `role`, expected one of `cid`, `parked`, `required`, `bytes`, `preview`")},
          {"card parked not bool", with(base, {"cards", 0, "parked"}, Value::uint(1)),
           decode_text("TypeMismatch { name: \"bool\", byte: 1 }")},
          {"card missing preview", without(base, {"cards", 0, "preview"}), refusal("missing field `preview`")},
          {"offset negative", with(base, {"offset"}, Value::integer(-1)),
           decode_text("TypeMismatch { name: \"u64\", byte: 32 }")},
      },
      [](frame::ContentStore& s, const Cid& c) { return read_catalog_page(s, c); });
}

// A page without cards is valid, and its null next_offset reads as absent. A card's cid may be any
// text, so whoever needs a Cid from it must parse it and handle failure.
TEST(Page, EmptyCardsAndUnparsedCardCids) {
  MemoryStore store;
  auto page = read_catalog_page(store, store.file(fixture("page")));
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->cards.empty());
  EXPECT_FALSE(page->next_offset.has_value());
  auto full = read_catalog_page(store, store.file(fixture("page_full")));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->cards[1].cid, "not a cid");
}

// With two fields the message joins the names by "or"; with three or more it says "one of".
TEST(ActorAndQueued, StrictReadRefusals) {
  expect_refusals(
      {{"actor extra key", with(generic("actor"), {"tool"}, Value::text("x")),
        refusal("unknown field `tool`, expected `model` or `harness`")},
       {"actor missing harness", without(generic("actor"), {"harness"}), refusal("missing field `harness`")}},
      [](frame::ContentStore& s, const Cid& c) { return read_actor_record(s, c); });

  // The actor is inline here, so a link in its place fails as "not a map"; a Submission expects
  // the reverse. A page read as queued fails on `cards`, the first key in its canonical order.
  const Value queued = generic("queued_full");
  expect_refusals(
      {
          {"catalog raw", with(queued, {"catalog"}, Value::link(R("c"))), raw_profile_refusal()},
          {"inline actor extra key", with(queued, {"actor", "tool"}, Value::text("x")),
           refusal("unknown field `tool`, expected `model` or `harness`")},
          {"actor by Cid", with(queued, {"actor"}, Value::link(D("actor"))),
           decode_text("TypeMismatch { name: \"map\", byte: 216 }")},
          {"proposal inverse left out", without(queued, {"proposal", "inverse"}), "mismatch"},
          {"proposal without changes", without(queued, {"proposal", "changes"}), refusal("missing field `changes`")},
          {"change without reason", without(queued, {"proposal", "changes", 2, "reason"}),
           refusal("missing field `reason`")},
          {"a page read as queued", generic("page"),
           refusal("unknown field `cards`, expected one of `catalog`, `actor`, `proposal`")},
      },
      [](frame::ContentStore& s, const Cid& c) { return read_queued(s, c); });
}

TEST(ActorAndQueued, DecodeRefusesARepeatedField) {
  // {"model": "a", "model": "a"}: refused by the reader itself, when no
  // canonical check ran before it.
  const Bytes bytes = unhex(
      "a2"
      "65"
      "6d6f64656c"
      "6161"
      "65"
      "6d6f64656c"
      "6161");
  // `harness` is missing too, but the repeated key is what gets reported.
  EXPECT_EQ(outcome_text(decode_actor_record(bytes)), refusal("duplicate field `model`"));
}

TEST(Catalog, ReadByRawCidFailsVerification) {
  MemoryStore store;
  const Cid cid = *put_catalog(store, sample_catalog(true));
  Cid raw = cid;
  // Only the codec changes, the digest stays. The block is also filed under the raw Cid so that
  // the fetch finds it and the read gets as far as verification, which compares the codec too.
  raw.codec = ipld::kRawCodec;
  store.blocks[raw] = store.blocks[cid];
  EXPECT_EQ(outcome_text(read_catalog(store, raw)),
            "content verification failed: expected " + raw.to_string() + ", computed " + cid.to_string());
}

TEST(Submission, StrictReadFromBytes) {
  const Value base = generic("submission");
  struct Case {
    std::string name;
    Bytes bytes;
    std::string expected;
  };
  // 0xf6 is a complete CBOR null, so the record itself is whole and only the rest after it is
  // refused.
  Bytes trailing = fixture("submission");
  trailing.push_back(0xf6);
  // The proposal's changes array with a two-byte count head: valid CBOR, not canonical.
  std::string wide_hex = hex(fixture("submission"));
  const std::string changes =
      "676368616e676573"
      "80";
  // Without this check a missing pattern would make `replace` throw out_of_range instead of
  // failing the test clearly.
  ASSERT_NE(wide_hex.find(changes), std::string::npos);
  wide_hex.replace(wide_hex.find(changes), changes.size(),
                   "676368616e676573"
                   "9800");
  // The first two cases are spellings of absence that the decoder accepts. No Cid is involved
  // here, so the error is the round-trip text and not the mismatch that names a block. Byte 162
  // (0xa2) is the head of the inline actor's two-key map.
  const std::vector<Case> cases = {
      {"queued as null", encode(with(base, {"queued"}, Value::null())),
       "typed round-trip mismatch: re-encoding the decoded value differs from the input"},
      {"proposal expected_head left out", encode(without(base, {"proposal", "expected_head"})),
       "typed round-trip mismatch: re-encoding the decoded value differs from the input"},
      {"trailing byte", trailing, decode_text("TrailingData")},
      {"non-canonical head", unhex(wide_hex),
       "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)"},
      {"actor inline", encode(with(base, {"actor"}, generic("actor"))),
       decode_text("TypeMismatch { name: \"CID\", byte: 162 }")},
      {"extra key", encode(with(base, {"model"}, Value::text("m"))),
       refusal("unknown field `model`, expected one of `queued`, `catalog`, `actor`, `proposal`")},
      {"missing proposal", encode(without(base, {"proposal"})), refusal("missing field `proposal`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_text(read_submission(c.bytes)), c.expected);
  }
}

}  // namespace
}  // namespace sorv::journal
