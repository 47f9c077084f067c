// The TOML form of the configuration: every configuration type written back
// into a value tree (toml::Table), by the same declarations that read it
// (Schema<T>, EnumSpellings<E>, the untagged forms). No TOML text is produced.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "base/enum_names.hpp"
#include "toml/value.hpp"

namespace sorv::config {

struct Config;

// Why a configuration has no TOML form. The resolver shows the text as
// "config error: {text}".
enum class WriteError : std::uint8_t {
  U64TooLarge,     // a 64-bit count above the largest TOML integer
  PathNotUtf8,     // a path whose bytes are not UTF-8
};

// The text of `error`.
std::string_view write_error_text(WriteError error);

// The whole configuration as one table keyed by the top-level keys; the first
// value that cannot be written fails the whole.
std::expected<toml::Table, WriteError> config_to_toml_table(const Config& config);

}  // namespace sorv::config

template <>
struct sorv::base::EnumNames<sorv::config::WriteError> {
  static constexpr std::string_view names[] = {"u64 value was too large", "path contains invalid UTF-8 characters"};
};
