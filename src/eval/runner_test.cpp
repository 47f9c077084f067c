#include "eval/runner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "eval/scratch_dir.hpp"
#include "platform/other_user.hpp"
#include "platform/process_probe.hpp"
#include "platform/scoped_env.hpp"
#include "platform/sys_error.hpp"

namespace sorv::eval {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

RunSpec shell(std::string script, std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  RunSpec spec;
  spec.command = {"sh", "-c", std::move(script)};
  spec.timeout_ms = timeout_ms;
  spec.cwd = ".";
  return spec;
}

using platform::ScopedEnv;
using platform::testing::appears;
using platform::testing::children_left;
using platform::testing::kBothWays;
using platform::testing::kill_all;
using platform::testing::kSlack;
using platform::testing::processes_left_with;
using platform::testing::processes_with;
using platform::testing::running;
using platform::testing::without_namespaces_if;

// The run's own supervisor ended it and all it started, in time: the caller
// gives up on a supervisor only two grace periods after the limit, and stops
// reading output that something left behind holds open a grace period after
// the run, each time closing the standard error with its mark.
bool ended_by_its_supervisor(const RunOutcome& o) {
  return !o.stderr_text.ends_with(kSupervisorLostMarker) && !o.stderr_text.ends_with(platform::kOutputCutShortMarker);
}

// Whether the supervisor's own account shows its set-up, from the call at
// `start`, outlasting the limit (or never ending: the command never ran), as
// a busy machine can make it: such a run says nothing of how the run is
// ended at its limit, and goes again with twice the limit. Only such a run,
// or one the supervisor itself found past its limit before the command had
// set up what the test looks at, goes again; every other is judged, and so
// is the fifth, and what every one of them left counts.
bool set_up_outlasted(const RunOutcome& o, Clock::time_point start, std::uint64_t limit_ms) {
  return !o.child_started_at || *o.child_started_at - start >= milliseconds(limit_ms);
}

// The supervisor's own account of a run called at `start`, for a failure
// to show where the time went.
std::string account(const RunOutcome& o, Clock::time_point start, Clock::duration took) {
  const auto since = [&](const std::optional<Clock::time_point>& at) {
    return at ? std::to_string(std::chrono::duration_cast<milliseconds>(*at - start).count()) + " ms" : "never";
  };
  return "set up after " + since(o.child_started_at) + ", limit found passed after " + since(o.limit_passed_at) +
         ", came to its end after " + since(o.reaped_at) + (o.left_ending ? " with some of the run still ending" : "") +
         ", returned after " + std::to_string(std::chrono::duration_cast<milliseconds>(took).count()) + " ms";
}

// Whether the supervisor ended the run at its limit itself: it found the
// limit passed, and its caller did not give up on it.
bool ended_at_its_limit(const RunOutcome& o) { return o.timed_out && ended_by_its_supervisor(o); }

// Whether the caller's patience ran out while the supervisor, by its own
// account, had done its part: it ended the run and came to its own end
// (told last of all it does), yet the caller had given up on it; or it came
// to its end with something of the run still ending, and the output was cut
// short a grace period later. On a busy machine the kernel can hold the end
// of the processes it killed (the teardown of their memory) for seconds past
// both. Such a run says nothing of how the run was ended, and goes again;
// what it left counts all the same, with time to go. A supervisor that never
// came to its end gives no such account, however far it got, and neither does
// output cut short after every process of the run was reaped: nothing of the
// run held it then.
bool held_past_patience(const RunOutcome& o) {
  if (!o.reaped_at) return false;
  return o.stderr_text.ends_with(kSupervisorLostMarker) ||
         (o.left_ending && o.stderr_text.ends_with(platform::kOutputCutShortMarker));
}

// A process a run leaves behind: it says it is ready at once, and writes a
// marker two seconds later once the test has said the run is over (over()),
// unless it is gone by then. A marker thus proves a process that outlived its
// run, however late a busy machine let the run end what it left; one the test
// never says over for writes it after five minutes, long after any bound.
constexpr std::string_view kLeftover =
    "G=': > \"$SORV_LEFTOVER.ready\"; sleep 2; i=0;"
    " until [ -e \"$SORV_LEFTOVER.over\" ] || [ $i -ge 3000 ]; do sleep 0.1; i=$((i+1)); done;"
    " : > \"$SORV_LEFTOVER.marker\"'\n";
constexpr std::string_view kAwaitReady = "\nuntil [ -e \"$SORV_LEFTOVER.ready\" ]; do sleep 0.01; done\n";
constexpr auto kMarkerDelay = std::chrono::milliseconds(2500);

// Tells the leftovers of `base` that their run is over.
void over(const std::string& base) { std::ofstream(base + ".over").put('\n'); }

// How long ago the file at `path` was written, by the clock files are
// stamped with.
Clock::duration since_written(const std::string& path) {
  using FileClock = std::filesystem::file_time_type::clock;
  return std::chrono::duration_cast<Clock::duration>(FileClock::now() - std::filesystem::last_write_time(path));
}

TEST(Runner, OutcomesOfOrdinaryCommands) {
  const struct {
    std::string_view label;
    RunSpec spec;
    std::string_view out;
    std::string_view err;
    std::optional<int> exit_code;
  } cases[] = {
      {"exit status", shell("printf hi; printf oops >&2; exit 3"), "hi", "oops", 3},
      {"sandbox variable", shell("printf %s \"$SORV_EVAL_SANDBOX\""), "1", "", 0},
      {"stdin at end of file", shell("cat; echo done"), "done\n", "", 0},
      {"invalid UTF-8", shell("printf 'a\\377b'"),
       "a\xEF\xBF\xBD"
       "b",
       "", 0},
      {"killed by its own signal", shell("kill -9 $$"), "", "", std::nullopt},
      {"a time limit beyond any clock", shell("exit 4", std::numeric_limits<std::uint64_t>::max()), "", "", 4},
      {"empty command", RunSpec{}, "", "output_matches: [output_match].run is empty", std::nullopt},
  };
  for (const auto& c : cases) {
    const RunOutcome o = run_with_timeout(c.spec);
    EXPECT_EQ(o.stdout_text, c.out) << c.label;
    EXPECT_EQ(o.stderr_text, c.err) << c.label;
    EXPECT_EQ(o.exit_code, c.exit_code) << c.label;
    EXPECT_FALSE(o.timed_out) << c.label;
  }
}

TEST(Runner, EnvironmentChangesApplyInOrder) {
  ::setenv("SORV_EVAL_RUNNER_DROP", "present", 1);
  RunSpec spec = shell("printf '%s|%s|%s' \"$A\" \"${SORV_EVAL_RUNNER_DROP-unset}\" \"$SORV_EVAL_SANDBOX\"");
  spec.env = {{"A", "1"}, {"A", "2"}, {"SORV_EVAL_RUNNER_DROP", std::nullopt}, {"SORV_EVAL_SANDBOX", "0"}};
  EXPECT_EQ(run_with_timeout(spec).stdout_text, "2|unset|0");
  ::unsetenv("SORV_EVAL_RUNNER_DROP");
}

TEST(Runner, StartFailuresAreReportedInStderr) {
  RunSpec missing;
  missing.command = {"sorv-no-such-program-here"};
  const RunOutcome a = run_with_timeout(missing);
  EXPECT_TRUE(a.stderr_text.starts_with("runtime not found: sorv-no-such-program-here (")) << a.stderr_text;
  EXPECT_FALSE(a.exit_code);

  RunSpec bad_cwd = shell("true");
  bad_cwd.cwd = "/nonexistent-sorv-dir";
  const RunOutcome b = run_with_timeout(bad_cwd);
  EXPECT_TRUE(b.stderr_text.starts_with("runtime not found: sh (")) << b.stderr_text;
}

// Cut at the NUL, the program would be "sh" and the directory "/".
TEST(Runner, AProgramOrDirectoryHoldingANulIsNotStarted) {
  using namespace std::string_literals;
  RunSpec program = shell("printf ran");
  program.command[0] = "sh\0-no-such-program"s;
  RunSpec cwd = shell("printf ran");
  cwd.cwd = "/\0nonexistent-sorv-dir"s;
  for (const RunSpec& spec : {program, cwd}) {
    const RunOutcome o = run_with_timeout(spec);
    EXPECT_EQ(o.stdout_text, "");
    const std::string refused = "runtime not found: " + spec.command.front() + " (path contains a NUL byte: '";
    EXPECT_TRUE(o.stderr_text.starts_with(refused)) << o.stderr_text;
    EXPECT_FALSE(o.exit_code);
  }
}

// A machine out of processes or threads: the run is not started, which the
// runner reports as it reports every start that failed, saying what could
// not be started; no exception leaves it.
TEST(Runner, ARunTheSystemGivesNoThreadIsReportedInStderr) {
  const platform::testing::Starved starved = platform::testing::check_starved([] {
    const RunOutcome o = run_with_timeout(shell("echo ran"));
    const std::string want =
        "runtime not found: sh (could not start a thread to read its output: " + platform::os_error_text(EAGAIN) + ")";
    if (o.stdout_text.empty() && o.stderr_text == want && !o.exit_code && !o.timed_out) return std::string();
    return "out: " + o.stdout_text + ", err: " + o.stderr_text;
  });
  if (!starved.cannot.empty()) GTEST_SKIP() << starved.cannot;
  EXPECT_EQ(starved.found, "");
}

TEST(Runner, TimeLimitKillsTheWholeGroup) {
  const testing::ScratchDir scratch;
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    // The limit must pass once the background process is up: a run whose
    // set-up outlasted it, or whose limit the supervisor found passed before
    // the background process was up, says nothing of the group, and goes
    // again with twice the limit; so does one whose end the machine held
    // past its caller's patience.
    std::uint64_t limit_ms = 200;
    std::size_t left = 0;
    for (int attempt = 0;; ++attempt, limit_ms *= 2) {
      // A background process of the group says it is up, then both sleep.
      // It says so in the run's working directory, which it shares with the
      // caller.
      const std::string up =
          (scratch.path() / ((without ? "up-without-" : "up-within-") + std::to_string(attempt))).native();
      // Found by what it carries: its id differs inside a namespace of the run's own.
      const std::string entry = "SORV_BACKGROUND=" + up;
      RunSpec spec = shell(entry + " sh -c 'echo up > \"$0\"; exec sleep 300' " + up + " &\nuntil [ -s " + up +
                               " ]; do sleep 0.01; done; sleep 300",
                           limit_ms);
      spec.cwd = scratch.path().native();
      const auto start = Clock::now();
      const RunOutcome o = run_with_timeout(spec);
      const auto took = Clock::now() - start;
      // Killed and reaped before the run returns; a moment is allowed all the same.
      const auto leftovers = processes_left_with(entry, kSlack);
      left += leftovers.size();
      kill_all(leftovers);
      const bool up_in_time = std::filesystem::exists(up);
      if (attempt < 4 &&
          (set_up_outlasted(o, start, limit_ms) || held_past_patience(o) || (ended_at_its_limit(o) && !up_in_time)))
        continue;
      EXPECT_TRUE(o.timed_out) << without;
      EXPECT_FALSE(o.exit_code) << without;
      EXPECT_TRUE(ended_by_its_supervisor(o)) << without << " (" << account(o, start, took) << "): " << o.stderr_text;
      EXPECT_LT(took, milliseconds(limit_ms) + kGracePeriod + kSlack) << without;
      EXPECT_TRUE(up_in_time) << without << ": the background process was never up before the limit";
      break;
    }
    EXPECT_EQ(left, 0u) << without << ": processes left";

    const RunOutcome zero = run_with_timeout(shell("sleep 5", 0));
    EXPECT_TRUE(zero.timed_out);
  }
}

