#include "platform/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/fork_guarded_mutex.hpp"
#include "platform/env.hpp"
#include "platform/file_util.hpp"
#include "platform/run_view.hpp"
#include "platform/shared_stack.hpp"
#include "platform/sys_path.hpp"
#include "platform/thread.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace sorv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Fd = UniqueFd;

// One output stream: read in pieces from the moment it is given, kept up to
// the cap, the rest drained so the child never blocks on a full pipe. Stops at
// end of file, a read error, or a byte on the stop pipe; a stop first takes
// what the pipe holds, so what the run wrote before it ended is never left
// unread by a reader that came late. The thread is started before the run, so
// that a run never starts without its readers.
class Reader {
 public:
  Reader(int stop_fd, std::size_t cap) : stop_fd_(stop_fd), cap_(cap) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    give(-1);
    if (thread_.joinable()) thread_.join();
  }

  // Before the run; the system may refuse the thread.
  std::expected<void, SysError> start() {
    auto started = start_thread([this] { loop(); }, "read its output");
    if (!started) return std::unexpected(std::move(started.error()));
    thread_ = std::move(*started);
    return {};
  }

  // The stream to read, which the reader then owns; -1 for none (the run
  // never started). Only the first counts.
  void give(int fd) {
    std::lock_guard lock(mutex_);
    if (given_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    fd_.reset(fd);
    given_ = true;
    done_cv_.notify_all();
  }

  // Waits for end of file until `deadline`; false when it has not come. One
  // never started has nothing to wait for.
  bool wait_done(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_until(lock, deadline, [this] { return done_ || !thread_.joinable(); });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::move(kept_);
  }
  // Whether it stopped before the end of the stream. Only after join().
  bool cut_short() const { return cut_short_; }
  // Whether it found no memory for some of what it read. Only after join().
  bool short_of_memory() const { return short_of_memory_; }

 private:
  void loop() {
    {
      std::unique_lock lock(mutex_);
      done_cv_.wait(lock, [this] { return given_; });
    }
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (; fd_;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        cut_short_ = true;
        break;
      }
      // Before the data: a writer beyond the run's reach could keep it coming.
      if (fds[1].revents != 0) {
        cut_short_ = !drain();
        break;
      }
      if (fds[0].revents == 0) continue;
      std::size_t got = 0;
      const Read r = read_some(kReadChunk, got);
      if (r == Read::kMore) continue;
      cut_short_ = r == Read::kFailed;
      break;
    }
    fd_.reset();
    std::lock_guard lock(mutex_);
    done_ = true;
    done_cv_.notify_all();
  }

  enum class Read { kMore, kEnd, kFailed, kNothing };

  // One read of at most `most` bytes, kept; `got` says how many came.
  Read read_some(std::size_t most, std::size_t& got) {
    char buffer[kReadChunk];
    got = 0;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, std::min(most, sizeof buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN ? Read::kNothing : Read::kFailed;
      if (n == 0) return Read::kEnd;
      got = static_cast<std::size_t>(n);
      std::lock_guard lock(mutex_);
      append(std::string_view(buffer, got));
      return Read::kMore;
    }
  }

  // Reads, without waiting, what the pipe held when the stop came (and no
  // more, as a writer may still be adding to it); true when that was the
  // stream's end, no writer being left.
  bool drain() {
    int pending = 0;
    if (::ioctl(fd_.get(), FIONREAD, &pending) != 0 || ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK) != 0) return false;
    std::size_t got = 0;
    for (auto left = static_cast<std::size_t>(std::max(pending, 0)); left > 0; left -= std::min(left, got)) {
      const Read r = read_some(left, got);
      if (r != Read::kMore) return r == Read::kEnd;
    }
    return read_some(1, got) == Read::kEnd;
  }

  // Where no memory is left for what it keeps, the reader keeps nothing
  // more but drains the stream all the same, so that the run never waits
  // on a full pipe; the run then fails (short_of_memory).
  void append(std::string_view piece) {
    if (truncated_ || short_of_memory_) return;
    try {
      const std::size_t room = cap_ - std::min(cap_, kept_.size());
      if (piece.size() <= room) {
        kept_.append(piece);
        return;
      }
      kept_.append(piece.substr(0, room));
      kept_.append(kTruncatedMarker);
      truncated_ = true;
    } catch (const std::bad_alloc&) {
      short_of_memory_ = true;
    }
  }

  Fd fd_;
  int stop_fd_;
  std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool given_ = false;
  bool done_ = false;
  bool truncated_ = false;
  bool cut_short_ = false;
  bool short_of_memory_ = false;
  std::string kept_;
  std::thread thread_;
};

// --- the supervisor ---------------------------------------------------------------
//
// A child's descendants can leave its process group (setsid) and its parent
// (a double fork), so killing the group does not end them. Each run therefore
// gets a supervisor: a process that starts the child and, once the child has
// ended, the time limit has passed, or the caller has gone, kills everything
// below it before it exits. In a PID namespace of its own it is the namespace's
// first process: every process of the run is in there and comes to it as an
// orphan, it kills them all with one call, and the kernel kills whatever is
// left when it dies. Without one it makes itself the reaper of every orphan
// below it, and kills its own children, again and again: each process below
// comes to it as the one above it dies. The caller itself stays an ordinary
// parent.
//
// The supervisor and the child before exec are started the way posix_spawn
// starts a child: sharing this process's memory, on stacks of their own, while
// the starting thread waits. A copy of the caller's memory would cost time in
// proportion to its size on every run. The starting thread is one of its own
// that does nothing else, so the caller's thread stays free to watch the
// supervisor, and what the two change of the starting thread's (its errno)
// touches no one. Other threads go on meanwhile, so both call only
// async-signal-safe functions: system calls, no allocation, no locks, nothing
// written but their own stacks, the outcome and the starting thread's errno.
// Everything they need is prepared before.

constexpr std::size_t kStackSize = std::size_t{256} << 10;
// Processes the caller's sweep can follow; more are killed all the same.
constexpr std::size_t kSweepCapacity = 4096;
// Where the supervisor keeps the child's three streams until the child
// starts, and above them its end of the socket it sends the caller's ends on.
constexpr int kFirstStream = 3;
constexpr int kHandoff = kFirstStream + 3;

// How a supervisor is set apart from the caller, strongest first. A PID
// namespace comes with a mount namespace, where the supervisor mounts a /proc
// of the namespace's own, so the ids /proc names are the run's.
enum class Isolation : unsigned {
  kPidNamespace,      // needs CAP_SYS_ADMIN
  kUserPidNamespace,  // for users who may make a user namespace
  kNone,
};

int clone_flags(Isolation isolation) {
  switch (isolation) {
    case Isolation::kPidNamespace: return CLONE_NEWPID | CLONE_NEWNS;
    case Isolation::kUserPidNamespace: return CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;
    case Isolation::kNone: break;
  }
  return 0;
}

// The isolations this process was refused for good: the system does not
// change its mind, so later runs do not ask again.
std::atomic<unsigned> refused_isolations{0};

void refuse(Isolation isolation) {
  refused_isolations.fetch_or(1u << static_cast<unsigned>(isolation), std::memory_order_relaxed);
}
bool refused(Isolation isolation) {
  return (refused_isolations.load(std::memory_order_relaxed) >> static_cast<unsigned>(isolation)) & 1;
}

