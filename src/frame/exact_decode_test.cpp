/*
 * Holds the one-pass event reader to the slower strict route: decode, encode again, compare. The
 * first test feeds it nodes that vary kind, origin, head width and set size; the second runs both
 * routes over stored fixtures; the third alters one good node in many small ways and checks that
 * the one-pass read refuses each, while strict_decode and both event_from_canonical overloads give
 * the same error text. strict_node is the reference for acceptance, and node_of and splice help
 * make the inputs.
 */
#include "frame/exact_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "frame/admission.hpp"
#include "frame/record_test_support.hpp"
#include "frame/strict_read.hpp"
#include "ipld/test_support.hpp"

namespace sorv::frame {
namespace {

using namespace std::string_view_literals;
using testing::D;
using testing::item;
using testing::links;
using testing::R;
using testing::raw_entries;
using testing::raw_map;
using testing::to_value;
using testing::with;

// What the strict sequence makes of `bytes`: the node when they decode and
// re-encode to themselves, else nothing.
std::optional<EventNode> strict_node(std::span<const std::uint8_t> bytes) {
  // Decoding alone is too lenient to serve as the reference: a repeated parent merges in the
  // CidSet and still decodes, and only the comparison with the re-encoded bytes turns it away.
  auto node = decode_event_node(bytes);
  if (!node) return std::nullopt;
  auto again = encode_event_node(*node);
  if (!again || !std::ranges::equal(*again, bytes)) return std::nullopt;
  return *node;
}

ipld::Bytes wire(std::string_view s) { return ipld::Bytes(s.begin(), s.end()); }

// `bytes` with the first occurrence of `from` replaced by `to`.
ipld::Bytes splice(ipld::Bytes bytes, std::string_view from, std::string_view to) {
  // The projection casts each char of from to std::uint8_t. Where char is signed, \x81 would
  // otherwise be -127 and not match the byte 129.
  auto at = std::ranges::search(bytes, from, {}, {}, [](char c) { return static_cast<std::uint8_t>(c); });
  EXPECT_FALSE(at.empty()) << "no " << ipld::testing::hex(wire(from));
  // Taken as a number before erase, which invalidates the iterators in at. If from is missing, the
  // expectation above fails without stopping the test, offset equals the size, and to is appended.
  const auto offset = at.begin() - bytes.begin();
  bytes.erase(at.begin(), at.end());
  bytes.insert(bytes.begin() + offset, to.begin(), to.end());
  return bytes;
}

EventNode node_of(Origin origin, EventKind kind, std::uint64_t seq, std::uint32_t depth, CidSet sources,
                  CidSet parents) {
  // The inner braces follow the declaration order of EventBody (root, origin, kind, payload, seq,
  // sources, depth), not the key order on the wire, so reordering its fields means reordering
  // these values.
  return {{D("root"), origin, kind, R("payload"), seq, std::move(sources), depth}, std::move(parents)};
}

TEST(ExactDecode, ReadsEveryNodeTheWriterWrites) {
  std::vector<EventNode> nodes = {testing::sample_event_observation(), testing::sample_event_elision()};
  const EventKind kinds[] = {EventKind::observation(),
                             EventKind::intervention(),
                             EventKind::verdict_of(ReplyVerdict::Answer),
                             EventKind::verdict_of(ReplyVerdict::Narration),
                             EventKind::verdict_of(ReplyVerdict::Question),
                             EventKind::retrieval(),
                             EventKind::elision(D("unit"))};
  // Every kind is paired with every origin, so both name tables are read in full. Zero numbers and
  // empty sets keep these nodes at the low end of each range.
  for (const EventKind& kind : kinds)
    for (std::size_t origin = 0; origin < enum_names<Origin>().size(); ++origin)
      nodes.push_back(node_of(static_cast<Origin>(origin), kind, 0, 0, {}, {}));
  // Every width of head, each at both ends of its range.
  const std::uint64_t seqs[] = {
      23, 24, 255, 256, 65535, 65536, 4294967295u, 4294967296u, std::numeric_limits<std::uint64_t>::max()};
  // A seq of 23 fits in the head byte itself, 24 needs one byte after it, 256 two, 65536 four and
  // 4294967296 eight.
  for (std::uint64_t seq : seqs) {
    // depth is 32 bits wide, so the two largest seqs are capped: 4294967296 is paired with depth
    // 4294967295.
    const auto depth = static_cast<std::uint32_t>(std::min<std::uint64_t>(seq, UINT32_MAX));
    nodes.push_back(node_of(Origin::Harness, EventKind::intervention(), seq, depth, {}, {}));
  }
  // Sets of links around the one-byte count limit (23, 24), in any given order.
  for (std::size_t count : {1u, 2u, 23u, 24u, 30u}) {
    // A count of 23 goes into the array head itself as 97, while 24 needs 98 18. Names are
    // inserted in counting order but the set keeps Cid order, so the reader's check for increasing
    // digests is exercised too.
    CidSet cids;
    for (std::size_t i = 0; i < count; ++i) cids.insert(D("link " + std::to_string(i)));
    nodes.push_back(node_of(Origin::Harness, EventKind::intervention(), 1, 1, cids, cids));
    nodes.push_back(node_of(Origin::Tool, EventKind::observation(), 1, 0, {}, cids));
  }

  for (const EventNode& node : nodes) {
    const ipld::Bytes bytes = *encode_event_node(node);
    SCOPED_TRACE(ipld::testing::hex(bytes));
    auto exact = decode_event_node_exact(bytes);
    ASSERT_TRUE(exact.has_value());
    // Comparing with the node that was encoded catches a field that both readers might get wrong
    // in the same way.
    EXPECT_EQ(*exact, node);
    EXPECT_EQ(exact, strict_node(bytes));
  }

  // A raw Cid among the sources is written, but never read back.
  const ipld::Bytes raw_source = *encode_event_node(testing::sample_event_verdict());
  EXPECT_FALSE(decode_event_node_exact(raw_source).has_value());
  EXPECT_FALSE(strict_node(raw_source).has_value());
}

TEST(ExactDecode, AgreesWithTheStrictReadOnTheFixtures) {
  // Counts the event rows, so the test can't pass on a fixture file without them. Rows with other
  // names are compared too, where two refusals are equal as empty optionals.
  std::size_t events = 0;
  for (const auto& row : ipld::testing::read_tsv(SORV_TESTDATA "/records.tsv")) {
    SCOPED_TRACE(row[0]);
    const ipld::Bytes bytes = ipld::testing::unhex(row[2]);
    EXPECT_EQ(decode_event_node_exact(bytes), strict_node(bytes));
    events += row[0].starts_with("event_");
  }
  EXPECT_EQ(events, 3u);
}

// Bytes next to the writer's: the one-pass read refuses them all, and
// event_from_canonical reports them through the full strict sequence, with
// the texts it always had.
TEST(ExactDecode, NearMissesTakeTheFullSequence) {
  const EventNode reply = node_of(Origin::Model, EventKind::observation(), 0, 0, {}, {});
  const ipld::Cid p = *event_cid(reply);
  const EventIndex index = {{p, reply}};
  // Holds a pointer to reply, not a copy, so reply must outlive it.
  const ResolvedParents resolved = {{p, &reply}};
  // Copies, not references: std::min and std::max may return a reference to the temporary Cid,
  // which is gone after this statement. With lo before hi, the list {hi, lo} is the reverse of the
  // writer's order.
  const ipld::Cid lo = std::min(p, D("other")), hi = std::max(p, D("other"));

  // One parent and one source, with seq and depth 1, so that both array heads are 81 and both
  // numbers the single byte 01. The splices below search for these bytes.
  const EventNode verdict = node_of(Origin::Harness, EventKind::verdict_of(ReplyVerdict::Answer), 1, 1, {p}, {p});
  const ipld::Bytes good = *encode_event_node(verdict);
  const ipld::Value generic = to_value(verdict);
  const ipld::Value body = *generic.find("payload");
  // Replaces or adds one body entry, puts the changed body back under the node's payload key and
  // encodes the whole. The result is still canonical CBOR, so these cases fail in typed decoding
  // or in the round trip, not in the canonical check.
  const auto with_body = [&](std::string_view key, ipld::Value value) {
    return item(with(generic, "payload", with(body, key, std::move(value))));
  };
  // The body's entries in declaration order, each value canonical.
  std::vector<std::pair<std::string, ipld::Bytes>> declared;
  // For each field name in turn the inner loop picks the entry with that key, so root comes first
  // where the writer puts seq first.
  for (std::string_view key : base::field_names<EventBody>)
    for (const auto& entry : raw_entries(body))
      if (entry.first == key) declared.push_back(entry);
  ipld::Bytes body_declared;
  // The node's own two keys keep their usual order, which leaves the body's key order as the only
  // difference from good.
  ipld::write_map_head(body_declared, 2);
  ipld::write_text(body_declared, "parents");
  write_cid_array(body_declared, verdict.parents);
  ipld::write_text(body_declared, "payload");
  const ipld::Bytes declared_map = raw_map(declared);
  body_declared.insert(body_declared.end(), declared_map.begin(), declared_map.end());

  // Three outcomes are told apart: kDecode heads an error met while reading, kNotCanonical means
  // valid CBOR in another form, and kRoundTrip means canonical bytes whose typed value encodes
  // differently.
  const std::string kDecode = "failed to decode value from canonical dag-cbor: ";
  const std::string kNotCanonical =
      "bytes are valid CBOR but not canonical dag-cbor (re-encoding differs from the input)";
  const std::string kRoundTrip = "typed round-trip mismatch: re-encoding the decoded value differs from the input";
  const auto msg = [&](std::string_view m) { return kDecode + ipld::msg_diagnostic(m); };
  const std::string profile = "CID is not the content-addressable profile: ";

  // sources is the last key, so this drops the final digest byte of its one link.
  ipld::Bytes cut = good;
  cut.pop_back();
  ipld::Bytes trailing = good;
  trailing.push_back(0x00);

  // display is the exact text expected from the strict routes. A third node key and misordered or
  // repeated Cids still decode, but the key is lost and the set sorts and merges, so [hi, lo]
  // encodes again as [lo, hi] and [p, p] as [p]. The indefinite array takes two splices: 9f opens
  // it, and ff before the outer payload key closes it. The negative seq reports byte 32 because -1
  // is encoded as the single byte 20 in hex.
  struct Case {
    std::string name;
    ipld::Bytes bytes;
    std::string display;
  } cases[] = {
      {"empty", {}, kDecode + "Eof"},
      {"cut short", cut, kDecode + "Eof"},
      {"trailing byte", trailing, kDecode + "TrailingData"},
      // Heads not in their shortest form.
      {"seq in a long head", splice(good, "\x63seq\x01"sv, "\x63seq\x18\x01"sv), kNotCanonical},
      {"depth in a long head",
       splice(good,
              "\x65"
              "depth\x01"sv,
              "\x65"
              "depth\x19\x00\x01"sv),
       kNotCanonical},
      {"parent count in a long head", splice(good, "parents\x81"sv, "parents\x98\x01"sv), kNotCanonical},
      {"key in a long head", splice(good, "\x64kind"sv, "\x78\x04kind"sv), kNotCanonical},
      {"link string in a long head", splice(good, "\x58\x25"sv, "\x59\x00\x25"sv), kNotCanonical},
      {"indefinite parents",
       splice(splice(good, "parents\x81"sv, "parents\x9f"sv), "\x67payload\xa7"sv, "\xff\x67payload\xa7"sv),
       kDecode + "IndefiniteSize"},
      // Keys.
      {"body keys in declaration order", body_declared, kNotCanonical},
      {"third node key", item(with(generic, "note", ipld::Value::uint(0))), kRoundTrip},
      {"eighth body key", with_body("extra", ipld::Value::uint(0)),
       msg("unknown field `extra`, expected one of `root`, `origin`, `kind`, `payload`, `seq`, `sources`, `depth`")},
      // Sets.
      {"parents out of order", item(with(generic, "parents", links(std::vector<ipld::Cid>{hi, lo}))), kRoundTrip},
      {"parent repeated", item(with(generic, "parents", links(std::vector<ipld::Cid>{p, p}))), kRoundTrip},
      {"sources out of order", with_body("sources", links(std::vector<ipld::Cid>{hi, lo})), kRoundTrip},
      {"source repeated", with_body("sources", links(std::vector<ipld::Cid>{p, p})), kRoundTrip},
      // Links outside their profile.
      {"raw parent", item(with(generic, "parents", links(std::vector<ipld::Cid>{R("p")}))),
       msg(profile + "expected dag-cbor codec 0x71, got 0x55")},
      {"raw source", with_body("sources", links(std::vector<ipld::Cid>{R("p")})),
       msg(profile + "expected dag-cbor codec 0x71, got 0x55")},
      {"raw root", with_body("root", ipld::Value::link(R("root"))),
       msg(profile + "expected dag-cbor codec 0x71, got 0x55")},
      {"dag-cbor payload", with_body("payload", ipld::Value::link(D("p"))),
       msg(profile + "expected raw codec 0x55, got 0x71")},
      {"raw elision unit", with_body("kind", to_value(EventKind::elision(R("unit")))),
       msg(profile + "expected dag-cbor codec 0x71, got 0x55")},
      {"sha-256 root",
       with_body("root", ipld::Value::link(*ipld::Cid::make(ipld::CidVersion::V1, ipld::kDagCborCodec,
                                                            ipld::kSha256Code, std::vector<std::uint8_t>(32, 7)))),
       msg(profile + "expected BLAKE3 multihash 0x1e, got 0x12")},
      {"31-byte digest",
       with_body("root", ipld::Value::link(*ipld::Cid::make(ipld::CidVersion::V1, ipld::kDagCborCodec,
                                                            ipld::kBlake3Code, std::vector<std::uint8_t>(31, 7)))),
       msg(profile + "expected a 32-byte digest, got 31 bytes")},
      // Values.
      {"depth 2^32", with_body("depth", ipld::Value::uint(std::uint64_t{1} << 32)),
       kDecode + "Overflow { name: \"u32\" }"},
      {"negative seq", with_body("seq", ipld::Value::integer(-1)),
       kDecode + "TypeMismatch { name: \"u64\", byte: 32 }"},
      {"verdict as text", with_body("kind", testing::text("verdict")),
       msg("invalid type: unit variant, expected struct variant EventKind::Verdict")},
      {"observation as a map", with_body("kind", testing::entry_map({{"observation", ipld::Value::null()}})),
       kRoundTrip},
      {"unknown verdict",
       with_body("kind", testing::entry_map({{"verdict", testing::entry_map({{"verdict", testing::text("maybe")}})}})),
       msg("unknown variant `maybe`, expected one of `answer`, `narration`, `question`")},
      {"unknown origin", with_body("origin", testing::text("robot")),
       msg("unknown variant `robot`, expected one of `operator`, `model`, `tool`, `historical`, `harness`")},
      {"parents counting past the input", splice(good, "parents\x81"sv, "parents\x99\xff\xff"sv), kDecode + "Eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_event_node_exact(c.bytes).has_value());
    auto strict =
        strict_decode(c.bytes, [](std::span<const std::uint8_t> b) { return decode_event_node(b); }, encode_event_node);
    // A success would put an empty string here, and every case expects some text, so wrongly
    // accepted bytes fail as well.
    EXPECT_EQ(strict ? std::string() : strict.error().display(), c.display);
    // Both overloads must report the same text as strict_decode, so that a refusal by the one-pass
    // read doesn't change the error a caller sees.
    auto from_index = event_from_canonical(c.bytes, index);
    EXPECT_EQ(from_index ? std::string() : from_index.error().display(), c.display);
    auto from_resolved = event_from_canonical(c.bytes, resolved, ContextKeys::Known);
    EXPECT_EQ(from_resolved ? std::string() : from_resolved.error().display(), c.display);
  }

  // The bytes they were all made from pass both ways.
  EXPECT_EQ(decode_event_node_exact(good), verdict);
  // Both contexts hold reply under p, the one Cid that verdict names as parent and source, so the
  // failures above come from the changed bytes and not from a missing parent.
  EXPECT_EQ(event_from_canonical(good, index), verdict);
  EXPECT_EQ(event_from_canonical(good, resolved, ContextKeys::Known), verdict);
}

}  // namespace
}  // namespace sorv::frame
