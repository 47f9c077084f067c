// Any input: when it parses as TOML, the root and every top-level value are
// read by the backend and section types and by every scalar and enumeration reader, on
// both paths, without a crash. Every error displays and its span lies inside
// the input; a value both paths read is the same value. The readers agree
// with each other: the unsigned widths nest, i64 and u64 agree where both
// fit, f64 takes every integer, a path is its text; an enumeration read
// spells back to itself; the typed recognisers are match_variant over their
// tables. The whole Config reads the same on both paths, and key by key as
// in one piece. Stripping and merging the tree keep their invariants.
// Whatever reads also writes (unless a 64-bit count exceeds i64, the one
// value without a TOML form a document can hold), and what is written reads
// back as the same value and writes again as the same table.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/load/layering.hpp"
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
#include "config/write/write.hpp"
#include "toml/toml.hpp"

namespace {

using namespace sorv::config;

std::string_view g_text;

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void check_text(const Result<T>& text) {
  if (text) return;
  require(!text.error().span || text.error().span->end <= g_text.size());
  require(!text.error().mask || text.error().mask->end <= g_text.size());
  ReadError shown = text.error();
  shown.source = std::string(g_text);
  require(!shown.display().empty());
}

// Values equal as read: a float NaN equals a NaN, and signs count.
template <class T>
bool equal(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, double>) {
    return std::signbit(a) == std::signbit(b) && (a == b || (std::isnan(a) && std::isnan(b)));
  } else {
    return a == b;
  }
}

