/*
 * Runs the typed decoder, the exact read and the read by Cid over good and broken nodes, and pins
 * down which check refuses what and with which text. Broken blocks come from small helpers: a
 * fixture is decoded to a generic value, edited at a key path and encoded again, or the hex of a
 * finished block is patched. One table pairs such blocks with the outcome expected of the decoder
 * and of the fetch, and a single loop drives it. The other tests cover the meaning of tolerated
 * forms, the nesting limit, JSON numbers and store failures.
 */
#include "journal/journal_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal_test_support.hpp"

namespace sorv::journal {
namespace {

using frame::testing::D;
using frame::testing::MemoryStore;
using frame::testing::R;
using ipld::Bytes;
using ipld::MapEntry;
using ipld::Value;
using ipld::testing::hex;
using ipld::testing::unhex;
using testing::node_fixture;
using testing::sample_nodes;

// ---------------------------------------------------------------------------
// Building refused blocks without our writers: generic values (encoded by the
// generic canonical encoder) and, where no generic value can express the
// fault, hex.

Value text(std::string_view s) { return Value::text(std::string(s)); }
// Takes a Cid of any codec or digest length: the generic layer encodes links outside the dag-cbor
// profile, so refusing them is left to the typed decoder.
Value link(const Cid& cid) { return Value::link(cid); }
// Entries may be listed in any order, as encoding puts them in canonical order: `note`, given
// after `payload` in the table below, still comes out first because it is shorter.
Value map(std::vector<MapEntry> entries) { return Value::map(std::move(entries)); }
// Keeps order and repeats, which a CidSet would lose; the repeated-parents blocks depend on it.
Value links(std::initializer_list<Cid> cids) {
  ipld::List items;
  for (const Cid& c : cids) items.push_back(link(c));
  return Value::list(std::move(items));
}
Bytes encode(const Value& v) { return *ipld::encode_value(v); }
// A fixture as a generic tree, in which edit can add, drop or change a key that the record types
// would not allow.
Value generic(const std::string& fixture) { return *ipld::decode_value(node_fixture(fixture)); }

// `v` with the map entry at `path` replaced (or removed, for nullopt).
Value edit(const Value& v, std::initializer_list<std::string_view> path, std::optional<Value> replacement) {
  // Copied into a vector because an initializer_list cannot be indexed by depth.
  std::vector<std::string_view> keys(path);
  // Returns a rebuilt copy of the map at `depth` and calls itself for the next key, so `v` stays
  // unchanged. The lambda receives itself as `self`, since it cannot name itself in its own body.
  auto go = [&](auto& self, const Value& at, std::size_t depth) -> Value {
    ipld::Map entries = *at.as_map();
    auto it = std::find_if(entries.begin(), entries.end(), [&](const MapEntry& e) { return e.key == keys[depth]; });
    if (depth + 1 < keys.size()) {
      // Each key before the last must already be there and hold a map; only the last one may be
      // new.
      it->value = self(self, it->value, depth + 1);
    } else if (!replacement) {
      // Removal also needs the key to exist, so a path passed with nullopt has to match the
      // fixture exactly.
      entries.erase(it);
    } else if (it == entries.end()) {
      // The new entry goes to the end whatever its key; its canonical place is found on encoding,
      // so the block still passes the canonical check and fails on the key itself.
      entries.push_back({std::string(keys[depth]), *replacement});
    } else {
      it->value = *replacement;
    }
    return Value::map(std::move(entries));
  };
  return go(go, v, 0);
}

// For example, path {"payload", "tool_output", "name"} with nullopt gives the tool_output fixture
// without its `name`, in bytes that are otherwise canonical.
Bytes edited(const std::string& fixture, std::initializer_list<std::string_view> path, std::optional<Value> value) {
  return encode(edit(generic(fixture), path, std::move(value)));
}

// With no parents given it writes the empty array 0x80, not a missing key; blocks that lack
// `parents` are built with map directly.
Value node(Value payload, std::initializer_list<Cid> parents = {}) {
  return map({{"parents", links(parents)}, {"payload", std::move(payload)}});
}
// The tag is not checked against the known kinds, which lets the table build a `runs` record.
Value record(std::string_view tag, Value content) { return map({{std::string(tag), std::move(content)}}); }

// `bytes` with the one occurrence of the hex `from` replaced by `to`.
Bytes patched(const Bytes& bytes, const std::string& from, const std::string& to) {
  // The search runs over hex digits, so `from` should start and end on whole bytes. Its length may
  // differ from that of `to`, but no enclosing head is adjusted: a patch that changes the size of
  // a string or the number of entries must bring the new head itself.
  std::string h = hex(bytes);
  const auto at = h.find(from);
  // EXPECT only records the failure and goes on; with no match, the replace below then throws
  // std::out_of_range, so an unpatched block is never returned.
  EXPECT_NE(at, std::string::npos) << from;
  // Searching from `at + 1` also finds an overlapping second match. A second match would leave it
  // unclear which place the test meant to break.
  EXPECT_EQ(h.find(from, at + 1), std::string::npos) << from;
  h.replace(at, from.size(), to);
  return unhex(h);
}

// An observation node without parents, so that its one link is the event's.
Bytes lone_observation() { return encode(node(record("observation", map({{"event", link(D("obs"))}})))); }
// Ends where the digest begins. The length 0x25 = 37 counts the 00 prefix, the four Cid bytes 01
// 71 1e 20 and the 32 digest bytes after them, so a patch that keeps these sizes leaves the rest
// of the block readable.
const std::string kLinkHead = "d82a58250001711e20";  // tag 42, 37 bytes, 00, CIDv1 dag-cbor BLAKE3 32

// The digest bytes are arbitrary, since a link is judged by its form and its target is not looked
// up. Callers leave all but one argument within the profile, so that the refusal has one cause: 31
// bytes instead of 32, or hash 0x12 instead of 0x1e.
Value cid_with(std::uint64_t codec, std::uint64_t hash, std::size_t digest_len) {
  const std::vector<std::uint8_t> digest(digest_len, 7);
  return link(*Cid::make(ipld::CidVersion::V1, codec, hash, digest));
}

// The prefix shared by the decoder's refusals. Structural ones such as TrailingData are appended
// as they are, worded ones go through msg.
const std::string kDecode = "failed to decode value from canonical dag-cbor: ";
std::string msg(std::string_view m) { return kDecode + ipld::msg_diagnostic(m); }

// ---------------------------------------------------------------------------

TEST(ReadJournalNode, ReadsEveryFixtureBackToItsNode) {
  // One store serves all fixtures; each is filed and then fetched by the Cid that filing returned.
  MemoryStore store;
  for (const auto& [name, expected] : sample_nodes()) {
    SCOPED_TRACE(name);
    const Bytes& bytes = node_fixture(name);
    auto decoded = read_journal_node(bytes);
    // ASSERT leaves the whole test, not just this round, so the fixtures after a failing one are
    // not tried; SCOPED_TRACE tells which one it was.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, expected);
    auto exact = read_exact_journal_node(bytes);
    // Success alone says enough here: the exact read returns a node only if encoding it gives
    // `bytes` again.
    ASSERT_TRUE(exact.has_value()) << exact.error().display();
    auto fetched = fetch_journal_node(store, store.file(bytes));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
    EXPECT_EQ(*fetched, expected);
  }
}

// One broken block and what two readers say of it. A row whose `decoded` is empty must fill
// `fetched`, because an empty `fetched` falls back to the decoder's text and there is none.
struct Refusal {
  std::string name;
  Bytes bytes;
  std::string decoded;  // read_journal_node's error text; empty: it decodes
  // fetch_journal_node's error: its text; empty: the decoder's; "{mismatch}":
  // the round trip fails; "{canonical}": the canonical check refuses first.
  std::string fetched;
};

// Rows are grouped by the part of the node they break. Most start from a valid block and change
// one thing, so the expected text can be traced to that change.
std::vector<Refusal> refusals() {
  const std::string mismatch = "{mismatch}";
  // Spelled out by hand and in the order of the JournalRecord alternatives, so a tag renamed,
  // added or moved in the decoder's list makes the unknown-tag row fail.
  const std::string tags =
      "one of `composition_queued`, `composition_page`, `composition_catalog`, `composition_proposed`, "
      "`composition`, `semantic_pins`, `run`, `observation`, `tool_output`, `tool_batch`, `tool_call`, `reply`, "
      "`model_message`, `verdict`, `failure`, `intervention`, `request_intervention`, `unit`, `packet`, "
      "`projection`, `request`, `resume`, `transcript`, `outcome`, `retrieval`";
  // These follow the order in which the refusal lists them, which is not the key order of the
  // encoded map.
  const std::string config_keys =
      "one of `authority`, `authority_context`, `max_catalog_entries`, `max_fetched_bytes`, `max_dereferences`, "
      "`max_navigation_calls`, `max_retries`, `max_elapsed_ms`, `max_history_nodes`, `max_record_bytes`, "
      "`max_slice_bytes`, `auxiliary`, `hermetic`, `admitted_inputs`";
  const std::string profile = "CID is not the content-addressable profile: ";
  const Value observation = record("observation", map({{"event", link(D("obs"))}}));
  // Shared by the rows on `returned`; edit works on a copy, so no row sees the change of another.
  const Value returned = generic("tool_call_returned");
  std::vector<Refusal> out = {
      // The node map.
      {"extra node key", encode(map({{"parents", links({})}, {"payload", observation}, {"note", Value::uint(1)}})), "",
       mismatch},
      {"empty node", encode(map({})), msg("missing field `payload`"), msg("missing field `payload`")},
      {"no payload", encode(map({{"parents", links({})}})), msg("missing field `payload`"),
       msg("missing field `payload`")},
      {"no parents", encode(map({{"payload", observation}})), msg("missing field `parents`"),
       msg("missing field `parents`")},
      {"repeated parents", encode(node(observation, {D("p"), D("p")})), "", mismatch},
      {"trailing byte", [] { Bytes b = lone_observation(); b.push_back(0); return b; }(), kDecode + "TrailingData",
       kDecode + "TrailingData"},
      {"indefinite node map", unhex("bf"), kDecode + "IndefiniteSize", kDecode + "IndefiniteSize"},
      {"node not a map", unhex("80"), kDecode + "TypeMismatch { name: \"map\", byte: 128 }", ""},
      // The payload.
      {"unknown tag", encode(node(record("runs", map({})))), msg("unknown variant `runs`, expected " + tags), ""},
      {"payload array", encode(node(Value::list({}))), kDecode + "TypeMismatch { name: \"enum\", byte: 128 }", ""},
      {"payload map of two", encode(node(map({{"unit", map({})}, {"packet", map({})}}))),
       kDecode + "TypeMismatch { name: \"enum\", byte: 162 }", ""},
      {"payload bare tag", encode(node(text("observation"))), kDecode + "Eof", ""},
      {"bare link as content", encode(node(record("observation", link(D("obs"))))),
       kDecode + "TypeMismatch { name: \"map\", byte: 216 }", ""},
      {"unknown record key", edited("reply", {"payload", "reply", "note"}, text("x")),
       msg("unknown field `note`, expected `event` or `request`"), ""},
      {"missing record key", edited("tool_output", {"payload", "tool_output", "name"}, std::nullopt),
       msg("missing field `name`"), ""},
      {"capitalised verdict", edited("verdict", {"payload", "verdict", "verdict"}, text("Narration")),
       msg("unknown variant `Narration`, expected one of `answer`, `narration`, `question`"), ""},
      {"capitalised disposition", edited("outcome", {"payload", "outcome", "control"}, text("Continue")),
       msg("unknown variant `Continue`, expected one of `continue`, `tool_dispatch`, `await_operator`, `deliver`, "
           "`incomplete`, `cancelled`, `failed`"),
       ""},
      // tool_call changes.
      {"execution null", encode(edit(returned, {"payload", "tool_call", "change", "returned", "execution"}, Value())),
       "", mismatch},
      {"execution unknown",
       encode(edit(returned, {"payload", "tool_call", "change", "returned", "execution"}, text("skipped"))),
       msg("unknown variant `skipped`, expected one of `passed`, `failed`, `denied`, `timed_out`, `unavailable`"), ""},
      {"reason in returned",
       encode(edit(returned, {"payload", "tool_call", "change", "returned", "reason"}, text("late"))),
       msg("unknown field `reason`, expected one of `event`, `sources`, `kind`, `execution`"), ""},
      {"returned without kind", encode(edit(returned, {"payload", "tool_call", "change", "returned", "kind"}, std::nullopt)),
       msg("missing field `kind`"), ""},
      {"unknown return kind", encode(edit(returned, {"payload", "tool_call", "change", "returned", "kind"}, text("Host"))),
       msg("unknown variant `Host`, expected one of `observed`, `failed`, `retrieval`, `host`"), ""},
      {"closed without reason", edited("tool_call_closed", {"payload", "tool_call", "change", "closed", "reason"}, std::nullopt),
       msg("missing field `reason`"), ""},
      {"started as a map", edited("tool_call_started", {"payload", "tool_call", "change"}, map({{"started", Value()}})),
       "", mismatch},
      {"unknown change", edited("tool_call_started", {"payload", "tool_call", "change"}, text("finished")),
       msg("unknown variant `finished`, expected one of `started`, `returned`, `sources`, `delivered`, `resolved`, "
           "`closed`"),
       ""},
      // A change with content written bare reads its content from what follows: here the next key.
      {"returned as bare name", edited("tool_call_started", {"payload", "tool_call", "change"}, text("returned")),
       kDecode + "TypeMismatch { name: \"map\", byte: 106 }", ""},
      // The run record and its configuration.
      {"unknown config key", edited("run", {"payload", "run", "config", "max_tokens"}, Value::uint(5)),
       msg("unknown field `max_tokens`, expected " + config_keys), ""},
      {"config without hermetic", edited("run", {"payload", "run", "config", "hermetic"}, std::nullopt), "", mismatch},
      {"empty config", edited("run", {"payload", "run", "config"}, map({})), "", mismatch},
      {"hermetic as integer", edited("run", {"payload", "run", "config", "hermetic"}, Value::uint(1)),
       kDecode + "TypeMismatch { name: \"bool\", byte: 1 }", ""},
      {"negative budget", edited("run", {"payload", "run", "config", "max_retries"}, Value::integer(-1)),
       kDecode + "TypeMismatch { name: \"u64\", byte: 32 }", ""},
      {"admitted inputs unsorted",
       edited("run", {"payload", "run", "config", "admitted_inputs"}, Value::list({text("b"), text("a")})), "",
       mismatch},
      {"bytes in auxiliary", edited("run", {"payload", "run", "config", "auxiliary"}, Value::bytes({1})),
       msg("invalid type: byte array, expected any valid JSON value"), ""},
      {"link in auxiliary", edited("run", {"payload", "run", "config", "auxiliary"}, link(D("x"))),
       msg("invalid type: newtype struct, expected any valid JSON value"), ""},
      {"schema past u32", edited("run", {"payload", "run", "schema"}, Value::uint(4294967296)),
       kDecode + "TypeMismatch { name: \"u32\", byte: 27 }", ""},
      {"negative schema", edited("run", {"payload", "run", "schema"}, Value::integer(-1)),
       kDecode + "TypeMismatch { name: \"u32\", byte: 32 }", ""},
      {"missing schema", edited("run", {"payload", "run", "schema"}, std::nullopt), msg("missing field `schema`"), ""},
      // Links.
      {"raw codec field", encode(node(record("observation", map({{"event", link(R("obs"))}})))),
       msg(profile + "expected dag-cbor codec 0x71, got 0x55"), ""},
      {"raw codec parent", encode(node(observation, {R("p")})), msg(profile + "expected dag-cbor codec 0x71, got 0x55"),
       ""},
      {"raw codec in sequence", edited("transcript", {"payload", "transcript", "entries"}, links({D("a"), R("b")})),
       msg(profile + "expected dag-cbor codec 0x71, got 0x55"), ""},
      {"raw codec in pins", edited("semantic_pins", {"payload", "semantic_pins", "pins", "entries", "Objective"}, link(R("o"))),
       msg(profile + "expected dag-cbor codec 0x71, got 0x55"), ""},
      {"raw codec resume", edited("resume", {"payload", "resume", "starting"}, link(R("head"))),
       msg(profile + "expected dag-cbor codec 0x71, got 0x55"), ""},
      {"short digest", encode(node(record("unit", map({{"unit", cid_with(0x71, 0x1e, 31)}})))),
       msg(profile + "expected a 32-byte digest, got 31 bytes"), ""},
      {"sha-256 link", encode(node(record("unit", map({{"unit", cid_with(0x71, 0x12, 32)}})))),
       msg(profile + "expected BLAKE3 multihash 0x1e, got 0x12"), ""},
      {"link without 00", patched(lone_observation(), kLinkHead, "d82a58250101711e20"), msg("Invalid CID"),
       "{canonical}"},
      {"link of one byte", patched(lone_observation(), kLinkHead + hex(D("obs").digest_bytes()), "d82a4100"),
       msg("Invalid CID"), "{canonical}"},
      {"link version 2", patched(lone_observation(), kLinkHead, "d82a58250002711e20"),
       msg("Failed to deserialize CID: Unrecognized CID version"), "{canonical}"},
      {"link under tag 43", patched(lone_observation(), kLinkHead, "d82b58250001711e20"),
       kDecode + "TypeMismatch { name: \"CBOR tag\", byte: 216 }", "{canonical}"},
      {"text for link", encode(node(record("observation", map({{"event", text("bafy")}})))),
       kDecode + "TypeMismatch { name: \"CID\", byte: 100 }", ""},
      // Repeated keys, which no generic value holds. The canonical check refuses them first.
      {"repeated record key", patched(lone_observation(), "a1656576656e74" + kLinkHead,
                                      "a2656576656e74" + kLinkHead + hex(D("obs").digest_bytes()) + "656576656e74" + kLinkHead),
       msg("duplicate field `event`"), "{canonical}"},
      {"repeated payload", [] {
         // The block starts with a2, a map of two entries. `payload` is the last of them, so a key
         // and value appended at the end become the map's third entry once the head is raised to
         // a3.
         Bytes b = lone_observation();
         b[0] = 0xa3;  // three entries, the third a second payload
         ipld::write_text(b, "payload");
         // A different kind from the first payload, yet valid in itself, so that only the repeated
         // key can be at fault.
         const Bytes again = encode(record("unit", map({{"unit", link(D("u"))}})));
         b.insert(b.end(), again.begin(), again.end());
         return b;
       }(),
       msg("duplicate field `payload`"), "{canonical}"},
      // Forms only the canonical check refuses.
      {"half-width float", patched(edited("run", {"payload", "run", "config", "auxiliary"}, Value::float64(1.0)),
                                   "fb3ff0000000000000", "f93c00"),
       "", "{canonical}"},
      {"long head for a budget", patched(node_fixture("run"), "6b6d61785f726574726965730" "2", "6b6d61785f72657472696573180" "2"),
       "", "{canonical}"},
  };
  return out;
}

// Reads each row twice, first by the decoder alone and then by Cid, since the fetch checks
// canonical form before decoding and the round trip after it. The same bytes can therefore meet a
// different first refusal on each way.
TEST(ReadJournalNode, RefusesWithTheFirstBrokenRule) {
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.name);
    auto decoded = read_journal_node(r.bytes);
    if (r.decoded.empty()) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error().display();
    } else {
      // Needed before error() is called: reading the error of an expected that holds a value is
      // undefined.
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind, ipld::CodecErrorKind::Decode);
      EXPECT_EQ(decoded.error().display(), r.decoded);
    }
    // The same bytes read by Cid: the canonical check may refuse them first,
    // and what the decoder tolerated fails the round trip.
    MemoryStore store;
    // Filed under the hash of the broken bytes themselves, so the identity check passes and the
    // refusal has to come from a later step.
    const Cid cid = store.file(r.bytes);
    auto fetched = fetch_journal_node(store, cid);
    ASSERT_FALSE(fetched.has_value());
    // The fetch can name the Cid it was asked for, while the read from bytes has none to name and
    // reports TypedRoundTrip for the same difference.
    if (r.fetched == "{mismatch}") {
      EXPECT_EQ(fetched.error(), frame::StoreError::typed_read_mismatch(cid));
      EXPECT_EQ(fetched.error().display(), "typed read did not preserve the identity named by " + cid.to_string());
      auto exact = read_exact_journal_node(r.bytes);
      ASSERT_FALSE(exact.has_value());
      EXPECT_EQ(exact.error().kind, ipld::CodecErrorKind::TypedRoundTrip);
    } else {
      EXPECT_EQ(fetched.error().kind, frame::StoreErrorKind::Codec);
      // Calls the canonical check directly to show that it refuses these bytes; for the fetch only
      // the Codec kind is compared, not the text.
      if (r.fetched == "{canonical}") {
        EXPECT_FALSE(ipld::check_canonical(r.bytes).has_value());
      } else if (!r.fetched.empty()) {
        EXPECT_EQ(fetched.error().display(), r.fetched);
      } else {
        EXPECT_EQ(fetched.error().display(), r.decoded);  // canonical bytes: the decoder's refusal
      }
    }
  }
}

