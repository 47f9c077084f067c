// Drop-in documents: one backend (an operator record, a probe record, or an
// old probe file told by its mark), one DGX node, crew, loadout or bundle per
// file, the whole file being the value. A file's reader parses its text and
// attaches the text to a reader error, so its display names the line and
// column and shows the offending line; a TOML syntax error comes back the same
// way, as a ReadError with the TOML reader's message and position.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine/engine.hpp"
#include "config/engine/error.hpp"
#include "config/engine/variants.hpp"
#include "config/sections/backend.hpp"
#include "config/sections/crew.hpp"
#include "config/sections/dgx.hpp"
#include "config/sections/loadout.hpp"
#include "toml/document.hpp"
#include "toml/toml.hpp"

namespace sorv::config {

// `provenance` of a probe record: what wrote it and when. Read and checked
// only; unknown keys are refused.
struct ProbeProvenanceV1 {
  std::optional<std::string> source;
  std::optional<std::string> probed;
  std::optional<bool> derived_serving;

  friend bool operator==(const ProbeProvenanceV1&, const ProbeProvenanceV1&) = default;
};

template <>
struct Schema<ProbeProvenanceV1> {
  using T = ProbeProvenanceV1;
  static constexpr std::string_view name = "ProbeProvenanceV1";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&T::source, Text>("source"),
      field<&T::probed, Text>("probed"),
      field<&T::derived_serving, Boolean>("derived_serving"),
  };
};

// What probing a running server observed. It holds nothing else: unknown
// keys are refused, so a probe file cannot smuggle configuration in. The
// backend it overlays is named by the file stem, not by `name`.
struct ProbeRecord {
  std::optional<std::string> name;
  std::string endpoint;  // the association key; blank is refused by the loader
  std::optional<BackendKind> kind;
  std::optional<OpenAiApi> api;
  std::optional<ServingMode> serving;
  std::optional<std::string> model;
  std::vector<Tier> tiers;  // only ever checked to be empty
  std::optional<BackendRecordKind> record;
  std::optional<ProbeProvenanceV1> provenance;

  friend bool operator==(const ProbeRecord&, const ProbeRecord&) = default;
};

template <>
struct Schema<ProbeRecord> {
  using T = ProbeRecord;
  static constexpr std::string_view name = "ProbeRecord";
  static constexpr UnknownKeys unknown = UnknownKeys::Refuse;
  static constexpr std::array fields = {
      field<&T::name, Text>("name"),
      field<&T::endpoint, Text>("endpoint"),
      field<&T::kind, Enum<BackendKind>>("kind"),
      field<&T::api, Enum<OpenAiApi>>("api"),
      field<&T::serving, Enum<ServingMode>>("serving"),
      field<&T::model, Text>("model"),
      field<&T::tiers, TierList>("tiers"),
      field<&T::record, Enum<BackendRecordKind>>("record"),
      field<&T::provenance, Struct<ProbeProvenanceV1>>("provenance"),
  };
};

// --- one value of a parsed document --------------------------------------------

Result<BackendConfig> deserialize_backend_config(const toml::DocValue& value);
Result<DgxNode> deserialize_dgx_node(const toml::DocValue& value);
Result<Crew> deserialize_crew(const toml::DocValue& value);
Result<Loadout> deserialize_loadout(const toml::DocValue& value);
Result<BundleConfig> deserialize_bundle(const toml::DocValue& value);

// --- one file's text ------------------------------------------------------------------

// The text parsed, then its root read by R; either failure carries the text.
template <Reader R>
Result<typename R::value_type> parse_dropin(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) {
    ReadError error = translate_error(std::type_identity<ReadError>{}, document.error());
    error.source = std::string(text);
    return std::unexpected(std::move(error));
  }
  return deserialize<R>(document->root, text);
}

// An operator record: the root read as a BackendConfig (`record` is skipped
// like any unknown key).
Result<BackendConfig> parse_backend_file(std::string_view text);
// A probe record: the root read as a ProbeRecord.
Result<ProbeRecord> parse_probe_record(std::string_view text);

// Whether an operator reading of a file carries the mark an older tool left
// in probe files: a provenance `source` longer than 48 bytes, beginning
// "sorv adopt v" and ending " (probed; delete this file to reset)".
bool has_old_probe_mark(const BackendConfig& backend);

}  // namespace sorv::config
