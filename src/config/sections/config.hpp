// The whole configuration: one field per top-level key, 34 in all, in the
// declaration order that the array form, the key list and the writer share.
//
// Both paths read it with the same keys, defaults and texts:
// read_config_from_table over a merged value tree (the resolution's layers),
// deserialize_config over one parsed document (a single file). A key left out
// takes the value default_config() holds for it, except `backends`, which
// reads as an empty list: adding the implicit backend is the resolution's
// decision, not the reader's.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine/engine.hpp"
#include "config/engine/error.hpp"
#include "config/sections/backend.hpp"
#include "config/sections/context.hpp"
#include "config/sections/crew.hpp"
#include "config/sections/loadout.hpp"
#include "config/sections/mcp.hpp"
#include "config/sections/profile.hpp"
#include "config/sections/sections.hpp"
#include "config/sections/tui.hpp"
#include "toml/document.hpp"
#include "toml/value.hpp"

namespace sorv::config {

struct Config {
  std::vector<BackendConfig> backends;
  std::optional<std::string> default_backend;
  Discovery discovery;
  NetworkConfig network;
  std::vector<ProviderConfig> providers;
  std::optional<ScratchConfig> scratch;
  std::vector<Tier> default_tier_order = {Tier::Fast, Tier::Standard, Tier::Complex, Tier::Review};
  std::optional<PhaseCommands> lifecycle;
  std::optional<DgxConfig> dgx;
  std::optional<TuiConfig> tui;
  std::optional<ShellConfig> shell;
  std::optional<IntakeConfig> intake;
  std::optional<SmartHarnessConfig> smart_harness;
  std::optional<ContextConfig> context;
  std::optional<ToolsConfig> tools;
  std::optional<InitiativeConfig> initiative;
  std::optional<ToolExposureConfig> tool_exposure;
  std::optional<PricingConfig> pricing;
  std::optional<MemoryConfig> memory;
  AgentsConfig agents;
  std::vector<McpServerEntry> mcp_servers;
  std::optional<LogConfig> logs;
  std::optional<SkillsConfig> skills;
  std::vector<ModelTuning> model_tuning;
  std::optional<ConversationsConfig> conversations;
  std::optional<MergeConfig> merge;
  std::map<std::string, NamedPermissionPreset> permission_presets;
  std::map<std::string, ModeConfig> modes;
  std::map<std::string, ProfileConfig> profiles;
  std::map<std::string, BundleConfig> bundles;
  std::map<std::string, Loadout> loadouts;
  std::map<std::string, Crew> crews;
  std::optional<CrewPolicyConfig> crew;
  std::optional<PlanConfig> plan;

  friend bool operator==(const Config&, const Config&) = default;
};

template <>
struct Schema<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array fields = {
      field<&Config::backends, List<Struct<BackendConfig>>>("backends"),
      field<&Config::default_backend, Text>("default_backend"),
      field<&Config::discovery, Struct<Discovery>>("discovery"),
      field<&Config::network, Struct<NetworkConfig>>("network"),
      field<&Config::providers, List<Struct<ProviderConfig>>>("providers"),
      field<&Config::scratch, Struct<ScratchConfig>>("scratch"),
      field<&Config::default_tier_order, TierList>("default_tier_order"),
      field<&Config::lifecycle, Struct<PhaseCommands>>("lifecycle"),
      field<&Config::dgx, Struct<DgxConfig>>("dgx"),
      field<&Config::tui, Struct<TuiConfig>>("tui"),
      field<&Config::shell, Struct<ShellConfig>>("shell"),
      field<&Config::intake, Struct<IntakeConfig>>("intake"),
      field<&Config::smart_harness, Struct<SmartHarnessConfig>>("smart_harness"),
      field<&Config::context, Struct<ContextConfig>>("context"),
      field<&Config::tools, Struct<ToolsConfig>>("tools"),
      field<&Config::initiative, Struct<InitiativeConfig>>("initiative"),
      field<&Config::tool_exposure, Struct<ToolExposureConfig>>("tool_exposure"),
      field<&Config::pricing, Struct<PricingConfig>>("pricing"),
      field<&Config::memory, Struct<MemoryConfig>>("memory"),
      field<&Config::agents, Struct<AgentsConfig>>("agents"),
      field<&Config::mcp_servers, List<Struct<McpServerEntry>>>("mcp_servers").omit_default(),
      field<&Config::logs, Struct<LogConfig>>("logs"),
      field<&Config::skills, Struct<SkillsConfig>>("skills"),
      field<&Config::model_tuning, List<Struct<ModelTuning>>>("model_tuning").omit_default(),
      field<&Config::conversations, Struct<ConversationsConfig>>("conversations"),
      field<&Config::merge, Struct<MergeConfig>>("merge"),
      field<&Config::permission_presets, Map<Struct<NamedPermissionPreset>>>("permission_presets").omit_default(),
      field<&Config::modes, Map<Struct<ModeConfig>>>("modes").omit_default(),
      field<&Config::profiles, Map<Struct<ProfileConfig>>>("profiles").omit_default(),
      field<&Config::bundles, Map<Struct<BundleConfig>>>("bundles").omit_default(),
      field<&Config::loadouts, Map<Struct<Loadout>>>("loadouts").omit_default(),
      field<&Config::crews, Map<Struct<Crew>>>("crews").omit_default(),
      field<&Config::crew, Struct<CrewPolicyConfig>>("crew"),
      field<&Config::plan, Struct<PlanConfig>>("plan"),
  };
};

// The implicit backend: "ollama" at $OLLAMA_HOST (when set, valid UTF-8 and
// not empty, taken as it stands) or http://127.0.0.1:11434, model
// "llama3.1:8b", kind ollama, all four tiers, one slot. Reads the environment
// on every call.
BackendConfig default_ollama_backend();

// The default configuration: the implicit backend, the four tiers, the
// discovery defaults, agents enabled, every list and map empty and every
// optional section unset.
Config default_config();

// One top-level key of a merged tree read into `config`; an unknown key is
// read past. A failure has `key` at the front of its key path.
Result<void> read_config_section_from_table(std::string_view key, const toml::Value& value, Config& config);

// The whole configuration from a merged value tree (its root table).
Result<Config> read_config_from_table(const toml::Table& root);
Result<Config> read_config_from_table(const toml::Value& root);

// The whole configuration from a parsed document; errors carry their span
// and, given the document's text, display with line and column.
Result<Config> deserialize_config(const toml::Document& document);
Result<Config> deserialize_config(const toml::Document& document, std::string_view source);

}  // namespace sorv::config
