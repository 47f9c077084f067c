/*
 * Checks the empty-diff test on fixed strings, and the capture against real git repositories made
 * in a temporary directory. The fixture makes a fresh repository for each test, and its helpers
 * run git through the same runner as the capture. Tests commit a first state, change the files
 * without staging them, and then look at the captured text or warning. The later tests put the
 * capture in bad surroundings: a repository whose configuration names programs to run, an output
 * held open by another process, and a system that gives no more threads.
 */
#include "coder/diff.hpp"

#include "core/git.hpp"
#include "platform/child_process.hpp"
#include "platform/file_util.hpp"
#include "platform/other_user.hpp"
#include "platform/process_probe.hpp"
#include "platform/scoped_env.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace sorv::coder {
namespace {

namespace fs = std::filesystem;
using platform::TempDir;
using platform::write_file;

// Several cases are white space outside ASCII: U+3000 takes three bytes in UTF-8 and U+0085 two,
// so a check byte by byte for blanks would get them wrong.
TEST(IsEmptyDiff, WhiteSpaceOnly) {
  const struct {
    std::string diff;
    bool empty;
  } cases[] = {
      {"", true},
      {"\n", true},
      {"  \t\u3000 ", true},
      {"\u0085\u00a0\u2028\u205f", true},
      {"a", false},
      {"\n\n--- a\n+++ b\n", false},
      {"\u200b", false},  // zero width space is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(is_empty_diff(c.diff), c.empty) << c.diff;
}

class CaptureDiff : public ::testing::Test {
 protected:
  // Must stay declared before the two paths, which are built from it as members are initialised in
  // order.
  TempDir dir;
  std::string repo = dir / "repo";
  std::string marks = dir / "marks";

  void SetUp() override {
    // A skip in SetUp also skips the test body, so the tests may take git as present.
    if (!core::find_executable_on_path("git", std::getenv("PATH") ? std::getenv("PATH") : ""))
      GTEST_SKIP() << "no git on PATH";
    fs::create_directories(repo);
    fs::create_directories(marks);
    git({"init", "-q"});
    // Commits need a name and an email, and the machine may have neither set. Appending keeps what
    // init wrote.
    std::ofstream(repo + "/.git/config", std::ios::app) << "[user]\n name = t\n email = t@example.invalid\n";
  }

  // A failed ASSERT returns from this helper only. The failure is recorded, but the calling test
  // runs on.
  void git(std::vector<std::string> args) {
    auto command = core::run_git(repo, args);
    ASSERT_TRUE(command);
    auto output = core::run_prepared(*command);
    ASSERT_TRUE(output && output->success()) << (output ? output->err : output.error().message);
  }

  void commit_all() {
    git({"add", "-A"});
    git({"commit", "-q", "-m", "c"});
  }
};

TEST_F(CaptureDiff, CleanChangedAndUntracked) {
  write_file(repo + "/a.txt", "one\n");
  write_file(repo + "/latin.txt", "plain\n");
  commit_all();
  const CapturedDiff clean = capture_diff(repo);
  EXPECT_EQ(clean.text, "");
  EXPECT_FALSE(clean.warning);

  write_file(repo + "/a.txt", "two\n");
  // The byte E9 followed by a newline is not valid UTF-8, so it has to come out as U+FFFD. With no
  // NUL byte in the file, git still prints it as text.
  write_file(repo + "/latin.txt", "caf\xe9\n");
  write_file(repo + "/new.txt", "never added\n");
  const CapturedDiff changed = capture_diff(repo);
  EXPECT_FALSE(changed.warning);
  EXPECT_NE(changed.text.find("-one\n+two\n"), std::string::npos) << changed.text;
  EXPECT_NE(changed.text.find("+caf\uFFFD\n"), std::string::npos) << changed.text;
  // Plain git diff compares the working tree with the index, so a file that was never added does
  // not show.
  EXPECT_EQ(changed.text.find("new.txt"), std::string::npos);
  EXPECT_TRUE(changed.text.starts_with("diff --git a/a.txt b/a.txt\n")) << changed.text;
}

TEST_F(CaptureDiff, FailuresGiveEmptyTextAndOneWarning) {
  TempDir plain;
  const CapturedDiff outside = capture_diff(plain.path());
  EXPECT_EQ(outside.text, "");
  ASSERT_TRUE(outside.warning);
  EXPECT_EQ(outside.warning->message, "git diff returned non-zero status");
  EXPECT_EQ(outside.warning->field, "stderr");
  EXPECT_NE(outside.warning->value.find("Not a git repository"), std::string::npos) << outside.warning->value;

  // Here git cannot even be started in the directory, so the warning carries the runner's error
  // instead of git's stderr.
  const CapturedDiff missing = capture_diff(dir / "absent");
  EXPECT_EQ(missing.text, "");
  ASSERT_TRUE(missing.warning);
  EXPECT_EQ(missing.warning->message, "could not invoke git diff");
  EXPECT_EQ(missing.warning->field, "error");
  EXPECT_FALSE(missing.warning->value.empty());
}

TEST_F(CaptureDiff, HostileRepositoryRunsNothingItNames) {
  write_file(repo + "/a.txt", "one\n");
  write_file(repo + "/b.bin", "bin\n");
  // The attributes only give names to the drivers. They have no commands until the config is
  // extended after the commit, so the commit cannot leave marks itself.
  write_file(repo + "/.gitattributes", "*.txt filter=evil diff=evil\n*.bin diff=ext\n");
  commit_all();
  for (const char* name : {"fsmonitor", "pager", "clean", "smudge", "textconv", "extdiff"}) {
    const std::string script = dir / name;
    // Each script leaves a mark under its own name, then passes on its file argument or its
    // standard input as a working filter would. A failed check thus lists which programs ran.
    write_file(script, "#!/bin/sh\ntouch " + marks + "/" + name +
                           "\n[ -n \"$1\" ] && [ -f \"$1\" ] && exec cat \"$1\"\nexec cat\n");
    ::chmod(script.c_str(), 0755);
  }
  std::ofstream(repo + "/.git/config", std::ios::app)
      << "[core]\n fsmonitor = " << (dir / "fsmonitor") << "\n pager = " << (dir / "pager") << "\n"
      << "[diff]\n external = " << (dir / "extdiff") << "\n"
      << "[filter \"evil\"]\n clean = " << (dir / "clean") << "\n smudge = " << (dir / "smudge") << "\n"
      << "[diff \"evil\"]\n textconv = " << (dir / "textconv") << "\n"
      << "[diff \"ext\"]\n command = " << (dir / "extdiff") << "\n";
  write_file(repo + "/a.txt", "two\n");
  write_file(repo + "/b.bin", "bin2\n");
  const CapturedDiff diff = capture_diff(repo);
  // The message after << is evaluated only when the check fails, that is, when there is a warning
  // to read.
  EXPECT_FALSE(diff.warning) << diff.warning->value;
  EXPECT_NE(diff.text.find("+two"), std::string::npos) << diff.text;
  // The file holds no NUL byte, so git's own diff shows it as text despite its name; the external
  // command is not needed for this line.
  EXPECT_NE(diff.text.find("+bin2"), std::string::npos) << diff.text;
  EXPECT_EQ(platform::list_dir(marks), std::vector<std::string>{});
}

// A diff whose end was never read (something beyond git's run held its output
// open) is a failed capture, never the whole diff. Here git is a stand-in that
// waits while a copy of this process takes hold of its output.
TEST_F(CaptureDiff, ADiffCutShortIsAFailure) {
  const std::string bin = dir / "bin", started = dir / "started", go = dir / "go";
  fs::create_directories(bin);
  // The script acts only on an argument equal to diff: it creates the started file, waits for the
  // go file and prints one header line. It then exits with status 0, so the failure can only come
  // from the output being cut short.
  write_file(bin + "/git", "#!/bin/sh\nfor a; do [ \"$a\" = diff ] || continue\n: > " + started + "\nuntil [ -e " + go +
                               " ]; do sleep 0.01; done\nprintf 'diff --git a/a.txt b/a.txt\\n'\ndone\n");
  ::chmod((bin + "/git").c_str(), 0755);
  const char* path = std::getenv("PATH");
  // Set only now, so that SetUp has already built the repository with the real git.
  const platform::ScopedEnv on_path("PATH", (bin + ":" + (path ? path : "")).c_str());
  // Has to exist before the capture starts and last until it returns, or nothing would hold the
  // output open while it is read.
  std::optional<platform::testing::OutputHolder> holder(std::in_place, started, go, bin + "/git");
  const CapturedDiff cut = capture_diff(repo);
  holder.reset();
  EXPECT_EQ(cut.text, "");
  ASSERT_TRUE(cut.warning);
  EXPECT_EQ(cut.warning->message, "git diff returned non-zero status");
  EXPECT_EQ(cut.warning->field, "stderr");
  // The capture passes on stderr without adding to it, so the marker must already be in the text
  // the runner gave back.
  EXPECT_TRUE(cut.warning->value.ends_with(platform::kOutputCutShortMarker)) << cut.warning->value;
}

// A machine out of processes or threads: the capture gives no text and says
// what could not be started, as for any git it could not start; no exception
// leaves it.
TEST_F(CaptureDiff, AGitTheSystemGivesNoThreadIsNotInvoked) {
  const std::string git = *core::find_executable_on_path("git", std::getenv("PATH"));
  // The callback reports by its return value: an empty string when all is as expected, otherwise a
  // description of what came instead.
  const platform::testing::Starved starved = platform::testing::check_starved([&]() -> std::string {
    const CapturedDiff captured = capture_diff(repo);
    if (!captured.warning) return "no warning, text: " + captured.text;
    const DiffWarning& w = *captured.warning;
    const std::string want =
        "could not start " + git + ": could not start a thread to read its output: " + platform::errno_text(EAGAIN);
    if (!captured.text.empty() || w.message != kCouldNotInvoke || w.field != "error" || w.value != want)
      return std::string(w.message) + " " + std::string(w.field) + "=" + w.value + ", text: " + captured.text;
    return "";
  });
  // Where the shortage cannot be brought about, the test is skipped, as the result would then say
  // nothing about the capture.
  if (!starved.cannot.empty()) GTEST_SKIP() << starved.cannot;
  EXPECT_EQ(starved.found, "");
}

}  // namespace
}  // namespace sorv::coder
