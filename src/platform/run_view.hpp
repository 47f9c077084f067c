// What a run in a PID namespace of its own sees of the file system.
//
// Programs name scratch files, locks and shared memory by their ids. The
// namespace's ids start where the supervisor sets them, at random, so they
// are as hard to guess as the machine's; but they can repeat other runs'
// ids. So what the run makes anew in /tmp, in /dev/shm and in its $TMPDIR is
// its own, while everything the caller has there stays in sight, at the
// same path: each of those directories is an overlay, its lower layer the
// caller's directory, its upper layer a directory of the run's own made
// inside it. The run's files therefore live on the file system the caller's
// would have lived on (on disk where the caller's /tmp is on disk, within
// the bound of the caller's /dev/shm), never synced (the overlay is
// volatile), and a file the run changes that was there before is changed in
// a copy of its own, which goes with the run. The run's working directory
// and its shared directories are the caller's, whole, bound over the overlay
// where they lie in one; so is the caller's working directory where the run
// inherits it.
//
// Other users may write those directories, so a name there proves nothing.
// Each is judged on the descriptor the caller holds: where a user other than
// the caller and root may write it and it is not sticky, anyone may move
// what lies in it, whoever made it, so the run makes, opens, locks, sweeps
// and removes nothing there by name; its overlay takes its upper layer from
// the run's own directory in one where names hold, and where there is none,
// the run fails before its command starts, naming the directory. Where names
// hold, the run's own directories live in one directory per user in each,
// `.sorv-runs-<uid>/run-XXXXXX`, used only where it is that user's, mode 0700
// and no link: nobody else can put anything in it, and nothing outside it is
// ever changed or removed. Each run's directory is locked (flock) by the
// caller and its supervisor for as long as either lives; the caller removes
// it once the supervisor is gone, reaped however late. One that outlives them
// (a caller killed outright) is removed by a later run of the same user over
// the same directory, a bounded amount of it per run: a lock it can take
// names a directory no run holds. Where another user took the name of the
// user's directory, a taken name costs the run nothing of its isolation: its
// own directory is made beside that name under one nobody can guess,
// `.sorv-run-<uid>-XXXXXX`, checked the same way. A directory the run made
// and then finds is not as it made it (not empty, another's, on another file
// system) is not its own, and stays as it is; one it cannot open or judge
// for a reason that says nothing of what stands there (no memory) is
// removed, and the run fails with that reason.
//
// The same holds of every directory on the way to a temporary directory: a
// name in one that others may write can be replaced at any time, even once
// the overlays are mounted, and the run's programs take $TMPDIR by its name.
// So each temporary directory, $TMPDIR as given, is reached by a walk from
// "/" that takes only names no other user may replace, and no name of /proc
// (nor /dev/fd, a link into it), which each process resolves to files of its
// own; where it stops short, or $TMPDIR cannot be opened, the run fails
// before its command starts, naming where. The run's programs are given, as
// $TMPDIR, the path the walk reached: every name of it was judged, and it
// has no link or ".." that a program reading it by the text would take
// otherwise than the kernel.
//
// The supervisor takes every directory again by its path, in its own mount
// namespace, and goes on only where each is the very one its caller planned
// with: a run never goes without the namespace it was planned with because a
// name moved; it fails instead.
//
// A run for which this cannot hold goes without the namespace: a directory
// it sees whole holds one of its temporary directories, or its $TMPDIR holds
// /tmp or /dev/shm. So does every run where the system refuses the mounts or
// the ids, and every run of a process that may not make the namespace (an
// ordinary user's), which then makes no directory for one. Wherever the walk
// judged $TMPDIR, the run's programs take it as judged, without the
// namespace too: they read it by its name there as well. A run that was
// never planned (one that may not, or is not to, have the namespace) takes
// it as given, as any program of the caller's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/sys_error.hpp"