TEST(ReadJournalNode, ToleratedFormsDecodeToTheirMeaning) {
  // A configuration lacking keys takes the defaults.
  auto run = read_journal_node(edited("run_custom", {"payload", "run", "config", "hermetic"}, std::nullopt));
  ASSERT_TRUE(run.has_value());
  // Only the removed key falls back to its default: `hermetic` becomes false, and the comparison
  // of the whole configuration shows that the other custom values were kept.
  SessionConfig expected = testing::sample_custom_config();
  expected.hermetic = false;
  EXPECT_EQ(std::get<records::Run>(run->payload).config, expected);
  // A null execution is no outcome.
  auto call = read_journal_node(
      edited("tool_call_returned_execution", {"payload", "tool_call", "change", "returned", "execution"}, Value()));
  ASSERT_TRUE(call.has_value());
  // std::get throws if the record or its change is of another kind, so this line checks both kinds
  // as well as the absent outcome.
  EXPECT_FALSE(std::get<changes::Returned>(std::get<records::ToolCall>(call->payload).change).execution);
  // Repeated parents merge.
  auto parents = read_journal_node(encode(node(record("unit", map({{"unit", link(D("u"))}})), {D("p"), D("p")})));
  ASSERT_TRUE(parents.has_value());
  // Two links in the bytes become one element of the set. Encoding the node again would write one
  // parent, which is why the exact read refuses this block.
  EXPECT_EQ(parents->parents, frame::CidSet{D("p")});
  // A null authority_context is absent.
  auto context = read_journal_node(edited("run_custom", {"payload", "run", "config", "authority_context"}, Value()));
  ASSERT_TRUE(context.has_value());
  EXPECT_FALSE(std::get<records::Run>(context->payload).config.authority_context);
}

