#include "config/load/resolve.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>

#include "base/expected.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/files/read_text.hpp"
#include "config/load/dropins.hpp"
#include "config/load/layering.hpp"
#include "config/sections/network.hpp"
#include "config/write/migrate.hpp"
#include "config/write/write.hpp"
#include "platform/env.hpp"
#include "platform/file_util.hpp"
#include "toml/toml.hpp"

namespace sorv::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWorkingDirectoryFile = "./sorv.toml";
// The directory a working file taken as project-level must lie in.
constexpr std::string_view kWorkingDirectory = ".";

std::optional<std::string> explicit_file() {
  const char* value = std::getenv("SORV_CONFIG");
  if (value == nullptr || !base::check_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

// Status through links; a path whose status cannot be taken is not one.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

LoadError io_error(const platform::SysError& error) { return LoadError::io(platform::os_error_text(error)); }

LoadError config_error(const ReadError& error) { return LoadError::config(error.display()); }

// Keys whose values are credentials, or tables of them. A TOML fault on a line
// that sets one (or inside a table named by one) shows that line's value as
// asterisks: the parser cannot say which string a half-written line holds.
constexpr std::string_view kSecretKeys[] = {"api_key_env", "api_key_file", "headers", "env"};

bool names_secret_key(std::string_view text) {
  for (auto key : kSecretKeys) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
      const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_' ||
                                       text[at - 1] == '-');
      const std::size_t end = at + key.size();
      const bool ends = end == text.size() ||
                        !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_' || text[end] == '-');
      if (starts && ends) return true;
    }
  }
  return false;
}

// The masked extent for a fault at `at`: from the first '=' of its line (or
// the line's start) to the line's end, when the line or the table header above
// it names a secret-bearing key.
std::optional<toml::Span> secret_extent(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  std::size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
  begin = (begin == std::string_view::npos || at == 0) ? 0 : begin + 1;
  if (at > 0 && text[at - 1] == '\n') begin = at;
  std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view line = text.substr(begin, end - begin);
  bool secret = names_secret_key(line);
  // The nearest header line above.
  for (std::size_t cursor = begin; !secret && cursor > 0;) {
    std::size_t prev = text.rfind('\n', cursor - 1 == 0 ? 0 : cursor - 2);
    std::size_t start = (prev == std::string_view::npos || cursor < 2) ? 0 : prev + 1;
    std::string_view above = text.substr(start, cursor - 1 - start);
    std::size_t first = above.find_first_not_of(" \t");
    if (first != std::string_view::npos && above[first] == '[') {
      secret = names_secret_key(above);
      break;
    }
    cursor = start;
  }
  if (!secret) return std::nullopt;
  const std::size_t eq = line.find('=');
  return toml::Span{begin + (eq == std::string_view::npos ? 0 : eq + 1), end};
}

// Whether the file as it stands now has labels to move. A file that cannot be
// read has none: the migration's own read reports the failure.
bool holds_old_labels(const std::string& path, const std::optional<std::string>& within) {
  auto text = read_text_file(platform::default_env(), path, within);
  return text && translate_tenacity_section(*text).has_value();
}

// Whether a file of the project layer may be read; one that leads outside
// the project, or is no regular file, is passed over with its warning.
bool admit_project_file(const std::string& root, const std::string& path, const WarningSink& sink) {
  switch (judge_project_entry(platform::default_env(), root, path)) {
    case ProjectEntry::Regular: return true;
    case ProjectEntry::Refused:
      if (sink) sink(ConfigWarning{project_entry_refusal(base::lossy_utf8(path)), "", 0});
      return false;
    default: return false;
  }
}

// --- the writer of a Config as a table ----------------------------------------

std::expected<toml::Table, LoadError> defaults_as_table() {
  auto table = config_to_toml_table(default_config());
  if (!table) return std::unexpected(LoadError::config(std::string(write_error_text(table.error()))));
  return std::move(*table);
}

// --- checks -------------------------------------------------------------------

