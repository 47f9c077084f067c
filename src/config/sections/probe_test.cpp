/*
 * Checks the drop-in readers through their results and their exact error messages, so a change of
 * wording or schema shows up here. Probe records are tested for what they accept and refuse, and
 * backend files for skipping unknown keys, for error positions and for masking secrets. The
 * old-probe mark is tested at its length limit. The last tests run the value readers on whole
 * roots and on single entries, where TOML arrays and datetimes take the place of tables.
 */
#include "config/sections/probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/engine/config_test_support.hpp"
#include "toml/toml.hpp"

namespace sorv::config {
namespace {

// Names the keys in the order of the schema's field list, so adding, renaming or reordering a
// field there means changing this text too.
const std::string kProbeKeys =
    "one of `name`, `endpoint`, `kind`, `api`, `serving`, `model`, `tiers`, `record`, `provenance`";
const std::string kProvenanceKeys = "one of `source`, `probed`, `derived_serving`";

TEST(ProbeRecord, AnObservedInstanceReads) {
  auto record = parse_probe_record(
      "endpoint = \"http://10.0.0.5:8000\"\nkind = \"vllm\"\napi = \"chat\"\nserving = \"instance\"\n"
      "model = \"qwen\"\nrecord = \"probe_v1\"\n"
      "[provenance]\nsource = \"sorv adopt\"\nprobed = \"2026-01-01\"\nderived_serving = true\n");
  ASSERT_TRUE(record.has_value()) << record.error().display();
  EXPECT_EQ(record->endpoint, "http://10.0.0.5:8000");
  // The file says vllm, which reads as the OpenAi kind: several spellings may share one
  // enumerator.
  EXPECT_EQ(record->kind, BackendKind::OpenAi);
  EXPECT_EQ(record->api, OpenAiApi::Chat);
  EXPECT_EQ(record->serving, ServingMode::Instance);
  EXPECT_EQ(record->model, "qwen");
  EXPECT_EQ(record->record, BackendRecordKind::ProbeV1);
  EXPECT_EQ(record->provenance, (ProbeProvenanceV1{"sorv adopt", "2026-01-01", true}));
}

// A missing endpoint is no error at this level; the field keeps its empty default and refusing it
// is left to the loader.
TEST(ProbeRecord, AnEmptyFileIsARecordWithoutEndpoint) {
  auto record = parse_probe_record("");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, ProbeRecord{});
}

// A struct may also be written as an array, whose elements fill the fields in schema order.
// Surplus elements are dropped even though unknown keys are refused, and a short array leaves the
// remaining optionals empty.
TEST(ProbeRecord, ProvenanceByPosition) {
  auto record = parse_probe_record("provenance = [\"s\", \"p\", false, \"dropped\"]\n");
  ASSERT_TRUE(record.has_value()) << record.error().display();
  EXPECT_EQ(record->provenance, (ProbeProvenanceV1{"s", "p", false}));
  record = parse_probe_record("provenance = [\"s\"]\n");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->provenance, (ProbeProvenanceV1{"s", std::nullopt, std::nullopt}));
}