// The budget of 255 levels: the node map is free; the payload, each record
// content, array and map below it take one. (Hex, because the generic encoder
// stops at 256 levels of items, scalars included.)
TEST(ReadJournalNode, NestingBudget) {
  // Wraps the integer 0 in `levels` one-element arrays: arrays(2) is 81 81 00, that is [[0]]. The
  // integer itself takes no level.
  auto arrays = [](std::size_t levels) {
    std::string h;
    for (std::size_t i = 0; i < levels; ++i) h += "81";
    return h + "00";
  };
  // An unknown node key: its value is skipped, but within the budget.
  const Bytes unit_node = encode(
      map({{"parents", links({})}, {"payload", record("unit", map({{"unit", link(D("u"))}}))}, {"zz", Value()}}));
  // 62 7a 7a is the text `zz` and f6 its null value, which the arrays replace. No head needs
  // changing, because a map head counts entries and not bytes.
  auto skipped = [&](std::size_t levels) { return patched(unit_node, "627a7af6", "627a7a" + arrays(levels)); };
  // An unknown key sits directly in the node map, which is free, so its value has the whole
  // budget: 255 arrays fit and the 256th is refused, although the value is only skipped.
  auto ok = read_journal_node(skipped(255));
  EXPECT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(read_journal_node(skipped(256)).error().display(), kDecode + "DepthLimit");
  // A JSON value: the payload, the run content and the configuration take three.
  auto auxiliary = [&](std::size_t levels) {
    // 69 opens the nine-letter key `auxiliary`, and f6 is the null that the run fixture holds
    // there.
    return patched(node_fixture("run"), "69617578696c69617279f6", "69617578696c69617279" + arrays(levels));
  };
  // Three levels are in use before the value starts, so 3 + 252 = 255 just fits and 3 + 253 = 256
  // does not.
  ok = read_journal_node(auxiliary(252));
  EXPECT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(read_journal_node(auxiliary(253)).error().display(), kDecode + "DepthLimit");
}

