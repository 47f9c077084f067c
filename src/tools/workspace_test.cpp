#include "tools/workspace.hpp"

#include "platform/temp_dir.hpp"
#include "tools/patch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sorv::tools {
namespace {

using platform::list_dir;
using platform::mode_of;
using platform::read_file;
using platform::TempDir;
using platform::write_file;
namespace fs = std::filesystem;

const std::string kEscape = "path escapes the workspace through a symbolic link";

std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message; }

TEST(ReadTextFile, SizeLimitEncodingAndSystemErrors) {
  TempDir dir;
  write_file(dir / "exact", std::string(kMaxReadBytes, 'a'));
  write_file(dir / "over", std::string(kMaxReadBytes + 1, 'a'));
  write_file(dir / "latin1", "caf\xE9\n");
  write_file(dir / "crlf", "a\r\nb\r\n");
  struct Case {
    std::string name;
    std::string want;  // the text, or the error
    bool ok;
  } cases[] = {
      {"exact", std::string(kMaxReadBytes, 'a'), true},
      {"over", "file too large: 5242881 bytes (max 5242880)", false},
      {"latin1", "file is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3", false},
      {"crlf", "a\r\nb\r\n", true},
      {"missing", "No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    auto got = read_text_file(dir / c.name);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << error_of(got);
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want) << c.name;
  }
}

std::vector<std::string> hit_texts(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path + ":" + std::to_string(h.line_number) + ":" + h.line);
  return out;
}

TEST(SearchWorkspace, ByteOrderDepthFirstSkipsAndLineEndings) {
  TempDir dir;
  const std::string root = dir / "ws";
  fs::create_directories(root + "/a");
  write_file(root + "/b.txt", "x\nno\nx again\n");
  write_file(root + "/a/x.txt", "x\r\n");
  write_file(root + "/B.txt", "x");
  write_file(root + "/a.bin", "x\xFF\n");
  for (const char* skipped : {".git", ".env", "node_modules", "target"}) {
    fs::create_directories(root + "/" + skipped);
    write_file(root + "/" + skipped + "/f", "x\n");
  }
  write_file(root + "/target2", "x\n");
  auto hits = search_workspace("x", root);
  ASSERT_TRUE(hits) << hits.error().message;
  const std::vector<std::string> want = {root + "/B.txt:1:x", root + "/a/x.txt:1:x", root + "/b.txt:1:x",
                                         root + "/b.txt:3:x again", root + "/target2:1:x"};
  EXPECT_EQ(hit_texts(*hits), want);

  // A root named with a dot is searched; nothing matching is an empty list.
  fs::create_directories(dir / ".hidden");
  write_file(dir / ".hidden/f", "x\n");
  EXPECT_EQ(search_workspace("x", dir / ".hidden")->size(), 1u);
  EXPECT_TRUE(search_workspace("nothing-here", root)->empty());
}

TEST(SearchWorkspace, StopsAtTheHitLimit) {
  TempDir dir;
  std::string many;
  for (int i = 0; i < 700; ++i) many += "m\n";
  write_file(dir / "a", many);
  write_file(dir / "b", many);
  auto hits = search_workspace("m", dir.path());
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), kMaxHits);
  EXPECT_EQ(hits->back().path, dir / "b");
  EXPECT_EQ(hits->back().line_number, 300u);
}

TEST(SearchWorkspace, Failures) {
  TempDir dir;
  EXPECT_TRUE(error_of(search_workspace("(", dir.path())).starts_with("invalid regex: missing )"));
  EXPECT_EQ(error_of(search_workspace("\\pL{1000}", dir.path())),
            "invalid regex: Compiled regex exceeds size limit of 10485760 bytes.");
  EXPECT_EQ(error_of(search_workspace("x", dir / "missing")), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of(search_workspace("x", "")), "No such file or directory (os error 2)");
  write_file(dir / "file", "x\n");
  EXPECT_EQ(error_of(search_workspace("x", dir / "file")), "Not a directory (os error 20)");
  if (::geteuid() != 0) {
    fs::create_directories(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0);
    EXPECT_EQ(error_of(search_workspace("x", dir.path())), "Permission denied (os error 13)");
    ::chmod((dir / "locked").c_str(), 0755);
  }
}

