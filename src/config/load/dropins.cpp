/*
 * Turns directories of TOML files into configuration entries named by file stem. The loaders list
 * a directory, judge it and its files by layer, read each text and parse it. Bundles, loadouts,
 * crews and DGX nodes go straight into a Config, while backends pass through a BackendStaging. The
 * staging depends on order: loading fills the entries and queues probes, and the merge comes last,
 * because a probe can only be matched once the backends are known. Events share one channel, and
 * backend warnings are also filtered through a process-wide set of texts.
 */
#include "config/load/dropins.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "config/files/read_text.hpp"
#include "platform/env.hpp"

namespace sorv::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWarn = "WARN";
constexpr std::string_view kBackendTarget = "sorv_core::config::backend";

base::LogChannel& log_channel() {
  // Built on first use, so a call from another file's static initialiser still finds a constructed
  // channel.
  static base::LogChannel channel;
  return channel;
}

// For messages only; code that opens or judges a file uses path.native().
std::string shown(const fs::path& path) { return base::lossy_utf8(path.native()); }

// A drop-in file that may be read: its UTF-8 stem and its UTF-8 text. Files
// that are neither are passed over without a word.
struct DropinFile {
  fs::path path;
  std::string name;
  std::string text;
};

// The project a drop-in directory of the project layer belongs to: the
// directory that holds the ".sorv" that holds it.
std::string project_root(const fs::path& dir) { return dir.parent_path().parent_path().native(); }

// With an empty sink the entry is still refused and only the notice is lost.
void refuse(const fs::path& path, const WarningSink& warnings) {
  if (warnings) warnings(ConfigWarning{project_entry_refusal(shown(path)), "", 0});
}

// How a file or directory of `layer` stands: the user's are taken as they
// are; the project's are judged, and one that leads outside the project (or
// is another kind of file) gives its warning.
ProjectEntry judge(const fs::path& path, DropinLayer layer, const WarningSink& warnings) {
  if (layer != DropinLayer::Project) return ProjectEntry::Regular;
  // For /p/.sorv/crews/a.toml the file is judged against the root /p.
  const ProjectEntry entry =
      judge_project_entry(platform::default_env(), project_root(path.parent_path()), path.native());
  if (entry == ProjectEntry::Refused) refuse(path, warnings);
  return entry;
}

// Whether the files of a drop-in directory may be listed at all.
bool may_list(const fs::path& dir, DropinLayer layer, const WarningSink& warnings) {
  if (layer != DropinLayer::Project) return true;
  const ProjectEntry entry = judge_project_entry(platform::default_env(), project_root(dir), dir.native());
  if (entry == ProjectEntry::Refused) refuse(dir, warnings);
  // Only a Refused directory has warned by now; a missing one ends here in silence.
  return entry == ProjectEntry::Directory;
}

std::optional<DropinFile> open_dropin(const fs::path& path, DropinLayer layer, const WarningSink& warnings) {
  std::string file_name = path.filename().native();
  // Relies on the name having come from list_dropin_files, which guarantees the suffix: "a.toml"
  // gives "a", and the subtraction cannot wrap.
  std::string stem = file_name.substr(0, file_name.size() - std::string_view(".toml").size());
  // The stem becomes a map key or an entry's name, so a bad one ends the file before anything is
  // opened.
  if (!base::check_utf8(std::string_view(stem))) return std::nullopt;
  if (judge(path, layer, warnings) != ProjectEntry::Regular) return std::nullopt;
  // Set for the project layer alone, so the read gets the same root that judge used.
  std::optional<std::string> within;
  if (layer == DropinLayer::Project) within = project_root(path.parent_path());
  auto text = read_text_file(platform::default_env(), path.native(), within);
  if (!text) return std::nullopt;
  return DropinFile{path, std::move(stem), std::move(*text)};
}

