/*
 * Checks the PATH search, the command that run_git prepares and the way run_prepared reports a
 * run, at first with shell scripts in the place of git and then with the real one. The tests on
 * real git plant programs in configurations and hooks, and each program leaves a file in a marks
 * directory when it runs. Hardened commands must leave that directory empty; plain git is then run
 * on the same fixture and must fill it, which proves that the programs could have run. The later
 * tests cover listings that end badly, directories that cannot be used and a system that gives no
 * more threads.
 */
#include "core/git.hpp"

#include "platform/other_user.hpp"
#include "platform/process_probe.hpp"
#include "platform/scoped_env.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace sorv::core {
namespace {

namespace fs = std::filesystem;
using platform::ScopedEnv;
using platform::TempDir;
using platform::write_file;

// The chmod sets the mode whatever the umask was, so a test can rely on 0644 having no execute bit
// and 0750 having two.
void write_script(const std::string& path, const std::string& body, unsigned mode = 0755) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), mode);
}

// A last line without a newline still counts, and a newline at the end adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each kind of entry that must be passed over is put ahead of the good one, so accepting any of
// them would change the answer.
TEST(FindExecutableOnPath, OnlyAbsoluteEntriesAndExecutableFiles) {
  TempDir dir;
  // A directory called git passes stat and has execute bits; only the regular-file test turns it
  // down.
  fs::create_directories(dir / "dir_named_git/git");
  fs::create_directories(dir / "not_exec");
  write_script(dir / "not_exec/git", "", 0644);
  fs::create_directories(dir / "good");
  // Mode 0750 has no execute bit for others: one bit of the three is enough.
  write_script(dir / "good/git", "", 0750);
  fs::create_directories(dir / "link");
  fs::create_symlink(dir / "good/git", dir / "link/git");
  // The first path splits into five entries: a directory named git, a file without an execute bit,
  // an empty entry, a relative one and the good one. The second ends in a slash, which must not be
  // doubled, and the answer is the link's own path, not its target's.
  const struct {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {dir / "dir_named_git" + ":" + (dir / "not_exec") + "::rel:" + (dir / "good"), dir / "good/git"},
      {dir / "link/", dir / "link/git"},  // a link to an executable file counts
      {"", std::nullopt},
      {dir / "not_exec", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_executable_on_path("git", c.path), c.want) << c.path;

  // Relative entries are never searched, even when they would find one.
  const fs::path before = fs::current_path();
  // From inside the directory "good" and "./good" both lead to an executable git, so finding
  // nothing shows that the entries were refused and not merely missing.
  fs::current_path(dir.path());
  EXPECT_EQ(find_executable_on_path("git", ".:good:./good"), std::nullopt);
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(before);
}

// An unset PATH and one with only relative entries must end in the same error, before any child is
// started.
TEST(RunGit, MissingProgramIsNotFound) {
  TempDir dir;
  // This git lies in the directory the test changes to, where a search of "." would find it.
  write_script(dir / "git", "");
  for (const char* path : {static_cast<const char*>(nullptr), ".", "bin:."}) {
    ScopedEnv env("PATH", path);
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    auto command = run_git(dir.path(), {});
    // Restored before the assertions, because a failing ASSERT leaves the test at once.
    fs::current_path(before);
    ASSERT_FALSE(command);
    EXPECT_TRUE(command.error().is(platform::ErrorKind::NotFound));
    EXPECT_EQ(command.error().message, "git executable not found in an absolute PATH entry");
  }
}

// A stand-in git that reports what it was given: arguments, environment,
// descriptors and session.
struct FakeGit {
  TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::string work = dir / "work";
  FakeGit() {
    fs::create_directories(dir / "bin");
    fs::create_directories(work);
    // Every line carries a tag that the test can pick out. run_git also calls this script for its
    // two listings: it exits 0, and its output, which has no NUL, counts as a single entry that is
    // neither a driver's key nor a gitlink. So no override arises and no submodule is looked for.
    write_script(dir / "bin/git",
                 "for a in \"$@\"; do echo \"arg=$a\"; done\n"
                 "env | sed 's/^/env=/'\n"
                 "echo \"pwd=$(pwd)\"\n"
                 "echo \"fds=$(ls /proc/self/fd | tr '\\n' ' ')\"\n"
                 "read -r stat < /proc/self/stat; echo \"stat=$stat\"\n"
                 "cat; echo \"stdin-read\"\n");
  }
  // The relative entry is there to be dropped; the system directories stay so that the script
  // finds env, sed, ls, tr and cat.
  std::string path() const { return dir / "bin" + ":relative:/usr/bin:/bin"; }
};

// The caller's environment and descriptors are seeded with things that must not get through, and
// the script's report is then compared with what run_git promises.
TEST(RunGit, ChildSeesOnlyThePreparedArgumentsEnvironmentAndDescriptors) {
  FakeGit fake;
  ScopedEnv path("PATH", fake.path().c_str());
  ScopedEnv home("HOME", "/home/someone");
  // A GIT_DIR taken over from the caller would point git at another repository than the one in the
  // working directory.
  ScopedEnv git_dir("GIT_DIR", "/elsewhere/.git");
  ScopedEnv other("SORV_SECRET", "leak");
  // A descriptor without close-on-exec, which the child must not inherit.
  const int opened = ::open("/dev/null", O_RDONLY);
  // dup2 gives the copy without the close-on-exec flag, so an exec alone would not close it.
  const int leaked = ::dup2(opened, 57);
  ::close(opened);
  ASSERT_EQ(leaked, 57);

  const std::vector<std::string> args = {"status", "--porcelain"};
  auto command = run_git(fake.work, args);
  ASSERT_TRUE(command) << command.error().message;
  EXPECT_EQ(command->program, fake.dir / "bin/git");
  // Only the start of the option list is compared, so settings listed after diff.external can
  // change without touching this test.
  const std::vector<std::string> fixed = {"--no-optional-locks",
                                          "-c",
                                          "core.fsmonitor=",
                                          "-c",
                                          "core.hooksPath=/dev/null",
                                          "-c",
                                          "core.pager=cat",
                                          "-c",
                                          "core.sshCommand=false",
                                          "-c",
                                          "core.askpass=",
                                          "-c",
                                          "core.editor=false",
                                          "-c",
                                          "protocol.ext.allow=never",
                                          "-c",
                                          "diff.external="};
  // Must hold before the iterator arithmetic below: 17 fixed arguments and the caller's two make
  // at least 19.
  ASSERT_GE(command->args.size(), fixed.size() + 2);
  EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), command->args.begin()));
  // The caller's arguments come last, since git takes its own options only ahead of the
  // subcommand.
  EXPECT_EQ(std::vector<std::string>(command->args.end() - 2, command->args.end()), args);

  // Descriptor 57 has to be open while the child starts, or its absence there would prove nothing;
  // it is closed only afterwards.
  auto output = run_prepared(*command);
  ::close(leaked);
  ASSERT_TRUE(output) << output.error().message;
  ASSERT_TRUE(output->success()) << output->err;
  std::vector<std::string> env;
  std::string fds, stat;
  bool stdin_empty = false;
  for (const std::string& line : lines_of(output->out)) {
    if (line.starts_with("env=")) {
      // The search for "=" starts behind the tag: in "env=PATH=/bin" it finds position 8, and 8 -
      // 4 leaves the four letters of PATH.
      const std::string name = line.substr(4, line.find('=', 4) - 4);
      // What the stand-in's shell sets for itself.
      if (name != "PWD" && name != "OLDPWD" && name != "SHLVL" && name != "_") env.push_back(name);
    }
    if (line.starts_with("fds=")) fds = line.substr(4);
    if (line.starts_with("stat=")) stat = line.substr(5);
    // The script prints this line only once its cat has returned, which takes an end of file on
    // standard input.
    if (line == "stdin-read") stdin_empty = true;
    if (line.starts_with("pwd=")) {
      EXPECT_EQ(line.substr(4), fake.work);
    }
  }
  // Sorted because the script prints the variables in no promised order, while the expected list
  // is alphabetical.
  std::sort(env.begin(), env.end());
  // This is the whole environment, so any further variable fails the test. GIT_CONFIG_COUNT is
  // present even with no overrides, as "0", and then no GIT_CONFIG_KEY_ or GIT_CONFIG_VALUE_
  // entries go with it.
  const std::vector<std::string> want_env = {"GIT_ATTR_NOSYSTEM",
                                             "GIT_CEILING_DIRECTORIES",
                                             "GIT_CONFIG_COUNT",
                                             "GIT_CONFIG_GLOBAL",
                                             "GIT_CONFIG_NOSYSTEM",
                                             "GIT_CONFIG_SYSTEM",
                                             "GIT_PAGER",
                                             "GIT_TERMINAL_PROMPT",
                                             "HOME",
                                             "LANG",
                                             "LC_ALL",
                                             "PATH"};
  EXPECT_EQ(env, want_env);
  EXPECT_NE(output->out.find("env=PATH=" + fake.dir / "bin" + ":/usr/bin:/bin\n"), std::string::npos)
      << "relative entries are dropped";
  // The ceiling is the parent of the working directory: for dir/work it is dir.
  EXPECT_NE(output->out.find("env=GIT_CEILING_DIRECTORIES=" + fake.dir.path() + "\n"), std::string::npos);
  // The script joins the numbers with spaces and leaves one at the end, so 57 would have a space
  // on both sides even as the last; the standard descriptors come before it.
  EXPECT_EQ(fds.find(" 57 "), std::string::npos) << fds;
  EXPECT_TRUE(stdin_empty);
  // /proc/self/stat of `read`'s shell: field 6 is the session, field 7 the
  // terminal; the child leads a session of its own without a terminal.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  // The text begins after the last ")" because the program name in field 2 may hold spaces. The
  // first word is then field 3, which makes the fourth word the session and the fifth the
  // terminal.
  std::string state, ppid, pgrp, session, tty;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_NE(std::stol(session), static_cast<long>(::getsid(0)));
  EXPECT_EQ(tty, "0");
}

