/*
 * Pins the configuration's defaults, its JSON reader and writers, and its validation rules. The
 * parsing tests compare whole configurations, so a value that lands in the wrong member shows up,
 * and the refusal table compares complete error texts with their positions. Most validation cases
 * are written as JSON and go through the parser first; the infinite float is built directly in
 * C++.
 */
#include "journal/session_config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ipld/cid.hpp"
#include "ipld/test_support.hpp"
#include "journal/journal_test_support.hpp"

namespace sorv::journal {
namespace {

using ipld::testing::unhex;

// The numbers are written out instead of taken from base::kDefaultSessionBudgets, so a changed
// default fails here. Key order and the lack of spaces are part of the expectation.
const std::string kDefaultsText =
    R"({"authority":"local-session","authority_context":null,"max_catalog_entries":64,"max_fetched_bytes":4194304,)"
    R"("max_dereferences":32,"max_navigation_calls":8,"max_retries":2,"max_elapsed_ms":30000,)"
    R"("max_history_nodes":100000,"max_record_bytes":67108864,"max_slice_bytes":16384,"auxiliary":null,)"
    R"("hermetic":false,"admitted_inputs":[]})";

TEST(SessionConfig, Defaults) {
  const SessionConfig d = default_session_config();
  EXPECT_EQ(d.authority, "local-session");
  EXPECT_FALSE(d.authority_context);
  EXPECT_EQ(d.max_catalog_entries, 64u);
  EXPECT_EQ(d.max_fetched_bytes, 4194304u);
  EXPECT_EQ(d.max_dereferences, 32u);
  EXPECT_EQ(d.max_navigation_calls, 8u);
  EXPECT_EQ(d.max_retries, 2u);
  EXPECT_EQ(d.max_elapsed_ms, 30000u);
  EXPECT_EQ(d.max_history_nodes, 100000u);
  EXPECT_EQ(d.max_record_bytes, 67108864u);
  EXPECT_EQ(d.max_slice_bytes, 16384u);
  EXPECT_TRUE(d.auxiliary.is_null());
  EXPECT_FALSE(d.hermetic);
  EXPECT_TRUE(d.admitted_inputs.empty());
  EXPECT_EQ(session_config_to_json(d), kDefaultsText);
  // The defaults have to pass unaided: nonempty authority, nonzero budgets, no context to match
  // and not hermetic.
  EXPECT_TRUE(validate_session_config(d).has_value());
}

TEST(ParseSessionConfig, EmptyFormsGiveTheDefaults) {
  // Whitespace around and inside the braces is skipped, and an explicit null context counts as
  // none.
  for (const char* text : {"{}", "[]", " \t\r\n{ } \n", "{\"authority_context\":null}"}) {
    SCOPED_TRACE(text);
    auto config = parse_session_config(text);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(*config, default_session_config());
  }
}

TEST(ParseSessionConfig, ReadsEveryField) {
  // The keys run in reverse declaration order, and each budget has a value of its own, so two
  // swapped members would show. The elapsed value is 2^64 - 1, the largest the reader takes, and
  // zero retries shows that parsing sets no lower limit.
  auto config = parse_session_config(R"({
      "admitted_inputs": ["b", "a", "b"], "hermetic": true, "auxiliary": {"z": [1, 1.0], "a": null},
      "max_slice_bytes": 1, "max_record_bytes": 2, "max_history_nodes": 3, "max_elapsed_ms": 18446744073709551615,
      "max_retries": 0, "max_navigation_calls": 5, "max_dereferences": 6, "max_fetched_bytes": 7,
      "max_catalog_entries": 8, "authority_context": {"k": "v"}, "authority": "someone"})");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  SessionConfig expected;
  expected.authority = "someone";
  expected.authority_context = json::Value::Object{{"k", "v"}};
  expected.max_catalog_entries = 8;
  expected.max_fetched_bytes = 7;
  expected.max_dereferences = 6;
  expected.max_navigation_calls = 5;
  expected.max_retries = 0;
  expected.max_elapsed_ms = UINT64_MAX;
  expected.max_history_nodes = 3;
  expected.max_record_bytes = 2;
  expected.max_slice_bytes = 1;
  expected.auxiliary = json::Value::Object{{"z", json::Value::Array{1, 1.0}}, {"a", nullptr}};
  expected.hermetic = true;
  expected.admitted_inputs = {"a", "b"};
  EXPECT_EQ(*config, expected);
  // Declaration order outside, ascending keys inside the JSON values; repeated inputs once.
  EXPECT_EQ(session_config_to_json(*config),
            R"({"authority":"someone","authority_context":{"k":"v"},"max_catalog_entries":8,"max_fetched_bytes":7,)"
            R"("max_dereferences":6,"max_navigation_calls":5,"max_retries":0,"max_elapsed_ms":18446744073709551615,)"
            R"("max_history_nodes":3,"max_record_bytes":2,"max_slice_bytes":1,"auxiliary":{"a":null,"z":[1,1.0]},)"
            R"("hermetic":true,"admitted_inputs":["a","b"]})");
}

TEST(ParseSessionConfig, ArrayFormFillsFieldsInOrder) {
  // A short array sets the leading fields and the rest keep their defaults.
  auto one = parse_session_config(R"(["x"])");
  ASSERT_TRUE(one.has_value());
  SessionConfig expected;
  expected.authority = "x";
  EXPECT_EQ(*one, expected);
  // Position picks the field: "x" and the object fill 0 and 1, the numbers 1 to 9 fill the budgets
  // at 2 to 10, so max_slice_bytes ends as 9, and the last three values fill 11 to 13.
  auto all = parse_session_config(R"(["x", {"a": 1}, 1, 2, 3, 4, 5, 6, 7, 8, 9, [true], true, ["i"]])");
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(all->max_slice_bytes, 9u);
  EXPECT_EQ(all->auxiliary, json::Value(json::Value::Array{true}));
  EXPECT_EQ(all->admitted_inputs, std::set<std::string>{"i"});
}

// The written text, the value form and the reader agree on every field.
TEST(SessionConfigJson, TextValueAndReaderAgree) {
  const SessionConfig custom = testing::sample_custom_config();
  for (const SessionConfig& config : {default_session_config(), custom}) {
    const std::string text = session_config_to_json(config);
    SCOPED_TRACE(text);
    auto back = parse_session_config(text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, config);
    // The text is parsed as plain JSON here, so the two writers are checked against each other
    // without the configuration reader.
    EXPECT_EQ(json::parse(text), session_config_value(config));
  }
}

TEST(ParseSessionConfig, RefusalsCarryTheReadersTextAndPosition) {
  // The refusal lists the names in declaration order, so adding or moving a field changes this
  // text.
  const std::string keys =
      "one of `authority`, `authority_context`, `max_catalog_entries`, `max_fetched_bytes`, `max_dereferences`, "
      "`max_navigation_calls`, `max_retries`, `max_elapsed_ms`, `max_history_nodes`, `max_record_bytes`, "
      "`max_slice_bytes`, `auxiliary`, `hermetic`, `admitted_inputs`";
  struct Case {
    std::string text;
    std::string error;
  };
  // In the key and scalar refusals the column, counted from 1, is that of the token's last
  // character: in {"max_bytes": 3} the key's closing quote is column 12. 18446744073709551616 is
  // 2^64, one past the largest u64, so it is read as a float and refused as a type error. The last
  // array holds fourteen valid values and a fifteenth, which is refused at column 43 as trailing.
  const Case cases[] = {
      {R"({"max_bytes": 3})", "unknown field `max_bytes`, expected " + keys + " at line 1 column 12"},
      {R"({"authority": "x", "authority": "y"})", "duplicate field `authority` at line 1 column 30"},
      {R"({"hermetic": false, "hermetic": false})", "duplicate field `hermetic` at line 1 column 30"},
      {R"({"max_elapsed_ms": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"max_elapsed_ms": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"max_retries": -1})", "invalid value: integer `-1`, expected usize at line 1 column 18"},
      {R"({"max_retries": 1e3})", "invalid type: floating point `1000.0`, expected usize at line 1 column 19"},
      {R"({"max_retries": null})", "invalid type: null, expected usize at line 1 column 20"},
      {R"({"max_slice_bytes": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 40"},
      {R"({"authority": 5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"hermetic": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {R"({"admitted_inputs": "a"})", "invalid type: string \"a\", expected a sequence at line 1 column 23"},
      {R"({"admitted_inputs": [1]})", "invalid type: integer `1`, expected a string at line 1 column 22"},
      {"5", "invalid type: integer `5`, expected struct SessionConfig at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct SessionConfig at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"(["a",null,1,1,1,1,1,1,1,1,1,null,false,[],0])", "trailing characters at line 1 column 43"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = parse_session_config(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().display(), c.error);
  }
}

// ---------------------------------------------------------------------------
// Validation, in its order: identity, budgets, admitted inputs.

SessionConfig with(std::string_view json_text) { return *parse_session_config(json_text); }

// The bytes a1 61 61 01 are a map of one entry, the text "a" and the integer 1. Hashing literal
// bytes keeps the expected identity independent of write_json_value.
TEST(ValidateSessionConfig, ChecksInOrder) {
  // {"a": 1} as canonical DAG-CBOR, and the text of its dag-cbor Cid.
  const std::string identity = ipld::cid_of_bytes(ipld::Codec::DagCbor, unhex("a1616101")).to_string();
  struct Case {
    std::string config;
    std::string error;  // empty: valid
  };
  const std::string mismatch(kAuthorityMismatch);
  const std::string budgets(kEmptyBudget);
  const std::string hermetic(kHermeticNeedsInputs);
  // Among the budgets, max_retries alone may be zero. {"a": 1} under the default authority fails
  // on identity, as does {"a": 1.0} under the identity of {"a": 1}; the matching pair passes. The
  // last two cases break several rules at once to show the order.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"max_retries": 0})", ""},
      {R"({"max_slice_bytes": 0})", budgets},
      {R"({"max_catalog_entries": 0})", budgets},
      {R"({"max_fetched_bytes": 0})", budgets},
      {R"({"max_dereferences": 0})", budgets},
      {R"({"max_navigation_calls": 0})", budgets},
      {R"({"max_elapsed_ms": 0})", budgets},
      {R"({"max_history_nodes": 0})", budgets},
      {R"({"max_record_bytes": 0})", budgets},
      {R"({"authority": ""})", budgets},
      {R"({"hermetic": true})", hermetic},
      {R"({"hermetic": true, "admitted_inputs": ["a"]})", ""},
      {R"({"authority_context": {"a": 1}})", mismatch},
      {R"({"authority_context": {"a": 1.0}, "authority": ")" + identity + R"("})", mismatch},
      {R"({"authority_context": {"a": 1}, "authority": ")" + identity + R"("})", ""},
      {R"({"authority_context": null, "authority": "anyone"})", ""},
      // The first failing check wins.
      {R"({"authority_context": {"a": 1}, "max_slice_bytes": 0, "hermetic": true})", mismatch},
      {R"({"authority": "", "hermetic": true})", budgets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // The helper dereferences the parse result, so each config in the table has to parse.
    auto checked = validate_session_config(with(c.config));
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value());
      // Compares kind and message together; the broken rules in this table are Access failures.
      EXPECT_EQ(checked.error(), (SessionConfigError{SessionConfigError::Kind::Access, c.error}));
    }
  }
}

TEST(ValidateSessionConfig, UnencodableContextIsAnIntegrityFailure) {
  SessionConfig config;
  // JSON has no literal for infinity, so the value is built in code. Nesting it in an array makes
  // the refusal travel back through the recursion. Encoding fails before the authority is
  // compared, so the kind is Integrity and not Access.
  config.authority_context = json::Value::Array{std::numeric_limits<double>::infinity()};
  auto checked = validate_session_config(config);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, SessionConfigError::Kind::Integrity);
  EXPECT_EQ(checked.error().message, "failed to encode value as canonical dag-cbor: NonFiniteFloat");
}

}  // namespace
}  // namespace sorv::journal
