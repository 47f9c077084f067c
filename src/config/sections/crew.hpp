// Crews and what limits them: the named crews of `crews` (each with its
// budgets), the caveats of the [crew] section's `clamp`, and the named
// permission presets with their read scopes. The configuration only reads and
// keeps these; what a role, a budget or a caveat does is the application's.
//
// Read them with the engine's entry points:
//   crews               Map<Struct<Crew>>                (also a crews drop-in file: Struct<Crew>)
//   clamp               Struct<Caveats>
//   permission_presets  Map<Struct<NamedPermissionPreset>>
//   a scope on its own  Enum<TextScope>, Enum<GenerationScope>, Enum<CallLimit>, Untagged<ScopeSpec>
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/engine/engine.hpp"
#include "config/engine/error.hpp"
#include "config/engine/variants.hpp"

namespace sorv::config {

// --- crews -----------------------------------------------------------------------

// The change budgets of one crew. An empty table is a complete value.
struct CrewBudgets {
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::uint32_t> max_files_touched;
  std::optional<std::uint32_t> max_lines_changed;
  std::vector<std::string> require_human_review_on;

  friend bool operator==(const CrewBudgets&, const CrewBudgets&) = default;
};

template <>
struct Schema<CrewBudgets> {
  using T = CrewBudgets;
  static constexpr std::string_view name = "CrewBudgets";
  static constexpr std::array fields = {
      field<&T::max_attempts, U32>("max_attempts"),
      field<&T::max_files_touched, U32>("max_files_touched"),
      field<&T::max_lines_changed, U32>("max_lines_changed"),
      field<&T::require_human_review_on, List<Text>>("require_human_review_on").omit_default(),
  };
};

// One crew, named by its key in `crews` (or by its drop-in file). Only the
// planner is required; any text is a role, the empty one included.
struct Crew {
  std::string planner;
  std::optional<std::string> navigator;
  std::optional<std::string> triage;
  std::optional<std::string> loop;
  std::optional<std::uint64_t> role_timeout_secs;
  std::optional<std::string> test;
  std::optional<CrewBudgets> budgets;

  friend bool operator==(const Crew&, const Crew&) = default;
};

template <>
struct Schema<Crew> {
  using T = Crew;
  static constexpr std::string_view name = "Crew";
  static constexpr std::array fields = {
      field<&T::planner, Text>("planner").required(),
      field<&T::navigator, Text>("navigator"),
      field<&T::triage, Text>("triage"),
      field<&T::loop, Text>("loop"),
      field<&T::role_timeout_secs, U64>("role_timeout_secs"),
      field<&T::test, Text>("test"),
      field<&T::budgets, Struct<CrewBudgets>>("budgets"),
  };
};

// --- caveats -----------------------------------------------------------------------

// A scope that admits everything: "all" (or {all = {}}).
struct AllItems {
  friend bool operator==(const AllItems&, const AllItems&) = default;
};
// No limit on calls: "unlimited" (or {unlimited = {}}).
struct Unlimited {
  friend bool operator==(const Unlimited&, const Unlimited&) = default;
};

// "all", or {only = [items]}: the items held once each, ascending (byte order
// for texts, numeric for generations). An empty `only` admits nothing, which
// is not "all".
template <class Item>
using CaveatScope = std::variant<AllItems, std::set<Item>>;
using TextScope = CaveatScope<std::string>;
using GenerationScope = CaveatScope<std::uint64_t>;

// "unlimited", or {at_most = n}; 0 is a limit like any other.
using CallLimit = std::variant<Unlimited, std::uint64_t>;

namespace detail {
inline constexpr std::string_view kCaveatScopeNames[] = {"all", "only"};
inline constexpr auto kCaveatScopeSpellings = one_spelling_each(kCaveatScopeNames);
inline constexpr std::string_view kCallLimitNames[] = {"unlimited", "at_most"};
inline constexpr auto kCallLimitSpellings = one_spelling_each(kCallLimitNames);

template <class Item>
struct ScopeItem;
template <>
struct ScopeItem<std::string> {
  using reader = Text;
};
template <>
struct ScopeItem<std::uint64_t> {
  using reader = U64;
};
}  // namespace detail

inline constexpr VariantTable kCaveatScopeVariants{detail::kCaveatScopeSpellings, detail::kCaveatScopeNames};
inline constexpr VariantTable kCallLimitVariants{detail::kCallLimitSpellings, detail::kCallLimitNames};

template <class Item>
struct EnumSchema<CaveatScope<Item>> {
  using E = CaveatScope<Item>;
  static constexpr const VariantTable& variants = kCaveatScopeVariants;
  static constexpr bool carries_data(std::size_t index) { return index == 1; }
  static E unit(std::size_t) { return AllItems{}; }
  static Result<E> data(std::size_t, const Node& node) {
    return untagged_form<Set<typename detail::ScopeItem<Item>::reader>, E>(node);
  }
  static std::size_t index(const E& value) { return value.index(); }
  static WriteResult<toml::Value> write_data(const E& value) {
    return Set<typename detail::ScopeItem<Item>::reader>::write(std::get<1>(value));
  }
};

template <>
struct EnumSchema<CallLimit> {
  static constexpr const VariantTable& variants = kCallLimitVariants;
  static constexpr bool carries_data(std::size_t index) { return index == 1; }
  static CallLimit unit(std::size_t) { return Unlimited{}; }
  static Result<CallLimit> data(std::size_t, const Node& node) { return untagged_form<U64, CallLimit>(node); }
  static std::size_t index(const CallLimit& value) { return value.index(); }
  static WriteResult<toml::Value> write_data(const CallLimit& value) { return U64::write(std::get<1>(value)); }
};

// The `clamp` of the [crew] section: given whole or not at all. A
// value-initialised Caveats is the unrestricted one (every scope all, calls
// unlimited), which the section holds when `clamp` is absent.
struct Caveats {
  TextScope fs_read;
  TextScope fs_write;
  TextScope exec;
  TextScope net;
  CallLimit max_calls;
  GenerationScope valid_for_generation;

