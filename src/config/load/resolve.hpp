// The two ways a configuration is loaded: `load` reads one named file and
// nothing else; `resolve` finds the files by the search order, lays the
// project layer over the chosen file, checks names and destinations, joins
// the drop-in directories and adds the implicit backend. Both hand every
// non-fatal warning to the caller's sink as it arises and fail with the
// load error (config or io kind).
//
// Reading a configuration creates no directory and writes nothing, except the
// label migration's rewrite of a file that lies inside the configuration
// directory, also once links and ".." are resolved.
//
// The project layer (the project file, its drop-in directories, and a
// "./sorv.toml" taken as project-level) is read only where it lies inside its
// project (locate.hpp): the working file inside the working directory, the
// project's files inside the directory that holds its ".sorv". What leads
// outside, or is no regular file, is passed over with the warning of
// project_entry_refusal, and the search goes on as if it were not there.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/files/locate.hpp"
#include "config/load/load_error.hpp"
#include "config/sections/config.hpp"
#include "toml/error.hpp"
#include "toml/value.hpp"

namespace sorv::config {

// The machine-wide file, the last candidate of the search.
inline constexpr std::string_view kSystemConfigFile = "/etc/sorv/config.toml";

// Where the search looks beyond what the environment names. A test points
// the machine-wide file into its own tree, so that it runs the same whether
// or not the machine has one.
struct SearchPaths {
  std::string system_file = std::string(kSystemConfigFile);
};

// One named file through the document reader, with the label migration; no
// search, layering, checks or drop-ins.
std::expected<Config, LoadError> load(const std::string& path, const WarningSink& sink);

// resolve_config, then, on success only, publish_resolved_settings.
std::expected<Config, LoadError> resolve(const WarningSink& sink);

// The resolution proper, publishing nothing.
std::expected<Config, LoadError> resolve_config(const WarningSink& sink, const SearchPaths& paths = {});

// The file's text after the label migration, which may rewrite it only when
// migration_may_rewrite holds for `path`. A read failure is the io kind: a
// file that is not a regular one, or larger than kMaxConfigBytes, is refused
// with its path (read_text_file). With `within`, the file is one of that
// project's directory, and read only when it lies inside.
std::expected<std::string, LoadError> read_config_text(const std::string& path, const WarningSink& sink,
                                                       const std::optional<std::string>& within = std::nullopt);

// The file as a value tree; a parse failure is the config kind.
std::expected<toml::Table, LoadError> read_config_table(const std::string& path, const WarningSink& sink,
                                                        const std::optional<std::string>& within = std::nullopt);

// The config error for a TOML reader failure on `text`: the reader's layout
// with line, column and source line, that line's value shown as asterisks
// when the line or the table above it names a credential key.
LoadError toml_fault(std::string_view text, const toml::Error& error);

// Hands a non-empty `network.owned_suffixes` to publish_owned_suffixes.
void publish_resolved_settings(const Config& config);

// The candidates in search order: $SORV_CONFIG (set and valid UTF-8, even
// empty), "./sorv.toml", the user file (when the configuration directory is
// known), the machine-wide file ("/etc/sorv/config.toml").
std::vector<std::string> config_candidates(const SearchPaths& paths = {});

// Whether `chosen` is "./sorv.toml" reached through its fixed candidate (not
// named by $SORV_CONFIG as "./sorv.toml"): a project-level file to strip.
bool strip_flag(const std::optional<std::string>& chosen);

// Whether the migration may rewrite `path`: the configuration directory is
// known, `path` as written lies inside it component by component, and the
// file, its links and ".." resolved, still lies inside the resolved directory.
bool migration_may_rewrite(const std::string& path);

// "sorv: warning: {path}: `{key}` is ignored: a project configuration cannot
// set commands, endpoints or credentials".
std::string stripped_key_message(std::string_view path, std::string_view key);

}  // namespace sorv::config
