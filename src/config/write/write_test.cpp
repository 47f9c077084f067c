/*
 * Checks the conversion of configuration values into TOML tables in three ways: against expected
 * TOML text, at the edges where writing must fail, and by reading the result back. The type cases
 * are rows of one table run through a single parameterized test, each row hiding its own type
 * behind a callable that gives a table or an error. Small builder functions supply filled values
 * that the type cases, the key order test and the round trips share. Round trips go from Config to
 * table to Config and then to a table again, comparing at both levels. Failed comparisons are
 * shown through one compact printer, which the hook at the end also gives to GoogleTest for
 * tables.
 */
#include "config/write/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine/config_test_support.hpp"
#include "config/sections/config.hpp"
#include "toml/toml.hpp"

namespace sorv::config {

// Declared ahead of the unnamed namespace because the tests inside it call this, while its
// definition needs show_value, which lives in there. It has external linkage in sorv::config so
// that the PrintTo in sorv::toml can name it.
std::string show(const toml::Table& t);

namespace {

using testing::full_config_text;

// A value tree shown compactly, for failure messages.
std::string show_value(const toml::Value& v) {
  switch (v.kind) {
    case toml::ValueKind::String: return "\"" + v.string + "\"";
    case toml::ValueKind::Integer: return std::to_string(v.integer);
    // std::to_string gives six decimals, so 1.5 shows as 1.500000 and two floats that differ
    // further down look alike in a message. The comparison itself works on the values, not on this
    // text.
    case toml::ValueKind::Float: return std::to_string(v.floating);
    case toml::ValueKind::Boolean: return v.boolean ? "true" : "false";
    case toml::ValueKind::Array: {
      std::string out = "[";
      // The opening bracket makes the size 1 before the first item, so a separator is added only
      // from the second one on: "[" becomes "[1", then "[1, 2". Tables below use the same test.
      for (const auto& item : v.array) out += (out.size() > 1 ? ", " : "") + show_value(item);
      return out + "]";
    }
    case toml::ValueKind::Table: {
      std::string out = "{";
      for (const auto& entry : v.table)
        out += (out.size() > 1 ? ", " : "") + entry.key + " = " + show_value(entry.value);
      return out + "}";
    }
    // Kinds without a case above still give a visible mark, so a message never silently drops a
    // value.
    default: return "?";
  }
}

// `text` as the table a writer should give.
toml::Table expected_table(std::string_view text) {
  auto tree = toml::parse_value_tree(text);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a table. Text that does not parse has then already failed the test, and
  // the empty table only lets the caller carry on.
  EXPECT_TRUE(tree.has_value()) << text;
  return tree ? *tree : toml::Table{};
}

// Keeps the table's own iteration order. The ordering test depends on that, so nothing may be
// sorted here.
std::vector<std::string> keys_of_table(const toml::Table& t) {
  std::vector<std::string> out;
  for (const auto& entry : t) out.push_back(entry.key);
  return out;
}

// OLLAMA_HOST set for one test, restored after it.
class OllamaHost {
 public:
  explicit OllamaHost(const char* value) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the environment changes.
    if (const char* old = std::getenv("OLLAMA_HOST")) saved_ = old;
    setenv("OLLAMA_HOST", value, 1);
  }
  ~OllamaHost() {
    // A variable that was absent is removed again instead of being set to an empty string, which
    // getenv would report as present.
    if (saved_) setenv("OLLAMA_HOST", saved_->c_str(), 1);
    else unsetenv("OLLAMA_HOST");
  }
  // A copy would restore the variable when it is destroyed, possibly while the test still needs
  // the new value.
  OllamaHost(const OllamaHost&) = delete;
  OllamaHost& operator=(const OllamaHost&) = delete;

