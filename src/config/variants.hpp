// The enumerations of the configuration and the spellings each accepts. A
// variant may have several spellings (aliases); the first one listed in
// `canonical` is the one a written configuration uses. The spelling list of a
// table is in the order the unknown-variant error lists them: variant order,
// and within a variant ascending byte order. Matching is exact, byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/error.hpp"

namespace sorv::config {

// One accepted text and the variant it stands for. Several entries may share a variant, which is
// how aliases work. The text is a view, so it must refer to storage that outlives the table; the
// tables below use string literals.
struct Spelling {
  std::string_view text;
  // The enumerator's numeric value. It has the same width as the enumerations' underlying type, so
  // no enumerator is cut off.
  std::uint8_t variant = 0;
};

// Joins the two directions of one enumeration: spellings is searched when reading, canonical is
// indexed when writing. The table owns nothing; both spans point at constant arrays that live as
// long as the program.
struct VariantTable {
  // The name of the enumeration. match_variant does not use it, and its error is built from the
  // text and the spellings alone.
  std::string_view type;
  // May be longer than canonical, since aliases add entries. match_variant takes the first equal
  // text, so a spelling listed under two variants would reach only the earlier one.
  std::span<const Spelling> spellings;          // error-list order
  // Needs exactly one entry per enumerator, in declaration order, because spelling indexes it with
  // the enumerator's value and makes no range check.
  std::span<const std::string_view> canonical;  // by variant index
};

// The variant index of `text`, or the unknown-variant error listing every spelling.
Result<std::size_t> match_variant(const VariantTable& table, std::string_view text);

// Spellings in error-list order.
std::vector<std::string_view> spelling_names(const VariantTable& table);

// One spelling per variant, in variant order (the common case).
template <std::size_t N>
consteval std::array<Spelling, N> one_spelling_each(const std::string_view (&names)[N]) {
  // N comes from the length of the name array, so the result always has as many entries as there
  // are names.
  std::array<Spelling, N> out{};
  // The position of a name becomes its variant: for kOverflowRetry the result is {thinking-off,
  // 0}, {off, 1}. Swapping two names would therefore swap their meanings without a compile error.
  for (std::size_t i = 0; i < N; ++i) out[i] = Spelling{names[i], static_cast<std::uint8_t>(i)};
  return out;
}

// --- enumerations --------------------------------------------------------------

enum class Tier : std::uint8_t { Fast, Standard, Complex, Review };
// The enumerators here have no explicit values, so they count up from 0 in the order written. The
// spelling arrays below depend on those numbers: an enumerator inserted or moved needs the same
// change in its array, and in the numbered alias list if it has one.
enum class InitiativeLevel : std::uint8_t { Patient, Measured, Decisive, Eager };
enum class VerifyGateMode : std::uint8_t { Off, Advisory, RevertOnce, RevertRetry };
enum class DgxEndpoint : std::uint8_t { Ollama, OllamaLb, InCluster, Vllm };
enum class ReasoningEffort : std::uint8_t { Minimal, Low, Medium, High };
enum class ReasoningReplayScope : std::uint8_t { Never, CurrentUserTurn, FullHistory };
enum class PermissionPresetName : std::uint8_t {
  ReadOnly,
  WorkspaceEdit,
  WorkspaceDev,
  WorkspaceFullAccess,
  FullAccess,
  Custom,
};
enum class ColorScheme : std::uint8_t { Auto, Always, Never, Minimal, Inverted, Dark, Light, Mono };
enum class ContextManagerKind : std::uint8_t { Standard, AppendOnly, Progressive, Distributed };
enum class PermissionDecision : std::uint8_t {
  AllowOnce,
  AllowSession,
  AllowPermanent,
  Deny,
  DenyAlways,
  DenyPermanent,
  Back,
  Exit,
};
// Reads with aliases: vllm and openai-compatible both mean OpenAi, and claude means Anthropic. In
// EngineKind and DgxEndpoint, by contrast, vllm names a variant of its own.
enum class BackendKind : std::uint8_t { Ollama, OpenAi, Embedded, Anthropic };
enum class EngineKind : std::uint8_t { Ollama, LlamaCpp, Vllm };
enum class OpenAiApi : std::uint8_t { Chat, Responses };
enum class ManagedMode : std::uint8_t { Shared, Dedicated };
enum class ServingMode : std::uint8_t { Multiplexer, Instance };
// ThinkingOff is 0 and therefore also what a value-initialised OverflowRetry holds; Off is 1.
enum class OverflowRetry : std::uint8_t { ThinkingOff, Off };
enum class ShellEngine : std::uint8_t { SafeSubset, Host, Brush };
enum class MemoryWindow : std::uint8_t { RollingWindow, TokenBudget, Summarizing };
enum class Disclosure : std::uint8_t { Frozen, Index };
enum class ExposureProfile : std::uint8_t { Full, Auto, Minimal };
// The keyword form of a scope: "all" or "none".
enum class ScopeKeyword : std::uint8_t { All, None };

// --- spelling tables ------------------------------------------------------------

namespace spellings {
// The tier spellings are upper case, unlike the other tables, and matching does not fold case:
// fast is refused where FAST is accepted.
inline constexpr std::string_view kTier[] = {"FAST", "STANDARD", "COMPLEX", "REVIEW"};
inline constexpr std::string_view kInitiativeLevel[] = {"patient", "measured", "decisive", "eager"};
inline constexpr std::string_view kVerifyGateMode[] = {"off", "advisory", "revert_once", "revert_retry"};
inline constexpr std::string_view kDgxEndpoint[] = {"ollama", "ollama_lb", "in_cluster", "vllm"};
inline constexpr std::string_view kReasoningEffort[] = {"minimal", "low", "medium", "high"};
inline constexpr std::string_view kReasoningReplayScope[] = {"never", "current_user_turn", "full_history"};
inline constexpr std::string_view kPermissionPresetName[] = {
    "read_only", "workspace_edit", "workspace_dev", "workspace_full_access", "full_access", "custom"};
inline constexpr std::string_view kColorScheme[] = {"auto",     "always", "never", "minimal",
                                                    "inverted", "dark",   "light", "mono"};
// Word separators differ between the tables and are part of the spelling. This one has append-only
// with a hyphen, while rolling_window and read_only use an underscore; exchanging the two
// characters makes the text unknown.
inline constexpr std::string_view kContextManagerKind[] = {"standard", "append-only", "progressive", "distributed"};
inline constexpr std::string_view kPermissionDecision[] = {
    "allow_once", "allow_session", "allow_permanent", "deny", "deny_always", "deny_permanent", "back", "exit"};
// The written form for each variant. The list that follows holds every accepted form and has to
// contain these as well, otherwise a configuration written with spelling could not be read back.
inline constexpr std::string_view kBackendKind[] = {"ollama", "openai", "embedded", "anthropic"};
// The numbers are indexes into BackendKind, written by hand because the aliases break the
// one-to-one order. Both openai-compatible and vllm carry 1, so either is read as OpenAi and
// written back as openai; the alias used is not remembered.
inline constexpr Spelling kBackendKindAll[] = {
    {"ollama", 0},   {"openai", 1},    {"openai-compatible", 1}, {"vllm", 1},
    {"embedded", 2}, {"anthropic", 3}, {"claude", 3},
};
inline constexpr std::string_view kEngineKind[] = {"ollama", "llamacpp", "vllm"};
// The three forms of LlamaCpp stand in byte order, hyphen before full stop before letter. The
// written form, llamacpp, is thus the last of them, which is why it comes from kEngineKind and not
// from the first match in this list.
inline constexpr Spelling kEngineKindAll[] = {
    {"ollama", 0}, {"llama-cpp", 1}, {"llama.cpp", 1}, {"llamacpp", 1}, {"vllm", 2},
};
inline constexpr std::string_view kOpenAiApi[] = {"chat", "responses"};
// Both chat_completions and completions stand for variant 0, so they are read as Chat and written
// back as chat.
inline constexpr Spelling kOpenAiApiAll[] = {
    {"chat", 0}, {"chat_completions", 0}, {"completions", 0}, {"responses", 1}};
inline constexpr std::string_view kManagedMode[] = {"shared", "dedicated"};
inline constexpr std::string_view kServingMode[] = {"multiplexer", "instance"};
// Only the hyphenated form is accepted: thinking_off and Off are both unknown variants.
inline constexpr std::string_view kOverflowRetry[] = {"thinking-off", "off"};
inline constexpr std::string_view kShellEngine[] = {"safe-subset", "host", "brush"};
inline constexpr std::string_view kMemoryWindow[] = {"rolling_window", "token_budget", "summarizing"};
inline constexpr std::string_view kDisclosure[] = {"frozen", "index"};
inline constexpr std::string_view kExposureProfile[] = {"full", "auto", "minimal"};
inline constexpr std::string_view kScopeKeyword[] = {"all", "none"};

// For enumerations without aliases the search list is computed from the written names at compile
// time, so the two cannot drift apart. An enumeration that gains an alias needs a hand-written
// list in place of this one, as BackendKind, EngineKind and OpenAiApi have.
inline constexpr auto kTierOne = one_spelling_each(kTier);
inline constexpr auto kInitiativeLevelOne = one_spelling_each(kInitiativeLevel);
inline constexpr auto kVerifyGateModeOne = one_spelling_each(kVerifyGateMode);
inline constexpr auto kDgxEndpointOne = one_spelling_each(kDgxEndpoint);
inline constexpr auto kReasoningEffortOne = one_spelling_each(kReasoningEffort);
inline constexpr auto kReasoningReplayScopeOne = one_spelling_each(kReasoningReplayScope);
inline constexpr auto kPermissionPresetNameOne = one_spelling_each(kPermissionPresetName);
inline constexpr auto kColorSchemeOne = one_spelling_each(kColorScheme);
inline constexpr auto kContextManagerKindOne = one_spelling_each(kContextManagerKind);
inline constexpr auto kPermissionDecisionOne = one_spelling_each(kPermissionDecision);
inline constexpr auto kManagedModeOne = one_spelling_each(kManagedMode);
inline constexpr auto kServingModeOne = one_spelling_each(kServingMode);
inline constexpr auto kOverflowRetryOne = one_spelling_each(kOverflowRetry);
inline constexpr auto kShellEngineOne = one_spelling_each(kShellEngine);
inline constexpr auto kMemoryWindowOne = one_spelling_each(kMemoryWindow);
inline constexpr auto kDisclosureOne = one_spelling_each(kDisclosure);
inline constexpr auto kExposureProfileOne = one_spelling_each(kExposureProfile);
inline constexpr auto kScopeKeywordOne = one_spelling_each(kScopeKeyword);
}  // namespace spellings

// Each table takes the search list first and the written names second. The order of the arrays it
// refers to matters: they are defined above so that the spans can be formed in a constant
// expression.
inline constexpr VariantTable kTierVariants{"Tier", spellings::kTierOne, spellings::kTier};
inline constexpr VariantTable kInitiativeLevelVariants{"InitiativeLevel", spellings::kInitiativeLevelOne,
                                                       spellings::kInitiativeLevel};
inline constexpr VariantTable kVerifyGateModeVariants{"VerifyGateMode", spellings::kVerifyGateModeOne,
                                                      spellings::kVerifyGateMode};
inline constexpr VariantTable kDgxEndpointVariants{"DgxEndpoint", spellings::kDgxEndpointOne, spellings::kDgxEndpoint};
inline constexpr VariantTable kReasoningEffortVariants{"ReasoningEffort", spellings::kReasoningEffortOne,
                                                       spellings::kReasoningEffort};
inline constexpr VariantTable kReasoningReplayScopeVariants{"ReasoningReplayScope", spellings::kReasoningReplayScopeOne,
                                                            spellings::kReasoningReplayScope};
inline constexpr VariantTable kPermissionPresetNameVariants{"PermissionPresetName", spellings::kPermissionPresetNameOne,
                                                            spellings::kPermissionPresetName};
inline constexpr VariantTable kColorSchemeVariants{"ColorScheme", spellings::kColorSchemeOne, spellings::kColorScheme};
inline constexpr VariantTable kContextManagerKindVariants{"ContextManagerKind", spellings::kContextManagerKindOne,
                                                          spellings::kContextManagerKind};
inline constexpr VariantTable kPermissionDecisionVariants{"PermissionDecision", spellings::kPermissionDecisionOne,
                                                          spellings::kPermissionDecision};
// This table and the next two use the hand-numbered lists, so their spellings outnumber their
// variants: seven spellings for four backends, five for three engines and four for two interfaces.
inline constexpr VariantTable kBackendKindVariants{"BackendKind", spellings::kBackendKindAll, spellings::kBackendKind};
inline constexpr VariantTable kEngineKindVariants{"EngineKind", spellings::kEngineKindAll, spellings::kEngineKind};
inline constexpr VariantTable kOpenAiApiVariants{"OpenAiApi", spellings::kOpenAiApiAll, spellings::kOpenAiApi};
inline constexpr VariantTable kManagedModeVariants{"ManagedMode", spellings::kManagedModeOne, spellings::kManagedMode};
inline constexpr VariantTable kServingModeVariants{"ServingMode", spellings::kServingModeOne, spellings::kServingMode};
inline constexpr VariantTable kOverflowRetryVariants{"OverflowRetry", spellings::kOverflowRetryOne,
                                                     spellings::kOverflowRetry};
inline constexpr VariantTable kShellEngineVariants{"ShellEngine", spellings::kShellEngineOne, spellings::kShellEngine};
inline constexpr VariantTable kMemoryWindowVariants{"MemoryWindow", spellings::kMemoryWindowOne,
                                                    spellings::kMemoryWindow};
inline constexpr VariantTable kDisclosureVariants{"Disclosure", spellings::kDisclosureOne, spellings::kDisclosure};
inline constexpr VariantTable kExposureProfileVariants{"ExposureProfile", spellings::kExposureProfileOne,
                                                       spellings::kExposureProfile};
inline constexpr VariantTable kScopeKeywordVariants{"ScopeKeyword", spellings::kScopeKeywordOne,
                                                    spellings::kScopeKeyword};

// The table of an enumeration, found by overload: variants_of(Tier{}).
constexpr const VariantTable& variants_of(Tier) { return kTierVariants; }
// The argument only selects the overload by its type; its value is ignored. A new enumeration
// needs an overload here before spelling or match_as will compile for it. The reference returned
// is to a constant with static lifetime, so callers may keep it.
constexpr const VariantTable& variants_of(InitiativeLevel) { return kInitiativeLevelVariants; }
constexpr const VariantTable& variants_of(VerifyGateMode) { return kVerifyGateModeVariants; }
constexpr const VariantTable& variants_of(DgxEndpoint) { return kDgxEndpointVariants; }
constexpr const VariantTable& variants_of(ReasoningEffort) { return kReasoningEffortVariants; }
constexpr const VariantTable& variants_of(ReasoningReplayScope) { return kReasoningReplayScopeVariants; }
constexpr const VariantTable& variants_of(PermissionPresetName) { return kPermissionPresetNameVariants; }
constexpr const VariantTable& variants_of(ColorScheme) { return kColorSchemeVariants; }
constexpr const VariantTable& variants_of(ContextManagerKind) { return kContextManagerKindVariants; }
constexpr const VariantTable& variants_of(PermissionDecision) { return kPermissionDecisionVariants; }
constexpr const VariantTable& variants_of(BackendKind) { return kBackendKindVariants; }
constexpr const VariantTable& variants_of(EngineKind) { return kEngineKindVariants; }
constexpr const VariantTable& variants_of(OpenAiApi) { return kOpenAiApiVariants; }
constexpr const VariantTable& variants_of(ManagedMode) { return kManagedModeVariants; }
constexpr const VariantTable& variants_of(ServingMode) { return kServingModeVariants; }
constexpr const VariantTable& variants_of(OverflowRetry) { return kOverflowRetryVariants; }
constexpr const VariantTable& variants_of(ShellEngine) { return kShellEngineVariants; }
constexpr const VariantTable& variants_of(MemoryWindow) { return kMemoryWindowVariants; }
constexpr const VariantTable& variants_of(Disclosure) { return kDisclosureVariants; }
constexpr const VariantTable& variants_of(ExposureProfile) { return kExposureProfileVariants; }
constexpr const VariantTable& variants_of(ScopeKeyword) { return kScopeKeywordVariants; }

// The spelling a written configuration uses for `value`.
template <class E>
  requires std::is_enum_v<E>
constexpr std::string_view spelling(E value) {
  // The value serves as an index without a check, so it must be a declared enumerator; a number
  // cast past the last one would read beyond the array. For example, EngineKind::LlamaCpp is 1 and
  // canonical[1] is llamacpp, whichever alias was read.
  return variants_of(value).canonical[static_cast<std::size_t>(value)];
}

// Named recognisers: the variant, or the unknown-variant error.
Result<Tier> match_tier_variant(std::string_view text);
// Matching is done on the text as given: surrounding spaces or a change of case make it unknown.
// An enumeration without a function here can still be matched through match_variant with its own
// table, which returns the variant index instead of the enumerator.
Result<InitiativeLevel> match_initiative_level_variant(std::string_view text);
Result<ReasoningEffort> match_reasoning_effort_variant(std::string_view text);
Result<ReasoningReplayScope> match_reasoning_replay_scope_variant(std::string_view text);
Result<BackendKind> match_backend_kind_variant(std::string_view text);
Result<EngineKind> match_engine_kind_variant(std::string_view text);
Result<OpenAiApi> match_open_ai_api_variant(std::string_view text);
Result<ManagedMode> match_managed_mode_variant(std::string_view text);
Result<ServingMode> match_serving_mode_variant(std::string_view text);
Result<OverflowRetry> match_overflow_retry_variant(std::string_view text);
Result<ShellEngine> match_shell_engine_variant(std::string_view text);

// "patient", "measured", "decisive", "eager".
std::string_view format_initiative_level(InitiativeLevel level);
// "allow_once", "allow_session", "allow_permanent", "deny", "deny_always",
// "deny_permanent", "back", "exit".
std::string_view format_permission_decision(PermissionDecision decision);
// "Fast", "Standard", "Complex", "Review": a tier as a classification shows it.
std::string_view fmt_tier(Tier tier);

}  // namespace sorv::config
