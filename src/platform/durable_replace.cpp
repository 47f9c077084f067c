/*
 * Replaces a file by writing the new contents to a temporary file beside it, syncing that,
 * renaming it over the target and then syncing the parent directory. stage_replace does the first
 * half and hands back a StagedReplace; commit() does the second, and destroying an uncommitted one
 * removes the temporary file. The two replace_file_durably overloads run both halves in one call
 * and share write_temporary and place_temporary. Errors carry a committed flag, which tells
 * callers whether the target already has its new contents despite the failure.
 */
#include "platform/durable_replace.hpp"

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/file_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <type_traits>
#include <utility>

namespace sorv::platform {

std::atomic<std::uint64_t>& temp_name_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// Joins process id, wall-clock nanoseconds and a process-wide counter, as in
// 4312-1700000000000000000-0. The counter keeps two calls within one process apart even when the
// clock reads the same or steps back.
std::string fresh_token(Env& env) {
  const auto since_epoch = env.wall_now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Relaxed order is enough: only the distinctness of each value matters, and no other data is
  // published through the counter.
  const std::uint64_t n = temp_name_counter().fetch_add(1, std::memory_order_relaxed);
  // A clock before the epoch counts as 0, which keeps a minus sign out of the token.
  return std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos) + "-" + std::to_string(n);
}

// Works on the text alone, without touching the disk. Trailing "/" and "/." are stripped first, so
// "a/b/./" gives parent "a" and name "b". A bare "b" gives an empty parent, which callers must
// treat as the current directory.
std::optional<PathParts> split_file_name(std::string_view path) {
  for (;;) {
    // The size limits here and below keep a lone "/" from shrinking to nothing and "/." from
    // losing its root; both then end without a usable name.
    if (path.size() > 1 && path.ends_with('/')) {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string parent;
  if (slash != std::string_view::npos) {
    std::string_view front = path.substr(0, slash);
    while (front.size() > 1 && front.ends_with('/')) front.remove_suffix(1);
    // For "/b" nothing precedes the slash, yet the parent is the root; leaving it empty would turn
    // it into the current directory.
    parent = front.empty() ? "/" : std::string(front);
  }
  return PathParts{std::move(parent), std::string(name)};
}

std::string DurableReplaceError::display() const {
  const std::string shown = base::lossy_utf8(path);
  if (committed) {
    return "replaced " + shown + ", but could not durably sync its parent directory: " + os_error_text(source);
  }
  return "could not replace " + shown + ": " + os_error_text(source);
}

std::string DurableReplaceError::debug() const {
  return "DurableReplaceError { path: " + base::debug_quoted(base::lossy_utf8(path)) +
         ", committed: " + (committed ? "true" : "false") + ", source: " + os_error_text(source) + " }";
}

std::string NoFileNameError::display() const { return base::lossy_utf8(path) + " has no file name"; }

std::string ReplaceError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        // Chosen at compile time for each alternative: SysError is worded by os_error_text, the
        // others by their own display().
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, SysError>) {
          return os_error_text(e);
        } else {
          return e.display();
        }
      },
      error);
}

std::string ReplaceError::display_with_causes() const {
  if (const auto* replace = std::get_if<DurableReplaceError>(&error)) {
    return replace->display() + ": " + os_error_text(replace->source);
  }
  return display();
}

// Only DurableReplaceError can report a finished rename; the other alternatives arise before the
// target is touched, so they give false.
bool ReplaceError::committed() const {
  const auto* replace = std::get_if<DurableReplaceError>(&error);
  return replace != nullptr && replace->committed;
}

namespace {

// With an empty parent the bare name is returned, so a relative target gets a relative temporary
// path in the same directory.
std::string beside(const PathParts& parts, const std::string& name) {
  return parts.parent.empty() ? name : join_path(parts.parent, name);
}

std::unexpected<ReplaceError> fail(SysError error) { return std::unexpected(ReplaceError{std::move(error)}); }

// Gives the temporary file `mode` where asked, writes and syncs it; `file`
// is open on `temporary`, made exclusively beside the target and flock-held
// by `file` until the name is gone. On failure the temporary name is removed.
std::expected<void, ReplaceError> write_temporary(Env& env, File& file, const std::string& temporary,
                                                  std::optional<mode_t> mode, std::span<const std::uint8_t> contents) {
  auto written = [&]() -> std::expected<void, SysError> {
    if (mode) {
      if (auto chmod = env.chmod(file, *mode); !chmod) return std::unexpected(chmod.error());
    }
    // The mode is set before any contents go in, and the sync comes last so that the data is on
    // disk before a rename can expose it.
    if (auto all = write_all(env, file, contents); !all) return all;
    return env.sync(file);
  }();
  if (!written) {
    (void)env.remove(temporary);
    // Closed only after the removal, since closing gives up the lock that marks the file as in
    // use.
    file.close();
    return fail(written.error());
  }
  return {};
}

// Renames the written temporary file into place; before the rename a
// failure removes the temporary name. Both namings of durable_replace.hpp end
// here.
std::expected<void, ReplaceError> place_temporary(Env& env, File& file, const std::string& temporary,
                                                  const std::string& target) {
  auto placed = rename_into_place(env, target, temporary);
  // After a committed rename the temporary name is gone; the removal then
  // fails harmlessly.
  if (!placed && !placed.error().committed) (void)env.remove(temporary);
  file.close();
  if (!placed) return std::unexpected(ReplaceError{placed.error()});
  return {};
}

}  // namespace

