/*
 * Checks event admission from several sides: the rules on typed nodes, elisions against their unit
 * and source bytes, nodes read from canonical bytes or JSON, and the parents of retrieval and
 * packet nodes. The tables share one shape: a row holds an input and the exact refusal text, an
 * empty text meaning success, so a row that breaks several rules also pins which one is reported
 * first. Tests that need parent events build their own Events fixture, whose index is filled
 * directly and not through admit_event. Expected Cids are computed with the helpers that build the
 * nodes, so no digest is written out here.
 */
#include "frame/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/json_forms.hpp"
#include "frame/record_test_support.hpp"

namespace sorv::frame {
namespace {

using testing::D;
using testing::item;
using testing::R;
using testing::to_value;

// Prefix of the refusals that come from decoding. The round-trip, canonical-form and admission
// refusals lack it, so its presence in a row tells which stage refused the bytes.
const std::string kDecode = "failed to decode value from canonical dag-cbor: ";

// Sources and parents are separate arguments so that a row can break the rule that every source is
// a parent, or give an observation parents without sources.
EventNode node_of(Origin origin, EventKind kind, std::uint32_t depth, CidSet sources = {}, CidSet parents = {},
                  std::string_view payload = "payload") {
  // Root and seq (the 0 after the payload) are fixed, so two calls with equal arguments yield the
  // same Cid. The fixture gives each event its own payload text.
  return {{D("root"), origin, kind, R(payload), 0, std::move(sources), depth}, std::move(parents)};
}

// A node whose sources are also its parents.
EventNode derived(Origin origin, EventKind kind, std::uint32_t depth, CidSet sources) {
  // The one set is copied into both places, so the sources-are-parents rule holds by construction
  // and a refusal must come from another rule.
  return node_of(origin, kind, depth, sources, sources);
}

// Precondition: the node encodes. The result is dereferenced without a check.
ipld::Cid id_of(const EventNode& node) { return *event_cid(node); }

// The rule's wording is taken from invalid_event_text, so the rows pin which rule refused and the
// prefix, not the wording itself.
std::string invalid(InvalidEvent rule) { return "invalid event: " + std::string(invalid_event_text(rule)); }

// Admitted events of one run: P a model reply, Q an operator message, T a
// tool output, I a harness intervention over P, X an odd node (a model
// "intervention") that is only ever named.
struct Events {
  EventNode p = node_of(Origin::Model, EventKind::observation(), 0, {}, {}, "p");
  EventNode q = node_of(Origin::Operator, EventKind::observation(), 0, {}, {}, "q");
  EventNode t = node_of(Origin::Tool, EventKind::observation(), 0, {}, {}, "t");
  // Members are initialised in declaration order, and this one hashes p, so p must stay declared
  // above it.
  EventNode i = derived(Origin::Harness, EventKind::intervention(), 1, {id_of(p)});
  EventNode x = node_of(Origin::Model, EventKind::intervention(), 0, {}, {}, "x");
  // Carries the largest depth a uint32 holds, to show that adding a generation saturates instead
  // of wrapping round to 0.
  EventNode deep = node_of(Origin::Harness, EventKind::intervention(), UINT32_MAX, {}, {}, "deep");
  EventIndex index;

