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
inline constexpr Key kInitiativeRounds[] = {{"patient"}, {"measured"}, {"decisive"}, {"eager"}};
inline constexpr Key kNoProgressRounds[] = {{"steer_after"}, {"stop_after"}};
inline constexpr Key kDgxNode[] = {
    {"name"}, {"ollama"}, {"ollama_lb"}, {"in_cluster"}, {"vllm"}, {"ssh_host"}, {"ssh_user"}};
inline constexpr Key kMcpServerEntry[] = {
    {"name"}, {"enabled"}, {"type"}, {"command"}, {"args"}, {"login_argv"}, {"env"}, {"url"}, {"headers"},
    {"request_timeout_secs", "requestTimeoutSecs"},
};
inline constexpr Key kTuiConfig[] = {
    {"prompt"},
    {"no_splash"},
    {"mouse_viewport"},
    {"edit_mode"},
    {"prefix_key"},
    {"gutter"},
    {"footer"},
    {"color"},
    {"thinking"},
    {"tool_output_lines"},
    {"spill_lines"},
    {"time_marker_secs"},
    {"max_tool_rounds"},
    {"workflow_grace_rounds"},
    {"narration_nudge_cap"},
    {"narration_intent_line"},
    {"permissions"},
    {"debug"},
    {"trace"},
    {"build_check_cmd"},
    {"num_ctx"},
    {"real_context_discovery"},
    {"connect_timeout_secs"},
    {"inference_timeout_secs"},
    {"keep_alive"},
    {"markdown"},
    {"mid_loop_trim_threshold"},
    {"mid_loop_trim_tokens"},
    {"sanitize_mcp_server_names"},
    {"mcp_allow_insecure_hosts"},
    {"allow_bang_escape"},
    {"allow_shell_commands"},
    {"allow_shell_mutations"},
};
inline constexpr Key kLanguagePack[] = {{"name"}, {"aliases"}, {"extensions"}, {"entry_points"}, {"symbols"}};
inline constexpr Key kApiSurfaceConfig[] = {
    {"language_packs"}, {"max_block_chars"}, {"floor_chars"},
    {"pct_of_budget"},  {"ceiling_chars"},   {"max_symbols_per_file"},
};
inline constexpr Key kToolPermissions[] = {
    {"preset"}, {"extra_exec"}, {"net"}, {"prompt"}, {"prompt_default"}, {"mcp_net_prompt_default"}};
inline constexpr Key kBackendProbeRecord[] = {
    {"name"}, {"endpoint"}, {"kind"}, {"api"}, {"serving"}, {"model"}, {"tiers"}, {"record"}, {"provenance"}};
inline constexpr Key kContextFeatures[] = {
    {"tool_offload"}, {"scratchpad"}, {"semantic"}, {"provenance"}, {"experiential"}, {"scheduled"}};
inline constexpr Key kContextConfig[] = {
    {"manager"},  {"compaction_trigger_policy"}, {"features"},
    {"semantic"}, {"estimation"},                {"summary_input_cap_floor_chars"},
    {"api_surface"}, {"input_ceiling_pct"},      {"low_budget_pct"},
};
inline constexpr Key kSemanticConfig[] = {
    {"embedding_model"},     {"embedding_model_path"}, {"top_k"},
    {"embeddings_endpoint"}, {"embeddings_api"},       {"on_embed_failure"},
};
}  // namespace key_lists

inline constexpr TypeKeys kInitiativeRoundsKeys{"InitiativeRounds", key_lists::kInitiativeRounds};
inline constexpr TypeKeys kNoProgressRoundsKeys{"NoProgressRounds", key_lists::kNoProgressRounds};
inline constexpr TypeKeys kDgxNodeKeys{"DgxNode", key_lists::kDgxNode};
inline constexpr TypeKeys kMcpServerEntryKeys{"McpServerEntry", key_lists::kMcpServerEntry};
inline constexpr TypeKeys kTuiConfigKeys{"TuiConfig", key_lists::kTuiConfig};
inline constexpr TypeKeys kLanguagePackKeys{"LanguagePack", key_lists::kLanguagePack};
inline constexpr TypeKeys kApiSurfaceConfigKeys{"ApiSurfaceConfig", key_lists::kApiSurfaceConfig};
inline constexpr TypeKeys kToolPermissionsKeys{"ToolPermissions", key_lists::kToolPermissions};
// A backend probe record file: its keys read by the document reader.
inline constexpr TypeKeys kBackendProbeRecordKeys{"BackendProbeRecord", key_lists::kBackendProbeRecord,
                                                   UnknownKeys::Refuse};
inline constexpr TypeKeys kContextFeaturesKeys{"ContextFeatures", key_lists::kContextFeatures};
inline constexpr TypeKeys kContextConfigKeys{"ContextConfig", key_lists::kContextConfig};
inline constexpr TypeKeys kSemanticConfigKeys{"SemanticConfig", key_lists::kSemanticConfig};

}  // namespace sorv::config
