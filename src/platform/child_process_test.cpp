#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/other_user.hpp"
#include "platform/process_probe.hpp"
#include "platform/run_view.hpp"
#include "platform/scoped_env.hpp"
#include "platform/temp_dir.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace sorv::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

ChildSpec shell(std::string script, std::optional<milliseconds> timeout = std::nullopt) {
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  spec.env = current_environment();
  spec.timeout = timeout;
  return spec;
}

// The same, with `dir`, where the test and the run leave each other files,
// shared: the temporary directory it lies in is the run's own.
ChildSpec shell_sharing(const TempDir& dir, std::string script, std::optional<milliseconds> timeout = std::nullopt) {
  ChildSpec spec = shell(std::move(script), timeout);
  spec.shared_dirs = {dir.path()};
  return spec;
}

using testing::become_nobody;
using testing::kBothWays;
using testing::kNobody;
using testing::kSlack;
using testing::OtherUser;
using testing::without_namespaces_if;

// The time from `start` to `at`, where there is one.
std::optional<Clock::duration> since(Clock::time_point start, const std::optional<Clock::time_point>& at) {
  if (!at) return std::nullopt;
  return *at - start;
}

// Whether the supervisor's own account shows its set-up outlasting the limit
// (or never ending: the child never ran), as a busy machine can make it: the
// run then says nothing of how the runner keeps its limit. The only cause for
// which a test runs a lost run again; any other lost run is the runner's.
bool set_up_outlasted(const std::optional<Clock::duration>& child_started_after, milliseconds limit) {
  return !child_started_after || *child_started_after >= limit;
}

TEST(ChildProcess, ReportsAnExitOrTheSignalThatEndedIt) {
  const struct {
    std::string_view label;
    ChildSpec spec;
    std::optional<int> exit_code;
    std::optional<int> signal;
    bool timed_out;
  } cases[] = {
      {"exit status", shell("exit 3"), 3, std::nullopt, false},
      {"its own SIGKILL", shell("kill -9 $$"), std::nullopt, SIGKILL, false},
      {"its own SIGTERM", shell("kill -TERM $$"), std::nullopt, SIGTERM, false},
      {"the time limit's kill", shell("exec sleep 30", milliseconds(100)), std::nullopt, std::nullopt, true},
  };
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    for (const auto& c : cases) {
      // A caller gives up on a supervisor two grace periods after the limit.
      // On a busy machine a supervisor may take longer than the limit to set
      // its namespace up, as it says itself: that run says nothing of how the
      // run ended, and goes again with twice the limit. Any other lost run is
      // judged, and so is one lost the fifth time.
      ChildSpec spec = c.spec;
      std::expected<ChildResult, SysError> r;
      for (int attempt = 0;; ++attempt) {
        const auto start = Clock::now();
        r = run_child(spec);
        ASSERT_TRUE(r) << c.label;
        if (!r->supervisor_lost || !spec.timeout || attempt == 4 ||
            !set_up_outlasted(since(start, r->child_started_at), *spec.timeout)) {
          break;
        }
        spec.timeout = *spec.timeout * 2;
      }
      EXPECT_EQ(r->exit_code, c.exit_code) << c.label << without;
      EXPECT_EQ(r->signal, c.signal) << c.label << without;
      EXPECT_EQ(r->timed_out, c.timed_out) << c.label << without;
      EXPECT_FALSE(r->supervisor_lost) << c.label << without;
    }
  }
}

// Runs from several threads at once, each soon over: every supervisor is
// reaped, however early it ended against its caller's first look at it.
TEST(ChildProcess, RunsFromManyThreadsLeaveNoChild) {
  std::vector<std::thread> callers;
  std::atomic<int> exited{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        ChildSpec spec;
        spec.program = "true";
        spec.env = current_environment();
        if (const auto r = run_child(spec); r && r->exit_code == 0) ++exited;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(exited, 40);
  EXPECT_EQ(testing::children_left(), "");
}

// Fields 5 and 6 of /proc/self/stat: the process group and the session.
TEST(ChildProcess, AProcessGroupOrASessionOfItsOwn) {
  for (const bool new_session : {false, true}) {
    // The shell reads its own, as /proc names every id there.
    ChildSpec spec = shell("read -r stat < /proc/self/stat; echo \"$stat\"");
    spec.new_session = new_session;
    const auto r = run_child(spec);
    ASSERT_TRUE(r);
    const std::string self = r->out.substr(0, r->out.find(' '));
    const std::string stat = r->out.substr(r->out.rfind(')') + 2);
    std::istringstream fields(stat);
    std::string state, ppid, group, session;
    fields >> state >> ppid >> group >> session;
    EXPECT_EQ(group, self) << new_session;
    EXPECT_EQ(session == self, new_session) << session;
  }
}

TEST(ChildProcess, KeptOutputIsCappedAndMarked) {
  ChildSpec spec = shell("head -c 100000 /dev/zero; printf tail >&2");
  spec.output_cap = 1000;
  auto r = run_child(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::string(1000, '\0') + std::string(kTruncatedMarker));
  EXPECT_EQ(r->err, "tail");
  EXPECT_EQ(r->exit_code, 0);  // the rest was read and dropped, so the child was never stuck
}

TEST(ChildProcess, InputIsWrittenAndAClosedInputIsReported) {
  ChildSpec spec;
  spec.program = "cat";
  spec.env = current_environment();
  spec.input = "to stdin";
  auto echoed = run_child(spec);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, "to stdin");
  EXPECT_FALSE(echoed->input_error);

  spec.program = "true";
  spec.input = std::string(4 << 20, 'x');  // more than any socket buffer
  auto refused = run_child(spec);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->input_error);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Job control stops and continues the caller's whole process group, one
// process after the other; the run goes on as it was, as its supervisor is
// not in that group. (Here the caller is continued a second before the rest:
// time for one that took a stop of its group for its supervisor's to see it.)
TEST(ChildProcess, AStopOfTheCallersGroupLeavesTheRunAsItWas) {
  const TempDir dir;
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    const std::string started = dir / (without ? "without.started" : "within.started"),
                      go = dir / (without ? "without.go" : "within.go");
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      ::setpgid(0, 0);
      const auto r =
          run_child(shell_sharing(dir, ": > " + started + "; until [ -e " + go + " ]; do sleep 0.01; done; exit 7"));
      ::_exit(r && r->exit_code == 7 && !r->supervisor_lost ? 0 : 1);
    }
    ::setpgid(caller, caller);
    // Stopped while the supervisor is in the group still, as it is while it
    // starts, it would be lost: the stop comes once the run is under way.
    EXPECT_TRUE(testing::appears(started)) << without << ": the run never started";
    ::kill(-caller, SIGSTOP);
    std::this_thread::sleep_for(milliseconds(100));
    ::kill(caller, SIGCONT);
    std::this_thread::sleep_for(milliseconds(1000));
    ::kill(-caller, SIGCONT);
    write_file(go, "");
    int status = 0;
    ::waitpid(caller, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << without << ": " << status;
  }
}

// What a caller in a process of its own made of its run.
struct Reported {
  milliseconds took{};
  // The supervisor's own account, from the call: absent where it did not get that far.
  std::optional<Clock::duration> child_started_after;
  std::optional<Clock::duration> limit_passed_after;
  std::optional<Clock::duration> reaped_after;
  bool lost = false;
  bool timed_out = false;
  std::optional<int> exit_code;
  bool cut_short = false;
  std::string out;
  std::string err;
};

// Which of the caller's new tasks a tracer keeps from running.
enum class Hold {
  kSupervisorTraced,   // the supervisor, in a stop only the tracer sees
  kSupervisorStopped,  // the supervisor, stopped by SIGSTOP as a stranger would stop it
  kReaders,            // the two threads that read the output, until `release` is there
  kSupervisorAWhile,   // the supervisor, in a stop only the tracer sees, for `release_after` from its start
  kOnceItsProgramRuns,  // the supervisor and the caller's own thread, from the moment the program runs, as Holding says
};

// How a tracer holds a run from the moment its program runs, the
// supervisor's start of it done: the supervisor and the caller's thread that
// watches it, each in a stop only the tracer sees, as a busy machine could
// hold either for any time. Neither can act on the limit meanwhile: what the
// test does then comes first, however long it takes.
struct Holding {
  // The supervisor goes on once this holds, asked of the program's id; null:
  // never.
  std::function<bool(pid_t program)> supervisor_until;
  // The caller's thread goes on once this holds; null: once the supervisor
  // has come to its exit, or died.
  std::function<bool()> caller_until;
  // How long the supervisor is then held at its exit.
  milliseconds at_exit{};
};

