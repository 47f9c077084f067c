/*
 * Looks up a key's spelling in a structure's key list and produces the list of names that a
 * refusal shows.
 */
#include "config/engine/keys.hpp"

namespace sorv::config {

Result<std::size_t> match_key(const TypeKeys& keys, std::string_view text) {
  for (std::size_t i = 0; i < keys.keys.size(); ++i) {
    const Key& key = keys.keys[i];
    // An absent alias is an empty string, so without the emptiness test an empty key in the
    // document would match the first key lacking an alias.
    if (key.name == text || (!key.alias.empty() && key.alias == text)) return i;
  }
  if (keys.unknown == UnknownKeys::Skip) return keys.ignored();
  const std::vector<std::string_view> names = key_names(keys);
  return std::unexpected(make_unknown_field_error(text, names));
}

std::vector<std::string_view> key_names(const TypeKeys& keys) {
  std::vector<std::string_view> names;
  names.reserve(keys.keys.size());
  for (const Key& key : keys.keys) {
    names.push_back(key.name);
    if (!key.alias.empty()) names.push_back(key.alias);
  }
  return names;
}

}  // namespace sorv::config
