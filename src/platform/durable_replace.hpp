// Replacing a whole file so that a crash or a power loss at any moment leaves
// either its old or its new contents: a temporary file beside the target,
// written and synced, renamed over the target, and the directory synced.
// Every writer holds an exclusive flock on its temporary file from just after
// creating it until the name is gone, so that what a killed writer left can
// be told from a live writer's file.
//
// Two namings share the one sequence: a path form whose temporary files are
// ".{name}.{pid}-{nanos}-{n}.tmp" and whose new file keeps the target's
// permission bits (the configuration files, swept by their rewriter), and a
// directory form with a fixed mode and the locked temporary files of
// file_util.hpp (".tmp" and six characters, ".locked"), swept by
// sweep_abandoned_temp_files.
#pragma once

#include "platform/env.hpp"
#include "platform/sys_error.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace sorv::platform {

// Numbers every temporary name of this process, so two names taken in the
// same nanosecond still differ. Only grows.
std::atomic<std::uint64_t>& temp_name_counter();

// "{pid}-{nanos}-{n}": the process id, nanoseconds since the epoch on the
// real-time clock (0 before it) and the next value of temp_name_counter.
std::string fresh_token(Env& env);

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
  SysError source;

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
  std::variant<NoFileNameError, SysError, DurableReplaceError> error;

  std::string display() const;
  // The text and, for each cause, ": " and the cause's text; a
  // DurableReplaceError's cause is its `source`.
  std::string display_with_causes() const;
  // True when the target already holds the new contents.
  bool committed() const;
};

// The temporary path of a replace of `target`: ".{name}.{token}.tmp" beside it.
std::optional<std::string> replace_temp_path(Env& env, std::string_view target);

// A replacement of a target written and synced in its temporary file beside
// it, not yet in place: the caller may look at the target a last time before
// commit() renames the file over it. Dropped uncommitted, it removes its
// temporary file.
class StagedReplace {
 public:
  StagedReplace(Env& env, File file, std::string temporary, std::string target)
      : env_(&env), file_(std::move(file)), temporary_(std::move(temporary)), target_(std::move(target)) {}
  StagedReplace(StagedReplace&& other) noexcept;
  StagedReplace& operator=(StagedReplace&&) = delete;
  StagedReplace(const StagedReplace&) = delete;
  StagedReplace& operator=(const StagedReplace&) = delete;
  ~StagedReplace();

  // Renames the temporary file over the target and syncs the directory, as
  // replace_file_durably does; at most once.
  std::expected<void, ReplaceError> commit();

 private:
  Env* env_;
  File file_;
  std::string temporary_;
  std::string target_;
};

// The first half of replace_file_durably: the temporary file written and
// synced, under the target's permission bits; the target is untouched.
std::expected<StagedReplace, ReplaceError> stage_replace(Env& env, const std::string& target,
                                                         std::string_view contents);

// Replaces the contents of `target` with `contents`. The target's permission
// bits (following links) are kept, and the contents are never readable under
// wider bits than those; a new target gets 0666 less the umask. Before the
// rename the target is untouched; on every failure the temporary file
// (replace_temp_path) is removed. The directory is synced unless `target` is
// a bare name.
std::expected<void, ReplaceError> replace_file_durably(Env& env, const std::string& target, std::string_view contents);

// Replaces `dir`/`name` with `bytes`, created with `mode`, through a locked
// temporary file of `dir` (create_temp_file). The temporary file is removed on
// every failure before the rename has happened. A failure of the final
// directory sync is reported although the new file is in place.
std::expected<void, SysError> replace_file_durably(Env& env, const std::string& dir, std::string_view name,
                                                   std::span<const std::uint8_t> bytes, mode_t mode);

// Renames the finished `temporary` over `target` and syncs the target's
// directory (none for a bare name).
std::expected<void, DurableReplaceError> rename_into_place(Env& env, const std::string& target,
                                                           const std::string& temporary);

// The path a rewrite of `path` locks and replaces: the fully resolved path
// when it exists (a dangling link fails); else its missing parent directories
// are created and the name is joined to the resolved parent, or to the
// current directory for a bare name.
std::expected<std::string, ReplaceError> resolve_replace_target(Env& env, const std::string& path);

}  // namespace sorv::platform