namespace sorv::platform {

struct ChildSpec;

// The user's directory inside a temporary directory is this and the user's
// id; each run's own is a directory in it named kRunDirPrefix and random
// characters. Where another user holds that name, the run's own lies in the
// temporary directory itself, named kLoneRunDirPrefix, the user's id, '-'
// and random characters.
inline constexpr std::string_view kRunHomePrefix = ".sorv-runs-";
inline constexpr std::string_view kRunDirPrefix = "run-";
inline constexpr std::string_view kLoneRunDirPrefix = ".sorv-run-";
// The name of the user's directory for runs of `uid`.
std::string run_home_name(uid_t uid);
// /tmp, /dev/shm and a $TMPDIR outside both.
inline constexpr std::size_t kMaxRunLayers = 3;

// Planned by the caller, who may allocate; made by the supervisor, who may
// not.
class RunView {
 public:
  // A directory of the run's own, made in one of the caller's temporary
  // directories where names hold, locked, and removed by the caller.
  struct Own {
    File parent;       // dir/.sorv-runs-<uid>, or dir itself where another user holds that name
    std::string name;  // the run's directory's name in `parent`
    File lock;         // the run's directory, locked
    std::string path;
  };
  // One of the caller's temporary directories, as the run sees it.
  struct Layer {
    std::string dir;  // resolved: the lower layer, and where the overlay goes
    FileId dir_id;    // what the caller held at `dir`
    // In a directory of the run's own, its own or another layer's where
    // names do not hold in `dir`: the upper layer, with the mode of `dir`,
    // and the overlay's own; by path, for the namespace's mounts, and by
    // identity, which the supervisor checks.
    std::string upper, work;
    FileId upper_id, work_id;
  };

  // Plans the view for a run of `spec` whose programs take `tmpdir` for
  // $TMPDIR (empty: none), making the run's own directories; where the run
  // must go without the namespace, a view that says so (`in_namespace`),
  // with nothing made for it and its $TMPDIR judged all the same. Fails
  // where the run's directories cannot be made safely, or its $TMPDIR cannot
  // be judged, with a text that names the directory. Some of what abandoned
  // runs of the same user left is removed on the way, within a bound. The
  // file work goes through `env`.
  static std::expected<RunView, SysError> plan(const ChildSpec& spec, const std::string& tmpdir,
                                               Env& env = default_env());

  RunView() = default;
  RunView(RunView&&) = default;
  RunView& operator=(RunView&&) = default;
  // Closes the locks; the directories stay for a later run to remove unless
  // `remove` was called.
  ~RunView() = default;

  // Removes the run's own directories: only once no process of the run can
  // be left to write in them. Throws nothing, for the destructors that call
  // it: what a shortage of memory leaves is a later run's to sweep.
  void remove() noexcept;

  // The directory the child enters: the given working directory, resolved
  // (a link on the way to it may lie in a directory of the run's own); empty
  // for the caller's.
  const std::string& cwd() const { return cwd_; }
  // $TMPDIR as the walk reached it, for the run's programs in place of the
  // path given, in the namespace or without it: with no link, "." or "..",
  // and no name that another process resolves otherwise, it names the one
  // directory that was judged, however a program reads it (by the text, as
  // Python's tempfile and a shell's cd take "..", or by the kernel, from any
  // working directory). Empty where the run has no $TMPDIR.
  const std::string& tmpdir() const { return tmpdir_; }
  // False where the plan found the run must go without the namespace.
  bool in_namespace() const { return in_namespace_; }
  // The descriptors that hold the run's directories locked, for the
  // supervisor to keep until it dies.
  std::size_t lock_count() const { return owns_.size(); }
  int lock_fd(std::size_t i) const { return owns_[i].lock.fd(); }

  enum class Made {
    kMade,
    kFailed,   // for this run: it goes without the namespace
    kRefused,  // the system mounts no /proc or overlay of the run's own
    kMoved,    // a directory is no longer the one planned with: the run fails
  };
  // Called by the supervisor, first process of the namespace, before it
  // starts the program: a /proc of the namespace's own and ids that start at
  // random, then the overlays, then the directories bound back. On kMoved,
  // `moved` names the temporary directory whose layers moved.
  // Async-signal-safe: system calls only.
  Made make(const std::string** moved) const;

  // "a run's temporary directory moved while it was made: '{dir}'".
  static SysError moved_error(const std::string& dir);

 private:
  std::vector<Own> owns_;
  std::vector<Layer> layers_;
  // Bound back over the overlays, parents first: the working directory, the
  // shared directories, and the caller's working directory where inherited.
  std::vector<std::string> kept_;
  // Room for the supervisor's descriptors of `kept_`, opened before anything
  // is mounted over them.
  mutable std::vector<int> kept_fds_;
  // The caller's working directory where the run inherits it and it is
  // kept: the supervisor holds it already, and opens it as "." (its path may
  // pass through a directory the run's user may not search).
  std::string inherited_cwd_;
  std::string cwd_;
  std::string tmpdir_;
  bool in_namespace_ = true;
};

}  // namespace sorv::platform