  friend bool operator==(const Caveats&, const Caveats&) = default;
};

template <>
struct Schema<Caveats> {
  using T = Caveats;
  static constexpr std::string_view name = "Caveats";
  static constexpr std::array fields = {
      field<&T::fs_read, Enum<TextScope>>("fs_read").required(),
      field<&T::fs_write, Enum<TextScope>>("fs_write").required(),
      field<&T::exec, Enum<TextScope>>("exec").required(),
      field<&T::net, Enum<TextScope>>("net").required(),
      field<&T::max_calls, Enum<CallLimit>>("max_calls").required(),
      field<&T::valid_for_generation, Enum<GenerationScope>>("valid_for_generation").required(),
  };
};

// --- permission presets ---------------------------------------------------------

// The read scope of a preset, told apart by form alone: the bare string "all"
// or "none", or an array of texts (order and repeats kept; [] is not "none").
using ScopeSpec = std::variant<ScopeKeyword, std::vector<std::string>>;

template <>
struct UntaggedSchema<ScopeSpec> {
  static constexpr std::string_view name = "ScopeSpec";
  using forms = UntaggedForms<Keyword<ScopeKeyword>, List<Text>>;
};

// One preset, named by its key in `permission_presets`. Every key has a
// default, so an empty table is a complete preset.
struct NamedPermissionPreset {
  std::optional<ScopeSpec> fs_read;
  bool readonly = false;
  std::vector<std::string> exec_allow;
  std::vector<std::string> deny;
  std::optional<std::uint64_t> max_calls;

  friend bool operator==(const NamedPermissionPreset&, const NamedPermissionPreset&) = default;
};

template <>
struct Schema<NamedPermissionPreset> {
  using T = NamedPermissionPreset;
  static constexpr std::string_view name = "NamedPermissionPreset";
  static constexpr std::array fields = {
      field<&T::fs_read, Untagged<ScopeSpec>>("fs_read"),
      field<&T::readonly, Boolean>("readonly"),
      field<&T::exec_allow, List<Text>>("exec_allow"),
      field<&T::deny, List<Text>>("deny"),
      field<&T::max_calls, U64>("max_calls"),
  };
};

}  // namespace sorv::config