TEST(Runner, HostileChildrenEndWithinLimitPlusGrace) {
  int serial = 0;
  std::size_t left = 0;
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    const struct {
      std::string_view label;
      std::string script;
      std::uint64_t limit_ms;
      bool timed_out;
    } cases[] = {
        {"sleeps forever", "exec sleep 1000", 300, true},
        {"ignores SIGTERM", "trap '' TERM; while :; do sleep 1; done", 300, true},
        {"prints without end", "yes", 300, true},
        // A grandchild in a group of its own keeps the output pipe open after
        // the child has exited. The limit only keeps a run that waited for
        // it from waiting for good.
        {"grandchild holds the pipe", "setsid sleep 1000 & echo started", 60'000, false},
    };
    for (const auto& c : cases) {
      RunOutcome o;
      Clock::time_point start;
      Clock::duration took{};
      std::uint64_t limit_ms = c.limit_ms;
      for (int attempt = 0;; ++attempt, limit_ms *= 2) {
        RunSpec spec = shell(c.script, limit_ms);
        // Found by what it carries, whatever its id in the run's namespace.
        const std::string mark = std::to_string(::getpid()) + "." + std::to_string(serial++);
        spec.env = {{"SORV_HOSTILE", mark}};
        const std::string entry = "SORV_HOSTILE=" + mark;
        start = Clock::now();
        o = run_with_timeout(spec);
        took = Clock::now() - start;
        const auto leftovers = processes_left_with(entry, kSlack);
        left += leftovers.size();
        kill_all(leftovers);
        if (attempt == 4 || !(set_up_outlasted(o, start, limit_ms) || held_past_patience(o))) break;
      }
      const std::string label = std::string(c.label) + (without ? ", without a namespace" : "");
      EXPECT_EQ(o.timed_out, c.timed_out) << label;
      EXPECT_TRUE(ended_by_its_supervisor(o)) << label << " (" << account(o, start, took) << "): " << o.stderr_text;
      EXPECT_LT(took, milliseconds(c.timed_out ? limit_ms : 0) + kGracePeriod + kSlack) << label;
      EXPECT_LE(o.stdout_text.size(), kDefaultOutputCap + kTruncatedMarker.size()) << label;
      if (!c.timed_out) {
        EXPECT_EQ(o.exit_code, 0) << label << ": " << o.stderr_text;
        EXPECT_EQ(o.stdout_text, "started\n") << label;
      }
    }
  }
  EXPECT_EQ(left, 0u) << "processes left";
}

