/*
 * Pins the JSON forms from three sides: records from a fixture file must read, write and encode
 * exactly as listed there, malformed inputs must give an exact message and position, and the
 * member writers must give exact text. Refusal cases are mostly made by editing one spot of a
 * valid text with replaced() and locating the error with at(), so expected columns follow from the
 * text instead of being counted by hand. expect_refusals then runs each table through one reader.
 * A change to an error message or to where it is reported will therefore show up here.
 */
#include "frame/json_forms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/record_test_support.hpp"
#include "ipld/test_support.hpp"

namespace sorv::frame {
namespace {

using ipld::testing::hex;
using ipld::testing::unhex;
using testing::D;
using testing::R;

// ---------------------------------------------------------------------------
// Records written by an independent encoder (testdata/json_forms.tsv): every
// input form reads to the record whose canonical bytes and Cid the fixture
// holds, and writing it gives the written form.

TEST(JsonForms, ReadWriteAndAddressMatchAnIndependentEncoder) {
  // Columns: 0 the record type, 1 a case label (the kind's name for root_material), 2 the input, 3
  // the written JSON, 4 the canonical bytes in hex, 5 the Cid text. Some record types use fewer of
  // them.
  const auto rows = ipld::testing::read_tsv(std::string(SORV_TESTDATA) + "/json_forms.tsv");
  // Guards against a cut-off or partly read fixture, which would otherwise pass with fewer rows.
  // Adding rows means raising this number.
  ASSERT_EQ(rows.size(), 42u);
  for (const auto& row : rows) {
    const std::string& record = row.at(0);
    const std::string& input = row.at(2);
    const std::string& written = row.at(3);
    const std::string& canonical = row.at(4);
    const std::string& cid = row.at(5);
    SCOPED_TRACE(record + " " + row.at(1));
    if (record == "event_node") {
      auto node = event_node_from_json(input);
      // A failed ASSERT leaves the whole test, so later rows are not run; it has to come before
      // the dereferences below.
      ASSERT_TRUE(node.has_value()) << node.error().display();
      EXPECT_EQ(event_node_to_json(*node), written);
      EXPECT_EQ(hex(*encode_event_node(*node)), canonical);
      EXPECT_EQ(event_cid(*node)->to_string(), cid);
      // The written form must itself read back to an equal record, not just match the fixture
      // text.
      EXPECT_EQ(*event_node_from_json(written), *node);
    } else if (record == "event_body") {
      auto body = event_body_from_json(input);
      ASSERT_TRUE(body.has_value()) << body.error().display();
      EXPECT_EQ(event_body_to_json(*body), written);
      // A body is checked by its bytes alone; no Cid is computed for it here.
      ipld::Bytes bytes;
      write_event_body(bytes, *body);
      EXPECT_EQ(hex(bytes), canonical);
    } else if (record == "root_event") {
      auto root = root_event_from_json(input);
      ASSERT_TRUE(root.has_value()) << root.error().display();
      EXPECT_EQ(root_event_to_json(*root), written);
      EXPECT_EQ(hex(*encode_root_event(*root)), canonical);
      EXPECT_EQ(root_cid(*root)->to_string(), cid);
    } else if (record == "root_material") {
      // The input is the material in hex, one space, then the sequence number. Empty material
      // leaves the space at index 0 and so an empty hex string.
      const auto space = input.find(' ');
      const ipld::Bytes material = unhex(input.substr(0, space));
      auto kind = root_kind_from_name(row.at(1));
      ASSERT_TRUE(kind.has_value());
      // Only the written JSON is compared: root_json goes straight from material to text and
      // returns no record to encode.
      EXPECT_EQ(root_json(*kind, material, std::stoull(input.substr(space + 1))), written);
    } else if (record == "raw_unit") {
      auto unit = raw_unit_from_json(input);
      ASSERT_TRUE(unit.has_value()) << unit.error().display();
      EXPECT_EQ(unit_json_text(*unit), written);
      EXPECT_EQ(hex(*encode_unit_wire(*unit)), canonical);
      EXPECT_EQ(unit_cid(*unit)->to_string(), cid);
    } else {
      // A misspelt record type fails the test instead of being passed over.
      ADD_FAILURE() << "unknown record " << record;
    }
  }
}

// ---------------------------------------------------------------------------
// Refusals: text and position.

// `message` placed at the last character of the first `anchor` in `text`
// (line and column from 1, columns in bytes).
std::string at(const std::string& message, std::string_view text, std::string_view anchor) {
  const auto found = text.find(anchor);
  // The returned text matches no real refusal, so a stale anchor fails the comparison and names
  // itself.
  if (found == std::string_view::npos) return "anchor not found: " + std::string(anchor);
  const std::size_t index = found + anchor.size();  // bytes up to and including the anchor
  const std::string_view head = text.substr(0, index);
  // One past the last newline before the error, or 0 on the first line.
  const std::size_t line_start = head.rfind('\n') == std::string_view::npos ? 0 : head.rfind('\n') + 1;
  const auto line = std::count(head.begin(), head.end(), '\n') + 1;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

// With the whole text as anchor the match is at 0, so the position is that of the last character.
std::string at_end(const std::string& message, std::string_view text) { return at(message, text, text); }

// Fixed texts that body() inserts and the tests later search for, so a single link can be swapped
// without rebuilding the object.
const std::string kRoot = D("root").to_string();
const std::string kPayload = R("payload").to_string();
const std::string kSource = D("source").to_string();

// An EventBody object with `kind`, and `tail` before the closing brace.
std::string body(std::string_view kind = "\"observation\"", std::string_view tail = "") {
  // Keys stand in the written order. The tail lands right after the depth value, so a tail that
  // adds a key must bring its own leading comma.
  return R"({"root":")" + kRoot + R"(","origin":"operator","kind":)" + std::string(kind) + R"(,"payload":")" +
         kPayload + R"(","seq":0,"sources":[],"depth":0)" + std::string(tail) + "}";
}

