#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process_probe.hpp"
#include "platform/scoped_env.hpp"
#include "platform/temp_dir.hpp"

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

using testing::kBothWays;
using testing::without_namespaces_if;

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
      const auto r = run_child(c.spec);
      ASSERT_TRUE(r) << c.label;
      EXPECT_EQ(r->exit_code, c.exit_code) << c.label << without;
      EXPECT_EQ(r->signal, c.signal) << c.label << without;
      EXPECT_EQ(r->timed_out, c.timed_out) << c.label << without;
      EXPECT_FALSE(r->supervisor_lost) << c.label << without;
    }
  }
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

// Job control stops and continues the caller's whole process group, one
// process after the other; the run goes on as it was, as its supervisor is
// not in that group. (Here the caller is continued well before the rest.)
TEST(ChildProcess, AStopOfTheCallersGroupLeavesTheRunAsItWas) {
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      ::setpgid(0, 0);
      const auto r = run_child(shell("sleep 0.5; exit 7"));
      ::_exit(r && r->exit_code == 7 && !r->supervisor_lost ? 0 : 1);
    }
    ::setpgid(caller, caller);
    std::this_thread::sleep_for(milliseconds(200));
    ::kill(-caller, SIGSTOP);
    std::this_thread::sleep_for(milliseconds(100));
    ::kill(caller, SIGCONT);
    std::this_thread::sleep_for(milliseconds(100));
    ::kill(-caller, SIGCONT);
    int status = 0;
    ::waitpid(caller, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << without << ": " << status;
  }
}

// The caller keeps the time limit itself: a supervisor that neither stops nor
// dies, but never comes back (a tracer holds it), is given up two grace
// periods after the limit, and what it supervised is ended all the same.
TEST(ChildProcess, ASupervisorHeldByATracerIsGivenUpAfterItsLimit) {
  const TempDir dir;
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    const std::string base = dir / (without ? "without" : "within");
    ChildSpec spec = shell("setsid sleep 30 & exec sleep 30", milliseconds(500));
    spec.env.emplace_back("SORV_HELD", base);
    int found[2];
    ASSERT_EQ(::pipe(found), 0);
    // Holds the caller's other child, the supervisor, in a stop only a tracer
    // sees, and reaps it for the caller once it has been killed.
    const pid_t tracer = ::fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
      ::close(found[0]);
      pid_t supervisor = 0;
      for (int i = 0; i < 5000 && supervisor == 0; ++i) {
        for (const pid_t pid : testing::children_of(::getppid())) {
          if (pid != ::getpid()) supervisor = pid;
        }
        if (supervisor == 0) ::usleep(1000);
      }
      if (supervisor == 0 || ::ptrace(PTRACE_SEIZE, supervisor, nullptr, nullptr) != 0 ||
          ::ptrace(PTRACE_INTERRUPT, supervisor, nullptr, nullptr) != 0) {
        ::_exit(1);
      }
      (void)!::write(found[1], &supervisor, sizeof supervisor);
      for (int status = 0; ::waitpid(supervisor, &status, __WALL) == supervisor;) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) ::_exit(0);
      }
      ::_exit(2);
    }
    ::close(found[1]);
    const auto start = Clock::now();
    const auto r = run_child(spec);
    const auto took = Clock::now() - start;
    pid_t held = 0;
    const bool traced = ::read(found[0], &held, sizeof held) == sizeof held;
    ::close(found[0]);
    int tracer_status = 0;
    ::waitpid(tracer, &tracer_status, 0);
    if (!traced) GTEST_SKIP() << "the supervisor could not be found by its id or traced here";
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->supervisor_lost) << without;
    EXPECT_TRUE(r->timed_out) << without;
    EXPECT_FALSE(r->exit_code) << without;
    EXPECT_TRUE(r->err.ends_with(kSupervisorLostMarker)) << r->err;
    EXPECT_GE(took, milliseconds(500) + 2 * kGracePeriod) << without;
    EXPECT_LT(took, milliseconds(500) + 3 * kGracePeriod) << without;
    EXPECT_EQ(tracer_status, 0) << without;
    const auto left = testing::processes_left_with("SORV_HELD=" + base, milliseconds(500));
    EXPECT_TRUE(left.empty()) << without << ": " << left.size() << " processes left";
    testing::kill_all(left);
  }
  EXPECT_EQ(testing::own_children(), "");
}

