// Composite file operations built on an Env: whole writes, bounded reads of
// regular files and temporary siblings (the durable replace that publishes
// one is in durable_replace.hpp).
//
// Temporary files are named ".tmp", six characters drawn from A-Z, a-z and
// 0-9, and ".locked"; they are created exclusively in the target's directory.
// Their writer holds an exclusive flock on each one from just after creating
// it until it is published or removed, so whoever can take that lock knows the
// writer is gone: a live writer never lets go of it, and the kernel drops it
// with the writer's last descriptor when the process dies. A copy of the
// writer made by fork() closes its share as it starts
// (File::close_in_forked_children), so it never keeps a dead writer's lock. Leftovers of a
// killed writer are reclaimed that way (sweep_abandoned_temp_files). A name
// without the suffix (".tmp" and six characters) was written by an earlier
// version that did not lock: nothing tells whether its writer still runs, so
// such files are never touched.
//
// Other families of temporary files (TempNaming) are made, locked and swept
// the same way under names of their own, in a directory held open where the
// caller must not follow a path again.
#pragma once

#include "platform/env.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::platform {

inline constexpr std::string_view kTempPrefix = ".tmp";
inline constexpr std::size_t kTempRandomChars = 6;
inline constexpr std::string_view kTempLockedSuffix = ".locked";
inline constexpr int kMaxTempAttempts = 65536;
// The longest name most file systems hold.
inline constexpr std::size_t kMaxNameBytes = 255;

// How one family of temporary files is named: `prefix`, then, where `named`,
// a non-empty part of the creator's choosing (the name of the file it will
// replace, say), then kTempRandomChars alphanumerics, then `suffix`.
struct TempNaming {
  std::string_view prefix;
  std::string_view suffix;
  bool named = false;
};
inline constexpr TempNaming kLockedTempNaming{kTempPrefix, kTempLockedSuffix, false};

// `a/b` with exactly one separator between the two; `b` alone for an empty `a`.
std::string join_path(std::string_view dir, std::string_view name);

// The directory that holds `path`: "." for a bare name, nothing for "" and
// "/". Trailing and doubled separators are ignored.
std::optional<std::string> parent_path(std::string_view path);

// Writes every byte, retrying interrupted and partial writes; a write that
// accepts nothing fails with WriteZero.
std::expected<void, SysError> write_all(Env& env, File& file, std::span<const std::uint8_t> data);
// The same for the pieces in order, as one text, gathered into as few
// writes as the system allows.
std::expected<void, SysError> write_all_pieces(Env& env, File& file, std::span<const std::string_view> pieces);

// Copies the first `size` bytes of the regular file `from` into the empty
// file `to` at the same offsets, holes kept: only the ranges the file system
// holds data for are read and written, and `to` is then sized to `size` (to
// where `from` ended, if it ended sooner), so a sparse file takes no more
// space in its copy than it does itself. Both offsets move.
std::expected<void, SysError> copy_file_data(Env& env, File& from, File& to, std::uint64_t size);

// Reads a regular file of at most `limit` bytes:
//  - one open (following links, non-blocking so that a FIFO cannot stall it):
//    a missing file is NotFound;
//  - the open file's metadata: anything but a regular file is InvalidData
//    "record is not a regular file" (so is a name that cannot be opened
//    because it is a socket), a reported size above `limit` is InvalidData
//    "record bytes exceed limit {limit}";
//  - one read of the reported size and a byte more: stopping short of that
//    byte at the reported size is the end of the file. A file that grew is
//    read on, but never more than limit + 1 bytes, so one that grew past the
//    limit is caught by the same error rather than read whole.
std::expected<std::vector<std::uint8_t>, SysError> read_regular_file(Env& env, const std::string& path,
                                                                     std::uint64_t limit);
// The same, for `name` looked up from the open directory `dir`.
std::expected<std::vector<std::uint8_t>, SysError> read_regular_file_at(Env& env, const File& dir,
                                                                        const std::string& name, std::uint64_t limit);