// Changes only the first match. When `from` is absent the text comes back unchanged, and a case
// built on it then shows up as "read" instead of the expected refusal.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto found = text.find(from);
  if (found != std::string::npos) text.replace(found, from.size(), to);
  return text;
}

// One malformed input and the complete error display it must give, position included.
struct Refusal {
  std::string name;
  std::string input;
  std::string display;
};

template <class Read>
void expect_refusals(const std::vector<Refusal>& cases, Read read) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.input);
    auto got = read(c.input);
    // An input that is wrongly accepted yields "read", which differs from any error display, so it
    // fails without touching an absent error.
    EXPECT_EQ(got ? std::string("read") : got.error().display(), c.display);
  }
}

// Messages for a well-formed link in the wrong profile: the first for a dag-cbor link in a raw
// field, the second for the reverse.
const std::string kWantRaw = "CID is not the content-addressable profile: expected raw codec 0x55, got 0x71";
const std::string kWantDag = "CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55";
// Names are listed in declaration order, so moving or adding a record field changes this text.
const std::string kBodyFields = "one of `root`, `origin`, `kind`, `payload`, `seq`, `sources`, `depth`";
const std::string kKindNames = "one of `observation`, `intervention`, `verdict`, `retrieval`, `elision`";

// Goes through the fields of EventBody one fault at a time. Two placement rules recur: an unknown
// or repeated key is reported at that key, while a link refused after its string was read is
// reported where the container moves on, past any separator and spaces.
TEST(JsonForms, EventBodyRefusals) {
  const std::string unit = "\"" + D("unit").to_string() + "\"";
  const std::string verdict_bare = body("\"verdict\"");
  const std::string raw_root = replaced(body(), kRoot, R("root").to_string());
  const std::string dag_payload = replaced(body(), kPayload, D("payload").to_string());
  // 4294967296 is 2^32, one more than depth can hold; the largest value that fits, 4294967295, is
  // checked to read at the end of the test.
  const std::string deep = replaced(body(), R"("depth":0)", R"("depth":4294967296)");
  const std::string max_depth = replaced(body(), R"("depth":0)", R"("depth":4294967295)");
  const std::string negative_seq = replaced(body(), R"("seq":0)", R"("seq":-1)");
  const std::string float_seq = replaced(body(), R"("seq":0)", R"("seq":1.5)");
  // 1e3 is a whole number, but an exponent makes it a floating-point token, so it is refused like
  // 1.5 and shown as 1000.0.
  const std::string exp_seq = replaced(body(), R"("seq":0)", R"("seq":1e3)");
  // 2^64 does not fit in 64 bits and is read as floating point, hence the rounded
  // 1.8446744073709552e19 in the refusal, unlike the out-of-range integer reported for depth.
  const std::string big_seq = replaced(body(), R"("seq":0)", R"("seq":18446744073709551616)");
  const std::string bad_source = replaced(body(), R"("sources":[])", R"("sources":["x"])");
  // Two spaces follow the comma after the bad element, which makes visible that the refusal is
  // placed after the separator rather than at the string.
  const std::string bad_first_source = replaced(body(), R"("sources":[])", R"("sources":["x",  ")" + kSource + "\"]");
  const std::string raw_source =
      replaced(body(), R"("sources":[])", R"("sources":[")" + kSource + R"(",")" + R("s").to_string() + "\"]");
  // The comma goes with the member, so what remains is valid JSON and only the missing field can
  // be refused.
  const std::string no_depth = replaced(body(), R"(,"depth":0)", "");
  // With two fields gone, the message names root: the first missing field in declaration order is
  // the one reported.
  const std::string no_root_depth = replaced(no_depth, R"("root":")" + kRoot + "\",", "");
  // The array form without its last value, depth. Six values are refused by count, not as a
  // missing field.
  const std::string array6 = "[\"" + kRoot + R"(","operator","observation",")" + kPayload + R"(",0,[]])";

  expect_refusals(
      {
          {"verdict without content", verdict_bare,
           at("invalid type: unit variant, expected struct variant", verdict_bare, R"("kind":"verdict")")},
          {"elision without content", body("\"elision\""),
           at("invalid type: unit variant, expected struct variant", body("\"elision\""), R"("kind":"elision")")},
          {"unknown kind", body("\"event\""),
           at("unknown variant `event`, expected " + kKindNames, body("\"event\""), R"("kind":"event")")},
          {"unknown kind key", body(R"({"Verdict":{"verdict":"answer"}})"),
           at("unknown variant `Verdict`, expected " + kKindNames, body(R"({"Verdict":{"verdict":"answer"}})"),
              R"({"Verdict")")},
          {"unknown verdict", body(R"({"verdict":{"verdict":"Answer"}})"),
           at("unknown variant `Answer`, expected one of `answer`, `narration`, `question`",
              body(R"({"verdict":{"verdict":"Answer"}})"), R"("Answer")")},
          {"verdict content empty array", body(R"({"verdict":[]})"),
           at("invalid length 0, expected struct variant EventKind::Verdict with 1 element", body(R"({"verdict":[]})"),
              R"({"verdict":[])")},
          {"elision content empty array", body(R"({"elision":[ ]})"),
           at("invalid length 0, expected struct variant EventKind::Elision with 1 element", body(R"({"elision":[ ]})"),
              R"({"elision":[ ])")},
          {"elision content a string", body(R"({"elision":"x"})"),
           at("invalid type: string \"x\", expected struct variant EventKind::Elision", body(R"({"elision":"x"})"),
              R"({"elision":"x")")},
          {"elision unit repeated", body(R"({"elision":{"unit":)" + unit + R"(,"unit":)" + unit + "}}"),
           at("duplicate field `unit`", body(R"({"elision":{"unit":)" + unit + R"(,"unit":)" + unit + "}}"),
              unit + R"(,"unit")")},
          {"elision unknown key", body(R"({"elision":{"units":1}})"),
           at("unknown field `units`, expected `unit`", body(R"({"elision":{"units":1}})"), R"("units")")},
          {"elision without unit", body(R"({"elision":{}})"),
           at("missing field `unit`", body(R"({"elision":{}})"), R"({"elision":{})")},
          {"elision unit raw", body(R"({"elision":{"unit":")" + R("u").to_string() + "\"}}"),
           at(kWantDag, body(R"({"elision":{"unit":")" + R("u").to_string() + "\"}}"), R("u").to_string() + "\"}")},
          {"unit kind with content", body(R"({"observation":5})"),
           at("invalid type: integer `5`, expected unit", body(R"({"observation":5})"), R"({"observation":5)")},
          {"kind object with a second key", body(R"({"observation":null ,"x":1})"),
           at("expected value", body(R"({"observation":null ,"x":1})"), R"({"observation":null )")},
          {"kind empty object", body("{}"), at("expected value", body("{}"), R"("kind":{})")},
          {"kind object with a number key", body("{5:null}"),
           at("invalid type: integer `5`, expected variant identifier", body("{5:null}"), R"("kind":{5)")},
          {"kind a number", body("5"), at("expected value", body("5"), R"("kind":5)")},
          {"origin capitalised", replaced(body(), "\"operator\"", "\"Operator\""),
           at("unknown variant `Operator`, expected one of `operator`, `model`, `tool`, `historical`, `harness`",
              replaced(body(), "\"operator\"", "\"Operator\""), R"("Operator")")},
          {"raw root", raw_root, at(kWantDag, raw_root, R("root").to_string() + "\"")},
          {"dag-cbor payload", dag_payload, at(kWantRaw, dag_payload, D("payload").to_string() + "\"")},
          {"depth 2^32", deep, at("invalid value: integer `4294967296`, expected u32", deep, "4294967296")},
          {"negative seq", negative_seq, at("invalid value: integer `-1`, expected u64", negative_seq, "-1")},
          {"fractional seq", float_seq, at("invalid type: floating point `1.5`, expected u64", float_seq, "1.5")},
          {"exponent seq", exp_seq, at("invalid type: floating point `1000.0`, expected u64", exp_seq, "1e3")},
          {"seq 2^64", big_seq,
           at("invalid type: floating point `1.8446744073709552e19`, expected u64", big_seq, "18446744073709551616")},
          {"source not a CID", bad_source, at("invalid CID: Input too short", bad_source, R"("sources":["x"])")},
          // The refusal stands after the separator that follows the bad element.
          {"first of two sources not a CID", bad_first_source,
           at("invalid CID: Input too short", bad_first_source, R"("sources":["x",  )")},
          {"raw source", raw_source, at(kWantDag, raw_source, R("s").to_string() + "\"]")},
          {"sources an object", replaced(body(), R"("sources":[])", R"("sources":{})"),
           at("invalid type: map, expected a sequence", replaced(body(), R"("sources":[])", R"("sources":{})"),
              R"("sources":)")},
          {"eighth key", body("\"observation\"", R"(,"note":1)"),
           at("unknown field `note`, expected " + kBodyFields, body("\"observation\"", R"(,"note":1)"), R"("note")")},
          {"repeated seq", body("\"observation\"", R"(,"seq":1)"),
           at("duplicate field `seq`", body("\"observation\"", R"(,"seq":1)"), R"("depth":0,"seq")")},
          {"without depth", no_depth, at_end("missing field `depth`", no_depth)},
          {"without root and depth", no_root_depth, at_end("missing field `root`", no_root_depth)},
          {"six elements", array6, at_end("invalid length 6, expected struct EventBody with 7 elements", array6)},
          {"null", "null", "invalid type: null, expected struct EventBody at line 1 column 4"},
          {"trailing text", body() + " x", at("trailing characters", body() + " x", body() + " x")},
          {"nothing", "  ", "EOF while parsing a value at line 1 column 2"},
      },
      [](std::string_view text) { return event_body_from_json(text); });

  // The upper bound itself is accepted and kept exactly.
  auto read = event_body_from_json(max_depth);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->depth, 4294967295u);
}

