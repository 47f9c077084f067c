// Any input, as single values: the first byte picks a group of readers, the
// rest is a TOML document whose first few top-level values that group reads,
// on both paths, without a crash. Every error displays and its span lies
// inside the input; a value both paths read is the same value, and what reads
// writes, reads back as the same value and writes again as the same table
// (unless a 64-bit count exceeds i64, the one value without a TOML form a
// document can hold). A group is one section, list or map type; one
// enumeration in both its forms, where what reads spells back to itself; or
// the scalar readers with the recognisers, which agree with each other: the
// unsigned widths nest, i64 and u64 agree where both fit, f64 takes every
// integer, a path is its text, and the typed recognisers are match_variant
// over their tables.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "config/load/config_fuzz_support.hpp"
#include "config/sections/backend.hpp"
#include "config/sections/config.hpp"
#include "config/sections/context.hpp"
#include "config/sections/crew.hpp"
#include "config/sections/dgx.hpp"
#include "config/sections/initiative.hpp"
#include "config/sections/loadout.hpp"
#include "config/sections/mcp.hpp"
#include "config/sections/profile.hpp"
#include "config/sections/tui.hpp"
#include "config/sections/tuning.hpp"

namespace {

using namespace sorv::config;
using namespace sorv::config::fuzzing;
using sorv::toml::DocValue;
using sorv::toml::Value;

// How many top-level values an input reads: enough for values that differ
// side by side, few enough that one input stays one pass.
constexpr std::size_t kValuesRead = 4;

using Group = void (*)(const Value*, const DocValue&);

template <Reader R>
void one(const Value* tree, const DocValue& doc) {
  (void)both<R>(tree, doc);
}

// An enumeration: what reads spells back to itself, the keyword form reads
// exactly the strings the general form reads.
template <class E>
void enumeration(const Value* tree, const DocValue& doc) {
  const auto general = both<Enum<E>>(tree, doc);
  const auto keyword = both<Keyword<E>>(tree, doc);
  each_path(general, [](const Result<E>& r) {
    if (!r) return;
    const std::string_view name = spelling(*r);
    auto index = match_variant(variants_of(E{}), name);
    require(index && *index == static_cast<std::size_t>(*r));
    auto back = read_from_table<Enum<E>>(Value::make_string(std::string(name)));
    require(back && *back == *r);
  });
  if (doc.kind == sorv::toml::ValueKind::String) require(same<Enum<E>>(general.text, keyword.text));
  each_path(keyword, [](const Result<E>& r) {
    if (r) require(*match_variant(variants_of(E{}), spelling(*r)) == static_cast<std::size_t>(*r));
  });
}

// The typed recognisers are match_variant over their tables.
template <class E>
void agree(std::string_view s) {
  auto typed = match_variant<E>(s);
  auto generic = match_variant(variants_of(E{}), s);
  require(typed.has_value() == generic.has_value());
  if (typed) require(static_cast<std::size_t>(*typed) == *generic);
  else require(typed.error() == generic.error());
}

void recognisers(std::string_view s) {
  agree<Tier>(s);
  agree<InitiativeLevel>(s);
  agree<ReasoningEffort>(s);
  agree<ReasoningReplayScope>(s);
  agree<BackendKind>(s);
  agree<EngineKind>(s);
  agree<OpenAiApi>(s);
  agree<ManagedMode>(s);
  agree<ServingMode>(s);
  agree<OverflowRetry>(s);
  agree<ShellEngine>(s);
}

// The scalar readers against each other, path by path.
void scalars(const Value* tree, const DocValue& doc) {
  const auto u16 = both<U16>(tree, doc);
  const auto u32 = both<U32>(tree, doc);
  const auto u64 = both<U64>(tree, doc);
  const auto usize = both<Usize>(tree, doc);
  const auto nonzero = both<NonzeroUsize>(tree, doc);
  const auto i64 = both<I64>(tree, doc);
  const auto f64 = both<F64>(tree, doc);
  const auto text = both<Text>(tree, doc);
  const auto path = both<PathValue>(tree, doc);
  (void)both<Boolean>(tree, doc);

  auto numbers = [](const Result<std::uint16_t>& a, const Result<std::uint32_t>& b, const Result<std::uint64_t>& c,
                    const Result<std::size_t>& d, const Result<std::size_t>& nz, const Result<std::int64_t>& i,
                    const Result<double>& f) {
    if (c) {
      require(a.has_value() == (*c <= std::numeric_limits<std::uint16_t>::max()));
      require(b.has_value() == (*c <= std::numeric_limits<std::uint32_t>::max()));
      require(d && *d == *c);
      require(nz.has_value() == (*c != 0));
      if (*c <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        require(i && static_cast<std::uint64_t>(*i) == *c);
      }
    } else {
      require(!a && !b && !d && !nz);
    }
    if (a) require(*a == *c);
    if (b) require(*b == *c);
    if (nz) require(*nz == *c);
    if (i) {
      require(c.has_value() == (*i >= 0));
      require(f && *f == static_cast<double>(*i));
    }
  };
  if (tree) numbers(*u16.table, *u32.table, *u64.table, *usize.table, *nonzero.table, *i64.table, *f64.table);
  numbers(u16.text, u32.text, u64.text, usize.text, nonzero.text, i64.text, f64.text);

  auto paths = [](const Result<std::string>& t, const Result<std::filesystem::path>& p) {
    require(t.has_value() == p.has_value());
    if (t) require(p->native() == *t);
  };
  if (tree) paths(*text.table, *path.table);
  paths(text.text, path.text);

  if (doc.kind == sorv::toml::ValueKind::String) recognisers(doc.text);
}

// Every group an input can pick, by its first byte.
constexpr auto kGroups = std::to_array<Group>({
    scalars,
    // Backends.
    one<Struct<BackendRef>>,
    one<Struct<BackendProvenance>>,
    one<List<Struct<BackendRef>>>,
    one<Map<Struct<BackendProvenance>>>,
    // Crews, caveats and presets, as a section and as one entry.
    one<Map<Struct<Crew>>>,
    one<Struct<Crew>>,
    one<Struct<Caveats>>,
    one<Enum<TextScope>>,
    one<Enum<GenerationScope>>,
    one<Enum<CallLimit>>,
    one<Map<Struct<NamedPermissionPreset>>>,
    one<Untagged<ScopeSpec>>,
    // Modes, loadouts, bundles and profiles.
    one<Map<Struct<ModeConfig>>>,
    one<Map<Struct<Loadout>>>,
    one<Struct<Loadout>>,
    one<Map<Struct<BundleConfig>>>,
    one<Struct<BundleConfig>>,
    one<Map<Struct<ProfileConfig>>>,
    // Model tuning, price overrides, adjudication and plan pruning.
    one<List<Struct<ModelTuning>>>,
    one<Map<Struct<ModelRate>>>,
    one<Struct<AdjudicationSettings>>,
    one<Struct<PlanPruneConfig>>,
    // The terminal UI, context, initiative, DGX and MCP server sections.
    one<Struct<TuiConfig>>,
    one<Struct<ContextConfig>>,
    one<Struct<InitiativeRounds>>,
    one<Struct<NoProgressRounds>>,
    one<List<Struct<DgxNode>>>,
    one<List<Struct<DgxFormation>>>,
    one<List<Struct<McpServerEntry>>>,
    one<SecretMapReader>,
    // The enumerations.
    enumeration<AutoSwitch>,
    enumeration<ThinkingView>,
    enumeration<EditMode>,
    enumeration<CompactionTrigger>,
    enumeration<OnEmbedFailure>,
    enumeration<McpTransport>,
    enumeration<Tier>,
    enumeration<InitiativeLevel>,
    enumeration<VerifyGateMode>,
    enumeration<DgxEndpoint>,
    enumeration<ReasoningEffort>,
    enumeration<ReasoningReplayScope>,
    enumeration<PermissionPresetName>,
    enumeration<ColorScheme>,
    enumeration<ContextManagerKind>,
    enumeration<PermissionDecision>,
    enumeration<BackendKind>,
    enumeration<EngineKind>,
    enumeration<OpenAiApi>,
    enumeration<ManagedMode>,
    enumeration<ServingMode>,
    enumeration<OverflowRetry>,
    enumeration<ShellEngine>,
    enumeration<MemoryWindow>,
    enumeration<Disclosure>,
    enumeration<ExposureProfile>,
    enumeration<ScopeKeyword>,
    enumeration<SurfaceMatch>,
});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Group group = kGroups[data[0] % kGroups.size()];
  begin_input(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  auto doc = sorv::toml::parse(input().text);
  if (!doc) return 0;
  auto tree = sorv::toml::to_value_tree(*doc);
  std::size_t read = 0;
  for (const auto& entry : doc->root.entries) {
    if (read++ == kValuesRead) break;
    const Value* value = tree ? tree->find(entry.key) : nullptr;
    require(!tree || value);
    group(value, entry.value);
  }
  return 0;
}