TEST(SearchWorkspace, LinksInsideAreFollowedLinksOutAndCyclesAreNot) {
  TempDir dir;
  const std::string root = dir / "ws";
  fs::create_directories(root + "/real");
  fs::create_directories(dir / "outside");
  write_file(root + "/real/f", "x\n");
  write_file(dir / "outside/secret", "x\n");
  fs::create_directory_symlink(root + "/real", root + "/alias");
  fs::create_directory_symlink(dir / "outside", root + "/out_dir");
  fs::create_symlink(dir / "outside/secret", root + "/out_file");
  fs::create_directory_symlink(root, root + "/real/up");  // back to an ancestor
  auto hits = search_workspace("x", root);
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hit_texts(*hits), (std::vector<std::string>{root + "/alias/f:1:x", root + "/real/f:1:x"}));
}

TEST(CheckWorkspaceRelative, RefusesAbsoluteAndParentComponents) {
  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {
      {"a/b.rs", true}, {"./a", true},     {"", true},        {"a/./b", true}, {"a..b/c", true},
      {"/etc/passwd", false}, {"../b", false}, {"a/../../b", false}, {"a/..", false},
  };
  for (const auto& c : cases) {
    auto got = check_workspace_relative(c.rel);
    EXPECT_EQ(got.has_value(), c.ok) << c.rel;
    if (!c.ok) {
      EXPECT_EQ(got.error().message, std::string("refusing to write '") + c.rel +
                                         "': path escapes the workspace (absolute or `..` component)");
    }
  }
}

// The system would see each of these only up to the NUL: "..", ".git", or
// another name.
TEST(CheckWorkspaceRelative, RefusesANulAnywhere) {
  using namespace std::string_literals;
  for (const std::string& rel : {"\0"s, "\0a"s, "a\0b"s, "a\0"s, "..\0/x"s, "\0../x"s, ".git\0/hooks/pre-commit"s,
                                 "a/\0/b"s, "/abs\0"s}) {
    const std::string want = "refusing to write '" + rel + "': path contains a NUL byte";
    EXPECT_EQ(error_of(check_workspace_relative(rel)), want);
    EXPECT_EQ(error_of(check_writable_relative(rel)), want);
  }
}

// Below the lexical checks, no system call of the tools is given a path cut
// at a NUL either: roots come from callers that may not have checked them.
TEST(Workspace, RootsHoldingANulReachNoSystemCall) {
  using namespace std::string_literals;
  TempDir dir;
  write_file(dir / "f", "x\n");
  const std::string cut = dir / "made\0/ws"s;
  const std::string invalid = "Invalid argument (os error 22)";
  EXPECT_EQ(error_of(Workspace::open(cut, true)), invalid);
  EXPECT_EQ(error_of(write_atomic(cut, "a", "x")), invalid);
  EXPECT_EQ(error_of(apply_whole_files(cut, {{{"a", "x"}}})), invalid);
  EXPECT_EQ(error_of(apply_unified_diff(cut, "--- /dev/null\n+++ b/a\n@@ -0,0 +1 @@\n+x\n")), invalid);
  EXPECT_EQ(error_of(read_text_file(dir / "f\0.txt"s)), invalid);
  EXPECT_EQ(error_of(search_workspace("x", dir / "\0"s)), invalid);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f"});
}

TEST(TempName, ReplacesOrAddsTheExtension) {
  struct Case {
    const char* name;
    const char* temp;
  } cases[] = {{"main.rs", "main.sorv-tmp"}, {"Makefile", "Makefile.sorv-tmp"}, {"a.tar.gz", "a.tar.sorv-tmp"},
               {".env", ".env.sorv-tmp"},    {"x.", "x.sorv-tmp"}};
  for (const auto& c : cases) EXPECT_EQ(temp_name_for(c.name), c.temp) << c.name;
}