  Events() {
    // Filed without admission, which is what lets x and deep stand as parents: the rules would
    // refuse x for its origin and deep for its declared depth. The index holds copies, so a
    // pointer into it differs from a pointer to the member.
    for (const EventNode* n : {&p, &q, &t, &i, &x, &deep}) index.emplace(id_of(*n), *n);
  }
};

TEST(Admission, RulesInOrder) {
  const Events run;
  const ipld::Cid p = id_of(run.p), q = id_of(run.q), t = id_of(run.t), i = id_of(run.i), x = id_of(run.x),
                  deep = id_of(run.deep);
  const ipld::Cid unknown_a = D("unknown a"), unknown_b = D("unknown b");
  // Parents are a set resolved in Cid order, so of two unknown ones the smaller Cid is reported,
  // however the row lists them. Which label hashes lower is not evident, hence the min.
  const ipld::Cid first_unknown = std::min(unknown_a, unknown_b);

  struct Case {
    std::string name;
    EventNode node;
    std::string display;  // empty: admitted
    // Compared only when the node is admitted; refused rows leave it at 0.
    std::uint32_t depth = 0;
  };
  // An intervention's or verdict's depth is one more than its deepest source, or 1 without
  // sources; retrieval and elision keep their source's depth. So an intervention over i (depth 1)
  // implies 2, and an elision of i implies 1. The bound is tested before the declared depth: an
  // intervention over i declaring 1 is refused for depth 2 exceeding the bound, not for a wrong
  // declaration. Likewise a verdict with two sources is refused for its sources before its second
  // parent is considered.
  const std::vector<Case> cases = {
      // 1. before any parent is resolved
      {"source not a parent", node_of(Origin::Harness, EventKind::intervention(), 1, {p}, {unknown_a}),
       invalid(InvalidEvent::SourcesNotParents)},
      // 2. parents resolved in Cid order
      {"unknown parent", node_of(Origin::Tool, EventKind::observation(), 0, {}, {unknown_a}),
       "event reference is absent or unauthorized: " + unknown_a.to_string()},
      {"two unknown parents", node_of(Origin::Tool, EventKind::observation(), 0, {}, {unknown_b, unknown_a, p}),
       "event reference is absent or unauthorized: " + first_unknown.to_string()},
      // 4. observation
      {"tool observation", node_of(Origin::Tool, EventKind::observation(), 0), "", 0},
      {"observation with parents", node_of(Origin::Operator, EventKind::observation(), 0, {}, {p, i}), "", 0},
      {"harness observation", node_of(Origin::Harness, EventKind::observation(), 0),
       invalid(InvalidEvent::Observation)},
      {"observation with a source", derived(Origin::Operator, EventKind::observation(), 0, {p}),
       invalid(InvalidEvent::Observation)},
      {"observation at depth 1", node_of(Origin::Tool, EventKind::observation(), 1),
       "event declares depth 1, but its derivation implies 0"},
      // intervention
      {"intervention without sources", node_of(Origin::Harness, EventKind::intervention(), 1), "", 1},
      {"intervention declaring 0", node_of(Origin::Harness, EventKind::intervention(), 0),
       "event declares depth 0, but its derivation implies 1"},
      {"operator intervention", node_of(Origin::Operator, EventKind::intervention(), 1),
       invalid(InvalidEvent::GeneratedOrigin)},
      {"intervention over two depth-0 sources", derived(Origin::Harness, EventKind::intervention(), 1, {p, q}), "", 1},
      {"intervention over an intervention", derived(Origin::Harness, EventKind::intervention(), 2, {i}),
       "event generation depth 2 exceeds the bound of one"},
      {"intervention over an intervention, declaring 1", derived(Origin::Harness, EventKind::intervention(), 1, {i}),
       "event generation depth 2 exceeds the bound of one"},
      {"depth saturates", derived(Origin::Harness, EventKind::intervention(), 1, {deep}),
       "event generation depth 4294967295 exceeds the bound of one"},
      // verdict
      {"verdict over a model reply", derived(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Answer), 1, {p}), "",
       1},
      {"verdict with a second parent",
       node_of(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Answer), 1, {p}, {p, q}),
       invalid(InvalidEvent::VerdictParent)},
      {"verdict over an operator message",
       derived(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Question), 1, {q}),
       invalid(InvalidEvent::VerdictParent)},
      {"verdict over a model intervention",
       derived(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Narration), 1, {x}),
       invalid(InvalidEvent::VerdictParent)},
      {"verdict with two sources", derived(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Answer), 1, {p, q}),
       invalid(InvalidEvent::SoleSource)},
      {"verdict without a source", node_of(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Answer), 1, {}, {p}),
       invalid(InvalidEvent::SoleSource)},
      {"model verdict", derived(Origin::Model, EventKind::verdict_of(ReplyVerdict::Answer), 1, {p}),
       invalid(InvalidEvent::GeneratedOrigin)},
      // retrieval and elision
      {"retrieval changing the origin", derived(Origin::Model, EventKind::retrieval(), 0, {t}),
       invalid(InvalidEvent::PreserveOrigin)},
      {"retrieval keeping the origin", derived(Origin::Tool, EventKind::retrieval(), 0, {t}), "", 0},
      {"retrieval over a model reply at depth 1", derived(Origin::Model, EventKind::retrieval(), 1, {p}),
       "event declares depth 1, but its derivation implies 0"},
      {"retrieval without a source", node_of(Origin::Tool, EventKind::retrieval(), 0, {}, {t}),
       invalid(InvalidEvent::SoleSource)},
      {"elision of an intervention", derived(Origin::Harness, EventKind::elision(D("unit")), 1, {i}), "", 1},
      {"elision of an intervention at depth 0", derived(Origin::Harness, EventKind::elision(D("unit")), 0, {i}),
       "event declares depth 0, but its derivation implies 1"},
      {"elision of two sources", derived(Origin::Tool, EventKind::elision(D("unit")), 0, {t, q}),
       invalid(InvalidEvent::SoleSource)},
      {"elision of a deep event", derived(Origin::Harness, EventKind::elision(D("unit")), 1, {deep}),
       "event generation depth 4294967295 exceeds the bound of one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto admitted = admit_event(c.node, run.index);
    // One comparison covers both outcomes: an unexpected admission gives an empty string against
    // the expected text, and an unexpected refusal shows its message.
    EXPECT_EQ(admitted ? std::string() : admitted.error().display(), c.display);
    if (admitted) {
      EXPECT_EQ(admitted->depth, c.depth);
      ASSERT_EQ(admitted->parents.size(), c.node.parents.size());
      // Compares addresses, not values: the admitted parents point into the index that was passed
      // in, so that index must outlive the result and keep its entries.
      for (const auto& [cid, node] : admitted->parents) EXPECT_EQ(node, &run.index.at(cid));
    }
  }
}

