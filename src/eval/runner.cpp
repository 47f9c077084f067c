#include "eval/runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/utf8.hpp"
#include "platform/sys_error.hpp"
#include "platform/sys_path.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace sorv::eval {
namespace {

using platform::SysError;
using Clock = std::chrono::steady_clock;

using Fd = platform::UniqueFd;

// One output stream: read in pieces from the start, kept up to the cap, the
// rest drained so the child never blocks on a full pipe. Stops at end of file,
// a read error, or a byte on the stop pipe.
class Reader {
 public:
  Reader(int fd, int stop_fd, std::size_t cap) : fd_(fd), stop_fd_(stop_fd), cap_(cap) {
    thread_ = std::thread([this] { loop(); });
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for end of file until `deadline`; false when it has not come.
  bool wait_done(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_until(lock, deadline, [this] { return done_; });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::move(kept_);
  }

 private:
  void loop() {
    char buffer[kReadChunk];
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    fd_.reset();
    std::lock_guard lock(mutex_);
    done_ = true;
    done_cv_.notify_all();
  }

  void append(std::string_view piece) {
    if (truncated_) return;
    const std::size_t room = cap_ - std::min(cap_, kept_.size());
    if (piece.size() <= room) {
      kept_.append(piece);
      return;
    }
    kept_.append(piece.substr(0, room));
    kept_.append(kTruncatedMarker);
    truncated_ = true;
  }

  Fd fd_;
  int stop_fd_;
  std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool truncated_ = false;
  std::string kept_;
  std::thread thread_;
};

// --- the supervisor ---------------------------------------------------------------
//
// A child's descendants can leave its process group (setsid) and its parent
// (a double fork), so killing the group does not end them. Each run therefore
// gets a supervisor: a process that makes itself the reaper of every orphan
// below it, starts the child, and once the child has ended, the time limit has
// passed, or the caller has gone, kills everything below it before it exits.
// The caller itself stays an ordinary parent.
//
// The supervisor and the child before exec are started the way posix_spawn
// starts a child: sharing this process's memory, on stacks of their own, while
// the starting thread waits. A copy of the caller's memory would cost time in
// proportion to its size on every run. Other threads go on meanwhile, so both
// call only async-signal-safe functions: system calls, no allocation, no locks,
// nothing written but their own stacks, the sweep's room, the outcome and the
// waiting thread's errno. Everything they need is prepared before.

constexpr std::size_t kStackSize = std::size_t{256} << 10;
// Processes one sweep can follow; more are killed all the same, and what
// they leave comes back to the supervisor for the next sweep.
constexpr std::size_t kSweepCapacity = 4096;
// Where the supervisor keeps the child's three streams until the child starts.
constexpr int kFirstStream = 3;

struct Launch {
  const char* const* candidates;  // paths to try, in order
  std::size_t candidate_count;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: the caller's
  int streams[3];   // the child's standard input, output and error
  std::optional<timespec> limit;
  pid_t caller;
  pid_t* sweep;  // room for kSweepCapacity ids
  char* child_stack_top;
};

struct Outcome {
  int start_error = 0;  // the child did not start, for this reason
  std::optional<int> status;  // the child's wait status, when it ended by itself
  bool timed_out = false;
};

struct Supervision {
  const Launch* launch;
  Outcome* outcome;
};

struct ChildStart {
  const Launch* launch;
  pid_t supervisor;
  int error;  // set by the child when it could not start
};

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

// Through whole seconds: a limit of some centuries has no 64-bit count of nanoseconds.
timespec to_timespec(std::chrono::milliseconds d) {
  const auto ms = std::max<std::int64_t>(d.count(), 0);
  return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1'000'000)};
}

// "/proc/<pid>/stat" into `out`, which holds 32 bytes.
void stat_path(pid_t pid, char* out) {
  char digits[12];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); n == 0 || v != 0; v /= 10) {
    digits[n++] = static_cast<char>('0' + v % 10);
  }
  std::size_t at = 0;
  for (const char c : std::string_view("/proc/")) out[at++] = c;
  while (n > 0) out[at++] = digits[--n];
  for (const char c : std::string_view("/stat")) out[at++] = c;
  out[at] = '\0';
}

// A process's parent, from the field after its name (which may hold any byte
// but ends at the last ')'); 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  char path[32];
  stat_path(pid, path);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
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

pid_t pid_of_name(const char* name) {
  pid_t pid = 0;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9' || pid > 100'000'000) return 0;
    pid = pid * 10 + (*name - '0');
  }
  return pid;
}

// Kills every process below this one. Each is killed before it counts as a
// parent, so it can no longer reap a child the sweep then finds: the ids
// found stay their processes' own until this process reaps them. Processes
// are listed in id order, so passes repeat until one finds nothing new.
void sweep(pid_t* seen) {
  std::size_t count = 0;
  seen[count++] = ::getpid();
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
        if (pid <= 0 || known(pid) || !known(parent_of(pid))) continue;
        ::kill(pid, SIGKILL);
        if (count < kSweepCapacity) {
          seen[count++] = pid;
          grew = true;
        }
      }
    }
    ::close(proc);
  }
}

