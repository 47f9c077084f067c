// File operations inside a workspace directory: reading one text file under a
// size limit, searching a tree with a regular expression, and replacing whole
// files under a root while refusing any path that would leave it.
//
// Confinement is lexical first (no absolute path, no ".."), then physical:
// reads, listings and writes alike open one name at a time from a directory
// already open, starting at the root's descriptor, never following a final
// link by itself (platform/beneath.hpp); a symbolic link met on the way is
// followed only when it resolves inside the root. What was opened decides,
// not what a name was a moment earlier, so a name swapped for a link while a
// call runs is never followed out. Nothing is written under a ".git"
// directory.
//
// Every file operation goes through the Env given (the POSIX one unless a
// test puts another between the tools and the disk).
#pragma once

#include "platform/env.hpp"
#include "tools/error.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorv::tools {

inline constexpr std::uint64_t kMaxReadBytes = 5242880;
// The largest file a diff is applied to. Larger than kMaxReadBytes: a diff
// may reach files that `read` refuses (generated sources, lock files), and
// the applier holds a few copies of one file at most.
inline constexpr std::uint64_t kMaxPatchTargetBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxHits = 1000;
// Every temporary file of the writes ends so: the name is a dot, the
// target's name, a dot, six random alphanumerics and this.
inline constexpr std::string_view kTempSuffix = ".sorv-tmp";
// The regular-expression program's memory budget; larger patterns are refused.
inline constexpr std::int64_t kRegexMaxMem = std::int64_t{10} << 20;

struct Hit {
  std::string path;  // the search root as given, joined with the names below it
  std::string line;  // without its line terminator
  std::uint64_t line_number = 0;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// Entries the walks never enter: hidden names, "node_modules" and "target".
bool is_skipped_entry(std::string_view name);

// Lines end at "\n", a "\r" before it is dropped, and a trailing "\n" makes no
// empty last line. Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// A regular file of at most kMaxReadBytes, judged on the open descriptor
// and never read further than that and one byte; anything else (a device, a
// FIFO) is refused by name. Opened without blocking.
std::expected<std::string, ToolsError> read_text_file(const std::string& path,
                                                      platform::Env& env = platform::default_env());

// Hits in depth-first order, entries sorted by name bytes, at most kMaxHits.
// A symbolic link is descended or read only when its target lies inside the
// root, and a directory link back to one of its own ancestors is not entered;
// a link leading out (or one swapped in for a name while the search runs) is
// passed over. Files that read_text_file refuses are passed over.
std::expected<std::vector<Hit>, ToolsError> search_workspace(std::string_view pattern, const std::string& root,
                                                             platform::Env& env = platform::default_env());

// The lexical check: refuses an absolute path, a ".." component, or a NUL
// anywhere (the system would read the name only up to it).
std::expected<void, ToolsError> check_workspace_relative(std::string_view rel);

// The lexical check and the ".git" rule, for a path not yet on disk.
std::expected<void, ToolsError> check_writable_relative(std::string_view rel);

// `rel` without empty and "." components, as one path.
std::string normal_relative(std::string_view rel);

// A file as found before it is replaced.
struct ExistingFile {
  std::string bytes;
  mode_t mode = 0;  // permission bits
};

// A file's new contents, the pieces in order, and, for rolling back, what it
// held before (nothing when it did not exist). Views into text the caller
// keeps until the write returns: a large file is written from the text it
// was read into, never copied whole.
struct FileWrite {
  std::string rel;
  std::vector<std::string_view> contents;
  std::optional<std::string_view> previous;
};

// An open workspace root.
class Workspace {
 public:
  // Opens `root` ("" means the current directory). With `create`, a missing
  // root is created with its missing ancestors.
  static std::expected<Workspace, ToolsError> open(const std::string& root, bool create,
                                                   platform::Env& env = platform::default_env());

  Workspace(Workspace&&) noexcept;
  Workspace& operator=(Workspace&&) noexcept;
  ~Workspace();

  // The path of `rel` relative to the root once links are followed, which
  // names the same file for every spelling of it ("a/./b", a link to "a").
  // Refuses what `check_workspace_relative`, the link rule or the ".git" rule
  // refuse. Creates nothing.
  std::expected<std::string, ToolsError> resolve(std::string_view rel) const;

  // The file at `rel` (following a final link that stays inside), or nothing
  // when it is missing. Only a regular file of at most kMaxPatchTargetBytes
  // is read, judged on the open descriptor; anything else is refused by name
  // before a byte of it is read. A file that is not UTF-8 fails with "stream
  // did not contain valid UTF-8".
  std::expected<std::optional<ExistingFile>, ToolsError> read_existing(std::string_view rel) const;

  // Replaces one file: missing directories are created, the contents go to
  // a temporary sibling of a name no other write shares (created
  // exclusively, never through a link, and locked by its writer until it is
  // renamed or removed), which is renamed over the target. A replaced file
  // keeps its permission bits. Before its first write in a directory, a
  // workspace removes the temporary files there whose writer is gone.
  // Failures of the temporary file and of the rename name `rel`.
  std::expected<void, ToolsError> write(std::string_view rel, std::string_view contents) const;

  // Replaces several files as one change: every temporary file is written
  // first, then all are renamed. When anything fails, files already replaced
  // get their previous contents back, new files and the directories made for
  // them are removed, and the first error is returned.
  std::expected<void, ToolsError> write_together(std::span<const FileWrite> writes) const;

 private:
  struct State;
  explicit Workspace(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// `write` on a freshly opened workspace (created when missing).
std::expected<void, ToolsError> write_atomic(const std::string& root, std::string_view rel, std::string_view contents,
                                             platform::Env& env = platform::default_env());

// Checks and writes each entry in order; the entries before a failure stay
// written. Returns the relative paths written.
std::expected<std::vector<std::string>, ToolsError> apply_whole_files(
    const std::string& workspace, std::span<const std::pair<std::string, std::string>> entries,
    platform::Env& env = platform::default_env());

}  // namespace sorv::tools