TEST(Runner, NoProcessOutlivesItsRun) {
  const testing::ScratchDir scratch;
  const struct {
    std::string_view label;
    std::string_view launch;
  } leftovers[] = {
      {"setsid grandchild", "setsid sh -c \"$G\" </dev/null >/dev/null 2>&1 &"},
      {"double fork", "(sh -c \"$G\" </dev/null >/dev/null 2>&1 &)"},
      {"daemon", "(setsid sh -c \"$G\" </dev/null >/dev/null 2>&1 &)"},
      {"grandchild holds the output", "setsid sh -c \"$G\" &"},
      {"a hundred sessions",
       "i=0; while [ $i -lt 100 ]; do setsid sh -c \"$G\" </dev/null >/dev/null 2>&1 & i=$((i+1)); done"},
  };
  std::vector<std::string> bases;
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    for (const auto& l : leftovers) {
      for (const bool overrun : {false, true}) {
        const std::string label =
            std::string(l.label) + (overrun ? ", timed out" : ", exited") + (without ? ", without a namespace" : "");
        // A run that exits has a limit only so that it cannot hang. The limit
        // of one that overruns must pass once its leftover is ready: a run
        // whose set-up outlasted it, or whose limit the supervisor found
        // passed before the leftover was ready, proves nothing, and goes
        // again with twice the limit, as does one whose end the machine held
        // past its caller's patience. What every run left counts.
        std::uint64_t limit_ms = overrun ? 1000 : 60'000;
        for (int attempt = 0;; ++attempt, limit_ms *= 2) {
          const std::string base = (scratch.path() / std::to_string(bases.size())).native();
          bases.push_back(base);
          RunSpec spec = shell(std::string(kLeftover) + std::string(l.launch) + std::string(kAwaitReady) +
                                   (overrun ? "sleep 30" : "echo done"),
                               limit_ms);
          spec.env = {{"SORV_LEFTOVER", base}};
          // Where the markers lie: what the run makes anew in /tmp is its own.
          spec.cwd = scratch.path().native();
          const auto start = Clock::now();
          const RunOutcome o = run_with_timeout(spec);
          const auto took = Clock::now() - start;
          over(base);
          // Where the caller's patience ran out, what was killed may still be ending.
          const std::string entry = "SORV_LEFTOVER=" + base;
          const auto left = held_past_patience(o) ? processes_left_with(entry, kSlack) : processes_with(entry);
          EXPECT_TRUE(left.empty()) << label << ": " << left.size() << " processes left";
          kill_all(left);
          const bool ready = std::filesystem::exists(base + ".ready");
          if (attempt < 4 && (set_up_outlasted(o, start, limit_ms) || held_past_patience(o) ||
                              (overrun && ended_at_its_limit(o) && !ready)))
            continue;
          EXPECT_EQ(o.timed_out, overrun) << label << ": " << o.stderr_text;
          EXPECT_TRUE(ended_by_its_supervisor(o)) << label << " (" << account(o, start, took) << "): " << o.stderr_text;
          if (!overrun) {
            EXPECT_EQ(o.exit_code, 0) << label;
            EXPECT_EQ(o.stdout_text, "done\n") << label;
          }
          EXPECT_TRUE(ready) << label << ": the leftover never started";
          break;
        }
      }
    }
  }
  // A survivor has written its marker by now: its two seconds began before
  // its run ended.
  std::this_thread::sleep_for(kMarkerDelay);
  for (const std::string& base : bases) EXPECT_FALSE(std::filesystem::exists(base + ".marker")) << base;
  // Nothing of the runs stays a child of the caller, and the caller's own
  // orphans still go where they went before.
  EXPECT_EQ(children_left(), "");
  int subreaper = -1;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  EXPECT_EQ(subreaper, 0);
}

