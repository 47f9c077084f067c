// Model servers and command-line providers: a [[backends]] entry with its
// capability declaration and provenance, a [[providers]] entry, tier lists,
// and the references to a backend from inside a section (`BackendRef`, the
// `adjudicator` of [intake] and the `backend` of [smart_harness]). Both
// reading paths accept the same keys and spellings; read them with the
// engine's entry points: read_from_table<Struct<BackendConfig>>,
// deserialize<TierList>, deserialize<Enum<BackendKind>>, and so on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine/engine.hpp"
#include "config/engine/error.hpp"
#include "config/engine/keys.hpp"
#include "config/engine/variants.hpp"

namespace sorv::config {

// Every key optional; unknown keys are refused. The api_key_* values are read
// as secrets: an error never quotes them (Secret, engine.hpp).
struct BackendRef {
  std::optional<std::string> endpoint;
  std::optional<std::string> model;
  std::optional<BackendKind> kind;
  std::optional<std::string> api_key_env;
  std::optional<std::string> api_key_file;

  friend bool operator==(const BackendRef&, const BackendRef&) = default;
};

template <>
struct Schema<BackendRef> {
  static constexpr std::string_view name = "BackendRef";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&BackendRef::endpoint, Text>("endpoint"),
      field<&BackendRef::model, Text>("model"),
      field<&BackendRef::kind, Enum<BackendKind>>("kind"),
      field<&BackendRef::api_key_env, Secret<Text>>("api_key_env"),
      field<&BackendRef::api_key_file, Secret<Text>>("api_key_file"),
  };
};

// Where a backend entry came from. Every key optional; unknown keys are read
// past. `probed` is a text: an unquoted date-time reads as its text on the
// table path only.
struct BackendProvenance {
  std::optional<std::string> source;
  std::optional<std::string> probed;
  std::optional<bool> derived_serving;

  friend bool operator==(const BackendProvenance&, const BackendProvenance&) = default;
};

template <>
struct Schema<BackendProvenance> {
  static constexpr std::string_view name = "BackendProvenance";
  static constexpr std::array fields = {
      field<&BackendProvenance::source, Text>("source"),
      field<&BackendProvenance::probed, Text>("probed"),
      field<&BackendProvenance::derived_serving, Boolean>("derived_serving"),
  };
};

// Which kind of file a backends drop-in or probe record is (its `record` key).
enum class BackendRecordKind : std::uint8_t { OperatorV1, ProbeV1 };
template <>
struct EnumSpellings<BackendRecordKind> {
  static constexpr std::string_view names[] = {"operator_v1", "probe_v1"};
};

// Tiers in the written order, repeats kept: the `tiers` of backends and
// providers and the top-level `default_tier_order`.
using TierList = List<Enum<Tier>>;

// --- capability --------------------------------------------------------------

// Every field optional; unknown keys are refused.
struct ChatCompletionsCapability {
  std::optional<bool> cognition;
  std::optional<bool> chat_template_kwargs;  // a flag, not the template arguments
  std::optional<bool> parallel_tool_calls;
  std::optional<bool> bounded_reasoning_continuation;

  friend bool operator==(const ChatCompletionsCapability&, const ChatCompletionsCapability&) = default;
};

template <>
struct Schema<ChatCompletionsCapability> {
  static constexpr std::string_view name = "ChatCompletionsCapability";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&ChatCompletionsCapability::cognition, Boolean>("cognition"),
      field<&ChatCompletionsCapability::chat_template_kwargs, Boolean>("chat_template_kwargs"),
      field<&ChatCompletionsCapability::parallel_tool_calls, Boolean>("parallel_tool_calls"),
      field<&ChatCompletionsCapability::bounded_reasoning_continuation, Boolean>("bounded_reasoning_continuation"),
  };
};

// A declared effort list is nonempty and strictly ascending (minimal < low <
// medium < high): a request builder picks from it by position.
Result<void> check_reasoning_efforts(const std::vector<ReasoningEffort>& efforts);
using ReasoningEffortList = Checked<List<Enum<ReasoningEffort>>, &check_reasoning_efforts>;

struct ResponsesCapability {
  std::optional<std::vector<ReasoningEffort>> reasoning_effort;

  friend bool operator==(const ResponsesCapability&, const ResponsesCapability&) = default;
};

template <>
struct Schema<ResponsesCapability> {
  static constexpr std::string_view name = "ResponsesCapability";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&ResponsesCapability::reasoning_effort, ReasoningEffortList>("reasoning_effort"),
  };
};