// Covers both forms of the node, and errors inside the nested body, which are reported against
// EventBody and not the node.
TEST(JsonForms, EventNodeRefusals) {
  const std::string b = body();
  const std::string one = "[" + b + "]";
  // The first two elements are acceptable, so what is refused is the extra third one, as trailing
  // characters at the 3.
  const std::string three = "[" + b + ",[],3]";
  const std::string twice = R"({"payload":)" + b + R"(,"payload":)" + b + R"(,"parents":[]})";
  const std::string no_parents = R"({"payload":)" + b + "}";
  const std::string raw_parent = R"({"payload":)" + b + R"(,"parents":[")" + R("p").to_string() + "\"]}";
  const std::string bad_body = "{\n  \"parents\": [],\n  \"payload\": 5\n}";
  expect_refusals(
      {
          {"empty array", "[]", "invalid length 0, expected struct MerkleNode with 2 elements at line 1 column 2"},
          {"one element", one, at_end("invalid length 1, expected struct MerkleNode with 2 elements", one)},
          {"three elements", three, at("trailing characters", three, ",[],3")},
          {"payload twice", twice, at("duplicate field `payload`", twice, b + R"(,"payload")")},
          {"without payload", R"({"parents":[]})", "missing field `payload` at line 1 column 14"},
          {"without parents", no_parents, at_end("missing field `parents`", no_parents)},
          {"raw parent", raw_parent, at(kWantDag, raw_parent, R("p").to_string() + "\"]")},
          {"a number", "5", "invalid type: integer `5`, expected struct MerkleNode at line 1 column 1"},
          {"body a number, second line", bad_body,
           "invalid type: integer `5`, expected struct EventBody at line 3 column 14"},
      },
      [](std::string_view text) { return event_node_from_json(text); });

  // Unknown node keys are skipped, whatever they hold, and the key is dropped.
  auto node = event_node_from_json(R"({"x":{"y":[1,{"z":null}]},"payload":)" + b + R"(,"parents":[],"w":"v"})");
  // Unknown keys were given both before and after the known ones, one of them with nested content.
  // The rewritten text below holds just the two known members.
  ASSERT_TRUE(node.has_value()) << node.error().display();
  EXPECT_EQ(event_node_to_json(*node), R"({"payload":)" + b + R"(,"parents":[]})");
}