// From the project layer, every file of a refused kind gives its warning and
// nothing is read. Returns whether the directory was refused.
bool refuse_project_dir(const fs::path& dir, DropinLayer layer, const WarningSink& warnings) {
  // False tells the caller to go on and load; true ends its work, whether or not the directory
  // could be listed.
  if (layer != DropinLayer::Project) return false;
  if (!may_list(dir, layer, warnings)) return true;
  for (const fs::path& path : list_dropin_files(dir)) {
    // The name alone gives the warning and no file is opened, so an empty or malformed file is
    // reported like a valid one.
    if (warnings) warnings(ConfigWarning{project_dropin_refusal(shown(path)), "", 0});
  }
  return true;
}

// Serves syntax errors, unknown record values and bad fields alike. The path in the text keeps
// equal errors in two files apart for warn_once.
std::string malformed_backend(const fs::path& path, const ReadError& error) {
  return shown(path) + ": skipping malformed backend file: " + error.display();
}

// The configuration's own list may hold a name twice, since staging does not merge names; callers
// treat none, one and several differently.
std::size_t count_named(const BackendStaging& staging, std::string_view name) {
  return static_cast<std::size_t>(
      std::ranges::count_if(staging.entries, [&](const StagedBackend& entry) { return entry.config.name == name; }));
}

// What an old probe file declares besides its mark, in the refusal text.
std::string_view undeclarable(const BackendConfig& backend, bool probe_read) {
  // The order matters: both together must be tested before either alone. With neither, `slots = 2`
  // fails the probe reading and blames the keys, while `tiers` reads and leaves the last text.
  if (backend.model && backend.card) return "a model and a card";
  if (backend.model) return "a model";
  if (backend.card) return "a card";
  if (!probe_read) return "keys outside the old probe cache's raw shape";
  return "operator fields beside the probe marker";
}

// An empty string counts as absent, just as an empty endpoint does.
bool has_model_path(const BackendConfig& backend) { return backend.model_path && !backend.model_path->empty(); }

// The reading of bundles, loadouts, crews and DGX nodes: each readable file
// read as R and joined, each malformed one a warn event.
template <Reader R, class Join>
void load_entries(const fs::path& dir, DropinLayer layer, const WarningSink& warnings, std::string_view target,
                  std::string_view malformed, Join join) {
  // Judges the directory once; open_dropin still judges each file, as a link inside a permitted
  // directory may lead elsewhere.
  if (!may_list(dir, layer, warnings)) return;
  for (const fs::path& path : list_dropin_files(dir)) {
    std::optional<DropinFile> file = open_dropin(path, layer, warnings);
    if (!file) continue;
    auto value = parse_dropin<R>(file->text);
    if (!value) {
      // Does not go through warn_once, so loading the same malformed file again reports it again.
      log_channel().emit(base::LogRecord{
          target, kWarn, std::string(malformed), {{"path", shown(path)}, {"error", value.error().display()}}});
      // An entry of this name that is already configured stays as it was.
      continue;
    }
    // The join may move out of both arguments, so neither is used after it.
    join(file->name, std::move(*value));
  }
}

}  // namespace

// The channel is static, so a sink that captures an object must be replaced before that object
// dies.
void set_log_sink(base::LogSink sink) { log_channel().set(std::move(sink)); }

std::string project_dropin_refusal(std::string_view path) {
  return "sorv: warning: " + std::string(path) +
         ": ignored: a project configuration cannot set commands, endpoints or credentials";
}

std::vector<fs::path> list_dropin_files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing; the loop is then
  // not entered.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().native();
    // Strictly longer than the suffix, which drops a file named just ".toml". The match is
    // case-sensitive, so "notes.TOML" is left out.
    if (name.size() > std::string_view(".toml").size() && name.ends_with(".toml")) names.push_back(std::move(name));
  }
  // Directory order is unspecified, and this order decides the order of warnings and appended
  // entries, and which files come before a refusal. Whole names are compared, so "a-b.toml"
  // precedes "a.toml" ('-' is 0x2D, '.' is 0x2E).
  std::ranges::sort(names);
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(dir / name);
  return out;
}

// --- backends ----------------------------------------------------------------------------

BackendStaging::BackendStaging(std::vector<BackendConfig> backends) {
  entries.reserve(backends.size());
  for (BackendConfig& backend : backends) entries.push_back(StagedBackend{std::move(backend), std::nullopt});
}