// How the server behind a backend handles reasoning text and which request
// features it takes. Every field optional; unknown keys are refused.
struct Capability {
  std::optional<bool> emits_leading_reasoning;
  std::optional<bool> thinking_default;
  std::optional<std::string> reasoning_content_field;
  std::optional<ReasoningReplayScope> reasoning_replay_scope;
  std::optional<ChatCompletionsCapability> chat_completions;
  std::optional<ResponsesCapability> responses;

  friend bool operator==(const Capability&, const Capability&) = default;
};

template <>
struct Schema<Capability> {
  static constexpr std::string_view name = "Capability";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&Capability::emits_leading_reasoning, Boolean>("emits_leading_reasoning"),
      field<&Capability::thinking_default, Boolean>("thinking_default"),
      field<&Capability::reasoning_content_field, Text>("reasoning_content_field"),
      field<&Capability::reasoning_replay_scope, Enum<ReasoningReplayScope>>("reasoning_replay_scope"),
      field<&Capability::chat_completions, Struct<ChatCompletionsCapability>>("chat_completions"),
      field<&Capability::responses, Struct<ResponsesCapability>>("responses"),
  };
};

// --- entries -----------------------------------------------------------------

// One [[backends]] entry. Types, spellings and defaults only: names, their
// uniqueness and the one-destination rule are the resolution's checks.
struct BackendConfig {
  std::string name;
  std::string endpoint;
  std::size_t slots = 1;
  std::optional<std::string> model;
  std::optional<std::string> model_path;
  std::vector<Tier> tiers;
  std::optional<BackendKind> kind;
  std::optional<OpenAiApi> api;
  std::optional<std::string> api_key_file;
  std::optional<std::string> api_key_env;
  std::optional<ServingMode> serving;
  std::optional<ManagedMode> managed;
  std::optional<EngineKind> engine;
  std::optional<std::string> host;
  std::optional<bool> coexist;
  std::optional<double> ram_gib;
  std::optional<std::string> card;
  std::optional<Capability> capability;
  std::optional<BackendProvenance> provenance;

  friend bool operator==(const BackendConfig&, const BackendConfig&) = default;
};

template <>
struct Schema<BackendConfig> {
  static constexpr std::string_view name = "BackendConfig";
  static constexpr std::array fields = {
      field<&BackendConfig::name, Text>("name"),
      field<&BackendConfig::endpoint, Text>("endpoint"),
      field<&BackendConfig::slots, NonzeroUsize>("slots").omit_default(),
      field<&BackendConfig::model, Text>("model"),
      field<&BackendConfig::model_path, Text>("model_path"),
      field<&BackendConfig::tiers, TierList>("tiers"),
      field<&BackendConfig::kind, Enum<BackendKind>>("kind"),
      field<&BackendConfig::api, Enum<OpenAiApi>>("api"),
      field<&BackendConfig::api_key_file, Secret<Text>>("api_key_file"),
      field<&BackendConfig::api_key_env, Secret<Text>>("api_key_env"),
      field<&BackendConfig::serving, Enum<ServingMode>>("serving"),
      field<&BackendConfig::managed, Enum<ManagedMode>>("managed"),
      field<&BackendConfig::engine, Enum<EngineKind>>("engine"),
      field<&BackendConfig::host, Text>("host"),
      field<&BackendConfig::coexist, Boolean>("coexist"),
      field<&BackendConfig::ram_gib, F64>("ram_gib"),
      field<&BackendConfig::card, Text>("card"),
      field<&BackendConfig::capability, Struct<Capability>>("capability"),
      field<&BackendConfig::provenance, Struct<BackendProvenance>>("provenance"),
  };
};

// One [[providers]] entry: a command-line model tool. `name`, `command` and
// `tiers` are required.
struct ProviderConfig {
  std::string name;
  std::string command;
  std::optional<std::string> model;
  std::vector<std::string> env_pass;
  std::vector<Tier> tiers;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

template <>
struct Schema<ProviderConfig> {
  static constexpr std::string_view name = "ProviderConfig";
  static constexpr std::array fields = {
      field<&ProviderConfig::name, Text>("name").required(),
      field<&ProviderConfig::command, Text>("command").required(),
      field<&ProviderConfig::model, Text>("model"),
      field<&ProviderConfig::env_pass, List<Text>>("env_pass"),
      field<&ProviderConfig::tiers, TierList>("tiers").required(),
  };
};

}  // namespace sorv::config