// The same checks and read, into a string, for a file the caller opened
// itself (read-only and non-blocking, so that a FIFO could not stall the
// open) and may have judged before; closes it.
std::expected<std::string, SysError> read_open_regular_file(Env& env, File& file, std::uint64_t limit);
// The same with the metadata the caller already took of the open file
// (fstat), so that a caller that judged the file first asks only once.
std::expected<std::string, SysError> read_open_regular_file(Env& env, File& file, const FileInfo& info,
                                                            std::uint64_t limit);

// The absolute path the kernel holds for an open descriptor (through
// /proc/self/fd), every link resolved; empty when it cannot be told (no
// /proc, or a pipe or socket), so that nothing is taken to lie inside a
// directory then.
std::string fd_path(int fd);

// Whether the resolved path `path` is `root` or lies below it, compared by
// whole components ("/a/bc" is not below "/a/b"). Both are taken as the
// kernel gives them (fd_path, realpath): absolute, without "." or ".." and
// without a trailing separator. An empty one, a path that could not be told,
// lies within nothing.
bool lies_within(std::string_view path, std::string_view root);

// Whether what the open descriptor names lies within `root_real`, judged on
// the descriptor itself: a link swapped after the open changes nothing, and
// a descriptor opened through links (relative ones, `..` after a link, links
// to links) stands where the kernel's own resolution took it.
bool opened_within(const File& file, std::string_view root_real);

// A new descriptor, opened with `flags`, of the very file `file` names,
// through /proc/self/fd: how a reference opened with O_PATH (which follows
// links without opening what they lead to) becomes one that reads, with no
// second lookup of a name that could have been swapped in between. Named
// like `file`.
std::expected<File, SysError> reopen(Env& env, const File& file, int flags);

// A new directory of mode `mode` in `parent` (its permission bits narrowed
// by the umask; a sticky bit kept), named `prefix` and kTempRandomChars
// alphanumerics (mkdtemp); its path.
std::expected<std::string, SysError> create_temp_dir(Env& env, const std::string& parent, std::string_view prefix,
                                                     mode_t mode = 0700);
// The same in the open directory `parent`; its name.
std::expected<std::string, SysError> create_temp_dir_at(Env& env, const File& parent, std::string_view prefix,
                                                        mode_t mode = 0700);

// Removes `path` and everything below it, best effort; a symbolic link is
// removed, never followed, so nothing outside the tree is touched.
void remove_tree(Env& env, const std::string& path);

// The entries a bounded removal may still look at.
struct RemovalBudget {
  std::size_t entries;
};

// Removes `name` in the open directory `parent` and everything below it,
// best effort. A link is removed, never followed, and no mode is changed
// through one; nothing on another file system is entered (what is mounted
// there stays, and so does the directory holding it); a directory its owner
// may not search is given the owner's rights first. However deep the tree,
// at most a few descriptors are held at once. With a `budget`, every entry
// looked at spends one, and the walk stops when none is left: a later call
// goes on where it stopped. Whether nothing is left of `name`.
bool remove_tree_at(Env& env, const File& parent, const std::string& name, RemovalBudget* budget = nullptr);

struct TempFile {
  File file;
  std::string path;
  std::string name;  // the last component of `path`
};

// A new temporary file in `dir`, opened read-write with O_CREAT | O_EXCL and
// `mode`, and locked (flock) by the returned descriptor: keep it open until
// the file is published or removed. A taken name, or one a sweep removed
// before the lock was taken, is retried with a fresh one, kMaxTempAttempts
// times in all, then AlreadyExists "too many temporary files exist".
std::expected<TempFile, SysError> create_temp_file(Env& env, const std::string& dir, mode_t mode);
// The same in the open directory `dir`, named by `naming` with `part` (cut
// short where the whole name would pass kMaxNameBytes); the path returned is
// the directory's path joined with the name.
std::expected<TempFile, SysError> create_temp_file_at(Env& env, const File& dir, mode_t mode, const TempNaming& naming,
                                                      std::string_view part);