// Checks neither name nor destination: pushing a name that is already staged makes a duplicate,
// and drop-ins of that name are then turned away.
void push_backend_entry(BackendStaging& staging, BackendConfig backend) {
  staging.entries.push_back(StagedBackend{std::move(backend), std::nullopt});
}

// Sorts each file by what it declares. A `record` key decides outright; without one the file is an
// operator record unless it bears the old probe mark, and a marked file is a probe only in the raw
// probe shape.
std::optional<std::string> load_backend_dropins(BackendStaging& staging, const fs::path& dir, DropinLayer layer,
                                                const WarningSink& warnings) {
  if (refuse_project_dir(dir, layer, warnings)) return std::nullopt;
  for (const fs::path& path : list_dropin_files(dir)) {
    std::optional<DropinFile> file = open_dropin(path, layer, warnings);
    if (!file) continue;
    // Parsed generically first, because the `record` key must be known before a reader is chosen;
    // that reader parses the text again.
    auto document = toml::parse(file->text);
    if (!document) {
      ReadError error = translate_error(std::type_identity<ReadError>{}, document.error());
      // Attached by hand so that this error displays like those of the typed readers.
      error.source = file->text;
      warn_once(malformed_backend(path, error));
      continue;
    }
    if (const toml::DocEntry* record = document->root.find("record")) {
      auto kind = deserialize<Enum<BackendRecordKind>>(record->value, file->text);
      if (!kind) {
        // An unknown value skips the file; it does not fall back to the checks for files without
        // the key.
        warn_once(malformed_backend(path, kind.error()));
      } else if (*kind == BackendRecordKind::OperatorV1) {
        stage_operator_record(staging, path, file->name, file->text);
      } else {
        check_probe_record(staging, path, file->name, file->text);
      }
      // The mark is not looked at once a record key is present, which is why adding `record =
      // "operator_v1"` settles a file refused below.
      continue;
    }
    auto backend = parse_backend_file(file->text);
    if (!backend) {
      warn_once(malformed_backend(path, backend.error()));
      continue;
    }
    if (!has_old_probe_mark(*backend)) {
      stage_operator_record(staging, path, file->name, file->text);
      continue;
    }
    auto probe = parse_probe_record(file->text);
    // The raw shape: `serving = "instance"` without a model passes, while a file with `slots` does
    // not read as a probe and falls through to the refusal.
    if (probe && !probe->model && probe->tiers.empty()) {
      check_probe_record(staging, path, file->name, file->text);
      continue;
    }
    return shown(path) + ": this backend drop-in carries the old sorv-adopt probe marker but also " +
           std::string(undeclarable(*backend, probe.has_value())) +
           " — written by an older sorv, its declarations cannot be attributed: as an operator record (A) they "
           "replace the configured backend wholesale; as a probe overlay (B) they are per-session residue that "
           "must be discarded. Refusing to guess — delete the file to re-probe, or add `record = \"operator_v1\"` "
           "to claim it as configuration.";
  }
  return std::nullopt;
}

void stage_operator_record(BackendStaging& staging, const fs::path& path, std::string_view name,
                           std::string_view text) {
  // All checks come before the staging is touched, so a skipped file leaves the entry of its name
  // unchanged.
  auto backend = parse_backend_file(text);
  if (!backend) {
    warn_once(malformed_backend(path, backend.error()));
    return;
  }
  // The stem wins over a `name` key: big.toml with name = "other" stages `big`.
  backend->name = std::string(name);
  const bool endpoint = !backend->endpoint.empty();
  if (endpoint && has_model_path(*backend)) {
    warn_once(shown(path) + ": skipping backend drop-in: backend `" + backend->name +
              "` declares BOTH an endpoint and a model_path — a backend has ONE destination; remove one");
    return;
  }
  if (!endpoint && !has_model_path(*backend)) {
    warn_once(shown(path) + ": skipping backend with neither endpoint nor model_path");
    return;
  }
  switch (count_named(staging, name)) {
    case 0: staging.entries.push_back(StagedBackend{std::move(*backend), std::nullopt}); return;
    // Assigned whole at the same position: a configured slots = 8 is lost unless the file sets
    // slots too, and any overlay goes with it.
    case 1: {
      auto it =
          std::ranges::find_if(staging.entries, [&](const StagedBackend& entry) { return entry.config.name == name; });
      *it = StagedBackend{std::move(*backend), std::nullopt};
      return;
    }
    // Nothing tells which of them is meant, so all stay as they were.
    default: warn_once(shown(path) + ": several staged backends share this name — drop-in not merged");
  }
}

