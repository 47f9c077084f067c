// Any input, as a whole configuration document: when it parses as TOML, the
// root reads as a backend record and a backend provenance record, and as the
// whole Config, on both paths, without a crash. Every error displays and its
// span lies inside the input; a value both paths read is the same value. The
// whole Config reads the same on both paths, and key by key as in one piece;
// what reads writes, reads back as the same value and writes again as the
// same table. Stripping and merging the tree keep their invariants.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/load/config_fuzz_support.hpp"
#include "config/load/layering.hpp"
#include "config/sections/backend.hpp"
#include "config/sections/config.hpp"

namespace {

using namespace sorv::config;
using namespace sorv::config::fuzzing;

// The whole configuration on both paths: the same value or the same error,
// except where the paths differ by design (wide integers, surplus array
// elements, date-times: node.hpp); the named entry points are the engine's.
// Gives whether the tree read as a whole Config.
bool whole_config(const sorv::toml::Value* root, const sorv::toml::Document& doc) {
  auto text = deserialize_config(doc);
  check_text(text);
  if (text) {
    auto whole = Struct<Config>::write(*text);
    round_trip<Struct<Config>>(*text, whole);
    auto table = config_to_toml_table(*text);
    require(table.has_value() == whole.has_value());
    if (table) require(sorv::toml::same_value(sorv::toml::Value::make_table(*table), *whole));
  }
  auto again = deserialize<Struct<Config>>(doc.root);
  require(same<Struct<Config>>(text, again));
  if (!root) return false;
  auto table = read_config_from_table(*root);
  require(table || !table.error().display().empty());
  if (table && text) require(equal<Struct<Config>>(*table, *text));
  if (!table) return false;
  // Key by key into a default Config reads the same as the whole table.
  Config by_key;
  for (const auto& entry : root->table)
    require(read_config_section_from_table(entry.key, entry.value, by_key).has_value());
  require(equal<Struct<Config>>(by_key, *table));
  return true;
}

// Layering the tree over itself: stripping leaves nothing to strip a second
// time and keeps a readable table readable; merging a tree into a copy of
// itself changes nothing in replace mode, and doubles the arrays in append
// mode without changing which keys there are.
void layering(const sorv::toml::Value& root, bool readable) {
  sorv::toml::Value stripped = root;
  (void)strip_operator_keys(stripped);
  require(strip_operator_keys(stripped).empty());
  if (readable) {
    auto config = read_config_from_table(stripped);
    require(config.has_value() && config->backends.empty() && config->mcp_servers.empty());
  }
  sorv::toml::Value replaced = root;
  merge_toml_tables(replaced, root, ArrayMode::Replace);
  require(sorv::toml::same_value(replaced, root));
  sorv::toml::Value appended = root;
  merge_toml_tables(appended, root, ArrayMode::Append);
  require(appended.table.size() == root.table.size());
  (void)decide_array_mode(root, stripped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  begin_input(std::string_view(reinterpret_cast<const char*>(data), size));
  auto doc = sorv::toml::parse(input().text);
  if (!doc) return 0;
  auto tree = sorv::toml::to_value_tree(*doc);
  const sorv::toml::Value root = sorv::toml::Value::make_table(tree ? *tree : sorv::toml::Table{});
  const sorv::toml::Value* readable = tree ? &root : nullptr;
  (void)both<Struct<BackendRef>>(readable, doc->root);
  (void)both<Struct<BackendProvenance>>(readable, doc->root);
  const bool config = whole_config(readable, *doc);
  if (tree) layering(root, config);
  return 0;
}
