/*
 * Instantiates the schema-driven reader for each kind of drop-in document and recognises old probe
 * files by their provenance text. The deserialize functions take an already parsed value, while
 * the parse functions start from a file's text and attach it to errors.
 */
#include "config/sections/probe.hpp"

namespace sorv::config {

Result<BackendConfig> deserialize_backend_config(const toml::DocValue& value) {
  return deserialize<Struct<BackendConfig>>(value);
}
Result<DgxNode> deserialize_dgx_node(const toml::DocValue& value) { return deserialize<Struct<DgxNode>>(value); }
Result<Crew> deserialize_crew(const toml::DocValue& value) { return deserialize<Struct<Crew>>(value); }
Result<Loadout> deserialize_loadout(const toml::DocValue& value) { return deserialize<Struct<Loadout>>(value); }
Result<BundleConfig> deserialize_bundle(const toml::DocValue& value) {
  return deserialize<Struct<BundleConfig>>(value);
}

Result<BackendConfig> parse_backend_file(std::string_view text) { return parse_dropin<Struct<BackendConfig>>(text); }

Result<ProbeRecord> parse_probe_record(std::string_view text) { return parse_dropin<Struct<ProbeRecord>>(text); }

// A missing provenance or source means no mark. "sorv adopt v1" followed by the tail is 49 bytes
// and passes; head and tail joined directly are 48 and fail.
bool has_old_probe_mark(const BackendConfig& backend) {
  static constexpr std::string_view kHead = "sorv adopt v";
  static constexpr std::string_view kTail = " (probed; delete this file to reset)";
  if (!backend.provenance || !backend.provenance->source) return false;
  const std::string& source = *backend.provenance->source;
  // Longer than head and tail together: something must stand between them.
  return source.size() > kHead.size() + kTail.size() && source.starts_with(kHead) && source.ends_with(kTail);
}

}  // namespace sorv::config
