// The rewrite of old initiative labels. Older files name the initiative
// section [tenacity] and use the labels "relaxed", "standard", "insistent" and
// "relentless"; the loader reads [initiative] with "patient", "measured",
// "decisive" and "eager". Every file read as a whole passes through
// migrate_legacy_labels before it is parsed: the old section is moved and its
// labels translated on the lossless syntax tree, so that comments, spacing
// and the order of everything else stay byte for byte.
//
// A file the caller may rewrite (one inside the user's configuration
// directory) is also written back, under the configuration lock file and by a
// durable replace. An editor saving it takes no lock, so the file is replaced
// only when it cannot be in the middle of a save: last changed at least
// kQuietPeriod ago, read twice alike, and right before the rename still the
// same file, of the same size and times, as when first read. Otherwise the
// migrated text is used in memory and the file is left to a later load.
// A translation is only ever used when the rendered text, parsed again, means
// what the old text meant except for the intended move; otherwise the text is
// handed on untouched and the refusal is reported.
#pragma once

#include "config/files/locate.hpp"
#include "platform/env.hpp"
#include "platform/sys_error.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::config {

// How long a file must have gone unchanged before a load rewrites it: a file
// changed more recently may be in the middle of an editor's save.
inline constexpr std::chrono::seconds kQuietPeriod{2};

// The text to parse for the file at `path`, or the error of reading it
// (read_text_file: a regular file within the cap, and with `within` a file of
// that project; a file that is not UTF-8 fails with "stream did not contain
// valid UTF-8"). Emits at most one warning per call through `sink`. Under the
// lock it first sweeps what killed writers of the file left
// (sweep_replace_temp_files).
std::expected<std::string, platform::SysError> migrate_legacy_labels(
    const std::string& path, bool may_rewrite, const WarningSink& sink,
    const std::optional<std::string>& within = std::nullopt);
// The same through `env`, for tests that inject failures.
std::expected<std::string, platform::SysError> migrate_legacy_labels(
    platform::Env& env, const std::string& path, bool may_rewrite, const WarningSink& sink,
    const std::optional<std::string>& within = std::nullopt);

struct Translation {
  std::string text;
  std::vector<std::string> changes;
};

// The translated text and its change list, or none when no migration applies
// (no [tenacity] with `default` or `families`, a syntax error, an `initiative`
// that is not a table, a merge that meets a plain value, or a rendering whose
// meaning would differ from the old text's beyond the move).
std::optional<Translation> translate_tenacity_section(std::string_view text);

// Set, with its previous value read, by one exchange at every failure to
// prepare the lock; never cleared. Only the first failure is reported.
std::atomic<bool>& lock_failure_reported();

}  // namespace sorv::config
