// The top-level sections of the configuration that hold the entry types of
// their own headers or none: how layers merge, the agents switch, the owned
// network suffixes, server discovery, the initiative levels, the DGX node in
// use, the scratch, conversation, log and lifecycle settings, the smart
// harness, price overrides, plan pruning, tool exposure, the crew clamp, and
// the shell, intake, tools, memory and skills sections. Each is one declaration; read it with the engine's entry points
// (read_from_table<Struct<Discovery>>, deserialize<Struct<MemoryConfig>>).
//
// A member's initialiser is the value an absent key takes inside a present
// section; a section left out altogether is the business of Config.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/session_budgets.hpp"
#include "config/engine/engine.hpp"
#include "config/engine/keys.hpp"
#include "config/engine/variants.hpp"
#include "config/sections/backend.hpp"
#include "config/sections/crew.hpp"
#include "config/sections/dgx.hpp"
#include "config/sections/initiative.hpp"
#include "config/sections/tuning.hpp"

namespace sorv::config {

// --- merge, agents, network, discovery -------------------------------------------

// Whether the arrays of an overlay layer replace those below it or extend them.
enum class ArrayMerge : std::uint8_t { Replace, Append };
template <>
struct EnumSpellings<ArrayMerge> {
  static constexpr std::string_view names[] = {"replace", "append"};
};

struct MergeConfig {
  ArrayMerge arrays = ArrayMerge::Replace;

  friend bool operator==(const MergeConfig&, const MergeConfig&) = default;
};

template <>
struct Schema<MergeConfig> {
  static constexpr std::string_view name = "MergeConfig";
  static constexpr std::array fields = {
      field<&MergeConfig::arrays, Enum<ArrayMerge>>("arrays"),
  };
};

struct AgentsConfig {
  bool enabled = true;
  std::optional<std::string> path;

  friend bool operator==(const AgentsConfig&, const AgentsConfig&) = default;
};

template <>
struct Schema<AgentsConfig> {
  static constexpr std::string_view name = "AgentsConfig";
  static constexpr std::array fields = {
      field<&AgentsConfig::enabled, Boolean>("enabled"),
      field<&AgentsConfig::path, Text>("path"),
  };
};

// Host suffixes this deployment owns. Unknown keys are refused: a misspelt
// key would otherwise leave a private host looking public.
struct NetworkConfig {
  std::vector<std::string> owned_suffixes;

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

template <>
struct Schema<NetworkConfig> {
  static constexpr std::string_view name = "NetworkConfig";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&NetworkConfig::owned_suffixes, List<Text>>("owned_suffixes").omit_default(),
  };
};

// The hosts and ports that server discovery probes. Each key falls back to
// default_discovery() on its own; an empty list given stays empty.
struct Discovery {
  std::vector<std::string> hosts = {"localhost"};
  std::vector<std::uint16_t> ollama_ports = {11434};
  std::vector<std::uint16_t> vllm_ports = {8000, 8080, 8001, 8002, 8003};

  friend bool operator==(const Discovery&, const Discovery&) = default;
};

template <>
struct Schema<Discovery> {
  static constexpr std::string_view name = "Discovery";
  static constexpr std::array fields = {
      field<&Discovery::hosts, List<Text>>("hosts"),
      field<&Discovery::ollama_ports, List<U16>>("ollama_ports"),
      field<&Discovery::vllm_ports, List<U16>>("vllm_ports"),
  };
};

// hosts ["localhost"], Ollama ports [11434], vLLM ports [8000, 8080, 8001,
// 8002, 8003] in that order.
Discovery default_discovery();

// --- initiative, DGX -------------------------------------------------------------------

// How persistent a run is, by default and per model family, and the round
// counts of each level. A missing count inside `rounds` or `no_progress`
// takes the same default as a missing table.
struct InitiativeConfig {
  std::optional<InitiativeLevel> default_level;
  std::map<std::string, InitiativeLevel> families;
  InitiativeRounds rounds;
  NoProgressRounds no_progress;