// Uses the array form for several cases, where a fault is found by element position instead of by
// key.
TEST(JsonForms, RootEventRefusals) {
  const std::string content = "\"" + R("c").to_string() + "\"";
  const std::string note = R"({"kind":"user_action","note":1,"content":)" + content + R"(,"seq":1})";
  // One value too many is reported at the extra element, whereas one too few is reported at the
  // end of the array as an invalid length.
  const std::string four = R"(["user_action",)" + content + ",1,2]";
  const std::string two = R"(["user_action",)" + content + "]";
  // The two spaces before the 1 are part of the expected position, as the refused link is reported
  // after the separator.
  const std::string dag_content = R"(["user_action", ")" + D("c").to_string() + R"(",  1])";
  // Names are compared exactly, so a hyphen in place of the underscore makes an unknown variant.
  const std::string hyphen = R"({"kind":"operator-prompt","content":)" + content + R"(,"seq":1})";
  expect_refusals(
      {
          {"empty object", "{}", "missing field `kind` at line 1 column 2"},
          {"extra key", note, at("unknown field `note`, expected one of `kind`, `content`, `seq`", note, R"("note")")},
          {"four elements", four, at("trailing characters", four, ",1,2")},
          {"two elements", two, at_end("invalid length 2, expected struct RootEvent with 3 elements", two)},
          {"dag-cbor content", dag_content, at(kWantRaw, dag_content, D("c").to_string() + "\",  ")},
          {"hyphenated kind", hyphen,
           at("unknown variant `operator-prompt`, expected one of `operator_prompt`, `user_action`, `harness_event`",
              hyphen, R"("operator-prompt")")},
          {"a string", "\"operator_prompt\"",
           "invalid type: string \"operator_prompt\", expected struct RootEvent at line 1 column 17"},
      },
      [](std::string_view text) { return root_event_from_json(text); });

  // The display ends with the list of names and has no line or column, because the name did not
  // come from a JSON text.
  auto kind = root_kind_from_name("Operator_Prompt");
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().display(),
            "unknown variant `Operator_Prompt`, expected one of `operator_prompt`, `user_action`, `harness_event`");
}

