/*
 * Checks the patch applier from the numbers in a hunk header up to whole diffs applied on disk,
 * comparing exact texts and exact error messages. The parsing and placing tests pass strings
 * through parse_unified_diff and patch_text and touch no file. The ApplyUnifiedDiff tests work in
 * temporary directories and read back contents, modes and directory listings, so a leftover file
 * fails a test just as wrong text does. Failures there come from a FaultEnv, a child's file size
 * limit, unsuitable targets or a SIGKILL, and the checks then look for a tree that is unchanged or
 * can still be patched.
 */
#include "tools/patch.hpp"

#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"
#include "tools/applier.hpp"
#include "tools/workspace.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace sorv::tools {
namespace {

using platform::call_beside_fifo;
using platform::list_dir;
using platform::mode_of;
using platform::read_file;
using platform::TempDir;
using platform::write_file;
using platform::write_sparse;
namespace fs = std::filesystem;

// Works on a std::expected of any value type. A success gives "<ok>", because calling error() on
// one that holds a value is undefined; an unexpected success thus shows up as a plain string
// mismatch.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message; }

// "l1\n" .. "l{n}\n"
std::string numbered(int n) {
  // No line is added for n of 0 or less, so the result is then the empty string.
  std::string out;
  for (int i = 1; i <= n; ++i) out += "l" + std::to_string(i) + "\n";
  return out;
}

// Only one leading "+" is dropped from each number: "+4,+2" parses, while the second "+" of "++1"
// counts as an invalid digit. A comma promises a count, so "1," fails on the empty string after
// it, whereas "12" alone takes the default count of 1. The largest accepted value is
// 18446744073709551615, the top of a 64-bit unsigned integer; one more gives the overflow error.
TEST(ParseHunkRange, NumbersAndTheirErrors) {
  struct Case {
    const char* text;
    std::uint64_t start, count;
    // Null means the text must parse; start and count are compared only then.
    const char* error;
  } cases[] = {
      {"12", 12, 1, nullptr},
      {"3,0", 3, 0, nullptr},
      {"+4,+2", 4, 2, nullptr},
      {"18446744073709551615", 18446744073709551615u, 1, nullptr},
      {"", 0, 0, "cannot parse integer from empty string"},
      {"+", 0, 0, "cannot parse integer from empty string"},
      {"1,", 0, 0, "cannot parse integer from empty string"},
      {"a", 0, 0, "invalid digit found in string"},
      {"1,-2", 0, 0, "invalid digit found in string"},
      {"++1", 0, 0, "invalid digit found in string"},
      {"18446744073709551616", 0, 0, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto got = parse_hunk_range(c.text);
    if (c.error) {
      EXPECT_EQ(error_of(got), c.error) << c.text;
    } else {
      // ASSERT rather than EXPECT, since the next lines dereference the result.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->start, c.start) << c.text;
      EXPECT_EQ(got->count, c.count) << c.text;
    }
  }
}

TEST(ParseUnifiedDiff, ErrorTexts) {
  struct Case {
    const char* diff;
    const char* error;
  } cases[] = {
      {"", "no file patches found in diff"},
      {"just prose\n+++ b/x\n", "no file patches found in diff"},
      {"intro\n--- a/x\nnot plus\n", "expected +++ header after --- at line 2"},
      {"--- a/x\n", "expected +++ header after --- at line 1"},
      {"--- a/x\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n", "cannot determine target path from: +++ /dev/null"},
      {"--- a/x\n+++ b/\n@@ -1 +1 @@\n", "cannot determine target path from: +++ b/"},
      {"--- a/x\n+++ b/x\n context\n", "file patch for 'x' has no hunks"},
      {"--- a/x\n+++ b/x\n", "file patch for 'x' has no hunks"},
      {"--- a/x\n+++ b/x\n@@ -1 @@\n", "malformed hunk header: @@ -1 @@"},
      {"--- a/x\n+++ b/x\n@@ -1 +1 +1 @@\n", "malformed hunk header: @@ -1 +1 +1 @@"},
      {"--- a/x\n+++ b/x\n@@ -a +1 @@\n", "invalid digit found in string"},
      {"--- a/x\n+++ b/x\n@@ -1 +1,x @@\n", "invalid digit found in string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_unified_diff(c.diff)), c.error) << c.diff;
}

// The first hunk's header announces 3 old lines, but its body holds 4 (keep, old, an empty one and
// bare), and it still parses: the body's end is found from the lines themselves, not from the
// counts.
TEST(ParseUnifiedDiff, HeadersNamesAndBodyLines) {
  // What the pieces test: the tab and time stamp after a name are cut off, as is the "\r" after
  // "two", which also has no "b/" to strip. An empty line and the unprefixed "bare" are read as
  // context, and the backslash line is dropped. "--- sql comment" has no "+++ " line after it, so
  // it stays in the body as the removal of "-- sql comment" instead of opening a new file.
  const char* diff =
      "diff --git a/one b/one\n"
      "index 83db48f..bf269f4 100755\n"
      "--- a/one\t2024-05-01 10:00:00.000000000 +0200\n"
      "+++ b/one\t2024-05-01 10:00:01.000000000 +0200\n"
      "@@ -2,3 +2,3 @@ fn section()\n"
      " keep\n"
      "-old\n"
      "+new\n"
      "\n"
      "bare\n"
      "\\ No newline at end of file\n"
      "diff --git a/two b/two\n"
      "old mode 100644\n"
      "new mode 100755\n"
      "index 1111111..2222222\n"
      "--- a/two\n"
      "+++ two\r\n"
      "@@ -0,0 +1 @@\n"
      "+first\n"
      "--- sql comment\n"
      "@@ -9 +9 @@\n"
      "-x\n";
  auto got = parse_unified_diff(diff);
  ASSERT_TRUE(got) << got.error().message;
  using K = LineKind;
  // Of each hunk header only the old start survives, here 2, 0 and 9; the section text "fn
  // section()" is gone too.
  const std::vector<FilePatch> want = {
      {"one",
       {{2, {{K::Context, "keep"}, {K::Remove, "old"}, {K::Add, "new"}, {K::Context, ""}, {K::Context, "bare"}}}}},
      {"two", {{0, {{K::Add, "first"}, {K::Remove, "-- sql comment"}}}, {9, {{K::Remove, "x"}}}}},
  };
  EXPECT_EQ(*got, want);
}

struct TextCase {
  const char* name;
  // nullopt stands for a missing file and "" for one that exists but is empty; patch_text is
  // handed the difference.
  std::optional<std::string> original;
  std::string diff;
  std::string want;  // the new text, or the error
  // Chooses what `want` is compared with: the patched text when true, the error message when
  // false.
  bool ok;
};

// Runs each case through both parsing and placing. A diff that fails to parse stops the run at
// once, so an expected error in a case must come from patch_text.
void run_text_cases(std::span<const TextCase> cases) {
  for (const auto& c : cases) {
    auto patches = parse_unified_diff(c.diff);
    ASSERT_TRUE(patches) << c.name << ": " << patches.error().message;
    // patch_text takes the hunks of one file, so a case whose diff names several would silently
    // test only the first.
    ASSERT_EQ(patches->size(), 1u) << c.name;
    std::optional<std::string_view> original;
    // The view points into the case's own string, which outlives the call below.
    if (c.original) original = *c.original;
    auto got = patch_text(original, patches->front().hunks);
    // Has to stop the run on a mismatch: the next line reads either the value or the error,
    // according to c.ok, and the wrong one would be undefined behaviour.
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << error_of(got);
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want) << c.name;
  }
}

// `header` comes without its newline and `body` with its own. The body may hold further "@@"
// lines, which is how a case gets several hunks in one file patch.
std::string hunk(const std::string& header, const std::string& body) {
  return "--- a/f\n+++ b/f\n" + header + "\n" + body;
}

// Replaces line `n` (1-based) of numbered(total) with `text`.
std::string with_line(int total, int n, const std::string& text) {
  std::string out;
  for (int i = 1; i <= total; ++i) out += (i == n ? text : "l" + std::to_string(i)) + "\n";
  return out;
}

// The distance is measured from the header's old start to the block's first line. The block
// starting at l39 is 29 lines below a hint of 10 and 31 above a hint of 70, both within
// kLocateWindow (64). The block at l79 is 69 lines from its hint of 10 and is refused, although it
// matches the file exactly.
TEST(PatchText, PlacesHunksAwayFromTheirHints) {
  // The message quotes the hunk's first context or removed line, here the context line l39, and
  // not the line that failed to match.
  const std::string mismatch =
      "context mismatch: hunk near line 10 does not match the file (no location found within 64 lines even "
      "with whitespace tolerance); first expected context/remove line was 'l39'";
  const TextCase cases[] = {
      {"exact at the hint", numbered(5), hunk("@@ -2,3 +2,3 @@", " l2\n-l3\n+three\n l4\n"), with_line(5, 3, "three"),
       true},
      {"thirty lines below the hint", numbered(100), hunk("@@ -10,3 +10,3 @@", " l39\n-l40\n+forty\n l41\n"),
       with_line(100, 40, "forty"), true},
      {"thirty lines above the hint", numbered(100), hunk("@@ -70,3 +70,3 @@", " l39\n-l40\n+forty\n l41\n"),
       with_line(100, 40, "forty"), true},
      {"far beyond the window", numbered(120), hunk("@@ -10,3 +10,3 @@", " l79\n-l80\n+eighty\n l81\n"),
       "context mismatch: hunk near line 10 does not match the file (no location found within 64 lines even "
       "with whitespace tolerance); first expected context/remove line was 'l79'",
       false},
      {"beyond the file", numbered(3), hunk("@@ -10,2 +10,2 @@", " l39\n-l40\n+x\n"), mismatch, false},
  };
  run_text_cases(cases);
}

TEST(PatchText, TiesWhitespaceAndAmbiguity) {
  // "x" at lines 7 and 13; the hint is line 10 (index 9): +3 wins over -3.
  std::string twice = numbered(20);
  twice = with_line(20, 7, "x");
  twice = twice.replace(twice.find("l13\n"), 4, "x\n");
  std::string tie_want = twice;
  tie_want = tie_want.replace(tie_want.rfind("x\n"), 2, "y\n");
  // A block that differs from the file only in trailing or surrounding blanks.
  const std::string padded = "a\nkeep  \n  mid\nz\n";
  const TextCase cases[] = {
      {"equal distance prefers the later", twice, hunk("@@ -10 +10 @@", "-x\n+y\n"), tie_want, true},
      {"trailing blanks, unique", padded, hunk("@@ -2,2 +2,2 @@", " keep\n-  mid\n+changed\n"),
       "a\nkeep  \nchanged\nz\n", true},
      {"surrounding blanks, unique", padded, hunk("@@ -2,2 +2,2 @@", " keep\n-mid\t\n+changed\n"),
       "a\nkeep  \nchanged\nz\n", true},
      {"unicode blanks are white space", "a\n\u3000b\u00a0\n", hunk("@@ -2 +2 @@", "-b\n+c\n"), "a\nc\n", true},
      {"blank-tolerant block occurs twice", "k \nv\nk\t\nv\n", hunk("@@ -1,2 +1,2 @@", " k\n-v\n+w\n"),
       "context mismatch: hunk near line 1 does not match the file (no location found within 64 lines even with "
       "whitespace tolerance); first expected context/remove line was 'k'",
       false},
      {"overlapping hunks", numbered(10),
       hunk("@@ -5,2 +5,2 @@", " l5\n-l6\n+six\n@@ -2,2 +2,2 @@\n l2\n-l3\n+three\n"),
       "context mismatch: hunk near line 2 resolves to line 2 which overlaps an already-applied hunk", false},
  };
  run_text_cases(cases);
}

// An old count of 0 makes the start mean "after this line": 5 inserts between l5 and l6, 0 inserts
// at the top, and 99 in a ten-line file is cut back to its end. Whether the result ends in a
// newline follows the original and not the backslash marker, so "a\nb" gives "a\nc" with or
// without it. Deleting both lines of "a\nb\n" leaves a single "\n" for the same reason.
TEST(PatchText, InsertionsNewFilesAndLineEnds) {
  const TextCase cases[] = {
      {"insert after line 5", numbered(10), hunk("@@ -5,0 +6 @@", "+x\n"), with_line(10, 5, "l5\nx"), true},
      {"insert past the end appends", numbered(10), hunk("@@ -99,0 +100 @@", "+x\n"), numbered(10) + "x\n", true},
      {"insert at the top", numbered(2), hunk("@@ -0,0 +1 @@", "+x\n"), "x\n" + numbered(2), true},
      {"new file", std::nullopt, hunk("@@ -0,0 +1,2 @@", "+one\n+two\n"), "one\ntwo\n", true},
      {"empty file gets a final newline", "", hunk("@@ -0,0 +1 @@", "+x\n"), "x\n", true},
      {"no final newline stays so", "a\nb", hunk("@@ -1,2 +1,2 @@", " a\n-b\n+c\n\\ No newline at end of file\n"),
       "a\nc", true},
      {"no final newline without the marker", "a\nb", hunk("@@ -1,2 +1,2 @@", " a\n-b\n+c\n"), "a\nc", true},
      {"crlf becomes lf", "a\r\nb\r\n", hunk("@@ -1,2 +1,2 @@", " a\n-b\n+c\n"), "a\nc\n", true},
      {"delete everything", "a\nb\n", hunk("@@ -1,2 +0,0 @@", "-a\n-b\n"), "\n", true},
      {"context keeps the file's own line", "a  \nb\n", hunk("@@ -1,2 +1,2 @@", " a\n-b\n+c\n"), "a  \nc\n", true},
      {"section heading after the marker", numbered(3), hunk("@@ -2 +2 @@ int main(void) @@ x", "-l2\n+two\n"),
       with_line(3, 2, "two"), true},
      {"removing a line that starts with two dashes", "x\n-- note\ny\n", hunk("@@ -1,3 +1,2 @@", " x\n--- note\n y\n"),
       "x\ny\n", true},
  };
  run_text_cases(cases);
}

TEST(ApplyUnifiedDiff, NewFilesSeveralFilesAndAllOrNothing) {
  TempDir dir;
  const std::string root = dir / "ws";
  // The root does not exist yet; the call makes it, along with the src directory the new file
  // needs.
  ASSERT_TRUE(apply_unified_diff(root, "--- /dev/null\n+++ b/src/new.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n"));
  EXPECT_EQ(read_file(root + "/src/new.txt"), "a\nb\n");

  write_file(root + "/one", "1\n2\n");
  write_file(root + "/two", "x\ny\n");
  // The last patch expects "nope" where the file has "x", so the failure comes while new texts are
  // computed. By then the first patch fits and the second names a new directory, and neither may
  // have left a trace.
  const std::string second_fails =
      "--- a/one\n+++ b/one\n@@ -1,2 +1,2 @@\n 1\n-2\n+two\n"
      "--- a/created/three\n+++ b/created/three\n@@ -0,0 +1 @@\n+3\n"
      "--- a/two\n+++ b/two\n@@ -1 +1 @@\n-nope\n+z\n";
  EXPECT_TRUE(error_of(apply_unified_diff(root, second_fails)).starts_with("context mismatch: hunk near line 1"));
  EXPECT_EQ(read_file(root + "/one"), "1\n2\n");
  EXPECT_FALSE(fs::exists(root + "/created"));

  // The same file twice: the second patch applies to the first one's result.
  const std::string twice =
      "--- a/one\n+++ b/one\n@@ -1,2 +1,2 @@\n 1\n-2\n+two\n"
      "--- a/two\n+++ b/two\n@@ -1 +1 @@\n-x\n+X\n"
      "--- a/one\n+++ b/./one\n@@ -1,2 +1,3 @@\n 1\n two\n+three\n";
  // The third patch spells its target "./one", which must still count as the same file as "one".
  // Its context line "two" exists only in the first patch's result, so applying it to the text on
  // disk would fail.
  ASSERT_TRUE(apply_unified_diff(root, twice));
  EXPECT_EQ(read_file(root + "/one"), "1\ntwo\nthree\n");
  EXPECT_EQ(read_file(root + "/two"), "X\ny\n");
  // An exact listing, so a temporary file left beside the targets would fail here.
  EXPECT_EQ(list_dir(root), (std::vector<std::string>{"one", "src", "two"}));

  // A later file that cannot be written undoes the earlier ones.
  fs::create_directories(root + "/adir");
  const std::string onto_directory =
      "--- a/one\n+++ b/one\n@@ -1 +1 @@\n-1\n+uno\n"
      "--- a/adir\n+++ b/adir\n@@ -0,0 +1 @@\n+x\n";
  EXPECT_EQ(error_of(apply_unified_diff(root, onto_directory)), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(root + "/one"), "1\ntwo\nthree\n");

  // A write that fails only when its temporary file is written (the file
  // size limit of a child process is below it): the files staged before it
  // are dropped, the directory made for a new one is removed again, and the
  // error names the file.
  const std::string late_failure =
      "--- a/one\n+++ b/one\n@@ -1 +1 @@\n-1\n+uno\n"
      "--- /dev/null\n+++ b/fresh/dir/new.txt\n@@ -0,0 +1 @@\n+n\n"
      "--- /dev/null\n+++ b/big.txt\n@@ -0,0 +1 @@\n+" +
      std::string(4096, 'b') + "\n";
  // The limit applies to a whole process and its hard part cannot be raised again without
  // privilege, so it is set in a child. With SIGXFSZ ignored, a write past the limit returns an
  // error instead of killing the process.
  const int status = platform::in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit of 1024 bytes lets the two small files be staged and stops big.txt, whose text is
    // 4096 letters and a newline.
    const rlimit limit{1024, 1024};
    // Status 2 marks a failed setup, apart from 1 for a wrong error text.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    const std::string got = error_of(apply_unified_diff(root, late_failure));
    return got == "cannot write 'big.txt': File too large (os error 27)" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(root + "/one"), "1\ntwo\nthree\n");
  // Neither "fresh" nor big.txt is listed, so the directories made for the second file went away
  // with it.
  EXPECT_EQ(list_dir(root), (std::vector<std::string>{"adir", "one", "src", "two"}));

  // An earlier version's temporary name, even taken by a directory, is in
  // nobody's way.
  fs::create_directories(root + "/blocked.sorv-tmp");
  ASSERT_TRUE(apply_unified_diff(root, "--- /dev/null\n+++ b/blocked.txt\n@@ -0,0 +1 @@\n+b\n"));
  EXPECT_EQ(read_file(root + "/blocked.txt"), "b\n");
  // The directory blocked.sorv-tmp is still there: clearing leftovers must not take an entry
  // merely because its name ends in ".sorv-tmp".
  EXPECT_EQ(list_dir(root), (std::vector<std::string>{"adir", "blocked.sorv-tmp", "blocked.txt", "one", "src", "two"}));
}

// Every entry below `root` with its contents ("/" for a directory), so that a
// leftover temporary file or directory shows as well as a changed file.
std::map<std::string, std::string> tree_of(const std::string& root) {
  // The map sorts by relative path, so two trees compare equal whatever order the directory
  // iterator returns.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    tree[rel] = entry.is_directory() ? "/" : read_file(entry.path().string());
  }
  return tree;
}

// A step of a multi-file apply that fails after others succeeded: the
// files already replaced get their contents back, the new one and the
// directories made for it go, and no temporary file stays.
TEST(ApplyUnifiedDiff, AFailureAnywhereLeavesEveryFileAsItWas) {
  // One changed file, one new file in two new directories and another changed file, in that order.
  // The nth rename, or the nth close of a staged file, therefore belongs to the nth target, which
  // is how each case knows the name its error must carry.
  const std::string diff =
      "--- a/one\n+++ b/one\n@@ -1,2 +1,2 @@\n 1\n-2\n+two\n"
      "--- /dev/null\n+++ b/new/dir/three\n@@ -0,0 +1 @@\n+3\n"
      "--- a/sub/four\n+++ b/sub/four\n@@ -1 +1 @@\n-4\n+four\n";
  const std::string io = "Input/output error (os error 5)";
  struct Case {
    const char* what;
    platform::Op op;
    // Counts from 1, and only operations of the kind in `op`.
    int nth;
    std::string error;
  } cases[] = {
      {"the first rename", platform::Op::Rename, 1, "cannot write 'one': " + io},
      {"the second rename, after the first replaced its file", platform::Op::Rename, 2,
       "cannot write 'new/dir/three': " + io},
      {"the last rename, after a new file was put in place", platform::Op::Rename, 3, "cannot write 'sub/four': " + io},
      {"the write of the second temporary file", platform::Op::Write, 2, "cannot write 'new/dir/three': " + io},
      {"a close that reports a deferred write error", platform::Op::Close, 3, "cannot write 'sub/four': " + io},
      {"the making of a new file's directory", platform::Op::CreateDirs, 2,
       "cannot write 'new/dir/three': cannot create directory 'new/dir': " + io},
      {"the open of a directory on the way", platform::Op::Open, 1, io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string root = dir / "ws";
    fs::create_directories(root + "/sub");
    write_file(root + "/one", "1\n2\n");
    write_file(root + "/sub/four", "4\n");
    ::chmod((root + "/sub/four").c_str(), 0640);
    // Taken after setup and before the fault is armed, so it holds exactly what a failed apply has
    // to restore.
    const auto before = tree_of(root);

    platform::FaultEnv env(platform::default_env());
    env.fail_nth(c.op, c.nth);
    EXPECT_EQ(error_of(apply_unified_diff(root, diff, env)), c.error);
    EXPECT_EQ(tree_of(root), before);
    // tree_of compares contents only. The mode needs its own check, because a file put back by
    // writing it anew could come back with default permissions.
    EXPECT_EQ(mode_of(root + "/sub/four"), 0640u);

    // Nothing was left half done that stands in the way of the same apply.
    ASSERT_TRUE(apply_unified_diff(root, diff));
    EXPECT_EQ(read_file(root + "/one"), "1\ntwo\n");
    EXPECT_EQ(read_file(root + "/new/dir/three"), "3\n");
    EXPECT_EQ(read_file(root + "/sub/four"), "four\n");
  }
}

// Targets of one stem in one diff, new and then changed: each one's own text
// lands in it.
TEST(ApplyUnifiedDiff, TargetsThatShareAStem) {
  TempDir dir;
  const std::string root = dir / "ws";
  // Names that differ only after a dot: a temporary name built without the extension would be the
  // same for main.c and main.h, and one text could land in the other file. Each line written
  // begins with its file's own name, so a swap would show.
  const std::vector<std::vector<std::string>> groups = {
      {"main.c", "main.h"}, {"setup.py", "setup.cfg"}, {"a", "a.txt"}, {"lib/x.tar.gz", "lib/x.tar.xz", "lib/x.tar"}};
  for (const auto& group : groups) {
    std::string create, change;
    for (const auto& f : group) {
      create += "--- /dev/null\n+++ b/" + f + "\n@@ -0,0 +1 @@\n+" + f + " 1\n";
      change += "--- a/" + f + "\n+++ b/" + f + "\n@@ -1 +1 @@\n-" + f + " 1\n+" + f + " 2\n";
    }
    // The order matters: the second diff removes the " 1" lines that the first one writes.
    for (const auto& [diff, generation] : {std::pair{create, " 1\n"}, std::pair{change, " 2\n"}}) {
      auto applied = apply_unified_diff(root, diff);
      ASSERT_TRUE(applied) << group[0] << ": " << applied.error().message;
      for (const auto& f : group) EXPECT_EQ(read_file(root + "/" + f), f + generation);
    }
  }
  // One of them new, the other changed.
  ASSERT_TRUE(apply_unified_diff(root,
                                 "--- a/a\n+++ b/a\n@@ -1 +1 @@\n-a 2\n+a 3\n"
                                 "--- /dev/null\n+++ b/a.md\n@@ -0,0 +1 @@\n+a.md 1\n"));
  EXPECT_EQ(read_file(root + "/a"), "a 3\n");
  EXPECT_EQ(read_file(root + "/a.md"), "a.md 1\n");
  EXPECT_EQ(list_dir(root),
            (std::vector<std::string>{"a", "a.md", "a.txt", "lib", "main.c", "main.h", "setup.cfg", "setup.py"}));
  EXPECT_EQ(list_dir(root + "/lib"), (std::vector<std::string>{"x.tar", "x.tar.gz", "x.tar.xz"}));
}

// The file written holds what patch_text gives for the same text: line ends
// made "\n" around and between the hunks, and the final one kept or left off
// as the file had it, also where the file is long and most of it is kept.
TEST(ApplyUnifiedDiff, TheFileWrittenEndsItsLinesAsPatchTextDoes) {
  const std::string long_file = numbered(5000);
  std::string both_ends = with_line(5000, 1, "first");
  // The text ends in "l5000\n", which is the 6 characters replaced here.
  both_ends.replace(both_ends.size() - 6, 6, "last\n");
  // `hunks` leaves out the two file header lines, which the loop adds. Two rows mark the edges: in
  // "a\r\nb\r" the last "\r" has no "\n" after it, so it belongs to the line and stays; and
  // removing every line gives "\n" when the original ended in a newline, but "" when it did not.
  const struct {
    const char* name;
    std::string original;
    std::string hunks;
    std::string want;
  } cases[] = {
      {"crlf before, in and after the hunk", "a\r\nb\r\nc\r\nd\r\n", "@@ -2,2 +2,2 @@\n b\n-c\n+C\n", "a\nb\nC\nd\n"},
      {"crlf only on some lines", "a\nb\r\nc\nd\r\ne\n", "@@ -3 +3 @@\n-c\n+C\n", "a\nb\nC\nd\ne\n"},
      {"an empty crlf line", "a\r\n\r\nb\n", "@@ -3 +3 @@\n-b\n+B\n", "a\n\nB\n"},
      {"no final newline, change far from the end", "a\nb\nc\nd", "@@ -1 +1 @@\n-a\n+A\n", "A\nb\nc\nd"},
      {"no final newline, the last line removed", "a\nb\nc", "@@ -2,2 +2 @@\n b\n-c\n", "a\nb"},
      {"no final newline, a line added after the last", "a\nb", "@@ -2,0 +3 @@\n+c\n", "a\nb\nc"},
      {"a last line without newline keeps its carriage return", "a\r\nb\r", "@@ -1 +1 @@\n-a\n+A\n", "A\nb\r"},
      {"every line removed", "a\r\nb\n", "@@ -1,2 +0,0 @@\n-a\n-b\n", "\n"},
      {"every line removed, no final newline", "a", "@@ -1 +0,0 @@\n-a\n", ""},
      {"long file, one change in the middle", long_file, "@@ -2499,3 +2499,3 @@\n l2499\n-l2500\n+mid\n l2501\n",
       with_line(5000, 2500, "mid")},
      {"long file, changes at both ends", long_file, "@@ -1 +1 @@\n-l1\n+first\n@@ -5000 +5000 @@\n-l5000\n+last\n",
       both_ends},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "f", c.original);
    const std::string diff = "--- a/f\n+++ b/f\n" + c.hunks;
    auto patches = parse_unified_diff(diff);
    ASSERT_TRUE(patches);
    // The text computed in memory and the file written below are both held to the same expected
    // string, so the two paths cannot drift apart unnoticed.
    auto text = patch_text(c.original, patches->front().hunks);
    ASSERT_TRUE(text) << error_of(text);
    EXPECT_EQ(*text, c.want);
    auto applied = apply_unified_diff(dir.path(), diff);
    ASSERT_TRUE(applied) << error_of(applied);
    EXPECT_EQ(read_file(dir / "f"), c.want);
  }
}

// A target that is not a regular file, or is larger than the limit, is
// refused by name before any byte of it is read, and nothing is written.
TEST(ApplyUnifiedDiff, TargetsThatAreNotRegularFilesOrTooLargeAreRefused) {
  TempDir dir;
  const std::string root = dir / "ws";
  fs::create_directories(root);
  const std::string fifo = root + "/pipe";
  // Opening a FIFO for reading normally blocks until a writer appears, so a target that is opened
  // before its type is known could hang the apply.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_sparse(root + "/huge", "l1\n", std::uint64_t{3} << 30);
  // One byte over the limit: 67108864 + 1 is the 67108865 in the expected message.
  write_sparse(root + "/over", "l1\n", kMaxPatchTargetBytes + 1);
  struct Case {
    std::string target;
    std::string why;
  };
  std::vector<Case> cases = {
      {"pipe", "not a regular file"},
      {"huge", "file too large: 3221225472 bytes (max 67108864)"},
      {"over", "file too large: 67108865 bytes (max 67108864)"},
  };
  // A device node inside the workspace, where this user may make one.
  if (::mknod((root + "/zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0)
    cases.push_back({"zero", "not a regular file"});
  for (const auto& c : cases) {
    // The new file comes first in the diff, so its absence from the listing below shows that one
    // refused target keeps the others from being written.
    const std::string diff =
        "--- /dev/null\n+++ b/new\n@@ -0,0 +1 @@\n+n\n"
        "--- a/" +
        c.target + "\n+++ b/" + c.target + "\n@@ -0,0 +1 @@\n+x\n";
    auto [got, late] = call_beside_fifo(fifo, [&] { return apply_unified_diff(root, diff); });
    EXPECT_FALSE(late) << c.target;
    EXPECT_EQ(error_of(got), "refusing to read '" + c.target + "': " + c.why) << c.target;
  }
  std::vector<std::string> want = {"huge", "over", "pipe"};
  // Making a device node usually needs privilege, so the fourth case and its directory entry exist
  // only when mknod succeeded.
  if (cases.size() == 4) want.push_back("zero");
  EXPECT_EQ(list_dir(root), want);
  EXPECT_EQ(fs::file_size(root + "/huge"), std::uint64_t{3} << 30);
  // A rename onto the FIFO would have left a regular file under its name.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// Names in `dir` of the temporary shape: a dot, a target's name, a dot, six
// alphanumerics and ".sorv-tmp".
std::vector<std::string> temporaries_in(const std::string& dir) {
  // For example ".main.c.a1B2c3.sorv-tmp". The whole name has to match, so "blocked.sorv-tmp",
  // without the leading dot, does not count.
  static const std::regex shape(R"(\..+\.[A-Za-z0-9]{6}\.sorv-tmp)");
  std::vector<std::string> out;
  for (const auto& name : list_dir(dir)) {
    if (std::regex_match(name, shape)) out.push_back(name);
  }
  return out;
}

// A writer applying multi-file diffs, killed at random moments, over files
// of shared stems: each file holds its own text, of the generation before
// the interrupted diff or after it, never another file's; and the next apply
// in a directory leaves no temporary file there, whatever the killed writer
// left.
TEST(ApplyUnifiedDiff, WritersKilledAtRandomMoments) {
  TempDir dir;
  const std::string root = dir / "ws";
  const std::vector<std::string> files = {"a",         "a.txt",    "main.c",  "main.h",
                                          "setup.cfg", "setup.py", "sub/x.c", "sub/x.h"};
  fs::create_directories(root + "/sub");
  for (const auto& f : files) write_file(root + "/" + f, f + " 0\n");
  // The generation each file is at, and whether it holds its own text.
  auto generations = [&](std::vector<long>& out) {
    out.clear();
    for (const auto& f : files) {
      const std::string text = read_file(root + "/" + f);
      // The space is part of the prefix, so the text "a.txt 5" is not taken for that of "a".
      const std::string own = f + " ";
      if (!text.starts_with(own) || !text.ends_with("\n")) return f + " holds '" + text + "'";
      out.push_back(std::stol(text.substr(own.size())));
    }
    return std::string();
  };
  // Moves every file to the generation after the latest any file is at.
  auto next_diff = [&] {
    // The files may be a generation apart after a kill. With some at 4 and the rest at 3, the
    // target is 5 for all, and each hunk removes the line its own file really holds. An empty
    // result means that a file held foreign text.
    std::vector<long> at;
    if (!generations(at).empty()) return std::string();
    const std::string to = std::to_string(*std::max_element(at.begin(), at.end()) + 1);
    std::string diff;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string& f = files[i];
      diff += "--- a/" + f + "\n+++ b/" + f + "\n@@ -1 +1 @@\n-" + f + " " + std::to_string(at[i]) + "\n+" + f + " " +
              to + "\n";
    }
    return diff;
  };

  // The fixed seed repeats the sequence of delays, though where a kill lands still depends on
  // scheduling.
  std::mt19937 random(20240917);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  std::size_t left_behind = 0;
  // Runs at least 10 rounds however slow the machine, then goes on until 3 seconds have passed or
  // 200 rounds are done.
  while (rounds < 200 && (rounds < 10 || std::chrono::steady_clock::now() < deadline)) {
    ++rounds;
    int applied[2];
    ASSERT_EQ(::pipe(applied), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(applied[0]);
      // The child never returns from this loop. It leaves by _exit, which skips the exit handlers
      // and the flushing of output buffers copied from the parent, and its status tells which step
      // failed.
      for (;;) {
        const std::string diff = next_diff();
        if (diff.empty()) ::_exit(1);
        if (!apply_unified_diff(root, diff)) ::_exit(2);
        if (::write(applied[1], "+", 1) != 1) ::_exit(3);
      }
    }
    ::close(applied[1]);
    // Every other round lets a first apply finish before the kill (a writer
    // that stopped by itself instead shows below).
    if (rounds % 2 == 0) {
      // The parent has closed its own write end, so if the child has died this read returns 0
      // instead of waiting for ever.
      char byte;
      [[maybe_unused]] const ssize_t n = ::read(applied[0], &byte, 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(applied[0]);
    // Death by signal is the only expected end; otherwise the exit status (1, 2 or 3) names the
    // step at which the writer gave up.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << WEXITSTATUS(status);

    std::vector<long> at;
    const std::string wrong = generations(at);
    ASSERT_EQ(wrong, "") << "round " << rounds;
    // Each diff starts from files that are all at one generation and moves them on by one, so a
    // kill between two renames can leave them at most 1 apart.
    EXPECT_LE(*std::max_element(at.begin(), at.end()) - *std::min_element(at.begin(), at.end()), 1)
        << "round " << rounds;
    // Counted before the next apply, which clears these files away.
    left_behind += temporaries_in(root).size() + temporaries_in(root + "/sub").size();

    // This diff has targets in both the root and sub, so both directories get cleaned. It also
    // brings all files back to one generation, which the next round's spread check relies on.
    auto next = apply_unified_diff(root, next_diff());
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(list_dir(root),
              (std::vector<std::string>{"a", "a.txt", "main.c", "main.h", "setup.cfg", "setup.py", "sub"}))
        << "round " << rounds;
    EXPECT_EQ(list_dir(root + "/sub"), (std::vector<std::string>{"x.c", "x.h"})) << "round " << rounds;
  }
  // The count is printed and not asserted, since it depends on where the random kills fell.
  std::printf("%d rounds; temporary files left by killed writers, all reclaimed: %zu\n", rounds, left_behind);
}

TEST(ApplyUnifiedDiff, KeepsModesAndRefusesEscapes) {
  TempDir dir;
  const std::string root = dir / "ws";
  fs::create_directories(root + "/.git");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside/secret", "s\n");
  write_file(root + "/run.sh", "echo a\n");
  ::chmod((root + "/run.sh").c_str(), 0755);
  // The file is replaced rather than written in place, so its 0755 has to be carried over to the
  // new one.
  ASSERT_TRUE(apply_unified_diff(root, "--- a/run.sh\n+++ b/run.sh\n@@ -1 +1 @@\n-echo a\n+echo b\n"));
  EXPECT_EQ(read_file(root + "/run.sh"), "echo b\n");
  EXPECT_EQ(mode_of(root + "/run.sh"), 0755u);

  // One link stands for a directory on the way to the target and the other for the target itself.
  fs::create_directory_symlink(dir / "outside", root + "/out");
  fs::create_symlink(dir / "outside/secret", root + "/leak");
  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"out/secret", "path escapes the workspace through a symbolic link"},
      {"leak", "path escapes the workspace through a symbolic link"},
      {".git/hooks/post-checkout", "path is inside the repository's .git directory"},
      {"../outside/secret", "path escapes the workspace (absolute or `..` component)"},
      {"/etc/hosts", "path escapes the workspace (absolute or `..` component)"},
  };
  for (const auto& c : cases) {
    // The bad target follows a valid new file, so x must not appear either. The path is put after
    // "+++ " without "b/", which lets "/etc/hosts" and "../outside/secret" reach the check as
    // written.
    const std::string diff = "--- /dev/null\n+++ b/x\n@@ -0,0 +1 @@\n+new\n--- a/p\n+++ " + std::string(c.path) +
                             "\n@@ -1 +1 @@\n-s\n+stolen\n";
    EXPECT_EQ(error_of(apply_unified_diff(root, diff)), "refusing to write '" + std::string(c.path) + "': " + c.want)
        << c.path;
  }
  EXPECT_EQ(read_file(dir / "outside/secret"), "s\n");
  // Still empty: not even the hooks directory on the way to the refused target was made.
  EXPECT_EQ(list_dir(root + "/.git"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root + "/x"));
}

TEST(SelectPatchApplier, AlwaysFuzzyWarningOnlyForOtherValues) {
  struct Case {
    // nullopt stands for a variable that is not set, unlike "", which is set but empty and does
    // bring a warning.
    std::optional<std::string_view> value;
    // The warning's second part is the rejected value. It is "" for an empty setting and nullopt
    // for "strict", whose message already names it. Matching is case-sensitive, so "Fuzzy" warns,
    // while "\xFF", which is not valid UTF-8, passes without a warning.
    std::optional<ApplierWarning> warning;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"fuzzy", std::nullopt},
      {"\xFF", std::nullopt},
      {"", ApplierWarning{"unknown SORV_PATCH_APPLIER; using fuzzy", ""}},
      {"Fuzzy", ApplierWarning{"unknown SORV_PATCH_APPLIER; using fuzzy", "Fuzzy"}},
      {"strict", ApplierWarning{"SORV_PATCH_APPLIER=strict asks for the strict applier, which is not compiled into "
                                "this build; using fuzzy",
                                std::nullopt}},
  };
  for (const auto& c : cases) {
    const ApplierChoice choice = select_patch_applier(c.value);
    // Holds for each value in the table: the setting affects the warning, not the applier chosen.
    EXPECT_EQ(choice.applier.name(), "fuzzy");
    EXPECT_EQ(choice.warning, c.warning) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace sorv::tools