// Runs `spec` in a caller of its own that this process traces from before the
// run begins: each task the caller makes is stopped at its first instruction,
// so the supervisor is caught before it has done anything. The tasks `hold`
// names stay held (held readers until `release` has been there for
// `release_after`; the supervisor and the caller's thread once the program
// runs as `holding` says); the rest go on. Nothing when the caller has not
// returned within `bound`, or (with `traced` false) when it could not be
// traced here.
std::optional<Reported> run_traced(const ChildSpec& spec, Hold hold, milliseconds bound, bool& traced,
                                   const std::string& release = "", milliseconds release_after = {},
                                   const Holding& holding = {}) {
  traced = false;
  int go[2], report[2];
  if (::pipe(go) != 0 || ::pipe(report) != 0) return std::nullopt;
  const pid_t caller = ::fork();
  if (caller < 0) return std::nullopt;
  if (caller == 0) {
    ::close(go[1]);
    ::close(report[0]);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    const auto start = Clock::now();
    const auto r = run_child(spec);
    if (!r) ::_exit(2);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    const auto after_start = [&](const std::optional<Clock::time_point>& at) -> long long {
      return at ? std::chrono::duration_cast<std::chrono::nanoseconds>(*at - start).count() : -1;
    };
    std::ostringstream text;
    text << took.count() << ' ' << after_start(r->child_started_at) << ' ' << after_start(r->limit_passed_at) << ' '
         << after_start(r->reaped_at) << ' ' << r->supervisor_lost << r->timed_out << r->output_cut_short << ' '
         << r->exit_code.value_or(-1) << ' ' << r->out.size() << ' ' << r->out << r->err;
    const std::string whole = text.str();
    for (std::size_t at = 0; at < whole.size();) {
      const ssize_t n = ::write(report[1], whole.data() + at, whole.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(report[1]);
  const bool held_supervisor = hold != Hold::kReaders;
  long options = PTRACE_O_TRACECLONE | (held_supervisor ? PTRACE_O_TRACEVFORK : 0);
  if (::ptrace(PTRACE_SEIZE, caller, nullptr, reinterpret_cast<void*>(options)) != 0) {
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    return std::nullopt;
  }
  traced = true;
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);

  // A new task reports its first stop and its maker reports its birth in
  // either order: a task is let go only once it is known not to be held.
  std::set<pid_t> held, known_free, waiting;
  pid_t supervisor = 0;
  int threads_made = 0;
  std::optional<Clock::time_point> release_at;
  const auto until = Clock::now() + bound;
  bool returned = false;
  const bool once_it_runs = hold == Hold::kOnceItsProgramRuns;
  // Held once the program runs: the supervisor at that point, the caller's
  // thread from then on (once its stop came), the supervisor at its exit.
  pid_t program = 0;
  bool supervisor_held = false, caller_held = false, caller_stopped = false, supervisor_ending = false;
  // A plain pair: g++ 12 takes an optional's time for uninitialised where it
  // is only read behind its flag.
  bool exit_held = false;
  Clock::time_point exit_release_at{};
  // A supervisor held once its program runs is traced for that and for its
  // exit only: what it starts is not traced.
  const auto go_on = [&](pid_t pid) {
    if (once_it_runs && pid == supervisor) {
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(long{PTRACE_O_TRACEVFORKDONE | PTRACE_O_TRACEEXIT}));
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  };
  const auto let_go = [&](pid_t pid) {
    if (held.contains(pid)) return;
    if (known_free.contains(pid) || pid == caller) {
      go_on(pid);
    } else {
      waiting.insert(pid);
    }
  };
  const auto classify = [&](pid_t born, bool keep) {
    if (keep) {
      held.insert(born);
      if (born == supervisor && hold == Hold::kSupervisorAWhile) release_at = Clock::now() + release_after;
      if (waiting.erase(born) != 0 && born == supervisor && hold == Hold::kSupervisorStopped) {
        ::kill(born, SIGSTOP);
        ::ptrace(PTRACE_DETACH, born, nullptr, nullptr);
      }
      return;
    }
    known_free.insert(born);
    if (waiting.erase(born) != 0) go_on(born);
  };
  while (Clock::now() < until) {
    if (!release_at && !release.empty() && exists(release)) release_at = Clock::now() + release_after;
    if (release_at && Clock::now() >= *release_at && hold == Hold::kReaders) {
      for (const pid_t pid : held) ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      known_free.insert(held.begin(), held.end());
      held.clear();
    }
    // Let go whole, once it has come to its first stop: what it starts is
    // not traced.
    if (release_at && Clock::now() >= *release_at && hold == Hold::kSupervisorAWhile && held.contains(supervisor) &&
        ::ptrace(PTRACE_DETACH, supervisor, nullptr, nullptr) == 0) {
      held.erase(supervisor);
    }
    if (supervisor_held && holding.supervisor_until && holding.supervisor_until(program)) {
      supervisor_held = false;
      ::ptrace(PTRACE_CONT, supervisor, nullptr, nullptr);
    }
    if (caller_stopped && (holding.caller_until ? holding.caller_until() : supervisor_ending)) {
      caller_held = caller_stopped = false;
      ::ptrace(PTRACE_CONT, caller, nullptr, nullptr);
    }
    if (exit_held && Clock::now() >= exit_release_at) {
      exit_held = false;
      ::ptrace(PTRACE_DETACH, supervisor, nullptr, nullptr);
    }
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, __WALL | WNOHANG);
    if (pid < 0) break;
    if (pid == 0) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (pid == caller) {
        returned = true;
        break;
      }
      // One that gave up its isolation before it ran the program is not the run's.
      if (pid == supervisor && program != 0) supervisor_ending = true;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int event = status >> 16;
    unsigned long born = 0;
    if (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_VFORK) {
      ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &born);
      // The caller's first two threads are the readers, made before anything else.
      const bool reader = event == PTRACE_EVENT_CLONE && pid == caller && threads_made++ < 2;
      if (event == PTRACE_EVENT_VFORK) supervisor = static_cast<pid_t>(born);
      const bool keep =
          event == PTRACE_EVENT_VFORK ? held_supervisor && !once_it_runs : reader && hold == Hold::kReaders;
      classify(static_cast<pid_t>(born), keep);
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else if (event == PTRACE_EVENT_VFORK_DONE && once_it_runs && pid == supervisor) {
      // The program runs: the supervisor stays here, and the caller's thread
      // stops where it is.
      unsigned long started = 0;
      ::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &started);
      program = static_cast<pid_t>(started);
      supervisor_held = true;
      caller_held = ::ptrace(PTRACE_INTERRUPT, caller, nullptr, nullptr) == 0;
    } else if (event == PTRACE_EVENT_EXIT && once_it_runs && pid == supervisor && program != 0) {
      supervisor_ending = true;
      if (holding.at_exit > milliseconds(0)) {
        exit_held = true;
        exit_release_at = Clock::now() + holding.at_exit;
      } else {
        ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
      }
    } else if (event == PTRACE_EVENT_STOP) {
      if (pid == caller && caller_held) {
        caller_stopped = true;
      } else if (pid == supervisor && held.contains(pid) && hold == Hold::kSupervisorStopped) {
        ::kill(pid, SIGSTOP);
        ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      } else {
        let_go(pid);
      }
    } else if (event != 0) {
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else {
      // A signal on its way to the task: it goes on to it.
      ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
    }
  }
  if (!returned) {
    ::kill(caller, SIGKILL);
    // One held at its exit ends only once let go.
    if (exit_held) ::ptrace(PTRACE_DETACH, supervisor, nullptr, nullptr);
    if (supervisor != 0) ::kill(supervisor, SIGKILL);
    // Every traced task that died waits for this process, and the caller for
    // its threads; one traced for its exit stops there on its way out,
    // however it dies, and is let go.
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, __WALL);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) break;
      if (WIFSTOPPED(status)) ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    }
    ::close(report[0]);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  Reported r;
  std::istringstream in(text);
  long long took = 0, started = 0, passed = 0, reaped = 0;
  std::string flags;
  int exit_code = -1;
  std::size_t out_size = 0;
  in >> took >> started >> passed >> reaped >> flags >> exit_code >> out_size;
  if (!in || flags.size() != 3) return std::nullopt;
  r.took = milliseconds(took);
  if (started >= 0) r.child_started_after = std::chrono::nanoseconds(started);
  if (passed >= 0) r.limit_passed_after = std::chrono::nanoseconds(passed);
  if (reaped >= 0) r.reaped_after = std::chrono::nanoseconds(reaped);
  r.lost = flags[0] == '1';
  r.timed_out = flags[1] == '1';
  r.cut_short = flags[2] == '1';
  if (exit_code >= 0) r.exit_code = exit_code;
  const std::size_t body = static_cast<std::size_t>(in.tellg()) + 1;
  r.out = text.substr(body, out_size);
  r.err = text.substr(std::min(text.size(), body + out_size));
  return r;
}

// However the supervisor is held before it has told the caller it started,
// the caller keeps the time limit, and gives up a stopped one with no limit
// to wait for.
TEST(ChildProcess, ASupervisorHeldBeforeItStartedIsGivenUp) {
  const struct {
    std::string_view label;
    Hold hold;
    std::optional<milliseconds> timeout;
    milliseconds at_least, below;
  } cases[] = {
      {"held by a tracer", Hold::kSupervisorTraced, milliseconds(500), milliseconds(500) + 2 * kGracePeriod,
       milliseconds(500) + 2 * kGracePeriod + kSlack},
      {"stopped", Hold::kSupervisorStopped, std::nullopt, milliseconds(0), kSlack},
  };
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    for (const auto& c : cases) {
      bool traced = false;
      const auto r = run_traced(shell("exit 3", c.timeout), c.hold, c.below + kGracePeriod, traced);
      if (!traced) GTEST_SKIP() << "this process may not trace its children here";
      ASSERT_TRUE(r) << c.label << without << ": the caller did not return";
      EXPECT_TRUE(r->lost) << c.label << without;
      EXPECT_EQ(r->timed_out, c.timeout.has_value()) << c.label << without;
      EXPECT_FALSE(r->exit_code) << c.label << without;
      EXPECT_TRUE(r->err.ends_with(kSupervisorLostMarker)) << c.label << without << r->err;
      EXPECT_GE(r->took, c.at_least) << c.label << without;
      EXPECT_LT(r->took, c.below) << c.label << without;
    }
  }
  EXPECT_EQ(testing::children_left(), "");
}

// The supervisor's own start counts against the run's limit, as everything
// the run costs from its call does: one held from its first instruction for
// most of the limit (as load can hold it) still ends the run when the limit
// passes, not a whole limit later, past the time its caller gives it (then
// the run would be lost, its outcome unknown).
TEST(ChildProcess, ASupervisorsOwnStartCountsAgainstTheLimit) {
  const milliseconds limit(10'000), held(8'000);
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    // What is left of its start once it is let go (in a namespace, the
    // kernel's making of it and of its mounts) a busy machine can hold past
    // the limit, and its end then past the time its caller gives it: only a
    // lost run whose supervisor says so goes again. One lost the fifth time
    // is judged, and so is every other lost run.
    std::optional<Reported> r;
    for (int attempt = 0;; ++attempt) {
      bool traced = false;
      r = run_traced(shell("exec sleep 300", limit), Hold::kSupervisorAWhile,
                     limit + 2 * kGracePeriod + kSlack + kGracePeriod, traced, "", held);
      if (!traced) GTEST_SKIP() << "this process may not trace its children here";
      ASSERT_TRUE(r) << without << ": the caller did not return";
      if (!r->lost || attempt == 4 || !set_up_outlasted(r->child_started_after, limit)) break;
    }
    const auto after = [](const std::optional<Clock::duration>& d) {
      return d ? std::to_string(std::chrono::duration_cast<milliseconds>(*d).count()) + " ms" : std::string("never");
    };
    EXPECT_FALSE(r->lost) << without << ": the child ran " << after(r->child_started_after)
                          << " after the call, the limit found passed after " << after(r->limit_passed_after)
                          << ", the supervisor came to its end after " << after(r->reaped_after) << ": " << r->err;
    EXPECT_TRUE(r->timed_out) << without;
    if (!r->lost) {
      EXPECT_TRUE(r->limit_passed_after && *r->limit_passed_after >= limit) << without;
      EXPECT_TRUE(r->reaped_after && r->limit_passed_after && *r->reaped_after >= *r->limit_passed_after) << without;
    }
    EXPECT_GE(r->took, limit) << without;
    EXPECT_LT(r->took, limit + 2 * kGracePeriod + kSlack) << without;
  }
}

// The limit passes no earlier than its time, by the supervisor's own account
// of when it found it passed: the caller's whole time takes in the set-up,
// the kill, the supervisor's end and the return, and would hide a limit kept
// a millisecond early. A run counts where the supervisor had the child
// running a millisecond before the limit, so that it was waiting when the
// limit came; one whose set-up load held longer says nothing of the limit,
// and the next goes with twice the limit.
TEST(ChildProcess, TheLimitPassesNoEarlierThanItsTime) {
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    milliseconds limit(100);
    int judged = 0;
    for (int run = 0; judged < 10 && run < 40; ++run) {
      const auto start = Clock::now();
      const auto r = run_child(shell("exec sleep 300", limit));
      ASSERT_TRUE(r) << without;
      const auto started = since(start, r->child_started_at);
      if (set_up_outlasted(started, limit - milliseconds(1))) {
        limit *= 2;
        continue;
      }
      ++judged;
      EXPECT_TRUE(r->timed_out) << without;
      const auto passed = since(start, r->limit_passed_at);
      ASSERT_TRUE(passed) << without;
      EXPECT_GE(*passed, limit) << without << ": "
                                << std::chrono::duration_cast<std::chrono::microseconds>(limit - *passed).count()
                                << " us early";
      // A limit kept in time by a supervisor that then never came to its end
      // is a lost run all the same: one that did tells its end, after the kill.
      const auto reaped = since(start, r->reaped_at);
      EXPECT_TRUE(reaped && *reaped >= *passed) << without << ": the supervisor never told its end";
      EXPECT_FALSE(r->supervisor_lost) << without << ": " << r->err;
    }
    EXPECT_EQ(judged, 10) << without << ": load held the set-up of more than 30 runs past their limits";
  }
}