  friend bool operator==(const InitiativeConfig&, const InitiativeConfig&) = default;
};

template <>
struct Schema<InitiativeConfig> {
  static constexpr std::string_view name = "InitiativeConfig";
  static constexpr std::array fields = {
      field<&InitiativeConfig::default_level, Enum<InitiativeLevel>>("default"),
      field<&InitiativeConfig::families, Map<Enum<InitiativeLevel>>>("families"),
      field<&InitiativeConfig::rounds, Struct<InitiativeRounds>>("rounds"),
      field<&InitiativeConfig::no_progress, Struct<NoProgressRounds>>("no_progress"),
  };
};

// The active DGX node, endpoint and model, and the known nodes and
// formations. `active_node` need not name one of `nodes`.
struct DgxConfig {
  std::optional<std::string> active_node;
  DgxEndpoint active_endpoint = DgxEndpoint::Ollama;
  std::optional<std::string> active_model;
  std::vector<DgxNode> nodes;
  std::vector<DgxFormation> formations;

  friend bool operator==(const DgxConfig&, const DgxConfig&) = default;
};

template <>
struct Schema<DgxConfig> {
  static constexpr std::string_view name = "DgxConfig";
  static constexpr std::array fields = {
      field<&DgxConfig::active_node, Text>("active_node"),
      field<&DgxConfig::active_endpoint, Enum<DgxEndpoint>>("active_endpoint"),
      field<&DgxConfig::active_model, Text>("active_model"),
      field<&DgxConfig::nodes, List<Struct<DgxNode>>>("nodes").omit_default(),
      field<&DgxConfig::formations, List<Struct<DgxFormation>>>("formations").omit_default(),
  };
};

// --- scratch, conversations, logs, lifecycle -------------------------------------------

// Unknown keys are refused.
struct ScratchConfig {
  std::optional<std::string> dir;
  std::optional<std::string> build_dir;

  friend bool operator==(const ScratchConfig&, const ScratchConfig&) = default;
};

template <>
struct Schema<ScratchConfig> {
  static constexpr std::string_view name = "ScratchConfig";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&ScratchConfig::dir, Text>("dir"),
      field<&ScratchConfig::build_dir, Text>("build_dir"),
  };
};

struct ConversationsConfig {
  std::size_t max_per_workspace = 100;
  bool resume = false;

  friend bool operator==(const ConversationsConfig&, const ConversationsConfig&) = default;
};

template <>
struct Schema<ConversationsConfig> {
  static constexpr std::string_view name = "ConversationsConfig";
  static constexpr std::array fields = {
      field<&ConversationsConfig::max_per_workspace, Usize>("max_per_workspace"),
      field<&ConversationsConfig::resume, Boolean>("resume"),
  };
};

struct LogConfig {
  std::size_t max_sessions = 7;
  std::uint64_t max_size_mb = 0;
  std::uint64_t max_age_days = 0;
  std::size_t keep_rotated = 3;

  friend bool operator==(const LogConfig&, const LogConfig&) = default;
};

template <>
struct Schema<LogConfig> {
  static constexpr std::string_view name = "LogConfig";
  static constexpr std::array fields = {
      field<&LogConfig::max_sessions, Usize>("max_sessions"),
      field<&LogConfig::max_size_mb, U64>("max_size_mb"),
      field<&LogConfig::max_age_days, U64>("max_age_days"),
      field<&LogConfig::keep_rotated, Usize>("keep_rotated"),
  };
};

// The command of each project phase, as written (never parsed here). Unknown
// keys are refused.
struct PhaseCommands {
  std::optional<std::string> setup;
  std::optional<std::string> format;
  std::optional<std::string> lint;
  std::optional<std::string> test;
  std::optional<std::string> check;
  std::optional<std::string> clean;

  friend bool operator==(const PhaseCommands&, const PhaseCommands&) = default;
};

template <>
struct Schema<PhaseCommands> {
  static constexpr std::string_view name = "PhaseCommands";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&PhaseCommands::setup, Text>("setup"), field<&PhaseCommands::format, Text>("format"),
      field<&PhaseCommands::lint, Text>("lint"),   field<&PhaseCommands::test, Text>("test"),
      field<&PhaseCommands::check, Text>("check"), field<&PhaseCommands::clean, Text>("clean"),
  };
};

// --- smart harness, pricing, plan ---------------------------------------------------