struct Launch {
  const char* const* candidates;  // paths to try, in order
  std::size_t candidate_count;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: the caller's
  bool input;       // the child reads a socket the caller writes to; else /dev/null
  int handoff;      // where the supervisor sends the caller's ends of the streams
  // When the time limit passes, on the monotonic clock: the supervisor's
  // own set-up (its namespace, its mounts) counts against it, as everything
  // the run costs from its call does.
  std::optional<timespec> deadline;
  bool new_session;
  pid_t caller;          // the caller's id
  pid_t caller_in_proc;  // its id as /proc names it; 0 when /proc cannot say
  // A user namespace's maps, each the caller's own id for itself.
  const char* uid_map;
  const char* gid_map;
  const RunView* view;  // what a run in a namespace sees; null: it goes without one
  char* child_stack_top;
};

// How far a start got, in `Outcome::phase`, on which the caller waits.
constexpr int kStarting = 0;
constexpr int kSupervising = 1;  // a supervisor is past its isolation: no other attempt follows
constexpr int kStarterDone = 2;  // the starting thread is done: no supervisor uses this memory

struct Outcome {
  int phase = kStarting;  // a futex word
  // The isolation failed, and the system refuses it for every run (false:
  // for this one only).
  bool isolation_failed = false;
  bool isolation_refused = false;
  pid_t self_in_proc = 0;  // the supervisor's id as /proc names it
  pid_t child = 0;         // the child's id in the supervisor's namespace
  int start_error = 0;     // the child did not start, for this reason
  bool no_process = false;  // the system gave no process for the child
  // The temporary directory that moved while the namespace was made: the
  // run fails rather than go on without it.
  const std::string* moved = nullptr;
  std::optional<int> status;  // the child's wait status, when it ended by itself
  bool timed_out = false;
  // On the monotonic clock, zero until then: when the child was running,
  // when the limit was found passed, stored once the run is killed, and when
  // the supervisor, the run ended and what it could of it reaped, came to its
  // end, with whether something of the run was still there then. A few
  // stores and two clock reads a run: the caller hands them on as the
  // supervisor's own account.
  timespec child_started{};
  timespec limit_passed{};
  timespec reaped{};
  bool left_ending = false;
  bool finished = false;  // the supervisor came to its end: the fields above hold
};

struct Supervision {
  const Launch* launch;
  Isolation isolation;
  Outcome* outcome;
};

// The scheduling attributes as sched_getattr and sched_setattr take them.
struct SchedulingAttributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for an ordinary policy: the time slice asked for, 0 for the default
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t util_min;
  std::uint32_t util_max;
};

struct ChildStart {
  const Launch* launch;
  const char* cwd;  // null: the supervisor's
  char* const* envp;
  pid_t supervisor;
  std::optional<SchedulingAttributes> scheduling;  // what the child takes back from the supervisor
  int error;  // set by the child when it could not start
};

constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK
// The slice the supervisor asks for where it may not take a real-time policy.
constexpr std::uint64_t kSupervisorSliceNs = 100'000;

// Puts the supervisor ahead of the run. On a CPU the run fills with
// processes of the same weight (a fork bomb), a supervisor that wakes waits
// its turn behind about half of them, which with thousands is seconds: the
// time limit would pass unheeded, and a caller sharing that CPU could do no
// better. A real-time policy runs it at once; where that is refused, a
// short slice helps only while it has used no more than its share.
// Returns the attributes the child is to take back, or none when nothing
// was changed.
std::optional<SchedulingAttributes> put_ahead() {
  SchedulingAttributes attributes{};
  if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0 || attributes.policy != SCHED_OTHER) {
    return std::nullopt;
  }
  SchedulingAttributes first = attributes;
  first.policy = SCHED_FIFO;
  first.priority = 1;
  first.nice = 0;
  first.flags |= kResetOnFork;
  if (::syscall(SYS_sched_setattr, 0, &first, 0) == 0) return attributes;
  SchedulingAttributes shorter = attributes;
  shorter.runtime = kSupervisorSliceNs;
  if (::syscall(SYS_sched_setattr, 0, &shorter, 0) != 0) return std::nullopt;
  return attributes;
}

void futex_wake(int* word) { ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }

void futex_wait(int* word, int expected, const timespec& timeout) {
  ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void announce(Outcome& outcome, int phase) {
  __atomic_store_n(&outcome.phase, phase, __ATOMIC_RELEASE);
  futex_wake(&outcome.phase);
}

timespec monotonic_now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// a - b, or zero when b is not earlier.
timespec until(const timespec& a, const timespec& b) {
  if (a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec)) return {0, 0};
  timespec d{a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
  if (d.tv_nsec < 0) {
    d.tv_nsec += 1'000'000'000;
    --d.tv_sec;
  }
  return d;
}

bool is_zero(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

timespec operator+(const timespec& a, const timespec& b) {
  timespec s{a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec};
  if (s.tv_nsec >= 1'000'000'000) {
    s.tv_nsec -= 1'000'000'000;
    ++s.tv_sec;
  }
  return s;
}

// A time read on the monotonic clock, as the steady clock (the same clock)
// gives it; none for zero, a time never read.
std::optional<Clock::time_point> on_steady_clock(const timespec& t) {
  if (is_zero(t)) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                       std::chrono::nanoseconds(t.tv_nsec)));
}

// Through whole seconds: a limit of some centuries has no 64-bit count of nanoseconds.
timespec to_timespec(std::chrono::milliseconds d) {
  const auto ms = std::max<std::int64_t>(d.count(), 0);
  return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1'000'000)};
}

pid_t pid_of_name(const char* name) {
  pid_t pid = 0;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9' || pid > 100'000'000) return 0;
    pid = pid * 10 + (*name - '0');
  }
  return pid;
}

// This process's id as /proc names it, which inside a PID namespace is not
// the id getpid() gives when /proc was mounted for another; 0 when /proc
// cannot say.
pid_t self_in_proc() {
  char name[16];
  const ssize_t n = ::readlink("/proc/self", name, sizeof name - 1);
  if (n <= 0) return 0;
  name[n] = '\0';
  return pid_of_name(name);
}

// The parent of the process whose /proc directory is `dir`, from the field
// after its name (which may hold any byte but ends at the last ')'); 0 when
// it cannot be read.
pid_t parent_in(int dir) {
  const int fd = ::openat(dir, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view line(text, static_cast<std::size_t>(n));
  const auto paren = line.rfind(')');
  if (paren == std::string_view::npos || paren + 4 >= line.size()) return 0;
  pid_t parent = 0;
  for (std::size_t i = paren + 4; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    parent = parent * 10 + (line[i] - '0');
  }
  return parent;
}

// Kills every process below `root`, all named as /proc names them. Each is
// held by its /proc directory while it is looked at and killed, so an id that
// went to another process meanwhile is never signalled; and each is killed
// before it counts as a parent, so it can no longer reap a child the sweep
// then finds. Processes are listed in id order, so passes repeat until one
// finds nothing new.
void sweep(pid_t root, pid_t* seen) {
  if (root == 0) return;
  std::size_t count = 0;
  seen[count++] = root;
  const auto known = [&](pid_t pid) { return std::find(seen, seen + count, pid) != seen + count; };
  for (bool grew = true; grew;) {
    grew = false;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return;
    alignas(dirent64) char entries[4096];
    for (ssize_t got; (got = ::getdents64(proc, entries, sizeof entries)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        const pid_t pid = pid_of_name(entry->d_name);
        if (pid <= 0 || known(pid)) continue;
        const int dir = ::openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) continue;
        if (known(parent_in(dir))) {
          // Where signals cannot go through /proc, the ids are this process's own.
          if (::syscall(SYS_pidfd_send_signal, dir, SIGKILL, nullptr, 0) != 0 && errno == ENOSYS) ::kill(pid, SIGKILL);
          if (count < kSweepCapacity) {
            seen[count++] = pid;
            grew = true;
          }
        }
        ::close(dir);
      }
    }
    ::close(proc);
  }
}