// A supervisor that came to its end in time has its outcome, however long
// its exit then takes: here a tracer holds it at its exit past the time its
// caller gives it, as the kernel's teardown of its namespace can hold it for
// seconds on a busy machine. Its caller reports what it ended with, not a
// lost run. The supervisor, and its caller, are held from the moment the
// program runs until the program has ended: its limit never passes first,
// however long a busy machine puts that end off.
TEST(ChildProcess, ASupervisorHeldAtItsExitKeepsItsOutcome) {
  const milliseconds limit(500);
  const Holding holding{[](pid_t program) { return !testing::running(program); }, nullptr,
                        limit + 2 * kGracePeriod + milliseconds(2000)};
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    bool traced = false;
    const auto r = run_traced(shell("exit 3", limit), Hold::kOnceItsProgramRuns, holding.at_exit + 2 * kSlack, traced,
                              "", {}, holding);
    if (!traced) GTEST_SKIP() << "this process may not trace its children here";
    ASSERT_TRUE(r) << without << ": the caller did not return";
    EXPECT_FALSE(r->lost) << without << ": " << r->err;
    EXPECT_FALSE(r->timed_out) << without;
    EXPECT_EQ(r->exit_code, 3) << without << ": " << r->err;
    // Its account tells its end, reached before the exit that was held.
    EXPECT_TRUE(r->reaped_after) << without;
    // It waited for its supervisor's exit no longer than the time it gives it.
    EXPECT_GE(r->took, holding.at_exit) << without;
  }
  EXPECT_EQ(testing::children_left(), "");
}

// Output the program wrote before it ended is read, however late the readers
// come to it: here they are held past the time the caller waits for them.
TEST(ChildProcess, OutputLeftInThePipeIsReadWhenTheReadersComeLate) {
  const TempDir dir;
  const std::string written = dir / "written";
  bool traced = false;
  const auto r =
      run_traced(shell_sharing(dir, "printf '%26000s' '' | tr ' ' d; echo e >&2; : > " + written), Hold::kReaders,
                 4 * kGracePeriod + std::chrono::seconds(10), traced, written, kGracePeriod + milliseconds(1500));
  if (!traced) GTEST_SKIP() << "this process may not trace its children here";
  ASSERT_TRUE(r) << "the caller did not return";
  EXPECT_EQ(r->out.size(), 26000u);
  EXPECT_EQ(r->out.find_first_not_of('d'), std::string::npos);
  EXPECT_EQ(r->err, "e\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->cut_short);
  EXPECT_GE(r->took, kGracePeriod);
}

// A process beyond the run's reach (here the caller itself) holds the
// output open: the caller stops waiting for its end, keeps what was written,
// and says the output was cut short.
TEST(ChildProcess, OutputHeldOpenPastTheRunIsReportedCutShort) {
  const TempDir dir;
  const std::string started = dir / "started", go = dir / "go";
  std::optional<testing::OutputHolder> holder(std::in_place, started, go);
  const auto r = run_child(shell_sharing(
      dir, ": > " + started + "; while [ ! -e " + go + " ]; do sleep 0.01; done; echo written; echo e >&2"));
  holder.reset();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "written\n");
  EXPECT_EQ(r->err, "e\n" + std::string(kOutputCutShortMarker));
  EXPECT_TRUE(r->output_cut_short);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->supervisor_lost);
  // By the supervisor's own account nothing of the run held the output: it
  // reaped every process of it before its end.
  EXPECT_TRUE(r->reaped_at);
  EXPECT_FALSE(r->left_ending);
}

// The caller keeps the time limit itself: a supervisor that neither stops nor
// dies, but never comes back (a tracer holds it from the moment its program
// runs), is given up two grace periods after the limit, and what it
// supervised is ended all the same. The caller is held too until the program
// has started a process in a session of its own, so that one is there to be
// ended however busy the machine.
TEST(ChildProcess, ASupervisorHeldByATracerIsGivenUpAfterItsLimit) {
  const TempDir dir;
  const milliseconds limit(500);
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    const std::string base = dir / (without ? "without" : "within");
    const std::string started = base + ".started";
    ChildSpec spec = shell_sharing(dir, "setsid sleep 300 & : > " + started + "; exec sleep 300", limit);
    spec.env.emplace_back("SORV_HELD", base);
    bool traced = false;
    const auto r = run_traced(spec, Hold::kOnceItsProgramRuns, limit + 2 * kGracePeriod + 2 * kSlack, traced, "", {},
                              Holding{nullptr, [&] { return exists(started); }});
    const auto left = testing::processes_left_with("SORV_HELD=" + base, kSlack);
    EXPECT_TRUE(left.empty()) << without << ": " << left.size() << " processes left";
    testing::kill_all(left);
    if (!traced) GTEST_SKIP() << "this process may not trace its children here";
    ASSERT_TRUE(r) << without << ": the caller did not return";
    EXPECT_TRUE(r->lost) << without;
    EXPECT_TRUE(r->timed_out) << without;
    EXPECT_FALSE(r->exit_code) << without;
    // Held for good, it never told an end of its own.
    EXPECT_FALSE(r->reaped_after) << without;
    EXPECT_TRUE(r->err.ends_with(kSupervisorLostMarker)) << r->err;
    EXPECT_GE(r->took, limit + 2 * kGracePeriod) << without;
  }
  EXPECT_EQ(testing::children_left(), "");
}

// Inside a namespace of its own, the ids a run has and those /proc gives agree:
// a program that looks itself or its child up by id finds itself or its child.
TEST(ChildProcess, ProcNamesTheRunsOwnProcessesByTheirIds) {
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    // The child is named once it has replaced the shell that started it,
    // which a busy machine may put off for seconds.
    const auto r = run_child(
        shell("sleep 300 & for i in $(seq 6000); do read -r child < /proc/$!/comm; [ \"$child\" = sleep ] && break;"
              " sleep 0.01; done; read -r self < /proc/$$/comm; kill $!; echo \"$child $self\""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "sleep sh\n") << without << ": " << r->err;
    EXPECT_EQ(r->exit_code, 0) << without;
  }
}

// A signal the run sends its supervisor never passes for the caller's
// going: SIGTERM, which the supervisor heeds, loses the run; the others it
// ignores.
TEST(ChildProcess, ASignalFromTheRunToItsSupervisor) {
  const struct {
    std::string_view label;
    std::string script;
    bool lost;
  } cases[] = {
      {"SIGTERM", "kill -TERM $PPID; sleep 1; exit 0", true},
      {"SIGHUP", "kill -HUP $PPID; sleep 0.2; exit 0", false},
      {"SIGINT", "kill -INT $PPID; sleep 0.2; exit 0", false},
  };
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    for (const auto& c : cases) {
      const std::string label = std::string(c.label) + (without ? ", without a namespace" : "");
      // No signal from the run makes its supervisor time out: the limit,
      // far beyond the script's second, only keeps a supervisor that waited
      // for good from holding the test. A run whose supervisor's own account
      // shows its set-up outlasting that limit goes again with twice the
      // limit; every other run is judged, and so is the fifth.
      std::expected<ChildResult, SysError> r;
      milliseconds limit = kSlack;
      for (int attempt = 0;; ++attempt, limit *= 2) {
        const auto start = Clock::now();
        r = run_child(shell(c.script, limit));
        ASSERT_TRUE(r) << label;
        if (attempt == 4 || !set_up_outlasted(since(start, r->child_started_at), limit)) break;
      }
      EXPECT_EQ(r->supervisor_lost, c.lost) << label;
      EXPECT_EQ(r->exit_code, c.lost ? std::nullopt : std::optional(0)) << label;
      EXPECT_FALSE(r->signal) << label;
      EXPECT_FALSE(r->timed_out) << label;
      EXPECT_EQ(r->err.ends_with(kSupervisorLostMarker), c.lost) << label << ": " << r->err;
    }
  }
}

// Whether this process may give a thread a real-time policy: the supervisor
// then runs ahead of the run's processes, however many there are.
bool may_run_real_time() {
  rlimit rtprio{};
  return testing::has_capability(23) ||  // CAP_SYS_NICE
         (::getrlimit(RLIMIT_RTPRIO, &rtprio) == 0 && rtprio.rlim_cur > 0);
}

// A fork bomb sharing one CPU with its caller and supervisor: the supervisor,
// ahead of the bomb, ends the run at its limit itself, and the run returns by
// its limit and the grace periods (and what a busy machine adds to its end),
// once no process of it is left. The bomb is a tree ten deep, 2047 processes,
// each of which sleeps for good once it has started the two below it: on one
// CPU it is still growing at the limit, with hundreds runnable at once, and
// what a fault leaves of it is bounded.
TEST(ChildProcess, AForkBombOnOneCpuEndsInTimeAndWhole) {
  if (!may_run_real_time()) GTEST_SKIP() << "a supervisor without a real-time policy waits its turn behind the bomb";
  cpu_set_t before, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &before)) ++cpu;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const milliseconds limit(500);
  const TempDir dir;
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    // A supervisor whose own start a busy machine held past the limit (the
    // kernel's making of its namespace), as it says itself, may be given up,
    // and the run lost: that run goes again. One lost the fifth time is
    // judged, and so is any other lost run. What every attempt left counts.
    std::expected<ChildResult, SysError> r;
    Clock::duration took{};
    std::size_t left = 0;
    for (int attempt = 0;; ++attempt) {
      ChildSpec spec =
          shell("b() { if [ $1 -gt 0 ]; then b $(($1 - 1)) & b $(($1 - 1)) & fi; exec sleep 300; }; b 10", limit);
      spec.env.emplace_back("SORV_BOMB", dir / ((without ? "without-" : "within-") + std::to_string(attempt)));
      // The threads of the run are started from this one, and keep its CPU.
      ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
      const auto start = Clock::now();
      r = run_child(spec);
      took = Clock::now() - start;
      ::sched_setaffinity(0, sizeof before, &before);
      left += testing::kill_every_process_with("SORV_BOMB=" + spec.env.back().second);
      ASSERT_TRUE(r) << without;
      if (!r->supervisor_lost || attempt == 4 || !set_up_outlasted(since(start, r->child_started_at), limit)) break;
    }
    EXPECT_FALSE(r->supervisor_lost) << without << ": " << r->err;
    EXPECT_TRUE(r->timed_out) << without;
    EXPECT_LT(took, limit + 2 * kGracePeriod + kSlack)
        << without << ": " << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    EXPECT_EQ(left, 0u) << without << ": processes left";
  }
  EXPECT_EQ(testing::children_left(), "");
}

