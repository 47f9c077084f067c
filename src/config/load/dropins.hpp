// The drop-in directories: "backends", "bundles", "loadouts", "crews" and
// "dgx" under the user's configuration directory and under a project's
// ".sorv". One file per entry, named by its stem. They are best effort: a
// problem with one file is a warn event on this library's event channel and
// the file is skipped; it never fails the resolution (the one exception is an
// old probe file whose declarations cannot be attributed) and never becomes a
// ConfigWarning.
//
// A project's directories come with any cloned repository, so they may only
// choose among what the user configured: from the project layer the backend,
// crew and DGX directories (endpoints, credentials, ssh hosts, crew clamps)
// are not read, and each file there gives one ConfigWarning saying so.
// Bundles and loadouts only name things configured elsewhere and are read
// from both layers. A project's drop-in directory is "<project>/.sorv/<kind>":
// a directory, or a file in it, that leads outside <project> once its links
// are followed, or is neither a directory nor a regular file where one is
// wanted, is passed over with one ConfigWarning (project_entry_refusal) and
// nothing of it is read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "config/files/locate.hpp"
#include "config/sections/backend.hpp"
#include "config/sections/config.hpp"
#include "config/sections/probe.hpp"

namespace sorv::config {

// The sink of this library's structured events; none by default.
void set_log_sink(base::LogSink sink);

// Whose directory a loader reads.
enum class DropinLayer : std::uint8_t { User, Project };

// "sorv: warning: {path}: ignored: a project configuration cannot set
// commands, endpoints or credentials"
std::string project_dropin_refusal(std::string_view path);

// The drop-in files of `dir`: entries named "{stem}.toml" with a nonempty
// stem (the entry's type unchecked, subdirectories not entered), the directory
// joined with each name, in byte order of the names. An unusable directory,
// or the part of a listing after a failure, gives nothing.
std::vector<std::filesystem::path> list_dropin_files(const std::filesystem::path& dir);

// --- backends ------------------------------------------------------------------------

// What a probe record may change on the backend of its name.
struct ProbeOverlay {
  enum class Serving : std::uint8_t { Keep, Multiplexer, Instance, InstanceWithModel };
  Serving serving_model = Serving::Keep;
  std::string model;  // InstanceWithModel only
  std::optional<OpenAiApi> api;
  std::optional<BackendKind> kind;

  friend bool operator==(const ProbeOverlay&, const ProbeOverlay&) = default;
};

struct StagedBackend {
  BackendConfig config;
  std::optional<ProbeOverlay> overlay;

  friend bool operator==(const StagedBackend&, const StagedBackend&) = default;
};

// A probe record waiting to be laid over its backend.
struct StagedProbe {
  std::filesystem::path path;
  std::string name;      // the file stem
  std::string endpoint;  // as written: the association key
  ProbeOverlay overlay;

  friend bool operator==(const StagedProbe&, const StagedProbe&) = default;
};

// The backends of one resolution, between the configuration's list and the
// final one.
struct BackendStaging {
  std::vector<StagedBackend> entries;
  std::vector<StagedProbe> probes;

  BackendStaging() = default;
  // The configuration's backends, in order, none overlaid.
  explicit BackendStaging(std::vector<BackendConfig> backends);
};

// Appends a backend, not overlaid (the implicit default backend).
void push_backend_entry(BackendStaging& staging, BackendConfig backend);

// Reads one backends directory into the staging area: operator records
// replace or add backends, probe records are queued. Returns the refusal text
// of an old probe file that also declares operator fields, which ends the
// resolution (the files before it stay staged). From the project layer no
// file is read: each gives its ConfigWarning to `warnings`.
std::optional<std::string> load_backend_dropins(BackendStaging& staging, const std::filesystem::path& dir,
                                                DropinLayer layer, const WarningSink& warnings);

// One operator file and one probe file; they stage, or warn through warn_once.
void stage_operator_record(BackendStaging& staging, const std::filesystem::path& path, std::string_view name,
                           std::string_view text);
void check_probe_record(BackendStaging& staging, const std::filesystem::path& path, std::string_view name,
                        std::string_view text);

// Lays each queued probe over the one backend of its name when their
// destinations agree; empties the queue.
void attach_probe_records(BackendStaging& staging);

// Attaches what is still queued, then flattens every staged backend with its
// overlay into the final list, in order.
std::vector<BackendConfig> merge_staged_backends(BackendStaging staging);

// Emits `text` as a warn event (target "sorv_core::config::backend") unless
// this process has emitted it already.
void warn_once(std::string_view text);

// --- bundles, loadouts, crews, DGX nodes ------------------------------------------------

// Each reads one directory into `config`: an entry replaces the one of its
// name whole (a DGX node in place, a new one appended). A malformed file is a
// warn event with the fields `path` and `error`. The crew and DGX loaders read
// nothing from the project layer: each file there gives its ConfigWarning.
void load_bundle_dropins(Config& config, const std::filesystem::path& dir, DropinLayer layer,
                         const WarningSink& warnings);
void load_loadout_dropins(Config& config, const std::filesystem::path& dir, DropinLayer layer,
                          const WarningSink& warnings);
void load_crew_dropins(Config& config, const std::filesystem::path& dir, DropinLayer layer,
                       const WarningSink& warnings);
void load_dgx_dropins(Config& config, const std::filesystem::path& dir, DropinLayer layer, const WarningSink& warnings);

}  // namespace sorv::config