// Sweeps and reaps until nothing is left below this process, or until what
// is left has outlasted the grace period (a process this one may not kill).
// With no child left there is nothing below: orphans come to this process.
void end_descendants(pid_t* seen) {
  const timespec deadline = monotonic_now() + to_timespec(kGracePeriod);
  const timespec pause = to_timespec(kPollInterval);
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  for (bool first = true;; first = false) {
    for (;;) {
      const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped > 0) continue;
      if (reaped < 0 && errno == ECHILD) return;
      break;
    }
    if (!first && is_zero(until(deadline, monotonic_now()))) return;
    sweep(seen);
    ::sigtimedwait(&child_signal, nullptr, &pause);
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
  if (::setpgid(0, 0) != 0 || (l.cwd && ::chdir(l.cwd) != 0)) {
    start.error = errno;
    ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  bool denied = false;
  int error = ENOENT;
  for (std::size_t i = 0; i < l.candidate_count; ++i) {
    ::execve(l.candidates[i], l.argv, l.envp);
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

// Keeps the child's streams at 3, 4 and 5, beside this process's own 0 to 2,
// and closes every other descriptor the caller had: a copy held here of
// another run's pipe would keep that run from ever seeing it close.
bool place_descriptors(const Launch& l) {
  int lifted[3];
  for (int i = 0; i < 3; ++i) {
    // Above the targets first, so no placement overwrites a source.
    lifted[i] = ::fcntl(l.streams[i], F_DUPFD_CLOEXEC, kFirstStream + 3);
    if (lifted[i] < 0) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup3(lifted[i], kFirstStream + i, O_CLOEXEC) < 0) return false;
  }
  if (::close_range(kFirstStream + 3, ~0U, 0) != 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    for (rlim_t fd = kFirstStream + 3; fd < limit.rlim_cur && fd < INT_MAX; ++fd) ::close(static_cast<int>(fd));
  }
  return true;
}

// The supervisor, from its start to its exit. Every signal stays blocked, as
// the caller blocked them around its start; it takes the two it heeds with
// sigtimedwait: SIGCHLD, and SIGTERM, which comes when the caller is gone.
[[gnu::no_sanitize_address]] int supervise(void* arg) {
  const Supervision& s = *static_cast<Supervision*>(arg);
  const Launch& l = *s.launch;
  Outcome& outcome = *s.outcome;
  // Ended children must wait to be reaped, whatever the caller had set.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::sigaction(SIGCHLD, &default_action, nullptr) != 0 ||
      ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || !place_descriptors(l)) {
    outcome.start_error = errno;
    ::_exit(0);
  }
  if (::getppid() != l.caller) {
    outcome.start_error = ESRCH;
    ::_exit(0);
  }
  ChildStart start{&l, ::getpid(), 0};
  const pid_t child = ::clone(start_child, l.child_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  if (child < 0) {
    outcome.start_error = errno;
    ::_exit(0);
  }
  // The child's streams now end when the child's processes let them go.
  ::close_range(kFirstStream, kFirstStream + 2, 0);
  if (start.error != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    outcome.start_error = start.error;
    ::_exit(0);
  }

  const std::optional<timespec> deadline = l.limit ? std::optional(monotonic_now() + *l.limit) : std::nullopt;
  sigset_t heeded;
  sigemptyset(&heeded);
  sigaddset(&heeded, SIGCHLD);
  sigaddset(&heeded, SIGTERM);
  bool child_ended = false;
  bool stop = false;  // the caller is gone, or the wait failed: no status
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
    if (deadline) {
      left = until(*deadline, monotonic_now());
      if (is_zero(left)) {
        outcome.timed_out = true;
        break;
      }
    }
    if (::sigtimedwait(&heeded, nullptr, deadline ? &left : nullptr) == SIGTERM) stop = true;
  }
  ::killpg(child, SIGKILL);
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child_ended) outcome.status = status;
  end_descendants(l.sweep);
  ::_exit(0);
}