TEST(Runner, NoProcessOutlivesItsCaller) {
  const testing::ScratchDir scratch;
  std::vector<std::string> bases;
  for (const bool without : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(without);
    for (const bool killed : {true, false}) {
      const std::string label = std::string(killed ? "caller killed" : "caller exits from another thread") +
                                (without ? ", without a namespace" : "");
      const std::string base =
          (scratch.path() / (std::string(killed ? "killed" : "exits") + (without ? "-1" : "-0"))).native();
      bases.push_back(base);
      RunSpec spec = shell(std::string(kLeftover) + "(setsid sh -c \"$G\" </dev/null >/dev/null 2>&1 &)" +
                           std::string(kAwaitReady) + "sleep 30");
      spec.env = {{"SORV_LEFTOVER", base}};
      spec.cwd = scratch.path().native();
      const auto ready = [&] { return std::filesystem::exists(base + ".ready"); };
      const auto await_ready = [&] { appears(base + ".ready"); };
      const pid_t caller = ::fork();
      ASSERT_GE(caller, 0);
      if (caller == 0) {
        if (killed) {
          run_with_timeout(spec);
        } else {
          std::thread([&] { run_with_timeout(spec); }).detach();
          await_ready();
        }
        ::_exit(0);
      }
      await_ready();
      // A run that never got there would wait on for good, with the caller.
      if (killed || !ready()) ::kill(caller, SIGKILL);
      ASSERT_TRUE(ready()) << label << ": the leftover never started";
      ::waitpid(caller, nullptr, 0);
      // The run's processes go soon after their caller, while one that
      // outlived it stays on for minutes, as the test never says over
      // before it has looked.
      const std::string entry = "SORV_LEFTOVER=" + base;
      const auto left = processes_left_with(entry, kSlack);
      over(base);
      EXPECT_TRUE(left.empty()) << label << ": " << left.size() << " processes left";
      kill_all(left);
    }
  }
  std::this_thread::sleep_for(kMarkerDelay);
  for (const std::string& base : bases) EXPECT_FALSE(std::filesystem::exists(base + ".marker")) << base;
}