TEST(ReadJournalNode, JsonValuesKeepIntegersAndFloatsApart) {
  // Picked for the borders between number forms: 1 and 1.0 are equal in value but differ in bytes
  // (01 against fb 3ff0...), -25 is the first negative integer whose head needs a second byte (38
  // 18), and UINT64_MAX does not fit a signed 64-bit integer.
  const Value numbers = Value::list(
      {Value::uint(1), Value::float64(1.0), Value::integer(-25), Value::float64(-0.0), Value::uint(UINT64_MAX)});
  const Bytes bytes = edited("run", {"payload", "run", "config", "auxiliary"}, numbers);
  auto read = read_exact_journal_node(bytes);  // and written back to the same bytes
  ASSERT_TRUE(read.has_value()) << read.error().display();
  const auto& aux = std::get<records::Run>(read->payload).config.auxiliary;
  EXPECT_EQ(aux, json::Value(json::Value::Array{1, 1.0, -25, -0.0, UINT64_MAX}));
  // Asks for the stored kind directly, so the check does not depend on how equality treats 1 and
  // 1.0.
  EXPECT_TRUE(aux.as_array()[1].is_f64());
  // -0.0 == 0.0 holds for floats, so only the sign bit can show that the sign survived.
  EXPECT_TRUE(std::signbit(aux.as_array()[3].as_f64()));
}