TEST(Admission, ParentFiledUnderAnotherCid) {
  Events run;
  const ipld::Cid p = id_of(run.p);
  // Works on a copy so that run.index stays intact for the size comparison at the end.
  EventIndex forged = run.index;
  forged.at(p) = run.q;  // p's key now holds q
  // The same verdict is admitted against the unaltered index, as the rules table shows, so the
  // false filing alone causes the refusal.
  const EventNode verdict = derived(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Answer), 1, {p});
  auto admitted = admit_event(verdict, forged);
  // Stops the test here on an admission, since error() may only be called on a result that holds
  // no value.
  ASSERT_FALSE(admitted.has_value());
  EXPECT_EQ(admitted.error().display(),
            "event reference " + p.to_string() + " resolves to " + id_of(run.q).to_string());
  // The context is read, never added to.
  EXPECT_EQ(forged.size(), run.index.size());
}

TEST(Admission, SoleDerivationSourceNeverInventsANode) {
  const Events run;
  const ipld::Cid p = id_of(run.p);
  // The body claims a tool origin over a model event, yet the lookup below succeeds: finding the
  // source does not judge the origin, which is left to admission.
  const EventBody body = derived(Origin::Tool, EventKind::retrieval(), 0, {p}).payload;
  ResolvedParents parents{{p, &run.p}};
  EXPECT_EQ(*sole_derivation_source(body, parents), &run.p);
  ResolvedParents none;
  EXPECT_EQ(sole_derivation_source(body, none).error().display(),
            "event reference is absent or unauthorized: " + p.to_string());
  // A lookup with operator[] would have inserted a null pointer under p; the map must still be
  // empty after the refusal.
  EXPECT_TRUE(none.empty());
}

// ---------------------------------------------------------------------------
// Elisions checked against their unit and source.