// With no HOME in the caller, run_git leaves the variable out altogether instead of passing an
// empty one.
TEST(RunGit, NoHomeWhenTheCallerHasNone) {
  FakeGit fake;
  ScopedEnv path("PATH", fake.path().c_str());
  ScopedEnv home("HOME", nullptr);
  auto command = run_git(fake.work, {});
  ASSERT_TRUE(command);
  auto output = run_prepared(*command);
  ASSERT_TRUE(output);
  // Searched with its tag, so another variable whose name ends in HOME would not match.
  EXPECT_EQ(output->out.find("env=HOME="), std::string::npos);
}

// As every child the module starts reports it: the exit code, or the signal
// that ended it.
// The configuration listing is what says which drivers to override: one cut
// short (something beyond git's run held its output open) fails the command
// rather than leave a driver it never showed in force.
TEST(RunGit, AConfigurationListingCutShortIsAnError) {
  TempDir dir;
  const std::string started = dir / "started", go = dir / "go";
  // The script ignores its arguments, so it answers run_git's first call, the config listing. It
  // prints one complete key and exits 0: neither the text nor the status tells that the listing
  // may be incomplete, only the flag that the output was cut short.
  write_script(dir / "git",
               ": > " + started + "\nuntil [ -e " + go + " ]; do sleep 0.01; done\n" + "printf 'core.pager\\0'\n");
  ScopedEnv env("PATH", dir.path().c_str());
  std::optional<platform::testing::OutputHolder> holder(std::in_place, started, go, dir / "git");
  auto command = run_git(dir.path(), {});
  holder.reset();
  ASSERT_FALSE(command);
  // The verb comes from run_whole and the rest from unfinished.
  EXPECT_EQ(command.error().message, "git config: output cut short");
}