// Whether `name` is a temporary file's name of the locked kind.
bool is_locked_temp_name(std::string_view name);
// Whether `name` is one of the family `naming`.
bool is_temp_name(std::string_view name, const TempNaming& naming);

// Whether a name made in the directory `dir` describes stays where it was
// made: only this process's user and root may write the directory, or it is
// sticky and theirs. Elsewhere anyone who may write it may move anything in
// it, whoever made it (the owner of a sticky one too).
bool names_hold(const FileInfo& dir);
// Why they do not, where names_hold says so: "may be written by other users
// and is not sticky", or "belongs to another user, who may move anything in it".
std::string why_names_do_not_hold(const FileInfo& dir);

// Why a user other than this process's and root may replace `entry`, which
// the directory `dir`, where names hold, holds; empty where none may. Asked
// of every name a walk takes, as the kernel's may_follow_link and
// may_create_in_sticky ask it of a link and of a file in a sticky directory:
// another user's link is its owner's to point elsewhere, and in a sticky
// directory others may write, another user's entry is its owner's to rename.
std::string_view why_another_may_replace(const FileInfo& dir, const FileInfo& entry);

// How far a walk from "/" to a directory got where no other user may change
// a name on the way, and no name means another file in another process.
// Each name is looked up, without following a link, only in a directory
// where names hold, and taken only where no other user may replace it
// (why_another_may_replace); a link met is followed as it stands then, at
// most kMaxPathLinks of them. The walk goes as the system resolves a path,
// ".." after a link included, and ends on a path with neither: every name of
// it was judged here, whoever reads it (a program that takes ".." by the
// text, as Python's tempfile and a shell's cd do, included). It stops at
// /proc (and so at /dev/fd, a link into it), whose names each process
// resolves to files of its own: its magic links have no text that names
// what they lead to.
struct HeldWalk {
  // The directory the path names, open for reading, and its path, resolved:
  // absolute, without a link, "." or "..". Whether names hold in it too is
  // the caller's to judge (`info`).
  File dir;
  FileInfo info;
  std::string path;
  // Where the walk stopped short instead: the resolved path of the first
  // directory on the way where names do not hold, of an entry another user
  // may replace, or of one whose names mean another file in each process
  // (`per_process`); and why, as "may be written by other users and is not
  // sticky". Empty where the walk got to the directory.
  std::string stopped_at, why;
  bool per_process = false;

  // Whether no other user may move what the path leads to, nor anything in it.
  bool holds() const { return stopped_at.empty() && names_hold(info); }
};
inline constexpr int kMaxPathLinks = 40;  // as the system follows
// Walks the absolute `path`. Fails with the system's error where a name on
// the way cannot be opened (ELOOP past kMaxPathLinks links, ENOTDIR where a
// name is no directory, ENAMETOOLONG for a path, given or resolved, of
// PATH_MAX bytes or more), and with InvalidInput for a relative path.
std::expected<HeldWalk, SysError> walk_where_names_hold(Env& env, std::string_view path);

// Removes every temporary file of the locked kind in `dir` whose lock it can
// take, that is, whose writer is gone; returns how many it removed. It holds
// each lock only while it removes that one file, and a writer never waits for
// a temporary file's lock, so no live writer is held up. Best effort: a file
// it cannot open, lock or remove is left for a later sweep. Flock locks
// belong to the open file description, so a live writer in this same process
// keeps its files too (unlike fcntl record locks).
std::size_t sweep_abandoned_temp_files(Env& env, const std::string& dir);
// The same for the family `naming` in the open directory `dir`: names are
// looked up and removed from the descriptor, and a symbolic link is never
// followed, so nothing outside that directory is touched.
std::size_t sweep_abandoned_temp_files_at(Env& env, const File& dir, const TempNaming& naming);

}  // namespace sorv::platform