// The smart harness: where it keeps frames, which model serves it, how it
// adjudicates, and the journal limits of its sessions (the same names as the
// session configuration's, and its defaults). Unknown keys are refused.
struct SmartHarnessConfig {
  bool enabled = false;
  std::optional<std::filesystem::path> frame_dir;
  std::optional<BackendRef> backend;
  std::optional<std::string> device;
  std::optional<std::string> model;
  std::optional<std::filesystem::path> model_path;
  AdjudicationSettings adjudication = default_adjudication();
  std::size_t max_catalog_entries = base::kDefaultSessionBudgets.max_catalog_entries;
  std::size_t max_fetched_bytes = base::kDefaultSessionBudgets.max_fetched_bytes;
  std::size_t max_dereferences = base::kDefaultSessionBudgets.max_dereferences;
  std::size_t max_navigation_calls = base::kDefaultSessionBudgets.max_navigation_calls;
  std::size_t max_retries = base::kDefaultSessionBudgets.max_retries;
  std::uint64_t max_elapsed_ms = base::kDefaultSessionBudgets.max_elapsed_ms;
  std::size_t max_history_nodes = base::kDefaultSessionBudgets.max_history_nodes;
  std::size_t max_record_bytes = base::kDefaultSessionBudgets.max_record_bytes;
  std::size_t max_slice_bytes = base::kDefaultSessionBudgets.max_slice_bytes;

  friend bool operator==(const SmartHarnessConfig&, const SmartHarnessConfig&) = default;
};

template <>
struct Schema<SmartHarnessConfig> {
  using T = SmartHarnessConfig;
  static constexpr std::string_view name = "SmartHarnessConfig";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&T::enabled, Boolean>("enabled"),
      field<&T::frame_dir, PathValue>("frame_dir"),
      field<&T::backend, Struct<BackendRef>>("backend"),
      field<&T::device, Text>("device"),
      field<&T::model, Text>("model"),
      field<&T::model_path, PathValue>("model_path"),
      field<&T::adjudication, Struct<AdjudicationSettings>>("adjudication"),
      field<&T::max_catalog_entries, Usize>("max_catalog_entries"),
      field<&T::max_fetched_bytes, Usize>("max_fetched_bytes"),
      field<&T::max_dereferences, Usize>("max_dereferences"),
      field<&T::max_navigation_calls, Usize>("max_navigation_calls"),
      field<&T::max_retries, Usize>("max_retries"),
      field<&T::max_elapsed_ms, U64>("max_elapsed_ms"),
      field<&T::max_history_nodes, Usize>("max_history_nodes"),
      field<&T::max_record_bytes, Usize>("max_record_bytes"),
      field<&T::max_slice_bytes, Usize>("max_slice_bytes"),
  };
};

// Price overrides by model name, kept in ascending byte order of the names so
// that a written configuration comes out the same every time.
struct PricingConfig {
  std::map<std::string, ModelRate> overrides;

  friend bool operator==(const PricingConfig&, const PricingConfig&) = default;
};

template <>
struct Schema<PricingConfig> {
  static constexpr std::string_view name = "PricingConfig";
  static constexpr std::array fields = {
      field<&PricingConfig::overrides, Map<Struct<ModelRate>>>("overrides").omit_default(),
  };
};

struct PlanConfig {
  PlanPruneConfig prune;

  friend bool operator==(const PlanConfig&, const PlanConfig&) = default;
};

template <>
struct Schema<PlanConfig> {
  static constexpr std::string_view name = "PlanConfig";
  static constexpr std::array fields = {
      field<&PlanConfig::prune, Struct<PlanPruneConfig>>("prune"),
  };
};

// --- tool exposure, crew policy ----------------------------------------------------

struct ToolExposureConfig {
  ExposureProfile profile = ExposureProfile::Full;
  std::uint16_t schema_budget_pct = 15;  // not capped at 100
  std::size_t max_initial_tools = 0;
  bool supports_dynamic_catalog = true;

  friend bool operator==(const ToolExposureConfig&, const ToolExposureConfig&) = default;
};

template <>
struct Schema<ToolExposureConfig> {
  static constexpr std::string_view name = "ToolExposureConfig";
  static constexpr std::array fields = {
      field<&ToolExposureConfig::profile, Enum<ExposureProfile>>("profile"),
      field<&ToolExposureConfig::schema_budget_pct, U16>("schema_budget_pct"),
      field<&ToolExposureConfig::max_initial_tools, Usize>("max_initial_tools"),
      field<&ToolExposureConfig::supports_dynamic_catalog, Boolean>("supports_dynamic_catalog"),
  };
};

// The [crew] section: the caveats every crew is clamped to. Without `clamp`
// nothing is restricted.
struct CrewPolicyConfig {
  Caveats clamp;

  friend bool operator==(const CrewPolicyConfig&, const CrewPolicyConfig&) = default;
};

template <>
struct Schema<CrewPolicyConfig> {
  static constexpr std::string_view name = "CrewPolicyConfig";
  static constexpr std::array fields = {
      field<&CrewPolicyConfig::clamp, Struct<Caveats>>("clamp"),
  };
};