// Exactly one of the two fields is set in each case, and a run ended by a signal must not count as
// a success.
TEST(RunPrepared, ReportsAnExitOrTheSignalThatEndedIt) {
  TempDir dir;
  const struct {
    std::string script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    // The shell is started directly, without run_git, so this tests the runner's report alone.
    const auto output = run_prepared({.program = "/bin/sh", .args = {"-c", c.script}, .cwd = dir.path()});
    ASSERT_TRUE(output) << c.script;
    EXPECT_EQ(output->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(output->signal, c.signal) << c.script;
    // An empty optional never equals 0, so the signal case expects success() to be false.
    EXPECT_EQ(output->success(), c.exit_code == 0) << c.script;
  }
}

// The prepared command runs under the module's one child runner: nothing it
// starts outlives its caller, even one killed outright.
TEST(RunPrepared, NothingItStartsOutlivesAKilledCaller) {
  TempDir dir;
  // One sleep gets a session of its own through setsid, so killing the command's process group
  // would miss it. The variable in the environment is inherited by everything the command starts
  // and holds this test's own directory, which is how leftovers are recognised later.
  const PreparedCommand command{.program = "/bin/sh",
                                .args = {"-c", "setsid sleep 300 & : > ready; exec sleep 300"},
                                .cwd = dir.path(),
                                .env = {{"PATH", "/usr/bin:/bin"}, {"SORV_GIT_LEFTOVER", dir.path()}}};
  // The forked copy plays the caller that gets killed, while the test process survives to look for
  // what is left.
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  // The copy leaves through _exit so that it neither runs the remaining tests nor destroys its
  // copy of dir, which the parent still uses.
  if (caller == 0) {
    (void)run_prepared(command);
    ::_exit(0);
  }
  // The answer is only kept here and asserted after the kill and the wait, so that a failure does
  // not leave the forked caller behind.
  const bool ready = platform::testing::appears(dir / "ready");
  ::kill(caller, SIGKILL);
  ::waitpid(caller, nullptr, 0);
  ASSERT_TRUE(ready) << "the command never started";
  const auto left =
      platform::testing::processes_left_with("SORV_GIT_LEFTOVER=" + dir.path(), platform::testing::kSlack);
  EXPECT_TRUE(left.empty()) << left.size() << " processes left";
  // Only matters when the check above failed: the sleeps would otherwise stay for up to 300
  // seconds.
  platform::testing::kill_all(left);
}

// Real git from here on.
class HardenedGit : public ::testing::Test {
 protected:
  // repo and marks are built from this member, so it has to be declared first.
  TempDir dir;
  std::string repo = dir / "repo";
  // Planted programs create a file here when they run; an empty directory means that none of them
  // did.
  std::string marks = dir / "marks";

  // getenv may return null, hence the empty string in its place. A skip in SetUp keeps the test
  // body from running, so the bodies can count on git being found.
  void SetUp() override {
    if (!find_executable_on_path("git", std::getenv("PATH") ? std::getenv("PATH") : ""))
      GTEST_SKIP() << "no git on PATH";
    fs::create_directories(repo);
    fs::create_directories(marks);
  }

  // Uses EXPECT because ASSERT cannot return a value from here. Only a command that could not be
  // prepared or started fails the test; the exit status is left to the caller, since several
  // commands are expected to fail.
  CommandOutput git(std::string_view where, std::vector<std::string> args) {
    auto command = run_git(where, args);
    EXPECT_TRUE(command) << command.error().message;
    if (!command) return {};
    auto output = run_prepared(*command);
    EXPECT_TRUE(output) << output.error().message;
    return output ? *output : CommandOutput{};
  }

  // Returns the shell text and runs nothing. The path is absolute, so the mark lands in the same
  // place whatever directory git starts the program in.
  std::string touch(const std::string& name) { return "touch " + marks + "/" + name; }
};

// One repository names a program of each kind in its configuration, and a series of commands that
// would use them must leave no mark.
TEST_F(HardenedGit, HostileRepositoryRunsNothingItNames) {
  ASSERT_TRUE(git(repo, {"init", "-q"}).success());
  write_file(repo + "/a.txt", "one\n");
  write_file(repo + "/b.bin", "bin\n");
  write_file(repo + "/c.eq", "eq\n");
  // The driver called "a=b" is why overrides go through the environment: its key
  // "filter.a=b.clean" splits at the dots into filter, a=b and clean, whereas "-c" would end the
  // key at the first "=".
  write_file(repo + "/.gitattributes", "*.txt filter=evil diff=evil merge=evil\n*.bin diff=ext\n*.eq filter=a=b\n");
  fs::create_directories(repo + "/hooks");
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "post-index-change"})
    write_script(repo + "/hooks/" + hook, touch(std::string("hook-") + hook) + "\n");
  // Each program marks that it ran and then does its job (a filter or
  // textconv passes its input through).
  for (const char* name :
       {"fsmonitor", "pager", "editor", "clean", "smudge", "clean-eq", "textconv", "extdiff", "merge", "credential"})
    write_script(dir / name, touch(name) + "\n[ -n \"$1\" ] && [ -f \"$1\" ] && exec cat \"$1\"\nexec cat\n");
  // The default hook directory is armed too, besides the one that hooksPath names.
  write_script(repo + "/.git/hooks/pre-commit", touch("default-hook") + "\n");
  auto program = [&](const char* name) { return dir / name; };
  // Appended, because git init has already written its own settings to this file. The user section
  // is needed here, since run_git points the global configuration at /dev/null and a commit needs
  // an identity.
  std::ofstream(repo + "/.git/config", std::ios::app)
      << "[user]\n name = t\n email = t@example.invalid\n"
      << "[core]\n hooksPath = " << repo << "/hooks\n fsmonitor = " << program("fsmonitor")
      << "\n pager = " << program("pager") << "\n editor = " << program("editor") << "\n"
      << "[filter \"evil\"]\n clean = " << program("clean") << "\n smudge = " << program("smudge")
      << "\n required = true\n"
      << "[filter \"a=b\"]\n clean = " << program("clean-eq") << "\n"
      << "[diff \"evil\"]\n textconv = " << program("textconv") << "\n"
      << "[diff \"ext\"]\n command = " << program("extdiff") << "\n"
      << "[merge \"evil\"]\n driver = " << program("merge") << "\n"
      << "[credential]\n helper = " << program("credential") << "\n";

  // The filter is marked required, so emptying its commands alone would make add fail; it succeeds
  // because the overrides also set required to false.
  EXPECT_TRUE(git(repo, {"add", "-A"}).success());
  auto commit = git(repo, {"commit", "-q", "-m", "first"});
  EXPECT_TRUE(commit.success()) << commit.err;
  // Both files change so that the diffs below have work for the textconv driver and for the
  // external one.
  write_file(repo + "/a.txt", "two\n");
  write_file(repo + "/b.bin", "bin2\n");
  EXPECT_TRUE(git(repo, {"status", "--porcelain"}).success());
  // With "diff.external=" git 2.39 stops at the first file instead of
  // running a driver; without external diffs the textconv passes text through.
  git(repo, {"diff"});
  auto diff = git(repo, {"diff", "--no-ext-diff"});
  EXPECT_NE(diff.out.find("+two"), std::string::npos) << diff.out << diff.err;
  // Asks for the external driver outright. Its command is overridden with an empty one, so git may
  // fail here, and the status is not checked.
  git(repo, {"diff", "--ext-diff", "--", "b.bin"});
  git(repo, {"log", "-p"});
  git(repo, {"show", "HEAD"});
  // Writing the file back is the step that would use the smudge filter.
  EXPECT_TRUE(git(repo, {"checkout", "--", "a.txt"}).success());
  git(repo, {"commit", "-a", "-q"});  // would need the editor
  // The repository must still be usable after the commands that were allowed to fail.
  EXPECT_TRUE(git(repo, {"rev-parse", "HEAD"}).success());

  // A single look at the end covers all the commands above.
  EXPECT_EQ(platform::list_dir(marks), std::vector<std::string>{});

  // The same repository under plain git does run them: the fixture is armed.
  write_file(repo + "/a.txt", "three\n");
  // Changed so that the add below has to pass the file through the filter named "a=b".
  write_file(repo + "/c.eq", "changed\n");
  // Runs with the test's own environment and none of the hardening options: diff calls the
  // textconv and external drivers, add the clean filters.
  std::system(("cd " + repo + " && git diff >/dev/null 2>&1; git add -A >/dev/null 2>&1").c_str());
  const auto armed = platform::list_dir(marks);
  // Only the programs these two commands are sure to use are asked for; further marks do no harm.
  for (const char* mark : {"textconv", "clean", "clean-eq", "extdiff"})
    EXPECT_NE(std::find(armed.begin(), armed.end(), mark), armed.end()) << mark;
}

