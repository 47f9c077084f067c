// The enumerations of the configuration and the spellings each accepts, one
// declaration per enumeration beside it:
//
//   enum class EngineKind : std::uint8_t { Ollama, LlamaCpp, Vllm };
//   template <>
//   struct EnumSpellings<EngineKind> {
//     using enum EngineKind;
//     static constexpr std::string_view names[] = {"ollama", "llamacpp", "vllm"};
//     static constexpr Alias<EngineKind> aliases[] = {{"llama-cpp", LlamaCpp}, {"llama.cpp", LlamaCpp}};
//   };
//
// `names` holds the spelling a written configuration uses for each variant,
// in variant order (they are also the enum's base::EnumNames, so name_of
// gives them); `aliases`, where there are any, the other spellings a reader
// accepts. The table a reader matches against (variants_of) is derived at
// compile time, its spellings in the order the unknown-variant error lists
// them: variant order, and within a variant ascending byte order. Matching is
// exact, byte for byte; a spelling given twice does not compile.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/enum_names.hpp"
#include "config/engine/error.hpp"

namespace sorv::config {

struct Spelling {
  std::string_view text;
  std::uint8_t variant = 0;
};

struct VariantTable {
  std::span<const Spelling> spellings;          // error-list order
  std::span<const std::string_view> canonical;  // by variant index
};

// A second spelling of a variant.
template <class E>
struct Alias {
  std::string_view text;
  E variant;
};

// The variant index of `text`, or the unknown-variant error listing every spelling.
Result<std::size_t> match_variant(const VariantTable& table, std::string_view text);

// Spellings in error-list order.
std::vector<std::string_view> spelling_names(const VariantTable& table);

// One spelling per variant, in variant order: the table of a type whose
// variants carry data (EnumSchema), which has no enum to name.
template <std::size_t N>
consteval std::array<Spelling, N> one_spelling_each(const std::string_view (&names)[N]) {
  std::array<Spelling, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = Spelling{names[i], static_cast<std::uint8_t>(i)};
  return out;
}

// The spellings of a configuration enumeration E, declared once beside it
// (see the top of this file); the names are also E's base::EnumNames.
template <class E>
struct EnumSpellings;

template <class E>
concept ConfigEnum = std::is_enum_v<E> && requires {
  { std::span<const std::string_view>(EnumSpellings<E>::names) };
};

}  // namespace sorv::config

namespace sorv::base {
template <class E>
  requires config::ConfigEnum<E>
struct EnumNames<E> {
  static constexpr const auto& names = config::EnumSpellings<E>::names;
};
}  // namespace sorv::base

