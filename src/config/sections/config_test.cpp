/*
 * Checks the configuration readers by sending the same TOML text down both paths, value tree and
 * parsed document, and comparing the outcomes. read_both does the two reads, and read_ok builds on
 * it for text that must succeed. The failure tests call read_both directly and compare messages
 * and key paths. The remaining tests cover the environment-driven default backend, reading one key
 * at a time and the positional array form.
 */
#include "config/sections/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/engine/config_test_support.hpp"
#include "toml/toml.hpp"

namespace sorv::config {
namespace {

using testing::full_config_text;
using testing::pointed;

// The whole document read on each path; both must agree.
struct Read {
  // Result of the value-tree path; its errors are compared by message and key path, while only the
  // text result is also checked for its place in the source.
  Result<Config> table;
  Result<Config> text;
};

Read read_both(std::string_view doc) {
  auto tree = toml::parse_value_tree(doc);
  auto parsed = toml::parse(doc);
  // EXPECT and not ASSERT, because a gtest ASSERT returns void and cannot be used in a function
  // that returns a value. The explicit check below does the early exit instead.
  EXPECT_TRUE(tree.has_value() && parsed.has_value()) << doc;
  // Both members become errors even if just one parser failed, so a caller never sees one half
  // read and the other missing.
  if (!tree || !parsed) return {std::unexpected(make_config_error("bad")), std::unexpected(make_config_error("bad"))};
  // The text goes along with the parsed document so that its errors can show the source line; the
  // tree path has no such text.
  return {read_config_from_table(*tree), deserialize_config(*parsed, doc)};
}

// Returns the table result once it is known to equal the text result, so tests need to inspect one
// Config only. On a failed read the failure is recorded and an empty Config comes back; the
// calling test goes on, and its later checks may then fail as well.
Config read_ok(std::string_view doc) {
  Read r = read_both(doc);
  EXPECT_TRUE(r.table.has_value()) << doc << "\n" << (r.table ? "" : r.table.error().display());
  EXPECT_TRUE(r.text.has_value()) << doc << "\n" << (r.text ? "" : r.text.error().display());
  if (!r.table || !r.text) return Config{};
  EXPECT_TRUE(*r.table == *r.text) << doc;
  return *r.table;
}

TEST(ConfigDefaults, EmptyDocument) {
  const Config c = read_ok("");
  EXPECT_TRUE(c.backends.empty());  // the implicit backend is the resolution's to add
  EXPECT_TRUE(c.providers.empty());
  EXPECT_EQ(c.default_tier_order, (std::vector<Tier>{Tier::Fast, Tier::Standard, Tier::Complex, Tier::Review}));
  EXPECT_EQ(c.discovery, default_discovery());
  EXPECT_TRUE(c.network.owned_suffixes.empty());
  EXPECT_EQ(c.agents, (AgentsConfig{true, std::nullopt}));
  // Each optional counts as true when it holds a value, so a single section that is wrongly
  // present fails the whole expression.
  EXPECT_FALSE(c.default_backend || c.scratch || c.lifecycle || c.shell || c.intake || c.tools || c.tool_exposure ||
               c.memory || c.logs || c.skills || c.conversations || c.merge);
  // Everything but the implicit backend is the default configuration.
  Config defaults = default_config();
  // Pins the count before clear(), so the comparison below sets aside exactly one implicit backend
  // and nothing else.
  ASSERT_EQ(defaults.backends.size(), 1u);
  defaults.backends.clear();
  EXPECT_TRUE(c == defaults);
}

TEST(ConfigDefaults, ImplicitBackendFollowsOllamaHost) {
  // The value is copied into a string before the loop, since setenv and unsetenv may invalidate
  // the pointer getenv returned. Afterwards `saved` serves only as a null test.
  const char* saved = std::getenv("OLLAMA_HOST");
  const std::string restore = saved ? saved : "";
  struct Row {
    const char* value;  // nullptr: unset
    std::string endpoint;
  };
  // The rows cover unset, empty, usable and malformed values. \" gpu:11434 \" keeps its blanks
  // because nothing is trimmed, while the byte 0xff can never occur in UTF-8 and so gives the
  // local address.
  for (const Row& row : {Row{nullptr, "http://127.0.0.1:11434"}, Row{"", "http://127.0.0.1:11434"},
                         Row{" gpu:11434 ", " gpu:11434 "}, Row{"\xff", "http://127.0.0.1:11434"}}) {
    if (row.value) setenv("OLLAMA_HOST", row.value, 1);
    else unsetenv("OLLAMA_HOST");
    const BackendConfig b = default_ollama_backend();
    EXPECT_EQ(b.endpoint, row.endpoint);
    EXPECT_EQ(b.name, "ollama");
    EXPECT_EQ(b.model, "llama3.1:8b");
    EXPECT_EQ(b.kind, BackendKind::Ollama);
    EXPECT_EQ(b.slots, 1u);
    EXPECT_EQ(b.tiers, (std::vector<Tier>{Tier::Fast, Tier::Standard, Tier::Complex, Tier::Review}));
    // default_config() reads the environment again, so it must yield the same backend while this
    // row's value is still in place.
    EXPECT_EQ(default_config().backends, std::vector<BackendConfig>{b});
  }
  // Telling null from empty matters here: a variable that was set to an empty string is set to
  // that again, and one that was absent is removed.
  if (saved) setenv("OLLAMA_HOST", restore.c_str(), 1);
  else unsetenv("OLLAMA_HOST");
}

TEST(ConfigReading, FullConfiguration) {
  const Config c = read_ok(full_config_text());
  // Every section is there, read from the file, on both paths alike.
  EXPECT_EQ(c.default_backend, "gpu-big");
  EXPECT_EQ(c.discovery.vllm_ports, (std::vector<std::uint16_t>{8000, 8001}));
  EXPECT_EQ(c.network.owned_suffixes, (std::vector<std::string>{".lan", ".corp.example"}));
  // Stops the test if a section is missing, because the lines below dereference these optionals
  // without a further check.
  ASSERT_TRUE(c.scratch && c.lifecycle && c.dgx && c.tui && c.shell && c.intake && c.smart_harness && c.context &&
              c.tools && c.initiative && c.tool_exposure && c.pricing && c.memory && c.logs && c.skills &&
              c.conversations && c.merge && c.crew && c.plan);
  EXPECT_EQ(c.lifecycle->clean, "cargo clean");
  EXPECT_EQ(c.dgx->active_endpoint, DgxEndpoint::Vllm);
  ASSERT_EQ(c.dgx->nodes.size(), 1u);
  EXPECT_EQ(c.dgx->nodes[0].ssh_user, "ops");
  EXPECT_EQ(c.dgx->formations.at(0).endpoint, DgxEndpoint::OllamaLb);
  EXPECT_EQ(c.tui->color, ColorScheme::Dark);
  EXPECT_EQ(c.tui->permissions.prompt_default, PermissionDecision::Deny);
  EXPECT_EQ(c.tui->keep_alive, "10m");
  EXPECT_EQ(c.shell->engine, ShellEngine::SafeSubset);
  ASSERT_TRUE(c.intake->adjudicator.has_value());
  EXPECT_EQ(c.intake->adjudicator->api_key_env, "JUDGE_KEY");
  EXPECT_EQ(c.smart_harness->frame_dir, std::filesystem::path("~/.sorv/frames"));
  EXPECT_EQ(c.smart_harness->adjudication.timeout_ms, 45000u);
  EXPECT_EQ(c.smart_harness->adjudication.nudge, default_adjudication().nudge);
  EXPECT_EQ(c.smart_harness->max_slice_bytes, 16384u);
  EXPECT_EQ(c.context->manager, ContextManagerKind::Progressive);
  EXPECT_EQ(c.context->api_surface.language_packs.at(0).symbols.at(0).pattern, "^pub fn (\\w+)");
  EXPECT_EQ(c.tools->output_cap_chars_per_token, 3u);
  EXPECT_EQ(c.initiative->families.at("qwen"), InitiativeLevel::Decisive);
  EXPECT_EQ(c.initiative->rounds, (InitiativeRounds{20, 3, 2, 1}));
  EXPECT_EQ(c.tool_exposure->profile, ExposureProfile::Auto);
  EXPECT_EQ(c.pricing->overrides.at("gpt-4o").output_usd_per_1k, 0.01);
  EXPECT_EQ(c.memory->context_tokens, 16000u);
  EXPECT_EQ(c.agents.path, "AGENTS.md");
  ASSERT_EQ(c.mcp_servers.size(), 2u);
  EXPECT_EQ(c.mcp_servers[1].request_timeout_secs, 30u);
  // The expected value is a SecretRef holding the name FILES_TOKEN, with its other two members
  // unset, and not a plain string.
  EXPECT_EQ(c.mcp_servers[0].env.at("FILES_TOKEN"), SecretValue(SecretRef{"FILES_TOKEN", std::nullopt, std::nullopt}));
  EXPECT_EQ(c.logs->max_size_mb, 512u);
  EXPECT_EQ(c.skills->search, std::vector<std::string>{"~/.sorv/skills"});
  ASSERT_EQ(c.model_tuning.size(), 1u);
  EXPECT_EQ(c.model_tuning[0].overflow_retry, OverflowRetry::ThinkingOff);
  EXPECT_EQ(c.conversations->max_per_workspace, 50u);
  EXPECT_EQ(c.merge->arrays, ArrayMerge::Append);
  // Named entries come out in ascending byte order of their names.
  ASSERT_EQ(c.permission_presets.size(), 2u);
  EXPECT_EQ(c.permission_presets.begin()->first, "docs");
  EXPECT_EQ(c.permission_presets.at("docs").fs_read, ScopeSpec(std::vector<std::string>{"docs", "README.md"}));
  EXPECT_EQ(c.modes.at("plan").preset, "review");
  EXPECT_EQ(c.profiles.at("careful").retry->max_retries, 2u);
  EXPECT_EQ(c.bundles.at("rust").families.at("qwen"), "careful");
  EXPECT_EQ(c.loadouts.at("nightly").settings->num_ctx, 200000u);
  EXPECT_EQ(c.crews.at("core").budgets->max_attempts, 3u);
  EXPECT_EQ(c.crew->clamp.max_calls, CallLimit(std::uint64_t{200}));
  EXPECT_EQ(c.plan->prune.add_gate, std::vector<std::string>{"cargo test"});
  ASSERT_EQ(c.providers.size(), 1u);
  EXPECT_EQ(c.providers[0].tiers, (std::vector<Tier>{Tier::Complex, Tier::Review}));
  ASSERT_EQ(c.backends.size(), 2u);
  EXPECT_EQ(c.backends[0].kind, BackendKind::OpenAi);
  EXPECT_EQ(c.backends[0].ram_gib, 80.0);
  EXPECT_EQ(c.backends[0].capability->responses->reasoning_effort,
            (std::vector<ReasoningEffort>{ReasoningEffort::Low, ReasoningEffort::Medium, ReasoningEffort::High}));
  EXPECT_EQ(c.backends[1].slots, 1u);
  EXPECT_EQ(c.backends[1].managed, ManagedMode::Shared);

  // Key by key, as the resolution hands them over, the same configuration.
  auto tree = toml::parse_value_tree(full_config_text());
  ASSERT_TRUE(tree.has_value());
  // Starts from a plain Config and not from default_config(), whose implicit backend has no place
  // in a comparison with a file read. Each entry then fills its own field, and the final equality
  // shows that keys the file leaves out have the same values either way.
  Config by_key;
  for (const auto& entry : *tree) {
    auto r = read_config_section_from_table(entry.key, entry.value, by_key);
    ASSERT_TRUE(r.has_value()) << entry.key << ": " << r.error().display();
  }
  EXPECT_TRUE(by_key == c);
}

TEST(ConfigReading, PresentKeysAreNeverDefaulted) {
  // An empty tier order stays empty; an empty section is present with its own defaults.
  const Config c = read_ok("default_tier_order = []\n[tools]\n[merge]\n");
  // The member starts with four tiers, so an empty result shows that the written [] replaced the
  // default.
  EXPECT_TRUE(c.default_tier_order.empty());
  // Comparing an optional with a plain value is true only if the optional is engaged, so this
  // checks both that the section is present and that it holds its defaults.
  EXPECT_EQ(c.tools, ToolsConfig{});
  EXPECT_EQ(c.merge, MergeConfig{});
  // Unknown keys, case included, are read past.
  const Config unknown = read_ok("colour = 1\nBackends = [{name = 'x'}]\n[tenacity]\ndefault = 'eager'\n");
  EXPECT_TRUE(unknown.backends.empty());
}

// Each row must fail on both paths with the same message and key path. A list entry adds no index
// to the path: slots = 0 in a backend gives backends, slots. A named map entry adds its name: a
// crew without a planner gives crews, core. A missing field adds nothing itself, and the place
// reported is the entry that lacks it.
TEST(ConfigReading, Failures) {
  struct Row {
    std::string doc;
    std::string message;
    std::vector<std::string> key_path;
    // The piece of `doc` the text error must point at: the value for a wrong type, the key for an
    // unknown field, the header or inline table for a missing field.
    std::string at;  // text path
  };
  const std::vector<Row> rows = {
      {"backends = {name = 'x'}", "invalid type: map, expected a sequence", {"backends"}, "{name = 'x'}"},
      {"[[backends]]\nname = 'a'\nslots = 0\n",
       "invalid value: integer `0`, expected a nonzero usize",
       {"backends", "slots"},
       "0"},
      {"default_backend = 5", "invalid type: integer `5`, expected a string", {"default_backend"}, "5"},
      {"providers = [{name = 'p'}]", "missing field `command`", {"providers"}, "{name = 'p'}"},
      {"default_tier_order = ['fast']",
       "unknown variant `fast`, expected one of `FAST`, `STANDARD`, `COMPLEX`, `REVIEW`",
       {"default_tier_order"},
       "'fast'"},
      {"network = {owned_suffix = []}",
       "unknown field `owned_suffix`, expected `owned_suffixes`",
       {"network"},
       "owned_suffix"},
      {"scratch = 'tmp'", "invalid type: string \"tmp\", expected struct ScratchConfig", {"scratch"}, "'tmp'"},
      {"[memory]\nwindow = -1\n", "invalid value: integer `-1`, expected usize", {"memory", "window"}, "-1"},
      {"tui = 'dark'", "invalid type: string \"dark\", expected struct TuiConfig", {"tui"}, "'dark'"},
      {"[tui]\ncolor = 'purple'\n",
       "unknown variant `purple`, expected one of `auto`, `always`, `never`, `minimal`, `inverted`, `dark`, "
       "`light`, `mono`",
       {"tui", "color"},
       "'purple'"},
      // Of two faults the one under the key that sorts first is reported.
      {"tools = 1\nmemory = 2\n", "invalid type: integer `2`, expected struct MemoryConfig", {"memory"}, "2"},
      {"[tui]\ncolor = 'purple'\n[dgx]\nactive_endpoint = 'VLLM'\n",
       "unknown variant `VLLM`, expected one of `ollama`, `ollama_lb`, `in_cluster`, `vllm`",
       {"dgx", "active_endpoint"},
       "'VLLM'"},
      {"crews = []", "invalid type: sequence, expected a map", {"crews"}, "[]"},
      {"[crews.core]\nnavigator = 'n'\n", "missing field `planner`", {"crews", "core"}, "[crews.core]"},
      {"mcp_servers = [{name = 'a', requestTimeoutSecs = 1, request_timeout_secs = 2}]",
       "duplicate field `request_timeout_secs`",
       {"mcp_servers"},
       "{name = 'a', requestTimeoutSecs = 1, request_timeout_secs = 2}"},
      {"[[model_tuning]]\nnum_ctx = 1\n", "missing field `model`", {"model_tuning"}, "[[model_tuning]]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    Read r = read_both(row.doc);
    // error() may be called only on a result that holds no value, so these two checks have to stop
    // the test before the comparisons.
    ASSERT_FALSE(r.table.has_value());
    ASSERT_FALSE(r.text.has_value());
    EXPECT_EQ(r.table.error().message, row.message);
    EXPECT_EQ(r.text.error().message, row.message);
    EXPECT_EQ(r.table.error().key_path, row.key_path);
    EXPECT_EQ(r.text.error().key_path, row.key_path);
    EXPECT_EQ(pointed(r.text.error(), row.doc), row.at);
  }
}

TEST(ConfigReading, BackendKeysAreNeverQuoted) {
  // The api_key_* values of a backend name where a key lives; an error shows
  // their kind, and the text path's display masks the source line's value.
  for (const std::string doc :
       {"[[backends]]\nname = 'a'\napi_key_env = 31337\n", "[[backends]]\nname = 'a'\napi_key_file = ['/run/31337']\n",
        "backends = [{name = 'a', api_key_file = {path = '/run/31337'}}]\n"}) {
    // Names the document in a failure message, as the same checks run for each one.
    SCOPED_TRACE(doc);
    Read r = read_both(doc);
    ASSERT_FALSE(r.table.has_value());
    ASSERT_FALSE(r.text.has_value());
    // The number 31337 is part of every offending value, so finding it anywhere in the displayed
    // text means the value leaked into the error.
    EXPECT_EQ(r.table.error().display().find("31337"), std::string::npos) << r.table.error().display();
    EXPECT_EQ(r.text.error().display().find("31337"), std::string::npos) << r.text.error().display();
    // Just the first path element is compared, since the documents fail under different keys.
    EXPECT_EQ(r.table.error().key_path.front(), "backends");
  }
  Read r = read_both("[[backends]]\napi_key_env = 31337\n");
  ASSERT_FALSE(r.table.has_value());
  // The kind stands alone here, whereas default_backend = 5 in the failure rows reads integer `5`,
  // with the value in backticks.
  EXPECT_EQ(r.table.error().message, "invalid type: integer, expected a string");
  EXPECT_EQ(r.table.error().key_path, (std::vector<std::string>{"backends", "api_key_env"}));
  // Other keys of the entry are quoted as usual.
  Read host = read_both("[[backends]]\nhost = 31337\n");
  ASSERT_FALSE(host.table.has_value());
  EXPECT_EQ(host.table.error().message, "invalid type: integer `31337`, expected a string");
}

// One Config passes through three calls: a known key fills its section, an unknown key succeeds
// without effect on the result, and a bad value fails with the section key leading the path.
TEST(ConfigReading, SectionByKey) {
  auto tree = toml::parse_value_tree("memory = {window = 3}\ncolour = {x = 1}\ntools = {max_output_tokens = -1}\n");
  ASSERT_TRUE(tree.has_value());
  Config c;
  ASSERT_TRUE(read_config_section_from_table("memory", *tree->find("memory"), c).has_value());
  EXPECT_EQ(c.memory->window, 3u);
  ASSERT_TRUE(read_config_section_from_table("colour", *tree->find("colour"), c).has_value());
  auto bad = read_config_section_from_table("tools", *tree->find("tools"), c);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().key_path, (std::vector<std::string>{"tools", "max_output_tokens"}));
  // The path is joined with dots and no line or column follows, because this path has no source
  // text to refer to.
  EXPECT_EQ(bad.error().display(), "invalid value: integer `-1`, expected usize\nin `tools.max_output_tokens`\n");
}

// Positions follow the order of the schema's field list, so moving a field there changes what an
// array means. The three values given land in backends, default_backend and discovery, and the
// fields after them keep their defaults.
TEST(ConfigReading, ArrayForm) {
  // A whole configuration handed over as an array: by position.
  auto tree = toml::parse_value_tree("v = [[], 'main', {hosts = []}]\n");
  ASSERT_TRUE(tree.has_value());
  auto c = read_config_from_table(*tree->find("v"));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->default_backend, "main");
  EXPECT_TRUE(c->discovery.hosts.empty());
  // The table in the third slot sets hosts alone, so the other discovery keys still come from
  // default_discovery().
  EXPECT_EQ(c->discovery.ollama_ports, default_discovery().ollama_ports);
  EXPECT_EQ(c->agents, AgentsConfig{});

  // All 34 by position reads; one more is refused on the table path.
  const std::string all =
      "[], 'm', {}, {}, [], {}, [], {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, [], {}, {}, [], {}, {}, {}, "
      "{}, {}, {}, {}, {}, {}, {}";
  // `v` holds one value per field, [] for lists and {} for sections and maps; `w` appends a 1 to
  // the same values, making 35.
  auto full = toml::parse_value_tree("v = [" + all + "]\nw = [" + all + ", 1]\n");
  ASSERT_TRUE(full.has_value());
  auto read = read_config_from_table(*full->find("v"));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // The seventh slot is default_tier_order, where [] displaces the four default tiers.
  EXPECT_TRUE(read->default_tier_order.empty());
  // `plan` is the last field, so its presence shows that reading went as far as slot 34 and that
  // {} counts as a present section.
  EXPECT_TRUE(read->plan.has_value());
  auto surplus = read_config_from_table(*full->find("w"));
  ASSERT_FALSE(surplus.has_value());
  EXPECT_EQ(surplus.error().message, "invalid length 35, expected fewer elements in array");
}

}  // namespace
}  // namespace sorv::config