// Plain git, for building a fixture before it is armed.
void plain_git(const std::string& where, const std::string& args) {
  // Git refuses to clone a submodule from a local path unless the file protocol is allowed, and
  // the identity lets it commit without any configuration. The directory is quoted but args is
  // not, so the shell splits args into words.
  const std::string line = "cd '" + where + "' && git -c protocol.file.allow=always -c user.name=t " +
                           "-c user.email=t@example.invalid " + args + " >/dev/null 2>&1";
  // A failing ASSERT leaves only this helper; the calling test carries on.
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// The drivers of a scope: named after it, set directly, in an included file
// and in a conditionally included one.
std::vector<std::string> drivers_of(const std::string& scope) { return {scope, scope + "-inc", scope + "-if"}; }

// The files of `tree` that use the drivers of `scope`.
std::vector<std::string> planted(const std::string& scope, const std::string& tree) {
  std::vector<std::string> out;
  // Gives six paths for a scope: for "top" these are x.top, x.top-inc and x.top-if, and each of
  // them again with "-ext" at the end.
  for (const std::string& name : drivers_of(scope)) {
    out.push_back(tree + "/x." + name);
    out.push_back(tree + "/x." + name + "-ext");
  }
  return out;
}

// Those files, and a .gitattributes naming their drivers: committed before
// any configuration defines the drivers.
void plant(const std::string& scope, const std::string& tree) {
  // Opened for appending because one tree can be planted for two scopes, as sub is for "sub" and
  // "wtsub".
  std::ofstream attributes(tree + "/.gitattributes", std::ios::app);
  // The "-ext" files have a diff driver of their own, so that the textconv program and the
  // external command are each tried on separate files.
  for (const std::string& name : drivers_of(scope))
    attributes << "*." << name << " filter=" << name << " diff=" << name << " merge=" << name << "\n*." << name
               << "-ext diff=" << name << "-ext\n";
  for (const std::string& path : planted(scope, tree)) write_file(path, "aaaa\n");
}

// Every program a configuration can name, under names of its own per scope.
void arm(const std::string& config, const std::string& scope, const std::string& programs) {
  auto program = [&](const std::string& name) { return programs + "/" + name; };
  auto drivers = [&](const std::string& name) {
    std::ostringstream out;
    // A filter with a process entry is driven through that in preference to clean and smudge,
    // which is why the final check of the submodule test looks for the "-process" marks.
    out << "[filter \"" << name << "\"]\n clean = " << program(name + "-clean")
        << "\n smudge = " << program(name + "-smudge") << "\n process = " << program(name + "-process") << "\n"
        << "[diff \"" << name << "\"]\n textconv = " << program(name + "-textconv") << "\n"
        << "[diff \"" << name << "-ext\"]\n command = " << program(name + "-extdiff") << "\n"
        << "[merge \"" << name << "\"]\n driver = " << program(name + "-merge") << "\n";
    return out.str();
  };
  auto setting = [&](const std::string& name) { return program(scope + "-" + name); };
  // Both files lie outside the repositories, so their drivers are found only if the listing
  // follows the includes.
  const std::string included = programs + "/" + scope + ".inc", conditional = programs + "/" + scope + ".if";
  write_file(included, drivers(scope + "-inc"));
  write_file(conditional, drivers(scope + "-if"));
  // The submodule settings ask git to go into submodules, which the fixed settings must overrule.
  // The pattern "gitdir:/" ends in a slash and so matches every repository below the root, which
  // makes the conditional include take effect in all the scopes.
  std::ofstream(config, std::ios::app) << "[core]\n fsmonitor = " << setting("fsmonitor")
                                       << "\n hooksPath = " << programs << "/hooks\n pager = " << setting("pager")
                                       << "\n editor = " << setting("editor") << "\n sshCommand = " << setting("ssh")
                                       << "\n askPass = " << setting("askpass") << "\n"
                                       << "[diff]\n external = " << setting("extdiff") << "\n submodule = diff\n"
                                       << "[submodule]\n recurse = true\n"
                                       << "[credential]\n helper = " << setting("credential") << "\n"
                                       << "[credential \"https://example.invalid\"]\n helper = "
                                       << setting("credential-url") << "\n"
                                       << drivers(scope) << "[include]\n path = " << included
                                       << "\n[includeIf \"gitdir:/\"]\n path = " << conditional << "\n";
}

// Five configurations each name programs of their own, so a mark tells which one was not
// overridden. The trees are built and committed with plain git first, and only then are the
// configurations armed.
TEST_F(HardenedGit, SubmodulesWorktreesAndIncludedFilesRunNothingTheyName) {
  // A superproject with a submodule that has one of its own, and a linked
  // worktree with a configuration of its own and the submodules checked out.
  const std::string inner = dir / "inner", sub = dir / "sub", wt = dir / "wt", programs = dir / "programs";
  for (const std::string& d : {inner, sub, programs + "/hooks"}) fs::create_directories(d);
  plain_git(inner, "init -q");
  // Planted ahead of the add, so that the attributes are committed and come along with every later
  // checkout.
  plant("inner", inner);
  plain_git(inner, "add -A");
  plain_git(inner, "commit -q -m i");
  plain_git(sub, "init -q");
  plant("sub", sub);
  // The same commit of sub is checked out under repo and under the worktree, each with its own
  // configuration, so it needs files for both scopes.
  plant("wtsub", sub);
  plain_git(sub, "submodule add -q " + inner + " inner");
  plain_git(sub, "add -A");
  plain_git(sub, "commit -q -m s");
  plain_git(repo, "init -q");
  write_file(repo + "/a.txt", "one\n");
  plant("top", repo);
  // The worktree shares the top repository's commit, so its files are planted here as well.
  plant("wt", repo);
  plain_git(repo, "submodule add -q " + sub + " sub");
  plain_git(repo, "submodule update -q --init --recursive");
  plain_git(repo, "add -A");
  plain_git(repo, "commit -q -m top");
  // Without this extension git would not read config.worktree, and the "wt" scope would be inert.
  plain_git(repo, "config extensions.worktreeConfig true");
  plain_git(repo, "worktree add -q " + wt);
  // A new worktree starts with its submodules empty. This checks them out, with repositories of
  // their own under .git/worktrees/wt/modules.
  plain_git(wt, "submodule update -q --init --recursive");

  // Each row pairs a configuration file with the tree whose files use its drivers.
  const struct {
    std::string scope, config, tree;
  } scopes[] = {
      {"top", repo + "/.git/config", repo},
      {"sub", repo + "/.git/modules/sub/config", repo + "/sub"},
      {"inner", repo + "/.git/modules/sub/modules/inner/config", repo + "/sub/inner"},
      {"wt", repo + "/.git/worktrees/wt/config.worktree", wt},
      {"wtsub", repo + "/.git/worktrees/wt/modules/sub/config", wt + "/sub"},
  };
  std::vector<std::string> names;
  for (const auto& s : scopes) {
    arm(s.config, s.scope, programs);
    // With the next loop this gives 8 + 3 * 6 = 26 names for a scope. For "top" the name
    // top-extdiff comes up twice, as diff.external and as the command of the "top-ext" driver; its
    // script is simply written again.
    for (const char* vector :
         {"fsmonitor", "pager", "editor", "ssh", "askpass", "extdiff", "credential", "credential-url"})
      names.push_back(s.scope + "-" + vector);
    for (const std::string& name : drivers_of(s.scope))
      for (const char* vector : {"clean", "smudge", "process", "textconv", "extdiff", "merge"})
        names.push_back(name + "-" + vector);
    // The same size: git must read the contents to see the change.
    for (const std::string& path : planted(s.scope, s.tree)) write_file(path, "bbbb\n");
  }
  // Each program marks that it ran and then passes its input through.
  for (const std::string& name : names)
    write_script(programs + "/" + name,
                 touch(name) + "\n[ -n \"$1\" ] && [ -f \"$1\" ] && exec cat \"$1\"\nexec cat\n");
  // The hooks are shared: every scope's hooksPath points at this one directory.
  for (const char* hook : {"pre-commit", "post-checkout", "post-index-change", "reference-transaction"})
    write_script(programs + "/hooks/" + hook, touch(std::string("hook-") + hook) + "\n");
  write_file(repo + "/a.txt", "two\n");
  const std::string patch = dir / "a.patch";
  // The patch fits a.txt as just rewritten, and apply is only asked to check it, so the file still
  // reads "two" for the later diffs.
  write_file(patch, "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-two\n+three\n");

  // What the module runs, and then what else the runner may be asked for.
  const std::vector<std::vector<std::string>> commands = {
      {"diff", "--no-color", "--no-ext-diff", "--no-textconv"},
      {"init", "-q"},
      {"apply", "--check", "--ignore-space-change", patch},
      {"status", "--porcelain"},
      {"diff"},
      {"diff", "HEAD"},
      {"log", "-p", "-1"},
      {"show", "HEAD"},
  };
  // Statuses are ignored, since not every command can succeed everywhere: the worktree's a.txt
  // still reads "one", so the patch does not fit there. What counts is that no directory leads to
  // a mark.
  for (const std::string& where : {repo, wt, repo + "/sub", wt + "/sub/inner"}) {
    for (const auto& args : commands) git(where, args);
  }
  // Run once more for its output, as an empty marks directory would also result if git had done
  // nothing.
  auto captured = git(repo, commands.front());
  EXPECT_TRUE(captured.success()) << captured.err;
  EXPECT_NE(captured.out.find("+two"), std::string::npos) << captured.out;
  // A changed submodule still shows, in the short form.
  EXPECT_NE(captured.out.find("\n+Subproject commit "), std::string::npos) << captured.out;
  // The "-dirty" suffix shows that git did look for changes inside the submodule, so the check of
  // the marks below covers that nested run too.
  EXPECT_NE(captured.out.find("-dirty\n"), std::string::npos) << captured.out;

  EXPECT_EQ(platform::list_dir(marks), std::vector<std::string>{});

  // Plain git does run them, in the submodules and the worktree too: the
  // fixture is armed.
  std::system(("cd " + repo + " && git diff >/dev/null 2>&1; git diff --no-ext-diff >/dev/null 2>&1; cd " + wt +
               " && git diff --no-ext-diff >/dev/null 2>&1")
                  .c_str());
  const auto armed = platform::list_dir(marks);
  // All fifteen filters, three for each of five scopes, must have been started by plain git.
  // Leaving the mark is the first thing a script does, so it need not be able to speak the filter
  // protocol.
  for (const auto& s : scopes) {
    for (const std::string& name : drivers_of(s.scope))
      EXPECT_NE(std::find(armed.begin(), armed.end(), name + "-process"), armed.end()) << name;
  }
}

// A listing that did not run to its exit says nothing about the drivers it
// would have shown: the command fails, and git does not run without the
// overrides. Real git, behind a stand-in that ends one listing its way, at
// the top or in a submodule, in both ways a run is set apart.
TEST_F(HardenedGit, AListingThatDidNotExitFailsTheCommand) {
  // Looked up while PATH is still the original; later it leads to the script instead. SetUp has
  // already skipped the test if there is no git.
  const std::string real_git = *find_executable_on_path("git", std::getenv("PATH"));
  const std::string sub = dir / "sub", bin = dir / "bin";
  for (const std::string& d : {sub, bin}) fs::create_directories(d);
  plain_git(sub, "init -q");
  write_file(sub + "/s.txt", "aaaa\n");
  // The attribute is committed while no configuration defines the filter yet, so plain git can
  // build the fixture without running it.
  write_file(sub + "/.gitattributes", "*.txt filter=inner\n");
  plain_git(sub, "add -A");
  plain_git(sub, "commit -q -m s");
  plain_git(repo, "init -q");
  write_file(repo + "/a.txt", "aaaa\n");
  write_file(repo + "/.gitattributes", "*.txt filter=evil\n");
  plain_git(repo, "submodule add -q " + sub + " sub");
  plain_git(repo, "add -A");
  plain_git(repo, "commit -q -m top");
  // The same size: git must read the contents, through the clean filter.
  write_file(repo + "/a.txt", "bbbb\n");
  // The submodule's file changes too, so that a diff at the top has a reason to run its filter.
  write_file(repo + "/sub/s.txt", "bbbb\n");
  for (const char* name : {"clean", "clean-inner"}) write_script(dir / name, touch(name) + "\nexec cat\n");
  // Named apart: the overrides of the top's drivers reach the git that runs
  // in the submodule as well.
  std::ofstream(repo + "/.git/config", std::ios::app) << "[filter \"evil\"]\n clean = " << dir / "clean" << "\n";
  std::ofstream(repo + "/.git/modules/sub/config", std::ios::app)
      << "[filter \"inner\"]\n clean = " << dir / "clean-inner" << "\n";

  // Each row names the listing to spoil, the directory it runs in, how the script then ends and
  // the error expected. Killing $PPID takes away the process that started the script, which is
  // reported as a lost run; killing $$ ends the script itself with signal 9.
  const struct {
    std::string verb, where, ending, error;
  } cases[] = {
      {"config", repo, "kill -TERM $PPID; sleep 1; exit 0", "git config: run lost"},
      {"config", repo, "kill -KILL $$", "git config: killed by signal 9"},
      {"ls-files", repo, "kill -TERM $PPID; sleep 1; exit 0", "git ls-files: run lost"},
      {"ls-files", repo, "kill -KILL $$", "git ls-files: killed by signal 9"},
      {"config", repo + "/sub", "kill -TERM $PPID; sleep 1; exit 0", "git config: run lost"},
      {"config", repo + "/sub", "kill -KILL $$", "git config: killed by signal 9"},
  };
  // The script's directory comes first, so it is taken for git, and the system directories supply
  // the tools it calls.
  const std::string path = bin + ":/usr/bin:/bin";
  const ScopedEnv on_path("PATH", path.c_str());
  for (const bool without : platform::testing::kBothWays) {
    const ScopedEnv scoped = platform::testing::without_namespaces_if(without);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error + " in " + c.where + (without ? " without namespaces" : ""));
      // The loop takes the first argument that is exactly "config" or "ls-files", and pwd -P is
      // compared with the canonical path so that a link in the temporary path does not matter. On
      // a match the real git prints its whole listing before the bad ending, so only the ending
      // sets it apart; every other call goes straight to the real git. For the rows in sub the
      // listings at the top therefore pass.
      write_script(bin + "/git",
                   "verb=\nfor a; do case \"$a\" in config|ls-files) verb=$a; break;; esac; done\n"
                   "if [ \"$verb\" = " +
                       c.verb + " ] && [ \"$(pwd -P)\" = '" + fs::canonical(c.where).native() + "' ]; then\n  '" +
                       real_git + "' \"$@\"\n  " + c.ending + "\nfi\nexec '" + real_git + "' \"$@\"\n");
      const std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff", "--no-textconv"};
      auto command = run_git(repo, args);
      // Getting a command is already the failure. It is run all the same, so that the marks show
      // whether a filter got through.
      if (command) {
        ADD_FAILURE() << "git runs without the overrides";
        (void)run_prepared(*command);
      } else {
        EXPECT_EQ(command.error().message, c.error);
      }
      EXPECT_EQ(platform::list_dir(marks), std::vector<std::string>{});
      // Emptied for the next case, which would otherwise be blamed for the marks of this one.
      fs::remove_all(marks);
      fs::create_directories(marks);
    }
  }

  // Untouched, the stand-in lets the command through, and the fixture is
  // armed: plain git runs the filter.
  write_script(bin + "/git", "exec '" + real_git + "' \"$@\"\n");
  auto diff = git(repo, {"diff", "--no-color", "--no-ext-diff", "--no-textconv"});
  EXPECT_TRUE(diff.success()) << diff.err;
  // The change shows up although the clean filter was switched off, so the override does not hide
  // content.
  EXPECT_NE(diff.out.find("+bbbb"), std::string::npos) << diff.out;
  EXPECT_EQ(platform::list_dir(marks), std::vector<std::string>{});
  std::system(("cd " + repo + " && '" + real_git + "' diff >/dev/null 2>&1").c_str());
  // The second mark shows that plain git also ran the filter set in the submodule's own
  // configuration.
  EXPECT_EQ(platform::list_dir(marks), (std::vector<std::string>{"clean", "clean-inner"}));
}