TEST(Admission, VerifyElision) {
  const std::string text = "source material for the elision";
  const ipld::Bytes bytes(text.begin(), text.end());
  // Five bytes, the count quoted in the refusal for the wrong file.
  const ipld::Bytes other = {'o', 't', 'h', 'e', 'r'};
  const EventNode source_event = node_of(Origin::Tool, EventKind::observation(), 0, {}, {}, text);
  const ipld::Cid source_id = id_of(source_event);
  // The half-open span 7 to 15 covers "material": "source " takes offsets 0 to 6, and the eight
  // letters take 7 to 14.
  const RawUnit unit = *seal_elision(UnitOp::Elide, bytes, 7, 15, D("root"));
  const ipld::Cid unit_id = *unit_cid(unit);
  // Starts from a body that agrees with the unit on root, unit Cid and source, so each row below
  // departs from a sound set in a chosen place.
  const EventBody body = derived(Origin::Tool, EventKind::elision(unit_id), 0, {source_id}).payload;

  // Edits a copy, so one row's change cannot leak into the next.
  auto edit_unit = [&](auto change) {
    RawUnit u = unit;
    change(u);
    return u;
  };
  auto edit_body = [&](auto change) {
    EventBody b = body;
    change(b);
    return b;
  };
  const std::string mismatch = invalid(InvalidEvent::ElisionMismatch);
  // The unit's life and depth may change without harm, while its span may not: an end of 16 is a
  // mismatch. The supplied bytes are judged separately from the records, so the last row, whose
  // body, unit and source event all agree, gets its own message with both Cids.
  struct Case {
    std::string name;
    EventBody body;
    RawUnit unit;
    EventNode source;
    ipld::Bytes bytes;
    std::string display;
  } cases[] = {
      {"sound", body, unit, source_event, bytes, ""},
      {"unit in another life and depth", body, edit_unit([](RawUnit& u) { u.life = UnitLife::Withdrawn, u.depth = 3; }),
       source_event, bytes, ""},
      {"an observation", source_event.payload, unit, source_event, bytes, invalid(InvalidEvent::NotElision)},
      {"unit with another span", body, edit_unit([](RawUnit& u) { u.span.end = 16; }), source_event, bytes, mismatch},
      {"event under another root", edit_body([](EventBody& b) { b.root = D("other root"); }), unit, source_event, bytes,
       mismatch},
      {"source event not a source", body, unit, node_of(Origin::Tool, EventKind::observation(), 0, {}, {}, "x"), bytes,
       mismatch},
      {"source event carrying other bytes", edit_body([&](EventBody& b) {
         // Names the substituted event as the source, so membership holds and what disagrees is
         // the payload it carries. The row before keeps the old source and fails on membership.
         b.sources = {id_of(node_of(Origin::Tool, EventKind::observation(), 0, {}, {}, "x"))};
       }),
       unit, node_of(Origin::Tool, EventKind::observation(), 0, {}, {}, "x"), bytes, mismatch},
      {"bytes of another file", body, unit, source_event, other,
       "source mismatch (declared " + unit.source.to_string() + ", recomputed " + R("other").to_string() +
           ") over 5 supplied bytes: this is not the material the unit was derived from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = verify_elision(c.body, c.unit, c.source, c.bytes);
    EXPECT_EQ(range ? std::string() : range.error().display(), c.display);
    if (range) {
      EXPECT_EQ(range->start, 7u);
      // The range is given as start and length, not start and end: 15 - 7 = 8.
      EXPECT_EQ(range->length, 8u);
      EXPECT_EQ(range->elided, R("material"));
    }
  }
}

// ---------------------------------------------------------------------------
// Event nodes from canonical bytes: codec first, admission last.

TEST(Admission, EventFromCanonical) {
  const Events run;
  const ipld::Cid p = id_of(run.p), q = id_of(run.q);
  const EventNode verdict = derived(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Answer), 1, {p});
  const ipld::Bytes good = *encode_event_node(verdict);
  // The generic form can be edited into shapes the typed writer does not produce, such as extra
  // keys or a list out of order.
  const ipld::Value generic = to_value(verdict);

  ipld::Bytes trailing = good;
  // 0xf6 is CBOR null, a complete item by itself, so the node before it is still well formed and
  // only the leftover byte is wrong.
  trailing.push_back(0xf6);
  // Parents against the set order: the generic encoder keeps a list as given.
  const ipld::Cid lo = std::min(p, q), hi = std::max(p, q);
  // Decoding puts the parents into a set, which sorts them, so re-encoding writes lo before hi and
  // differs from the input.
  const ipld::Bytes unsorted = item(testing::with(generic, "parents", testing::links(std::vector<ipld::Cid>{hi, lo})));
  // An unknown key on the node itself is not refused by name; it is lost in decoding and shows up
  // as a round-trip mismatch. An unknown key in the body, built next, is refused by name.
  const ipld::Bytes third_key = item(testing::with(generic, "note", ipld::Value::uint(0)));
  const ipld::Bytes eighth_key =
      item(testing::with(generic, "payload", testing::with(*generic.find("payload"), "extra", ipld::Value::uint(0))));
  const ipld::Bytes dag_payload = item(
      testing::with(generic, "payload", testing::with(*generic.find("payload"), "payload", ipld::Value::link(D("p")))));
  // A harness observation with its node keys in declaration order: both
  // mis-encoded and inadmissible.
  const EventNode harness_obs = node_of(Origin::Harness, EventKind::observation(), 0);
  // Written by hand because the canonical order puts "parents" before "payload": the lengths are
  // equal and 'r' sorts before 'y'. The expected refusal names the encoding, which shows that
  // admission runs only after the bytes pass.
  ipld::Bytes misordered;
  ipld::write_map_head(misordered, 2);
  ipld::write_text(misordered, "payload");
  write_event_body(misordered, harness_obs.payload);
  ipld::write_text(misordered, "parents");
  write_cid_array(misordered, harness_obs.parents);

  const std::string kRoundTrip = "typed round-trip mismatch: re-encoding the decoded value differs from the input";
  struct Case {
    std::string name;
    ipld::Bytes bytes;
    // Set per row so that the same good bytes can be tried with an empty context, where decoding
    // succeeds and resolving the parent fails.
    EventIndex context;
    std::string display;
  } cases[] = {
      {"admissible", good, run.index, ""},
      {"trailing byte", trailing, run.index, kDecode + "TrailingData"},
      {"empty", {}, run.index, kDecode + "Eof"},
      {"a root event", *encode_root_event({RootKind::OperatorPrompt, R("x"), 0}), run.index,
       kDecode + ipld::msg_diagnostic("missing field `payload`")},
      {"parents out of order", unsorted, run.index, kRoundTrip},
      {"third node key", third_key, run.index, kRoundTrip},
      {"eighth body key", eighth_key, run.index,
       kDecode +
           ipld::msg_diagnostic("unknown field `extra`, expected one of `root`, `origin`, `kind`, `payload`, `seq`, "
                                "`sources`, `depth`")},
      {"dag-cbor payload", dag_payload, run.index,
       kDecode + ipld::msg_diagnostic("CID is not the content-addressable profile: expected raw codec 0x55, got 0x71")},
      {"without its parent events", good, {}, "event reference is absent or unauthorized: " + p.to_string()},
      {"mis-encoded and inadmissible", misordered, run.index,
       "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)"},
      {"inadmissible", *encode_event_node(harness_obs), run.index, invalid(InvalidEvent::Observation)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = event_from_canonical(c.bytes, c.context);
    EXPECT_EQ(node ? std::string() : node.error().display(), c.display);
    if (node) {
      EXPECT_EQ(*node, verdict);
      // An accepted node must encode back to exactly the bytes it was read from, or its Cid would
      // not be that of the input.
      EXPECT_EQ(*encode_event_node(*node), c.bytes);
    }
  }
}

// The JSON road of the Event constructors: read, admit, write, read again.
TEST(Admission, JsonRoundTripKeepsTheIdentity) {
  const Events run;
  const ipld::Cid p = id_of(run.p);
  const EventNode verdict = derived(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Question), 1, {p});
  const std::string text = event_node_to_json(verdict);
  auto read = event_node_from_json(text);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // Reading JSON takes no context, so the rules that need the parents are applied in this separate
  // step.
  ASSERT_TRUE(admit_event(*read, run.index).has_value());
  EXPECT_EQ(id_of(*read), id_of(verdict));
  EXPECT_EQ(event_node_to_json(*read), text);

  // A declared parent that is not supplied.
  EventIndex partial = run.index;
  // The node read above is unchanged and was admitted a moment ago; removing its parent alone
  // turns the result into a refusal.
  partial.erase(p);
  EXPECT_EQ(admit_event(*read, partial).error().display(),
            "event reference is absent or unauthorized: " + p.to_string());
}