// Starts from one valid unit and breaks a single spot per case, so each refusal can be traced to
// that edit.
TEST(JsonForms, RawUnitAndSpanRefusals) {
  const RawUnit good{UnitOp::Elide, R("s"), {1, 3}, R("e"), D("root"), 0, UnitLife::Live};
  const std::string text = unit_json_text(good);
  const std::string eighth = replaced(text, R"("life":"live")", R"("life":"live","extra":0)");
  const std::string span_key = replaced(text, R"("end":3)", R"("end":3,"x":1)");
  // Only the span is turned into an array here. One value is too few, while the two values of the
  // next edit are accepted.
  const std::string span_short = replaced(text, R"({"start":1,"end":3})", "[1]");
  const std::string span_array = replaced(text, R"({"start":1,"end":3})", "[3,9]");
  const std::string op = replaced(text, R"("elide")", R"("summarise")");
  const std::string life = replaced(text, R"("live")", R"("dead")");
  const std::string source = replaced(text, R("s").to_string(), D("s").to_string());
  // A minus sign before zero makes the number a floating-point -0.0, so it is refused by type and
  // not read as 0.
  const std::string depth = replaced(text, R"("depth":0)", R"("depth":-0)");
  expect_refusals(
      {
          {"eighth key", eighth,
           at("unknown field `extra`, expected one of `op`, `source`, `span`, `elided`, `root`, `depth`, `life`",
              eighth, R"("extra")")},
          {"span key", span_key, at("unknown field `x`, expected `start` or `end`", span_key, R"("x")")},
          {"span one element", span_short,
           at("invalid length 1, expected struct Span with 2 elements", span_short, "[1]")},
          {"unknown op", op,
           at("unknown variant `summarise`, expected one of `concise`, `elide`, `generate`", op, R"("summarise")")},
          {"unknown life", life,
           at("unknown variant `dead`, expected one of `live`, `superseded`, `withdrawn`", life, R"("dead")")},
          {"dag-cbor source", source, at(kWantRaw, source, D("s").to_string() + "\"")},
          {"depth -0", depth, at("invalid type: floating point `-0.0`, expected u32", depth, "-0")},
          {"seven short", "[\"elide\"]",
           "invalid length 1, expected struct RawUnit with 7 elements at line 1 column 9"},
      },
      [](std::string_view t) { return raw_unit_from_json(t); });

  // The outer record is an object and the span inside it an array: each nested record may choose
  // its form on its own.
  auto unit = raw_unit_from_json(span_array);
  ASSERT_TRUE(unit.has_value()) << unit.error().display();
  EXPECT_EQ(unit->span, (Span{3, 9}));
  // Names may come as {"name": null}.
  auto named = raw_unit_from_json(
      replaced(replaced(text, R"("elide")", R"({"elide":null})"), R"("live")", R"({ "live" : null })"));
  ASSERT_TRUE(named.has_value()) << named.error().display();
  // Comparing with the original unit shows that {"elide":null} and the spaced-out { "live" : null
  // } mean exactly the bare names.
  EXPECT_EQ(*named, good);

  // The same span by position and by reversed keys: position follows declaration order, keys may
  // come in any order.
  EXPECT_EQ(*span_from_json("[3,9]"), (Span{3, 9}));
  EXPECT_EQ(*span_from_json(R"({"end":9,"start":3})"), (Span{3, 9}));
  EXPECT_EQ(span_from_json("[3]").error().display(),
            "invalid length 1, expected struct Span with 2 elements at line 1 column 3");
  EXPECT_EQ(span_to_json({3, 9}), R"({"start":3,"end":9})");
}