 private:
  std::optional<std::string> saved_;
};

// A T built by `fill` from its defaults.
template <class T, class F>
T with(F fill) {
  // Value-initialized, so members without a default initializer do not start out indeterminate
  // before `fill` sets the few that matter to a case.
  T value{};
  fill(value);
  return value;
}

// The largest count that TOML's signed integer can carry, 9223372036854775807. It is held as
// unsigned so that kI64Max + 1 is the well-defined 9223372036854775808, the first value that has
// to fail.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

TEST(ConfigWriting, DefaultConfigurationHoldsOnlyItsSixKeys) {
  // Has to be in place before default_config() is called, which takes the backend's endpoint from
  // it, and keeps the expected text independent of the machine's own setting.
  OllamaHost host("http://gpu:11434");
  auto table = config_to_toml_table(default_config());
  ASSERT_TRUE(table.has_value());
  // Comparing the vectors fixes the order as well as the set of keys, and reports a surplus key by
  // name.
  EXPECT_EQ(keys_of_table(*table), (std::vector<std::string>{"agents", "backends", "default_tier_order", "discovery",
                                                             "network", "providers"}));
  EXPECT_EQ(*table, expected_table(R"(
agents = { enabled = true }
default_tier_order = ["FAST", "STANDARD", "COMPLEX", "REVIEW"]
discovery = { hosts = ["localhost"], ollama_ports = [11434], vllm_ports = [8000, 8080, 8001, 8002, 8003] }
network = {}
providers = []

[[backends]]
name = "ollama"
endpoint = "http://gpu:11434"
model = "llama3.1:8b"
tiers = ["FAST", "STANDARD", "COMPLEX", "REVIEW"]
kind = "ollama"
)")) << show(*table);
}

// One case per type: a value and the table it is written as (as TOML text).
struct TypeCase {
  // Becomes part of the test's name, so it must be unique among the cases and use only letters,
  // digits and underscores.
  const char* name;
  // Returning a table from a callable lets cases of unrelated configuration types share one array.
  // The value is built and written when the test runs, not when the array is initialized.
  std::function<WriteResult<toml::Table>()> write;
  const char* expected;
};

// Without this overload GoogleTest would describe a parameter by dumping the bytes of the struct.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class WrittenTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(WrittenTypes, AsExpected) {
  const TypeCase& c = GetParam();
  auto table = c.write();
  ASSERT_TRUE(table.has_value()) << write_error_text(table.error());
  // The order of keys in the expected text does not matter, as both sides are compared as tables.
  // The order inside arrays does.
  EXPECT_EQ(*table, expected_table(c.expected)) << show(*table);
}

// Fills the optional keys too, and uses 2 slots because a single slot is written as no key at all.
// Also used by the key order test and a round trip, so a change here reaches beyond its own type
// case.
BackendConfig backend_with_every_key() {
  BackendConfig b;
  b.name = "big";
  b.endpoint = "http://gpu:8000";
  b.slots = 2;
  b.model = "qwen";
  b.model_path = "/models/qwen.gguf";
  // Unsorted and with a duplicate on purpose: the list must come out as REVIEW, FAST, REVIEW,
  // neither sorted nor reduced to distinct tiers.
  b.tiers = {Tier::Review, Tier::Fast, Tier::Review};
  b.kind = BackendKind::OpenAi;
  b.api = OpenAiApi::Chat;
  b.api_key_file = "/keys/k";
  b.api_key_env = "KEY";
  b.serving = ServingMode::Instance;
  b.managed = ManagedMode::Dedicated;
  b.engine = EngineKind::LlamaCpp;
  b.host = "gpu";
  b.coexist = false;
  b.ram_gib = 1.5;
  b.card = "card.md";
  // The capability has to exist before the next lines reach into it. Its empty `responses` is
  // expected as `responses = {}`, so being present counts even with nothing inside.
  b.capability = Capability{};
  b.capability->responses = ResponsesCapability{};
  b.capability->chat_completions = with<ChatCompletionsCapability>([](auto& c) { c.cognition = true; });
  b.provenance = BackendProvenance{"probe", "2026-01-02", true};
  return b;
}

// Puts the scope forms side by side. An empty set means nothing is allowed and is written `{ only
// = [] }`, whereas AllItems is written "all"; mixing them up would turn a full denial into full
// access. The sets are ordered, so {3, 1} is written [1, 3].
Caveats restricted_caveats() {
  Caveats c;
  c.fs_read = std::set<std::string>{"src", "docs"};
  c.fs_write = std::set<std::string>{};
  c.exec = AllItems{};
  c.net = std::set<std::string>{"b.example", "a.example"};
  c.max_calls = std::uint64_t{5};
  c.valid_for_generation = std::set<std::uint64_t>{3, 1};
  return c;
}

McpServerEntry mcp_entry() {
  McpServerEntry e;
  e.name = "files";
  e.type = McpTransport::Http;
  e.url = "https://mcp.example";
  // The two value forms of one map: a plain string stays a string, while a SecretRef becomes a
  // table of the parts it has. The nullopt in the middle leaves no key, giving `{ env = "T", cmd =
  // "pass show t" }`.
  e.env = {{"PLAIN", std::string("value")}, {"TOKEN", SecretRef{"T", std::nullopt, "pass show t"}}};
  e.headers = {{"Authorization", SecretRef{}}};
  e.request_timeout_secs = 30;
  return e;
}

// Each row fixes which fields vanish and which stay. Unset optionals leave no key, ordinary fields
// appear with their defaults, and an optional that holds something empty is still written. Some
// plain empty lists are left out and others written as [], depending on the type, so a changed
// declaration usually shows up here as a missing or surplus key.
const TypeCase kTypeCases[] = {
    {"backend_with_every_key", [] { return to_toml_table(backend_with_every_key()); },
     R"(name = "big"
        endpoint = "http://gpu:8000"
        slots = 2
        model = "qwen"
        model_path = "/models/qwen.gguf"
        tiers = ["REVIEW", "FAST", "REVIEW"]
        kind = "openai"
        api = "chat_completions"
        api_key_file = "/keys/k"
        api_key_env = "KEY"
        serving = "instance"
        managed = "dedicated"
        engine = "llamacpp"
        host = "gpu"
        coexist = false
        ram_gib = 1.5
        card = "card.md"
        capability = { chat_completions = { cognition = true }, responses = {} }
        provenance = { source = "probe", probed = "2026-01-02", derived_serving = true })"},
    {"backend_with_one_slot_has_no_slots_key",
     [] {
       BackendConfig b;
       b.name = "n";
       b.endpoint = "e";
       return to_toml_table(b);
     },
     R"(name = "n"
        endpoint = "e"
        tiers = [])"},
    {"capability_with_nothing_set", [] { return to_toml_table(Capability{}); }, ""},
    {"backend_ref_in_every_key",
     [] { return to_toml_table(BackendRef{"https://j", "m", BackendKind::Anthropic, "E", "F"}); },
     R"(endpoint = "https://j"
        model = "m"
        kind = "anthropic"
        api_key_env = "E"
        api_key_file = "F")"},
    {"caveats_restricted", [] { return to_toml_table(restricted_caveats()); },
     R"(fs_read = { only = ["docs", "src"] }
        fs_write = { only = [] }
        exec = "all"
        net = { only = ["a.example", "b.example"] }
        max_calls = { at_most = 5 }
        valid_for_generation = { only = [1, 3] })"},
    {"caveats_unrestricted", [] { return to_toml_table(Caveats{}); },
     R"(fs_read = "all"
        fs_write = "all"
        exec = "all"
        net = "all"
        max_calls = "unlimited"
        valid_for_generation = "all")"},
    {"preset_reading_none",
     [] {
       // A scope given as a keyword is written as a bare string, while the untouched exec_allow
       // and deny still appear as empty lists.
       NamedPermissionPreset p;
       p.fs_read = ScopeKeyword::None;
       p.max_calls = 7;
       return to_toml_table(p);
     },
     R"(fs_read = "none"
        readonly = false
        exec_allow = []
        deny = []
        max_calls = 7)"},
    {"preset_reading_a_list",
     [] {
       // Held in a vector, so order and the repeated "z" survive, unlike the sets of the caveats
       // above.
       NamedPermissionPreset p;
       p.fs_read = std::vector<std::string>{"z", "a", "z"};
       p.readonly = true;
       p.deny = {"rm"};
       return to_toml_table(p);
     },
     R"(fs_read = ["z", "a", "z"]
        readonly = true
        exec_allow = []
        deny = ["rm"])"},
    {"mcp_entry_with_secrets", [] { return to_toml_table(mcp_entry()); },
     R"(name = "files"
        enabled = true
        type = "http"
        env = { PLAIN = "value", TOKEN = { env = "T", cmd = "pass show t" } }
        url = "https://mcp.example"
        headers = { Authorization = {} }
        request_timeout_secs = 30)"},
    {"pricing_without_overrides", [] { return to_toml_table(PricingConfig{}); }, ""},
    {"pricing_overrides_by_name",
     [] {
       // The rates are floats: 1 must be written as 1.0, not as an integer, and a negative rate
       // passes through unchanged. With no overrides the key itself is absent, as the case before
       // shows.
       PricingConfig p;
       p.overrides = {{"zeta", ModelRate{1, 2}}, {"alpha", ModelRate{0.5, -1}}};
       return to_toml_table(p);
     },
     R"(overrides.alpha = { input_usd_per_1k = 0.5, output_usd_per_1k = -1.0 }
        overrides.zeta = { input_usd_per_1k = 1.0, output_usd_per_1k = 2.0 })"},
    {"skills_empty", [] { return to_toml_table(SkillsConfig{}); }, ""},
    {"skills_set", [] { return to_toml_table(SkillsConfig{{"~/s"}, "/b"}); },
     R"(search = ["~/s"]
        bundled_dir = "/b")"},
    {"intake_with_an_empty_action",
     [] {
       // An action that is set but empty must stay distinct from one that is not set, so it is
       // written as []. The default-built adjudicator likewise gives an empty table.
       IntakeConfig i;
       i.action = std::vector<std::string>{};
       i.adjudicator = BackendRef{};
       return to_toml_table(i);
     },
     R"(action = []
        adjudicator = {})"},
    {"shell_with_an_empty_passthrough",
     [] { return to_toml_table(with<ShellConfig>([](auto& s) { s.env_passthrough.emplace(); })); },
     "env_passthrough = []"},
    {"network_without_suffixes", [] { return to_toml_table(NetworkConfig{}); }, ""},
    {"initiative_defaults", [] { return to_toml_table(InitiativeConfig{}); },
     R"(families = {}
        rounds = { patient = 12, measured = 3, decisive = 2, eager = 1 }
        no_progress = { steer_after = 8, stop_after = 12 })"},
    {"initiative_levels",
     [] {
       // The field default_level is written under the key `default`, which is missing from the
       // case above because no level is set there.
       InitiativeConfig i;
       i.default_level = InitiativeLevel::Decisive;
       i.families = {{"qwen", InitiativeLevel::Eager}, {"llama", InitiativeLevel::Patient}};
       return to_toml_table(i);
     },
     R"(default = "decisive"
        families = { qwen = "eager", llama = "patient" }
        rounds = { patient = 12, measured = 3, decisive = 2, eager = 1 }
        no_progress = { steer_after = 8, stop_after = 12 })"},
    {"dgx_without_nodes_or_formations", [] { return to_toml_table(DgxConfig{}); }, R"(active_endpoint = "ollama")"},
    {"tool_permissions_defaults", [] { return to_toml_table(ToolPermissions{}); },
     R"(preset = "workspace_dev"
        prompt = false
        mcp_net_prompt_default = "allow_once")"},
    {"profile_knobs",
     [] {
       ProfileConfig p;
       // The mode goes under the key `tier`, not under a name taken from its enum.
       p.verify_gate = VerifyGateKnobs{SurfaceMatch::Prefix, VerifyGateMode::Advisory};
       p.retry = RetryKnobs{4};
       return to_toml_table(p);
     },
     R"(verify_gate = { surface_match = "prefix", tier = "advisory" }
        retry = { max_retries = 4 })"},
    {"bundle_empty", [] { return to_toml_table(BundleConfig{}); }, ""},
    {"bundle_families",
     [] {
       return to_toml_table(with<BundleConfig>([](auto& b) {
         b.about = "a";
         b.families = {{"b", "x"}, {"a", "y"}};
       }));
     },
     R"(about = "a"
        families = { a = "y", b = "x" })"},
    {"crew_with_empty_budgets", [] { return to_toml_table(with<Crew>([](auto& c) { c.budgets.emplace(); })); },
     R"(planner = ""
        budgets = {})"},
    {"loadout_with_empty_settings",
     [] {
       return to_toml_table(with<Loadout>([](auto& l) {
         l.kit = "k";
         // emplace() makes the optional present but empty, which must give `settings = {}` and not
         // a missing key.
         l.settings.emplace();
       }));
     },
     R"(kit = "k"
        settings = {})"},
    {"memory_with_context_tokens",
     [] {
       MemoryConfig m;
       m.provider = MemoryWindow::Summarizing;
       m.context_tokens = 4096;
       m.disclosure = Disclosure::Index;
       return to_toml_table(m);
     },
     R"(provider = "summarizing"
        window = 20
        context_tokens = 4096
        note_nudge_interval = 10
        extract_notes_on_close = false
        disclosure = "index")"},
    {"model_tuning_sparse",
     [] {
       return to_toml_table(with<ModelTuning>([](auto& t) {
         t.model = "m";
         t.context_window = 8192;
         t.overflow_retry = OverflowRetry::ThinkingOff;
       }));
     },
     R"(model = "m"
        context_window = 8192
        overflow_retry = "thinking-off")"},
    {"plan_defaults", [] { return to_toml_table(PlanConfig{}); },
     "prune = { disabled = false, add_inspect = [], add_gate = [], remove = [] }"},
    {"context_features_and_packs",
     [] {
       // In the expected text the root keys come before the first [section] header, because TOML
       // assigns whatever follows a header to that section. Spellings differ between enums,
       // "append-only" beside "headroom_aware", so they cannot be derived by one rule.
       ContextConfig c;
       c.manager = ContextManagerKind::AppendOnly;
       c.features.scheduled = false;
       c.api_surface.language_packs = {with<LanguagePack>([](auto& p) {
         p.name = "rust";
         p.extensions = {".rs"};
       })};
       c.semantic.embeddings_api = BackendKind::Embedded;
       return to_toml_table(c);
     },
     R"(manager = "append-only"
        compaction_trigger_policy = "headroom_aware"
        features = { scheduled = false }
        estimation = { chars_per_token = 4 }
        summary_input_cap_floor_chars = 8192
        input_ceiling_pct = 80
        low_budget_pct = 15
        [semantic]
        embedding_model = "nomic-embed-text"
        top_k = 5
        embeddings_api = "embedded"
        on_embed_failure = "disable"
        [api_surface]
        floor_chars = 2000
        pct_of_budget = 5
        ceiling_chars = 24000
        max_symbols_per_file = 12
        [[api_surface.language_packs]]
        name = "rust"
        aliases = []
        extensions = [".rs"]
        entry_points = []
        symbols = [])"},
};

// The generator ends each test's name with the case's name instead of its index, so a filter keeps
// working when rows are inserted.
INSTANTIATE_TEST_SUITE_P(ConfigWriting, WrittenTypes, ::testing::ValuesIn(kTypeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigWriting, TuiWritesItsThirtyThreeKeysWhenAllAreSet) {
  TuiConfig t;
  t.prompt = "> ";
  t.prefix_key = "C-a";
  t.gutter = 2;
  t.debug = t.trace = t.real_context_discovery = true;
  t.build_check_cmd = "make";
  t.num_ctx = 32768;
  t.mid_loop_trim_tokens = 100;
  t.mcp_allow_insecure_hosts = {"localhost"};
  t.permissions.extra_exec = {"cargo"};
  t.permissions.net = {"crates.io"};
  t.permissions.prompt_default = PermissionDecision::Deny;
  auto table = to_toml_table(t);
  ASSERT_TRUE(table.has_value());
  // Counts top-level keys only; those inside `permissions` are compared separately below. A new
  // key in TuiConfig changes this number and the one for the plain configuration.
  EXPECT_EQ(table->size(), 33u) << show(*table);
  EXPECT_EQ(table->find("gutter")->integer, 2);
  EXPECT_EQ(*table->find("permissions"), toml::Value::make_table(expected_table(R"(
preset = "workspace_dev"
extra_exec = ["cargo"]
net = ["crates.io"]
prompt = false
prompt_default = "deny"
mcp_net_prompt_default = "allow_once")")));
  // Unset, the optional keys and the empty host list are left out.
  auto plain = to_toml_table(TuiConfig{});
  ASSERT_TRUE(plain.has_value());
  // The ten missing keys belong to the ten fields set directly on `t` above. `permissions`
  // remains, since its own defaults are written.
  EXPECT_EQ(plain->size(), 33u - 10u) << show(*plain);
}

TEST(ConfigWriting, LevelsAndDecisionsAsStrings) {
  // The index is cast to the enum, so these strings must stand in the enum's declaration order,
  // counting from 0. A level inserted in the middle needs its string at the same place. The
  // decisions below follow the same rule.
  const char* levels[] = {"patient", "measured", "decisive", "eager"};
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    EXPECT_EQ(format_initiative_level(static_cast<InitiativeLevel>(i)), toml::Value::make_string(levels[i]));
  }
  const char* decisions[] = {"allow_once", "allow_session", "allow_permanent", "deny", "deny_always", "deny_permanent",
                             "back",       "exit"};
  for (std::size_t i = 0; i < std::size(decisions); ++i) {
    EXPECT_EQ(format_permission_decision(static_cast<PermissionDecision>(i)), toml::Value::make_string(decisions[i]));
  }
}

// The 64-bit rule at its edge, in every place a 64-bit count sits.
TEST(ConfigWriting, SixtyFourBitCountsAboveI64Fail) {
  struct Row {
    const char* name;
    // Puts the count into one spot of a default configuration, creating the optional section or
    // map entry around it where needed.
    std::function<void(Config&, std::uint64_t)> set;
  };
  // The slots row relies on the default configuration having a backend, or at(0) throws. The
  // generation row adds 0 beside the tested value, so the one that is too large is the second
  // element of the set and a check of the first alone would not do.
  const Row rows[] = {
      {"slots", [](Config& c, std::uint64_t v) { c.backends.at(0).slots = v; }},
      {"call limit", [](Config& c, std::uint64_t v) { c.crew.emplace().clamp.max_calls = v; }},
      {"generation",
       [](Config& c, std::uint64_t v) { c.crew.emplace().clamp.valid_for_generation = std::set<std::uint64_t>{0, v}; }},
      {"preset max_calls", [](Config& c, std::uint64_t v) { c.permission_presets["p"].max_calls = v; }},
      {"logs", [](Config& c, std::uint64_t v) { c.logs.emplace().max_age_days = v; }},
      {"crew timeout", [](Config& c, std::uint64_t v) { c.crews["c"].role_timeout_secs = v; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config fits = default_config();
    // The limit itself is still allowed: it must be written and also come back from the reader
    // unchanged, which rules out an off-by-one in the range check.
    row.set(fits, kI64Max);
    auto written = config_to_toml_table(fits);
    ASSERT_TRUE(written.has_value());
    auto back = read_config_from_table(*written);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, fits);

    // Starts from a fresh default configuration, so the count one above the limit is the only
    // difference that can make writing fail.
    Config over = default_config();
    row.set(over, kI64Max + 1);
    auto failed = config_to_toml_table(over);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), WriteError::U64TooLarge);
    EXPECT_EQ(write_error_text(failed.error()), "u64 value was too large");
  }
}

TEST(ConfigWriting, NanIsWrittenWithItsSignCleared) {
  BackendConfig b;
  // Negating a quiet NaN sets its sign bit. The assertion after it confirms this starting point,
  // without which the final check would prove nothing.
  b.ram_gib = -std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(std::signbit(*b.ram_gib));
  auto table = to_toml_table(b);
  ASSERT_TRUE(table.has_value());
  const toml::Value* ram = table->find("ram_gib");
  ASSERT_NE(ram, nullptr);
  // A NaN is unequal even to itself, so the value is tested by its properties instead of against
  // an expected table.
  EXPECT_TRUE(std::isnan(ram->floating));
  EXPECT_FALSE(std::signbit(ram->floating));
}

TEST(ConfigWriting, PathsMustBeUtf8) {
  for (const char* key : {"frame_dir", "model_path"}) {
    SCOPED_TRACE(key);
    Config c = default_config();
    c.smart_harness = SmartHarnessConfig{};
    // Refers into `c`, so it is taken only after smart_harness has been assigned, and both later
    // assignments change the configuration that gets written. The key is wrapped in a string_view
    // because == on two char pointers would compare addresses.
    auto& path = std::string_view(key) == "frame_dir" ? c.smart_harness->frame_dir : c.smart_harness->model_path;
    // The two bytes c3 a9 are one accented letter in UTF-8, so text outside ASCII must pass
    // through byte for byte.
    path = std::filesystem::path("/frames/\xc3\xa9t\xc3\xa9");
    auto ok = config_to_toml_table(c);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->find("smart_harness")->table.find(key)->string, "/frames/\xc3\xa9t\xc3\xa9");

    // The byte ff occurs nowhere in valid UTF-8, so this path has no TOML string form.
    path = std::filesystem::path("/frames/\xff");
    auto failed = config_to_toml_table(c);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(write_error_text(failed.error()), "path contains invalid UTF-8 characters");
  }
}

// A writer that fails leaves the table it was given as it was.
TEST(ConfigWriting, FailureLeavesTheTableUntouched) {
  toml::Table table;
  table.insert_or_assign("kept", toml::Value::make_integer(1));
  const toml::Table before = table;
  BackendConfig b;
  b.name = "n";
  b.slots = kI64Max + 1;
  auto r = write_to_table(b, table, "backend");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WriteError::U64TooLarge);
  EXPECT_EQ(table, before);

