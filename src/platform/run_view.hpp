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
// The run's own directories live in one directory per user in each,
// `.sorv-runs-<uid>/run-XXXXXX`, used only where it is that user's, mode 0700
// and no link: nobody else can put anything in it, and nothing outside it is
// ever changed or removed. Each run's directory is locked (flock) by the
// caller and its supervisor for as long as either lives; the caller removes
// it once the supervisor is gone. One that outlives them (a caller killed
// outright) is removed by a later run of the same user over the same
// directory, a bounded amount of it per run: a lock it can take names a
// directory no run holds. Where another user took the name of the user's
// directory, a taken name costs the run nothing of its isolation: its own
// directory is made beside that name under one nobody can guess,
// `.sorv-run-<uid>-XXXXXX`, checked the same way.
//
// A run for which this cannot hold goes without the namespace: a directory
// it sees whole holds one of its temporary directories, or its $TMPDIR holds
// /tmp or /dev/shm. So does every run where the system refuses the mounts or
// the ids.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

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
  // One of the caller's temporary directories, as the run sees it.
  struct Layer {
    std::string dir;  // resolved: the lower layer, and where the overlay goes
    // dir/.sorv-runs-<uid>, checked to be the user's own; or `dir` itself,
    // where another user holds that name.
    File parent;
    std::string own;  // the run's directory's name in `parent`
    File lock;        // the run's directory, locked
    // In it: the upper layer, with the mode of `dir`, and the overlay's
    // own; by path, for the namespace's mounts, and by identity, which
    // the supervisor checks.
    std::string upper, work;
    FileId upper_id, work_id;
  };

  // Plans the view for a run of `spec`, making the run's own directories;
  // none where the run must go without the namespace, or where those could
  // not be made. Some of what abandoned runs of the same user left is
  // removed on the way, within a bound.
  static std::optional<RunView> plan(const ChildSpec& spec);

  RunView() = default;
  RunView(RunView&&) = default;
  RunView& operator=(RunView&&) = default;
  // Closes the locks; the directories stay for a later run to remove unless
  // `remove` was called.
  ~RunView() = default;

  // Removes the run's own directories: only once no process of the run can
  // be left to write in them.
  void remove();

  // The directory the child enters: the given working directory, resolved
  // (a link on the way to it may lie in a directory of the run's own); empty
  // for the caller's.
  const std::string& cwd() const { return cwd_; }
  // The descriptors that hold the run's directories locked, for the
  // supervisor to keep until it dies.
  std::size_t lock_count() const { return layers_.size(); }
  int lock_fd(std::size_t i) const { return layers_[i].lock.fd(); }

  enum class Made {
    kMade,
    kFailed,   // for this run
    kRefused,  // the system mounts no /proc or overlay of the run's own
  };
  // Called by the supervisor, first process of the namespace, before it
  // starts the program: a /proc of the namespace's own and ids that start at
  // random, then the overlays, then the directories bound back.
  // Async-signal-safe: system calls only.
  Made make() const;

 private:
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
};

}  // namespace sorv::platform