TEST_F(HardenedGit, DoesNotClimbOutOfTheWorkspace) {
  ASSERT_TRUE(git(repo, {"init", "-q"}).success());
  // This directory has no repository of its own; the nearest one is its parent.
  const std::string inner = repo + "/workspace";
  fs::create_directories(inner);
  // The ceiling for this directory is repo itself, and git does not step up into a ceiling, so it
  // never sees repo/.git. The message can be compared as text because LC_ALL is C.
  auto top = git(inner, {"rev-parse", "--show-toplevel"});
  EXPECT_FALSE(top.success());
  EXPECT_NE(top.err.find("not a git repository"), std::string::npos) << top.err;
  // Started in repo, git looks there first and the ceiling lies one level higher, so the
  // repository is found.
  EXPECT_TRUE(git(repo, {"rev-parse", "--show-toplevel"}).success());
}

// Cut at the NUL, the directory would be the repository itself.
TEST_F(HardenedGit, ADirectoryHoldingANulIsNotCutShort) {
  using namespace std::string_literals;
  ASSERT_TRUE(git(repo, {"init", "-q"}).success());
  const std::vector<std::string> args = {"rev-parse", "--show-toplevel"};
  // The "s" suffix keeps the NUL and what follows it in the string; as a plain literal it would
  // end at the NUL and name repo.
  auto command = run_git(repo + "\0/elsewhere"s, args);
  ASSERT_FALSE(command);
  // The configuration listing is the first run in this directory, so the refusal comes out of
  // run_git already. run_prepared hands on an InvalidInput error with its own text.
  EXPECT_TRUE(command.error().is(platform::ErrorKind::InvalidInput)) << command.error().message;
}