// Trees equal value for value, floats bit for bit (a NaN equals itself).
bool same_tree(const sorv::toml::Value& a, const sorv::toml::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case sorv::toml::ValueKind::Float:
      return std::bit_cast<std::uint64_t>(a.floating) == std::bit_cast<std::uint64_t>(b.floating);
    case sorv::toml::ValueKind::Array:
      if (a.array.size() != b.array.size()) return false;
      for (std::size_t i = 0; i < a.array.size(); ++i) {
        if (!same_tree(a.array[i], b.array[i])) return false;
      }
      return true;
    case sorv::toml::ValueKind::Table: {
      if (a.table.size() != b.table.size()) return false;
      for (auto i = a.table.begin(), j = b.table.begin(); i != a.table.end(); ++i, ++j) {
        if (i->key != j->key || !same_tree(i->value, j->value)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// A value read by R written back: it fails only for a count above i64, else
// it reads back (on the table path) as the same value and writes as the same
// tree. A NaN never equals itself and loses its sign, so a document that
// spells one compares trees only.
template <Writer R>
void round_trip(const typename R::value_type& value) {
  auto written = R::write(value);
  if (!written) {
    require(written.error() == WriteError::U64TooLarge);
    return;
  }
  auto back = read_from_table<R>(*written);
  require(back.has_value());
  if (g_text.find("nan") == std::string_view::npos) require(equal(*back, value));
  auto again = R::write(*back);
  require(again.has_value() && same_tree(*again, *written));
}

// A value read on both paths; the table path runs only where the text
// converts to a value tree.
template <class T>
struct Both {
  std::optional<Result<T>> table;
  Result<T> text;
};

template <Reader R>
Both<typename R::value_type> both(const sorv::toml::Value* tree, const sorv::toml::DocValue& doc) {
  Both<typename R::value_type> out{std::nullopt, deserialize<R>(doc)};
  check_text(out.text);
  if (out.text) round_trip<R>(*out.text);
  if (!tree) return out;
  out.table = read_from_table<R>(*tree);
  require(*out.table || !out.table->error().display().empty());
  if (*out.table && out.text) require(equal(**out.table, *out.text));
  return out;
}

// Calls `check(result)` on each path's result.
template <class T, class F>
void each_path(const Both<T>& b, F check) {
  if (b.table) check(*b.table);
  check(b.text);
}

template <class T>
bool same(const Result<T>& a, const Result<T>& b) {
  return a.has_value() == b.has_value() && (a ? equal(*a, *b) : a.error() == b.error());
}

// An enumeration: what reads spells back to itself, the keyword form reads
// exactly the strings the general form reads.
template <class E>
void enumeration(const sorv::toml::Value* tree, const sorv::toml::DocValue& doc) {
  const auto general = both<Enum<E>>(tree, doc);
  const auto keyword = both<Keyword<E>>(tree, doc);
  each_path(general, [](const Result<E>& r) {
    if (!r) return;
    const std::string_view name = spelling(*r);
    auto index = match_variant(variants_of(E{}), name);
    require(index && *index == static_cast<std::size_t>(*r));
    auto back = read_from_table<Enum<E>>(sorv::toml::Value::make_string(std::string(name)));
    require(back && *back == *r);
  });
  if (doc.kind == sorv::toml::ValueKind::String) require(same(general.text, keyword.text));
  each_path(keyword, [](const Result<E>& r) {
    if (r) require(*match_variant(variants_of(E{}), spelling(*r)) == static_cast<std::size_t>(*r));
  });
}

template <class... E>
void enumerations(const sorv::toml::Value* tree, const sorv::toml::DocValue& doc) {
  (enumeration<E>(tree, doc), ...);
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
void scalars(const sorv::toml::Value* tree, const sorv::toml::DocValue& doc) {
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

// The whole configuration on both paths: the same value or the same error,
// except where the paths differ by design (wide integers, surplus array
// elements, date-times: node.hpp); the named entry points are the engine's.
void whole_config(const sorv::toml::Value* root, const sorv::toml::Document& doc) {
  auto text = deserialize_config(doc);
  check_text(text);
  if (text) {
    round_trip<Struct<Config>>(*text);
    auto table = config_to_toml_table(*text);
    auto whole = Struct<Config>::write(*text);
    require(table.has_value() == whole.has_value());
    if (table) require(same_tree(sorv::toml::Value::make_table(*table), *whole));
  }
  // A NaN float never equals itself: a document that spells one compares
  // only whether both read.
  auto again = deserialize<Struct<Config>>(doc.root);
  if (g_text.find("nan") == std::string_view::npos) require(same(text, again));
  else require(text.has_value() == again.has_value());
  if (!root) return;
  auto table = read_config_from_table(*root);
  require(table || !table.error().display().empty());
  // A NaN float never equals itself, so a document that spells one is only
  // read, not compared.
  if (table && text && g_text.find("nan") == std::string_view::npos) require(*table == *text);
  if (!table) return;
  // Key by key into a default Config reads the same as the whole table.
  Config by_key;
  for (const auto& entry : root->table)
    require(read_config_section_from_table(entry.key, entry.value, by_key).has_value());
  if (g_text.find("nan") == std::string_view::npos) require(by_key == *table);
}

void backend_types(const sorv::toml::Value* tree, const sorv::toml::DocValue& doc) {
  (void)both<Struct<BackendRef>>(tree, doc);
  (void)both<Struct<BackendProvenance>>(tree, doc);
  (void)both<PathValue>(tree, doc);
  (void)both<List<Struct<BackendRef>>>(tree, doc);
  (void)both<Map<Struct<BackendProvenance>>>(tree, doc);
}

// Crews, caveats and presets, as a section and as one entry.
void crew_types(const sorv::toml::Value* tree, const sorv::toml::DocValue& doc) {
  (void)both<Map<Struct<Crew>>>(tree, doc);
  (void)both<Struct<Crew>>(tree, doc);
  (void)both<Struct<Caveats>>(tree, doc);
  (void)both<Enum<TextScope>>(tree, doc);
  (void)both<Enum<GenerationScope>>(tree, doc);
  (void)both<Enum<CallLimit>>(tree, doc);
  (void)both<Map<Struct<NamedPermissionPreset>>>(tree, doc);
  (void)both<Untagged<ScopeSpec>>(tree, doc);
}

// Modes, loadouts, bundles and profiles.
void named_entry_types(const sorv::toml::Value* tree, const sorv::toml::DocValue& doc) {
  (void)both<Map<Struct<ModeConfig>>>(tree, doc);
  (void)both<Map<Struct<Loadout>>>(tree, doc);
  (void)both<Struct<Loadout>>(tree, doc);
  (void)both<Map<Struct<BundleConfig>>>(tree, doc);
  (void)both<Struct<BundleConfig>>(tree, doc);
  (void)both<Map<Struct<ProfileConfig>>>(tree, doc);
}

// Model tuning, price overrides, adjudication and plan pruning.
void tuning_types(const sorv::toml::Value* tree, const sorv::toml::DocValue& doc) {
  (void)both<List<Struct<ModelTuning>>>(tree, doc);
  (void)both<Map<Struct<ModelRate>>>(tree, doc);
  (void)both<Struct<AdjudicationSettings>>(tree, doc);
  (void)both<Struct<PlanPruneConfig>>(tree, doc);
}

// Layering the tree over itself: stripping leaves nothing to strip a second
// time and keeps a readable table readable; merging a tree into a copy of
// itself changes nothing in replace mode, and doubles the arrays in append
// mode without changing which keys there are.
void layering(const sorv::toml::Value& root) {
  using sorv::config::ArrayMode;
  sorv::toml::Value stripped = root;
  (void)sorv::config::strip_operator_keys(stripped);
  require(sorv::config::strip_operator_keys(stripped).empty());
  if (sorv::config::read_config_from_table(root)) {
    auto config = sorv::config::read_config_from_table(stripped);
    require(config.has_value() && config->backends.empty() && config->mcp_servers.empty());
  }
  sorv::toml::Value replaced = root;
  sorv::config::merge_toml_tables(replaced, root, ArrayMode::Replace);
  require(replaced == root || !(root == root));  // NaN never equals itself
  sorv::toml::Value appended = root;
  sorv::config::merge_toml_tables(appended, root, ArrayMode::Append);
  require(appended.table.size() == root.table.size());
  (void)sorv::config::decide_array_mode(root, stripped);
}

// The section types of the terminal UI, context, initiative, DGX and MCP
// server keys, on both paths.
void section_types(const sorv::toml::Value* tree, const sorv::toml::DocValue& doc) {
  (void)both<Struct<TuiConfig>>(tree, doc);
  (void)both<Struct<ContextConfig>>(tree, doc);
  (void)both<Struct<InitiativeRounds>>(tree, doc);
  (void)both<Struct<NoProgressRounds>>(tree, doc);
  (void)both<List<Struct<DgxNode>>>(tree, doc);
  (void)both<List<Struct<DgxFormation>>>(tree, doc);
  (void)both<List<Struct<McpServerEntry>>>(tree, doc);
  (void)both<SecretMapReader>(tree, doc);
  enumerations<AutoSwitch, ThinkingView, EditMode, CompactionTrigger, OnEmbedFailure, McpTransport>(tree, doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_text = std::string_view(reinterpret_cast<const char*>(data), size);
  auto doc = sorv::toml::parse(g_text);
  if (!doc) return 0;
  auto tree = sorv::toml::to_value_tree(*doc);
  const sorv::toml::Value root = sorv::toml::Value::make_table(tree ? *tree : sorv::toml::Table{});
  (void)both<Struct<BackendRef>>(tree ? &root : nullptr, doc->root);
  (void)both<Struct<BackendProvenance>>(tree ? &root : nullptr, doc->root);
  whole_config(tree ? &root : nullptr, *doc);
  if (tree) layering(root);
  for (const auto& entry : doc->root.entries) {
    const sorv::toml::Value* value = tree ? tree->find(entry.key) : nullptr;
    require(!tree || value);
    backend_types(value, entry.value);
    crew_types(value, entry.value);
    named_entry_types(value, entry.value);
    tuning_types(value, entry.value);
    section_types(value, entry.value);
    scalars(value, entry.value);
    enumerations<Tier, InitiativeLevel, VerifyGateMode, DgxEndpoint, ReasoningEffort, ReasoningReplayScope,
                 PermissionPresetName, ColorScheme, ContextManagerKind, PermissionDecision, BackendKind, EngineKind,
                 OpenAiApi, ManagedMode, ServingMode, OverflowRetry, ShellEngine, MemoryWindow, Disclosure,
                 ExposureProfile, ScopeKeyword, SurfaceMatch>(value, entry.value);
  }
  return 0;
}