// Follows the fetch through its early exits: no block, a block that does not match its Cid, a
// block that is not canonical, and an error from the store itself.
TEST(FetchJournalNode, Refusals) {
  MemoryStore store;
  const Bytes& bytes = node_fixture("observation");
  // Nothing filed.
  const Cid absent = D("absent");
  EXPECT_EQ(fetch_journal_node(store, absent).error().display(), "node not found: " + absent.to_string());
  // Filed under its raw-codec Cid: never verifies as a node.
  const Cid raw = ipld::cid_of_bytes(ipld::Codec::Raw, bytes);
  // Placed in the map by hand, to pair these bytes with a key of the raw codec. The fetch computes
  // a dag-cbor Cid from the same bytes, so the two differ in codec and the comparison fails.
  store.blocks[raw] = bytes;
  EXPECT_EQ(fetch_journal_node(store, raw).error().display(),
            "content verification failed: expected " + raw.to_string() + ", computed " +
                ipld::cid_of_bytes(ipld::Codec::DagCbor, bytes).to_string());
  // Keys out of canonical order decode, but are not canonical.
  const Bytes unordered = unhex("a2677061796c6f6164a164756e6974a164756e6974" + kLinkHead + hex(D("u").digest_bytes()) +
                                "67706172656e747380");
  // Both keys have seven letters, so bytewise order decides and `parents` must precede `payload`
  // (r before y). The decoder takes the entries in either order, which leaves the refusal to the
  // canonical check.
  ASSERT_TRUE(read_journal_node(unordered).has_value());
  EXPECT_EQ(fetch_journal_node(store, store.file(unordered)).error(),
            frame::StoreError::from_codec(ipld::CodecError::not_canonical()));
  // A store failure passes through unchanged.
  store.fail_next = frame::StoreError::backend(frame::StoreOp::Get, "disk on fire");
  // D("x") was never filed, so getting the backend error rather than "node not found" shows that a
  // failed read is not mistaken for a missing block.
  EXPECT_EQ(fetch_journal_node(store, D("x")).error(), frame::StoreError::backend(frame::StoreOp::Get, "disk on fire"));
}

}  // namespace
}  // namespace sorv::journal