TEST_F(HardenedGit, AMissingDirectoryIsAnError) {
  // Finding no real path for the ceiling is not an error in itself; the failure comes from the
  // listing, which has to start in the directory.
  auto command = run_git(dir / "absent", {});
  ASSERT_FALSE(command);
  EXPECT_TRUE(command.error().is(platform::ErrorKind::NotFound)) << command.error().message;
}

// A machine out of processes or threads: git is not started, and each way
// in fails as a start does, saying what could not be started; no exception
// leaves them.
TEST_F(HardenedGit, AGitTheSystemGivesNoThreadIsAStartFailure) {
  const std::vector<std::string> args = {"status"};
  // Prepared while threads can still be had, so that run_prepared has a command to fail with. An
  // ls-files that fails in "/" for want of a repository counts as no submodules, not as an error.
  const auto prepared = run_git("/", args);
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The start of the text is added by run_prepared and the rest is the child runner's own.
  const std::string want = "could not start " + prepared->program +
                           ": could not start a thread to read its output: " + platform::errno_text(EAGAIN);
  // Each call's error; nothing where it went.
  const auto error_of = [](const auto& result) { return result ? std::nullopt : std::optional(result.error()); };
  // All three ways expect the same text because each start goes through run_prepared; run_git and
  // read_git already fail at the configuration listing.
  const struct {
    std::string_view label;
    std::function<std::optional<platform::SysError>()> call;
  } cases[] = {
      {"run_git", [&] { return error_of(run_git("/", args)); }},
      {"read_git", [&] { return error_of(read_git("/", args)); }},
      {"run_prepared", [&] { return error_of(run_prepared(*prepared)); }},
  };
  for (const auto& c : cases) {
    // The callback describes what went wrong as text, and an empty text means that the error was
    // the one wanted.
    const platform::testing::Starved starved = platform::testing::check_starved([&]() -> std::string {
      const auto error = c.call();
      if (!error) return "ran";
      // The code is compared as well as the message, so the system's error number must survive the
      // added text.
      if (error->message != want || error->code != EAGAIN)
        return error->message + " (" + std::to_string(error->code) + ")";
      return "";
    });
    // Where the shortage cannot be brought about the test is skipped, as its result would say
    // nothing.
    if (!starved.cannot.empty()) GTEST_SKIP() << starved.cannot;
    EXPECT_EQ(starved.found, "") << c.label;
  }
}

}  // namespace
}  // namespace sorv::core