// Kills the child whose id `name` holds, as the list of children in
// /proc names it: an id this process can signal where `own_ids`, else one
// of /proc's namespace, signalled through its /proc entry.
// With the child goes the process group it leads, if it leads one: a
// session it made (setsid) holds what it started, which would otherwise come
// to this process only once the child's end is through, and on a busy machine
// that end takes seconds. A group's id is its leader's, which stays the
// child's until this process reaps it. Whether the kill reached the child:
// not where this process may not kill it.
bool kill_child(const char* name, bool own_ids) {
  if (own_ids) {
    const pid_t pid = pid_of_name(name);
    if (pid <= 0) return false;
    const bool reached = ::kill(pid, SIGKILL) == 0;
    if (::getpgid(pid) == pid) ::killpg(pid, SIGKILL);
    return reached;
  }
  char path[32] = "/proc/";
  std::size_t at = std::strlen(path);
  for (; *name && at + 1 < sizeof path; ++name) path[at++] = *name;
  path[at] = '\0';
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool reached = ::syscall(SYS_pidfd_send_signal, dir, SIGKILL, nullptr, 0) == 0;
  ::close(dir);
  return reached;
}

// Kills every child this process has, as its own list of children in /proc
// (`children`, open) names them. A child is this process's until this
// process reaps it, so an id listed names that child meanwhile. No other
// entry of /proc is read, nor /proc itself: on a busy machine either can keep
// its reader waiting for seconds, another process's entry for a lock of that
// process's own, /proc for each process that mounts a /proc of its own over
// it and waits its turn for the mount lock meanwhile. Whether a kill
// reached any.
bool kill_children(int children, bool own_ids) {
  if (::lseek(children, 0, SEEK_SET) != 0) return false;
  char text[4096];
  char name[16];
  std::size_t length = 0;
  bool reached = false;
  for (ssize_t got; (got = ::read(children, text, sizeof text)) > 0;) {
    for (ssize_t i = 0; i < got; ++i) {
      if (text[i] >= '0' && text[i] <= '9') {
        if (length + 1 < sizeof name) name[length++] = text[i];
        continue;
      }
      name[length] = '\0';
      if (length > 0) reached = kill_child(name, own_ids) || reached;
      length = 0;
    }
  }
  name[length] = '\0';
  if (length > 0) reached = kill_child(name, own_ids) || reached;
  return reached;
}

// How long the end of a run's processes may take in all, however they keep
// ending: a bound on what a run can make its supervisor spend.
constexpr int kMostEndingGraces = 15;

// Kills and reaps until nothing is left below this process, or until what
// is left has outlasted the grace period with none of it ending or killed
// (a process this one may not kill), or the bound on it all. With no child
// left there is nothing below: orphans come to this process. Without a
// namespace each round kills this process's children (`children`: its list
// of them, or -1 where /proc does not name it), those below coming to it as
// the ones above end. Each one that ends, and each round whose kill reached
// a child, gives the rest another grace period: while a killed child's end
// lasts, what it started is still below it, and would go to the machine's
// init, alive, were this process to leave first; on a busy machine one
// child's end alone can take seconds. Rounds come at most every poll
// interval, not with every child that ends: with thousands ending, each
// round would take the CPU they need to go. Whether nothing was left below.
bool end_descendants(int children, bool own_ids, bool in_namespace) {
  const timespec started = monotonic_now();
  const timespec grace = to_timespec(kGracePeriod);
  const timespec latest = started + to_timespec(kMostEndingGraces * kGracePeriod);
  timespec deadline = started + grace;
  const timespec pause = to_timespec(kPollInterval);
  timespec next_round = started;
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  for (bool first = true;; first = false) {
    bool ended = false;
    for (;;) {
      const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped > 0) {
        ended = true;
        continue;
      }
      if (reaped < 0 && errno == ECHILD) return true;
      break;
    }
    const timespec now = monotonic_now();
    // In a namespace the kernel ends whatever is left as this process goes.
    if (ended && !in_namespace) deadline = now + grace;
    if (!first && (is_zero(until(deadline, now)) || is_zero(until(latest, now)))) return false;
    if (is_zero(until(next_round, now))) {
      // The first process of a namespace signals every other one in it at once.
      if (in_namespace) {
        ::kill(-1, SIGKILL);
      } else if (children >= 0 && kill_children(children, own_ids)) {
        deadline = now + grace;
      }
      next_round = now + pause;
    }
    const timespec wait = until(next_round, now);
    ::sigtimedwait(&child_signal, nullptr, &wait);
  }
}

// The child: its own process group, its three streams, default signals, then
// the program, tried along the search path as posix_spawnp would.
[[gnu::no_sanitize_address]] int start_child(void* arg) {
  ChildStart& start = *static_cast<ChildStart*>(arg);
  const Launch& l = *start.launch;
  // A supervisor killed outright cannot clean up; its child at least goes too.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != start.supervisor) {
    start.error = ESRCH;
    ::_exit(127);
  }
  // The program never runs ahead of its supervisor.
  if (start.scheduling && ::syscall(SYS_sched_setattr, 0, &*start.scheduling, 0) != 0) {
    start.error = errno;
    ::_exit(127);
  }
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(kFirstStream + fd, fd) < 0) {
      start.error = errno;
      ::_exit(127);
    }
  }
  ::close_range(3, ~0U, 0);
  if ((l.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) || (start.cwd && ::chdir(start.cwd) != 0)) {
    start.error = errno;
    ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  bool denied = false;
  int error = ENOENT;
  for (std::size_t i = 0; i < l.candidate_count; ++i) {
    ::execve(l.candidates[i], l.argv, start.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV && error != ETIMEDOUT) {
      denied = false;
      break;
    }
  }
  start.error = denied ? EACCES : error;
  ::_exit(127);
}

// Moves `fd` above every placed descriptor, so that no placement overwrites
// it; -1 when it cannot.
int lift(int fd) {
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, kHandoff + 1);
  ::close(fd);
  return lifted;
}

// Closes every descriptor from `first` up, one by one where the system has
// no close_range.
bool close_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return true;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < limit.rlim_cur && fd < INT_MAX; ++fd) ::close(static_cast<int>(fd));
  return true;
}

// Keeps the handoff socket beside this process's own 0 to 2, and above it
// the locks of the run's own directories, which this process holds until it
// dies; and closes every other descriptor the caller had: a copy held here
// of another run's pipe would keep that run from ever seeing it close.
bool place_descriptors(const Launch& l) {
  constexpr int kAboveAll = kHandoff + 1 + static_cast<int>(kMaxRunLayers);
  const std::size_t locks = l.view ? l.view->lock_count() : 0;
  int lifted[1 + kMaxRunLayers];
  for (std::size_t i = 0; i <= locks; ++i) {
    lifted[i] = ::fcntl(i == 0 ? l.handoff : l.view->lock_fd(i - 1), F_DUPFD_CLOEXEC, kAboveAll);
    if (lifted[i] < 0) return false;
  }
  for (std::size_t i = 0; i <= locks; ++i) {
    if (::dup3(lifted[i], kHandoff + static_cast<int>(i), O_CLOEXEC) < 0) return false;
  }
  for (int fd = kFirstStream; fd < kHandoff; ++fd) ::close(fd);
  return close_from(kHandoff + 1 + static_cast<int>(locks));
}

