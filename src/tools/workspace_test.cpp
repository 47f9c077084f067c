/*
 * Exercises the tools that read, search, check, write and patch files under a workspace root,
 * using real files, links, FIFOs and locks instead of mocks. Tests that touch the disk build a
 * tree in a temporary directory, call one of the tools, then compare exact text: error_of flattens
 * a result to its message, and hit_texts flattens search hits to "path:line:text". Error wording
 * and hit order are therefore part of what is pinned here, so changing either in the tools means
 * changing these tables. Refusals are checked twice over, by the message returned and by looking
 * at what was or was not left on disk.
 */
#include "tools/workspace.hpp"

#include "platform/temp_dir.hpp"
#include "tools/patch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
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

// Only the reason part of a refusal; the link test puts "refusing to write '<path>': " in front of
// it.
const std::string kEscape = "path escapes the workspace through a symbolic link";

// Success becomes "<ok>", so a call that unexpectedly succeeds shows up as a plain text mismatch
// and error() is never called on a result that holds a value.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error().message; }

TEST(ReadTextFile, SizeLimitEncodingAndSystemErrors) {
  TempDir dir;
  write_file(dir / "exact", std::string(kMaxReadBytes, 'a'));
  // One byte past the limit: 5242880 + 1 gives the 5242881 in the expected message, while "exact"
  // shows that the limit itself is still allowed.
  write_file(dir / "over", std::string(kMaxReadBytes + 1, 'a'));
  // Bytes c, a, f take indexes 0 to 2, so the lone 0xE9 sits at index 3. In UTF-8 it would open a
  // three-byte sequence, but a newline follows, which leaves one invalid byte.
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
    // The assertion on has_value() must come before the comparison below, which reads either the
    // value or the error depending on c.ok.
    auto got = read_text_file(dir / c.name);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << error_of(got);
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want) << c.name;
  }
}

// Neither a device nor a FIFO is read, and nothing is read past the limit,
// whatever size the metadata reports; each refusal names the file.
TEST(ReadTextFile, TakesRegularFilesOnlyAndNoMoreThanTheLimit) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The size is 3 * 2^30 = 3221225472, as the message reports. The 64-bit type is needed because
  // this does not fit a 32-bit int.
  write_sparse(dir / "sparse", "a", std::uint64_t{3} << 30);
  fs::create_directories(dir / "sub");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/dev/zero", "refusing to read '/dev/zero': not a regular file"},
      {fifo, "refusing to read '" + fifo + "': not a regular file"},
      {dir / "sparse", "file too large: 3221225472 bytes (max 5242880)"},
      {dir / "sub", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // A blocking open of a FIFO for reading waits until a writer appears, so a reader that opened
    // first and checked the type afterwards could hang here. The second result must be false for
    // the other paths as well.
    auto [got, late] = call_beside_fifo(fifo, [&] { return read_text_file(c.path); });
    EXPECT_FALSE(late) << c.path;
    EXPECT_EQ(error_of(got), c.want) << c.path;
  }
}

// Keeps the hits in the order given, so one vector comparison checks path, line number, text and
// ordering together.
std::vector<std::string> hit_texts(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.path + ":" + std::to_string(h.line_number) + ":" + h.line);
  return out;
}

// Order is by byte value, so "B.txt" (0x42) comes before "a" (0x61), and directory a is walked
// before b.txt is reached. The hit in a/x.txt has lost its "\r", B.txt matches without a final
// newline, and a.bin gives nothing because 0xFF is not UTF-8.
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
  // Skipped names match whole: "target" is passed over, "target2" is searched.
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
  // The syntax is valid, but a large Unicode class repeated 1000 times compiles to more than the
  // 10 MiB allowed, so this fails on size and not on parsing.
  EXPECT_EQ(error_of(search_workspace("\\pL{1000}", dir.path())),
            "invalid regex: Compiled regex exceeds size limit of 10485760 bytes.");
  EXPECT_EQ(error_of(search_workspace("x", dir / "missing")), "No such file or directory (os error 2)");
  // An empty root is an error and does not fall back to the current directory.
  EXPECT_EQ(error_of(search_workspace("x", "")), "No such file or directory (os error 2)");
  write_file(dir / "file", "x\n");
  EXPECT_EQ(error_of(search_workspace("x", dir / "file")), "Not a directory (os error 20)");
  // Root ignores permission bits, so the directory would open anyway. For other users, one
  // unreadable subdirectory fails the whole search and is not passed over. The mode is put back
  // afterwards so that the directory can be entered again.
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
  // The same file is listed once per name that leads to it, under the name used to reach it.
  // Following "up" would add paths such as real/up/real/f without end, and neither link to the
  // outside contributes a hit.
  EXPECT_EQ(hit_texts(*hits), (std::vector<std::string>{root + "/alias/f:1:x", root + "/real/f:1:x"}));
}

