// Any input: the label migration never crashes. When it translates, the
// result parses, names no old section any more (a second pass has nothing to
// do), and everything outside [tenacity] and [initiative] means what it meant
// before; [tenacity] keeps exactly its other keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/write/migrate_detail.hpp"
#include "toml/toml.hpp"

namespace {

using sorv::toml::same_value;
using sorv::toml::Table;

Table without(Table table, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) table.erase(key);
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto outcome = sorv::config::translate_or_refuse(text);
  if (outcome.kind != sorv::config::MigrationOutcome::Kind::Translated) {
    if (outcome.translation) std::abort();
    return 0;
  }
  const std::string& out = outcome.translation->text;
  auto before = sorv::toml::parse_value_tree(text);
  auto after = sorv::toml::parse_value_tree(out);
  if (!before || !after) std::abort();
  if (sorv::config::translate_or_refuse(out).kind != sorv::config::MigrationOutcome::Kind::None) std::abort();
  // Compared as they are spelled: a NaN equals itself, wherever it is nested.
  if (!same_value(without(*before, {"tenacity", "initiative"}), without(*after, {"tenacity", "initiative"})))
    std::abort();
  const auto* old_tenacity = before->find("tenacity");
  if (!old_tenacity) std::abort();
  Table rest = without(old_tenacity->table, {"default", "families"});
  const auto* new_tenacity = after->find("tenacity");
  if (rest.empty() ? new_tenacity != nullptr : (!new_tenacity || !same_value(new_tenacity->table, rest))) std::abort();
  if (!after->find("initiative")) std::abort();
  return 0;
}