// Reads one list in two ways, as a sequence and as a set, then covers the refusals of the list
// itself and of its elements.
TEST(JsonForms, CidLists) {
  const ipld::Cid a = D("a"), b = D("b");
  // The order is b, a, b, with one space after the first comma, so both a repeat and whitespace
  // are in play.
  const std::string list = "[\"" + b.to_string() + "\", \"" + a.to_string() + "\",\"" + b.to_string() + "\"]";
  // Kept in order, repeats included; as a set, sorted and merged.
  EXPECT_EQ(*cids_from_json(list), (std::vector<ipld::Cid>{b, a, b}));
  // Three elements become two; CidSet sorts them, so the expected set may be spelled in either
  // order.
  EXPECT_EQ(*read_cid_list_json(list), (CidSet{a, b}));
  EXPECT_EQ(*cids_from_json(" [ ] "), std::vector<ipld::Cid>{});

  const std::string raw = "[\"" + a.to_string() + "\",\"" + R("r").to_string() + "\"]";
  // A version 0 link is refused for its version, before its codec could matter.
  const std::string cid_v0 = R"(["QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n"])";
  // The object is reported at column 0 because its opening brace is refused without being read,
  // whereas the number 5 counts as read and gives column 2.
  expect_refusals(
      {
          {"an object", "{}", "invalid type: map, expected a sequence at line 1 column 0"},
          {"a number element", "[5]", "invalid type: integer `5`, expected a string at line 1 column 2"},
          {"raw element", raw, at(kWantDag, raw, R("r").to_string() + "\"]")},
          {"CIDv0", cid_v0, at_end("CID is not the content-addressable profile: expected CIDv1, got V0", cid_v0)},
          {"trailing comma", "[\"" + a.to_string() + "\",]",
           at("trailing comma", "[\"" + a.to_string() + "\",]", "\",]")},
          {"trailing text", "[] []", "trailing characters at line 1 column 4"},
      },
      [](std::string_view text) { return cids_from_json(text); });
}

