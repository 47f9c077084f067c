// The TOML form of the configuration: every configuration type written back
// into a value tree, by the same declarations that read it (Schema<T>,
// EnumSpellings<E>, EnumSchema<E>, UntaggedSchema<T>; engine.hpp gives the
// rules). The result is a toml::Table, never TOML text: the resolver merges it
// as the lowest layer and reads the merge back with read_config_from_table.
//
// Writing fails with WriteError (error.hpp) at the first value that has no
// TOML form, a 64-bit count above i64's range or a path that is not UTF-8;
// nothing partly written comes back.
#pragma once

#include <string>
#include <string_view>

#include "config/engine/engine.hpp"
#include "config/engine/error.hpp"
#include "config/engine/variants.hpp"
#include "toml/value.hpp"

namespace sorv::config {

struct Config;

// "u64 value was too large", "path contains invalid UTF-8 characters". The
// resolver shows it as "config error: {text}".
std::string_view write_error_text(WriteError error);

// The writer of a declared configuration type: `value`'s table under `key` of
// `table`. On failure `table` is left as it was.
template <class T>
WriteResult<void> write_to_table(const T& value, toml::Table& table, std::string_view key) {
  table.insert_or_assign(std::string(key), SORV_TRY(Struct<T>::write(value)));
  return {};
}

// A declared configuration type as a table of its own.
template <class T>
WriteResult<toml::Table> to_toml_table(const T& value) {
  return std::move(SORV_TRY(Struct<T>::write(value)).table);
}

// The whole configuration as one table keyed by the top-level keys.
WriteResult<toml::Table> config_to_toml_table(const Config& config);

// The TOML strings of a level and a decision ("patient", "allow_once", ...),
// as every writer of them gives them.
toml::Value format_initiative_level(InitiativeLevel level);
toml::Value format_permission_decision(PermissionDecision decision);

}  // namespace sorv::config