// ---------------------------------------------------------------------------
// Parents of nodes.

TEST(Admission, RetrievalNodeParents) {
  // Both segments name the same event, D("ev"), so the parent set below holds it once. The pointer
  // and the segments' first Cids do not become parents.
  const RetrievalBody body{D("ptr"), {0, 9}, 20, R("page"), {{D("s1"), {0, 4}, D("ev")}, {D("s2"), {4, 9}, D("ev")}}};
  const RetrievalNode led = build_retrieval_body(body, D("retrieval event"));
  EXPECT_EQ(led.payload, body);
  EXPECT_EQ(led.parents, (CidSet{D("retrieval event"), D("ev")}));
  // Without a retrieval event the parents come from the segments alone.
  EXPECT_EQ(build_retrieval_body(body, std::nullopt).parents, CidSet{D("ev")});
}

TEST(Admission, PacketNodesAreChains) {
  EXPECT_TRUE(check_chain_shape(PacketNode{{}, {}}).has_value());
  EXPECT_TRUE(check_chain_shape(PacketNode{{}, {D("prior")}}).has_value());
  // Two parents is the smallest refused count; none and one pass above. The message quotes the
  // count.
  auto forked = check_chain_shape(PacketNode{{}, {D("a"), D("b")}});
  ASSERT_FALSE(forked.has_value());
  EXPECT_EQ(forked.error().display(),
            "decoded packet has 2 parents: v0 mints a CHAIN, so a packet has zero parents (genesis) or exactly one. A "
            "node with several has no single `prior`, so it is neither genesis nor following \u2014 a third state no "
            "constructor can mint and no forensic reader can name.");
}

}  // namespace
}  // namespace sorv::frame