// Without a namespace, the group the child leads goes with the run, at the
// run's end and at its limit, whoever is in it: here a process that is not
// below the run at all, a copy of this one that joined the group, which no
// killing of what is below the supervisor reaches. (In a namespace the run
// sees nothing outside it, nor does the group as the run names it.)
TEST(ChildProcess, TheGroupTheChildLeadsEndsWithTheRun) {
  const ScopedEnv scoped = without_namespaces_if(true);
  for (const bool at_the_limit : {false, true}) {
    // The copy joins the group while the supervisor, and its caller, are
    // held from the moment the program runs: the run can end neither by
    // itself nor by its limit first, however busy the machine. By a
    // descriptor: the tracer reaps it where it dies meanwhile.
    pid_t member = -1;
    int member_fd = -1;
    bool joined = false;
    const auto join = [&](pid_t program) {
      member = ::fork();
      if (member == 0) {
        for (;;) ::pause();
      }
      member_fd = member > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, member, 0)) : -1;
      joined = member_fd >= 0 && ::setpgid(member, program) == 0;
      return true;
    };
    bool traced = false;
    const auto r = run_traced(shell(at_the_limit ? "exec sleep 300" : "exit 0",
                                    at_the_limit ? std::optional(milliseconds(500)) : std::nullopt),
                              Hold::kOnceItsProgramRuns, 2 * kSlack, traced, "", {}, Holding{join, nullptr});
    // Killed with the run: nothing else kills it. It is gone once the kernel
    // lets it go, which a busy machine can put off for seconds.
    pollfd gone{member_fd, POLLIN, 0};
    const bool member_left = member_fd >= 0 && ::poll(&gone, 1, static_cast<int>(milliseconds(kSlack).count())) == 0;
    if (member_fd >= 0) {
      ::syscall(SYS_pidfd_send_signal, member_fd, SIGKILL, nullptr, 0);
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(member_fd), &info, WEXITED);
      ::close(member_fd);
    }
    if (!traced) GTEST_SKIP() << "this process may not trace its children here";
    ASSERT_TRUE(r) << at_the_limit << ": the caller did not return";
    EXPECT_TRUE(joined) << at_the_limit << ": the group could not be joined";
    EXPECT_FALSE(member_left) << at_the_limit << ": a member of the group outlived the run";
    EXPECT_EQ(r->timed_out, at_the_limit);
    EXPECT_FALSE(r->lost) << at_the_limit << ": " << r->err;
  }
  EXPECT_EQ(testing::children_left(), "");
}

// Without a namespace, what a killed child started comes to the supervisor
// only once the child's end is through: a supervisor that left while its
// children were still ending would hand what lies below them to the
// machine's init, alive. Here the run leaves a chain of 250 processes, each
// in a session of its own (no group kill takes two at once) and each the
// parent of the next: the supervisor reaches each only once the one above it
// has ended, one a poll interval at most, so their ends go on for seconds,
// past any one grace period. None may be left when the run returns.
TEST(ChildProcess, NothingBelowARunOutlivesItHoweverLongItsEndGoesOn) {
  const TempDir dir;
  const std::string chain = dir / "chain";
  write_file(chain,
             "if [ \"$1\" -gt 0 ]; then setsid sh \"$0\" $(($1 - 1)) \"$2\" & else : > \"$2\"; fi; exec sleep 300\n");
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    const std::string ready = dir / (without ? "without.ready" : "within.ready");
    ChildSpec spec =
        shell_sharing(dir, "setsid sh " + chain + " 249 " + ready + " & i=0; until [ -e " + ready +
                               " ] || [ $i = 12000 ]; do sleep 0.01; i=$((i+1)); done; [ -e " + ready + " ]");
    spec.env.emplace_back("SORV_CHAIN", ready);
    const auto r = run_child(spec);
    const std::size_t left = testing::kill_every_process_with("SORV_CHAIN=" + ready);
    ASSERT_TRUE(r) << without;
    EXPECT_EQ(r->exit_code, 0) << without << ": the chain was never whole: " << r->err;
    EXPECT_FALSE(r->supervisor_lost) << without << ": " << r->err;
    EXPECT_EQ(left, 0u) << without << ": processes left";
  }
  EXPECT_EQ(testing::children_left(), "");
}

// Without a namespace, what a killed child started comes to the supervisor
// only once that child's end is through, however long one end takes, and on
// a busy machine one can take seconds. Here a tracer holds a process of the
// run at its exit once the supervisor has killed it, until the supervisor is
// gone or for five grace periods (well within the bound on the whole end),
// while a process it started, in a session of its own, lives on below it. The
// supervisor must not leave first: that one would go to the machine's init,
// alive. Nothing of the run may be left when the run returns.
TEST(ChildProcess, NothingBelowAChildWhoseEndIsHeldOutlivesTheRun) {
  const ScopedEnv scoped = without_namespaces_if(true);
  const TempDir dir;
  const std::string named = dir / "held", traced = dir / "traced";
  // The held process starts the one below it, says who it is, and lives on;
  // the child ends once the held one is traced.
  ChildSpec spec = shell_sharing(
      dir, "setsid sh -c 'setsid sleep 300 & echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\"; exec sleep 300' " + named +
               " & i=0; until [ -e " + traced + " ] || [ $i = 6000 ]; do sleep 0.01; i=$((i+1)); done; [ -e " + traced +
               " ]");
  spec.env.emplace_back("SORV_HELD_END", dir.path());
  // Ends with 0 where it held the process at its exit for all of its time, 1
  // where the supervisor left meanwhile, 3 where it could not trace it, 2
  // where it never saw that exit.
  const pid_t tracer = ::fork();
  ASSERT_GE(tracer, 0);
  if (tracer == 0) {
    const pid_t held = testing::appears(named) ? static_cast<pid_t>(std::atoi(read_file(named).c_str())) : 0;
    const bool seized =
        held > 0 && ::ptrace(PTRACE_SEIZE, held, nullptr, reinterpret_cast<void*>(long{PTRACE_O_TRACEEXIT})) == 0;
    write_file(traced, "");
    if (!seized) ::_exit(3);
    for (int status = 0; ::waitpid(held, &status, __WALL) == held;) {
      if (!WIFSTOPPED(status)) break;
      const int event = status >> 16;
      if (event == PTRACE_EVENT_EXIT) {
        // Its parent by now: the supervisor, which it came to as the child ended.
        const std::string stat = testing::read_proc_file("/proc/" + std::to_string(held) + "/stat");
        const auto paren = stat.rfind(')');
        const pid_t supervisor = paren == std::string::npos ? 0 : std::atoi(stat.c_str() + paren + 4);
        const int watched = supervisor > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, supervisor, 0)) : -1;
        pollfd gone{watched, POLLIN, 0};
        const bool left = ::poll(&gone, 1, static_cast<int>(milliseconds(5 * kGracePeriod).count())) > 0;
        ::ptrace(PTRACE_DETACH, held, nullptr, nullptr);
        ::_exit(watched >= 0 && !left ? 0 : 1);
      }
      const int sig = event == 0 ? WSTOPSIG(status) : 0;
      ::ptrace(PTRACE_CONT, held, nullptr, reinterpret_cast<void*>(long{sig}));
    }
    ::_exit(2);
  }
  const auto r = run_child(spec);
  int tracer_status = 0;
  ::waitpid(tracer, &tracer_status, 0);
  const std::size_t left = testing::kill_every_process_with("SORV_HELD_END=" + dir.path());
  if (WIFEXITED(tracer_status) && WEXITSTATUS(tracer_status) == 3) GTEST_SKIP() << "the run could not be traced here";
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_FALSE(r->supervisor_lost) << r->err;
  EXPECT_TRUE(WIFEXITED(tracer_status) && WEXITSTATUS(tracer_status) == 0)
      << "the supervisor left while a process it killed was still ending (" << tracer_status << ")";
  EXPECT_EQ(left, 0u) << "processes left";
  EXPECT_EQ(testing::children_left(), "");
}

// What `check` finds (empty when all holds) in a copy of this process that
// has become nobody; said on the standard error otherwise.
bool holds_as_nobody(const std::function<std::string()>& check) {
  return in_child([&] {
           // Nobody may not search the caller's working directory: it
           // checks from one it may.
           if (::chdir("/") != 0 || !become_nobody()) return 10;
           const std::string found = check();
           if (found.empty()) return 0;
           std::fprintf(stderr, "as nobody: %s\n", found.c_str());
           return 11;
         }) == 0;
}

// Runs `check` in a namespace of its own and without one, then as an
// ordinary user (where this process may become one): each time it must find
// nothing.
void holds_in_every_mode(const std::function<std::string()>& check) {
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    EXPECT_EQ(check(), "") << without;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  EXPECT_TRUE(holds_as_nobody(check));
}

