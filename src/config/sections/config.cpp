/*
 * Supplies the built-in defaults and ties the generic schema-driven readers to Config. The merged
 * tree goes through read_from_table and the parsed document through deserialize, but both work
 * from Struct<Config>, so a field added to the schema reaches both paths. The single-key reader
 * fills a Config the caller already holds.
 */
#include "config/sections/config.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace sorv::config {

BackendConfig default_ollama_backend() {
  BackendConfig backend;
  backend.name = "ollama";
  const char* host = std::getenv("OLLAMA_HOST");
  // The null test must come first: getenv returns null for an unset variable, and neither the
  // dereference nor the string_view may see that.
  backend.endpoint = host != nullptr && *host != '\0' && base::check_utf8(std::string_view(host))
                         ? std::string(host)
                         : std::string("http://127.0.0.1:11434");
  backend.model = "llama3.1:8b";
  backend.tiers = {Tier::Fast, Tier::Standard, Tier::Complex, Tier::Review};
  backend.kind = BackendKind::Ollama;
  return backend;
}

Config default_config() {
  Config config;
  config.backends.push_back(default_ollama_backend());
  return config;
}

// The whole-Config reader is instantiated here once, not in every caller.

Result<void> read_config_section_from_table(std::string_view key, const toml::Value& value, Config& config) {
  return read_field<Config>(key, Node::tree(value), config);
}

Result<Config> read_config_from_table(const toml::Table& root) { return read_from_table<Struct<Config>>(root); }
Result<Config> read_config_from_table(const toml::Value& root) { return read_from_table<Struct<Config>>(root); }

Result<Config> deserialize_config(const toml::Document& document) { return deserialize<Struct<Config>>(document.root); }
Result<Config> deserialize_config(const toml::Document& document, std::string_view source) {
  return deserialize<Struct<Config>>(document.root, source);
}

}  // namespace sorv::config