// The message that hands the caller its ends of the streams: one byte, with
// room for three descriptors, `control_size` of it used.
struct StreamsMessage {
  static constexpr std::size_t kRoom = CMSG_SPACE(3 * sizeof(int));
  explicit StreamsMessage(std::size_t control_size) {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = control_size;
  }
  StreamsMessage(const StreamsMessage&) = delete;
  StreamsMessage& operator=(const StreamsMessage&) = delete;

  alignas(cmsghdr) char control[kRoom] = {};
  char byte = 0;
  iovec data{&byte, 1};
  msghdr header{};
};

// The child's three streams, made here once no other attempt follows, so
// that the caller never holds an end the child's processes write to (a copy
// of the caller, which a thread of it may make at any time, would keep the
// output open), placed at 3 to 5; the caller's ends are sent on the handoff
// socket.
bool make_streams(const Launch& l) {
  int in[2] = {-1, -1}, out[2], err[2];
  if (l.input ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0
              : (in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  // All above the places first, so that no placement overwrites one.
  const std::size_t count = l.input ? 3 : 2;
  const int childs[3] = {lift(in[0]), lift(out[1]), lift(err[1])};
  const int callers[3] = {lift(out[0]), lift(err[0]), l.input ? lift(in[1]) : -1};
  for (std::size_t i = 0; i < count; ++i) {
    if (callers[i] < 0) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (childs[i] < 0 || ::dup3(childs[i], kFirstStream + i, O_CLOEXEC) < 0) return false;
    ::close(childs[i]);
  }
  StreamsMessage sent_streams(CMSG_SPACE(count * sizeof(int)));
  msghdr& message = sent_streams.header;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(count * sizeof(int));
  int* const passed = reinterpret_cast<int*>(CMSG_DATA(rights));
  for (std::size_t i = 0; i < count; ++i) passed[i] = callers[i];
  ssize_t sent;
  while ((sent = ::sendmsg(kHandoff, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  for (std::size_t i = 0; i < count; ++i) ::close(callers[i]);
  return sent == 1;
}

bool write_whole(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t size = std::strlen(text);
  const ssize_t n = ::write(fd, text, size);
  ::close(fd);
  return n == static_cast<ssize_t>(size);
}

// In a new user namespace: the caller's own user and group stand for
// themselves, so the run sees the ids it would have seen outside. An
// unprivileged process may map only these, and groups only once it has given
// up setting supplementary groups.
bool map_own_ids(const Launch& l) {
  return write_whole("/proc/self/setgroups", "deny") && write_whole("/proc/self/uid_map", l.uid_map) &&
         write_whole("/proc/self/gid_map", l.gid_map);
}

// Whether the caller went before this process could ask to hear of it.
bool caller_gone(const Launch& l, bool in_namespace) {
  if (!in_namespace) return ::getppid() != l.caller;
  // A parent outside the namespace has no id in it; the caller's /proc,
  // which this process sees until it mounts its own, still names it.
  if (l.caller_in_proc == 0) return false;
  const int self = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) return false;
  const pid_t parent = parent_in(self);
  ::close(self);
  return parent != 0 && parent != l.caller_in_proc;
}

// Left uninstrumented like the supervisor: before a call that never returns
// ASan clears the stack between here and the top of the stack it knows,
// the starting thread's, which lies elsewhere.
[[noreturn, gnu::no_sanitize_address]] void finish(Outcome& outcome) {
  __atomic_store_n(&outcome.finished, true, __ATOMIC_RELEASE);
  ::_exit(0);
}

// The supervisor, from its start to its exit. Every signal stays blocked, as
// the starting thread blocks them; it takes the two it heeds with
// sigtimedwait: SIGCHLD, and SIGTERM, which comes when the caller is gone
// (its parent-death signal) or from the run. As the first process of a
// namespace it gets no SIGKILL or SIGSTOP from inside: the kernel drops them.
[[gnu::no_sanitize_address]] int supervise(void* arg) {
  const Supervision& s = *static_cast<Supervision*>(arg);
  const Launch& l = *s.launch;
  Outcome& outcome = *s.outcome;
  const bool in_namespace = s.isolation != Isolation::kNone;
  if (s.isolation == Isolation::kUserPidNamespace && !map_own_ids(l)) {
    outcome.isolation_failed = true;
    outcome.isolation_refused = true;
    ::_exit(0);
  }
  outcome.self_in_proc = self_in_proc();
  // Ended children must wait to be reaped, whatever the caller had set.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::sigaction(SIGCHLD, &default_action, nullptr) != 0 ||
      (!in_namespace && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) || !place_descriptors(l)) {
    outcome.start_error = errno;
    finish(outcome);
  }
  // Out of the caller's process group: a stop of that whole group (job
  // control) would read, to the caller, as a run that stopped its supervisor.
  ::setpgid(0, 0);
  // Asked before a /proc of the namespace's own hides the caller; from here
  // on the parent-death signal tells.
  if (caller_gone(l, in_namespace)) {
    outcome.start_error = ESRCH;
    finish(outcome);
  }
  // Where they cannot be mounted, the run goes without the namespace rather
  // than with a /proc that names other processes by the run's ids, or with
  // temporary directories where other runs' files bear the same ids. Where
  // a name it was planned with moved, it does not go at all: another user
  // may move names only where it could make the run's files its own.
  if (in_namespace) {
    const RunView::Made made = l.view ? l.view->make(&outcome.moved) : RunView::Made::kFailed;
    if (made == RunView::Made::kMoved) {
      outcome.start_error = ESTALE;
      finish(outcome);
    }
    if (made != RunView::Made::kMade) {
      outcome.isolation_failed = true;
      outcome.isolation_refused = made == RunView::Made::kRefused;
      ::_exit(0);
    }
  }
  // A plain pair rather than an optional: g++ 12 at -O3 takes the optional's
  // payload for uninitialised where it is only read behind its flag.
  const bool limited = l.deadline.has_value();
  const timespec deadline = limited ? *l.deadline : timespec{};
  if (!make_streams(l)) {
    outcome.start_error = errno != 0 ? errno : EIO;
    finish(outcome);
  }
  // Without a namespace, the processes of the run are found at its end
  // through this process's own list of children, opened now, above the
  // child's streams. Where /proc does not name this process, only the
  // child's group is found.
  const int children = in_namespace ? -1 : ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  announce(outcome, kSupervising);
  // In the namespace, the directory as the caller resolved it: a link on the
  // way may lie in a temporary directory the run has of its own.
  const char* cwd = in_namespace && l.cwd && !l.view->cwd().empty() ? l.view->cwd().c_str() : l.cwd;
  ChildStart start{&l, cwd, l.envp, ::getpid(), put_ahead(), 0};
  const pid_t child = ::clone(start_child, l.child_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  if (child < 0) {
    outcome.start_error = errno;
    outcome.no_process = true;
    finish(outcome);
  }
  outcome.child = child;
  outcome.child_started = monotonic_now();
  // The child's streams now end when the child's processes let them go.
  ::close_range(kFirstStream, kFirstStream + 2, 0);
  if (start.error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    outcome.start_error = start.error;
    finish(outcome);
  }

  sigset_t heeded;
  sigemptyset(&heeded);
  sigaddset(&heeded, SIGCHLD);
  sigaddset(&heeded, SIGTERM);
  bool child_ended = false;
  bool stop = false;  // the caller is gone, the run signalled, or the wait failed: no status
  timespec limit_passed{};
  while (!child_ended && !stop && !outcome.timed_out) {
    // Orphans that end meanwhile are reaped as they come; the child is only
    // looked at, so its ids stay its own until its group is killed.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        stop = true;
        break;
      }
      if (info.si_pid == child) child_ended = true;
      if (info.si_pid == 0 || child_ended) break;
      ::waitpid(info.si_pid, nullptr, 0);
    }
    if (child_ended || stop) break;
    timespec left{};
    if (limited) {
      const timespec now = monotonic_now();
      left = until(deadline, now);
      if (is_zero(left)) {
        limit_passed = now;
        outcome.timed_out = true;
        break;
      }
    }
    if (::sigtimedwait(&heeded, nullptr, limited ? &left : nullptr) == SIGTERM) stop = true;
  }
  ::killpg(child, SIGKILL);
  ::kill(child, SIGKILL);
  // Told only once the run is killed: where the kernel then holds the end of
  // what was killed past the time the caller gives this process, the account
  // still shows the run ended at its limit, and a supervisor that never
  // killed it shows none.
  if (outcome.timed_out) outcome.limit_passed = limit_passed;
  // Waited for here only when it ended by itself, for its status: it is a
  // zombie already. A killed child goes with the rest, within the grace
  // period: its end is the kernel's, which a busy machine can put off for
  // seconds (its memory's teardown waits for the locks of files it shares
  // with every other process there), past the time its caller gives this
  // process.
  if (child_ended) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = status;
  }
  const bool whole = end_descendants(children, outcome.self_in_proc == ::getpid(), in_namespace);
  // A SIGTERM may as well have come from the run as from the caller's end:
  // the supervisor vouches for no outcome then, and the run is lost. With the
  // caller gone, no one reads it.
  if (stop) ::_exit(0);
  // Told only here, at the end of all it does: a supervisor held or hung
  // anywhere after its kill tells none of it, whatever its caller then does,
  // while one whose end merely came later than its caller waits does.
  outcome.left_ending = !whole;
  outcome.reaped = monotonic_now();
  finish(outcome);
}

// Where posix_spawnp would look for `program`: the caller's PATH, or the
// C library's default without one.
std::vector<std::string> exec_candidates(const std::string& program) {
  std::vector<std::string> out;
  if (program.empty()) return out;
  if (program.find('/') != std::string::npos) {
    out.push_back(program);
    return out;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// Writes all of `data` to a socket; MSG_NOSIGNAL keeps a child that closed
// its input from raising SIGPIPE in this process.
std::optional<SysError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError::from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Whether this process may make a PID namespace outside a user namespace:
// CAP_SYS_ADMIN in its effective set. Where it cannot tell, the system is
// asked by the attempt.
bool may_make_pid_namespace() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  return ((data[0].effective >> CAP_SYS_ADMIN) & 1) != 0;
}

// The isolations a run tries, strongest first; none where the environment
// asks for none. One the process plainly may not make is not tried, so no
// run plans for it.
std::vector<Isolation> isolations_to_try() {
  std::vector<Isolation> order;
  const char* without = std::getenv(std::string(kNoPidNamespaceVariable).c_str());
  if (!without || *without == '\0') {
    for (const Isolation i : {Isolation::kPidNamespace, Isolation::kUserPidNamespace}) {
      if (i == Isolation::kPidNamespace && !may_make_pid_namespace()) continue;
      if (!refused(i)) order.push_back(i);
    }
  }
  order.push_back(Isolation::kNone);
  return order;
}

// The starting thread: starts a supervisor with each isolation in turn until
// one takes, and returns once that supervisor has exited (or died). A refusal
// by the system, or a namespace whose maps could not be written, is tried
// again without it; nothing of the run has started then.
void start_supervisors(Supervision& supervision, const std::vector<Isolation>& order, char* stack_top,
                       pid_t* supervisor, int* clone_error) {
  Outcome& outcome = *supervision.outcome;
  for (const Isolation isolation : order) {
    supervision.isolation = isolation;
    outcome.isolation_failed = false;
    outcome.isolation_refused = false;
    // The kernel writes the supervisor's id before it runs, for the caller.
    const pid_t pid =
        ::clone(supervise, stack_top, CLONE_VM | CLONE_VFORK | CLONE_PARENT_SETTID | SIGCHLD | clone_flags(isolation),
                &supervision, supervisor);
    if (pid < 0) {
      const int error = errno;
      if (isolation == Isolation::kNone) {
        *clone_error = error;
        break;
      }
      if (error == EPERM || error == EINVAL) refuse(isolation);
      continue;
    }
    if (!outcome.isolation_failed) break;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (outcome.isolation_refused) refuse(isolation);
  }
  announce(outcome, kStarterDone);
}

// The caller's ends of a run's streams, as its supervisor sent them.
struct ReceivedStreams {
  Fd out, err, in;
};

// Takes them without waiting: a supervisor that announced itself has sent them.
// Each comes closed on exec, as every descriptor this process makes. Allocates
// nothing: it runs while the starting thread is still to be joined.
ReceivedStreams receive_streams(int socket, bool input) {
  ReceivedStreams got;
  StreamsMessage received(StreamsMessage::kRoom);
  msghdr& message = received.header;
  ssize_t n;
  while ((n = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n < 0) return got;
  // The message has room for three; whatever came beyond is closed here.
  Fd fds[3];
  std::size_t received_count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i, ++received_count) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (received_count < std::size(fds)) {
        fds[received_count].reset(fd);
      } else {
        ::close(fd);
      }
    }
  }
  // Whatever else came is closed with `fds`.
  if ((message.msg_flags & MSG_CTRUNC) != 0 || received_count != (input ? 3u : 2u)) return got;
  got.out = std::move(fds[0]);
  got.err = std::move(fds[1]);
  if (input) got.in = std::move(fds[2]);
  return got;
}