// Whether runs in `cwd` start in a PID namespace of their own: there the
// child's parent, its supervisor, is process 1. A run in a directory that
// holds /tmp (the caller's own, where it is /) goes without one, so each
// test asks in the directory its runs use.
bool runs_in_a_pid_namespace(const std::filesystem::path& cwd) {
  RunSpec spec = shell("echo $PPID");
  spec.cwd = cwd.native();
  return run_with_timeout(spec).stdout_text == "1\n";
}

// Whether this process may make a PID namespace without a user namespace.
bool may_administer_namespaces() { return platform::testing::has_capability(21); }  // CAP_SYS_ADMIN

TEST(Runner, RunsInAPidNamespaceWhereTheSystemAllowsOne) {
  const testing::ScratchDir scratch;
  if (may_administer_namespaces()) {
    EXPECT_TRUE(runs_in_a_pid_namespace(scratch.path()));
  }
  {
    const ScopedEnv forced = without_namespaces_if(true);
    EXPECT_FALSE(runs_in_a_pid_namespace(scratch.path()));
  }
  // What ordinary commands see does not depend on it.
  for (const bool forced : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(forced);
    const RunOutcome o = run_with_timeout(shell("id -u; pwd; cat; printf %s \"$SORV_EVAL_SANDBOX\"; exit 5"));
    EXPECT_EQ(o.stdout_text, std::to_string(::geteuid()) + "\n" + std::filesystem::current_path().native() + "\n1")
        << forced;
    EXPECT_EQ(o.exit_code, 5) << forced;
  }
}