// For "dir/notes.txt" the result is "dir/.notes.txt." plus the token and ".tmp". Staying in the
// target's directory keeps both names on one filesystem, which rename needs.
std::optional<std::string> replace_temp_path(Env& env, std::string_view target) {
  auto parts = split_file_name(target);
  if (!parts) return std::nullopt;
  return beside(*parts, "." + base::lossy_utf8(parts->name) + "." + fresh_token(env) + ".tmp");
}

std::expected<void, DurableReplaceError> rename_into_place(Env& env, const std::string& target,
                                                           const std::string& temporary) {
  if (auto moved = env.rename(temporary, target); !moved) {
    return std::unexpected(DurableReplaceError{target, false, moved.error()});
  }
  auto parts = split_file_name(target);
  if (!parts || parts->parent.empty()) return {};
  // The rename itself must reach the disk too, or a crash could bring the old directory entry
  // back. A failure here reports committed as true, because the new file is already in place.
  if (auto synced = env.sync_dir(parts->parent); !synced) {
    return std::unexpected(DurableReplaceError{target, true, synced.error()});
  }
  return {};
}

// Clearing the source's env_ leaves just one object responsible for the temporary name; the
// moved-from one removes nothing.
StagedReplace::StagedReplace(StagedReplace&& other) noexcept
    : env_(std::exchange(other.env_, nullptr)),
      file_(std::move(other.file_)),
      temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)) {}

StagedReplace::~StagedReplace() {
  if (env_) (void)env_->remove(temporary_);
}

// Works once: taking env_ out disarms the destructor and makes a second call, or a call on a
// moved-from object, fail with EALREADY. Cleanup after a failed rename is then up to
// place_temporary.
std::expected<void, ReplaceError> StagedReplace::commit() {
  Env* env = std::exchange(env_, nullptr);
  if (!env) return fail(SysError::from_errno(EALREADY));
  return place_temporary(*env, file_, temporary_, target_);
}

std::expected<StagedReplace, ReplaceError> stage_replace(Env& env, const std::string& target,
                                                         std::string_view contents) {
  auto temporary = replace_temp_path(env, target);
  if (!temporary) return std::unexpected(ReplaceError{NoFileNameError{target}});

  // The old file's bits are known before anything is written: the new file
  // is created owner-only and only then given them, so a file that holds
  // secrets is never readable by others, not even for a moment.
  auto old = env.stat(target);
  const mode_t create_mode = old ? 0600 : 0666;
  auto file = env.open(*temporary, O_WRONLY | O_CREAT | O_EXCL, create_mode);
  if (!file) {
    (void)env.remove(*temporary);
    return fail(file.error());
  }
  // Held until the temporary name is gone: a sweep takes only the files of
  // writers that let go of theirs, that is, died.
  (void)env.lock(*file);
  // The mask drops the file type bits and keeps permissions with setuid, setgid and sticky:
  // 0100640 becomes 0640. Without an old file there is nothing to copy, and the creation mode
  // stands.
  const std::optional<mode_t> mode = old ? std::optional<mode_t>(old->mode & 07777) : std::nullopt;
  if (auto written = write_temporary(env, *file, *temporary, mode, base::bytes_of(contents)); !written) {
    return std::unexpected(written.error());
  }
  return StagedReplace(env, std::move(*file), std::move(*temporary), target);
}

std::expected<void, ReplaceError> replace_file_durably(Env& env, const std::string& target, std::string_view contents) {
  auto staged = stage_replace(env, target, contents);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit();
}

// Takes the mode from the caller instead of from an existing file, and returns only the system
// error. The committed flag is lost here, so a failed directory sync looks the same as a failed
// rename.
std::expected<void, SysError> replace_file_durably(Env& env, const std::string& dir, std::string_view name,
                                                   std::span<const std::uint8_t> bytes, mode_t mode) {
  auto temp = create_temp_file(env, dir, mode);
  if (!temp) return std::unexpected(temp.error());
  auto replaced = write_temporary(env, temp->file, temp->path, std::nullopt, bytes);
  if (replaced) replaced = place_temporary(env, temp->file, temp->path, join_path(dir, name));
  if (replaced) return {};
  if (const auto* replace = std::get_if<DurableReplaceError>(&replaced.error().error)) {
    return std::unexpected(replace->source);
  }
  // Safe to get directly: write_temporary fails only with SysError, and the DurableReplaceError of
  // place_temporary was handled above.
  return std::unexpected(std::get<SysError>(replaced.error().error));
}

// Turns a path into the one to pass on as target. An existing path is canonicalised whole; for a
// new one the parent directories are created, then canonicalised, and the name is appended.
std::expected<std::string, ReplaceError> resolve_replace_target(Env& env, const std::string& path) {
  // lstat looks at a symlink itself, so a dangling link counts as existing and is not mistaken for
  // a new file.
  auto self = env.lstat(path);
  if (self) {
    auto resolved = env.canonical_path(path);
    if (!resolved) return fail(resolved.error());
    return *resolved;
  }
  if (!self.error().is(ErrorKind::NotFound)) return fail(self.error());
  auto parts = split_file_name(path);
  if (!parts) {
    // No name: what exists of the path would have been found above.
    return std::unexpected(ReplaceError{NoFileNameError{path}});
  }
  if (parts->parent.empty()) {
    auto cwd = env.current_dir();
    if (!cwd) return fail(cwd.error());
    return join_path(*cwd, parts->name);
  }
  // Must come before canonical_path, which is asked about a directory that may not exist until
  // now.
  if (auto made = env.create_dirs(parts->parent, 0777); !made) return fail(made.error());
  auto parent = env.canonical_path(parts->parent);
  if (!parent) return fail(parent.error());
  return join_path(*parent, parts->name);
}

}  // namespace sorv::platform