void check_probe_record(BackendStaging& staging, const fs::path& path, std::string_view name, std::string_view text) {
  auto record = parse_probe_record(text);
  std::string reason;
  // The first reason found is the one reported. A failed parse must be caught first, since the
  // later tests dereference the record.
  if (!record) {
    reason = "not a valid probe record: " + record.error().display();
  } else if (base::trim_white_space(record->endpoint).empty()) {
    reason = "probe record has no endpoint (the association key)";
  } else if (record->model && record->serving != ServingMode::Instance) {
    reason =
        "probe record carries a model without serving = \"instance\" — only an instance's model is backend "
        "truth";
  } else if (!record->tiers.empty()) {
    reason =
        "probe record carries operator-owned field `tiers` — a probe overlay may hold only "
        "endpoint/kind/api/serving (plus an instance's model)";
  }
  if (!reason.empty()) {
    warn_once(shown(path) + ": invalid probe record — not overlaid (delete the file to re-probe): " + reason);
    return;
  }
  // Without a serving key the overlay stays at Keep; an unset api or kind likewise means no
  // change.
  ProbeOverlay overlay{ProbeOverlay::Serving::Keep, {}, record->api, record->kind};
  if (record->serving == ServingMode::Multiplexer) {
    overlay.serving_model = ProbeOverlay::Serving::Multiplexer;
  } else if (record->serving == ServingMode::Instance) {
    // A model with any other serving was rejected above, so this is the one place that fills
    // overlay.model.
    overlay.serving_model = record->model ? ProbeOverlay::Serving::InstanceWithModel : ProbeOverlay::Serving::Instance;
    if (record->model) overlay.model = std::move(*record->model);
  }
  staging.probes.push_back(StagedProbe{path, std::string(name), std::move(record->endpoint), std::move(overlay)});
}

void attach_probe_records(BackendStaging& staging) {
  // Taken out first, so the queue ends empty whatever becomes of each probe, and a second call
  // finds nothing to do.
  std::vector<StagedProbe> probes = std::exchange(staging.probes, {});
  for (StagedProbe& probe : probes) {
    switch (count_named(staging, probe.name)) {
      case 0:
        warn_once(shown(probe.path) + ": probe record names an unconfigured backend — ignored (delete the file)");
        continue;
      // Leaves only the switch and goes on to the matching; the `continue` of the other cases
      // drops the probe.
      case 1: break;
      default:
        warn_once(shown(probe.path) + ": several staged backends share this name — probe record not attached");
        continue;
    }
    // The count was exactly one, so the search cannot return end.
    StagedBackend& backend = *std::ranges::find_if(
        staging.entries, [&](const StagedBackend& entry) { return entry.config.name == probe.name; });
    // An empty endpoint on either side is no HTTP destination; both absent
    // counts as agreeing, but a backend served from a file never takes a probe.
    if (backend.config.endpoint == probe.endpoint && !has_model_path(backend.config)) {
      // Endpoints are compared byte for byte. A later probe of the same name replaces an earlier
      // overlay; the two are not combined.
      backend.overlay = std::move(probe.overlay);
    } else {
      warn_once(shown(probe.path) + ": probe record's destination does not match the configured backend (configured=" +
                backend.config.endpoint + ", probed=" + probe.endpoint + ") — not overlaid");
    }
  }
}

