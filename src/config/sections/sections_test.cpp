/*
 * Checks how TOML values turn into the configuration section structs and what is reported when
 * they do not fit. A case pairs a snippet that assigns `v` with either the struct it must produce
 * or a failure made of a message, the key path below `v`, and the source text blamed. The same
 * snippet can be read along a table path and a text path; a third entry pins a case to one of them
 * where the two disagree, mainly over date-times, arrays with too many elements and very large
 * integers.
 */
#include "config/sections/sections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/engine/config_test_support.hpp"
#include "journal/session_config.hpp"

namespace sorv::config {
namespace {

using testing::Case;
using testing::Fails;
using testing::Paths;
using testing::run_cases;

// Spliced in without quotes, so TOML sees a date-time and not a string. The table path presents it
// to a struct as a string, while the text path presents it as a map holding one private key, which
// is why the outcome depends on both the path and how the section treats unknown keys.
const std::string kDate = "2025-03-01T12:00:00Z";

// An enum value may be a bare string or a table with the variant as its one key and an empty
// payload. Variant names are case-sensitive, so `Append` is refused.
TEST(MergeSection, Reading) {
  // The unknown key `array` is skipped, so `arrays = 'replace'` stands even though `array` says
  // append. A non-empty payload such as `{append = 1}` is reported at `arrays`, without the
  // variant name in the path, and blames only the `1`.
  run_cases<Struct<MergeConfig>>({
      {"v = {}", MergeConfig{}},
      {"v = {arrays = 'append'}", MergeConfig{ArrayMerge::Append}},
      {"v = {arrays = {append = {}}}", MergeConfig{ArrayMerge::Append}},
      {"v = {arrays = 'replace', array = 'append'}", MergeConfig{ArrayMerge::Replace}},
      {"v = ['append']", MergeConfig{ArrayMerge::Append}},
      {"v = {arrays = 'Append'}",
       Fails{"unknown variant `Append`, expected `replace` or `append`", {"arrays"}, "'Append'"}},
      {"v = {arrays = {append = 1}}", Fails{"expected table, found integer", {"arrays"}, "1"}},
      {"v = 'append'", Fails{"invalid type: string \"append\", expected struct MergeConfig", {}, "'append'"}},
  });
}

// The unknown key `enable` is skipped and so leaves the defaults in place. Booleans are not
// converted from other types: both `'yes'` and `1` are type errors.
TEST(AgentsSection, Reading) {
  run_cases<Struct<AgentsConfig>>({
      {"v = {}", AgentsConfig{}},
      {"v = {enabled = false, path = 'AGENTS.md'}", AgentsConfig{false, "AGENTS.md"}},
      {"v = {enable = false}", AgentsConfig{}},
      {"v = {enabled = 'yes'}", Fails{"invalid type: string \"yes\", expected a boolean", {"enabled"}, "'yes'"}},
      {"v = {enabled = 1}", Fails{"invalid type: integer `1`, expected a boolean", {"enabled"}, "1"}},
      {"v = true", Fails{"invalid type: boolean `true`, expected struct AgentsConfig", {}, "true"}},
  });
}

// Unlike the merge and agents sections, this one rejects keys it does not know. Such a failure has
// an empty path and blames the key itself, whereas a wrong value is reported under its key and
// blames the value.
TEST(NetworkSection, RefusesUnknownKeys) {
  // Suffixes keep their order and duplicates, so `.corp` given twice is stored twice. A bad list
  // element is reported under `owned_suffixes` with no index. The date-time fails here on the text
  // path because its private key counts as an unknown field; sections that skip unknown keys read
  // it as all defaults instead.
  run_cases<Struct<NetworkConfig>>({
      {"v = {}", NetworkConfig{}},
      {"v = {owned_suffixes = ['.corp', '.lan', '.corp']}", NetworkConfig{{".corp", ".lan", ".corp"}}},
      {"v = {owned_suffixes = ['.corp'], owned_suffix = ['.x']}",
       Fails{"unknown field `owned_suffix`, expected `owned_suffixes`", {}, "owned_suffix"}},
      {"v = {owned_suffixes = '.corp'}",
       Fails{"invalid type: string \".corp\", expected a sequence", {"owned_suffixes"}, "'.corp'"}},
      {"v = {owned_suffixes = [1]}", Fails{"invalid type: integer `1`, expected a string", {"owned_suffixes"}, "1"}},
      {"v = " + kDate, Fails{"unknown field `$__toml_private_datetime`, expected `owned_suffixes`", {}, kDate},
       Paths::Text},
  });
}

// Defaults apply per key: setting one list leaves the other two at their default values. The
// defaults are pinned literally first, because the expected structs below are built by altering
// `default_discovery()` and would follow any change to it.
TEST(DiscoverySection, EachKeyFallsBackOnItsOwn) {
  EXPECT_EQ(default_discovery().hosts, std::vector<std::string>{"localhost"});
  EXPECT_EQ(default_discovery().ollama_ports, std::vector<std::uint16_t>{11434});
  EXPECT_EQ(default_discovery().vllm_ports, (std::vector<std::uint16_t>{8000, 8080, 8001, 8002, 8003}));
  // An empty list is a value in its own right. `vllm_ports = []` yields no ports and does not
  // bring back the five defaults.
  Discovery no_vllm = default_discovery();
  no_vllm.vllm_ports.clear();
  // Expected from two spellings: the `hosts` key, and an outer array whose first element fills the
  // first field. In the keyed spelling the unknown `probe` table is skipped whole, mixed-type
  // array included.
  Discovery hosts_only = default_discovery();
  hosts_only.hosts = {"gpu1", "gpu2"};
  // 0 and 65535 are the ends of the u16 range and both are accepted, with the repeated 0 kept. One
  // step outside, 65536 or -1, is an invalid value, while the string `'8000'` is an invalid type.
  Discovery ports = default_discovery();
  ports.ollama_ports = {0, 65535, 0};
  run_cases<Struct<Discovery>>({
      {"v = {}", default_discovery()},
      {"v = {vllm_ports = []}", no_vllm},
      {"v = {hosts = ['gpu1', 'gpu2'], probe = {x = [1, 'y']}}", hosts_only},
      {"v = [['gpu1', 'gpu2']]", hosts_only},
      {"v = {ollama_ports = [0, 65535, 0]}", ports},
      {"v = {ollama_ports = [65536]}",
       Fails{"invalid value: integer `65536`, expected u16", {"ollama_ports"}, "65536"}},
      {"v = {vllm_ports = [-1]}", Fails{"invalid value: integer `-1`, expected u16", {"vllm_ports"}, "-1"}},
      {"v = {vllm_ports = ['8000']}", Fails{"invalid type: string \"8000\", expected u16", {"vllm_ports"}, "'8000'"}},
      {"v = {hosts = 'h'}", Fails{"invalid type: string \"h\", expected a sequence", {"hosts"}, "'h'"}},
      {"v = 'x'", Fails{"invalid type: string \"x\", expected struct Discovery", {}, "'x'"}},
  });
}

// Covers nested structs, a map keyed by family name and enum values inside that map. Keys missing
// from a nested table fall back one by one, just as they do at the top level.
TEST(InitiativeSection, Reading) {
  // Shared tail of the unknown-variant messages. Across these tests the wording depends on how
  // many names there are: a single name stands alone, two are joined by `or`, and three or more
  // follow `one of`.
  const std::string kLevels = "one of `patient`, `measured`, `decisive`, `eager`";
  // Only `patient` moves, from 12 to 20; the other rounds stay 3, 2 and 1. The same result is
  // expected beside the unknown key `familes`, whose value `'bold'` would be refused under
  // `families` but is never checked because its key is skipped.
  InitiativeConfig patient20;
  patient20.rounds.patient = 20;
  // The input names `qwen` before `llama` and this value lists them the other way round, so the
  // order of families in the file does not affect the result.
  InitiativeConfig families;
  families.default_level = InitiativeLevel::Eager;
  families.families = {{"llama", InitiativeLevel::Patient}, {"qwen", InitiativeLevel::Decisive}};
  InitiativeConfig stop_first;
  stop_first.no_progress = NoProgressRounds{20, 5};
  // Built from `['measured', {}, [5]]`: the elements fill `default`, `families` and `rounds` in
  // turn, and the inner `[5]` fills `patient`, the first round. The rest keep their defaults.
  // Reordering the fields of either struct would therefore change what such arrays mean.
  InitiativeConfig by_position;
  by_position.default_level = InitiativeLevel::Measured;
  by_position.rounds.patient = 5;
  // An error inside the map carries the family name, as in `families`, `qwen`. The section has
  // four fields, so five elements fail on the table path. The date-time is refused there as a
  // string, but on the text path its private key is skipped like any unknown key, leaving the
  // defaults.
  run_cases<Struct<InitiativeConfig>>({
      {"v = {}", InitiativeConfig{std::nullopt, {}, InitiativeRounds{12, 3, 2, 1}, NoProgressRounds{8, 12}}},
      {"v = {rounds = {patient = 20}}", patient20},
      {"v = {rounds = {patient = 20}, familes = {qwen = 'bold'}}", patient20},
      {"v = {default = 'eager', families = {qwen = {decisive = {}}, llama = 'patient'}}", families},
      // A stop before the steer is stored as given.
      {"v = {no_progress = {stop_after = 5, steer_after = 20}}", stop_first},
      {"v = ['measured', {}, [5]]", by_position},
      {"v = {default = 'Eager'}", Fails{"unknown variant `Eager`, expected " + kLevels, {"default"}, "'Eager'"}},
      {"v = {families = ['qwen']}", Fails{"invalid type: sequence, expected a map", {"families"}, "['qwen']"}},
      {"v = {families = {qwen = 'bold'}}",
       Fails{"unknown variant `bold`, expected " + kLevels, {"families", "qwen"}, "'bold'"}},
      {"v = {rounds = {patient = -1}}",
       Fails{"invalid value: integer `-1`, expected usize", {"rounds", "patient"}, "-1"}},
      {"v = ['eager', {}, {}, {}, 1]", Fails{"invalid length 5, expected fewer elements in array"}, Paths::Table},
      {"v = 'eager'", Fails{"invalid type: string \"eager\", expected struct InitiativeConfig", {}, "'eager'"}},
      {"v = " + kDate, Fails{"invalid type: string \"" + kDate + "\", expected struct InitiativeConfig"}, Paths::Table},
      {"v = " + kDate, InitiativeConfig{}, Paths::Text},
  });
}

// Covers lists of structs. Elements are read by the same rules as sections, but an error in one is
// reported under the list's key with no index, and the blamed text is what shows which element
// failed.
TEST(DgxSection, Reading) {
  DgxConfig active;
  active.active_node = "spark1";
  active.active_endpoint = DgxEndpoint::Vllm;
  active.active_model = "qwen";
  DgxNode node;
  node.name = "spark1";
  node.vllm = "http://spark1:8000";
  node.ssh_host = "spark1.lan";
  // The second node comes from an empty table, so no field of a node is required. A formation is
  // stricter: `{name = 'pair'}` fails for want of `model`, and the whole element is blamed. The
  // endpoint `{ollama_lb = []}` shows that an empty array also serves as an empty variant payload.
  DgxConfig listed;
  listed.nodes = {node, DgxNode{}};
  listed.formations = {DgxFormation{"pair", "qwen", DgxEndpoint::OllamaLb}};
  run_cases<Struct<DgxConfig>>({
      {"v = {}", DgxConfig{std::nullopt, DgxEndpoint::Ollama, std::nullopt, {}, {}}},
      {"v = {active_node = 'spark1', active_endpoint = 'vllm', active_model = 'qwen', cluster = 1}", active},
      {"v = {nodes = [{name = 'spark1', vllm = 'http://spark1:8000', ssh_host = 'spark1.lan'}, {}], "
       "formations = [{name = 'pair', model = 'qwen', endpoint = {ollama_lb = []}}]}",
       listed},
      {"v = {active_endpoint = 'VLLM'}",
       Fails{"unknown variant `VLLM`, expected one of `ollama`, `ollama_lb`, `in_cluster`, `vllm`",
             {"active_endpoint"},
             "'VLLM'"}},
      {"v = {formations = [{name = 'pair'}]}", Fails{"missing field `model`", {"formations"}, "{name = 'pair'}"}},
      {"v = {nodes = {name = 'a'}}", Fails{"invalid type: map, expected a sequence", {"nodes"}, "{name = 'a'}"}},
      {"v = {nodes = ['a']}", Fails{"invalid type: string \"a\", expected struct DgxNode", {"nodes"}, "'a'"}},
      {"v = ['spark1', 'ollama', 'qwen', [], [], 6]", Fails{"invalid length 6, expected fewer elements in array"},
       Paths::Table},
      {"v = 1", Fails{"invalid type: integer `1`, expected struct DgxConfig", {}, "1"}},
  });
}

// Both structs reject unknown keys, listing the accepted ones in the message.
TEST(ScratchAndLifecycleSections, RefuseUnknownKeys) {
  // `build_dir` is written first yet lands in the second field, since keys are matched by name. An
  // unquoted date becomes the string `2025-03-01` on the table path but a map, and so a type
  // error, on the text path. Three elements for two fields fail on the table path; the text path
  // drops the third, although an unknown key would be refused.
  run_cases<Struct<ScratchConfig>>({
      {"v = {}", ScratchConfig{}},
      {"v = {build_dir = 'b', dir = 'd'}", ScratchConfig{"d", "b"}},
      {"v = {dir = 2025-03-01}", ScratchConfig{"2025-03-01", std::nullopt}, Paths::Table},
      {"v = {dir = 2025-03-01}", Fails{"invalid type: map, expected a string", {"dir"}, "2025-03-01"}, Paths::Text},
      {"v = {tmp = 'x'}", Fails{"unknown field `tmp`, expected `dir` or `build_dir`", {}, "tmp"}},
      {"v = ['d', 'b', 'x']", Fails{"invalid length 3, expected fewer elements in array"}, Paths::Table},
      {"v = ['d', 'b', 'x']", ScratchConfig{"d", "b"}, Paths::Text},
  });
  PhaseCommands phases;
  phases.test = "cargo test";
  phases.clean = "make clean";
  run_cases<Struct<PhaseCommands>>({
      {"v = {}", PhaseCommands{}},
      {"v = {test = 'cargo test', clean = 'make clean'}", phases},
      {"v = {build = 'make'}",
       Fails{
           "unknown field `build`, expected one of `setup`, `format`, `lint`, `test`, `check`, `clean`", {}, "build"}},
      {"v = {lint = ['a']}", Fails{"invalid type: sequence, expected a string", {"lint"}, "['a']"}},
  });
}

// Zero is accepted for `max_per_workspace` and stored as given. A fraction is a type error, while
// a negative integer has the right type and fails as a value out of range.
TEST(ConversationsAndLogsSections, Reading) {
  run_cases<Struct<ConversationsConfig>>({
      {"v = {}", ConversationsConfig{100, false}},
      {"v = {max_per_workspace = 0, resume = true}", ConversationsConfig{0, true}},
      {"v = {max_per_workspace = 1.5}",
       Fails{"invalid type: floating point `1.5`, expected usize", {"max_per_workspace"}, "1.5"}},
      {"v = {max_per_workspace = -3}",
       Fails{"invalid value: integer `-3`, expected usize", {"max_per_workspace"}, "-3"}},
  });
  // `[10]` sets only the first field, `max_size_mb`, and the remaining three keep 0, 0 and 3. The
  // largest u64, 18446744073709551615, is stored exactly; one more no longer fits, and the message
  // then names the literal's wider type, i128, in place of its digits.
  run_cases<Struct<LogConfig>>({
      {"v = {}", LogConfig{7, 0, 0, 3}},
      {"v = {rotate = 'daily', keep_rotated = 9}", LogConfig{7, 0, 0, 9}},
      {"v = [10]", LogConfig{10, 0, 0, 3}},
      {"v = [1, 2, 3, 4, 5]", Fails{"invalid length 5, expected fewer elements in array"}, Paths::Table},
      {"v = [1, 2, 3, 4, 5]", LogConfig{1, 2, 3, 4}, Paths::Text},
      {"v = {max_size_mb = -1}", Fails{"invalid value: integer `-1`, expected u64", {"max_size_mb"}, "-1"}},
      // The text path reads literals past i64; the table path's integers stop there.
      {"v = {max_age_days = 18446744073709551615}", LogConfig{7, 0, 18446744073709551615u, 3}, Paths::Text},
      {"v = {max_age_days = 18446744073709551616}",
       Fails{"invalid value: i128, expected u64", {"max_age_days"}, "18446744073709551616"}, Paths::Text},
  });
}

// This section and its nested `backend` and `adjudication` tables all reject unknown keys. For a
// nested one the path names the enclosing table and the blamed text is the unknown key.
TEST(SmartHarnessSection, Reading) {
  const SmartHarnessConfig defaults;
  EXPECT_EQ(defaults.adjudication, default_adjudication());
  // These two limits are pinned to literals here and compared with the session defaults below, so
  // changing both structs together still fails until the numbers are updated as well.
  EXPECT_EQ(defaults.max_catalog_entries, 64u);
  EXPECT_EQ(defaults.max_slice_bytes, 16384u);
  // The limits default to the session configuration's own defaults.
  const journal::SessionConfig session;
  EXPECT_EQ(defaults.max_catalog_entries, session.max_catalog_entries);
  EXPECT_EQ(defaults.max_fetched_bytes, session.max_fetched_bytes);
  EXPECT_EQ(defaults.max_dereferences, session.max_dereferences);
  EXPECT_EQ(defaults.max_navigation_calls, session.max_navigation_calls);
  EXPECT_EQ(defaults.max_retries, session.max_retries);
  EXPECT_EQ(defaults.max_elapsed_ms, session.max_elapsed_ms);
  EXPECT_EQ(defaults.max_history_nodes, session.max_history_nodes);
  EXPECT_EQ(defaults.max_record_bytes, session.max_record_bytes);
  EXPECT_EQ(defaults.max_slice_bytes, session.max_slice_bytes);

  // Comes from a two-element array filling `enabled` and `frame_dir`. The `~` is kept as written,
  // so reading does not expand it to a home directory.
  SmartHarnessConfig framed;
  framed.enabled = true;
  framed.frame_dir = "~/frames";
  // `timeout_ms` is the only adjudication setting that differs from its default, and the backend
  // has nothing but an endpoint. Nested tables are filled key by key and need not be complete.
  SmartHarnessConfig quick;
  quick.adjudication.timeout_ms = 5;
  quick.backend = BackendRef{"http://judge:8000", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  SmartHarnessConfig dated;
  dated.device = "2025-03-01";
  // One value for each of the sixteen fields, in declaration order. `enabled` is not assigned
  // because its default already matches the `false` in the array. The third element, `{}`, gives a
  // backend with nothing set, and the seventh, also `{}`, leaves adjudication at its defaults. A
  // new or moved field needs both this struct and the array text changed.
  SmartHarnessConfig sixteen;
  sixteen.frame_dir = "f";
  sixteen.backend = BackendRef{};
  sixteen.device = "d";
  sixteen.model = "m";
  sixteen.model_path = "p";
  sixteen.max_catalog_entries = sixteen.max_fetched_bytes = sixteen.max_dereferences = 1;
  sixteen.max_navigation_calls = sixteen.max_retries = sixteen.max_history_nodes = 1;
  sixteen.max_record_bytes = sixteen.max_slice_bytes = 1;
  sixteen.max_elapsed_ms = 1;
  // The bracket is left open so that cases can finish it: `]` gives exactly sixteen elements, and
  // `, 0]` adds a seventeenth that the table path refuses and the text path drops.
  const std::string kSixteen = "v = [false, 'f', {}, 'd', 'm', 'p', {}, 1, 1, 1, 1, 1, 1, 1, 1, 1";
  // A whole number written as a float, `2.0`, is still refused for an integer field. The
  // expected-type wording follows the field, as in u64 for `max_elapsed_ms`, usize for
  // `max_retries` and `path string` for `frame_dir`.
  run_cases<Struct<SmartHarnessConfig>>({
      {"v = {}", defaults},
      {"v = [true, '~/frames']", framed},
      {"v = {adjudication = {timeout_ms = 5}, backend = {endpoint = 'http://judge:8000'}}", quick},
      {kSixteen + "]", sixteen},
      {kSixteen + ", 0]", Fails{"invalid length 17, expected fewer elements in array"}, Paths::Table},
      {kSixteen + ", 0]", sixteen, Paths::Text},
      {"v = {max_slices_bytes = 1}",
       Fails{"unknown field `max_slices_bytes`, expected one of `enabled`, `frame_dir`, `backend`, `device`, "
             "`model`, `model_path`, `adjudication`, `max_catalog_entries`, `max_fetched_bytes`, "
             "`max_dereferences`, `max_navigation_calls`, `max_retries`, `max_elapsed_ms`, `max_history_nodes`, "
             "`max_record_bytes`, `max_slice_bytes`",
             {},
             "max_slices_bytes"}},
      {"v = {max_elapsed_ms = -1}", Fails{"invalid value: integer `-1`, expected u64", {"max_elapsed_ms"}, "-1"}},
      {"v = {max_retries = -1}", Fails{"invalid value: integer `-1`, expected usize", {"max_retries"}, "-1"}},
      {"v = {max_retries = 2.0}", Fails{"invalid type: floating point `2.0`, expected usize", {"max_retries"}, "2.0"}},
      {"v = {frame_dir = 1}", Fails{"invalid type: integer `1`, expected path string", {"frame_dir"}, "1"}},
      {"v = {device = 2025-03-01}", dated, Paths::Table},
      {"v = {device = 2025-03-01}", Fails{"invalid type: map, expected a string", {"device"}, "2025-03-01"},
       Paths::Text},
      {"v = {backend = {host = 'h'}}",
       Fails{"unknown field `host`, expected one of `endpoint`, `model`, `kind`, `api_key_env`, `api_key_file`",
             {"backend"},
             "host"}},
      {"v = {adjudication = {timeout = 5}}",
       Fails{"unknown field `timeout`, expected one of `composition_enabled`, `composition_max_bytes`, "
             "`timeout_ms`, `max_calls`, `total_timeout_ms`, `max_input_bytes`, `max_output_bytes`, "
             "`max_output_tokens`, `initial_tool_bytes`, `system_instruction`, `instruction`, "
             "`navigation_instruction`, `nudge`",
             {"adjudication"},
             "timeout"}},
      {"v = true", Fails{"invalid type: boolean `true`, expected struct SmartHarnessConfig", {}, "true"}},
  });
}

// Both sections skip unknown top-level keys, such as `currency` and `steps`.
TEST(PricingAndPlanSections, Reading) {
  PricingConfig priced;
  // Rates accept integers as well as floats: the input writes `1` and `2` where 1.0 and 2.0 are
  // expected. Both rates of an override are required, and leaving one out is reported with the
  // model's name in the path and its whole table as the blamed text.
  priced.overrides = {{"gpt-x", ModelRate{1.0, 0.5}}, {"b", ModelRate{0.0, 2.0}}};
  run_cases<Struct<PricingConfig>>({
      {"v = {}", PricingConfig{}},
      {"v = {overrides = {'gpt-x' = {input_usd_per_1k = 1, output_usd_per_1k = 0.5}, "
       "b = {input_usd_per_1k = 0.0, output_usd_per_1k = 2}}, currency = 'EUR'}",
       priced},
      {"v = {overrides = {m = {input_usd_per_1k = 1}}}",
       Fails{"missing field `output_usd_per_1k`", {"overrides", "m"}, "{input_usd_per_1k = 1}"}},
      {"v = {overrides = []}", Fails{"invalid type: sequence, expected a map", {"overrides"}, "[]"}},
      {"v = [{}, 1]", Fails{"invalid length 2, expected fewer elements in array"}, Paths::Table},
      {"v = 1", Fails{"invalid type: integer `1`, expected struct PricingConfig", {}, "1"}},
  });
  PlanConfig disabled;
  disabled.prune.disabled = true;
  // The surplus `2` in `[{}, 2]` is refused on the table path and dropped on the text path, where
  // the empty first element leaves the plan at its defaults.
  run_cases<Struct<PlanConfig>>({
      {"v = {}", PlanConfig{PlanPruneConfig{false, {}, {}, {}}}},
      {"v = {prune = {disabled = true}, steps = 3}", disabled},
      {"v = {prune = 1}", Fails{"invalid type: integer `1`, expected struct PlanPruneConfig", {"prune"}, "1"}},
      {"v = [{}, 2]", Fails{"invalid length 2, expected fewer elements in array"}, Paths::Table},
      {"v = [{}, 2]", PlanConfig{}, Paths::Text},
      {"v = 'prune'", Fails{"invalid type: string \"prune\", expected struct PlanConfig", {}, "'prune'"}},
  });
}

TEST(ToolExposureSection, Reading) {
  // 65535 is the u16 limit, and `schema_budget_pct` is stored at that value: reading enforces the
  // integer range but no ceiling of 100.
  ToolExposureConfig widest{ExposureProfile::Minimal, 65535, 0, false};
  // An integer for `profile` fails on both paths with different messages, and only the text path
  // has source text to blame, hence the two pinned cases.
  run_cases<Struct<ToolExposureConfig>>({
      {"v = {}", ToolExposureConfig{ExposureProfile::Full, 15, 0, true}},
      {"v = {tiers = [1, 2, 3]}", ToolExposureConfig{}},
      {"v = {profile = 'minimal', schema_budget_pct = 65535, supports_dynamic_catalog = false}", widest},
      {"v = {schema_budget_pct = 65536}",
       Fails{"invalid value: integer `65536`, expected u16", {"schema_budget_pct"}, "65536"}},
      {"v = {profile = 'clamp'}",
       Fails{"unknown variant `clamp`, expected one of `full`, `auto`, `minimal`", {"profile"}, "'clamp'"}},
      {"v = {profile = 'Full'}",
       Fails{"unknown variant `Full`, expected one of `full`, `auto`, `minimal`", {"profile"}, "'Full'"}},
      {"v = {profile = 1}", Fails{"invalid type: unit variant, expected string only", {"profile"}}, Paths::Table},
      {"v = {profile = 1}", Fails{"wanted string or table", {"profile"}, "1"}, Paths::Text},
      {"v = {max_initial_tools = true}",
       Fails{"invalid type: boolean `true`, expected usize", {"max_initial_tools"}, "true"}},
  });
}

// The three limits are optional u32 values, so 4294967295 is accepted and 4294967296 is not.
// Repeated entries in `require_human_review_on` are kept.
TEST(CrewBudgetsType, Reading) {
  CrewBudgets twice;
  twice.require_human_review_on = {"migrations", "migrations"};
  // Expected both from keys given in reverse order and from `[1, 2, 3]`, which ties the array form
  // to the order attempts, files, lines.
  CrewBudgets limits{1, 2, 3, {}};
  run_cases<Struct<CrewBudgets>>({
      {"v = {}", CrewBudgets{}},
      {"v = {require_human_review_on = ['migrations', 'migrations']}", twice},
      {"v = {max_lines_changed = 3, max_files_touched = 2, max_attempts = 1}", limits},
      {"v = [1, 2, 3]", limits},
      {"v = {max_attempts = 4294967295}", CrewBudgets{4294967295u, std::nullopt, std::nullopt, {}}},
      {"v = {max_attempts = 4294967296}",
       Fails{"invalid value: integer `4294967296`, expected u32", {"max_attempts"}, "4294967296"}},
      {"v = {max_files_touched = '2'}",
       Fails{"invalid type: string \"2\", expected u32", {"max_files_touched"}, "'2'"}},
      {"v = [1, 2, 3, [], 5]", Fails{"invalid length 5, expected fewer elements in array"}, Paths::Table},
      {"v = 3", Fails{"invalid type: integer `3`, expected struct CrewBudgets", {}, "3"}},
  });
}

// Without a `clamp` key the policy equals the default one, and so does a policy whose only key is
// the unknown `clip`. Once a clamp is given, its fields stop being optional: `{fs_read = 'all'}`
// fails at `fs_write`, the first one absent.
TEST(CrewPolicySection, AbsentClampRestrictsNothing) {
  CrewPolicyConfig capped;
  capped.clamp.max_calls = std::uint64_t{5};
  // Fills the other required clamp fields so that a case can vary `max_calls` alone. Since the
  // result equals a default clamp plus a limit of 5, writing `'all'` means the same as the default
  // for these five fields.
  const std::string kAll = "fs_read = 'all', fs_write = 'all', exec = 'all', net = 'all', valid_for_generation = 'all'";
  run_cases<Struct<CrewPolicyConfig>>({
      {"v = {}", CrewPolicyConfig{}},
      {"v = {clip = {}}", CrewPolicyConfig{}},
      {"v = []", CrewPolicyConfig{}},
      {"v = {clamp = {" + kAll + ", max_calls = {at_most = 5}}}", capped},
      {"v = {clamp = {fs_read = 'all'}}", Fails{"missing field `fs_write`", {"clamp"}, "{fs_read = 'all'}"}},
      // By position a failure carries no key.
      {"v = [{}]", Fails{"missing field `fs_read`", {}, "{}"}},
      {"v = 'open'", Fails{"invalid type: string \"open\", expected struct CrewPolicyConfig", {}, "'open'"}},
  });
}

TEST(ShellAndIntakeSections, Reading) {
  // Expected from the engine written as a string and as a one-key table with an empty array.
  // Engine names are matched exactly, hyphen included, so `safe_subset` does not stand for
  // `safe-subset`.
  ShellConfig shell{true, ShellEngine::Brush, std::vector<std::string>{"PATH", "HOME"}};
  // A date inside a string list follows the same split as a plain string field: text on the table
  // path, a type error on the text path.
  ShellConfig dated;
  dated.env_passthrough = std::vector<std::string>{"2025-03-01"};
  run_cases<Struct<ShellConfig>>({
      {"v = {}", ShellConfig{}},
      {"v = {windows_cmd = true, engine = 'brush', env_passthrough = ['PATH', 'HOME'], x = {y = 1}}", shell},
      {"v = {engine = {brush = []}, windows_cmd = true, env_passthrough = ['PATH', 'HOME']}", shell},
      {"v = {engine = 'safe_subset'}",
       Fails{"unknown variant `safe_subset`, expected one of `safe-subset`, `host`, `brush`",
             {"engine"},
             "'safe_subset'"}},
      {"v = {env_passthrough = [2025-03-01]}", dated, Paths::Table},
      {"v = {env_passthrough = [2025-03-01]}",
       Fails{"invalid type: map, expected a string", {"env_passthrough"}, "2025-03-01"}, Paths::Text},
      {"v = [true, 'host', [], 4]", Fails{"invalid length 4, expected fewer elements in array"}, Paths::Table},
  });
  IntakeConfig intake;
  intake.action = std::vector<std::string>{"fix", "add"};
  intake.question_mark_disposition = "research";
  intake.adjudicate_decisions = false;
  // The input says `kind = 'vllm'` and the expected kind is `OpenAi`, so the accepted spelling
  // differs from the enumerator. The nested backend also rejects the unknown key `host`, while the
  // intake section around it skips `verbs`.
  intake.adjudicator = BackendRef{std::nullopt, "judge", BackendKind::OpenAi, std::nullopt, std::nullopt};
  run_cases<Struct<IntakeConfig>>({
      {"v = {}", IntakeConfig{}},
      {"v = {action = ['fix', 'add'], question_mark_disposition = 'research', adjudicate_decisions = false, "
       "adjudicator = {model = 'judge', kind = 'vllm'}, verbs = 1}",
       intake},
      {"v = {adjudicator = {model = 'judge', host = 'h'}}",
       Fails{"unknown field `host`, expected one of `endpoint`, `model`, `kind`, `api_key_env`, `api_key_file`",
             {"adjudicator"},
             "host"}},
      {"v = {research = 'why'}", Fails{"invalid type: string \"why\", expected a sequence", {"research"}, "'why'"}},
      {"v = {adjudicate_decisions = 'no'}",
       Fails{"invalid type: string \"no\", expected a boolean", {"adjudicate_decisions"}, "'no'"}},
  });
}

TEST(ToolsMemorySkillsSections, Reading) {
  // A short array is fine: `[8000]` sets the first limit and leaves 1500 and 3. A fourth element
  // for the three fields is refused on the table path and dropped on the text path.
  run_cases<Struct<ToolsConfig>>({
      {"v = {}", ToolsConfig{10000, 1500, 3}},
      {"v = [8000, 1000, 4]", ToolsConfig{8000, 1000, 4}},
      {"v = [8000]", ToolsConfig{8000, 1500, 3}},
      {"v = [1, 2, 3, 4]", Fails{"invalid length 4, expected fewer elements in array"}, Paths::Table},
      {"v = [1, 2, 3, 4]", ToolsConfig{1, 2, 3}, Paths::Text},
      {"v = {max_output_tokens = -1}",
       Fails{"invalid value: integer `-1`, expected usize", {"max_output_tokens"}, "-1"}},
  });
  MemoryConfig summarizing;
  summarizing.provider = MemoryWindow::Summarizing;
  MemoryConfig widest;
  widest.context_tokens = 4294967295u;
  widest.disclosure = Disclosure::Index;
  MemoryConfig dated;
  dated.soul_file = "2025-03-01";
  // The first case spells out all seven defaults, so changing any of them fails here.
  // `context_tokens` is limited to u32, and the provider `{summarizing = {}}` uses the table form
  // of an enum.
  run_cases<Struct<MemoryConfig>>({
      {"v = {}",
       MemoryConfig{MemoryWindow::RollingWindow, 20, std::nullopt, std::nullopt, 10, false, Disclosure::Frozen}},
      {"v = {provider = {summarizing = {}}}", summarizing},
      {"v = {context_tokens = 4294967295, disclosure = 'index'}", widest},
      {"v = {context_tokens = 4294967296}",
       Fails{"invalid value: integer `4294967296`, expected u32", {"context_tokens"}, "4294967296"}},
      {"v = {window = 2.5}", Fails{"invalid type: floating point `2.5`, expected usize", {"window"}, "2.5"}},
      {"v = {disclosure = 'indexed'}",
       Fails{"unknown variant `indexed`, expected `frozen` or `index`", {"disclosure"}, "'indexed'"}},
      {"v = {provider = 'window'}",
       Fails{"unknown variant `window`, expected one of `rolling_window`, `token_budget`, `summarizing`",
             {"provider"},
             "'window'"}},
      {"v = {soul_file = 2025-03-01}", dated, Paths::Table},
      {"v = {soul_file = 2025-03-01}", Fails{"invalid type: map, expected a string", {"soul_file"}, "2025-03-01"},
       Paths::Text},
      // A date-time for the whole section: refused on the table path, a table
      // of one unknown key on the text path.
      {"v = " + kDate, Fails{"invalid type: string \"" + kDate + "\", expected struct MemoryConfig"}, Paths::Table},
      {"v = " + kDate, MemoryConfig{}, Paths::Text},
  });
  // The unknown key `bundled` is skipped and does not act as `bundled_dir`. In the last case the
  // first two elements fit `search` and `bundled_dir`; the failure comes from the third, which has
  // no field to fill.
  run_cases<Struct<SkillsConfig>>({
      {"v = {}", SkillsConfig{}},
      {"v = {bundled_dir = 'skills'}", SkillsConfig{{}, "skills"}},
      {"v = {search = ['a', 'b'], bundled = 1}", SkillsConfig{{"a", "b"}, ""}},
      {"v = {search = [1]}", Fails{"invalid type: integer `1`, expected a string", {"search"}, "1"}},
      {"v = [[], 'x', 1]", Fails{"invalid length 3, expected fewer elements in array"}, Paths::Table},
  });
}

}  // namespace
}  // namespace sorv::config