namespace sorv::config {

// --- enumerations --------------------------------------------------------------

enum class Tier : std::uint8_t { Fast, Standard, Complex, Review };
template <>
struct EnumSpellings<Tier> {
  static constexpr std::string_view names[] = {"FAST", "STANDARD", "COMPLEX", "REVIEW"};
};

enum class InitiativeLevel : std::uint8_t { Patient, Measured, Decisive, Eager };
template <>
struct EnumSpellings<InitiativeLevel> {
  static constexpr std::string_view names[] = {"patient", "measured", "decisive", "eager"};
};

enum class VerifyGateMode : std::uint8_t { Off, Advisory, RevertOnce, RevertRetry };
template <>
struct EnumSpellings<VerifyGateMode> {
  static constexpr std::string_view names[] = {"off", "advisory", "revert_once", "revert_retry"};
};

enum class DgxEndpoint : std::uint8_t { Ollama, OllamaLb, InCluster, Vllm };
template <>
struct EnumSpellings<DgxEndpoint> {
  static constexpr std::string_view names[] = {"ollama", "ollama_lb", "in_cluster", "vllm"};
};

enum class ReasoningEffort : std::uint8_t { Minimal, Low, Medium, High };
template <>
struct EnumSpellings<ReasoningEffort> {
  static constexpr std::string_view names[] = {"minimal", "low", "medium", "high"};
};

enum class ReasoningReplayScope : std::uint8_t { Never, CurrentUserTurn, FullHistory };
template <>
struct EnumSpellings<ReasoningReplayScope> {
  static constexpr std::string_view names[] = {"never", "current_user_turn", "full_history"};
};

enum class PermissionPresetName : std::uint8_t {
  ReadOnly,
  WorkspaceEdit,
  WorkspaceDev,
  WorkspaceFullAccess,
  FullAccess,
  Custom,
};
template <>
struct EnumSpellings<PermissionPresetName> {
  static constexpr std::string_view names[] = {
      "read_only", "workspace_edit", "workspace_dev", "workspace_full_access", "full_access", "custom"};
};

enum class ColorScheme : std::uint8_t { Auto, Always, Never, Minimal, Inverted, Dark, Light, Mono };
template <>
struct EnumSpellings<ColorScheme> {
  static constexpr std::string_view names[] = {"auto",     "always", "never", "minimal",
                                               "inverted", "dark",   "light", "mono"};
};

enum class ContextManagerKind : std::uint8_t { Standard, AppendOnly, Progressive, Distributed };
template <>
struct EnumSpellings<ContextManagerKind> {
  static constexpr std::string_view names[] = {"standard", "append-only", "progressive", "distributed"};
};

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
template <>
struct EnumSpellings<PermissionDecision> {
  static constexpr std::string_view names[] = {
      "allow_once", "allow_session", "allow_permanent", "deny", "deny_always", "deny_permanent", "back", "exit"};
};

enum class BackendKind : std::uint8_t { Ollama, OpenAi, Embedded, Anthropic };
template <>
struct EnumSpellings<BackendKind> {
  using enum BackendKind;
  static constexpr std::string_view names[] = {"ollama", "openai", "embedded", "anthropic"};
  static constexpr Alias<BackendKind> aliases[] = {
      {"openai-compatible", OpenAi}, {"vllm", OpenAi}, {"claude", Anthropic}};
};

enum class EngineKind : std::uint8_t { Ollama, LlamaCpp, Vllm };
template <>
struct EnumSpellings<EngineKind> {
  using enum EngineKind;
  static constexpr std::string_view names[] = {"ollama", "llamacpp", "vllm"};
  static constexpr Alias<EngineKind> aliases[] = {{"llama-cpp", LlamaCpp}, {"llama.cpp", LlamaCpp}};
};

enum class OpenAiApi : std::uint8_t { Chat, Responses };
template <>
struct EnumSpellings<OpenAiApi> {
  using enum OpenAiApi;
  static constexpr std::string_view names[] = {"chat_completions", "responses"};
  static constexpr Alias<OpenAiApi> aliases[] = {{"chat", Chat}, {"completions", Chat}};
};

enum class ManagedMode : std::uint8_t { Shared, Dedicated };
template <>
struct EnumSpellings<ManagedMode> {
  static constexpr std::string_view names[] = {"shared", "dedicated"};
};

enum class ServingMode : std::uint8_t { Multiplexer, Instance };
template <>
struct EnumSpellings<ServingMode> {
  static constexpr std::string_view names[] = {"multiplexer", "instance"};
};

enum class OverflowRetry : std::uint8_t { ThinkingOff, Off };
template <>
struct EnumSpellings<OverflowRetry> {
  static constexpr std::string_view names[] = {"thinking-off", "off"};
};

enum class ShellEngine : std::uint8_t { SafeSubset, Host, Brush };
template <>
struct EnumSpellings<ShellEngine> {
  static constexpr std::string_view names[] = {"safe-subset", "host", "brush"};
};

enum class MemoryWindow : std::uint8_t { RollingWindow, TokenBudget, Summarizing };
template <>
struct EnumSpellings<MemoryWindow> {
  static constexpr std::string_view names[] = {"rolling_window", "token_budget", "summarizing"};
};

enum class Disclosure : std::uint8_t { Frozen, Index };
template <>
struct EnumSpellings<Disclosure> {
  static constexpr std::string_view names[] = {"frozen", "index"};
};

enum class ExposureProfile : std::uint8_t { Full, Auto, Minimal };
template <>
struct EnumSpellings<ExposureProfile> {
  static constexpr std::string_view names[] = {"full", "auto", "minimal"};
};

// The keyword form of a scope: "all" or "none".
enum class ScopeKeyword : std::uint8_t { All, None };
template <>
struct EnumSpellings<ScopeKeyword> {
  static constexpr std::string_view names[] = {"all", "none"};
};

namespace detail {

template <class E>
inline constexpr std::size_t kAliasCount = 0;
template <class E>
  requires requires { EnumSpellings<E>::aliases; }
inline constexpr std::size_t kAliasCount<E> = std::size(EnumSpellings<E>::aliases);

// Every spelling of E in error-list order.
template <ConfigEnum E>
consteval auto spelling_list() {
  constexpr auto names = base::enum_names<E>();
  std::array<Spelling, names.size() + kAliasCount<E>> out{};
  std::size_t n = 0;
  for (std::size_t v = 0; v < names.size(); ++v) {
    const std::size_t first = n;
    out[n++] = Spelling{names[v], static_cast<std::uint8_t>(v)};
    if constexpr (kAliasCount<E> != 0) {
      for (const Alias<E>& alias : EnumSpellings<E>::aliases) {
        if (static_cast<std::size_t>(alias.variant) == v) out[n++] = Spelling{alias.text, static_cast<std::uint8_t>(v)};
      }
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.begin() + static_cast<std::ptrdiff_t>(n),
              [](const Spelling& a, const Spelling& b) { return a.text < b.text; });
  }
  return out;
}

// No spelling names two variants, or one twice; every alias names a variant.
template <ConfigEnum E>
consteval bool spellings_distinct() {
  const auto list = spelling_list<E>();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].text.empty()) return false;  // an alias of no variant left its slot empty
    for (std::size_t j = 0; j < i; ++j) {
      if (list[i].text == list[j].text) return false;
    }
  }
  return true;
}

template <ConfigEnum E>
inline constexpr auto kSpellings = spelling_list<E>();

}  // namespace detail

// The table of an enumeration: variants_of(Tier{}).
template <ConfigEnum E>
inline constexpr VariantTable kVariantsOf{detail::kSpellings<E>, base::enum_names<E>()};

template <ConfigEnum E>
constexpr const VariantTable& variants_of(E) {
  static_assert(detail::spellings_distinct<E>(), "every spelling names one variant, once");
  return kVariantsOf<E>;
}

// The spelling a written configuration uses for `value`.
template <ConfigEnum E>
constexpr std::string_view spelling(E value) {
  return base::name_of(value);
}

// The variant spelled `text`, or the unknown-variant error.
template <ConfigEnum E>
Result<E> match_variant(std::string_view text) {
  auto index = match_variant(variants_of(E{}), text);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// "Fast", "Standard", "Complex", "Review": a tier as a classification shows it.
std::string_view fmt_tier(Tier tier);

}  // namespace sorv::config
