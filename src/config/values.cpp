/*
 * Gives the generic readers plain function names by fixing the reader type: read_from_table serves
 * the value tree and deserialize the parsed document, while the 32-bit integer is offered for the
 * value tree only.
 */
#include "config/values.hpp"

namespace sorv::config {

Result<OverflowRetry> read_overflow_retry_from_table(const toml::Value& value) {
  return read_from_table<Enum<OverflowRetry>>(value);
}
Result<OverflowRetry> deserialize_overflow_retry(const toml::DocValue& value) {
  return deserialize<Enum<OverflowRetry>>(value);
}

Result<std::filesystem::path> read_path_from_table(const toml::Value& value) {
  return read_from_table<PathValue>(value);
}
Result<std::filesystem::path> deserialize_path(const toml::DocValue& value) { return deserialize<PathValue>(value); }

Result<std::uint32_t> read_u32_value(const toml::Value& value) { return read_from_table<U32>(value); }

}  // namespace sorv::config