// A user without the right to make a PID namespace alone makes it inside a
// user namespace, where it keeps its own user and group ids, for a run that
// keeps the caller's temporary directories as they are. One that would get
// its own goes without: the overlay could not write files whose owner the
// namespace does not map. Here the working directory lies in /tmp below a
// directory the user may not search, as a test's does in a build tree
// another user made.
TEST(ChildProcess, AnOrdinaryUserKeepsItsIdsInANamespaceOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const TempDir closed;
  ASSERT_EQ(::mkdir((closed / "open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(closed.path().c_str(), 0700), 0);
  const int status = in_child([&] {
    if (::chdir((closed / "open").c_str()) != 0 || !become_nobody()) return 10;
    // Whether this system lets such a user make a user namespace at all.
    const int probe = in_child([] { return ::unshare(CLONE_NEWUSER) == 0 ? 0 : 1; });
    ChildSpec spec = shell(
        "echo $PPID; id -u; id -g; read -r self < /proc/$$/comm; echo $self; kill -9 $PPID; kill -STOP $PPID;"
        " echo alive");
    spec.own_temp_dirs = false;
    const auto r = run_child(spec);
    if (!r) return 11;
    if (probe != 0) return r->supervisor_lost ? 3 : 12;
    const auto own = run_child(shell("[ $PPID = 1 ] && echo namespace || echo none"));
    if (!own) return 14;
    if (r->out == "1\n65534\n65534\nsh\nalive\n" && r->exit_code == 0 && own->out == "none\n") return 0;
    std::fprintf(stderr, "as nobody: %s%s / %s%s\n", r->out.c_str(), r->err.c_str(), own->out.c_str(),
                 own->err.c_str());
    return 13;
  });
  if (status == 3) GTEST_SKIP() << "this system lets no ordinary user make a user namespace";
  EXPECT_EQ(status, 0);
}

// A process holding abstract Unix socket names until it is destroyed. Those
// names belong to the whole network namespace: any program of any user may
// bind any of them, and nothing guards them. These take the form
// "sorv-agent/pids/<g>", every fourth g below 4,096, as a register of ids
// shared by runs would, so that a run that depended on such names would wait.
class NameSquatter {
 public:
  explicit NameSquatter(bool as_nobody) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (as_nobody && !become_nobody()) ::_exit(10);
      std::vector<int> held;
      for (int g = 1; g < 4096; g += 4) {
        const std::string name = "sorv-agent/pids/" + std::to_string(g);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path + 1, name.size());
        held.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ::bind(held.back(), reinterpret_cast<const sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
      }
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(11);
      char ignored;
      while (::read(hold[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~NameSquatter() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NameSquatter(const NameSquatter&) = delete;
  NameSquatter& operator=(const NameSquatter&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

// Empty when a short run starts at once and ends as its program did.
std::string a_run_goes_ahead() {
  const auto r = run_child(shell("echo ran", milliseconds(5000)));
  if (!r) return r.error().display();
  return r->exit_code == 0 && r->out == "ran\n" ? "" : r->out + r->err;
}

// Nothing outside a run's own supervisor can make it wait: not a program of
// another user holding names any program may bind, whichever of the two is
// root.
TEST(ChildProcess, NamesOtherProgramsHoldMakeNoRunWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  {
    const NameSquatter nobodys(true);
    ASSERT_TRUE(nobodys.ready());
    for (const bool without : kBothWays) {
      const ScopedEnv scoped = without_namespaces_if(without);
      EXPECT_EQ(a_run_goes_ahead(), "") << without;
    }
  }
  const NameSquatter roots(false);
  ASSERT_TRUE(roots.ready());
  EXPECT_TRUE(holds_as_nobody(a_run_goes_ahead));
}

// Whether a run as `spec` describes goes in a namespace of its own here, as
// things stand: asked by a run of the same environment and directories.
bool runs_in_a_namespace(ChildSpec spec) {
  spec.program = "sh";
  spec.args = {"-c", "echo $PPID"};
  spec.input.reset();
  const auto probe = run_child(spec);
  return probe && probe->out == "1\n";
}
bool runs_in_a_namespace() { return runs_in_a_namespace(shell("")); }

// Names in `dir` that begin with `prefix`.
std::vector<std::string> names_beginning(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& name : list_dir(dir)) {
    if (name.starts_with(prefix)) found.push_back(dir + "/" + name);
  }
  return found;
}

// Starts `count` runs at once that each make a file named by their id in
// /tmp, in their $TMPDIR and in /dev/shm, as tests name scratch files, locks
// and shared memory, failing where the name is taken; each then waits for
// the others, on a lock this process holds until all are there, and checks
// its files. Empty when every run found its names free and its files its
// own, and, in a namespace, when nothing is left of them once the runs have
// ended; else what went wrong.
std::string runs_meeting_through_names_made_from_their_ids(int count) {
  const TempDir shared, tmpdir;
  const std::string prefix = "sorv-by-id-" + std::to_string(::getpid()) + "-";
  const int gate = ::open((shared / "gate").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (gate < 0 || ::flock(gate, LOCK_EX) != 0) return "gate: " + std::string(std::strerror(errno));
  ChildSpec like_the_runs = shell_sharing(shared, "");
  set_env(like_the_runs.env, "TMPDIR", tmpdir.path());
  const bool in_namespace = runs_in_a_namespace(like_the_runs);
  std::vector<std::string> failed(static_cast<std::size_t>(count));
  std::atomic<int> ended{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < count; ++i) {
    runs.emplace_back([&, i] {
      ChildSpec spec =
          shell_sharing(shared,
                        "set -C; id=${3:-$$}; for d in /tmp \"$TMPDIR\" /dev/shm; do echo $$ > \"$d/$0$id\" || exit 1;"
                        " done; echo $$ > \"$1/$2\" && flock -s \"$1/gate\" true || exit 2;"
                        " for d in /tmp \"$TMPDIR\" /dev/shm; do [ \"$(cat \"$d/$0$id\")\" = $$ ] || exit 3; done",
                        milliseconds(60'000));
      // The namespace's ids start at random, so runs alive together seldom
      // share one; here they all take the same, as if they did.
      spec.args.insert(spec.args.end(), {prefix, shared.path(), std::to_string(i), in_namespace ? "1" : ""});
      set_env(spec.env, "TMPDIR", tmpdir.path());
      const auto r = run_child(spec);
      if (!r || r->exit_code != 0) {
        failed[static_cast<std::size_t>(i)] =
            r ? std::to_string(r->exit_code.value_or(-1)) + " " + r->err : r.error().display();
      }
      ++ended;
    });
  }
  // Until every run is there or has ended.
  for (const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
       list_dir(shared.path()).size() + static_cast<std::size_t>(ended) < static_cast<std::size_t>(count) + 1 &&
       Clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ::close(gate);
  for (std::thread& t : runs) t.join();
  std::string found;
  for (int i = 0; i < count; ++i) {
    const std::string& failure = failed[static_cast<std::size_t>(i)];
    if (!failure.empty()) found += "run " + std::to_string(i) + ": " + failure + "\n";
  }
  for (const std::string& dir : {std::string("/tmp"), tmpdir.path(), std::string("/dev/shm")}) {
    for (const std::string& left : names_beginning(dir, prefix)) {
      if (in_namespace) found += "left behind: " + left + "\n";
      ::unlink(left.c_str());
    }
  }
  return found;
}

// Runs alive together never meet through names made from their ids, though
// in namespaces of their own their ids may be the same, for root and for an
// ordinary user; and what a run made there is gone with it.
TEST(ChildProcess, RunsAliveTogetherNeverMeetThroughNamesMadeFromTheirIds) {
  holds_in_every_mode([] { return runs_meeting_through_names_made_from_their_ids(64); });
}

// An environment may name a variable twice (execve takes any list), and
// programs differ on which entry they read: the C library's getenv and
// Python the first, a shell the last. The run's programs get each name once,
// the first entry's value; where the name is TMPDIR, that is the entry the
// plan judged, given as judged. An empty one first is none, whatever follows.
std::string each_name_once() {
  const TempDir first, second;
  const std::string judged = std::filesystem::canonical(first.path()).native();
  const struct {
    std::string_view label;
    std::string name, first, then, seen;
  } cases[] = {
      {"a variable", "SORV_TWICE", "first", "then", "first"},
      {"$TMPDIR", "TMPDIR", judged, second.path(), judged},
      {"$TMPDIR empty, then a directory", "TMPDIR", "", second.path(), ""},
  };
  std::string found;
  for (const auto& c : cases) {
    // The entries as the program was given them, and what a shell reads.
    ChildSpec spec =
        shell("tr '\\0' '\\n' < /proc/$$/environ | grep -c '^" + c.name + "='; printf '[%s]\\n' \"$" + c.name + "\"");
    set_env(spec.env, c.name, c.first);
    spec.env.emplace_back(c.name, c.then);
    const auto r = run_child(spec);
    if (!r) {
      found += std::string(c.label) + ": " + r.error().display() + "\n";
    } else if (r->exit_code != 0 || r->out != "1\n[" + c.seen + "]\n") {
      found += std::string(c.label) + ": [" + r->out + "] " + r->err + "\n";
    }
  }
  return found;
}

TEST(ChildProcess, ARunsEnvironmentNamesEachVariableOnce) { holds_in_every_mode(each_name_once); }

// A run's working directory and its shared directories are the caller's,
// whole, wherever they lie, and what the run writes there reaches the
// caller. Elsewhere in /tmp, and in its $TMPDIR, it sees the caller's files,
// and what it makes anew is its own. A run whose working directory holds its
// $TMPDIR, where new names could not be its own, goes without the namespace,
// where its ids are the machine's own.
TEST(ChildProcess, TheRunSeesItsWorkingAndSharedDirectoriesWhole) {
  if (!runs_in_a_namespace()) GTEST_SKIP() << "runs get no namespace of their own here";
  const TempDir dir;
  for (const std::string sub : {"real", "tmp"}) ASSERT_EQ(::mkdir((dir / sub).c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  for (const std::string file : {"before", "real/before", "tmp/before"}) write_file(dir / file, "b");
  // Beside the directory, in the caller's /tmp.
  const std::string marker = dir.path() + "-marker";
  write_file(marker, "");
  char* callers = ::getcwd(nullptr, 0);
  const std::string callers_cwd = callers ? callers : "";
  std::free(callers);
  const std::string seen_tmp = "the caller's /tmp\n", seen_tmpdir = "the caller's $TMPDIR\n";
  const struct {
    std::string_view label;
    std::string cwd;
    std::vector<std::string> shared;
    std::optional<std::string> tmpdir;
    std::string seen;  // the directory the run must see whole
    bool in_namespace;
    std::string out;
  } cases[] = {
      {"working directory", dir.path(), {}, std::nullopt, dir.path(), true, dir.path() + "\nb\n" + seen_tmp},
      {"through a link", dir / "link", {}, std::nullopt, dir / "real", true, dir / "real" + "\nb\n" + seen_tmp},
      {"shared", "", {dir.path()}, std::nullopt, dir.path(), true, callers_cwd + "\nb\n" + seen_tmp},
      {"$TMPDIR beside it",
       dir / "real",
       {},
       dir / "tmp",
       dir / "real",
       true,
       dir / "real" + "\nb\n" + seen_tmp + seen_tmpdir},
      {"$TMPDIR inside it",
       dir.path(),
       {},
       dir / "tmp",
       dir.path(),
       false,
       dir.path() + "\nb\n" + seen_tmp + seen_tmpdir},
      {"$TMPDIR is it",
       dir / "tmp",
       {},
       dir / "tmp",
       dir / "tmp",
       false,
       dir / "tmp" + "\nb\n" + seen_tmp + seen_tmpdir},
  };
  for (const auto& c : cases) {
    ChildSpec spec = shell(
        "[ \"$PPID\" = 1 ] && echo namespace || echo none; pwd -P; cat \"$0/before\" && echo && : > \"$0/after\";"
        " [ -e \"$1\" ] && echo \"the caller's /tmp\" && : > \"$1.new\";"
        " [ -z \"$TMPDIR\" ] || { [ -e \"$TMPDIR/before\" ] && echo \"the caller's \\$TMPDIR\" && : > \"$TMPDIR/new\"; "
        "}");
    spec.args.insert(spec.args.end(), {c.seen, marker});
    spec.cwd = c.cwd;
    spec.shared_dirs = c.shared;
    set_env(spec.env, "TMPDIR", c.tmpdir);
    const auto r = run_child(spec);
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(r->out, (c.in_namespace ? "namespace\n" : "none\n") + c.out) << c.label << ": " << r->err;
    EXPECT_EQ(r->exit_code, 0) << c.label;
    EXPECT_EQ(::unlink((c.seen + "/after").c_str()), 0) << c.label;
    // New names outside what it sees whole are its own in a namespace.
    EXPECT_EQ(::unlink((marker + ".new").c_str()) == 0, !c.in_namespace) << c.label;
    if (c.tmpdir) {
      EXPECT_EQ(::unlink((*c.tmpdir + "/new").c_str()) == 0, !c.in_namespace) << c.label;
    }
  }
  ::unlink(marker.c_str());

  // The caller's own working directory, which the run inherits, is the
  // caller's: what the run writes there reaches the caller.
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0700), 0);
  write_file(dir / "bin/program", "#!/bin/sh\npwd -P; cat before; : > written\n");
  ASSERT_EQ(::chmod((dir / "bin/program").c_str(), 0700), 0);
  ChildSpec spec;
  spec.program = dir / "bin/program";
  ASSERT_EQ(::chdir((dir / "real").c_str()), 0);
  const auto r = run_child(spec);
  // Bound back, the caller's directory would show the caller's $TMPDIR it
  // holds: that run goes without the namespace.
  ChildSpec holding = shell("[ \"$PPID\" = 1 ] && echo namespace || echo none");
  set_env(holding.env, "TMPDIR", dir / "real");
  const auto h = run_child(holding);
  ASSERT_EQ(::chdir(callers_cwd.c_str()), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, dir / "real" + "\nb") << r->err;
  EXPECT_EQ(::unlink((dir / "real/written").c_str()), 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->out, "none\n") << h->err;
}

// A temporary directory of this test's own outside /tmp and /dev/shm, where
// a run's $TMPDIR there gets a directory of the run's own: only this test's
// runs make any there.
TempDir temp_dir_elsewhere() {
  const ScopedEnv scoped("TMPDIR", "/var/tmp");
  return TempDir();
}

// Where this user's runs keep their directories in `dir`.
std::string run_home(const std::string& dir) { return dir + "/" + run_home_name(::geteuid()); }

// The names in `dir`; none where it is not there (no run made it).
std::vector<std::string> list_dir_if_there(const std::string& dir) {
  return exists(dir) ? list_dir(dir) : std::vector<std::string>{};
}

// This user's run directories in `dir` that a run holds (`held`), or that
// none does: left behind.
std::string run_dirs(const std::string& dir, bool held) {
  std::string found;
  const std::string home = run_home(dir);
  for (const std::string& name : list_dir_if_there(home)) {
    if (!name.starts_with(kRunDirPrefix)) continue;
    const int fd = ::open((home + "/" + name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if ((::flock(fd, LOCK_EX | LOCK_NB) != 0) == held)
      found += (held ? "held: " : "left behind: ") + home + "/" + name + "\n";
    ::close(fd);
  }
  return found;
}
std::string abandoned_run_dirs(const std::string& dir) { return run_dirs(dir, false); }

// The run directories in `dir`, which other programs' runs share, that hold
// what a run made under a name beginning with `prefix`: left behind. Another
// program's run whose caller was killed may leave one of its own there for a
// moment, until the next run removes it.
std::string run_dirs_holding(const std::string& dir, const std::string& prefix) {
  std::string found;
  const std::string home = run_home(dir);
  for (const std::string& name : list_dir_if_there(home)) {
    if (!name.starts_with(kRunDirPrefix)) continue;
    // Another run's may go meanwhile.
    std::error_code error;
    for (std::filesystem::directory_iterator it(home + "/" + name + "/upper", error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename().string().starts_with(prefix)) found += "left behind: " + it->path().string() + "\n";
    }
  }
  return found;
}

// Runs `check` from a caller whose working directory is /, where nothing in
// /tmp is bound back for the run. The caller's own is entered again by a
// descriptor: below a directory this user may not search (a checkout in
// root's home, run as nobody) no path leads back to it.
std::string from_the_root(const std::function<std::string()>& check) {
  const int callers = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (callers < 0) return std::string("open .: ") + std::strerror(errno);
  std::string found = ::chdir("/") == 0 ? check() : std::string("chdir /: ") + std::strerror(errno);
  if (::fchdir(callers) != 0) found += std::string("chdir back: ") + std::strerror(errno);
  ::close(callers);
  return found;
}

// What a run sees of the caller's temporary directories: every file the
// caller has there, by its name, and a program there that finds its parts
// beside it; while what it makes anew there, or changes, is its own in a
// namespace (the change lands in a copy of the run's). Empty when all that
// holds, else what did not.
std::string callers_temporary_files_as_the_run_sees_them() {
  const TempDir tmp, elsewhere = temp_dir_elsewhere();
  for (const std::string sub : {"data", "tmpdir", "tc", "tc/bin", "tc/lib"}) {
    if (::mkdir((tmp / sub).c_str(), 0700) != 0) return "mkdir " + sub;
  }
  write_file(tmp / "data/x.csv", "a,b");
  write_file(tmp / "tmpdir/f", "f");
  write_file(elsewhere / "g", "g");
  write_file(tmp / "tc/lib/lib.txt", "lib");
  write_file(tmp / "tc/bin/tool", "#!/bin/sh\nexec cat \"$(dirname \"$0\")/../lib/lib.txt\"\n");
  if (::chmod((tmp / "tc/bin/tool").c_str(), 0700) != 0) return "chmod";
  write_file(tmp / "existing", "old");
  const std::string shm = "/dev/shm" + tmp.path().substr(tmp.path().rfind('/'));
  write_file(shm, "s");
  const char* path = std::getenv("PATH");
  // What a run left in the caller's directories, which outside a namespace
  // are its own: its names and changes are the caller's there. Empty when
  // that holds.
  const auto made_anew = [&](bool in_namespace) {
    std::string found;
    for (const std::string& made : {tmp / "new", elsewhere / "new", shm + ".new"}) {
      if ((::unlink(made.c_str()) == 0) == in_namespace)
        found += made + (in_namespace ? " reached" : " missing") + "\n";
    }
    return found;
  };
  const auto changed = [&](bool in_namespace) {
    const std::string existing = read_file(tmp / "existing");
    return existing == (in_namespace ? "old" : "new\n") ? "" : "the caller's file holds [" + existing + "]\n";
  };
  const struct {
    std::string_view label;
    std::string script;  // $1 is the test's directory in /tmp, $2 the file in /dev/shm
    std::optional<std::string> tmpdir;
    std::string out;
    std::function<std::string(bool in_namespace)> left = nullptr;
  } cases[] = {
      {"a file in /tmp by its name", "cat \"$1/data/x.csv\"", std::nullopt, "a,b"},
      {"a fixture in $TMPDIR in /tmp", "cat \"$TMPDIR/f\"", tmp / "tmpdir", "f"},
      {"a fixture in $TMPDIR elsewhere", "cat \"$TMPDIR/g\"", elsewhere.path(), "g"},
      {"a file in /dev/shm", "cat \"$2\"", std::nullopt, "s"},
      {"a program that finds its parts beside it", "PATH=\"$1/tc/bin:$PATH\" tool", std::nullopt, "lib"},
      {"new names", ": > \"$1/new\" && : > \"$TMPDIR/new\" && : > \"$2.new\" && echo made", elsewhere.path(), "made\n",
       made_anew},
      {"a file there before", "echo new > \"$1/existing\" && cat \"$1/existing\"", std::nullopt, "new\n", changed},
  };
  std::string found;
  for (const auto& c : cases) {
    ChildSpec spec = shell(c.script, milliseconds(60'000));
    spec.args.insert(spec.args.end(), {"sh", tmp.path(), shm});
    set_env(spec.env, "TMPDIR", c.tmpdir);
    set_env(spec.env, "PATH", path ? path : "/usr/bin:/bin");
    const auto r = run_child(spec);
    if (!r) {
      found += std::string(c.label) + ": " + r.error().display() + "\n";
    } else if (r->exit_code != 0 || r->out != c.out) {
      found += std::string(c.label) + ": [" + r->out + "] " + r->err + "\n";
    }
    // Whether the run had a namespace, asked in its own environment: its
    // $TMPDIR may keep it out where another run's would not.
    if (c.left) found += c.left(runs_in_a_namespace(spec));
  }
  ::unlink(shm.c_str());
  // Only this test's runs make run directories there.
  return found + abandoned_run_dirs(elsewhere.path());
}

// A run reaches everything the caller has in its temporary directories, at
// the same path, however the caller's own working directory lies.
TEST(ChildProcess, TheRunSeesWhatTheCallerHasInItsTemporaryDirectories) {
  holds_in_every_mode([] { return from_the_root(callers_temporary_files_as_the_run_sees_them); });
}

// Growth of the machine's shared memory (tmpfs pages among it) while a run
// holds a new file of 1 GiB in /tmp, in KiB; what went wrong otherwise.
// The run removes its file, which is the caller's where it has no namespace.
std::string memory_held_by_a_file_in_tmp() {
  const auto r =
      run_child(shell("shmem() { sed -n 's/^Shmem: *\\([0-9]*\\) kB$/\\1/p' /proc/meminfo; };"
                      " before=$(shmem); fallocate -l 1G /tmp/sorv-big-$$ || exit 9; after=$(shmem);"
                      " rm -f /tmp/sorv-big-$$; echo $((after - before))",
                      milliseconds(60'000)));
  if (!r) return r.error().display();
  if (r->exit_code != 0) return r->out + r->err;
  // Where a run writes to memory the file takes all of 1 GiB, whatever else
  // the machine does meanwhile.
  const long grown = std::strtol(r->out.c_str(), nullptr, 10);
  return grown < (long{512} << 10) ? "" : "shared memory grew by " + std::to_string(grown) + " KiB";
}

// A run's temporary files live where the caller's would: a file of 1 GiB in
// /tmp, where the caller's /tmp is on disk, takes no memory.
TEST(ChildProcess, ARunsFileInTmpTakesNoMemoryWhereTmpIsOnDisk) {
  struct statfs tmp{};
  ASSERT_EQ(::statfs("/tmp", &tmp), 0);
  if (tmp.f_type == TMPFS_MAGIC || tmp.f_type == RAMFS_MAGIC) GTEST_SKIP() << "the caller's /tmp is in memory here";
  holds_in_every_mode(memory_held_by_a_file_in_tmp);
}

// How a run ends: by itself, by its time limit, with its supervisor killed,
// or with its caller killed.
enum class Ending { kItself, kTimeLimit, kSupervisorKilled, kCallerKilled };

// Leaves files in /tmp, its $TMPDIR and /dev/shm from a run that ends as
// `ending` says, among them a directory its owner may not read; then (after
// a caller killed) starts another run. Empty when no directory of a run is
// left behind.
std::string what_a_run_leaves(Ending ending) {
  const TempDir shared, elsewhere = temp_dir_elsewhere();
  const std::string ready = shared / "ready";
  ChildSpec spec = shell_sharing(
      shared,
      "for d in /tmp \"$TMPDIR\" /dev/shm; do echo x > \"$d/$3$$\" || exit 1; done;"
      " mkdir -p \"$TMPDIR/closed/inner\" && : > \"$TMPDIR/closed/inner/f\" && chmod 0 \"$TMPDIR/closed/inner\";"
      " : > \"$1\"; [ \"$2\" = itself ] || sleep 300",
      milliseconds(ending == Ending::kTimeLimit ? 300 : 60'000));
  const std::string prefix = "sorv-left-" + std::to_string(::getpid()) + "-";
  spec.args.insert(spec.args.end(), {"sh", ready, ending == Ending::kItself ? "itself" : "wait", prefix});
  set_env(spec.env, "TMPDIR", elsewhere.path());
  const auto wait_for_ready = [&] { return testing::appears(ready); };
  std::string found;
  if (ending == Ending::kCallerKilled) {
    const pid_t caller = ::fork();
    if (caller == 0) {
      (void)run_child(spec);
      ::_exit(0);
    }
    if (!wait_for_ready()) found += "the run never got ready\n";
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    // The supervisor ends the run once its caller is gone, and lets its
    // directories go as it dies.
    for (const auto until = Clock::now() + std::chrono::seconds(30);
         !run_dirs(elsewhere.path(), true).empty() && Clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ChildSpec later_spec = shell("true");
    set_env(later_spec.env, "TMPDIR", elsewhere.path());
    const auto later = run_child(later_spec);
    if (!later || later->exit_code != 0) found += "the later run failed\n";
  } else if (ending == Ending::kTimeLimit) {
    // A limit that passed before the run made its files would leave nothing
    // to judge: the supervisor, and its caller, are held from the moment the
    // program runs until it has made them, however busy the machine. Where
    // this process may not trace its children, the limit is one no load
    // reaches first.
    bool traced = false;
    const auto held = run_traced(spec, Hold::kOnceItsProgramRuns, 2 * kSlack, traced, "", {},
                                 Holding{[&](pid_t) { return exists(ready); }, nullptr});
    bool by_its_limit = false;
    std::string err;
    if (traced) {
      if (!held) return "the caller did not return";
      by_its_limit = held->timed_out && !held->lost;
      err = held->err;
    } else {
      spec.timeout = kSlack;
      const auto r = run_child(spec);
      if (!r) return r.error().display();
      by_its_limit = r->timed_out && !r->supervisor_lost;
      err = r->err;
    }
    if (!by_its_limit) found += "the run did not end by its limit: " + err + "\n";
  } else {
    std::optional<std::expected<ChildResult, SysError>> r;
    std::thread run([&] { r = run_child(spec); });
    if (ending == Ending::kSupervisorKilled && wait_for_ready()) testing::kill_all(testing::children_of(::getpid()));
    run.join();
    if (!*r) return r->error().display();
  }
  for (const std::string& dir : {std::string("/tmp"), std::string("/dev/shm")}) {
    found += run_dirs_holding(dir, prefix);
    // What a run outside a namespace made is the caller's.
    for (const std::string& left : names_beginning(dir, prefix)) ::unlink(left.c_str());
  }
  // Only this test's runs make run directories there.
  for (const std::string& name : list_dir_if_there(run_home(elsewhere.path()))) {
    if (name.starts_with(kRunDirPrefix)) found += "still there: " + name + "\n";
  }
  return found;
}

// Nothing is left of a run once it has ended, however it ended; what a
// caller killed outright leaves, the next run removes.
TEST(ChildProcess, NothingIsLeftOfARunHoweverItEnds) {
  for (const Ending ending : {Ending::kItself, Ending::kTimeLimit, Ending::kSupervisorKilled, Ending::kCallerKilled}) {
    SCOPED_TRACE(static_cast<int>(ending));
    holds_in_every_mode([&] { return what_a_run_leaves(ending); });
  }
}

// Runs 30 programs, half of them with input, while a sibling thread forks a
// copy of this process every 50 ms, each copy living 3 s. Empty when every
// run came back whole, else what the others gave.
std::string runs_cut_short_by_forks() {
  ChildSpec echo = shell("echo out; echo err >&2");
  ChildSpec cat;
  cat.program = "cat";
  cat.env = current_environment();
  cat.input = "in";
  std::atomic<bool> done{false};
  std::vector<pid_t> copies;
  std::thread forker([&] {
    while (!done) {
      const pid_t copy = ::fork();
      if (copy == 0) {
        ::sleep(3);
        ::_exit(0);
      }
      if (copy > 0) copies.push_back(copy);
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  std::string broken;
  for (int i = 0; i < 30; ++i) {
    const bool input = i % 2 == 1;
    const auto r = run_child(input ? cat : echo);
    if (!r || r->output_cut_short || r->exit_code != 0 || r->out != (input ? "in" : "out\n") ||
        r->err != (input ? "" : "err\n")) {
      broken += "[" + (r ? r->out + r->err : r.error().display()) + "]";
    }
  }
  done = true;
  forker.join();
  for (const pid_t copy : copies) {
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
  }
  return broken;
}

// A caller that forks while its runs go on hands those copies nothing that
// keeps a run's output or input open: every run's streams end with its
// program, in a namespace of its own or without one, for root and for an
// ordinary user.
TEST(ChildProcess, ForksOfTheCallerDuringRunsChangeNoResult) { holds_in_every_mode(runs_cut_short_by_forks); }

// A directory of `owner` with mode 0755, for what another user must not
// change of it.
std::string owned_dir(const TempDir& in, const std::string& name, uid_t owner) {
  const std::string dir = in / name;
  if (::mkdir(dir.c_str(), 0755) != 0 || ::chown(dir.c_str(), owner, owner) != 0 || ::chmod(dir.c_str(), 0755) != 0)
    return "";
  return dir;
}

// Mode and owner of `path`, not following a link.
std::string mode_and_owner(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "gone";
  char text[32];
  std::snprintf(text, sizeof text, "%o %u", static_cast<unsigned>(st.st_mode & 07777), st.st_uid);
  return text;
}

// Another user's plant under a name of the kind runs once took for their
// own, `.sorv-run-` and six characters, in /tmp and in /dev/shm: a
// world-writable directory holding a file and a directory of mode 0, which
// that user swaps, as fast as it can, with a link to a directory of the
// caller's. Runs of the caller change nothing of the caller's directory and
// nothing of the plant, for root and for an ordinary user.
TEST(ChildProcess, ARunChangesNothingOfWhatAnotherUserPlants) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const TempDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  for (const bool caller_is_root : {true, false}) {
    SCOPED_TRACE(caller_is_root ? "caller root" : "caller nobody");
    const uid_t caller = caller_is_root ? 0 : kNobody, planter = caller_is_root ? kNobody : 0;
    const std::string callers = owned_dir(scratch, caller_is_root ? "roots" : "nobodys", caller);
    ASSERT_FALSE(callers.empty());
    // Six letters and digits, as a run's random part had.
    const std::string name =
        ".sorv-run-" + std::string(caller_is_root ? "rtAA" : "nbAA") + std::to_string(10 + ::getpid() % 90);
    std::vector<std::string> plants;
    for (const std::string dir : {"/tmp", "/dev/shm"}) plants.push_back(dir + "/" + name);
    std::optional<OtherUser> swapper;
    swapper.emplace(
        planter,
        [&] {
          for (const std::string& plant : plants) {
            if (::mkdir(plant.c_str(), 0777) != 0 || ::chmod(plant.c_str(), 0777) != 0 ||
                ::mkdir((plant + "/closed").c_str(), 0) != 0 ||
                ::symlink(callers.c_str(), (plant + "/link").c_str()) != 0)
              return false;
            write_file(plant + "/file", "planted");
          }
          return true;
        },
        [&] {
          for (const std::string& plant : plants) {
            ::renameat2(AT_FDCWD, (plant + "/closed").c_str(), AT_FDCWD, (plant + "/link").c_str(), RENAME_EXCHANGE);
          }
        });
    ASSERT_TRUE(swapper->ready());
    const std::string before = mode_and_owner(callers);
    const auto runs = [&]() -> std::string {
      for (int i = 0; i < 200; ++i) {
        const auto r = run_child(shell("true"));
        if (!r || r->exit_code != 0) return "run " + std::to_string(i) + " failed";
      }
      return "";
    };
    if (caller_is_root) {
      for (const bool without : kBothWays) {
        const ScopedEnv scoped = without_namespaces_if(without);
        EXPECT_EQ(runs(), "") << without;
      }
    } else {
      EXPECT_TRUE(holds_as_nobody(runs));
    }
    EXPECT_EQ(mode_and_owner(callers), before);
    for (const std::string& plant : plants) {
      EXPECT_EQ(read_file(plant + "/file"), "planted") << plant;
      EXPECT_EQ(list_dir_if_there(plant).size(), 3u) << plant;
    }
    swapper.reset();
    for (const std::string& plant : plants) std::filesystem::remove_all(plant);
  }
}

// Names like those a run's programs make from their ids, made first by
// another user: `/tmp/1` … `/tmp/100`, the same in /dev/shm and `t1` …
// `t100` in the runs' $TMPDIR. A namespace's ids would start at 1 in every
// run; they start at random, so 32 runs at once that make those names for
// their own ids, failing where one is taken, all find them free, in every
// mode.
TEST(ChildProcess, NamesAnotherUserTookFirstMakeNoRunFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const TempDir tmpdir;
  ASSERT_EQ(::chmod(tmpdir.path().c_str(), 01777), 0);
  const auto squat = [&](bool make) {
    for (int id = 1; id <= 100; ++id) {
      for (const std::string& name :
           {"/tmp/" + std::to_string(id), "/dev/shm/" + std::to_string(id), tmpdir / ("t" + std::to_string(id))}) {
        if (!make) {
          ::unlink(name.c_str());
          continue;
        }
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
      }
    }
    return true;
  };
  {
    const OtherUser squatter(kNobody, [&] { return squat(true); });
    ASSERT_TRUE(squatter.ready());
  }
  const auto runs = [&]() -> std::string {
    std::vector<std::string> failed(32);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < failed.size(); ++i) {
      threads.emplace_back([&, i] {
        ChildSpec spec = shell(
            "set -C; for f in /tmp/$$ /dev/shm/$$ \"$TMPDIR/t$$\"; do : > \"$f\" || exit 1; done;"
            " rm -f /tmp/$$ /dev/shm/$$ \"$TMPDIR/t$$\"",
            milliseconds(60'000));
        set_env(spec.env, "TMPDIR", tmpdir.path());
        const auto r = run_child(spec);
        if (!r || r->exit_code != 0) failed[i] = r ? r->err : r.error().display();
      });
    }
    for (std::thread& t : threads) t.join();
    std::string found;
    for (const std::string& f : failed) found += f;
    return found;
  };
  holds_in_every_mode(runs);
  squat(false);
}

// What an ordinary user may write from a shell in /tmp and /dev/shm, a run
// of that user writes too: files whose owner or group is another's, and
// directories of root's that anyone may write.
TEST(ChildProcess, ARunWritesWhatItsUserMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shm = "/dev/shm" + dir.path().substr(dir.path().rfind('/')) + "-roots";
  const auto file = [](const std::string& path, uid_t owner, gid_t group, mode_t mode) {
    write_file(path, "x\n");
    return ::chown(path.c_str(), owner, group) == 0 && ::chmod(path.c_str(), mode) == 0;
  };
  ASSERT_TRUE(file(dir / "own", kNobody, kNobody, 0644));
  ASSERT_TRUE(file(dir / "own-roots-group", kNobody, 0, 0664));
  ASSERT_TRUE(file(dir / "roots", 0, 0, 0666));
  ASSERT_TRUE(file(shm, 0, 0, 0666));
  ASSERT_EQ(::mkdir((dir / "open").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((dir / "open").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((dir / "open/mine").c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir / "open/mine").c_str(), kNobody, kNobody), 0);
  const struct {
    std::string_view label;
    std::string script;  // $1 is the directory, $2 the file in /dev/shm
  } cases[] = {
      {"append to its own file", "echo y >> \"$1/own\""},
      {"append to its own file of another group", "echo y >> \"$1/own-roots-group\""},
      {"append to root's 0666 file in /tmp", "echo y >> \"$1/roots\""},
      {"append to root's 0666 file in /dev/shm", "echo y >> \"$2\""},
      {"new file, mkdir and mktemp in root's 1777 directory",
       "n=$$-$(date +%N); : > \"$1/open/f$n\" && mkdir \"$1/open/d$n\" && t=$(mktemp -p \"$1/open\") &&"
       " rm -r \"$1/open/f$n\" \"$1/open/d$n\" \"$t\""},
      {"new file in its own directory inside one",
       "n=$$-$(date +%N); : > \"$1/open/mine/f$n\" && rm \"$1/open/mine/f$n\""},
  };
  holds_in_every_mode([&] {
    std::string found;
    for (const auto& c : cases) {
      ChildSpec spec = shell(c.script, milliseconds(60'000));
      spec.args.insert(spec.args.end(), {"sh", dir.path(), shm});
      const auto r = run_child(spec);
      if (!r || r->exit_code != 0) found += std::string(c.label) + ": " + (r ? r->err : r.error().display()) + "\n";
    }
    return found;
  });
  ::unlink(shm.c_str());
}

// With the caller's working directory at /tmp itself, a name the run gives
// relative to it and the same name given whole reach one file, in every mode.
TEST(ChildProcess, ARunInTmpReachesOneFileByEitherName) {
  const std::string name = "sorv-either-" + std::to_string(::getpid());
  holds_in_every_mode([&] {
    const int callers = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (callers < 0) return std::string("open .: ") + std::strerror(errno);
    if (::chdir("/tmp") != 0) {
      ::close(callers);
      return std::string("chdir /tmp: ") + std::strerror(errno);
    }
    ChildSpec spec = shell("echo rel > \"$0\" && cat \"/tmp/$0\" && echo abs > \"/tmp/$0\" && cat \"$0\"");
    spec.args.push_back(name);
    const auto r = run_child(spec);
    std::string found = ::fchdir(callers) == 0 ? "" : std::string("chdir back: ") + std::strerror(errno);
    ::close(callers);
    ::unlink(("/tmp/" + name).c_str());
    if (!r) return found + r.error().display();
    return r->out == "rel\nabs\n" ? found : found + "[" + r->out + "] " + r->err;
  });
}

// What another user may leave under the name of the directory a user's runs
// keep theirs in, made before the user's first run.
enum class Squat { kDirectory, kLink, kFile, kFifo };

// Makes `form` at `path`, as nobody; `target` is a directory of nobody's that
// anyone may write, where a link leads.
bool make_squat(Squat form, const std::string& path, const std::string& target) {
  switch (form) {
    case Squat::kDirectory:
      if (::mkdir(path.c_str(), 0700) != 0) return false;
      write_file(path + "/file", "nobody's");
      return true;
    case Squat::kLink: return ::symlink(target.c_str(), path.c_str()) == 0;
    case Squat::kFile: write_file(path, "nobody's"); return true;
    case Squat::kFifo: return ::mkfifo(path.c_str(), 0600) == 0;
  }
  return false;
}

// In a mount namespace of this process's own, with fresh file systems on
// /tmp, /dev/shm and the runs' $TMPDIR, each of which anyone may write:
// another user takes in all three the name of root's directory for runs, in
// the form `form`. A run of root's still gets a namespace of its own, and
// what it makes there is its own: nothing of it is left in the caller's
// directories, which hold the squat alone, unchanged, once the run is over.
// Empty when all that holds, else what did not.
std::string a_run_beside_a_squat(Squat form, const std::string& tmpdir) {
  const std::vector<std::string> dirs{"/tmp", "/dev/shm", tmpdir};
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  for (const std::string& dir : dirs) {
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
      return "mount " + dir + ": " + std::strerror(errno);
  }
  const std::string target = "/tmp/nobodys";
  const std::string name = run_home_name(0);
  {
    const OtherUser squatter(kNobody, [&] {
      if (::mkdir(target.c_str(), 0777) != 0 || ::chmod(target.c_str(), 0777) != 0) return false;
      return std::all_of(dirs.begin(), dirs.end(),
                         [&](const std::string& d) { return make_squat(form, d + "/" + name, target); });
    });
    if (!squatter.ready()) return "the squat could not be made";
  }
  std::vector<std::string> before;
  for (const std::string& dir : dirs) before.push_back(mode_and_owner(dir + "/" + name));
  ChildSpec spec = shell(
      "echo t > /tmp/made && echo s > /dev/shm/made && echo d > \"$TMPDIR/made\" &&"
      " cat /tmp/made /dev/shm/made \"$TMPDIR/made\" && echo $PPID",
      milliseconds(60'000));
  set_env(spec.env, "TMPDIR", tmpdir);
  const auto r = run_child(spec);
  if (!r) return r.error().display();
  std::string found;
  if (r->exit_code != 0 || r->out != "t\ns\nd\n1\n") found += "the run: [" + r->out + "] " + r->err + "\n";
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    std::vector<std::string> expected{name};
    if (dirs[i] == "/tmp") expected.push_back("nobodys");
    std::sort(expected.begin(), expected.end());
    if (list_dir(dirs[i]) != expected) {
      found += dirs[i] + " holds";
      for (const std::string& n : list_dir(dirs[i])) found += " " + n;
      found += "\n";
    }
    const std::string squat = dirs[i] + "/" + name;
    if (mode_and_owner(squat) != before[i])
      found += squat + ": " + before[i] + " became " + mode_and_owner(squat) + "\n";
    if ((form == Squat::kDirectory || form == Squat::kFile) &&
        read_file(form == Squat::kFile ? squat : squat + "/file") != "nobody's")
      found += squat + " changed\n";
  }
  if (!list_dir(target).empty()) found += "a link was followed into " + target + "\n";
  return found;
}

// Where another user took the name of the directory a user's runs keep
// theirs in, whatever it made there, the user's runs keep a namespace and
// temporary directories of their own, and change nothing of what it made.
TEST(ChildProcess, AnotherUsersNameForARunsDirectoryTakesNothingFromTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user and mounting need root";
  if (!runs_in_a_namespace()) GTEST_SKIP() << "runs get no namespace here";
  const struct {
    std::string_view label;
    Squat form;
  } cases[] = {
      {"a directory", Squat::kDirectory},
      {"a link to a directory anyone may write", Squat::kLink},
      {"a file", Squat::kFile},
      {"a FIFO", Squat::kFifo},
  };
  const TempDir tmpdir = temp_dir_elsewhere();
  for (const auto& c : cases) {
    const int status = in_child([&] {
      const std::string found = a_run_beside_a_squat(c.form, tmpdir.path());
      if (found.empty()) return 0;
      std::fprintf(stderr, "%s\n", found.c_str());
      return 1;
    });
    EXPECT_EQ(status, 0) << c.label;
  }
}

// The ids of a user of this test's own, which no other process has: the
// system counts every process and thread of a user's against its limit on
// processes, so a copy of the test that became this user may start exactly as
// many as the test lets it. Nothing where the system maps no such ids.
std::optional<uid_t> a_user_of_its_own() {
  const uid_t id = 0x40000000u + static_cast<uid_t>(::getpid());
  for (const char* map : {"/proc/self/uid_map", "/proc/self/gid_map"}) {
    std::istringstream lines(read_file(map));
    bool mapped = false;
    for (unsigned long inside, outside, count; !mapped && lines >> inside >> outside >> count;) {
      mapped = id >= inside && id - inside < count;
    }
    if (!mapped) return std::nullopt;
  }
  return id;
}

// Runs `body` in a copy of this process that has become the user `own`, and
// where `with_namespaces` holds, entered a user namespace of its own that maps
// root's ids and its own to themselves: there it holds every capability, so
// its runs make their namespaces and plan their directories as root's do,
// while the limit on processes, kept by the machine's own namespace, binds it
// as any other user. Its exit status; 10 where it could not become that
// user, 20 where the system gives it no such namespace.
int as_a_user_of_its_own(uid_t own, bool with_namespaces, const std::function<int()>& body) {
  int entered[2], mapped[2];
  if (::pipe2(entered, O_CLOEXEC) != 0 || ::pipe2(mapped, O_CLOEXEC) != 0) return 11;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(entered[0]);
    ::close(mapped[1]);
    if (::chdir("/") != 0 || !testing::become_user(own)) ::_exit(10);
    if (with_namespaces) {
      const char made = ::unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
      char maps = 0;
      if (::write(entered[1], &made, 1) != 1 || !made || ::read(mapped[0], &maps, 1) != 1 || !maps) ::_exit(20);
    }
    ::_exit(body());
  }
  ::close(entered[1]);
  ::close(mapped[0]);
  char made = 0;
  if (pid > 0 && with_namespaces && ::read(entered[0], &made, 1) == 1 && made) {
    // Only a process outside it with the right to set ids maps more than
    // the namespace's own user.
    const std::string map = "0 0 1\n" + std::to_string(own) + " " + std::to_string(own) + " 1\n";
    const std::string proc = "/proc/" + std::to_string(pid);
    char maps = 0;
    try {
      write_file(proc + "/uid_map", map);
      write_file(proc + "/gid_map", map);
      maps = 1;
    } catch (const std::exception&) {
    }
    (void)!::write(mapped[1], &maps, 1);
  }
  ::close(entered[0]);
  ::close(mapped[1]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A machine out of processes or threads: each that a run needs, in turn, is
// the one the system refuses. The run fails, saying what could not be
// started, and leaves no thread, descriptor, process or directory of its own
// behind: as an ordinary user, whose runs go without a namespace, and as one
// that may make namespaces, whose runs plan directories for theirs in /tmp,
// /dev/shm and their $TMPDIR before anything is started.
TEST(ChildProcess, ARunTheSystemGivesNoThreadOrProcessFailsAndLeavesNothing) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "counting what a run starts needs a user of the test's own, which only root can become";
  const std::optional<uid_t> own = a_user_of_its_own();
  if (!own) GTEST_SKIP() << "this system maps no ids for a user of the test's own";
  // The runs' $TMPDIR, outside /tmp and /dev/shm, and their working
  // directory, which holds none of the three: the user's own.
  const TempDir tmpdir = temp_dir_elsewhere(), cwd = temp_dir_elsewhere();
  for (const TempDir* dir : {&tmpdir, &cwd}) ASSERT_EQ(::chown(dir->path().c_str(), *own, *own), 0);
  const std::vector<std::string> temporary_dirs{"/tmp", "/dev/shm", tmpdir.path()};
  const std::string refused = errno_text(EAGAIN);
  const struct {
    std::string_view refused_one;
    std::optional<std::string> error;  // nothing: none was refused, and the run went
  } cases[] = {
      {"the reader of the output", "could not start a thread to read its output: " + refused},
      {"the reader of the error", "could not start a thread to read its output: " + refused},
      {"the writer of the input", "could not start a thread to write its input: " + refused},
      {"the thread that starts the run", "could not start a thread to start it: " + refused},
      {"the supervisor", "could not start a process to supervise it: " + refused},
      {"the child", "could not start a process for its program: " + refused},
      {"none", std::nullopt},
  };
  std::string no_namespace;
  for (const bool with_namespaces : {false, true}) {
    for (std::size_t allowed = 0; allowed < std::size(cases); ++allowed) {
      const auto& c = cases[allowed];
      const int status = as_a_user_of_its_own(*own, with_namespaces, [&] {
        // This process, and as many more as the case allows.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
        limit.rlim_cur = 1 + allowed;
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 12;
        const std::vector<std::string> descriptors = list_dir("/proc/self/fd");
        // The program itself starts nothing.
        ChildSpec spec;
        spec.program = "cat";
        spec.env = current_environment();
        set_env(spec.env, "TMPDIR", tmpdir.path());
        spec.cwd = cwd.path();
        // More than a socket's buffer holds: the writer is still there, its
        // thread counted, when the supervisor starts the child, not gone
        // already with its input written ahead of the child.
        spec.input = std::string(std::size_t{4} << 20, 'i');
        std::string found;
        try {
          const auto r = run_child(spec);
          if (c.error && r) {
            found = "ran; ";
          } else if (c.error && (r.error().display() != *c.error || r.error().code != EAGAIN)) {
            found = "failed with: " + r.error().display() + " (" + std::to_string(r.error().code) + "); ";
          } else if (!c.error && (!r || r->out != *spec.input || !r->success())) {
            found = "did not run whole: " +
                    (r ? std::to_string(r->out.size()) + " bytes; " + r->err : r.error().display()) + "; ";
          }
        } catch (const std::exception& e) {
          found = "threw: " + std::string(e.what()) + "; ";
        }
        // A thread just joined may be listed a moment longer.
        if (!testing::within(testing::kSlack, [] { return list_dir("/proc/self/task").size() == 1; }))
          found += std::to_string(list_dir("/proc/self/task").size() - 1) + " threads left; ";
        if (list_dir("/proc/self/fd") != descriptors) found += "descriptors left open; ";
        if (const std::string left = testing::children_left(); !left.empty()) found += "children left: " + left;
        for (const std::string& dir : temporary_dirs) found += run_dirs(dir, false) + run_dirs(dir, true);
        if (found.empty()) return 0;
        std::fprintf(stderr, "%s\n", found.c_str());
        return 1;
      });
      if (status == 20) {
        no_namespace = "this system gives a user no namespace of its own: its runs were checked without one only";
        break;
      }
      EXPECT_EQ(status, 0) << "refused: " << c.refused_one << (with_namespaces ? ", with namespaces" : "");
    }
  }
  // The user's directories for runs, which its runs made and leave for later ones.
  for (const std::string& dir : temporary_dirs) std::filesystem::remove_all(dir + "/" + run_home_name(*own));
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
}

}  // namespace
}  // namespace sorv::platform
