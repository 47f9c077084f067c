// Opening below a root directory so that nothing outside it is ever reached,
// whatever the names on the way turn into while the walk runs.
//
// Every step opens one name from a directory already open, with O_NOFOLLOW,
// so what is opened is the thing that name held at that moment and never a
// link. A symbolic link met on the way is followed only where it resolves
// beneath the root: the kernel resolves it once (as the system would), the
// place it reached must lie within the root, and the walk then goes on from
// the root down the names of that place, again one O_NOFOLLOW step at a time.
// Nothing looked at earlier is trusted later: a name swapped for a link
// between two steps is met as a link by the second. Where the system opens a
// whole relative path below a directory in one call, refusing every link and
// every way up (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS), a path
// with no link on it takes that one call.
//
// Failures are the system's: EXDEV for a link that leads out of the root,
// or that leads nowhere on the way to something else; ENOENT for a missing
// name (a dangling final link included); ELOOP when links keep leading to
// links.
#pragma once

#include "platform/env.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::platform {

// An open root directory and where the kernel holds it, for judging where a
// link leads. Both stay owned by the caller while walks use them.
struct Root {
  const File& dir;
  std::string_view real;  // fd_path of `dir`
};

// The components of `rel` that name something: no empty ones, no ".".
std::vector<std::string> path_names(std::string_view rel);

// A walk down from a directory beneath a root, one name at a time.
class BeneathWalk {
 public:
  // Starts at the root.
  BeneathWalk(Env& env, Root root);
  // Starts at `from`, an open directory beneath the root at `names` below it
  // (links resolved); `from` stays the caller's and must outlive the walk.
  BeneathWalk(Env& env, Root root, const File& from, std::vector<std::string> names);

  BeneathWalk(BeneathWalk&&) = default;
  BeneathWalk(const BeneathWalk&) = delete;
  BeneathWalk& operator=(const BeneathWalk&) = delete;

  // Goes down into the directory `name` (one name: no "/", not "..", which
  // are refused as EXDEV) of the current one. A link is
  // followed where it resolves beneath the root, EXDEV otherwise (a dangling
  // one included: nothing shows where it would lead); ENOTDIR for anything
  // but a directory.
  std::expected<void, SysError> enter(const std::string& name);

  // Opens `name` in the current directory with `flags` (O_NOFOLLOW is added,
  // so what opens is never a link); a final link is followed where it
  // resolves beneath the root, and a dangling one is ENOENT. The walk stays
  // in the directory that holds what was opened.
  std::expected<File, SysError> open(const std::string& name, int flags, mode_t mode = 0);

  // The directory the walk stands in, and its names below the root, links
  // resolved.
  const File& dir() const { return owned_.is_open() ? owned_ : *current_; }
  const std::vector<std::string>& names() const { return names_; }
  // The name `open` last opened in that directory ("." for the root itself).
  const std::string& final_name() const { return final_name_; }
  // The current directory as a descriptor of the caller's own.
  std::expected<File, SysError> take_dir();

 private:
  // Where the link `name` of the current directory resolves: the names
  // below the root of what it leads to; nothing when `name` is no link, and
  // then `is_dir` says whether it is a directory.
  std::expected<std::optional<std::vector<std::string>>, SysError> link_target(const std::string& name, bool& is_dir);
  // Back to the root, then down `names` (none of them links unless one was
  // swapped in since, which counts as another link).
  std::expected<void, SysError> restart(const std::vector<std::string>& names);

  Env& env_;
  Root root_;
  const File* current_;
  File owned_;
  std::vector<std::string> names_;
  std::string final_name_;
  int links_ = 0;
};

// Whether an open below the root failed only because the name is gone or
// is, or just became, a link that leads out, nowhere or round in circles:
// not a fault of the disk, and a walk passes over the name.
bool turned_away(const SysError& error);

// Opens `rel` (names only: no "..", no absolute path) from `from`, an open
// directory beneath the root at `from_names`, as a BeneathWalk would: one call
// where the system can and no link lies on the way, one name at a time
// otherwise. With `names`, they are set to the opened file's names below the
// root, links resolved.
std::expected<File, SysError> open_beneath(Env& env, Root root, const File& from,
                                           const std::vector<std::string>& from_names, std::string_view rel, int flags,
                                           mode_t mode = 0, std::vector<std::string>* names = nullptr);

}  // namespace sorv::platform
