// Any input: when it parses as TOML, the root and every top-level value are
// read as the declared backend types on both paths without a crash; every
// error displays, its span lies inside the input, and a value both paths
// read is the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/backend.hpp"
#include "config/values.hpp"
#include "toml/toml.hpp"

namespace {

using namespace sorv::config;

std::string_view g_text;

template <class T>
void check_text(const Result<T>& text) {
  if (text) return;
  if (text.error().span && text.error().span->end > g_text.size()) std::abort();
  ReadError shown = text.error();
  shown.source = std::string(g_text);
  if (shown.display().empty()) std::abort();
}

// The table path runs only where the text converts to a value tree.
template <class T>
void check(const Result<T>* table, const Result<T>& text) {
  check_text(text);
  if (!table) return;
  if (!*table && table->error().display().empty()) std::abort();
  if (*table && text && !(**table == *text)) std::abort();
}

template <Reader R>
void both(const sorv::toml::Value* tree, const sorv::toml::DocValue& doc) {
  const auto text = deserialize<R>(doc);
  if (!tree) return check<typename R::value_type>(nullptr, text);
  const auto table = read_from_table<R>(*tree);
  check(&table, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_text = std::string_view(reinterpret_cast<const char*>(data), size);
  auto doc = sorv::toml::parse(g_text);
  if (!doc) return 0;
  auto tree = sorv::toml::to_value_tree(*doc);
  const sorv::toml::Value root = sorv::toml::Value::make_table(tree ? *tree : sorv::toml::Table{});
  both<Struct<BackendRef>>(tree ? &root : nullptr, doc->root);
  both<Struct<BackendProvenance>>(tree ? &root : nullptr, doc->root);
  for (const auto& entry : doc->root.entries) {
    const sorv::toml::Value* value = tree ? tree->find(entry.key) : nullptr;
    if (tree && !value) std::abort();
    both<Struct<BackendRef>>(value, entry.value);
    both<Struct<BackendProvenance>>(value, entry.value);
    both<Enum<BackendKind>>(value, entry.value);
    both<Enum<EngineKind>>(value, entry.value);
    both<Enum<OverflowRetry>>(value, entry.value);
    both<PathValue>(value, entry.value);
    both<List<Struct<BackendRef>>>(value, entry.value);
    both<Map<Struct<BackendProvenance>>>(value, entry.value);
  }
  return 0;
}