// A command can signal the supervisor above it. Where it runs in a namespace
// of the supervisor's, a stop or a kill from inside does nothing; elsewhere
// the caller finds the supervisor stopped or gone, ends what it can reach and
// reports the run as lost: never as passed, and never by waiting for good.
TEST(Runner, ARunThatTurnsOnItsSupervisorIsNeverPassed) {
  const testing::ScratchDir scratch;
  const struct {
    std::string_view label;
    std::string_view hostile, then;
    std::optional<std::uint64_t> limit_ms;
    bool kills;
  } cases[] = {
      {"stops it, then exits 0", "kill -STOP $PPID", "exit 0", std::nullopt, false},
      {"stops it, then outlasts its limit", "kill -STOP $PPID", "exec sleep 300", 1000, false},
      {"kills it, then exits 0", "kill -9 $PPID", "exit 0", std::nullopt, true},
      {"kills it, then outlasts its limit", "kill -9 $PPID", "exec sleep 300", 1000, true},
  };
  int serial = 0;
  for (const bool forced : kBothWays) {
    const ScopedEnv scoped = without_namespaces_if(forced);
    const bool contained = runs_in_a_pid_namespace(scratch.path());
    for (const auto& c : cases) {
      const std::string label = std::string(c.label) + (contained ? ", in a namespace" : ", without one");
      std::optional<std::uint64_t> limit_ms = c.limit_ms;
      // Load can hold the command back until its limit passes before it
      // turns on its supervisor (it marks that it did): the supervisor then
      // ends the run at its limit itself, a plain time-out with nothing to
      // judge, and the run goes again with twice the limit; so does one
      // whose set-up outlasted the limit. In a namespace, where the signal
      // never reaches the supervisor, a run whose end the machine held past
      // its caller's patience goes again as it was. What every run left
      // counts.
      for (int attempt = 0;; ++attempt) {
        // One leftover in the child's process group, one in a session of its own.
        const std::string base = (scratch.path() / std::to_string(serial++)).native();
        RunSpec spec =
            shell(std::string(kLeftover) + "SORV_LEFTOVER=$SORV_LEFTOVER.group sh -c \"$G\" &\n" +
                      "SORV_LEFTOVER=$SORV_LEFTOVER.session setsid sh -c \"$G\" </dev/null >/dev/null 2>&1 &\n" +
                      "until [ -e \"$SORV_LEFTOVER.group.ready\" ] && [ -e \"$SORV_LEFTOVER.session.ready\" ];" +
                      " do sleep 0.01; done\n: > \"$SORV_LEFTOVER.turning\"; " + std::string(c.hostile) +
                      "; : > \"$SORV_LEFTOVER.turned\"; " + std::string(c.then),
                  limit_ms);
        spec.env = {{"SORV_LEFTOVER", base}};
        spec.cwd = scratch.path().native();
        const auto start = Clock::now();
        const RunOutcome o = run_with_timeout(spec);
        const auto returned = Clock::now() - start;
        // From the moment it turned: on a busy machine, starting the two
        // leftovers alone took seconds.
        const auto took =
            std::filesystem::exists(base + ".turning") ? since_written(base + ".turning") : Clock::now() - start;
        over(base + ".group");
        over(base + ".session");
        // Where the caller's patience ran out on a supervisor that had done
        // its part, what was killed may still be ending.
        const bool held = contained && held_past_patience(o);
        const auto left_with = [&](const std::string& entry) {
          return held ? processes_left_with(entry, kSlack) : processes_with(entry);
        };
        const auto group = left_with("SORV_LEFTOVER=" + base + ".group");
        EXPECT_TRUE(group.empty()) << label << ": " << group.size() << " processes of its group left";
        const auto session = left_with("SORV_LEFTOVER=" + base + ".session");
        // Without a namespace, nothing names the processes a killed supervisor
        // leaves in sessions of their own.
        if (contained || !c.kills) {
          EXPECT_TRUE(session.empty()) << label << ": " << session.size() << " processes of another session left";
        }
        kill_all(group);
        kill_all(session);
        if (attempt < 4 && held) continue;
        if (attempt < 4 && limit_ms &&
            (set_up_outlasted(o, start, *limit_ms) ||
             (!contained && ended_at_its_limit(o) && !std::filesystem::exists(base + ".turned")))) {
          limit_ms = *limit_ms * 2;
          continue;
        }
        EXPECT_LT(took, milliseconds(limit_ms.value_or(0)) + kGracePeriod + kSlack) << label;
        if (contained) {
          // The signal never reached the supervisor: the run is what its command did.
          EXPECT_EQ(o.exit_code, c.limit_ms ? std::nullopt : std::optional(0)) << label;
          EXPECT_EQ(o.timed_out, c.limit_ms.has_value()) << label;
          EXPECT_TRUE(ended_by_its_supervisor(o))
              << label << " (" << account(o, start, returned) << "): " << o.stderr_text;
        } else {
          EXPECT_EQ(o.exit_code, std::nullopt) << label;
          EXPECT_FALSE(o.timed_out) << label;
          EXPECT_TRUE(o.stderr_text.ends_with(kSupervisorLostMarker)) << label << ": " << o.stderr_text;
        }
        break;
      }
    }
  }
  EXPECT_EQ(children_left(), "");
}

