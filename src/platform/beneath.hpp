// Opening below a root directory so that nothing outside it is ever reached,
// whatever the names on the way turn into while the walk runs.
//
// Every step opens one name from a directory already open, with O_NOFOLLOW,
// so what is opened is the thing that name held at that moment and never a
// link. A symbolic link met on the way is followed only where it resolves
// beneath the root: the kernel resolves the way to the link's last name
// once (as the system would), the directory it reached must lie within the
// root, and the walk then goes on from the root down the names of that
// directory, again one O_NOFOLLOW step at a time, and takes the last name as
// its next step. Whether a directory lies within the root is judged by
// going up from it with ".." until the root's device and inode come (within)
// or the top of the file system does (outside), so no path of it, however
// long, is ever needed. Nothing looked at earlier is trusted later: a name
// swapped for a link between two steps is met as a link by the second.
// Where the system opens a whole relative path below a directory in one
// call, refusing every link and every way up (openat2 with RESOLVE_BENEATH
// and RESOLVE_NO_SYMLINKS), a path with no link on it takes that one call.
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

// An open root directory, which stays the caller's while walks use it, and
// its identity, which tells it apart on the way up from where a link leads.
struct Root {
  const File& dir;
  FileId id;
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
  // so what opens is never a link, with O_PATH either); a final link is
  // followed where it resolves beneath the root, and a dangling one is
  // ENOENT. The walk stays in the directory that holds what was opened.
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
  // Where a link leads: the names below the root of the directory that
  // holds what it names, and that last name, none when the link names the
  // directory itself.
  struct Target {
    std::vector<std::string> dir;
    std::string last;
  };
  // Where the link `name` of the current directory leads; nothing when
  // `name` is no link (then `not_dir` is set when it is seen to be neither a
  // link nor a directory).
  std::expected<std::optional<Target>, SysError> link_target(const std::string& name, bool& not_dir);
  // The names below the root of the directory `place`; EXDEV when it lies
  // outside.
  std::expected<std::vector<std::string>, SysError> names_of(File place);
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
