/*
 * Reads whole documents into a Config and checks the defaults, the implicit Ollama backend and the
 * reporting of errors. read_both parses a document once for each path and reads both forms;
 * read_ok builds on it and demands two successful, equal results, while the failure tests look at
 * the two errors. Reading a single section and reading a configuration in array form are checked
 * on the table path alone. One test changes the OLLAMA_HOST variable of the process and puts it
 * back before it ends.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/test_support.hpp"
#include "toml/toml.hpp"

namespace sorv::config {
namespace {

using testing::pointed;

// The whole document read on each path; both must agree.
struct Read {
  Result<Config> table;
  Result<Config> text;
};

// The text path is also given the source, from which its errors can show the line they point at.
// When either parse fails, both members hold an error, so a caller can inspect them in the usual
// way.
Read read_both(std::string_view doc) {
  auto tree = toml::parse_value_tree(doc);
  auto parsed = toml::parse(doc);
  EXPECT_TRUE(tree.has_value() && parsed.has_value()) << doc;
  if (!tree || !parsed) return {std::unexpected(make_config_error("bad")), std::unexpected(make_config_error("bad"))};
  return {read_config_from_table(*tree), deserialize_config(*parsed, doc)};
}

// After a failure this returns an empty Config, so the caller's checks still run and report
// without touching a missing value. On success either result would do, as the two were just
// compared.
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
  // These sections stay unset when their key is absent, so code that uses them can tell "not
  // given" from "given with defaults". The settings checked above are filled in instead.
  EXPECT_FALSE(c.default_backend || c.scratch || c.lifecycle || c.shell || c.intake || c.tools || c.tool_exposure ||
               c.memory || c.logs || c.skills || c.conversations || c.merge);
  // Everything but the implicit backend is the default configuration.
  Config defaults = default_config();
  ASSERT_EQ(defaults.backends.size(), 1u);
  defaults.backends.clear();
  EXPECT_TRUE(c == defaults);
}

TEST(ConfigDefaults, ImplicitBackendFollowsOllamaHost) {
  const char* saved = std::getenv("OLLAMA_HOST");
  // The value is copied because setenv and unsetenv may invalidate the pointer from getenv;
  // afterwards `saved` serves only to tell whether the variable was set.
  const std::string restore = saved ? saved : "";
  struct Row {
    const char* value;  // nullptr: unset
    std::string endpoint;
  };
  // An unset variable, an empty one and one that is not UTF-8 (the lone byte 0xff) give the local
  // default endpoint. Any other value is taken as it stands: the spaces around " gpu:11434 " are
  // kept and no scheme is added.
  for (const Row& row : {Row{nullptr, "http://127.0.0.1:11434"}, Row{"", "http://127.0.0.1:11434"},
                         Row{" gpu:11434 ", " gpu:11434 "}, Row{"\xff", "http://127.0.0.1:11434"}}) {
    if (row.value) setenv("OLLAMA_HOST", row.value, 1);
    else unsetenv("OLLAMA_HOST");
    // The variable is consulted at each call, so the backend must be built after the change above;
    // default_config below follows the same value.
    const BackendConfig b = default_ollama_backend();
    EXPECT_EQ(b.endpoint, row.endpoint);
    EXPECT_EQ(b.name, "ollama");
    EXPECT_EQ(b.model, "llama3.1:8b");
    EXPECT_EQ(b.kind, BackendKind::Ollama);
    EXPECT_EQ(b.slots, 1u);
    EXPECT_EQ(b.tiers, (std::vector<Tier>{Tier::Fast, Tier::Standard, Tier::Complex, Tier::Review}));
    EXPECT_EQ(default_config().backends, std::vector<BackendConfig>{b});
  }
  // The loop uses EXPECT checks only, which carry on after a failure, so this restore is still
  // reached and later tests see the original environment.
  if (saved) setenv("OLLAMA_HOST", restore.c_str(), 1);
  else unsetenv("OLLAMA_HOST");
}

TEST(ConfigReading, PresentKeysAreNeverDefaulted) {
  // An empty tier order stays empty; an empty section is present with its own defaults.
  const Config c = read_ok("default_tier_order = []\n[tools]\n[merge]\n");
  EXPECT_TRUE(c.default_tier_order.empty());
  // An unset optional never equals a value, so this also shows that the bare [tools] header made
  // the section present.
  EXPECT_EQ(c.tools, ToolsConfig{});
  EXPECT_EQ(c.merge, MergeConfig{});
  // Unknown keys, case included, are read past.
  const Config unknown = read_ok("colour = 1\nBackends = [{name = 'x'}]\n[tenacity]\ndefault = 'eager'\n");
  EXPECT_TRUE(unknown.backends.empty());
}

TEST(ConfigReading, Failures) {
  struct Row {
    std::string doc;
    std::string message;
    std::vector<std::string> key_path;
    std::string at;  // text path
  };
  // Each message and key path holds for both paths. Key paths carry no array index: the bad
  // `slots` of the first backend is at {"backends", "slots"}. A missing field has no place of its
  // own, so the error points at the whole table that lacks it and the path stops at `providers`.
  const std::vector<Row> rows = {
      {"backends = {name = 'x'}", "invalid type: map, expected a sequence", {"backends"}, "{name = 'x'}"},
      {"[[backends]]\nname = 'a'\nslots = 0\n", "invalid value: integer `0`, expected a nonzero usize",
       {"backends", "slots"}, "0"},
      {"default_backend = 5", "invalid type: integer `5`, expected a string", {"default_backend"}, "5"},
      {"providers = [{name = 'p'}]", "missing field `command`", {"providers"}, "{name = 'p'}"},
      {"default_tier_order = ['fast']",
       "unknown variant `fast`, expected one of `FAST`, `STANDARD`, `COMPLEX`, `REVIEW`", {"default_tier_order"},
       "'fast'"},
      {"network = {owned_suffix = []}", "unknown field `owned_suffix`, expected `owned_suffixes`", {"network"},
       "owned_suffix"},
      {"scratch = 'tmp'", "invalid type: string \"tmp\", expected struct ScratchConfig", {"scratch"}, "'tmp'"},
      {"[memory]\nwindow = -1\n", "invalid value: integer `-1`, expected usize", {"memory", "window"}, "-1"},
      // Of two faults the one under the key that sorts first is reported.
      {"tools = 1\nmemory = 2\n", "invalid type: integer `2`, expected struct MemoryConfig", {"memory"}, "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    Read r = read_both(row.doc);
    // Both results must be failures before error() is called on them; a failed ASSERT here ends
    // the whole test, leaving the later rows unrun.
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
  for (const std::string doc : {"[[backends]]\nname = 'a'\napi_key_env = 31337\n",
                                "[[backends]]\nname = 'a'\napi_key_file = ['/run/31337']\n",
                                "backends = [{name = 'a', api_key_file = {path = '/run/31337'}}]\n"}) {
    // Each document gives a key setting the wrong type (integer, array, table) so that the read
    // fails, and each value contains 31337, so finding those digits in the display would mean the
    // value was quoted.
    SCOPED_TRACE(doc);
    Read r = read_both(doc);
    ASSERT_FALSE(r.table.has_value());
    ASSERT_FALSE(r.text.has_value());
    EXPECT_EQ(r.table.error().display().find("31337"), std::string::npos) << r.table.error().display();
    EXPECT_EQ(r.text.error().display().find("31337"), std::string::npos) << r.text.error().display();
    EXPECT_EQ(r.table.error().key_path.front(), "backends");
  }
  Read r = read_both("[[backends]]\napi_key_env = 31337\n");
  ASSERT_FALSE(r.table.has_value());
  // The backticked value that follows the kind for other keys is left out; the `host` case below
  // has the full form.
  EXPECT_EQ(r.table.error().message, "invalid type: integer, expected a string");
  EXPECT_EQ(r.table.error().key_path, (std::vector<std::string>{"backends", "api_key_env"}));
  // Other keys of the entry are quoted as usual.
  Read host = read_both("[[backends]]\nhost = 31337\n");
  ASSERT_FALSE(host.table.has_value());
  EXPECT_EQ(host.table.error().message, "invalid type: integer `31337`, expected a string");
}

TEST(ConfigReading, SectionByKey) {
  auto tree = toml::parse_value_tree("memory = {window = 3}\ncolour = {x = 1}\ntools = {max_output_tokens = -1}\n");
  ASSERT_TRUE(tree.has_value());
  // One Config takes all the sections: each call fills the member that belongs to its key and
  // leaves the others as they were.
  Config c;
  ASSERT_TRUE(read_config_section_from_table("memory", *tree->find("memory"), c).has_value());
  EXPECT_EQ(c.memory->window, 3u);
  // A key that names no section succeeds, in line with the whole-document read, which passes over
  // unknown keys.
  ASSERT_TRUE(read_config_section_from_table("colour", *tree->find("colour"), c).has_value());
  auto bad = read_config_section_from_table("tools", *tree->find("tools"), c);
  ASSERT_FALSE(bad.has_value());
  // The call received only the section's value, yet the path begins with the section's key, so the
  // error reads the same as one from a whole document.
  EXPECT_EQ(bad.error().key_path, (std::vector<std::string>{"tools", "max_output_tokens"}));
  EXPECT_EQ(bad.error().display(), "invalid value: integer `-1`, expected usize\nin `tools.max_output_tokens`\n");
}

TEST(ConfigReading, ArrayForm) {
  // A whole configuration handed over as an array: by position.
  auto tree = toml::parse_value_tree("v = [[], 'main', {hosts = []}]\n");
  ASSERT_TRUE(tree.has_value());
  auto c = read_config_from_table(*tree->find("v"));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // The second element lands in default_backend and the third in discovery. Fields beyond the end
  // of the array take their defaults, as agents shows, and so do keys left out of the discovery
  // table: `hosts` stays empty as given while `ollama_ports` is filled in.
  EXPECT_EQ(c->default_backend, "main");
  EXPECT_TRUE(c->discovery.hosts.empty());
  EXPECT_EQ(c->discovery.ollama_ports, default_discovery().ollama_ports);
  EXPECT_EQ(c->agents, AgentsConfig{});
}

}  // namespace
}  // namespace sorv::config