// Search passes over what read refuses: files above the limit and anything
// that is not a regular file, without waiting on a FIFO.
TEST(SearchWorkspace, PassesOverWhatReadRefuses) {
  TempDir dir;
  const std::string root = dir / "ws";
  fs::create_directories(root);
  // The three sizes bracket the limit: exactly at it the file is searched, one byte more or 3 GiB
  // and it is passed over without an error.
  write_sparse(root + "/exact", "x at the limit\n", kMaxReadBytes);
  write_sparse(root + "/huge", "x in a huge file\n", std::uint64_t{3} << 30);
  write_sparse(root + "/over", "x one past\n", kMaxReadBytes + 1);
  write_file(root + "/plain", "x plain\n");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  // A device node inside the workspace, where this user may make one.
  const bool device = ::mknod((root + "/zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
  auto [hits, late] = call_beside_fifo(root + "/pipe", [&] { return search_workspace("x", root); });
  EXPECT_FALSE(late);
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hit_texts(*hits), (std::vector<std::string>{root + "/exact:1:x at the limit", root + "/plain:1:x plain"}))
      << "device node made: " << device;
}

// The check works on the text alone. "a/.." is refused although it would resolve inside the root,
// while "a..b/c" passes because only a whole ".." component counts.
TEST(CheckWorkspaceRelative, RefusesAbsoluteAndParentComponents) {
  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {
      {"a/b.rs", true},       {"./a", true},   {"", true},           {"a/./b", true}, {"a..b/c", true},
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
  // The s suffix keeps the full length; a plain const char* would end at the first NUL. "/abs\0"
  // is also absolute, yet the NUL message is the one expected, so that check has to come first.
  for (const std::string& rel :
       {"\0"s, "\0a"s, "a\0b"s, "a\0"s, "..\0/x"s, "\0../x"s, ".git\0/hooks/pre-commit"s, "a/\0/b"s, "/abs\0"s}) {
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
  // Cut at the NUL, this would name "made" directly under dir, a directory the calls below could
  // create by mistake.
  const std::string cut = dir / "made\0/ws"s;
  const std::string invalid = "Invalid argument (os error 22)";
  EXPECT_EQ(error_of(Workspace::open(cut, true)), invalid);
  EXPECT_EQ(error_of(write_atomic(cut, "a", "x")), invalid);
  EXPECT_EQ(error_of(apply_whole_files(cut, {{{"a", "x"}}})), invalid);
  EXPECT_EQ(error_of(apply_unified_diff(cut, "--- /dev/null\n+++ b/a\n@@ -0,0 +1 @@\n+x\n")), invalid);
  // Cut at the NUL, this would be the existing file f and the read would succeed; in the next call
  // the cut root would be dir itself.
  EXPECT_EQ(error_of(read_text_file(dir / "f\0.txt"s)), invalid);
  EXPECT_EQ(error_of(search_workspace("x", dir / "\0"s)), invalid);
  // Still only f, so none of the calls created "made" or a temporary file.
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteAtomic, CreatesDirectoriesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string root = dir / "ws";
  // The root does not exist yet; the write makes it along with new/dir.
  ASSERT_TRUE(write_atomic(root, "new/dir/f.rs", "fn main() {}\n"));
  EXPECT_EQ(read_file(root + "/new/dir/f.rs"), "fn main() {}\n");
  EXPECT_EQ(list_dir(root + "/new/dir"), std::vector<std::string>{"f.rs"});

  // The longest name a directory holds still gets a temporary sibling.
  const std::string longest(255, 'n');
  // Names of the form ".<name>.<6 characters>.sorv-tmp" add 17 characters, so 255 would become
  // 272, past what a directory entry can hold. The temporary name therefore cannot carry the whole
  // target name.
  auto written = write_atomic(root, "new/" + longest, "long\n");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(read_file(root + "/new/" + longest), "long\n");
  EXPECT_EQ(list_dir(root + "/new"), (std::vector<std::string>{"dir", longest}));
}

// A write reclaims, in its target's directory, the temporary files whose
// writer is gone (nothing holds their lock), and only those: a live writer's
// file, an earlier version's "f.sorv-tmp" (whose writer may still run), and
// anything that is not a plain file of the temporary shape stay as they are.
TEST(WriteAtomic, ReclaimsTemporaryFilesOfWritersThatAreGone) {
  TempDir dir;
  const std::string root = dir / "ws";
  const std::string d = root + "/d";
  fs::create_directories(d);
  fs::create_directories(dir / "outside");
  write_file(dir / "outside/victim", "keep\n");
  write_file(d + "/.f.rs.AbCd12.sorv-tmp", "abandoned");
  // Left by a write to g.h, not f.rs: cleanup covers the whole directory, not just leftovers of
  // the file being written.
  write_file(d + "/.g.h.Zz9Zz9.sorv-tmp", "abandoned too");
  write_file(d + "/.held.rs.EfGh34.sorv-tmp", "a live writer's");
  const int held = ::open((d + "/.held.rs.EfGh34.sorv-tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file description, so a second open of the same file conflicts
  // with it even within this process. That lets the test stand in for another live writer.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Each entry differs from a reclaimable file in one respect, so a loosened rule shows up as one
  // missing name.
  const std::vector<std::string> kept = {
      ".AbCd12.sorv-tmp",       // no target's name
      ".dir.IjKl56.sorv-tmp",   // a directory
      ".f.rs.AbC-12.sorv-tmp",  // not alphanumeric
      ".f.rs.AbCd1.sorv-tmp",   // five random characters
      ".fifo.MnOp78.sorv-tmp",  // a FIFO
      ".held.rs.EfGh34.sorv-tmp",
      ".link.QrSt90.sorv-tmp",  // a link to a file outside
      "f.rs.AbCd12.sorv-tmp",   // no leading dot
      "f.sorv-tmp",             // an earlier version's name
  };
  for (const char* name :
       {".AbCd12.sorv-tmp", ".f.rs.AbC-12.sorv-tmp", ".f.rs.AbCd1.sorv-tmp", "f.rs.AbCd12.sorv-tmp", "f.sorv-tmp"})
    write_file(d + "/" + name, "not ours");
  fs::create_directories(d + "/.dir.IjKl56.sorv-tmp");
  ASSERT_EQ(::mkfifo((d + "/.fifo.MnOp78.sorv-tmp").c_str(), 0600), 0);
  // The name has the temporary shape but the entry is a link; both the link and the file it points
  // to must survive.
  fs::create_symlink(dir / "outside/victim", d + "/.link.QrSt90.sorv-tmp");
  // Another directory's leftovers wait for a write there.
  write_file(root + "/.other.UvWx12.sorv-tmp", "elsewhere");

  ASSERT_TRUE(write_atomic(root, "d/f.rs", "new\n"));
  std::vector<std::string> want = kept;
  want.push_back("f.rs");
  // The comparison is by position, so the expected names are sorted to match the listing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(list_dir(d), want);
  EXPECT_EQ(read_file(d + "/f.sorv-tmp"), "not ours");
  EXPECT_EQ(read_file(dir / "outside/victim"), "keep\n");
  EXPECT_EQ(list_dir(root), (std::vector<std::string>{".other.UvWx12.sorv-tmp", "d"}));

  // Once its writer is gone, the next write there reclaims it too.
  ::close(held);
  ASSERT_TRUE(write_atomic(root, "d/f.rs", "newer\n"));
  EXPECT_FALSE(fs::exists(d + "/.held.rs.EfGh34.sorv-tmp"));
  // Writing in the root itself now clears the leftover there, which the writes into d had left
  // alone.
  ASSERT_TRUE(write_atomic(root, "top", "t\n"));
  EXPECT_EQ(list_dir(root), (std::vector<std::string>{"d", "top"}));
}

TEST(WriteAtomic, KeepsPermissionBitsOfTheReplacedFile) {
  TempDir dir;
  write_file(dir / "run.sh", "#!/bin/sh\n");
  ::chmod((dir / "run.sh").c_str(), 0750);
  ASSERT_TRUE(write_atomic(dir.path(), "run.sh", "#!/bin/sh\necho hi\n"));
  EXPECT_EQ(mode_of(dir / "run.sh"), 0750u);
  ASSERT_TRUE(write_atomic(dir.path(), "fresh", "x"));
  // The mask can only be read by setting it, so it is cleared and restored at once. With a mask of
  // 022, for example, the new file should be 0666 & ~022 = 0644.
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
  // The target does not exist. A link that leads outside is refused even so, and the directory is
  // not created.
  fs::create_symlink(dir / "nowhere", root + "/dangling_dir");
  fs::create_directory_symlink("..", root + "/inner/up");
  // Relative links resolve from the directory holding them: from ws/inner, "../.." is the parent
  // of ws, which makes outside/victim reachable, while ".." above is ws itself and stays allowed.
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
  // The path "g/config" has no .git component, so only resolving the link reveals where it leads.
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
  // Written as inner/up/h, it lands in the root because "up" points there.
  EXPECT_EQ(read_file(root + "/h"), "changed\n");
}

// A link deeper below the root than any one path names is followed where it
// stays inside, as any other: searched through, read by a patch, and
// replaced by what is written to its name.
TEST(Workspace, LinksDeeperThanOnePathNames) {
  TempDir dir;
  const std::string root = dir / "ws";
  fs::create_directories(root);
  const platform::DeepDir deep = platform::make_deep_dir(root);
  // The links and reads below go through this descriptor with the *at calls, since the full path
  // would be too long for a single system call. It is borrowed from deep, which must outlive its
  // use.
  const int at = deep.fd.get();
  platform::write_file_at(at, "target.py", "x = 1\n");
  ASSERT_EQ(::symlinkat("target.py", at, "patched.py"), 0);
  ASSERT_EQ(::symlinkat("target.py", at, "written.py"), 0);
  auto contents = [&](const char* name) {
    // O_NOFOLLOW makes the open fail if the name is still a link. The read then returns -1, which
    // is clamped to an empty string, so matching text also proves that a regular file took the
    // link's place.
    const platform::UniqueFd file(::openat(at, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string bytes(64, '\0');
    bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(file.get(), bytes.data(), bytes.size()))));
    return bytes;
  };
  const std::string shown = root + "/" + deep.rel + "/";
  auto hits = search_workspace("x", root);
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hit_texts(*hits), (std::vector<std::string>{shown + "patched.py:1:x = 1", shown + "target.py:1:x = 1",
                                                        shown + "written.py:1:x = 1"}));
  const std::string patched = deep.rel + "/patched.py";
  // The old line is read through the link, but the result replaces the link itself, which is why
  // target.py still holds "x = 1" at the end.
  auto applied =
      apply_unified_diff(root, "--- a/" + patched + "\n+++ b/" + patched + "\n@@ -1 +1 @@\n-x = 1\n+x = 2\n");
  EXPECT_TRUE(applied) << error_of(applied);
  auto written = write_atomic(root, deep.rel + "/written.py", "x = 3\n");
  EXPECT_TRUE(written) << error_of(written);
  EXPECT_EQ(contents("patched.py"), "x = 2\n");
  EXPECT_EQ(contents("written.py"), "x = 3\n");
  EXPECT_EQ(contents("target.py"), "x = 1\n");
}

TEST(ApplyWholeFiles, WritesInOrderAndStopsAtTheFirstRefusal) {
  TempDir dir;
  const std::string root = dir / "ws";
  // The refused entry sits in the middle: a.txt stays written, as there is no rollback, and c.txt
  // is never tried.
  const std::vector<std::pair<std::string, std::string>> entries = {{"a.txt", "A"}, {"../b.txt", "B"}, {"c.txt", "C"}};
  EXPECT_EQ(error_of(apply_whole_files(root, entries)),
            "refusing to write '../b.txt': path escapes the workspace (absolute or `..` component)");
  EXPECT_EQ(list_dir(root), std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(fs::exists(dir / "b.txt"));

  const std::vector<std::pair<std::string, std::string>> good = {{"x/y.txt", "Y"}, {"./z", "Z"}};
  auto written = apply_whole_files(root, good);
  ASSERT_TRUE(written) << written.error().message;
  // The paths come back as they were given, so "./z" keeps its "./".
  EXPECT_EQ(*written, (std::vector<std::string>{"x/y.txt", "./z"}));
  // With no entries the call succeeds and does not even create the root.
  EXPECT_TRUE(apply_whole_files(dir / "never", {})->empty());
  EXPECT_FALSE(fs::exists(dir / "never"));
}

}  // namespace
}  // namespace sorv::tools
