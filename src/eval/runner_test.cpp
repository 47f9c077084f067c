#include "eval/runner.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include "eval/scratch_dir.hpp"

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

// Running, not merely a zombie waiting for a reaper that may never come.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Processes whose environment holds `entry`: whatever a run started carries
// the variables it was given, wherever it moved in the process tree.
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string env = read_whole("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t i = 0, j; i < env.size(); i = j + 1) {
      j = env.find('\0', i);
      if (j == std::string::npos) j = env.size();
      if (std::string_view(env).substr(i, j - i) == entry) {
        found.push_back(pid);
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

void kill_all(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
}

// The children of this process, as the kernel lists them.
std::string own_children() {
  std::string all;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    all += read_whole(task.path() / "children");
  }
  return all;
}

// A process a run leaves behind: it says it is ready at once and writes a
// marker two seconds later, unless it is gone by then.
constexpr std::string_view kLeftover = "G=': > \"$SORV_LEFTOVER.ready\"; sleep 2; : > \"$SORV_LEFTOVER.marker\"'\n";
constexpr std::string_view kAwaitReady = "\nuntil [ -e \"$SORV_LEFTOVER.ready\" ]; do sleep 0.01; done\n";
constexpr auto kMarkerDelay = std::chrono::milliseconds(2500);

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

TEST(Runner, TimeLimitKillsTheWholeGroup) {
  // A background process of the group writes its pid, then both sleep.
  char path[] = "/tmp/sorv-eval-pid-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto start = Clock::now();
  const RunOutcome o = run_with_timeout(shell(std::string("sleep 30 & echo $! > ") + path + "; sleep 30", 200));
  const auto took = Clock::now() - start;
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.exit_code);
  EXPECT_LT(took, milliseconds(200) + kGracePeriod);
  char buffer[32] = {};
  const int in = ::open(path, O_RDONLY);
  ASSERT_GE(in, 0);
  ASSERT_GT(::read(in, buffer, sizeof buffer - 1), 0);
  ::close(in);
  ::unlink(path);
  const pid_t background = std::atoi(buffer);
  // Killed and reaped before the run returns; a moment is allowed all the same.
  for (int i = 0; i < 100 && alive(background); ++i) ::usleep(10'000);
  EXPECT_FALSE(alive(background));

  const RunOutcome zero = run_with_timeout(shell("sleep 5", 0));
  EXPECT_TRUE(zero.timed_out);
}

TEST(Runner, HostileChildrenEndWithinLimitPlusGrace) {
  const struct {
    std::string_view label;
    std::string script;
    bool timed_out;
  } cases[] = {
      {"sleeps forever", "exec sleep 1000", true},
      {"ignores SIGTERM", "trap '' TERM; while :; do sleep 1; done", true},
      {"prints without end", "yes", true},
      // A grandchild in a group of its own keeps the output pipe open after
      // the child has exited.
      {"grandchild holds the pipe", "setsid sleep 1000 & echo started", false},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const RunOutcome o = run_with_timeout(shell(c.script, 300));
    const auto took = Clock::now() - start;
    EXPECT_EQ(o.timed_out, c.timed_out) << c.label;
    EXPECT_LT(took, milliseconds(300) + kGracePeriod + milliseconds(500)) << c.label;
    EXPECT_LE(o.stdout_text.size(), kDefaultOutputCap + kTruncatedMarker.size()) << c.label;
  }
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
  for (const auto& l : leftovers) {
    for (const bool overrun : {false, true}) {
      const std::string label = std::string(l.label) + (overrun ? ", timed out" : ", exited");
      const std::string base = (scratch.path() / std::to_string(bases.size())).native();
      bases.push_back(base);
      RunSpec spec = shell(std::string(kLeftover) + std::string(l.launch) + std::string(kAwaitReady) +
                               (overrun ? "sleep 30" : "echo done"),
                           1000);
      spec.env = {{"SORV_LEFTOVER", base}};
      const RunOutcome o = run_with_timeout(spec);
      EXPECT_EQ(o.timed_out, overrun) << label << ": " << o.stderr_text;
      if (!overrun) {
        EXPECT_EQ(o.exit_code, 0) << label;
        EXPECT_EQ(o.stdout_text, "done\n") << label;
      }
      ASSERT_TRUE(std::filesystem::exists(base + ".ready")) << label << ": the leftover never started";
      const auto left = processes_with("SORV_LEFTOVER=" + base);
      EXPECT_TRUE(left.empty()) << label << ": " << left.size() << " processes left";
      kill_all(left);
    }
  }
  // Each leftover was ready before its run ended, so a survivor has written
  // its marker by now.
  std::this_thread::sleep_for(kMarkerDelay);
  for (const std::string& base : bases) EXPECT_FALSE(std::filesystem::exists(base + ".marker")) << base;
  // Nothing of the runs stays a child of the caller, and the caller's own
  // orphans still go where they went before.
  EXPECT_EQ(own_children(), "");
  int subreaper = -1;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  EXPECT_EQ(subreaper, 0);
}

TEST(Runner, NoProcessOutlivesItsCaller) {
  const testing::ScratchDir scratch;
  std::vector<std::string> bases;
  for (const bool killed : {true, false}) {
    const std::string label = killed ? "caller killed" : "caller exits from another thread";
    const std::string base = (scratch.path() / (killed ? "killed" : "exits")).native();
    bases.push_back(base);
    RunSpec spec = shell(std::string(kLeftover) + "(setsid sh -c \"$G\" </dev/null >/dev/null 2>&1 &)" +
                         std::string(kAwaitReady) + "sleep 30");
    spec.env = {{"SORV_LEFTOVER", base}};
    const auto ready = [&] { return std::filesystem::exists(base + ".ready"); };
    const auto await_ready = [&] {
      for (int i = 0; i < 1000 && !ready(); ++i) ::usleep(10'000);
    };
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
    ASSERT_TRUE(ready()) << label << ": the leftover never started";
    if (killed) ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    // The run's processes go soon after their caller; the marker would come later.
    const std::string entry = "SORV_LEFTOVER=" + base;
    for (int i = 0; i < 500 && !processes_with(entry).empty(); ++i) ::usleep(10'000);
    const auto left = processes_with(entry);
    EXPECT_TRUE(left.empty()) << label << ": " << left.size() << " processes left";
    kill_all(left);
  }
  std::this_thread::sleep_for(kMarkerDelay);
  for (const std::string& base : bases) EXPECT_FALSE(std::filesystem::exists(base + ".marker")) << base;
}

TEST(Runner, KeptOutputIsCappedAndMarked) {
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "head -c 100000 /dev/zero; printf tail >&2"};
  spec.env = current_environment();
  spec.output_cap = 1000;
  auto r = run_child(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::string(1000, '\0') + std::string(kTruncatedMarker));
  EXPECT_EQ(r->err, "tail");
  EXPECT_EQ(r->exit_code, 0);  // the rest was read and dropped, so the child was never stuck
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

TEST(Runner, InputIsWrittenAndAClosedInputIsReported) {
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

}  // namespace
}  // namespace sorv::eval