std::expected<void, LoadError> check_names(const Config& config) {
  std::set<std::string_view> seen;
  std::size_t position = 0;
  for (const auto& backend : config.backends) {
    ++position;
    if (base::is_blank(backend.name))
      return std::unexpected(LoadError::config(
          "backend #" + std::to_string(position) +
          " has no name — every [[backends]] entry needs a unique `name` (selection, overrides, and card "
          "bindings are name-based)"));
    if (!seen.insert(backend.name).second)
      return std::unexpected(LoadError::config(
          "two backends share the name `" + backend.name +
          "` — backend selection is name-based everywhere (default_backend, $SORV_PROVIDER, --backend-*, card "
          "bindings), so a duplicate can activate the wrong card; rename one"));
  }
  for (const auto& backend : config.backends) {
    if (!backend.endpoint.empty() && backend.model_path && !backend.model_path->empty())
      return std::unexpected(LoadError::config("backend `" + backend.name +
                                               "` declares BOTH an endpoint and a model_path — a backend has "
                                               "ONE destination; remove one"));
  }
  seen.clear();
  position = 0;
  for (const auto& provider : config.providers) {
    ++position;
    if (base::is_blank(provider.name))
      return std::unexpected(LoadError::config(
          "provider #" + std::to_string(position) +
          " has no name — every [[providers]] entry needs a unique `name` (selection is name-based)"));
    if (!seen.insert(provider.name).second)
      return std::unexpected(LoadError::config(
          "two providers share the name `" + provider.name +
          "` — provider selection is name-based ($SORV_PROVIDER, default_backend), so a duplicate can run the "
          "wrong one; rename one"));
  }
  return {};
}

// Strips a project-level layer and warns once per key it lost, in removal
// order.
void strip_with_warnings(toml::Value& root, std::string_view path, const WarningSink& sink) {
  for (const auto& key : strip_operator_keys(root))
    if (sink) sink(ConfigWarning{stripped_key_message(path, key), "", 0});
}

std::expected<Config, LoadError> read_merged(const toml::Table& table) {
  auto config = read_config_from_table(table);
  if (!config) return std::unexpected(config_error(config.error()));
  return std::move(*config);
}

// The configuration from the chosen file, the project file or neither, read
// before any drop-in; a fault of the chosen file shows before one of the
// project file (Resolve.FailuresComeInReadingOrder).
// A stripped chosen file is the working file, read as a file of the working
// directory; the project file is read as one of `project_root`.
std::expected<Config, LoadError> build_config(const std::optional<std::string>& chosen, bool strip,
                                              const std::optional<std::string>& project,
                                              const std::optional<std::string>& project_root, const WarningSink& sink) {
  if (!chosen && !project) return default_config();
  std::optional<std::string> chosen_within;
  if (strip) chosen_within = std::string(kWorkingDirectory);
  if (project) {
    toml::Value base;
    if (chosen) {
      base = toml::Value::make_table(SORV_TRY(read_config_table(*chosen, sink, chosen_within)));
      if (strip) strip_with_warnings(base, *chosen, sink);
    } else {
      base = toml::Value::make_table(SORV_TRY(defaults_as_table()));
    }
    toml::Value overlay = toml::Value::make_table(SORV_TRY(read_config_table(*project, sink, project_root)));
    const ArrayMode mode = decide_array_mode(overlay, base);
    // Always: a project file never sets an operator-level key.
    strip_with_warnings(overlay, *project, sink);
    merge_toml_tables(base, std::move(overlay), mode);
    return read_merged(base.table);
  }
  if (!strip) return load(*chosen, sink);
  toml::Value table = toml::Value::make_table(SORV_TRY(read_config_table(*chosen, sink, chosen_within)));
  strip_with_warnings(table, *chosen, sink);
  return read_merged(table.table);
}

// The drop-ins, once the files have been read: the backend drop-ins staged
// over the configuration's list, the user's then the project's; the implicit
// backend when there is still none and no provider; the other drop-in kinds;
// the probes laid over their backends and the staged list flattened. The
// ResolveDropins tests pin that order.
std::expected<void, LoadError> join_dropins(Config& config, const std::optional<std::string>& project_dir,
                                            const WarningSink& sink) {
  struct Layer {
    fs::path dir;
    DropinLayer layer;
  };
  std::vector<Layer> layers;
  if (auto dir = config_dir()) layers.push_back({fs::path(*dir), DropinLayer::User});
  if (project_dir) layers.push_back({fs::path(*project_dir), DropinLayer::Project});

  BackendStaging staging(std::move(config.backends));
  config.backends.clear();
  for (const auto& [dir, layer] : layers)
    if (auto refusal = load_backend_dropins(staging, dir / "backends", layer, sink))
      return std::unexpected(LoadError::config(std::move(*refusal)));
  if (staging.entries.empty() && config.providers.empty()) push_backend_entry(staging, default_ollama_backend());
  using Loader = void (*)(Config&, const fs::path&, DropinLayer, const WarningSink&);
  const std::pair<const char*, Loader> kinds[] = {{"bundles", &load_bundle_dropins},
                                                  {"loadouts", &load_loadout_dropins},
                                                  {"crews", &load_crew_dropins},
                                                  {"dgx", &load_dgx_dropins}};
  for (const auto& [name, load] : kinds)
    for (const auto& [dir, layer] : layers) load(config, dir / name, layer, sink);
  attach_probe_records(staging);
  config.backends = merge_staged_backends(std::move(staging));
  return {};
}

}  // namespace

