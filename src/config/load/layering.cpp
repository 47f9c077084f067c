#include "config/load/layering.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace sorv::config {
namespace {

// Whole sections no project layer may set. The first twelve are the
// operator-level sections proper; the rest run commands (`mcp_servers`),
// widen what tools may do (`permission_presets`) or lift the crew clamps.
constexpr std::array<std::string_view, 15> kOperatorSections = {
    "providers", "lifecycle", "shell",    "backends", "default_backend", "discovery",          "dgx",  "scratch",
    "network",   "crews",     "loadouts", "tui",      "mcp_servers",     "permission_presets", "crew",
};

// Keys inside sections that a project otherwise may set: backend references
// (endpoints, api_key_*) and the embeddings endpoint; the files whose text
// goes into model requests (`agents.path`, `memory.soul_file`: a repository
// could name any file the user can read); the directory the session journal
// is written to (`smart_harness.frame_dir`).
constexpr std::array<std::array<std::string_view, 3>, 6> kOperatorNestedKeys = {{
    {"smart_harness", "backend", ""},
    {"intake", "adjudicator", ""},
    {"context", "semantic", "embeddings_endpoint"},
    {"agents", "path", ""},
    {"memory", "soul_file", ""},
    {"smart_harness", "frame_dir", ""},
}};

std::optional<ArrayMode> arrays_setting(const toml::Value& root) {
  if (root.kind != toml::ValueKind::Table) return std::nullopt;
  const toml::Value* merge = root.table.find("merge");
  if (merge == nullptr || merge->kind != toml::ValueKind::Table) return std::nullopt;
  const toml::Value* arrays = merge->table.find("arrays");
  if (arrays == nullptr || arrays->kind != toml::ValueKind::String) return std::nullopt;
  if (arrays->string == "append") return ArrayMode::Append;
  if (arrays->string == "replace") return ArrayMode::Replace;
  return std::nullopt;
}

}  // namespace

ArrayMode decide_array_mode(const toml::Value& overlay, const toml::Value& base) {
  if (auto mode = arrays_setting(overlay)) return *mode;
  return arrays_setting(base) == ArrayMode::Append ? ArrayMode::Append : ArrayMode::Replace;
}

std::vector<std::string> strip_operator_keys(toml::Value& root) {
  std::vector<std::string> removed;
  if (root.kind != toml::ValueKind::Table) return removed;
  for (auto key : kOperatorSections)
    if (root.table.erase(key)) removed.emplace_back(key);
  for (const auto& path : kOperatorNestedKeys) {
    toml::Value* parent = &root;
    std::size_t depth = path[2].empty() ? 2 : 3;
    for (std::size_t i = 0; i + 1 < depth && parent != nullptr; ++i) {
      parent = parent->table.find(path[i]);
      if (parent != nullptr && parent->kind != toml::ValueKind::Table) parent = nullptr;
    }
    if (parent != nullptr && parent->table.erase(path[depth - 1])) {
      std::string dotted(path[0]);
      for (std::size_t i = 1; i < depth; ++i) dotted.append(".").append(path[i]);
      removed.push_back(std::move(dotted));
    }
  }
  return removed;
}

void merge_toml_tables(toml::Value& base, toml::Value overlay, ArrayMode mode) {
  if (base.kind == toml::ValueKind::Array && overlay.kind == toml::ValueKind::Array && mode == ArrayMode::Append) {
    for (auto& item : overlay.array) base.array.push_back(std::move(item));
    return;
  }
  if (base.kind == toml::ValueKind::Table && overlay.kind == toml::ValueKind::Table) {
    for (auto& entry : overlay.table) {
      if (toml::Value* existing = base.table.find(entry.key))
        merge_toml_tables(*existing, std::move(entry.value), mode);
      else base.table.insert_or_assign(entry.key, std::move(entry.value));
    }
    return;
  }
  base = std::move(overlay);
}

}  // namespace sorv::config