// What became of a supervisor the caller watched.
struct Watched {
  bool reaped = false;
  bool lost = false;     // it stopped, died before its end, or overran
  bool overdue = false;  // it outlasted the time limit by two grace periods
  // The last supervisor's descriptor, where one was made: not yet reaped,
  // it is the late reaper's.
  Fd pidfd;
};

void signal_process(pid_t pid, int pidfd, int sig) {
  if (pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
  } else {
    ::kill(pid, sig);
  }
}

// Waits up to the grace period for the ended supervisor to be reaped; a
// tracer may hold it, and it is then left to that tracer.
bool reap(pid_t supervisor, int pidfd) {
  const Clock::time_point until = Clock::now() + kGracePeriod;
  bool ended = false;  // its descriptor said so: only a tracer can keep it now
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, supervisor, &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return errno == ECHILD;  // reaped elsewhere in this process
    }
    if (info.si_pid == supervisor) return true;
    if (Clock::now() >= until) return false;
    if (pidfd >= 0 && !ended) {
      pollfd p{pidfd, POLLIN, 0};
      ended = ::poll(&p, 1, static_cast<int>(kPollInterval.count())) > 0;
    } else {
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kPollInterval).count()));
    }
  }
}

// The caller's side of a run, from the start: watches each supervisor the
// starting thread makes (its id is there before it runs) until the starting
// thread is done. One that stops, in any phase, or outlasts its time, it
// gives up: it ends what it can reach (in a namespace, the supervisor's death
// ends the rest) and kills it, and any the starting thread still makes. It
// returns once no supervisor runs in this memory. Once one has announced
// itself, or the starting thread is done, `started` is called, once. Nothing
// here may throw, `started` included: the starting thread is joinable until
// its end, and a std::thread destroyed so ends the process. So `started` is
// taken as it is, never wrapped in what would allocate.
template <class Started>
Watched watch(const pid_t* supervisor, const int* clone_error, Outcome& outcome, const Supervision& supervision,
              std::optional<Clock::time_point> deadline, pid_t* sweep_room, std::thread& starter,
              const Started& started) {
  Watched w;
  bool told = false;
  const auto tell = [&] {
    if (!told) started();
    told = true;
  };
  pid_t watched = 0;
  Fd pidfd;
  bool by_id = false;  // the system has no process descriptors
  const auto follow = [&] {
    const pid_t current = __atomic_load_n(supervisor, __ATOMIC_ACQUIRE);
    if (current == watched) return false;
    watched = current;
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, watched, 0)));
    by_id = !pidfd && errno == ENOSYS;
    return true;
  };
  // Through its descriptor where the system gives one: an id the starting
  // thread has reaped may name another process by now.
  const auto kill_watched = [&] {
    if (pidfd || by_id) signal_process(watched, pidfd.get(), SIGKILL);
  };
  const timespec pause = to_timespec(kPollInterval);
  bool stopped = false;
  // Past its time, but come to its end: its outcome holds, and what is left
  // of it is its exit, which a busy machine may hold for seconds (the
  // kernel's teardown of its namespace) and a tracer for good. It is killed
  // all the same, which changes nothing of what it reported.
  bool ending_late = false;
  int phase = kStarting;
  for (;;) {
    phase = __atomic_load_n(&outcome.phase, __ATOMIC_ACQUIRE);
    if (phase != kStarting) tell();
    // Gone from this memory, though a tracer may hold its exit.
    if (phase == kStarterDone) break;
    follow();
    if (watched != 0) {
      // Until it has announced itself, a supervisor that gave up its
      // isolation is the starting thread's to reap: it is only looked at.
      const int options = WSTOPPED | WNOHANG | (phase == kStarting ? WNOWAIT : WEXITED);
      siginfo_t info{};
      if (::waitid(P_PID, watched, &info, options) != 0) {
        if (errno == EINTR) continue;
        if (phase != kStarting) break;  // reaped elsewhere in this process: its outcome tells
      } else if (info.si_pid == watched) {
        if (info.si_code == CLD_STOPPED) {
          stopped = true;
        } else {
          w.reaped = true;
        }
        break;
      }
    }
    auto wait_for = kPollInterval;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        ending_late = __atomic_load_n(&outcome.finished, __ATOMIC_ACQUIRE);
        w.overdue = !ending_late;
        break;
      }
      wait_for = std::min(wait_for, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    if (phase == kStarting) {
      futex_wait(&outcome.phase, kStarting, to_timespec(wait_for));
    } else if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(wait_for.count()));
    } else {
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(wait_for).count()));
    }
  }
  if (stopped || w.overdue || ending_late) {
    // Below a supervisor without a namespace, nothing dies with it: its
    // processes are found while it still holds them. Before it announced
    // itself it had started nothing; at its end it had ended everything.
    if (phase != kStarting && !ending_late && supervision.isolation == Isolation::kNone)
      sweep(outcome.self_in_proc, sweep_room);
    kill_watched();
    while (__atomic_load_n(&outcome.phase, __ATOMIC_ACQUIRE) != kStarterDone) {
      if (follow()) kill_watched();
      futex_wait(&outcome.phase, __atomic_load_n(&outcome.phase, __ATOMIC_ACQUIRE), pause);
    }
  }
  starter.join();
  tell();
  // The last supervisor may have come and gone before the first look; after
  // a failed clone the id is an earlier one's, which the starting thread reaped.
  if (__atomic_load_n(clone_error, __ATOMIC_ACQUIRE) == 0) {
    follow();
    if (!w.reaped && watched != 0) w.reaped = reap(watched, pidfd.get());
    w.pidfd = std::move(pidfd);
  }
  w.lost = stopped || w.overdue || !__atomic_load_n(&outcome.finished, __ATOMIC_ACQUIRE);
  return w;
}

