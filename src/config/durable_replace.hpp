// Replacing a whole file so that a crash or a power loss at any moment leaves
// either its old or its new contents: a hidden temporary file beside the
// target, its permission bits copied from the target, a file sync, a rename
// over the target and a sync of the directory. The lock file of a rewrite
// (config_lock.hpp) names its own temporary files from the same counter, and
// sweeps the ones a killed writer left (sweep_replace_temp_files).
#pragma once

#include "platform/env.hpp"
#include "platform/sys_error.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sorv::config {

// Numbers every temporary name of this process, so two names taken in the
// same nanosecond still differ. Only grows.
std::atomic<std::uint64_t>& temp_name_counter();

// "{pid}-{nanos}-{n}": the process id, nanoseconds since the epoch on the
// real-time clock (0 before it) and the next value of temp_name_counter.
std::string fresh_token(platform::Env& env);

// The most a configuration file, a drop-in or a lock record may hold: far
// above anything written by hand.
inline constexpr std::uint64_t kMaxConfigBytes = 16u << 20;

// The whole file as UTF-8 text (following links): a regular file opened
// without blocking and of at most kMaxConfigBytes, however large it says it
// is (open_config_file; with `within`, a file of that project). A larger file
// fails with InvalidData "{path} is larger than {kMaxConfigBytes} bytes, the
// limit of a configuration file"; text that is not UTF-8 with InvalidData
// "stream did not contain valid UTF-8".
std::expected<std::string, platform::SysError> read_text_file(platform::Env& env, const std::string& path,
                                                             const std::optional<std::string>& within = std::nullopt);

// The last component of `path` after trailing separators and "." components
// are dropped, and the path in front of it ("" for a bare name); none for the
// root, "", "." and a path ending in "..".
struct PathParts {
  std::string parent;
  std::string name;
};
std::optional<PathParts> split_file_name(std::string_view path);

// The rename or the directory sync of a replace failed. `committed`: the
// target has the new contents already, and only the directory sync (which
// makes the rename survive a crash) failed.
struct DurableReplaceError {
  std::string path;
  bool committed = false;
  platform::SysError source;

  // "could not replace {path}: {source}", or with `committed`
  // "replaced {path}, but could not durably sync its parent directory: {source}".
  std::string display() const;
  // DurableReplaceError { path: "...", committed: false, source: ... }
  std::string debug() const;
};

// The target has no file name: "{} has no file name".
struct NoFileNameError {
  std::string path;
  std::string display() const;
};

struct ReplaceError {
  std::variant<NoFileNameError, platform::SysError, DurableReplaceError> error;

  std::string display() const;
  // The text and, for each cause, ": " and the cause's text; a
  // DurableReplaceError's cause is its `source`.
  std::string display_with_causes() const;
  // True when the target already holds the new contents.
  bool committed() const;
};

// The temporary path of a replace of `target`: ".{name}.{token}.tmp" beside it.
std::optional<std::string> replace_temp_path(platform::Env& env, std::string_view target);

// Replaces the contents of `target` with `contents`. The target's permission
// bits (following links) are kept, and the contents are never readable under
// wider bits than those; a new target gets 0666 less the umask. Before the
// rename the target is untouched; on every failure the temporary file is
// removed. The writer holds an exclusive flock on its temporary file from
// just after creating it until the name is gone, so that the file a killed
// writer left can be told from a live writer's (sweep_replace_temp_files).
std::expected<void, ReplaceError> replace_file_durably(platform::Env& env, const std::string& target,
                                                       std::string_view contents);

// Renames the finished `temporary` over `target` and syncs the target's
// directory (none for a bare name).
std::expected<void, DurableReplaceError> rename_into_place(platform::Env& env, const std::string& target,
                                                           const std::string& temporary);

// The path a rewrite of `path` locks and replaces: the fully resolved path
// when it exists (a dangling link fails); else its missing parent directories
// are created and the name is joined to the resolved parent, or to the
// current directory for a bare name.
std::expected<std::string, ReplaceError> resolve_replace_target(platform::Env& env, const std::string& path);

}  // namespace sorv::config
