// The key vocabulary of a configuration structure: its keys in declaration
// order (which is also the order of its array form, of the key list in the
// unknown-field error and of the writer's output), the second spelling of a
// key where it has one, and whether keys outside the list are skipped or
// refused. Matching is exact, byte for byte.
//
// A structure declared on the engine (Schema<T>, engine.hpp) states its keys
// in its fields, and its TypeKeys is derived from them (keys_of<T>()). The
// tables below are the vocabulary of the sections whose structures are not
// written yet; a section's declaration takes its keys over and its table
// here goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/error.hpp"

namespace sorv::config {

enum class UnknownKeys : std::uint8_t { Skip, Refuse };

struct Key {
  std::string_view name;
  std::string_view alias = {};  // a second spelling read into the same field
};

struct TypeKeys {
  std::string_view type;  // "BackendRef": expectation texts say "struct BackendRef"
  std::span<const Key> keys;
  UnknownKeys unknown = UnknownKeys::Skip;

  std::size_t ignored() const { return keys.size(); }
};

// The index of `text` among `keys` (its key or alias), or keys.ignored() for a
// key the type skips; a type that refuses unknown keys fails with the
// unknown-field error listing its keys (each alias after its key).
Result<std::size_t> match_key(const TypeKeys& keys, std::string_view text);

// Key names in declaration order, aliases after their keys.
std::vector<std::string_view> key_names(const TypeKeys& keys);

// --- the tables --------------------------------------------------------------

namespace key_lists {
inline constexpr Key kConfig[] = {
    {"backends"},      {"default_backend"},    {"discovery"},     {"network"},       {"providers"},
    {"scratch"},       {"default_tier_order"}, {"lifecycle"},     {"dgx"},           {"tui"},
    {"shell"},         {"intake"},             {"smart_harness"}, {"context"},       {"tools"},
    {"initiative"},    {"tool_exposure"},      {"pricing"},       {"memory"},        {"agents"},
    {"mcp_servers"},   {"logs"},               {"skills"},        {"model_tuning"},  {"conversations"},
    {"merge"},         {"permission_presets"}, {"modes"},         {"profiles"},      {"bundles"},
    {"loadouts"},      {"crews"},              {"crew"},          {"plan"},
};
inline constexpr Key kInitiativeConfig[] = {{"default"}, {"families"}, {"rounds"}, {"no_progress"}};
inline constexpr Key kCapability[] = {
    {"emits_leading_reasoning"}, {"thinking_default"}, {"reasoning_content_field"},
    {"reasoning_replay_scope"},  {"chat_completions"}, {"responses"},
};
inline constexpr Key kChatCompletionsCapability[] = {
    {"cognition"}, {"chat_template_kwargs"}, {"parallel_tool_calls"}, {"bounded_reasoning_continuation"}};
inline constexpr Key kResponsesCapability[] = {{"reasoning_effort"}};
inline constexpr Key kDgxConfig[] = {
    {"active_node"}, {"active_endpoint"}, {"active_model"}, {"nodes"}, {"formations"}};
inline constexpr Key kPlanConfig[] = {{"prune"}};
inline constexpr Key kScratchConfig[] = {{"dir"}, {"build_dir"}};
inline constexpr Key kConversationsConfig[] = {{"max_per_workspace"}, {"resume"}};
inline constexpr Key kLogConfig[] = {{"max_sessions"}, {"max_size_mb"}, {"max_age_days"}, {"keep_rotated"}};
inline constexpr Key kPricingConfig[] = {{"overrides"}};
inline constexpr Key kPhaseCommands[] = {{"setup"}, {"format"}, {"lint"}, {"test"}, {"check"}, {"clean"}};
inline constexpr Key kSmartHarnessConfig[] = {
    {"enabled"},           {"frame_dir"},          {"backend"},           {"device"},
    {"model"},             {"model_path"},         {"adjudication"},      {"max_catalog_entries"},
    {"max_fetched_bytes"}, {"max_dereferences"},   {"max_navigation_calls"}, {"max_retries"},
    {"max_elapsed_ms"},    {"max_history_nodes"},  {"max_record_bytes"},  {"max_slice_bytes"},
};
inline constexpr Key kToolExposureConfig[] = {
    {"profile"}, {"schema_budget_pct"}, {"max_initial_tools"}, {"supports_dynamic_catalog"}};
inline constexpr Key kCrewBudgets[] = {
    {"max_attempts"}, {"max_files_touched"}, {"max_lines_changed"}, {"require_human_review_on"}};
inline constexpr Key kCrewPolicyConfig[] = {{"clamp"}};
inline constexpr Key kShellConfig[] = {{"windows_cmd"}, {"engine"}, {"env_passthrough"}};
inline constexpr Key kIntakeConfig[] = {
    {"action"},       {"research"},
    {"explain"},      {"collaborative"},
    {"direct_verbs"}, {"question_mark_disposition"},
    {"adjudicate_decisions"}, {"adjudicator"},
};
inline constexpr Key kToolsConfig[] = {{"max_output_tokens"}, {"output_head_tokens"}, {"output_cap_chars_per_token"}};
inline constexpr Key kMemoryConfig[] = {
    {"provider"},            {"window"}, {"context_tokens"}, {"soul_file"},
    {"note_nudge_interval"}, {"extract_notes_on_close"}, {"disclosure"},
};
inline constexpr Key kSkillsConfig[] = {{"search"}, {"bundled_dir"}};
inline constexpr Key kNetworkConfig[] = {{"owned_suffixes"}};
inline constexpr Key kModelTuning[] = {
    {"model"},                   {"num_ctx"},
    {"context_window"},          {"real_context_discovery"},
    {"mid_loop_trim_threshold"}, {"mid_loop_trim_tokens"},
    {"max_tool_rounds"},         {"workflow_grace_rounds"},
    {"narration_nudge_cap"},     {"output_allowance"},
    {"overflow_retry"},          {"run_allowance"},
};
inline constexpr Key kCaveats[] = {
    {"fs_read"}, {"fs_write"}, {"exec"}, {"net"}, {"max_calls"}, {"valid_for_generation"}};
inline constexpr Key kNamedPermissionPreset[] = {{"fs_read"}, {"readonly"}, {"exec_allow"}, {"deny"}, {"max_calls"}};
inline constexpr Key kProviderConfig[] = {{"name"}, {"command"}, {"model"}, {"env_pass"}, {"tiers"}};
inline constexpr Key kCrew[] = {
    {"planner"}, {"navigator"}, {"triage"}, {"loop"}, {"role_timeout_secs"}, {"test"}, {"budgets"}};
inline constexpr Key kBackendProbeRecord[] = {
    {"name"}, {"endpoint"}, {"kind"}, {"api"}, {"serving"}, {"model"}, {"tiers"}, {"record"}, {"provenance"}};
inline constexpr Key kLoadout[] = {{"provider"}, {"model"}, {"kit"}, {"profile"}, {"role"}, {"settings"}};
inline constexpr Key kBackendConfig[] = {
    {"name"},        {"endpoint"},   {"slots"},   {"model"},  {"model_path"}, {"tiers"}, {"kind"},
    {"api"},         {"api_key_file"}, {"api_key_env"}, {"serving"}, {"managed"}, {"engine"}, {"host"},
    {"coexist"},     {"ram_gib"},    {"card"},    {"capability"}, {"provenance"},
};
inline constexpr Key kAdjudicationSettings[] = {
    {"composition_enabled"},  {"composition_max_bytes"}, {"timeout_ms"},
    {"max_calls"},            {"total_timeout_ms"},      {"max_input_bytes"},
    {"max_output_bytes"},     {"max_output_tokens"},     {"initial_tool_bytes"},
    {"system_instruction"},   {"instruction"},           {"navigation_instruction"},
    {"nudge"},
};
}  // namespace key_lists

inline constexpr TypeKeys kConfigKeys{"Config", key_lists::kConfig};
inline constexpr TypeKeys kInitiativeConfigKeys{"InitiativeConfig", key_lists::kInitiativeConfig};
inline constexpr TypeKeys kCapabilityKeys{"Capability", key_lists::kCapability, UnknownKeys::Refuse};
inline constexpr TypeKeys kChatCompletionsCapabilityKeys{"ChatCompletionsCapability",
                                                          key_lists::kChatCompletionsCapability, UnknownKeys::Refuse};
inline constexpr TypeKeys kResponsesCapabilityKeys{"ResponsesCapability", key_lists::kResponsesCapability,
                                                    UnknownKeys::Refuse};
inline constexpr TypeKeys kDgxConfigKeys{"DgxConfig", key_lists::kDgxConfig};
inline constexpr TypeKeys kPlanConfigKeys{"PlanConfig", key_lists::kPlanConfig};
inline constexpr TypeKeys kScratchConfigKeys{"ScratchConfig", key_lists::kScratchConfig, UnknownKeys::Refuse};
inline constexpr TypeKeys kConversationsConfigKeys{"ConversationsConfig", key_lists::kConversationsConfig};
inline constexpr TypeKeys kLogConfigKeys{"LogConfig", key_lists::kLogConfig};
inline constexpr TypeKeys kPricingConfigKeys{"PricingConfig", key_lists::kPricingConfig};
inline constexpr TypeKeys kPhaseCommandsKeys{"PhaseCommands", key_lists::kPhaseCommands, UnknownKeys::Refuse};
inline constexpr TypeKeys kSmartHarnessConfigKeys{"SmartHarnessConfig", key_lists::kSmartHarnessConfig,
                                                   UnknownKeys::Refuse};
inline constexpr TypeKeys kToolExposureConfigKeys{"ToolExposureConfig", key_lists::kToolExposureConfig};
inline constexpr TypeKeys kCrewBudgetsKeys{"CrewBudgets", key_lists::kCrewBudgets};
inline constexpr TypeKeys kCrewPolicyConfigKeys{"CrewPolicyConfig", key_lists::kCrewPolicyConfig};
inline constexpr TypeKeys kShellConfigKeys{"ShellConfig", key_lists::kShellConfig};
inline constexpr TypeKeys kIntakeConfigKeys{"IntakeConfig", key_lists::kIntakeConfig};
inline constexpr TypeKeys kToolsConfigKeys{"ToolsConfig", key_lists::kToolsConfig};
inline constexpr TypeKeys kMemoryConfigKeys{"MemoryConfig", key_lists::kMemoryConfig};
inline constexpr TypeKeys kSkillsConfigKeys{"SkillsConfig", key_lists::kSkillsConfig};
inline constexpr TypeKeys kNetworkConfigKeys{"NetworkConfig", key_lists::kNetworkConfig, UnknownKeys::Refuse};
inline constexpr TypeKeys kModelTuningKeys{"ModelTuning", key_lists::kModelTuning};
inline constexpr TypeKeys kCaveatsKeys{"Caveats", key_lists::kCaveats};
inline constexpr TypeKeys kNamedPermissionPresetKeys{"NamedPermissionPreset", key_lists::kNamedPermissionPreset};
inline constexpr TypeKeys kProviderConfigKeys{"ProviderConfig", key_lists::kProviderConfig};
inline constexpr TypeKeys kCrewKeys{"Crew", key_lists::kCrew};
// A backend probe record file: its keys read by the document reader.
inline constexpr TypeKeys kBackendProbeRecordKeys{"BackendProbeRecord", key_lists::kBackendProbeRecord,
                                                   UnknownKeys::Refuse};
inline constexpr TypeKeys kLoadoutKeys{"Loadout", key_lists::kLoadout};
inline constexpr TypeKeys kBackendConfigKeys{"BackendConfig", key_lists::kBackendConfig};
inline constexpr TypeKeys kAdjudicationSettingsKeys{"AdjudicationSettings", key_lists::kAdjudicationSettings,
                                                     UnknownKeys::Refuse};

}  // namespace sorv::config