// --- supervisors that end late ------------------------------------------------------
//
// A supervisor's end can take longer than its caller waits for it: on a busy
// machine, the kernel's teardown of its namespace; a tracer may hold it for
// good. The caller goes on without it, but its zombie, and the run's
// directories, which no process of the run may still write once it is gone,
// wait for it to be reaped. One thread of this process, started with the
// first such supervisor, reaps each as it ends, by its process descriptor,
// and removes its run's directories then.

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// How often one that has ended but cannot be reaped yet (a tracer holds its
// end) is asked again.
constexpr int kLateRetryMs = 1000;

struct LateSupervisor {
  Fd pidfd;
  std::optional<RunView> view;
  bool held = false;  // ended, but not this process's to reap yet
};

struct LateReaper {
  base::ForkGuardedMutex mutex;
  std::vector<LateSupervisor> pending;
  // The process whose thread reaps them: a copy made by fork() has no such
  // thread, and the supervisors it inherited the list of are not its
  // children.
  pid_t owner = 0;
  int wake = -1;  // an eventfd: a supervisor was added
  // Inherited by a copy made by fork(): never touched again there (the
  // locks of their directories were closed by the fork, and their numbers
  // may name other files now).
  std::vector<std::optional<RunView>> inherited;
  // What the reaping thread polls, changed only under the lock: kept here
  // rather than on that thread's stack, as the thread never ends, and a leak
  // check at the process's exit finds it through this object whatever it
  // makes of a thread blocked in poll.
  std::vector<pollfd> watched;
};

LateReaper& late_reaper() {
  static LateReaper* const reaper = new LateReaper();  // never destroyed: its thread may outlive main
  return *reaper;
}

// Whether `late` is gone: reaped here now, or by another call of this
// process (which no longer has it as a child).
bool reaped_now(const LateSupervisor& late) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(late.pidfd.get()), &info, WEXITED | WNOHANG) != 0)
    return errno == ECHILD;
  return info.si_pid != 0;
}

// One round of the reaper: waits for a supervisor to end, and reaps those
// that did.
void reap_late_round(LateReaper& reaper) {
  std::vector<pollfd>& watched = reaper.watched;
  int timeout = -1;
  {
    std::lock_guard lock(reaper.mutex);
    watched.assign(1, pollfd{reaper.wake, POLLIN, 0});
    for (const LateSupervisor& late : reaper.pending) {
      if (!late.held) {
        watched.push_back(pollfd{late.pidfd.get(), POLLIN, 0});
      } else {
        timeout = kLateRetryMs;
      }
    }
  }
  if (::poll(watched.data(), watched.size(), timeout) < 0) {
    if (errno != EINTR) ::usleep(kLateRetryMs * 1000);
    return;
  }
  std::uint64_t added = 0;
  if ((watched[0].revents & POLLIN) != 0) (void)!::read(reaper.wake, &added, sizeof added);
  std::vector<std::optional<RunView>> ended;
  {
    std::lock_guard lock(reaper.mutex);
    // Room for every one that may have ended, before any is taken out.
    ended.reserve(reaper.pending.size());
    std::erase_if(reaper.pending, [&](LateSupervisor& late) {
      if (reaped_now(late)) {
        ended.push_back(std::move(late.view));
        return true;
      }
      const auto ready =
          std::find_if(watched.begin() + 1, watched.end(), [&](const pollfd& p) { return p.fd == late.pidfd.get(); });
      if (ready != watched.end() && (ready->revents & POLLIN) != 0) late.held = true;
      return false;
    });
  }
  // Outside the lock: a run's directories may hold much.
  for (std::optional<RunView>& view : ended) {
    if (view) view->remove();
  }
}

