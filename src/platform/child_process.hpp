// Child processes for every program the module starts: the commands coding
// runs produced, the tools that judge them, and git. The child gets no
// descriptor beyond its three standard streams, leads a process group (or a
// session) of its own, and runs under a supervisor process of its own. When
// the child ends, the time limit passes or the caller goes away, the
// supervisor kills the child's group and then every process below it, however
// far it moved from the child (a new session, a double fork), reaps them all,
// and only then exits. The supervisor makes the child's pipes and hands the
// caller their read ends: the caller never holds an end the run writes to, so
// a copy of it that one of its threads forks meanwhile keeps no run's output
// open. Output is read by two threads from then on, kept up to a cap (then
// marked, and the rest read and dropped), and the readers are always stopped
// and joined before returning. A stop still takes what the
// pipes hold; output something beyond the run's reach kept open past the
// grace period is reported as cut short. The caller watches the supervisor
// (below) from the moment it is made, before it has started anything.
//
// The run itself may turn on its supervisor: the child and the supervisor
// belong to the same user. Where the system lets this process make one, the
// supervisor is therefore the first process of a PID namespace of its own
// (a user namespace with it where only that allows it; the child's user and
// group ids stay the ones it had), with a mount namespace and a /proc of the
// namespace's own, so that ids and /proc agree. The run cannot signal it by
// any id there, sees no process outside, and when the supervisor dies,
// however it died, the kernel kills every process of the run. Elsewhere the
// supervisor is the reaper of every orphan below it, which the run can stop or
// kill. The caller never depends on it either way: it watches the supervisor
// while it waits. One that stops, or outlasts the time limit by two grace
// periods, it kills, with what it can reach below it; after one that died it
// kills the child's process group (the child itself dies with its supervisor).
// One whose end outlasts the caller's wait (a busy machine, a tracer) is
// reaped by a thread of the caller's as soon as it ends, and its run's
// directories are removed then: the caller keeps no zombie.
// A SIGTERM the run sends its supervisor makes it end the run and vouch for
// nothing. Such a run is reported as lost: no exit status, whatever the child
// did. Where the system allows, the supervisor runs under a real-time policy,
// ahead of any number of processes of the run.
//
// In a namespace, the run's ids are the namespace's own, and so repeat other
// runs' ids: programs name scratch files, locks and shared memory by them. So
// what the run makes anew in /tmp, /dev/shm and its $TMPDIR is its own, while
// everything the caller has there stays in sight at the same path (unless it
// asks for the caller's directories as they are): run_view.hpp says how, and
// when a run goes without the namespace instead, where ids are the machine's
// own. Nothing is shared between runs to keep them apart: no run waits for
// another.
//
// `SORV_NO_PID_NAMESPACE`, set to anything but the empty text, keeps every run
// out of namespaces, as on a system that refuses them.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys_error.hpp"

namespace sorv::platform {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::chrono::milliseconds kPollInterval{10};
inline constexpr std::chrono::seconds kGracePeriod{2};
inline constexpr std::size_t kDefaultOutputCap = std::size_t{8} << 20;
inline constexpr std::string_view kTruncatedMarker = "\n[output truncated]\n";
// Closes the standard error of a run whose supervisor was lost.
inline constexpr std::string_view kSupervisorLostMarker = "\n[supervisor lost: the run's outcome is unknown]\n";
// Closes the standard error of a run whose output was not read to its end.
inline constexpr std::string_view kOutputCutShortMarker = "\n[output cut short: not read to its end]\n";
inline constexpr std::string_view kNoPidNamespaceVariable = "SORV_NO_PID_NAMESPACE";
// The name of the one thread, started with the first run whose supervisor
// ends later than its caller waits, that reaps such supervisors for the rest
// of the process's life.
inline constexpr std::string_view kLateReaperThreadName = "sorv-late-reap";

struct ChildSpec {
  std::string program;  // a name without '/' is searched on the caller's PATH
  std::vector<std::string> args{};  // without the program
  std::string cwd{};              // empty: the caller's
  // Directories the run sees as the caller does, whole, even where they lie
  // in one of the temporary directories it has of its own; its working
  // directory always is one.
  std::vector<std::string> shared_dirs{};
  // Temporary directories of its own in a namespace (run_view.hpp); false
  // for a program that names nothing there by its id and must write to what
  // lies there as it is, not to a copy of its own (git, in a repository
  // whose parts lie in /tmp).
  bool own_temp_dirs = true;
  // The whole environment; a name given twice reaches the run once, with
  // the value given first.
  std::vector<std::pair<std::string, std::string>> env{};
  std::optional<std::string> input{};  // standard input; absent: /dev/null
  std::optional<std::chrono::milliseconds> timeout{};
  std::size_t output_cap = kDefaultOutputCap;  // bytes kept per stream
  // A session of its own, without a controlling terminal, rather than only a
  // process group of its own.
  bool new_session = false;
};

struct ChildResult {
  std::string out;  // raw bytes, at most output_cap plus the marker
  std::string err;  // the same, then kSupervisorLostMarker when the supervisor was lost
  std::optional<int> exit_code;  // when it exited (not killed, not timed out)
  std::optional<int> signal;     // the signal that ended it, when not the time limit's
  bool timed_out = false;
  // The supervisor stopped, died or overran: what became of the child is
  // unknown, so the run has no exit code and no signal.
  bool supervisor_lost = false;
  // Something beyond the run's reach still held its output open when the
  // readers were told to stop: `out` and `err` keep what was written until
  // then, not necessarily all the run wrote.
  bool output_cut_short = false;
  // The standard input could not be written whole (the child closed it).
  std::optional<SysError> input_error;
  // The supervisor's own account of the run, on the steady clock: when it had
  // the child running, its set-up done; when it found the time limit passed,
  // told once it had killed it; and when it came to its own end, the run
  // ended and what it could of it reaped, told last of all it does. Each
  // absent where it did not get that far. Kept for a lost run too: the
  // caller's patience ends at the limit plus two grace periods, which a busy
  // machine can make the supervisor's end outlast, while one that hangs
  // never tells its end. What the limit was kept against shows here, which
  // the caller's whole time, taking in the set-up, the kill and the return,
  // cannot show.
  std::optional<std::chrono::steady_clock::time_point> child_started_at;
  std::optional<std::chrono::steady_clock::time_point> limit_passed_at;
  std::optional<std::chrono::steady_clock::time_point> reaped_at;
  // With `reaped_at`: something of the run was still there at that end (a
  // killed process whose end the kernel still held, or one the supervisor
  // may not kill), which may hold the output open past it.
  bool left_ending = false;

  bool success() const { return exit_code == 0; }
};

// Fails only when the child cannot be started: the system's text, or, where
// a thread the run needs could not be started (a machine out of processes or
// memory), a text that says which.
std::expected<ChildResult, SysError> run_child(const ChildSpec& spec);

// The calling process's environment, as name/value pairs in order.
std::vector<std::pair<std::string, std::string>> current_environment();
// Sets (value) or removes (no value) `name`, keeping the others' order.
void set_env(std::vector<std::pair<std::string, std::string>>& env, std::string_view name,
             std::optional<std::string_view> value);

}  // namespace sorv::platform