// Inside a namespace of its own, the ids a run has and those /proc gives agree:
// a program that looks itself or its child up by id finds itself or its child.
TEST(ChildProcess, ProcNamesTheRunsOwnProcessesByTheirIds) {
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    // The child is named once it has replaced the shell that started it.
    const auto r = run_child(
        shell("sleep 2 & for i in $(seq 200); do read -r child < /proc/$!/comm; [ \"$child\" = sleep ] && break;"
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
      const auto r = run_child(shell(c.script, milliseconds(5000)));
      ASSERT_TRUE(r) << c.label;
      EXPECT_EQ(r->supervisor_lost, c.lost) << c.label << without;
      EXPECT_EQ(r->exit_code, c.lost ? std::nullopt : std::optional(0)) << c.label << without;
      EXPECT_FALSE(r->signal) << c.label << without;
      EXPECT_FALSE(r->timed_out) << c.label << without;
      EXPECT_EQ(r->err.ends_with(kSupervisorLostMarker), c.lost) << c.label << without << ": " << r->err;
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

// A fork bomb sharing one CPU with its caller and supervisor: the run
// returns by its limit and the grace periods, and only once no process of it
// is left.
TEST(ChildProcess, AForkBombOnOneCpuEndsInTimeAndWhole) {
  if (!may_run_real_time()) GTEST_SKIP() << "a supervisor without a real-time policy waits its turn behind the bomb";
  cpu_set_t before, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &before)) ++cpu;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const TempDir dir;
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    const std::string mark = dir / (without ? "without" : "within");
    ChildSpec spec = shell("b() { b | b & }; b; exec sleep 30", milliseconds(500));
    spec.env.emplace_back("SORV_BOMB", mark);
    // The threads of the run are started from this one, and keep its CPU.
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const auto start = Clock::now();
    const auto r = run_child(spec);
    const auto took = Clock::now() - start;
    const auto left = testing::processes_with("SORV_BOMB=" + mark);
    ::sched_setaffinity(0, sizeof before, &before);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out) << without;
    EXPECT_LT(took, milliseconds(500) + 2 * kGracePeriod)
        << without << ": " << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    EXPECT_TRUE(left.empty()) << without << ": " << left.size() << " processes left";
    testing::kill_all(left);
  }
  EXPECT_EQ(testing::own_children(), "");
}

// A user without the right to make a PID namespace alone makes it inside a
// user namespace, where it keeps its own user and group ids.
TEST(ChildProcess, AnOrdinaryUserKeepsItsIdsInANamespaceOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  constexpr uid_t kNobody = 65534;
  const int status = in_child([] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return 10;
    }
    // As any process that started as this user is: a change of user made it
    // undumpable, and its /proc files root's.
    ::prctl(PR_SET_DUMPABLE, 1);
    // Whether this system lets such a user make a user namespace at all.
    const int probe = in_child([] { return ::unshare(CLONE_NEWUSER) == 0 ? 0 : 1; });
    const auto r = run_child(
        shell("echo $PPID; id -u; id -g; read -r self < /proc/$$/comm; echo $self; kill -9 $PPID; kill -STOP $PPID;"
              " echo alive"));
    if (!r) return 11;
    if (probe != 0) return r->supervisor_lost ? 3 : 12;
    if (r->out == "1\n65534\n65534\nsh\nalive\n" && r->exit_code == 0) return 0;
    std::fprintf(stderr, "as nobody: %s%s\n", r->out.c_str(), r->err.c_str());
    return 13;
  });
  if (status == 3) GTEST_SKIP() << "this system lets no ordinary user make a user namespace";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace sorv::platform