// Whatever a probe did not observe is refused, so a probe file cannot carry
// configuration; every failure points into the file.
TEST(ProbeRecord, Refusals) {
  // The last member is the piece of the text that the error's position should cover.
  struct Row {
    std::string text, message, pointed;
  };
  // An unknown key is pointed at by its name, a bad value by the value itself, and a bad array
  // element by that element alone, as with the second tier. A datetime reaches the readers as a
  // map with one private key: in place of a struct that key is unknown, and in place of a string
  // the map has the wrong type.
  const std::vector<Row> rows = {
      {"endpoint = \"e\"\nslots = 4\n", "unknown field `slots`, expected " + kProbeKeys, "slots"},
      {"api_key_env = \"K\"\n", "unknown field `api_key_env`, expected " + kProbeKeys, "api_key_env"},
      {"[provenance]\nsource = \"s\"\nextra = 1\n", "unknown field `extra`, expected " + kProvenanceKeys, "extra"},
      {"provenance = 2026-01-01T00:00:00Z\n", "unknown field `$__toml_private_datetime`, expected " + kProvenanceKeys,
       "2026-01-01T00:00:00Z"},
      {"provenance = \"s\"\n", "invalid type: string \"s\", expected struct ProbeProvenanceV1", "\"s\""},
      {"provenance = 3\n", "invalid type: integer `3`, expected struct ProbeProvenanceV1", "3"},
      {"[provenance]\nderived_serving = \"yes\"\n", "invalid type: string \"yes\", expected a boolean", "\"yes\""},
      {"[provenance]\nprobed = 2026-01-01\n", "invalid type: map, expected a string", "2026-01-01"},
      {"record = \"probe\"\n", "unknown variant `probe`, expected `operator_v1` or `probe_v1`", "\"probe\""},
      {"tiers = [\"FAST\", \"fast\"]\n",
       "unknown variant `fast`, expected one of `FAST`, `STANDARD`, `COMPLEX`, `REVIEW`", "\"fast\""},
  };
  for (const Row& row : rows) {
    auto record = parse_probe_record(row.text);
    // Stops the test here on an unexpected success, since calling error() on a result that holds a
    // value is undefined.
    ASSERT_FALSE(record.has_value()) << row.text;
    EXPECT_EQ(record.error().message, row.message) << row.text;
    if (!row.pointed.empty()) {
      EXPECT_EQ(testing::pointed(record.error(), row.text), row.pointed) << row.text;
    }
    EXPECT_NE(record.error().display().find("TOML parse error at line"), std::string::npos) << row.text;
  }
}

// Unlike a probe record, an operator record tolerates keys it does not know, nested values
// included, so the same record key that a probe file reads is passed over here.
TEST(BackendFile, OperatorRecordSkipsUnknownKeysAndRecord) {
  auto backend =
      parse_backend_file("record = \"operator_v1\"\nendpoint = \"http://h:1\"\nslots = 4\nweird = [1, {a = 2}]\n");
  ASSERT_TRUE(backend.has_value()) << backend.error().display();
  EXPECT_EQ(backend->endpoint, "http://h:1");
  EXPECT_EQ(backend->slots, 4u);
}

// Covers both ways to fail: text that is not TOML, and valid TOML whose value the reader rejects.
TEST(BackendFile, FailuresCarryTheText) {
  auto syntax = parse_backend_file("endpoint = \"a\"\nslots = 12x\n");
  ASSERT_FALSE(syntax.has_value());
  // The value starts after the eight characters of "slots = ", hence column 9, and the three
  // carets span 12x.
  EXPECT_EQ(syntax.error().display(),
            "TOML parse error at line 2, column 9\n  |\n2 | slots = 12x\n  |         ^^^\n"
            "invalid integer\n");
  // Zero is a valid TOML integer, so this passes the parser and is refused by the field's reader,
  // which still reports column 9 because the text was attached.
  auto value = parse_backend_file("slots = 0\n");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message, "invalid value: integer `0`, expected a nonzero usize");
  EXPECT_NE(value.error().display().find("line 1, column 9"), std::string::npos) << value.error().display();
}

// A credential never shows in an error, drop-in files included.
TEST(BackendFile, SecretsStayMasked) {
  // The array is the wrong type for this key, which forces an error at the secret. Since the
  // display also shows the offending line, the search covers that excerpt as well as the message.
  auto backend = parse_backend_file("api_key_env = [\"sk-live-123\"]\n");
  ASSERT_FALSE(backend.has_value());
  EXPECT_EQ(backend.error().display().find("sk-live-123"), std::string::npos) << backend.error().display();
}

TEST(OldProbeMark, ExactBounds) {
  const std::string head = "sorv adopt v";
  const std::string tail = " (probed; delete this file to reset)";
  struct Row {
    std::optional<std::string> source;
    bool marked;
  };
  // The comparison is exact, so a capital S at the start or an incomplete tail is enough to lose
  // the mark.
  const std::vector<Row> rows = {
      {head + tail, false},  // 48 bytes: nothing between the parts
      {head + "1" + tail, true},    {head + "1.4.2" + tail, true}, {"Sorv adopt v1" + tail, false},
      {head + "1 (probed)", false}, {std::nullopt, false},
  };
  for (const Row& row : rows) {
    BackendConfig backend;
    backend.provenance = BackendProvenance{row.source, std::nullopt, std::nullopt};
    EXPECT_EQ(has_old_probe_mark(backend), row.marked) << row.source.value_or("(none)");
  }
  // Here the provenance itself is absent, while the table's nullopt row has a provenance without a
  // source.
  EXPECT_FALSE(has_old_probe_mark(BackendConfig{}));
}