  // The same value with only the count changed now succeeds, so the failure above came from
  // `slots` alone. The insertion must also leave the unrelated key in place.
  b.slots = 3;
  ASSERT_TRUE(write_to_table(b, table, "backend").has_value());
  EXPECT_EQ(table.find("backend")->table.find("slots")->integer, 3);
  EXPECT_EQ(table.find("kept")->integer, 1);
}

// Written order is declaration order, but every table holds its keys in
// ascending byte order.
TEST(ConfigWriting, TableKeysAscendByBytes) {
  auto table = to_toml_table(backend_with_every_key());
  ASSERT_TRUE(table.has_value());
  auto keys = keys_of_table(*table);
  // std::string compares its characters as unsigned bytes, which is the order required here.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << show(*table);
  const auto env = std::find(keys.begin(), keys.end(), "api_key_env");
  const auto file = std::find(keys.begin(), keys.end(), "api_key_file");
  // Only `env` needs the fatal check, because std::next on the end iterator is undefined. The pair
  // is telling since "api_key_env" sorts before "api_key_file", the reverse of the order in which
  // the expected text above lists them.
  ASSERT_NE(env, keys.end());
  EXPECT_EQ(std::next(env), file);
}

// Read, write, read again: the same configuration.
void expect_round_trip(const Config& config) {
  // The ASSERTs in this helper return from the helper only, not from the calling test, so the
  // tests call it as their last step.
  auto table = config_to_toml_table(config);
  ASSERT_TRUE(table.has_value()) << write_error_text(table.error());
  auto back = read_config_from_table(*table);
  ASSERT_TRUE(back.has_value()) << back.error().display() << show(*table);
  // Compared inside EXPECT_TRUE so that a failure shows the written table, where a lost or altered
  // key can be seen.
  EXPECT_TRUE(*back == config) << show(*table);
  // And written again, the same table.
  auto again = config_to_toml_table(*back);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *table);
}