// ---------------------------------------------------------------------------
// Writers.

std::string kind_json(const EventKind& kind) {
  // Starts from an empty string, because the writer appends and would keep earlier content.
  std::string out;
  append_event_kind_json(out, kind);
  return out;
}

// Compares exact text, so key order, commas and the absence of whitespace all count.
TEST(JsonForms, Writers) {
  // Ordered by Cid, as a set is written, which need not be the order of their texts.
  const ipld::Cid lo = std::min(D("x"), D("y")), hi = std::max(D("x"), D("y"));
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"observation", kind_json(EventKind::observation()), R"("observation")"},
      {"verdict", kind_json(EventKind::verdict_of(ReplyVerdict::Narration)), R"({"verdict":{"verdict":"narration"}})"},
      {"elision", kind_json(EventKind::elision(D("u"))), R"({"elision":{"unit":")" + D("u").to_string() + "\"}}"},
      {"members",
       [&] {
         // The member writers add no braces, so the object is opened and closed by hand, and only
         // the first member passes true.
         std::string s = "{";
         append_cid_member(s, true, "id", lo);
         append_optional_cid_member(s, false, "reply", std::nullopt);
         append_optional_cid_member(s, false, "ret", hi);
         // Given as hi, lo but expected as lo, hi: the set decides the order.
         append_cid_set_member(s, false, "set", CidSet{hi, lo});
         append_cid_set_member(s, false, "none", CidSet{});
         // The largest 64-bit value must come out with all its digits; going through a double
         // would round it.
         append_u64_member(s, false, "n", UINT64_MAX);
         append_depth_member(s, false, 7);
         append_member_key(s, false, "quote\"d");
         // append_member_key stops after the colon, so the value 0 is added here together with the
         // closing brace.
         s += "0}";
         return s;
       }(),
       R"({"id":")" + lo.to_string() + R"(","reply":null,"ret":")" + hi.to_string() + R"(","set":[")" + lo.to_string() +
           R"(",")" + hi.to_string() + R"("],"none":[],"n":18446744073709551615,"depth":7,"quote\"d":0})"},
      {"root of nothing", root_json(RootKind::OperatorPrompt, {}, 0),
       R"({"kind":"operator_prompt","content":")" + R("").to_string() + R"(","seq":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong text does not hide the cases after it.
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace sorv::frame