// The four document readers on a whole file's root, and on entries inside a
// document.
TEST(DocumentReaders, DropinShapes) {
  // Returns the root by value, because the parsed document ends with the call.
  auto root = [](std::string_view text) {
    auto doc = toml::parse(text);
    EXPECT_TRUE(doc.has_value()) << text;
    return doc->root;
  };
  // A section header wraps the keys: a crew misses its planner, the others
  // are all defaults.
  const std::string wrapped = "[crew]\nplanner = \"p\"\n";
  // The root holds the single key crew, which the reader skips as unknown; planner sits one level
  // too deep to be found.
  EXPECT_EQ(deserialize_crew(root(wrapped)).error().message, "missing field `planner`");
  EXPECT_EQ(deserialize_loadout(root(wrapped)), Loadout{});
  EXPECT_EQ(deserialize_bundle(root(wrapped)), BundleConfig{});
  EXPECT_EQ(deserialize_dgx_node(root(wrapped)), DgxNode{});
  // Other letter case is another key.
  EXPECT_EQ(deserialize_crew(root("Planner = \"p\"\n")).error().message, "missing field `planner`");
  // An empty file.
  EXPECT_EQ(deserialize_crew(root("")).error().message, "missing field `planner`");
  EXPECT_EQ(deserialize_loadout(root("")), Loadout{});
  // A DGX node's name is read although the loader replaces it.
  EXPECT_EQ(deserialize_dgx_node(root("name = 5\n")).error().message, "invalid type: integer `5`, expected a string");
  // An extra loadout key is lost.
  auto loadout = deserialize_loadout(root("model = \"m\"\nextra = 1\n"));
  ASSERT_TRUE(loadout.has_value());
  EXPECT_EQ(loadout->model, "m");
  // A fault in budgets fails the crew.
  auto crew = deserialize_crew(root("planner = \"p\"\n[budgets]\nmax_attempts = \"x\"\n"));
  ASSERT_FALSE(crew.has_value());
  // The path runs from the outermost key to the failing one, so the nested reader's error gains
  // the name of the field that contains it.
  EXPECT_EQ(crew.error().key_path, (std::vector<std::string>{"budgets", "max_attempts"}));
}

TEST(DocumentReaders, EntryShapesInsideADocument) {
  auto doc = toml::parse("a = []\nb = \"x\"\nc = 2026-01-01T00:00:00Z\nd = [\"p\", \"n\"]\n");
  ASSERT_TRUE(doc.has_value());
  // Returns a reference into doc, so doc has to outlive its use, and dereferences the lookup
  // directly, so it may be asked only for keys that the text above defines.
  auto at = [&](std::string_view key) -> const toml::DocValue& { return doc->root.find(key)->value; };
  // An array is an accepted shape for a struct, so an empty one fails on its length, at the
  // required first element, while a string fails on its type.
  EXPECT_EQ(deserialize_crew(at("a")).error().message, "invalid length 0, expected struct Crew with 7 elements");
  EXPECT_EQ(deserialize_crew(at("b")).error().message, "invalid type: string \"x\", expected struct Crew");
  EXPECT_EQ(deserialize_bundle(at("b")).error().message, "invalid type: string \"x\", expected struct BundleConfig");
  EXPECT_EQ(deserialize_dgx_node(at("b")).error().message, "invalid type: string \"x\", expected struct DgxNode");
  EXPECT_EQ(deserialize_backend_config(at("b")).error().message,
            "invalid type: string \"x\", expected struct BackendConfig");
  // The datetime acts as a map whose one key these readers skip, so Crew misses its planner and
  // Loadout, which requires nothing, comes out as defaults.
  EXPECT_EQ(deserialize_crew(at("c")).error().message, "missing field `planner`");
  EXPECT_EQ(deserialize_loadout(at("c")), Loadout{});
  // Two elements are enough for the seven-field struct: they fill planner and navigator, and the
  // fields after them may be left out.
  auto crew = deserialize_crew(at("d"));
  ASSERT_TRUE(crew.has_value());
  EXPECT_EQ(crew->planner, "p");
  EXPECT_EQ(crew->navigator, "n");
}

}  // namespace
}  // namespace sorv::config