// A stack for a process that shares this one's memory, with a guard page
// below it; unmapped on destruction.
class Stack {
 public:
  Stack() {
    void* p = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    ::mprotect(base_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() {
    if (base_) ::munmap(base_, kStackSize);
  }
  explicit operator bool() const { return base_ != nullptr; }
  char* top() const { return base_ + kStackSize; }

 private:
  char* base_ = nullptr;
};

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

std::expected<ChildResult, SysError> run_child(const ChildSpec& spec) {
  // Cut at a NUL, these would name another program or another directory.
  const auto program = platform::SysPath::from(spec.program);
  if (!program) return std::unexpected(program.error());
  const auto cwd = platform::SysPath::from(spec.cwd);
  if (!cwd) return std::unexpected(cwd.error());
  std::vector<std::string> argv_text;
  argv_text.push_back(spec.program);
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : spec.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::vector<std::string> candidate_text = exec_candidates(spec.program);
  std::vector<const char*> candidates;
  for (const std::string& c : candidate_text) candidates.push_back(c.c_str());
  std::vector<pid_t> sweep_room(kSweepCapacity);
  const Stack supervisor_stack, child_stack;
  if (!supervisor_stack || !child_stack) return std::unexpected(SysError::from_errno(errno));

  int out_pipe[2], err_pipe[2], stop_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(SysError::from_errno(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(SysError::from_errno(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return std::unexpected(SysError::from_errno(errno));
  Fd stop_read(stop_pipe[0]), stop_write(stop_pipe[1]);
  Fd in_parent, in_child;
  if (spec.input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return std::unexpected(SysError::from_errno(errno));
    }
    in_parent.reset(pair[0]);
    in_child.reset(pair[1]);
  } else {
    in_child.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in_child) return std::unexpected(SysError::from_errno(errno));
  }

  std::optional<timespec> limit;
  if (spec.timeout) limit = to_timespec(*spec.timeout);
  const Launch launch{candidates.data(),
                      candidates.size(),
                      argv.data(),
                      envp.data(),
                      spec.cwd.empty() ? nullptr : cwd->c_str(),
                      {in_child.get(), out_write.get(), err_write.get()},
                      limit,
                      ::getpid(),
                      sweep_room.data(),
                      child_stack.top()};
  Outcome outcome;
  Supervision supervision{&launch, &outcome};

  ChildResult result;
  std::optional<SysError> start_error;
  {
    Reader out_reader(out_read.get(), stop_read.get(), spec.output_cap);
    out_read.release();  // the reader owns it now
    Reader err_reader(err_read.get(), stop_read.get(), spec.output_cap);
    err_read.release();
    // This thread waits while the run lasts, so the input has a writer of its
    // own. It marks the end of the input without closing, so the descriptor
    // cannot be reused under the shutdown below.
    std::thread writer;
    if (spec.input) {
      writer = std::thread([&] {
        result.input_error = write_all(in_parent.get(), *spec.input);
        ::shutdown(in_parent.get(), SHUT_WR);
      });
    }

    // No handler of this process may run in the supervisor: every signal is
    // blocked across its start, and the supervisor keeps them blocked.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    // Returns once the supervisor has exited: the run is over.
    const pid_t supervisor = ::clone(supervise, supervisor_stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &supervision);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (supervisor < 0) {
      start_error = SysError::from_errno(clone_error);
    } else {
      while (::waitpid(supervisor, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (outcome.start_error != 0) start_error = SysError::from_errno(outcome.start_error);
    }
    out_write.reset();
    err_write.reset();
    in_child.reset();
    if (writer.joinable()) {
      // A process the supervisor could not kill may hold the input unread.
      ::shutdown(in_parent.get(), SHUT_WR);
      writer.join();
      in_parent.reset();
    }
    result.timed_out = outcome.timed_out;
    if (outcome.status && WIFEXITED(*outcome.status)) result.exit_code = WEXITSTATUS(*outcome.status);

    const Clock::time_point collect_by = Clock::now() + kGracePeriod;
    out_reader.wait_done(collect_by);
    err_reader.wait_done(collect_by);
    // A process the supervisor could not kill may still hold the pipes: the
    // readers are told to stop, and joined, never left behind.
    const char stop = 1;
    while (::write(stop_write.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    out_reader.join();
    err_reader.join();
    result.out = out_reader.take();
    result.err = err_reader.take();
  }
  if (start_error) return std::unexpected(*start_error);
  return result;
}

RunOutcome run_with_timeout(const RunSpec& spec) {
  RunOutcome outcome;
  if (spec.command.empty()) {
    outcome.stderr_text = "output_matches: [output_match].run is empty";
    return outcome;
  }
  ChildSpec child;
  child.program = spec.command.front();
  child.args.assign(spec.command.begin() + 1, spec.command.end());
  child.cwd = spec.cwd.empty() ? "." : spec.cwd;
  child.env = current_environment();
  set_env(child.env, "SORV_EVAL_SANDBOX", "1");
  for (const auto& [name, value] : spec.env) {
    set_env(child.env, name, value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  if (spec.timeout_ms) {
    constexpr std::uint64_t kMaxMs = std::uint64_t{1} << 52;  // keeps the clock arithmetic in range
    child.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*spec.timeout_ms, kMaxMs)));
  }
  auto ran = run_child(child);
  if (!ran) {
    outcome.stderr_text = "runtime not found: " + spec.command.front() + " (" +
                          platform::os_error_text(ran.error().message, ran.error().code) + ")";
    return outcome;
  }
  outcome.stdout_text = base::lossy_utf8(ran->out);
  outcome.stderr_text = base::lossy_utf8(ran->err);
  outcome.exit_code = ran->exit_code;
  outcome.timed_out = ran->timed_out;
  return outcome;
}

}  // namespace sorv::eval
