// The key vocabulary of a configuration structure: its keys in declaration
// order (which is also the order of its array form, of the key list in the
// unknown-field error and of the writer's output), the second spelling of a
// key where it has one, and whether keys outside the list are skipped or
// refused. Matching is exact, byte for byte.
//
// A structure declared on the engine (Schema<T>, engine.hpp) states its keys
// in its fields, and its TypeKeys is derived from them (keys_of<T>()), so a
// key is written once, beside its field; the ConfigKeys tests pin every
// structure's list and its refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "config/engine/error.hpp"

namespace sorv::config {

enum class UnknownKeys : std::uint8_t { Skip, Refuse };

struct Key {
  std::string_view name;
  std::string_view alias = {};  // a second spelling read into the same field
};

struct TypeKeys {
  std::string_view type;  // "BackendRef": expectation texts say "struct BackendRef"
  std::span<const Key> keys;
  UnknownKeys unknown = UnknownKeys::Skip;

  std::size_t ignored() const { return keys.size(); }
};

// The index of `text` among `keys` (its key or alias), or keys.ignored() for a
// key the type skips; a type that refuses unknown keys fails with the
// unknown-field error listing its keys (each alias after its key).
Result<std::size_t> match_key(const TypeKeys& keys, std::string_view text);

// Key names in declaration order, aliases after their keys.
std::vector<std::string_view> key_names(const TypeKeys& keys);

}  // namespace sorv::config