std::vector<BackendConfig> merge_staged_backends(BackendStaging staging) {
  attach_probe_records(staging);
  std::vector<BackendConfig> out;
  out.reserve(staging.entries.size());
  for (StagedBackend& entry : staging.entries) {
    BackendConfig config = std::move(entry.config);
    if (entry.overlay) {
      const ProbeOverlay& overlay = *entry.overlay;
      // A value set by the probe wins; an unset one keeps what was configured.
      if (overlay.kind) config.kind = overlay.kind;
      if (overlay.api) config.api = overlay.api;
      switch (overlay.serving_model) {
        case ProbeOverlay::Serving::Keep: break;
        case ProbeOverlay::Serving::Multiplexer: config.serving = ServingMode::Multiplexer; break;
        // The configured model stays here; only the next case replaces it.
        case ProbeOverlay::Serving::Instance: config.serving = ServingMode::Instance; break;
        case ProbeOverlay::Serving::InstanceWithModel:
          config.serving = ServingMode::Instance;
          config.model = overlay.model;
          break;
      }
    }
    // Runs after the overlay, so a probed kind or serving cannot contradict the destination. If
    // both destinations are set the endpoint wins; with neither, the backend passes unchanged.
    if (!config.endpoint.empty()) {
      if (config.kind == BackendKind::Embedded) config.kind.reset();
    } else if (has_model_path(config)) {
      config.kind = BackendKind::Embedded;
      config.serving = ServingMode::Instance;
    }
    out.push_back(std::move(config));
  }
  return out;
}

// A text counts as emitted once it is in the set, even if no sink was installed at the time. The
// set lives as long as the process and grows with each new text.
void warn_once(std::string_view text) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> warned;
  bool fresh = false;
  {
    // Held only for the insertion, so a sink that itself calls warn_once does not deadlock.
    std::lock_guard lock(mutex);
    fresh = warned.emplace(text).second;
  }
  if (fresh) log_channel().emit(base::LogRecord{kBackendTarget, kWarn, std::string(text), {}});
}

// --- bundles, loadouts, crews, DGX nodes ------------------------------------------------

void load_bundle_dropins(Config& config, const fs::path& dir, DropinLayer layer, const WarningSink& warnings) {
  // The directory loaded last wins for a shared name, so callers set precedence by the order of
  // their calls.
  load_entries<Struct<BundleConfig>>(dir, layer, warnings, "sorv_core::config::profile",
                                     "skipping malformed bundle file", [&](std::string& name, BundleConfig value) {
                                       config.bundles.insert_or_assign(std::move(name), std::move(value));
                                     });
}

void load_loadout_dropins(Config& config, const fs::path& dir, DropinLayer layer, const WarningSink& warnings) {
  load_entries<Struct<Loadout>>(
      dir, layer, warnings, "sorv_core::config::loadout", "skipping malformed loadout file",
      [&](std::string& name, Loadout value) { config.loadouts.insert_or_assign(std::move(name), std::move(value)); });
}

void load_crew_dropins(Config& config, const fs::path& dir, DropinLayer layer, const WarningSink& warnings) {
  // Must come first: past this line the layer is User, so load_entries never reads a project's
  // crews.
  if (refuse_project_dir(dir, layer, warnings)) return;
  load_entries<Struct<Crew>>(
      dir, layer, warnings, "sorv_core::config::crew", "skipping malformed crew file",
      [&](std::string& name, Crew value) { config.crews.insert_or_assign(std::move(name), std::move(value)); });
}

void load_dgx_dropins(Config& config, const fs::path& dir, DropinLayer layer, const WarningSink& warnings) {
  if (refuse_project_dir(dir, layer, warnings)) return;
  load_entries<Struct<DgxNode>>(dir, layer, warnings, "sorv_core::config", "skipping malformed dgx node file",
                                [&](std::string& name, DgxNode node) {
                                  // Set before the search, so a `name` key in the file has no say
                                  // in which node is replaced.
                                  node.name = std::move(name);
                                  // Created by the first node that reads; malformed files alone
                                  // leave the section unset.
                                  if (!config.dgx) config.dgx.emplace();
                                  auto& nodes = config.dgx->nodes;
                                  auto it = std::ranges::find_if(nodes,
                                                                 [&](const DgxNode& n) { return n.name == node.name; });
                                  if (it != nodes.end()) {
                                    *it = std::move(node);
                                  } else {
                                    nodes.push_back(std::move(node));
                                  }
                                });
}

}  // namespace sorv::config
