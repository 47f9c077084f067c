/*
 * Looks up table entries by binary search, which is correct only while they stay sorted by key.
 */
#include "toml/document.hpp"

#include <algorithm>

namespace sorv::toml {

const DocEntry* DocValue::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const DocEntry& entry, std::string_view k) { return std::string_view(entry.key) < k; });
  // lower_bound stops at the first key not below `key`, so equality still needs checking.
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

}  // namespace sorv::toml
