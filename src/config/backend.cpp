/*
 * Gives each backend setting type two plain entry points over the shared config templates: one
 * reads a `toml::Value` through `read_from_table`, the other a `toml::DocValue` through
 * `deserialize`. Records are described by `Struct` and enumerations by `Enum`. The functions keep
 * no state and pass the template's Result on unchanged.
 */
#include "config/backend.hpp"

namespace sorv::config {

// Both functions of a pair must name the same description, here `Struct<BackendRef>`, or the two
// sources would be read by different rules.
Result<BackendRef> read_backend_ref_from_table(const toml::Value& value) {
  return read_from_table<Struct<BackendRef>>(value);
}
Result<BackendRef> deserialize_backend_ref(const toml::DocValue& value) {
  return deserialize<Struct<BackendRef>>(value);
}

Result<BackendProvenance> read_backend_provenance_from_table(const toml::Value& value) {
  return read_from_table<Struct<BackendProvenance>>(value);
}
Result<BackendProvenance> deserialize_backend_provenance(const toml::DocValue& value) {
  return deserialize<Struct<BackendProvenance>>(value);
}

// From here on the types are enumerations, so the description changes to `Enum` while the pairing
// stays.
Result<BackendKind> read_backend_kind_from_table(const toml::Value& value) {
  return read_from_table<Enum<BackendKind>>(value);
}
Result<BackendKind> deserialize_backend_kind(const toml::DocValue& value) {
  return deserialize<Enum<BackendKind>>(value);
}

Result<EngineKind> read_engine_kind_from_table(const toml::Value& value) {
  return read_from_table<Enum<EngineKind>>(value);
}
Result<EngineKind> deserialize_engine_kind(const toml::DocValue& value) { return deserialize<Enum<EngineKind>>(value); }

Result<ManagedMode> read_managed_mode_from_table(const toml::Value& value) {
  return read_from_table<Enum<ManagedMode>>(value);
}
Result<ManagedMode> deserialize_managed_mode(const toml::DocValue& value) {
  return deserialize<Enum<ManagedMode>>(value);
}

Result<ServingMode> read_serving_mode_from_table(const toml::Value& value) {
  return read_from_table<Enum<ServingMode>>(value);
}
Result<ServingMode> deserialize_serving_mode(const toml::DocValue& value) {
  return deserialize<Enum<ServingMode>>(value);
}

}  // namespace sorv::config