[[noreturn]] void reap_late(LateReaper& reaper) {
  // Named, as it stays for good: a look at the process's threads (ps -L, a
  // debugger, a check for what a call left) tells it from one left behind.
  ::prctl(PR_SET_NAME, kLateReaperThreadName.data());
  for (;;) {
    try {
      reap_late_round(reaper);
    } catch (const std::bad_alloc&) {
      // Before the ended ones are taken out of the list, they stay there and
      // the round goes again in a while; while their directories are
      // removed, what is left of those is a later run's to sweep.
      ::usleep(kLateRetryMs * 1000);
    }
  }
}

// Hands the reaper thread a supervisor its caller stopped waiting for, with
// the run's directories where they are still to be removed. Only by its
// process descriptor: an id another call of this process reaped may name
// another child of it by now.
void reap_when_ended(Fd pidfd, std::optional<RunView> view) {
  if (!pidfd) return;
  LateReaper& reaper = late_reaper();
  std::lock_guard lock(reaper.mutex);
  if (reaper.owner != ::getpid()) {
    for (LateSupervisor& late : reaper.pending) {
      (void)late.pidfd.release();
      reaper.inherited.push_back(std::move(late.view));
    }
    reaper.pending.clear();
    reaper.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (reaper.wake < 0) return;  // left as a zombie, as before: nothing of the run is harmed
    // Signals stay with the caller's threads: blocked here from the start.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    auto started = start_thread([&reaper] { reap_late(reaper); }, "reap it late");
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
      // Refused: left as a zombie, as above; the next such supervisor tries again.
      ::close(reaper.wake);
      reaper.wake = -1;
      return;
    }
    started->detach();
    reaper.owner = ::getpid();
  }
  reaper.pending.push_back(LateSupervisor{std::move(pidfd), std::move(view)});
  const std::uint64_t one = 1;
  (void)!::write(reaper.wake, &one, sizeof one);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

void set_env(std::vector<std::pair<std::string, std::string>>& env, std::string_view name,
             std::optional<std::string_view> value) {
  auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
  if (!value) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  } else if (it != env.end()) {
    it->second = std::string(*value);
  } else {
    env.emplace_back(std::string(name), std::string(*value));
  }
}

