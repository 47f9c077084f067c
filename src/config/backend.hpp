// Backend references, kinds and provenance: the values that describe a model
// backend from inside a section (`BackendRef`, the `adjudicator` of [intake]
// and the `backend` of [smart_harness]) and the enumerations and provenance of
// a [[backends]] entry. Both reading paths accept the same keys and spellings;
// read them with the engine's entry points: read_from_table<Struct<BackendRef>>,
// deserialize<Enum<BackendKind>>, and so on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/engine.hpp"
#include "config/error.hpp"
#include "config/keys.hpp"
#include "config/variants.hpp"

namespace sorv::config {

// Every key optional; unknown keys are refused. The api_key_* values are read
// as secrets: an error never quotes them (Secret, engine.hpp).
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
  static constexpr std::string_view name = "BackendRef";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&BackendRef::endpoint, Text>("endpoint"),
      field<&BackendRef::model, Text>("model"),
      field<&BackendRef::kind, Enum<BackendKind>>("kind"),
      field<&BackendRef::api_key_env, Secret<Text>>("api_key_env"),
      field<&BackendRef::api_key_file, Secret<Text>>("api_key_file"),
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
  static constexpr std::string_view name = "BackendProvenance";
  static constexpr std::array fields = {
      field<&BackendProvenance::source, Text>("source"),
      field<&BackendProvenance::probed, Text>("probed"),
      field<&BackendProvenance::derived_serving, Boolean>("derived_serving"),
  };
};

}  // namespace sorv::config