// --- shell, intake, tools, memory, skills ----------------------------------------

struct ShellConfig {
  std::optional<bool> windows_cmd;
  std::optional<ShellEngine> engine;
  std::optional<std::vector<std::string>> env_passthrough;

  friend bool operator==(const ShellConfig&, const ShellConfig&) = default;
};

template <>
struct Schema<ShellConfig> {
  static constexpr std::string_view name = "ShellConfig";
  static constexpr std::array fields = {
      field<&ShellConfig::windows_cmd, Boolean>("windows_cmd"),
      field<&ShellConfig::engine, Enum<ShellEngine>>("engine"),
      field<&ShellConfig::env_passthrough, List<Text>>("env_passthrough"),
  };
};

// How an incoming prompt is sorted; every key optional.
struct IntakeConfig {
  std::optional<std::vector<std::string>> action;
  std::optional<std::vector<std::string>> research;
  std::optional<std::vector<std::string>> explain;
  std::optional<std::vector<std::string>> collaborative;
  std::optional<std::vector<std::string>> direct_verbs;
  std::optional<std::string> question_mark_disposition;
  std::optional<bool> adjudicate_decisions;
  std::optional<BackendRef> adjudicator;

  friend bool operator==(const IntakeConfig&, const IntakeConfig&) = default;
};

template <>
struct Schema<IntakeConfig> {
  static constexpr std::string_view name = "IntakeConfig";
  static constexpr std::array fields = {
      field<&IntakeConfig::action, List<Text>>("action"),
      field<&IntakeConfig::research, List<Text>>("research"),
      field<&IntakeConfig::explain, List<Text>>("explain"),
      field<&IntakeConfig::collaborative, List<Text>>("collaborative"),
      field<&IntakeConfig::direct_verbs, List<Text>>("direct_verbs"),
      field<&IntakeConfig::question_mark_disposition, Text>("question_mark_disposition"),
      field<&IntakeConfig::adjudicate_decisions, Boolean>("adjudicate_decisions"),
      field<&IntakeConfig::adjudicator, Struct<BackendRef>>("adjudicator"),
  };
};

// Tool output limits; no relation between them is checked.
struct ToolsConfig {
  std::size_t max_output_tokens = 10000;
  std::size_t output_head_tokens = 1500;
  std::size_t output_cap_chars_per_token = 3;

  friend bool operator==(const ToolsConfig&, const ToolsConfig&) = default;
};

template <>
struct Schema<ToolsConfig> {
  static constexpr std::string_view name = "ToolsConfig";
  static constexpr std::array fields = {
      field<&ToolsConfig::max_output_tokens, Usize>("max_output_tokens"),
      field<&ToolsConfig::output_head_tokens, Usize>("output_head_tokens"),
      field<&ToolsConfig::output_cap_chars_per_token, Usize>("output_cap_chars_per_token"),
  };
};

struct MemoryConfig {
  MemoryWindow provider = MemoryWindow::RollingWindow;
  std::size_t window = 20;
  std::optional<std::uint32_t> context_tokens;
  std::optional<std::string> soul_file;
  std::size_t note_nudge_interval = 10;
  bool extract_notes_on_close = false;
  Disclosure disclosure = Disclosure::Frozen;

  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

template <>
struct Schema<MemoryConfig> {
  static constexpr std::string_view name = "MemoryConfig";
  static constexpr std::array fields = {
      field<&MemoryConfig::provider, Enum<MemoryWindow>>("provider"),
      field<&MemoryConfig::window, Usize>("window"),
      field<&MemoryConfig::context_tokens, U32>("context_tokens"),
      field<&MemoryConfig::soul_file, Text>("soul_file"),
      field<&MemoryConfig::note_nudge_interval, Usize>("note_nudge_interval"),
      field<&MemoryConfig::extract_notes_on_close, Boolean>("extract_notes_on_close"),
      field<&MemoryConfig::disclosure, Enum<Disclosure>>("disclosure"),
  };
};

struct SkillsConfig {
  std::vector<std::string> search;
  std::string bundled_dir;

  friend bool operator==(const SkillsConfig&, const SkillsConfig&) = default;
};

template <>
struct Schema<SkillsConfig> {
  static constexpr std::string_view name = "SkillsConfig";
  static constexpr std::array fields = {
      field<&SkillsConfig::search, List<Text>>("search").omit_default(),
      field<&SkillsConfig::bundled_dir, Text>("bundled_dir").omit_default(),
  };
};

}  // namespace sorv::config