// Output compared while part of it was never read would judge a part as the
// whole: a run whose output something beyond its reach held open has no exit
// code, and its standard error says why.
TEST(Runner, OutputCutShortLeavesNoExitCode) {
  const testing::ScratchDir dir;
  const std::string started = dir.path() / "started", go = dir.path() / "go";
  std::optional<platform::testing::OutputHolder> holder(std::in_place, started, go);
  RunSpec spec = shell(": > " + started + "; until [ -e " + go + " ]; do sleep 0.01; done; echo written");
  spec.cwd = dir.path().native();
  const RunOutcome o = run_with_timeout(spec);
  holder.reset();
  EXPECT_EQ(o.stdout_text, "written\n");
  EXPECT_FALSE(o.exit_code);
  EXPECT_FALSE(o.timed_out);
  EXPECT_TRUE(o.stderr_text.ends_with(platform::kOutputCutShortMarker)) << o.stderr_text;
}

TEST(Runner, ChildSeesOnlyItsStandardStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  const RunOutcome o = run_with_timeout(shell("ls /proc/self/fd"));
  ::close(leaked);
  // 0, 1, 2 and the descriptor ls opens to list the directory.
  std::vector<std::string> fds;
  for (std::size_t i = 0, j; i < o.stdout_text.size(); i = j + 1) {
    j = o.stdout_text.find('\n', i);
    fds.push_back(o.stdout_text.substr(i, j - i));
  }
  EXPECT_EQ(fds.size(), 4u) << o.stdout_text;
}

}  // namespace
}  // namespace sorv::eval
