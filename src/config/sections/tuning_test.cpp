/*
 * Feeds small TOML texts to the readers of model tunings, model rates, adjudication settings and
 * plan pruning, and compares the value or error that comes back with the one written in the row.
 * Each text puts its subject under the key v, except the protocol texts, which are whole
 * documents. Value rows pair a text with the expected object; error rows give the message, the key
 * path below v and the source text the error points at. A Paths mark ties a row to the table path
 * or the text path where the two differ, mainly on date-times, surplus array elements and integers
 * above the signed 64-bit range.
 */
#include "config/sections/tuning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "config/engine/config_test_support.hpp"
#include "toml/toml.hpp"

namespace sorv::config {
namespace {

using testing::expect_errors;
using testing::expect_values;
using testing::Paths;

// --- model tuning ----------------------------------------------------------------

using Tunings = std::vector<ModelTuning>;
using TuningsReader = List<Struct<ModelTuning>>;

// Builds the expected result of an entry that names only its model: the other fields keep whatever
// a default-constructed ModelTuning holds, so a test sets just the field its row writes.
ModelTuning model_only(std::string model) {
  ModelTuning t;
  t.model = std::move(model);
  return t;
}

// The numbers in full differ from one another, so two fields read in the wrong order or under each
// other's key make the comparison fail. The same object is expected from a table with its keys
// reversed and from a positional array, which ties the order of the fields to the order of the
// array elements.
TEST(ModelTunings, Values) {
  const ModelTuning full{"qwen", 8192, 32768, true, 1, 2, 3, 4, 5, 6, OverflowRetry::ThinkingOff, 7};
  ModelTuning with_ctx = model_only("m");
  with_ctx.num_ctx = 8192;
  ModelTuning ctx_max = model_only("m");
  // 4294967295 is the largest 32-bit unsigned value; the error test refuses 4294967296, one more,
  // so the two rows fix the limit from both sides.
  ctx_max.num_ctx = 4294967295u;
  ModelTuning rounds_i64 = model_only("m");
  // 9223372036854775807 is the largest signed 64-bit integer, and its row carries no Paths mark.
  // The next value, the largest unsigned 64-bit integer, is expected on the text path only.
  rounds_i64.max_tool_rounds = 9223372036854775807u;
  ModelTuning rounds_u64 = model_only("m");
  rounds_u64.max_tool_rounds = 18446744073709551615u;
  // Zero is an accepted value for each numeric key; no lower limit is applied. Its row also writes
  // overflow_retry as the table {off = []}, a second form of the variant in which the key is the
  // spelling.
  ModelTuning zeros{"m", 0, 0, false, 0, 0, 0, 0, 0, 0, OverflowRetry::Off, 0};
  // The list rows show that an array entry may stop early: ['m', 8192] fills model and num_ctx and
  // leaves the rest at their defaults. A thirteenth element is ignored on the text path, while the
  // error test expects the table path to refuse it.
  expect_values<TuningsReader>({
      {"v = []", Tunings{}},
      {"[[v]]\nmodel = 'm'\n", Tunings{model_only("m")}},
      {"[[v]]\nmodel = ''\n", Tunings{model_only("")}},
      // Keys in any order; unknown keys skipped whatever they hold.
      {"[[v]]\nrun_allowance = 7\noverflow_retry = 'thinking-off'\noutput_allowance = 6\nnarration_nudge_cap = 5\n"
       "workflow_grace_rounds = 4\nmax_tool_rounds = 3\nmid_loop_trim_tokens = 2\nmid_loop_trim_threshold = 1\n"
       "real_context_discovery = true\ncontext_window = 32768\nnum_ctx = 8192\nmodel = 'qwen'\nModel = 1\n"
       "[v.extra]\nx = [{}]\n",
       Tunings{full}},
      {"v = [{model = 'm', num_ctx = 0, context_window = 0, real_context_discovery = false, "
       "mid_loop_trim_threshold = 0, mid_loop_trim_tokens = 0, max_tool_rounds = 0, workflow_grace_rounds = 0, "
       "narration_nudge_cap = 0, output_allowance = 0, overflow_retry = {off = []}, run_allowance = 0}]",
       Tunings{zeros}},
      {"v = [{model = 'm', num_ctx = 4294967295}]", Tunings{ctx_max}},
      {"v = [{model = 'm', max_tool_rounds = 9223372036854775807}]", Tunings{rounds_i64}},
      {"v = [{model = 'm', max_tool_rounds = 18446744073709551615}]", Tunings{rounds_u64}, Paths::Text},
      // Positional entries; two entries for one model are both kept, in order.
      {"v = [['m'], ['m', 8192]]", Tunings{model_only("m"), with_ctx}},
      {"v = [['qwen', 8192, 32768, true, 1, 2, 3, 4, 5, 6, 'thinking-off', 7]]", Tunings{full}},
      {"v = [['qwen', 8192, 32768, true, 1, 2, 3, 4, 5, 6, 'thinking-off', 7, 'surplus']]", Tunings{full}, Paths::Text},
  });
}

// In the key path an array entry leaves no trace: a bad model inside v = [{model = 1}] is reported
// under model alone, without an index. An error about an entry as a whole, such as a missing
// model, has an empty key path and points at the entire entry.
TEST(ModelTunings, Errors) {
  // The shared end of the unknown-variant messages. The spellings appear in the order of the
  // enumeration's table, so thinking-off comes before off although it sorts after it.
  const std::string overflow = "expected `thinking-off` or `off`";
  // Table-path rows expect an empty pointed text, as that path has no source position to give. The
  // integer rows separate two failures: a whole number outside the range is an invalid value,
  // while 8192.0 is an invalid type even though it equals a whole number. 18446744073709551616 is
  // one above the unsigned 64-bit maximum, and its message names i128 in place of the number.
  expect_errors<TuningsReader>({
      {"[v]\nmodel = 'm'\n", "invalid type: map, expected a sequence", {}, "", Paths::Table},
      {"v = {model = 'm'}", "invalid type: map, expected a sequence", {}, "{model = 'm'}"},
      {"v = 'm'", "invalid type: string \"m\", expected a sequence", {}, "'m'"},
      {"v = 2025-03-01", "invalid type: string \"2025-03-01\", expected a sequence", {}, "", Paths::Table},
      {"v = 2025-03-01", "invalid type: map, expected a sequence", {}, "2025-03-01", Paths::Text},
      {"v = ['m']", "invalid type: string \"m\", expected struct ModelTuning", {}, "'m'"},
      {"v = [{num_ctx = 1}]", "missing field `model`", {}, "{num_ctx = 1}"},
      {"v = [[]]", "invalid length 0, expected struct ModelTuning with 12 elements", {}, "[]"},
      {"v = [['m', 1, 2, true, 1, 2, 3, 4, 5, 6, 'off', 7, 'surplus']]",
       "invalid length 13, expected fewer elements in array",
       {},
       "",
       Paths::Table},
      {"v = [{model = 1}]", "invalid type: integer `1`, expected a string", {"model"}, "1"},
      {"v = [{model = 'm', num_ctx = 4294967296}]",
       "invalid value: integer `4294967296`, expected u32",
       {"num_ctx"},
       "4294967296"},
      {"v = [{model = 'm', run_allowance = -1}]", "invalid value: integer `-1`, expected u32", {"run_allowance"}, "-1"},
      {"v = [{model = 'm', num_ctx = 8192.0}]",
       "invalid type: floating point `8192.0`, expected u32",
       {"num_ctx"},
       "8192.0"},
      {"v = [{model = 'm', max_tool_rounds = -1}]",
       "invalid value: integer `-1`, expected usize",
       {"max_tool_rounds"},
       "-1"},
      {"v = [{model = 'm', narration_nudge_cap = '5'}]",
       "invalid type: string \"5\", expected usize",
       {"narration_nudge_cap"},
       "'5'"},
      {"v = [{model = 'm', max_tool_rounds = 18446744073709551616}]",
       "invalid value: i128, expected usize",
       {"max_tool_rounds"},
       "18446744073709551616",
       Paths::Text},
      {"v = [{model = 'm', real_context_discovery = 'true'}]",
       "invalid type: string \"true\", expected a boolean",
       {"real_context_discovery"},
       "'true'"},
      {"v = [{model = 'm', overflow_retry = 'Off'}]",
       "unknown variant `Off`, " + overflow,
       {"overflow_retry"},
       "'Off'"},
      {"v = [{model = 'm', overflow_retry = 'thinking_off'}]",
       "unknown variant `thinking_off`, " + overflow,
       {"overflow_retry"},
       "'thinking_off'"},
      // The first failing entry in written order is the one reported.
      {"v = [{model = 'a'}, {model = 2}, {model = 3}]", "invalid type: integer `2`, expected a string", {"model"}, "2"},
  });
}

// --- pricing ------------------------------------------------------------------------

using Rates = std::map<std::string, ModelRate>;
using RatesReader = Map<Struct<ModelRate>>;

// Integers are accepted where a rate is a floating-point number, so 2 reads as 2.0. Negative and
// infinite rates pass unchanged, and an unknown key such as currency is skipped.
TEST(ModelRates, Values) {
  const double inf = std::numeric_limits<double>::infinity();
  expect_values<RatesReader>({
      {"v = {}", Rates{}},
      {"[v.m]\ninput_usd_per_1k = 0\noutput_usd_per_1k = -1.5\ncurrency = 'EUR'\n", Rates{{"m", {0.0, -1.5}}}},
      {"v.m = {input_usd_per_1k = 2, output_usd_per_1k = 0.25}", Rates{{"m", {2.0, 0.25}}}},
      {"v.m = {input_usd_per_1k = inf, output_usd_per_1k = -inf}", Rates{{"m", {inf, -inf}}}},
      {"v.m = [0.5, 2]", Rates{{"m", {0.5, 2.0}}}},
      {"v.m = [0.5, 2, 3]", Rates{{"m", {0.5, 2.0}}}, Paths::Text},
      // Names differing in case are separate models.
      {"v = {GPT = [1, 1], gpt = [2, 2]}", Rates{{"GPT", {1.0, 1.0}}, {"gpt", {2.0, 2.0}}}},
  });
}

// Both rates are required, in a table as well as in an array. This differs from a tuning entry,
// where only the first element is needed: [1] fails here with invalid length 1.
TEST(ModelRates, Errors) {
  // The text path sees a date-time as a table with the single key $__toml_private_datetime. Where
  // the map stands, that key becomes a model name whose value is a string, not a rate. One level
  // down it is an unknown key of the rate itself, which is skipped, so the error is the missing
  // input_usd_per_1k.
  expect_errors<RatesReader>({
      {"v = [[1, 2]]", "invalid type: sequence, expected a map", {}, "[[1, 2]]"},
      {"v = 3", "invalid type: integer `3`, expected a map", {}, "3"},
      // A date-time where the map stands: a string on the table path, a table
      // of one rate entry on the text path.
      {"v = 2025-03-01", "invalid type: string \"2025-03-01\", expected a map", {}, "", Paths::Table},
      {"v = 2025-03-01",
       "invalid type: string \"2025-03-01\", expected struct ModelRate",
       {"$__toml_private_datetime"},
       "2025-03-01",
       Paths::Text},
      {"v.m = 2025-03-01", "invalid type: string \"2025-03-01\", expected struct ModelRate", {"m"}, "", Paths::Table},
      {"v.m = 2025-03-01", "missing field `input_usd_per_1k`", {"m"}, "2025-03-01", Paths::Text},
      {"v.m = 'cheap'", "invalid type: string \"cheap\", expected struct ModelRate", {"m"}, "'cheap'"},
      {"v.m = {output_usd_per_1k = 1}", "missing field `input_usd_per_1k`", {"m"}, "{output_usd_per_1k = 1}"},
      {"v.m = {}", "missing field `input_usd_per_1k`", {"m"}, "{}"},
      {"v.m = {input_usd_per_1k = 1}", "missing field `output_usd_per_1k`", {"m"}, "{input_usd_per_1k = 1}"},
      {"v.m = []", "invalid length 0, expected struct ModelRate with 2 elements", {"m"}, "[]"},
      {"v.m = [1]", "invalid length 1, expected struct ModelRate with 2 elements", {"m"}, "[1]"},
      // The one element is read before the length is refused.
      {"v.m = ['1']", "invalid type: string \"1\", expected f64", {"m"}, "'1'"},
      {"v.m = [1, 2, 3]", "invalid length 3, expected fewer elements in array", {"m"}, "", Paths::Table},
      {"v.m = {input_usd_per_1k = '0.5', output_usd_per_1k = 1}",
       "invalid type: string \"0.5\", expected f64",
       {"m", "input_usd_per_1k"},
       "'0.5'"},
      {"v.m = {input_usd_per_1k = 1, output_usd_per_1k = true}",
       "invalid type: boolean `true`, expected f64",
       {"m", "output_usd_per_1k"},
       "true"},
      {"v.m = {input_usd_per_1k = [], output_usd_per_1k = 1}",
       "invalid type: sequence, expected f64",
       {"m", "input_usd_per_1k"},
       "[]"},
  });
}

// --- adjudication ---------------------------------------------------------------

std::size_t lines_of(const std::string& text) {
  // Counts newline characters, so a last line without one is not counted: the nudge text of 360
  // bytes gives 0. The cast turns the signed result of std::count into the unsigned type of the
  // expected values.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Pins the built-in settings. Any change to a default limit or to a built-in text has to be made
// here as well.
TEST(Adjudication, Defaults) {
  const AdjudicationSettings d = default_adjudication();
  EXPECT_FALSE(d.composition_enabled);
  EXPECT_EQ(d.composition_max_bytes, 262144u);
  EXPECT_EQ(d.timeout_ms, 30000u);
  EXPECT_EQ(d.max_calls, 64u);
  EXPECT_EQ(d.total_timeout_ms, 60000u);
  EXPECT_EQ(d.max_input_bytes, 65536u);
  EXPECT_EQ(d.max_output_bytes, 8192u);
  EXPECT_EQ(d.max_output_tokens, 4096u);
  EXPECT_EQ(d.initial_tool_bytes, 512u);
  EXPECT_EQ(d.system_instruction, "");
  // The long texts are checked by byte length, newline count and a piece of their start or end
  // instead of being repeated in full. An edit that keeps the length, the newlines and that piece
  // would pass unnoticed.
  EXPECT_EQ(d.instruction.size(), 1236u);
  EXPECT_EQ(lines_of(d.instruction), 13u);
  EXPECT_EQ(d.instruction.back(), '\n');
  EXPECT_TRUE(d.instruction.starts_with(
      "Classify the recorded model reply as one exact JSON string: \"answer\", \"narration\", or \"question\".\n"));
  EXPECT_EQ(d.navigation_instruction.size(), 771u);
  EXPECT_EQ(lines_of(d.navigation_instruction), 7u);
  EXPECT_TRUE(d.navigation_instruction.ends_with("Never invent a CID.\n"));
  EXPECT_EQ(d.nudge.size(), 360u);
  EXPECT_EQ(lines_of(d.nudge), 0u);
  EXPECT_TRUE(d.nudge.ends_with("executing it."));
  EXPECT_EQ(kBuiltinAdjudicationProtocol.size(), 2590u);
  EXPECT_EQ(std::count(kBuiltinAdjudicationProtocol.begin(), kBuiltinAdjudicationProtocol.end(), '\n'), 32);

  // Altering one returned object must not reach later callers: after x is appended to the copy, a
  // fresh call still has to equal the first result.
  AdjudicationSettings changed = default_adjudication();
  changed.instruction += "x";
  EXPECT_EQ(default_adjudication(), d);
}

// The protocol reader: every limit and text required but system_instruction;
// other keys read past.
TEST(Adjudication, ProtocolText) {
  // The seven required limits with distinct values, shared by the rows below, so that a row can
  // leave out or repeat a text key and have that alone decide its outcome.
  const std::string limits =
      "timeout_ms = 1\nmax_calls = 2\ntotal_timeout_ms = 3\nmax_input_bytes = 4\nmax_output_bytes = 5\n"
      "max_output_tokens = 6\ninitial_tool_bytes = 7\n";
  // system_instruction is left out here and is expected to come back empty. composition_enabled
  // belongs to the settings but not to the protocol, so the reader passes over it.
  auto read = read_adjudication_protocol(limits +
                                         "instruction = 'i'\nnavigation_instruction = 'n'\nnudge = 'g'\n"
                                         "composition_enabled = true\n");
  // ASSERT ends the test on failure, so the next line does not dereference a result that holds an
  // error.
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, (AdjudicationProtocol{1, 2, 3, 4, 5, 6, 7, "", "i", "n", "g"}));

  struct Case {
    std::string text;
    std::string message;
  };
  // When several keys are missing, the first in field order is named: max_calls alone gives
  // timeout_ms. A bad value is reported before the keys missing after it, as timeout_ms = -1
  // shows. A repeated key is an error of the document itself, even when everything required is
  // present.
  const Case cases[] = {
      {limits + "instruction = 'i'\nnavigation_instruction = 'n'\n", "missing field `nudge`"},
      {"max_calls = 2\n", "missing field `timeout_ms`"},
      {limits + "instruction = 'i'\nnavigation_instruction = 'n'\nnudge = 'g'\nnudge = 'h'\n",
       "duplicate key `nudge` in document root"},
      {"timeout_ms = -1\n", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = read_adjudication_protocol(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    // The error must carry its source whether the document failed to parse, as with the duplicate
    // key, or parsed and then failed to read.
    EXPECT_TRUE(r.error().source.has_value()) << c.text;
  }
}

// Makes an expected value from default-constructed settings plus the changes that set applies. It
// hands set the local object itself, so the callback must take it by reference; a by-value
// parameter would lose the changes.
AdjudicationSettings adjudication_with(auto set) {
  AdjudicationSettings s;
  set(s);
  return s;
}

TEST(Adjudication, Values) {
  const AdjudicationSettings defaults;
  // Thirteen fields in declaration order, with different numbers and strings so that a swap shows.
  // The positional row relies on this same order.
  const AdjudicationSettings every{true, 1, 2, 3, 4, 5, 6, 7, 8, "s", "i", "n", "g"};
  // No key is required: an empty table and an empty array both give the defaults, and [true] sets
  // only composition_enabled. An empty string is a real value, so instruction = '' replaces the
  // default text instead of keeping it.
  expect_values<Struct<AdjudicationSettings>>({
      {"v = {}", defaults},
      {"v = []", defaults},
      {"v = {timeout_ms = 5000}", adjudication_with([](auto& s) { s.timeout_ms = 5000; })},
      {"v = {system_instruction = 'You adjudicate.'}",
       adjudication_with([](auto& s) { s.system_instruction = "You adjudicate."; })},
      {"v = {system_instruction = ''}", defaults},
      {"v = {instruction = ''}", adjudication_with([](auto& s) { s.instruction = ""; })},
      // No rule relates the keys to each other.
      {"v = {timeout_ms = 90000, total_timeout_ms = 1, max_calls = 0}", adjudication_with([](auto& s) {
         // A timeout of 90000 with a total of 1 and no calls allowed is still read without an
         // error; code using these settings cannot assume that they agree with each other.
         s.timeout_ms = 90000;
         s.total_timeout_ms = 1;
         s.max_calls = 0;
       })},
      {"v = {max_output_tokens = 4294967295}", adjudication_with([](auto& s) { s.max_output_tokens = 4294967295u; })},
      {"v = {composition_max_bytes = 18446744073709551615}",
       adjudication_with([](auto& s) { s.composition_max_bytes = 18446744073709551615u; }), Paths::Text},
      {"[v]\nnudge = 'g'\nnavigation_instruction = 'n'\ninstruction = 'i'\nsystem_instruction = 's'\n"
       "initial_tool_bytes = 8\nmax_output_tokens = 7\nmax_output_bytes = 6\nmax_input_bytes = 5\n"
       "total_timeout_ms = 4\nmax_calls = 3\ntimeout_ms = 2\ncomposition_max_bytes = 1\ncomposition_enabled = true\n",
       every},
      {"v = [true]", adjudication_with([](auto& s) { s.composition_enabled = true; })},
      {"v = [true, 1, 2, 3, 4, 5, 6, 7, 8, 's', 'i', 'n', 'g']", every},
      {"v = [true, 1, 2, 3, 4, 5, 6, 7, 8, 's', 'i', 'n', 'g', 'surplus']", every, Paths::Text},
  });
}

TEST(Adjudication, Errors) {
  // The end of the unknown-field message, listing the accepted keys in field order. A key added to
  // the settings must be added here at the same position.
  const std::string keys =
      "expected one of `composition_enabled`, `composition_max_bytes`, `timeout_ms`, `max_calls`, "
      "`total_timeout_ms`, `max_input_bytes`, `max_output_bytes`, `max_output_tokens`, `initial_tool_bytes`, "
      "`system_instruction`, `instruction`, `navigation_instruction`, `nudge`";
  // Unlike tuning entries, rates and plan pruning, these settings refuse unknown keys. Such an
  // error has an empty key path and points at the key, not at its value. That also explains the
  // date-time row on the text path, where the private key is refused as unknown. An element of a
  // positional array is reported without a field name, as [1] shows.
  expect_errors<Struct<AdjudicationSettings>>({
      {"v = {max_call = 1}", "unknown field `max_call`, " + keys, {}, "max_call"},
      {"v = {Max_calls = 1}", "unknown field `Max_calls`, " + keys, {}, "Max_calls"},
      // Keys are visited in byte order: an unknown key before a bad value
      // ends the read, one after it is never reached.
      {"v = {timeout_ms = 'x', aaa = 1}", "unknown field `aaa`, " + keys, {}, "aaa"},
      {"v = {timeout_ms = 'x', zzz = 1}", "invalid type: string \"x\", expected u64", {"timeout_ms"}, "'x'"},
      {"v = 'fast'", "invalid type: string \"fast\", expected struct AdjudicationSettings", {}, "'fast'"},
      {"v = 2025-03-01T12:00:00Z",
       "invalid type: string \"2025-03-01T12:00:00Z\", expected struct AdjudicationSettings",
       {},
       "",
       Paths::Table},
      {"v = 2025-03-01T12:00:00Z",
       "unknown field `$__toml_private_datetime`, " + keys,
       {},
       "2025-03-01T12:00:00Z",
       Paths::Text},
      {"v = [true, 1, 2, 3, 4, 5, 6, 7, 8, 's', 'i', 'n', 'g', 'surplus']",
       "invalid length 14, expected fewer elements in array",
       {},
       "",
       Paths::Table},
      {"v = {composition_enabled = 1}", "invalid type: integer `1`, expected a boolean", {"composition_enabled"}, "1"},
      {"v = {composition_max_bytes = -1}",
       "invalid value: integer `-1`, expected usize",
       {"composition_max_bytes"},
       "-1"},
      {"v = {composition_max_bytes = 262144.0}",
       "invalid type: floating point `262144.0`, expected usize",
       {"composition_max_bytes"},
       "262144.0"},
      {"v = {timeout_ms = -1}", "invalid value: integer `-1`, expected u64", {"timeout_ms"}, "-1"},
      {"v = {total_timeout_ms = true}", "invalid type: boolean `true`, expected u64", {"total_timeout_ms"}, "true"},
      {"v = {max_output_tokens = 4294967296}",
       "invalid value: integer `4294967296`, expected u32",
       {"max_output_tokens"},
       "4294967296"},
      {"v = {max_output_tokens = -1}", "invalid value: integer `-1`, expected u32", {"max_output_tokens"}, "-1"},
      {"v = {initial_tool_bytes = 'x'}", "invalid type: string \"x\", expected usize", {"initial_tool_bytes"}, "'x'"},
      {"v = {nudge = 1}", "invalid type: integer `1`, expected a string", {"nudge"}, "1"},
      {"v = [1]", "invalid type: integer `1`, expected a boolean", {}, "1"},
  });
}

// --- plan pruning ---------------------------------------------------------------

TEST(PlanPrune, Values) {
  // Repeated and empty names are kept as written, and a name may stand in both add_inspect and
  // remove; the reader does not reconcile the lists.
  const PlanPruneConfig full{true, {"a", "a", ""}, {"g"}, {"a"}};
  expect_values<Struct<PlanPruneConfig>>({
      {"v = {}", PlanPruneConfig{}},
      {"v = []", PlanPruneConfig{}},
      {"v = {disabled = true}", PlanPruneConfig{true, {}, {}, {}}},
      {"v = {add_inspect = [], add_gate = [], remove = []}", PlanPruneConfig{}},
      {"[v]\nremove = ['a']\nadd_gate = ['g']\nadd_inspect = ['a', 'a', '']\ndisabled = true\n"
       "Disabled = 'x'\nextra = [{}]\n",
       full},
      {"v = [true]", PlanPruneConfig{true, {}, {}, {}}},
      {"v = [true, ['a', 'a', ''], ['g'], ['a']]", full},
      {"v = [true, ['a', 'a', ''], ['g'], ['a'], 'surplus']", full, Paths::Text},
  });
  // Four fields make five elements one too many, which the table path refuses. A wrong element
  // inside a list is reported under the key of the list, without its index, and points at the
  // element alone.
  expect_errors<Struct<PlanPruneConfig>>({
      {"v = 'off'", "invalid type: string \"off\", expected struct PlanPruneConfig", {}, "'off'"},
      {"v = [true, [], [], [], []]", "invalid length 5, expected fewer elements in array", {}, "", Paths::Table},
      {"v = {disabled = 'true'}", "invalid type: string \"true\", expected a boolean", {"disabled"}, "'true'"},
      {"v = {add_gate = 'g'}", "invalid type: string \"g\", expected a sequence", {"add_gate"}, "'g'"},
      {"v = {remove = ['a', 1]}", "invalid type: integer `1`, expected a string", {"remove"}, "1"},
  });
}

}  // namespace
}  // namespace sorv::config