TEST(WriteAtomic, CreatesDirectoriesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string root = dir / "ws";
  ASSERT_TRUE(write_atomic(root, "new/dir/f.rs", "fn main() {}\n"));
  EXPECT_EQ(read_file(root + "/new/dir/f.rs"), "fn main() {}\n");
  EXPECT_EQ(list_dir(root + "/new/dir"), std::vector<std::string>{"f.rs"});

  // A temporary file left behind by someone else is replaced, then consumed.
  write_file(root + "/new/dir/f.sorv-tmp", "stale");
  ASSERT_TRUE(write_atomic(root, "new/dir/f.rs", "two\n"));
  EXPECT_EQ(read_file(root + "/new/dir/f.rs"), "two\n");
  EXPECT_EQ(list_dir(root + "/new/dir"), std::vector<std::string>{"f.rs"});
}

TEST(WriteAtomic, KeepsPermissionBitsOfTheReplacedFile) {
  TempDir dir;
  write_file(dir / "run.sh", "#!/bin/sh\n");
  ::chmod((dir / "run.sh").c_str(), 0750);
  ASSERT_TRUE(write_atomic(dir.path(), "run.sh", "#!/bin/sh\necho hi\n"));
  EXPECT_EQ(mode_of(dir / "run.sh"), 0750u);
  ASSERT_TRUE(write_atomic(dir.path(), "fresh", "x"));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "fresh"), 0666u & ~mask);
}

// Every way out through a link is refused, and nothing is written outside.
TEST(WriteAtomic, SymbolicLinksThatLeaveTheWorkspaceAreRefused) {
  TempDir dir;
  const std::string root = dir / "ws";
  fs::create_directories(root + "/inner");
  fs::create_directories(dir / "outside");
  write_file(dir / "outside/victim", "keep\n");
  fs::create_directory_symlink(dir / "outside", root + "/out");
  fs::create_symlink(dir / "outside/victim", root + "/victim_link");
  fs::create_directory_symlink(root + "/inner", root + "/in");
  fs::create_symlink(dir / "nowhere", root + "/dangling_dir");
  fs::create_directory_symlink("..", root + "/inner/up");
  fs::create_directory_symlink("../..", root + "/inner/upup");
  struct Case {
    const char* rel;
    std::string want;  // empty: written
  } cases[] = {
      {"out/victim", kEscape},
      {"out/new/file", kEscape},
      {"victim_link", kEscape},
      {"dangling_dir/f", kEscape},
      {"inner/upup/outside/victim", kEscape},
      {"in/f", ""},
      {"inner/up/h", ""},
      {".git/config", "path is inside the repository's .git directory"},
      {"sub/.git/hooks/pre-commit", "path is inside the repository's .git directory"},
  };
  fs::create_directories(root + "/.git");
  fs::create_directory_symlink(root + "/.git", root + "/g");
  for (const auto& c : cases) {
    auto got = write_atomic(root, c.rel, "changed\n");
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.rel << ": " << error_of(got);
    } else {
      EXPECT_EQ(error_of(got), "refusing to write '" + std::string(c.rel) + "': " + c.want) << c.rel;
    }
  }
  EXPECT_EQ(error_of(write_atomic(root, "g/config", "x")),
            "refusing to write 'g/config': path is inside the repository's .git directory");
  EXPECT_EQ(read_file(dir / "outside/victim"), "keep\n");
  EXPECT_EQ(list_dir(dir / "outside"), std::vector<std::string>{"victim"});
  EXPECT_EQ(read_file(root + "/inner/f"), "changed\n");
  EXPECT_EQ(read_file(root + "/h"), "changed\n");
}

TEST(ApplyWholeFiles, WritesInOrderAndStopsAtTheFirstRefusal) {
  TempDir dir;
  const std::string root = dir / "ws";
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"a.txt", "A"}, {"../b.txt", "B"}, {"c.txt", "C"}};
  EXPECT_EQ(error_of(apply_whole_files(root, entries)),
            "refusing to write '../b.txt': path escapes the workspace (absolute or `..` component)");
  EXPECT_EQ(list_dir(root), std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(fs::exists(dir / "b.txt"));

  const std::vector<std::pair<std::string, std::string>> good = {{"x/y.txt", "Y"}, {"./z", "Z"}};
  auto written = apply_whole_files(root, good);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, (std::vector<std::string>{"x/y.txt", "./z"}));
  EXPECT_TRUE(apply_whole_files(dir / "never", {})->empty());
  EXPECT_FALSE(fs::exists(dir / "never"));
}

}  // namespace
}  // namespace sorv::tools