TEST(ConfigWritingRoundTrip, FullConfiguration) {
  // This configuration starts as TOML text and enters through deserialize_config, while the helper
  // reads it back through read_config_from_table, so both ways in have to agree.
  auto doc = toml::parse(full_config_text());
  ASSERT_TRUE(doc.has_value());
  auto config = deserialize_config(*doc);
  ASSERT_TRUE(config.has_value()) << config.error().display();
  expect_round_trip(*config);
}

// default_config() runs once and its result is used for both sides, so the machine's OLLAMA_HOST
// cannot make them differ.
TEST(ConfigWritingRoundTrip, DefaultConfiguration) { expect_round_trip(default_config()); }

// What the file does not hold: every writer rule that the full file leaves
// unexercised.
TEST(ConfigWritingRoundTrip, EveryFormTheFileDoesNotHold) {
  Config c = default_config();
  c.backends.push_back(backend_with_every_key());
  c.mcp_servers.push_back(mcp_entry());
  c.crew = CrewPolicyConfig{restricted_caveats()};
  // Three scopes that are easily confused: the keyword none, the keyword all and an empty list.
  // Each has to come back as the form it was, not as an equivalent one.
  c.permission_presets["none"].fs_read = ScopeKeyword::None;
  c.permission_presets["all"].fs_read = ScopeKeyword::All;
  c.permission_presets["empty"].fs_read = std::vector<std::string>{};
  c.intake.emplace().research.emplace();
  c.shell.emplace().env_passthrough.emplace();
  // Sections that are present but write an empty table. Reading must give back a present section,
  // or the comparison with `c` fails.
  c.skills = SkillsConfig{};
  c.pricing = PricingConfig{};
  c.smart_harness.emplace();
  c.smart_harness->frame_dir = "/f";
  c.smart_harness->model_path = "/m";
  c.providers.push_back(ProviderConfig{"p", "run", std::nullopt, {}, {}});
  c.default_tier_order = {};
  c.context = ContextConfig{};
  c.context->input_ceiling_pct = 99;
  // Empty lists must survive as empty and not be refilled with the default hosts and ports. 65535
  // is the highest port number there is.
  c.discovery = Discovery{{}, {}, {65535}};
  expect_round_trip(c);
}

}  // namespace

std::string show(const toml::Table& t) { return show_value(toml::Value::make_table(t)); }

}  // namespace sorv::config

namespace sorv::toml {
// Tables in failure messages, through the compact form above.
void PrintTo(const Table& table, std::ostream* os) { *os << config::show(table); }
}  // namespace sorv::toml
