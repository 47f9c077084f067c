// Backend references, kinds and provenance: the values that describe a model
// backend from inside a section (`BackendRef`, the `adjudicator` of [intake]
// and the `backend` of [smart_harness]) and the enumerations and provenance of
// a [[backends]] entry. Both reading paths accept the same keys and spellings.
#pragma once

#include <optional>
#include <string>

#include "config/engine.hpp"
#include "config/error.hpp"
#include "config/keys.hpp"
#include "config/variants.hpp"
#include "toml/document.hpp"
#include "toml/value.hpp"

namespace sorv::config {

// Every key optional; unknown keys are refused.
struct BackendRef {
  std::optional<std::string> endpoint;
  std::optional<std::string> model;
  std::optional<BackendKind> kind;
  std::optional<std::string> api_key_env;
  std::optional<std::string> api_key_file;

  friend bool operator==(const BackendRef&, const BackendRef&) = default;
};

template <>
struct Schema<BackendRef> {
  static constexpr const TypeKeys& keys = kBackendRefKeys;
  static constexpr std::array fields = {
      field<&BackendRef::endpoint, Text>("endpoint"),
      field<&BackendRef::model, Text>("model"),
      field<&BackendRef::kind, Enum<BackendKind>>("kind"),
      field<&BackendRef::api_key_env, Text>("api_key_env"),
      field<&BackendRef::api_key_file, Text>("api_key_file"),
  };
};

// Where a backend entry came from. Every key optional; unknown keys are read
// past. `probed` is a text: an unquoted date-time reads as its text on the
// table path only.
struct BackendProvenance {
  std::optional<std::string> source;
  std::optional<std::string> probed;
  std::optional<bool> derived_serving;

  friend bool operator==(const BackendProvenance&, const BackendProvenance&) = default;
};

template <>
struct Schema<BackendProvenance> {
  static constexpr const TypeKeys& keys = kBackendProvenanceKeys;
  static constexpr std::array fields = {
      field<&BackendProvenance::source, Text>("source"),
      field<&BackendProvenance::probed, Text>("probed"),
      field<&BackendProvenance::derived_serving, Boolean>("derived_serving"),
  };
};

Result<BackendRef> read_backend_ref_from_table(const toml::Value& value);
Result<BackendRef> deserialize_backend_ref(const toml::DocValue& value);

Result<BackendProvenance> read_backend_provenance_from_table(const toml::Value& value);
Result<BackendProvenance> deserialize_backend_provenance(const toml::DocValue& value);

Result<BackendKind> read_backend_kind_from_table(const toml::Value& value);
Result<BackendKind> deserialize_backend_kind(const toml::DocValue& value);

Result<EngineKind> read_engine_kind_from_table(const toml::Value& value);
Result<EngineKind> deserialize_engine_kind(const toml::DocValue& value);

Result<ManagedMode> read_managed_mode_from_table(const toml::Value& value);
Result<ManagedMode> deserialize_managed_mode(const toml::DocValue& value);

Result<ServingMode> read_serving_mode_from_table(const toml::Value& value);
Result<ServingMode> deserialize_serving_mode(const toml::DocValue& value);

}  // namespace sorv::config