LoadError toml_fault(std::string_view text, const toml::Error& error) {
  ReadError e = translate_error(std::type_identity<ReadError>{}, error);
  e.source = std::string(text);
  if (auto mask = secret_extent(text, error.span.start)) e.mask_secret(*mask);
  return LoadError::config(e.display());
}

std::string stripped_key_message(std::string_view path, std::string_view key) {
  std::string out = "sorv: warning: ";
  out.append(path).append(": `").append(key).append(
      "` is ignored: a project configuration cannot set commands, endpoints or credentials");
  return out;
}

std::vector<std::string> config_candidates(const SearchPaths& paths) {
  std::vector<std::string> out;
  if (auto file = explicit_file()) out.push_back(std::move(*file));
  out.emplace_back(kWorkingDirectoryFile);
  if (auto dir = config_dir()) out.push_back(platform::join_path(*dir, "config.toml"));
  out.push_back(paths.system_file);
  return out;
}

bool strip_flag(const std::optional<std::string>& chosen) {
  if (!chosen || !same_path(*chosen, kWorkingDirectoryFile)) return false;
  auto named = explicit_file();
  return !named || !same_path(*named, kWorkingDirectoryFile);
}

bool migration_may_rewrite(const std::string& path) {
  auto dir = config_dir();
  if (!dir || !path_within(path, *dir)) return false;
  // A link or ".." may lead the written path out of the directory; only the
  // file it really names counts.
  std::unique_ptr<char, decltype(&std::free)> real_path(::realpath(path.c_str(), nullptr), &std::free);
  std::unique_ptr<char, decltype(&std::free)> real_dir(::realpath(dir->c_str(), nullptr), &std::free);
  return real_path && real_dir && path_within(real_path.get(), real_dir.get());
}

std::expected<std::string, LoadError> read_config_text(const std::string& path, const WarningSink& sink,
                                                       const std::optional<std::string>& within) {
  // The migration takes the configuration lock (a file created and removed
  // beside the configuration) before it reads whenever it may rewrite; a file
  // without old labels is only read, so that loading writes nothing.
  const bool may_rewrite = migration_may_rewrite(path) && holds_old_labels(path, within);
  auto text = migrate_legacy_labels(path, may_rewrite, sink, within);
  if (!text) return std::unexpected(io_error(text.error()));
  return std::move(*text);
}

std::expected<toml::Table, LoadError> read_config_table(const std::string& path, const WarningSink& sink,
                                                        const std::optional<std::string>& within) {
  const std::string text = SORV_TRY(read_config_text(path, sink, within));
  auto document = toml::parse(text);
  if (!document) return std::unexpected(toml_fault(text, document.error()));
  auto table = toml::to_value_tree(*document);
  if (!table) return std::unexpected(toml_fault(text, table.error()));
  return std::move(*table);
}

std::expected<Config, LoadError> load(const std::string& path, const WarningSink& sink) {
  const std::string text = SORV_TRY(read_config_text(path, sink));
  auto document = toml::parse(text);
  if (!document) return std::unexpected(toml_fault(text, document.error()));
  auto config = deserialize_config(*document, text);
  if (!config) return std::unexpected(config_error(config.error()));
  return std::move(*config);
}

std::expected<Config, LoadError> resolve_config(const WarningSink& sink, const SearchPaths& paths) {
  std::optional<std::string> chosen;
  for (auto& candidate : config_candidates(paths)) {
    // The working file taken as project-level comes with the working tree.
    const bool project_level = strip_flag(candidate);
    if (project_level ? admit_project_file(std::string(kWorkingDirectory), candidate, sink)
                      : is_regular_file(candidate)) {
      chosen = std::move(candidate);
      break;
    }
  }
  const bool strip = strip_flag(chosen);
  const std::optional<std::string> project_file = find_project_config();
  std::optional<std::string> project_dir;
  std::optional<std::string> project_root;
  if (project_file) {
    project_dir = platform::parent_path(*project_file);
    project_root = project_root_of(*project_file);
  }
  std::optional<std::string> overlay = project_file;
  if (overlay && chosen && same_path(*overlay, *chosen)) overlay.reset();
  if (overlay && !(project_root && admit_project_file(*project_root, *overlay, sink))) overlay.reset();

  Config config = SORV_TRY(build_config(chosen, strip, overlay, project_root, sink));
  SORV_TRY(check_names(config));

  SORV_TRY(join_dropins(config, project_dir, sink));
  return config;
}

void publish_resolved_settings(const Config& config) {
  if (!config.network.owned_suffixes.empty()) publish_owned_suffixes(config.network.owned_suffixes);
}

std::expected<Config, LoadError> resolve(const WarningSink& sink) {
  auto config = resolve_config(sink);
  if (config) publish_resolved_settings(*config);
  return config;
}

}  // namespace sorv::config
