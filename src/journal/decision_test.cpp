/*
 * Checks the encoded bytes, content ids and strict reads of decisions and policies, and the
 * proposal reader on its own. Two builders supply the decisions: the refused sample extends the
 * accepted one and fills in the fields it leaves at their defaults. Round-trip tests encode a
 * value, put it in a memory store and read it back, with stored fixtures as the reference for the
 * bytes. Refusal tests take a generic value tree, change a key or two, encode it again and compare
 * the whole error text.
 */
#include "journal/decision.hpp"

#include <gtest/gtest.h>

#include "journal/records_test_support.hpp"

namespace sorv::journal {
namespace {

using namespace testing;

// The recipes of testdata/session_records.tsv.
Decision sample_accepted() {
  // What is left unset matters too: the outcome stays Accepted, the elisions stay empty and
  // `queued` drops out of the map, which is why this form has 17 entries.
  Decision d;
  d.run = D("run");
  d.root = D("root");
  d.catalog = D("catalog");
  d.proposal = D("proposal");
  d.actor = D("actor");
  d.policy = D("policy");
  d.before = D("before");
  return d;
}

Decision sample_refused() {
  Decision d = sample_accepted();
  d.queued = D("queued");
  // The largest 32-bit value, as `bytes` below is the largest 64-bit one: a narrower integer
  // anywhere in the writer or reader would break the round trip.
  d.version = 4294967295u;
  d.expected_head = D("head");
  d.objective_ref = "objective #1";
  d.context_revision = D("ctx");
  d.pin_revision = D("pinrev");
  d.pins = D("pins");
  d.after = D("after");
  d.outcome = DecisionOutcome::refused(RefusalKind::NoProgress);
  // With occ2 ahead of occ1, a writer or reader that sorted the elisions would fail the comparison
  // with the fixture or the sample.
  d.elisions = {{D("occ2"), D("unit2")}, {D("occ1"), D("unit1")}};
  d.bytes = 18446744073709551615u;
  return d;
}

auto read = [](frame::ContentStore& s, const Cid& id) { return read_decision(s, id); };
auto policy = [](frame::ContentStore& s, const Cid& id) { return read_policy(s, id); };

TEST(Decision, MatchesIndependentFixturesAndReadsBack) {
  for (const auto& [name, decision] :
       {std::pair{"decision_accepted", sample_accepted()}, std::pair{"decision_refused", sample_refused()}}) {
    SCOPED_TRACE(name);
    // Compared as hex, so a failure prints both byte strings in readable form; the id is then
    // checked against the one listed with the fixture.
    EXPECT_EQ(hex(*encode_decision(decision)), hex(fixture(name)));
    EXPECT_EQ(decision_cid(decision)->to_string(), fixtures().at(name).cid);
    MemoryStore store;
    auto cid = put_decision(store, decision);
    ASSERT_TRUE(cid.has_value()) << cid.error().display();
    auto back = read_decision(store, *cid);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, decision);
  }
  for (const auto& [name, max_bytes] :
       {std::pair{"policy", std::uint64_t{16384}}, std::pair{"policy_zero", std::uint64_t{0}}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hex(*encode_policy(max_bytes)), hex(fixture(name)));
    EXPECT_EQ(policy_cid(max_bytes)->to_string(), fixtures().at(name).cid);
    MemoryStore store;
    auto cid = put_policy(store, max_bytes);
    ASSERT_TRUE(cid.has_value());
    EXPECT_EQ(outcome_text(read_policy(store, *cid)), "ok");
    EXPECT_EQ(*read_composition_policy(store, *cid), max_bytes);
  }
}

TEST(Decision, WorkedBytes) {
  const std::string accepted = hex(fixture("decision_accepted"));
  const std::string refused = hex(fixture("decision_refused"));
  // b1 is the CBOR head of a map, a0 plus 17 entries, and 63 that of a three-byte text. The
  // refused form below starts with b2, 18 entries, as it also carries `queued`.
  EXPECT_EQ(accepted.substr(0, 10),
            "b163"
            "72756e");  // 17 entries, "run" first
  EXPECT_EQ(refused.substr(0, 10),
            "b263"
            "72756e");
  EXPECT_NE(accepted.find("676f7574636f6d65"
                          "68"
                          "4163636570746564"),
            std::string::npos);
  // A refusal is a map of one entry (a1) from `Refused` to its kind, while Accepted above is bare
  // text; 6a heads the ten bytes of `NoProgress`.
  EXPECT_NE(refused.find("676f7574636f6d65"
                         "a1"
                         "67"
                         "52656675736564"
                         "6a"
                         "4e6f50726f6772657373"),
            std::string::npos);
  EXPECT_NE(accepted.find("68"
                          "656c6973696f6e73"
                          "80"),
            std::string::npos);  // "elisions" []
  EXPECT_NE(refused.find("6776657273696f6e"
                         "1affffffff"),
            std::string::npos);
  // a1 is one entry, 69 heads the nine bytes of `max_bytes`, and 19 announces a two-byte integer:
  // 4000 hex is 16384.
  EXPECT_EQ(hex(*encode_policy(16384)),
            "a1"
            "696d61785f6279746573"
            "194000");
}

// Every outcome and action survives the writer, the canonical check and the
// strict read.
TEST(Decision, EveryOutcomeAndActionRoundTrips) {
  std::vector<DecisionOutcome> outcomes = {DecisionOutcome::accepted()};
  // The cast from index to kind holds only while the name table follows the enumerators from zero
  // without gaps; a kind added to both is covered here without an edit.
  for (std::size_t i = 0; i < enum_names<RefusalKind>().size(); ++i)
    outcomes.push_back(DecisionOutcome::refused(static_cast<RefusalKind>(i)));
  for (const DecisionOutcome& outcome : outcomes) {
    Decision d = sample_refused();
    d.outcome = outcome;
    MemoryStore store;
    auto cid = put_decision(store, d);
    ASSERT_TRUE(cid.has_value()) << cid.error().display();
    EXPECT_EQ(*read_decision(store, *cid), d);
  }
  for (std::size_t i = 0; i < enum_names<ChangeAction>().size(); ++i) {
    Proposal p{std::nullopt, {{D("o"), static_cast<ChangeAction>(i), "why"}}, std::nullopt};
    Bytes bytes;
    write_proposal(bytes, p);
    EXPECT_TRUE(ipld::check_canonical(bytes).has_value());
    ipld::CborReader in(bytes);
    EXPECT_EQ(*read_proposal(in), p);
  }
}

TEST(Decision, StrictReadRefusals) {
  const Value accepted = generic("decision_accepted");
  const Value refused = generic("decision_refused");
  const std::string kAllFields =
      "one of `queued`, `version`, `run`, `root`, `expected_head`, `catalog`, `proposal`, `actor`, "
      "`objective_ref`, `context_revision`, `pin_revision`, `pins`, `policy`, `before`, `after`, `outcome`, "
      "`elisions`, `bytes`";
  const std::string kKinds =
      "one of `Stale`, `InvalidChange`, `RequiredInput`, `Capacity`, `NoProgress`, `Unsupported`";
  struct Case {
    std::string name;
    Value value;
    std::string expected;  // "mismatch": the identity refusal naming the block
  };
  // The path given to with and without goes down by map key or array index to the entry it
  // changes. The mismatch cases get past the reader, which takes a missing or null optional field
  // as empty and `Accepted` in either form; writing the record again then gives other bytes and so
  // another id. For instance, `queued` as null makes 18 entries, but the writer leaves an empty
  // `queued` out and produces 17. With both `run` and `policy` gone, the error names `run`, the
  // earlier in field order.
  const std::vector<Case> cases = {
      {"queued as null", with(accepted, {"queued"}, Value::null()), "mismatch"},
      {"after left out", without(accepted, {"after"}), "mismatch"},
      {"objective_ref left out", without(refused, {"objective_ref"}), "mismatch"},
      {"accepted inside a map", with(accepted, {"outcome"}, Value::map({{"Accepted", Value::null()}})), "mismatch"},
      {"missing bytes", without(accepted, {"bytes"}), refusal("missing field `bytes`")},
      {"missing run and policy", without(without(accepted, {"policy"}), {"run"}), refusal("missing field `run`")},
      {"extra key", with(accepted, {"note"}, Value::text("n")),
       refusal("unknown field `note`, expected " + kAllFields)},
      {"refusal kind in lower case", with(refused, {"outcome", "Refused"}, Value::text("stale")),
       refusal("unknown variant `stale`, expected " + kKinds)},
      {"unknown outcome", with(accepted, {"outcome"}, Value::text("Deferred")),
       refusal("unknown variant `Deferred`, expected `Accepted` or `Refused`")},
      {"refused without kind", with(accepted, {"outcome"}, Value::text("Refused")),
       refusal("invalid type: unit variant, expected newtype variant")},
      {"outcome of two entries",
       with(accepted, {"outcome"}, Value::map({{"Refused", Value::text("Stale")}, {"Accepted", Value::null()}})),
       refusal("invalid length 2, expected an enum as a map of one entry")},
      {"outcome an integer", with(accepted, {"outcome"}, Value::uint(0)),
       decode_text("TypeMismatch { name: \"str\", byte: 0 }")},
      {"elision unit raw", with(refused, {"elisions", 0, "unit"}, Value::link(R("u"))), raw_profile_refusal()},
      {"elision third key", with(refused, {"elisions", 1, "span"}, Value::uint(0)),
       refusal("unknown field `span`, expected `occurrence` or `unit`")},
      {"version past 32 bits", with(accepted, {"version"}, Value::uint(4294967296u)),
       decode_text("Overflow { name: \"u32\" }")},
      {"objective_ref not text", with(accepted, {"objective_ref"}, Value::uint(1)),
       decode_text("TypeMismatch { name: \"str\", byte: 1 }")},
      {"pins raw", with(refused, {"pins"}, Value::link(R("p"))), raw_profile_refusal()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cid cid;
    // read_text also fills in the block's id, so it has to run before mismatch can build the
    // expected text from that id.
    const std::string got = read_text(encode(c.value), read, &cid);
    EXPECT_EQ(got, c.expected == "mismatch" ? mismatch(cid) : c.expected);
  }
}

TEST(Decision, PolicyRefusals) {
  const Value base = generic("policy");
  EXPECT_EQ(read_text(encode(with(base, {"min_bytes"}, Value::uint(1))), policy),
            refusal("unknown field `min_bytes`, expected `max_bytes`"));
  EXPECT_EQ(read_text(encode(without(base, {"max_bytes"})), policy), refusal("missing field `max_bytes`"));
  // CBOR writes -1 as the single byte 20 hex, which is the 32 in the message.
  EXPECT_EQ(read_text(encode(with(base, {"max_bytes"}, Value::integer(-1))), policy),
            decode_text("TypeMismatch { name: \"u64\", byte: 32 }"));
}

TEST(Decision, ReadByRawCidFailsVerification) {
  MemoryStore store;
  const Cid cid = *put_decision(store, sample_refused());
  Cid raw = cid;
  raw.codec = ipld::kRawCodec;
  // The same bytes under an id that differs only in codec: the lookup succeeds, and the refusal
  // comes from comparing the whole id, codec included, not just the hash.
  store.blocks[raw] = store.blocks[cid];
  EXPECT_EQ(outcome_text(read_decision(store, raw)),
            "content verification failed: expected " + raw.to_string() + ", computed " + cid.to_string());
}

TEST(Proposal, Refusals) {
  // Calls the reader directly, with no store and no comparison of re-encoded bytes, so only the
  // reader's own checks show.
  auto read_one = [](const Value& v) {
    Bytes bytes = encode(v);
    ipld::CborReader in(bytes);
    return outcome_text(read_proposal(in));
  };
  Proposal p{D("head"), {{D("o"), ChangeAction::Park, "r"}}, std::nullopt};
  Bytes bytes;
  write_proposal(bytes, p);
  const Value base = *ipld::decode_value(bytes);
  // The unedited value has to pass, or the refusals below would not prove that the edits cause
  // them.
  EXPECT_EQ(read_one(base), "ok");
  EXPECT_EQ(read_one(without(base, {"changes"})), refusal("missing field `changes`"));
  EXPECT_EQ(read_one(without(base, {"changes", 0, "reason"})), refusal("missing field `reason`"));
  EXPECT_EQ(read_one(with(base, {"changes", 0, "action"}, Value::text("park"))),
            refusal("unknown variant `park`, expected one of `Include`, `Park`, `Summarise`"));
  EXPECT_EQ(read_one(with(base, {"changes", 0, "occurrence"}, Value::link(R("o")))), raw_profile_refusal());
  EXPECT_EQ(read_one(with(base, {"budget"}, Value::uint(1))),
            refusal("unknown field `budget`, expected one of `expected_head`, `changes`, `inverse`"));
  // Both optional keys may be left out by the reader; the enclosing record's
  // byte comparison is what refuses that form.
  EXPECT_EQ(read_one(without(without(base, {"inverse"}), {"expected_head"})), "ok");
}

}  // namespace
}  // namespace sorv::journal
