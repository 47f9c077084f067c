// Two small values read on both paths: the `overflow_retry` enumeration of a
// model-tuning entry ("thinking-off" or "off", matched exactly) and file-system
// paths, taken from the text unchanged (nothing expanded, resolved or checked).
// On the table path a date-time is a path made of its TOML text; on the text
// path it is refused like every other non-string ("path string").
#pragma once

#include <cstdint>
#include <filesystem>

#include "config/engine.hpp"
#include "config/error.hpp"
#include "config/variants.hpp"
#include "toml/document.hpp"
#include "toml/value.hpp"

namespace sorv::config {

Result<OverflowRetry> read_overflow_retry_from_table(const toml::Value& value);
Result<OverflowRetry> deserialize_overflow_retry(const toml::DocValue& value);

Result<std::filesystem::path> read_path_from_table(const toml::Value& value);
Result<std::filesystem::path> deserialize_path(const toml::DocValue& value);

// An unsigned 32-bit integer of the value tree ("u32").
Result<std::uint32_t> read_u32_value(const toml::Value& value);

}  // namespace sorv::config