namespace {

// Texts as execve takes them: an array of pointers into them, ended by a
// null one. Made in place, never moved: a short text lives in its string.
class ExecStrings {
 public:
  explicit ExecStrings(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (std::string& t : texts_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  ExecStrings(const ExecStrings&) = delete;
  ExecStrings& operator=(const ExecStrings&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// The environment as the run's programs take it: "NAME=value" of each
// entry of `env`, as execve reads it (to its first NUL), and each name once.
// Given twice, a name would mean one value to some programs and another to
// others: the C library's getenv and Python take the first, a shell the
// last. The first is kept: it is the one getenv has always given, and the
// one set_env gives a value to, so a caller that set a name over an
// environment holding it twice is heard.
struct RunEnvironment {
  std::vector<std::string> text;
  std::optional<std::size_t> tmpdir;  // the entry of TMPDIR in `text`
};
RunEnvironment run_environment(const std::vector<std::pair<std::string, std::string>>& env) {
  RunEnvironment out;
  // Never grown past this, so a name taken from an entry stays where it is.
  out.text.reserve(env.size());
  std::unordered_set<std::string_view> named;
  for (const auto& [name, value] : env) {
    std::string entry = name + "=" + value;
    entry.resize(std::strlen(entry.c_str()));
    const std::size_t name_size = std::min(entry.find('='), entry.size());
    if (named.contains(std::string_view(entry).substr(0, name_size))) continue;
    out.text.push_back(std::move(entry));
    const std::string_view taken = std::string_view(out.text.back()).substr(0, name_size);
    named.insert(taken);
    if (taken == "TMPDIR") out.tmpdir = out.text.size() - 1;
  }
  return out;
}

}  // namespace

std::expected<ChildResult, SysError> run_child(const ChildSpec& spec) {
  // Cut at a NUL, these would name another program or another directory.
  const auto program = SysPath::from(spec.program);
  if (!program) return std::unexpected(program.error());
  const auto cwd = SysPath::from(spec.cwd);
  if (!cwd) return std::unexpected(cwd.error());
  std::vector<std::string> argv_text;
  argv_text.push_back(spec.program);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  const ExecStrings argv(std::move(argv_text));
  RunEnvironment environment = run_environment(spec.env);
  // Empty where there is none: an empty one is none to programs too.
  const std::string tmpdir =
      environment.tmpdir ? environment.text[*environment.tmpdir].substr(std::string_view("TMPDIR=").size()) : "";
  const std::vector<std::string> candidate_text = exec_candidates(spec.program);
  std::vector<const char*> candidates;
  for (const std::string& c : candidate_text) candidates.push_back(c.c_str());
  const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  // The run's time limit counts from here: what its set-up costs is the
  // run's too.
  const Clock::time_point called = Clock::now();
  const timespec called_on_monotonic = monotonic_now();
  std::vector<Isolation> isolations = isolations_to_try();
  // In a user namespace an overlay cannot copy up a file whose owner or
  // group the namespace does not map (root's, another group's): a write the
  // caller could make would fail there (EOVERFLOW). A run that would get
  // temporary directories of its own goes without the namespace instead.
  if (spec.own_temp_dirs) std::erase(isolations, Isolation::kUserPidNamespace);
  std::optional<RunView> view;
  // What the run made for its namespace goes on every way out of here, a
  // shortage of memory thrown at any step among them, unless the run hands
  // it on to the late reaper with a supervisor still to be reaped.
  struct RemovedOnExit {
    std::optional<RunView>& view;
    ~RemovedOnExit() {
      if (view) view->remove();
    }
  } removed_on_exit{view};
  if (isolations.size() > 1) {
    if (spec.own_temp_dirs) {
      auto planned = RunView::plan(spec, tmpdir);
      if (!planned) return std::unexpected(std::move(planned.error()));
      // Wherever the plan judged $TMPDIR, the run's programs take it as
      // judged, in the namespace or without it (the plan's or the system's
      // choice); a run that was not planned takes it as given, as any
      // program of the caller's. The view is held before anything more can
      // throw, so that what the plan made goes with it on the way out.
      view = std::move(*planned);
      if (!view->tmpdir().empty()) environment.text[*environment.tmpdir] = "TMPDIR=" + view->tmpdir();
      if (!view->in_namespace()) view.reset();
    } else {
      view = RunView{};
    }
    if (!view) isolations = {Isolation::kNone};
  }
  const ExecStrings envp(std::move(environment.text));
  std::vector<pid_t> callers_sweep_room(kSweepCapacity);
  const SharedStack supervisor_stack(kStackSize), child_stack(kStackSize);
  if (!supervisor_stack || !child_stack) {
    return std::unexpected(SysError::refused("have memory for the stacks of its supervisor and its program", errno));
  }

  // The stop pipe is this process's own; the streams the supervisor makes.
  int stop_pipe[2], handoff[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return std::unexpected(SysError::from_errno(errno));
  Fd stop_read(stop_pipe[0]), stop_write(stop_pipe[1]);
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, handoff) != 0)
    return std::unexpected(SysError::from_errno(errno));
  Fd handoff_mine(handoff[0]), handoff_theirs(handoff[1]);

  std::optional<timespec> limit;
  std::optional<Clock::time_point> deadline;
  if (spec.timeout) {
    // Read after `called`: the limit never passes before its time.
    limit = called_on_monotonic + to_timespec(*spec.timeout);
    // A limit of some centuries is no limit to the caller's clock.
    constexpr auto kFarthest = std::chrono::hours(24 * 365 * 100);
    if (*spec.timeout < kFarthest) deadline = called + *spec.timeout + 2 * kGracePeriod;
  }
  pid_t supervisor = 0;
  const Launch launch{candidates.data(),
                      candidates.size(),
                      argv.get(),
                      envp.get(),
                      spec.cwd.empty() ? nullptr : cwd->c_str(),
                      spec.input.has_value(),
                      handoff_theirs.get(),
                      limit,
                      spec.new_session,
                      ::getpid(),
                      self_in_proc(),
                      uid_map.c_str(),
                      gid_map.c_str(),
                      view ? &*view : nullptr,
                      child_stack.top()};
  Outcome outcome;
  Supervision supervision{&launch, Isolation::kNone, &outcome};
  int clone_error = 0;

  ChildResult result;
  std::optional<SysError> start_error;
  bool output_short_of_memory = false;
  {
    Reader out_reader(stop_read.get(), spec.output_cap);
    Reader err_reader(stop_read.get(), spec.output_cap);
    // Every thread the run needs is started before anything of the run: one
    // the system refuses fails the run before it started, and those already
    // started are stopped and joined below, as after any run.
    std::expected<void, SysError> threads = out_reader.start();
    if (threads) threads = err_reader.start();
    // Told to stop on every way out, a shortage thrown at any step among
    // them, before they are joined: a process the supervisor could not
    // kill may still hold the pipes.
    struct StoppedOnExit {
      int stop_fd;
      bool stopped = false;
      void stop() {
        if (std::exchange(stopped, true)) return;
        const char stop = 1;
        while (::write(stop_fd, &stop, 1) < 0 && errno == EINTR) {
        }
      }
      ~StoppedOnExit() { stop(); }
    } readers_stopped{stop_write.get()};
    // This thread waits while the run lasts, so the input has a writer of its
    // own. It marks the end of the input without closing, so the descriptor
    // cannot be reused under the shutdown below.
    Fd in_parent;
    std::promise<int> input_given;
    bool input_told = false;
    const auto tell_input = [&](int fd) {
      if (!std::exchange(input_told, true)) input_given.set_value(fd);
    };
    std::thread writer;
    // Ended on every way out, a shortage thrown at any step among them: a
    // std::thread destroyed while joinable ends the process. One never told
    // of the run learns that it never started; one writing is cut short, as
    // after any run.
    struct WriterEnded {
      std::thread& writer;
      const Fd& in_parent;
      const decltype(tell_input)& tell;
      void end() {
        if (!writer.joinable()) return;
        tell(-1);
        // A process the supervisor could not kill may hold the input unread.
        ::shutdown(in_parent.get(), SHUT_WR);
        writer.join();
      }
      ~WriterEnded() { end(); }
    } writer_ended{writer, in_parent, tell_input};
    bool input_short_of_memory = false;
    if (threads && spec.input) {
      auto started_writer = start_thread(
          [&, given = input_given.get_future()]() mutable {
            const int fd = given.get();
            if (fd < 0) return;
            try {
              result.input_error = write_all(fd, *spec.input);
            } catch (const std::bad_alloc&) {
              input_short_of_memory = true;
            }
            ::shutdown(fd, SHUT_WR);
          },
          "write its input");
      if (started_writer) {
        writer = std::move(*started_writer);
      } else {
        threads = std::unexpected(std::move(started_writer.error()));
      }
    }
    // The streams come from the supervisor once it has started; none when it
    // never did (it was lost before, or the start failed).
    const auto started = [&] {
      ReceivedStreams got = receive_streams(handoff_mine.get(), spec.input.has_value());
      const bool whole = got.out && got.err && (!spec.input || got.in);
      out_reader.give(whole ? got.out.release() : -1);
      err_reader.give(whole ? got.err.release() : -1);
      if (whole) in_parent = std::move(got.in);
      if (spec.input) tell_input(in_parent ? in_parent.get() : -1);
    };

    // No handler of this process may run in the supervisor: every signal is
    // blocked in the starting thread from its first instruction, and the
    // supervisor keeps them blocked.
    std::thread starter;
    if (threads) {
      auto started_starter = [&] {
        sigset_t all, before;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        struct Restore {
          const sigset_t& mask;
          ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
        } restore{before};
        return start_thread(
            [&] { start_supervisors(supervision, isolations, supervisor_stack.top(), &supervisor, &clone_error); },
            "start it");
      }();
      if (started_starter) {
        starter = std::move(*started_starter);
      } else {
        threads = std::unexpected(std::move(started_starter.error()));
      }
    }
    // Without the starting thread no supervisor was made: the readers and
    // the writer learn that the run never started.
    Watched w;
    if (threads) {
      w = watch(&supervisor, &clone_error, outcome, supervision, deadline, callers_sweep_room.data(), starter, started);
    } else {
      started();
    }
    bool lost = false;
    if (!threads) {
      start_error = std::move(threads.error());
    } else if (__atomic_load_n(&clone_error, __ATOMIC_ACQUIRE) != 0) {
      start_error = SysError::refused("start a process to supervise it", clone_error);
    } else {
      lost = w.lost;
      result.timed_out = w.overdue;
      if (lost && supervision.isolation == Isolation::kNone && outcome.child > 0) {
        // The child died with its supervisor; its group may not have. The
        // group's id stays its own while any member lives.
        ::killpg(outcome.child, SIGKILL);
      }
      if (!lost && outcome.start_error != 0) {
        start_error = outcome.moved        ? RunView::moved_error(*outcome.moved)
                      : outcome.no_process ? SysError::refused("start a process for its program", outcome.start_error)
                                           : SysError::from_errno(outcome.start_error);
      }
    }
    // No process of a run in a namespace outlives its supervisor; one that
    // was not seen to end leaves its directories until it is reaped.
    if (!w.reaped) reap_when_ended(std::move(w.pidfd), start_error ? std::nullopt : std::exchange(view, std::nullopt));
    handoff_theirs.reset();
    handoff_mine.reset();
    if (writer.joinable()) {
      writer_ended.end();
      in_parent.reset();
      if (input_short_of_memory) result.input_error = SysError::refused("have memory to write its input", ENOMEM);
    }
    if (!lost) {
      result.timed_out = outcome.timed_out;
      if (outcome.status && WIFEXITED(*outcome.status)) result.exit_code = WEXITSTATUS(*outcome.status);
      if (outcome.status && WIFSIGNALED(*outcome.status)) result.signal = WTERMSIG(*outcome.status);
    }
    result.supervisor_lost = lost;
    // What the supervisor wrote before it was lost holds all the same.
    result.child_started_at = on_steady_clock(outcome.child_started);
    result.limit_passed_at = on_steady_clock(outcome.limit_passed);
    result.reaped_at = on_steady_clock(outcome.reaped);
    result.left_ending = outcome.left_ending;

    const Clock::time_point collect_by = Clock::now() + kGracePeriod;
    out_reader.wait_done(collect_by);
    err_reader.wait_done(collect_by);
    // A process the supervisor could not kill may still hold the pipes: the
    // readers are told to stop, and joined, never left behind.
    readers_stopped.stop();
    out_reader.join();
    err_reader.join();
    output_short_of_memory = out_reader.short_of_memory() || err_reader.short_of_memory();
    result.out = out_reader.take();
    result.err = err_reader.take();
    result.output_cut_short = out_reader.cut_short() || err_reader.cut_short();
    if (result.output_cut_short) result.err += kOutputCutShortMarker;
    if (lost) result.err += kSupervisorLostMarker;
  }
  if (start_error) return std::unexpected(*start_error);
  if (output_short_of_memory) return std::unexpected(SysError::refused("have memory to keep its output", ENOMEM));
  return result;
}

}  // namespace sorv::platform
