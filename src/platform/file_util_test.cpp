#include "platform/file_util.hpp"

#include "base/bytes.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <filesystem>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

namespace sorv::platform {
namespace {

using base::bytes_of;

std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

class FileUtilTest : public ::testing::Test {
 protected:
  FaultEnv env{default_env()};
  TempDir dir;
};

TEST(JoinPathTest, OneSeparator) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "/b"), "/a/b");
  EXPECT_EQ(join_path("/", "b"), "/b");
  EXPECT_EQ(join_path("", "b"), "b");
  EXPECT_EQ(join_path("a", "b"), "a/b");
}

TEST(ParentPathTest, Cases) {
  struct Case {
    const char* path;
    const char* parent;  // nullptr: none
  };
  for (const Case& c : {Case{"/a/b", "/a"}, Case{"/a//b/", "/a"}, Case{"/a", "/"}, Case{"a/b", "a"}, Case{"name", "."},
                        Case{"/", nullptr}, Case{"", nullptr}, Case{"//", nullptr}}) {
    auto parent = parent_path(c.path);
    if (c.parent == nullptr) {
      EXPECT_FALSE(parent) << c.path;
    } else {
      ASSERT_TRUE(parent) << c.path;
      EXPECT_EQ(*parent, c.parent) << c.path;
    }
  }
}

TEST_F(FileUtilTest, WriteAllSurvivesShortAndInterruptedWrites) {
  const std::string payload = "a payload longer than one byte";
  env.cap_writes(1);
  env.fail_nth(Op::Write, 3, EINTR);
  {
    auto file = env.open(dir / "f", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(env, *file, bytes_of(payload)));
  }
  EXPECT_EQ(read_file(dir / "f"), payload);
  EXPECT_EQ(env.count(Op::Write), static_cast<int>(payload.size()) + 1);
}

TEST_F(FileUtilTest, WriteAllFailsOnAWriteThatTakesNothingOrFails) {
  auto file = env.open(dir / "f", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file);
  env.cap_writes(0);
  auto zero = write_all(env, *file, bytes_of("abc"));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "failed to write whole buffer");
  env.clear();
  env.fail_nth(Op::Write, 1, ENOSPC);
  auto full = write_all(env, *file, bytes_of("abc"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ENOSPC);
  // Nothing to write needs no write at all.
  EXPECT_TRUE(write_all(env, *file, {}));
}

// Pieces go out in order as one text, gathered into few writes, and a write
// that stops inside a piece (or between two) goes on from there.
TEST_F(FileUtilTest, WriteAllPiecesWritesThePiecesAsOneText) {
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back(std::string(1, static_cast<char>('a' + i % 26)));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::optional<std::size_t> cap;  // bytes each write takes at most
    int interrupted_write = 0;       // this write (from 1) fails with EINTR
    int writes;
  } cases[] = {
      {"no pieces", {}, std::nullopt, 0, 0},
      {"only empty pieces", {"", ""}, std::nullopt, 0, 0},
      {"empty pieces between others", {"", "ab", "", "", "c", ""}, std::nullopt, 0, 1},
      {"more pieces than one write takes", many, std::nullopt, 0, 3},
      {"writes that stop inside a piece", {"abc", "defgh", "", "ij"}, 4, 0, 3},
      {"writes that stop between pieces", {"ab", "cd", "ef"}, 2, 0, 3},
      {"an interrupted write is tried again", {"ab", "cd"}, std::nullopt, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.clear();
    if (c.cap) env.cap_writes(*c.cap);
    if (c.interrupted_write) env.fail_nth(Op::Write, c.interrupted_write, EINTR);
    const int before = env.count(Op::Write);
    const std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
    {
      auto file = env.open(dir / "f", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_TRUE(file);
      ASSERT_TRUE(write_all_pieces(env, *file, views));
    }
    std::string want;
    for (const auto& piece : c.pieces) want += piece;
    EXPECT_EQ(read_file(dir / "f"), want);
    EXPECT_EQ(env.count(Op::Write) - before, c.writes);
  }
}

TEST_F(FileUtilTest, WriteAllPiecesFailsOnAWriteThatTakesNothingOrFails) {
  auto file = env.open(dir / "f", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file);
  const std::vector<std::string_view> pieces = {"ab", "c"};
  env.cap_writes(0);
  auto zero = write_all_pieces(env, *file, pieces);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "failed to write whole buffer");
  env.clear();
  env.fail_nth(Op::Write, 1, ENOSPC);
  auto full = write_all_pieces(env, *file, pieces);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ENOSPC);
}

TEST_F(FileUtilTest, ReadRegularFileCases) {
  write_file(dir / "four", "1234");
  write_file(dir / "empty", "");
  ASSERT_EQ(::mkdir((dir / "subdir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "four").c_str(), (dir / "link-file").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "subdir").c_str(), (dir / "link-dir").c_str()), 0);

  struct Case {
    const char* name;
    std::uint64_t limit;
    const char* content;  // nullptr: an error is expected
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"four", 4, "1234", {}, ""},
      {"four", 100, "1234", {}, ""},
      {"empty", 1, "", {}, ""},
      {"link-file", 4, "1234", {}, ""},
      {"four", 3, nullptr, ErrorKind::InvalidData, "record bytes exceed limit 3"},
      {"subdir", 4, nullptr, ErrorKind::InvalidData, "record is not a regular file"},
      {"link-dir", 4, nullptr, ErrorKind::InvalidData, "record is not a regular file"},
      {"missing", 4, nullptr, ErrorKind::NotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
    auto got = read_regular_file(env, dir / c.name, c.limit);
    if (c.content != nullptr) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(text_of(*got), c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind);
      if (c.message != nullptr) {
        EXPECT_EQ(got.error().display(), c.message);
      }
    }
  }
}

// Reports a size of zero from fstat and counts the bytes read, as a file that
// grows between the check and the read would look.
class GrowingFileEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::expected<FileInfo, SysError> fstat(const File& file) override {
    auto info = EnvWrapper::fstat(file);
    if (info) info->size = 0;
    return info;
  }
  std::expected<std::size_t, SysError> read(File& file, std::span<std::uint8_t> buf) override {
    auto n = EnvWrapper::read(file, buf);
    if (n) bytes_read += *n;
    return n;
  }
  std::size_t bytes_read = 0;
};

TEST_F(FileUtilTest, ReadNeverTakesMoreThanOnePastTheLimit) {
  write_file(dir / "big", std::string(100000, 'x'));
  GrowingFileEnv growing(default_env());
  auto got = read_regular_file(growing, dir / "big", 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "record bytes exceed limit 10");
  EXPECT_EQ(growing.bytes_read, 11u);
}

// Whether another open file description can take the lock on `path` now.
bool lock_is_free(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// What a descriptor really is, links resolved, whatever name opened it; and
// nothing for what has no path.
// Disk blocks (of 512 bytes) a file takes.
std::uint64_t blocks_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_blocks);
}

// A copy reads as its source does and takes no more of the disk: the ranges
// the source holds no bytes for stay holes, wherever they lie.
TEST_F(FileUtilTest, CopyFileDataKeepsHoles) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const struct {
    const char* label;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::string>> data;  // (offset, bytes)
  } cases[] = {
      {"empty", 0, {}},
      {"all hole", 8 * kMiB, {}},
      {"no hole", 200000, {{0, std::string(200000, 'x')}}},
      {"head, middle, trailing hole", 8 * kMiB + 123, {{0, "head"}, {3 * kMiB + 17, "middle"}}},
      {"leading hole, data at the end", 8 * kMiB, {{8 * kMiB - 5, "tail!"}}},
      {"data across the buffer's size", 4 * kMiB, {{kMiB - 3, std::string(70000, 'y')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string src = dir / "src", dst = dir / "dst";
    ::unlink(src.c_str());
    ::unlink(dst.c_str());
    {
      const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      for (const auto& [offset, bytes] : c.data) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
      }
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
      ::close(fd);
    }
    auto from = env.open(src, O_RDONLY, 0);
    auto to = env.open(dst, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(from && to);
    ASSERT_TRUE(copy_file_data(env, *from, *to, c.size));
    EXPECT_EQ(std::filesystem::file_size(dst), c.size);
    EXPECT_TRUE(read_file(dst) == read_file(src));
    EXPECT_LE(blocks_of(dst), blocks_of(src));
  }

  // A failing look for data, read or write fails the copy with its error.
  write_sparse(dir / "sparse", "head", 4 * kMiB);
  for (const Op op : {Op::Seek, Op::Read, Op::Write}) {
    SCOPED_TRACE(static_cast<int>(op));
    const std::string dst = dir / "failed";
    ::unlink(dst.c_str());
    auto from = env.open(dir / "sparse", O_RDONLY, 0);
    auto to = env.open(dst, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(from && to);
    env.fail_nth(op, 1);
    const auto copied = copy_file_data(env, *from, *to, 4 * kMiB);
    env.clear();
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code, EIO);
  }
}

TEST_F(FileUtilTest, FdPathIsTheRealPathOfWhatWasOpened) {
  write_file(dir / "real.toml", "");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "real.toml", dir / "sub/link.toml");
  std::filesystem::create_directory_symlink(dir.path(), dir / "up");
  for (const char* name : {"real.toml", "sub/link.toml", "up/sub/link.toml", "sub/../real.toml"}) {
    SCOPED_TRACE(name);
    auto file = default_env().open(dir / name, O_RDONLY, 0);
    ASSERT_TRUE(file);
    EXPECT_EQ(fd_path(file->fd()), dir / "real.toml");
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(fd_path(pipe_fds[0]), "");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(fd_path(-1), "");
}

// A walk to a directory looks each name up only where no other user may
// change it: it stops at the first directory on the way that others may
// write without the sticky bit, or that is another user's, and at a link
// another user may replace; it follows a link of this user's (or root's) as
// it stands, and judges the last directory for the caller to.
TEST_F(FileUtilTest, AWalkStopsWhereAnotherUserMayChangeANameOnTheWay) {
  // The test's own directory must lie where names hold for the held cases.
  if (auto own = walk_where_names_hold(env, dir.path()); !own || !own->holds())
    GTEST_SKIP() << "this test's directory " << dir.path() << " lies below one that others may write";
  const auto make = [&](const std::string& rel, mode_t mode) {
    ASSERT_EQ(::mkdir((dir / rel).c_str(), mode), 0) << rel;
    ASSERT_EQ(::chmod((dir / rel).c_str(), mode), 0) << rel;  // whatever the umask
  };
  make("held", 0755);
  make("held/sub", 0755);
  make("open", 0777);
  make("open/in", 0755);
  make("sticky", 01777);
  make("sticky/mine", 0755);
  make("last_open", 0777);
  ASSERT_EQ(::symlink("held", (dir / "up").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "held").c_str(), (dir / "whole").c_str()), 0);
  ASSERT_EQ(::symlink("../held", (dir / "sticky/link").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  write_file(dir / "file", "x");
  const bool root = ::geteuid() == 0;
  if (root) {
    make("sticky/theirs", 0755);
    ASSERT_EQ(::chown((dir / "sticky/theirs").c_str(), 65534, 65534), 0);
    make("held/theirs", 0755);
    ASSERT_EQ(::chown((dir / "held/theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink("../held", (dir / "sticky/their_link").c_str()), 0);
    ASSERT_EQ(::lchown((dir / "sticky/their_link").c_str(), 65534, 65534), 0);
  }
  const std::string sub = dir / "held/sub";
  const std::string kTheirsToRename =
      "belongs to another user, who may rename it in the sticky directory that holds it";
  const struct {
    std::string path;  // relative: below the test's directory
    std::string reached;  // empty: stopped short, or failed
    bool holds;
    std::string stopped_at, why;  // where it stopped, relative
    int error;  // what it failed with, or 0
    bool needs_root;
  } cases[] = {
      {"held/sub", sub, true, "", "", 0, false},
      {"up/sub", sub, true, "", "", 0, false},
      {"whole/sub", sub, true, "", "", 0, false},
      {"held/./../held//sub/", sub, true, "", "", 0, false},
      {"sticky/mine", dir / "sticky/mine", true, "", "", 0, false},
      {"sticky/link/sub", sub, true, "", "", 0, false},
      {"last_open", dir / "last_open", false, "", "", 0, false},
      {"open/in", "", false, "open", "may be written by other users and is not sticky", 0, false},
      {"open/../held/sub", sub, true, "", "", 0, false},  // nothing is looked up in it
      // Another user's entry in a sticky directory is its owner's to rename,
      // wherever the path goes on from it.
      {"sticky/theirs/x", "", false, "sticky/theirs", kTheirsToRename, 0, true},
      {"sticky/theirs", "", false, "sticky/theirs", kTheirsToRename, 0, true},
      {"sticky/theirs/..", "", false, "sticky/theirs", kTheirsToRename, 0, true},
      {"sticky/theirs/../mine", "", false, "sticky/theirs", kTheirsToRename, 0, true},
      // Where only the user and root may write, its name holds; names in it do not.
      {"held/theirs", dir / "held/theirs", false, "", "", 0, true},
      {"held/theirs/..", dir / "held", true, "", "", 0, true},
      {"held/theirs/x", "", false, "held/theirs", "belongs to another user, who may move anything in it", 0, true},
      {"sticky/their_link/sub", "", false, "sticky/their_link", "is a link of another user's, who may replace it", 0,
       true},
      {"loop/x", "", false, "", "", ELOOP, false},
      {"file/x", "", false, "", "", ENOTDIR, false},
      {"missing/x", "", false, "", "", ENOENT, false},
      // No program could take it by that name.
      {"held" + std::string(PATH_MAX, '/') + "sub", "", false, "", "", ENAMETOOLONG, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needs_root && !root) continue;
    auto walked = walk_where_names_hold(env, dir / c.path);
    if (c.error != 0) {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().code, c.error) << walked.error().display();
      continue;
    }
    ASSERT_TRUE(walked) << walked.error().display();
    EXPECT_EQ(walked->holds(), c.holds);
    if (c.reached.empty()) {
      EXPECT_EQ(walked->stopped_at, dir / c.stopped_at);
      EXPECT_EQ(walked->why, c.why);
      EXPECT_FALSE(walked->per_process);
      continue;
    }
    EXPECT_EQ(walked->stopped_at, "");
    EXPECT_EQ(walked->path, c.reached);
    struct stat named{}, held{};
    ASSERT_EQ(::stat(c.reached.c_str(), &named), 0);
    ASSERT_EQ(::fstat(walked->dir.fd(), &held), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);  // the directory itself, open for reading
    EXPECT_EQ(::fcntl(walked->dir.fd(), F_GETFL) & O_PATH, 0);
  }
  auto relative = walk_where_names_hold(env, "held/sub");
  ASSERT_FALSE(relative);
  EXPECT_TRUE(relative.error().is(ErrorKind::InvalidInput));
  // Each process resolves these to a directory of its own, or to none: its
  // magic links name no path the walk could judge for another process.
  const int held = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  for (const std::string& path : {std::string("/proc/self/cwd"), "/proc/" + std::to_string(::getpid()) + "/cwd/.",
                                  "/dev/fd/" + std::to_string(held), "/proc/thread-self/fd/" + std::to_string(held)}) {
    SCOPED_TRACE(path);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;  // no /proc, or no /dev/fd, here
    auto walked = walk_where_names_hold(env, path);
    ASSERT_TRUE(walked) << walked.error().display();
    EXPECT_FALSE(walked->holds());
    EXPECT_EQ(walked->stopped_at, "/proc");
    EXPECT_TRUE(walked->per_process);
  }
  ::close(held);
  if (!root) GTEST_SKIP() << "the cases of another user's directory and link need root";
}

TEST(LiesWithinTest, WholeComponentsOfResolvedPaths) {
  const struct {
    std::string_view path, root;
    bool within;
  } cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
      {"/a/b", "/", true},    {"/", "/", true},         {"", "/a", false},        {"/a", "", false},
      {"", "", false},        {"/x", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

// Where a descriptor stands is where the kernel's resolution took it, ".."
// after a link included; reopening it reads that very file.
TEST_F(FileUtilTest, OpenedWithinJudgesTheDescriptorAndReopenReadsIt) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "root/sub");
  fs::create_directories(dir / "out/deep");
  write_file(dir / "root/f", "inside");
  write_file(dir / "out/f", "outside");
  fs::create_directory_symlink(dir / "out/deep", dir / "root/away");
  fs::create_directory_symlink("sub", dir / "root/down");
  Env& env = default_env();
  auto root = env.open(dir / "root", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(root);
  const std::string root_real = fd_path(root->fd());
  const struct {
    std::string name;
    bool within;
    std::string text;
  } cases[] = {
      {"f", true, "inside"},
      {"down/../f", true, "inside"},  // "down/.." is sub's parent, the root
      {"away/../f", false, "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reference = env.open_at(*root, c.name, O_PATH, 0);
    ASSERT_TRUE(reference);
    EXPECT_EQ(opened_within(*reference, root_real), c.within);
    auto file = reopen(env, *reference, O_RDONLY);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path(), reference->path());
    std::array<std::uint8_t, 16> buffer{};
    const auto n = env.read(*file, buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), c.text);
  }
  EXPECT_TRUE(opened_within(*root, root_real));
  EXPECT_FALSE(opened_within(File(), root_real));
}

TEST_F(FileUtilTest, TempFileNameModeAndLock) {
  mode_t old = ::umask(0);
  auto temp = create_temp_file(env, dir.path(), 0600);
  ::umask(old);
  ASSERT_TRUE(temp);
  const std::string name = temp->path.substr(dir.path().size() + 1);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.tmp[A-Za-z0-9]{6}\.locked)"))) << name;
  EXPECT_TRUE(is_locked_temp_name(name));
  EXPECT_EQ(mode_of(temp->path), 0600u);
  EXPECT_NE(::fcntl(temp->file.fd(), F_GETFD) & FD_CLOEXEC, 0);
  // Held by the writer's descriptor, even against this same process.
  EXPECT_FALSE(lock_is_free(temp->path));
  temp->file.close();
  EXPECT_TRUE(lock_is_free(temp->path));
}

TEST_F(FileUtilTest, TempFileGivesUpAfterEveryNameIsTaken) {
  // Random bytes of 0 always draw "AAAAAA".
  env.fix_random(0);
  write_file(dir / ".tmpAAAAAA.locked", "");
  auto temp = create_temp_file(env, dir.path(), 0600);
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().display(), "too many temporary files exist");
  EXPECT_EQ(env.count(Op::Open), kMaxTempAttempts);
}

TEST_F(FileUtilTest, TempDirNameModeAndCollisions) {
  auto made = create_temp_dir(env, dir.path(), "scratch-");
  ASSERT_TRUE(made) << made.error().display();
  const std::string prefix = dir / "scratch-";
  ASSERT_TRUE(made->starts_with(prefix)) << *made;
  EXPECT_TRUE(std::regex_match(made->substr(prefix.size()), std::regex("[A-Za-z0-9]{6}"))) << *made;
  EXPECT_EQ(mode_of(*made), 0700u);

  env.fix_random(0);
  ASSERT_TRUE(create_temp_dir(env, dir.path(), "taken-"));
  auto again = create_temp_dir(env, dir.path(), "taken-");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "too many temporary files exist");
  EXPECT_EQ(create_temp_dir(env, dir / "missing", "x-").error().kind, ErrorKind::NotFound);
}

// What the tree holds goes, links included; what a link leads to stays.
TEST_F(FileUtilTest, RemoveTreeTakesTheTreeButNotWhatLinksLeadTo) {
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/a/b");
  std::filesystem::create_directories(dir / "outside");
  write_file(dir / "outside/keep", "k");
  write_file(tree + "/f", "f");
  write_file(tree + "/a/b/g", "g");
  ::chmod((tree + "/a/b/g").c_str(), 0);
  std::filesystem::create_directory_symlink(dir / "outside", tree + "/a/to_dir");
  std::filesystem::create_symlink(dir / "outside/keep", tree + "/to_file");
  remove_tree(env, tree + "/");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(read_file(dir / "outside/keep"), "k");

  // A link in the tree's own place is removed, not followed.
  std::filesystem::create_directory_symlink(dir / "outside", dir / "link");
  remove_tree(env, dir / "link");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(list_dir(dir / "outside"), std::vector<std::string>{"keep"});
  remove_tree(env, dir / "absent");  // nothing to do
}

// Directories whose owner may not enter them are opened up and emptied, and
// never a link: a mode-0 directory, and a link to a directory outside, whose
// mode stays; a tree deeper than the descriptors the process may hold goes
// whole.
TEST_F(FileUtilTest, RemoveTreeChangesNothingThroughALinkAndGoesAnyDepth) {
  const std::string tree = dir / "tree";
  std::filesystem::create_directories(tree + "/closed/inner");
  std::filesystem::create_directories(dir / "outside");
  ::chmod((dir / "outside").c_str(), 0555);
  write_file(tree + "/closed/inner/f", "f");
  std::filesystem::create_directories(tree + "/unwritable/inner");
  ::chmod((tree + "/unwritable").c_str(), 0500);
  ::chmod((tree + "/closed/inner").c_str(), 0);
  ::chmod((tree + "/closed").c_str(), 0);
  std::filesystem::create_directory_symlink(dir / "outside", tree + "/link");
  // chmod_at of a link's name changes nothing of what it leads to.
  auto held = env.open(tree, O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(held);
  EXPECT_FALSE(env.chmod_at(*held, "link", 0700));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  held->close();

  // Deeper than the descriptors this process may hold, in a copy of it.
  const int status = in_child([&] {
    std::string deep = tree;
    for (int i = 0; i < 600; ++i) {
      deep += "/d";
      if (::mkdir(deep.c_str(), 0700) != 0) return 10;
    }
    write_file(deep + "/bottom", "b");
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 11;
    remove_tree(env, tree);
    return ::access(tree.c_str(), F_OK) == 0 ? 12 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"outside"});
  ASSERT_EQ(::stat((dir / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
}

// A bounded removal stops when its budget is spent and a later one goes on
// where it stopped, however the entries lie: many in one directory, or one
// on each of many levels.
TEST_F(FileUtilTest, ABoundedRemovalGoesOnWhereItStopped) {
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "deep" : "wide");
    const std::string tree = dir / "tree";
    std::string at = tree;
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    for (int i = 0; i < 300; ++i) {
      if (deep) {
        at += "/d";
        ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
      } else {
        write_file(tree + "/f" + std::to_string(i), "");
      }
    }
    auto parent = env.open(dir.path(), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_TRUE(parent);
    int calls = 0;
    for (bool done = false; !done && calls < 1000; ++calls) {
      RemovalBudget budget{50};
      done = remove_tree_at(env, *parent, "tree", &budget);
      EXPECT_TRUE(done || budget.entries == 0);
    }
    EXPECT_GT(calls, 1);
    EXPECT_LT(calls, 1000);
    EXPECT_TRUE(list_dir(dir.path()).empty());
  }
}

// Runs a sweep of the directory just before the writer locks its new
// temporary file: the moment a sweep may take it for a dead writer's.
class SweepBeforeLockEnv : public EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  std::expected<void, SysError> lock(File& file) override {
    if (races_left > 0) {
      --races_left;
      swept += sweep_abandoned_temp_files(default_env(), *parent_path(file.path()));
    }
    return EnvWrapper::lock(file);
  }
  int races_left = 1;
  std::size_t swept = 0;
};

TEST_F(FileUtilTest, TempFileSweptBeforeItsLockIsNotUsed) {
  SweepBeforeLockEnv racing(env);
  auto temp = create_temp_file(racing, dir.path(), 0600);
  ASSERT_TRUE(temp);
  EXPECT_EQ(racing.swept, 1u);
  // The first name was lost to the sweep; the file returned has a name.
  EXPECT_EQ(env.count(Op::Open), 2);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{temp->path.substr(dir.path().size() + 1)});
}

TEST_F(FileUtilTest, SweepRemovesOnlyTemporariesWithoutAWriter) {
  auto live = create_temp_file(env, dir.path(), 0600);
  ASSERT_TRUE(live);
  auto dead = create_temp_file(env, dir.path(), 0600);
  ASSERT_TRUE(dead);
  dead->file.close();  // what the kernel does for a killed writer
  const std::string live_name = live->path.substr(dir.path().size() + 1);

  // Names outside the locked form are never touched: an old version's
  // temporary file may still be written.
  const std::vector<std::string> kept_names = {".tmpAAAAAA",        ".tmpAAAAA.locked",   ".tmpAAAAAAA.locked",
                                               ".tmpAAA-AA.locked", ".tmpAAAAAA.lockedx", "bafyblock.cbor"};
  for (const auto& name : kept_names) write_file(dir / name, "");
  ASSERT_EQ(::mkdir((dir / ".tmpBBBBBB.locked").c_str(), 0700), 0);

  // A writer in another process, alive, then killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto temp = create_temp_file(default_env(), dir.path(), 0600);
    if (!temp) ::_exit(1);
    const std::string name = temp->path.substr(dir.path().size() + 1);
    if (::write(ready[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char buf[64];
  ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  ASSERT_GT(n, 0);
  const std::string child_name(buf, static_cast<std::size_t>(n));

  EXPECT_EQ(sweep_abandoned_temp_files(env, dir.path()), 1u);
  EXPECT_FALSE(std::filesystem::exists(dead->path));
  EXPECT_TRUE(std::filesystem::exists(live->path));
  EXPECT_TRUE(std::filesystem::exists(dir / child_name));
  for (const auto& name : kept_names) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(sweep_abandoned_temp_files(env, dir.path()), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / child_name));
  EXPECT_TRUE(std::filesystem::exists(live->path));
  EXPECT_TRUE(std::filesystem::is_directory(dir / ".tmpBBBBBB.locked"));
  EXPECT_EQ(sweep_abandoned_temp_files(env, dir.path() + "/missing"), 0u);
  EXPECT_TRUE(is_locked_temp_name(live_name));
}

// A family of its own, in an open directory: the caller's part stands in
// the name, cut where the name would grow past what a directory holds, and
// a sweep of one family leaves the other's files alone.
TEST_F(FileUtilTest, NamedTempFilesInAnOpenDirectory) {
  constexpr TempNaming naming{".", ".part-tmp", true};
  auto opened = env.open(dir.path(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(opened);
  const File& home = *opened;
  auto short_part = create_temp_file_at(env, home, 0600, naming, "main.c.");
  ASSERT_TRUE(short_part);
  EXPECT_TRUE(std::regex_match(short_part->name, std::regex(R"(\.main\.c\.[A-Za-z0-9]{6}\.part-tmp)")))
      << short_part->name;
  EXPECT_EQ(short_part->path, dir / short_part->name);
  EXPECT_FALSE(lock_is_free(short_part->path));
  auto long_part = create_temp_file_at(env, home, 0600, naming, std::string(300, 'n') + ".");
  ASSERT_TRUE(long_part) << long_part.error().display();
  EXPECT_EQ(long_part->name.size(), kMaxNameBytes);
  EXPECT_TRUE(long_part->name.starts_with("." + std::string(239, 'n')));

  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {".a.AbCd12.part-tmp", true}, {".AbCd12.part-tmp", false},    {".a.AbCd1.part-tmp", false},
      {"a.AbCd12.part-tmp", false}, {".a.AbCd12.part-tmpx", false}, {".a.Ab_d12.part-tmp", false},
      {".tmpAbCd12.locked", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temp_name(c.name, naming), c.ours) << c.name;
  EXPECT_FALSE(is_locked_temp_name(short_part->name));

  // Writers gone: only this family's files go, and only by this sweep.
  long_part->file.close();
  auto store_kind = create_temp_file(env, dir.path(), 0600);
  ASSERT_TRUE(store_kind);
  store_kind->file.close();
  EXPECT_EQ(sweep_abandoned_temp_files(env, dir.path()), 1u);
  EXPECT_TRUE(std::filesystem::exists(long_part->path));
  EXPECT_EQ(sweep_abandoned_temp_files_at(env, home, naming), 1u);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{short_part->name});
}

// A writer that made a plain fork() (as multiprocessing's fork start method
// does) and then died: the copy it made lives on, yet its temporary file is
// reclaimed, because the copy dropped its share of the file as it started.
// The writer's own lock still holds while the writer lives.
TEST_F(FileUtilTest, AForkedCopyOfADeadWriterKeepsNoTemporaryFile) {
  int report[2], hold[2], started[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(started), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    auto temp = create_temp_file(default_env(), dir.path(), 0600);
    if (!temp) ::_exit(1);
    const pid_t copy = ::fork();
    if (copy == 0) {
      ::close(hold[1]);
      ::alarm(60);  // never outlives a test that lost it
      // Running code of its own: whatever a fork does to the copy is done.
      if (::write(started[1], "s", 1) != 1) ::_exit(1);
      char byte;
      (void)::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    char byte;
    if (::read(started[0], &byte, 1) != 1) ::_exit(3);
    // The writer still holds its lock after the fork.
    const int other = ::open(temp->path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool held = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0;
    const std::string line = std::to_string(copy) + " " + (held ? "held" : "free");
    if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
    ::_exit(0);  // dies with its temporary file left behind
  }
  ::close(report[1]);
  ::close(hold[0]);
  ::close(started[0]);
  ::close(started[1]);
  char buf[64];
  const ssize_t n = ::read(report[0], buf, sizeof buf);
  ::close(report[0]);
  ::waitpid(writer, nullptr, 0);
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<std::size_t>(n));
  const pid_t copy = static_cast<pid_t>(std::stol(line));
  EXPECT_TRUE(line.ends_with(" held")) << line;
  ASSERT_EQ(::kill(copy, 0), 0) << "the copy is alive while the sweep runs";
  EXPECT_EQ(sweep_abandoned_temp_files(env, dir.path()), 1u);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
  ::close(hold[1]);
  ::kill(copy, SIGKILL);
}

TEST_F(FileUtilTest, TempFileDoesNotRetryOtherFailures) {
  auto temp = create_temp_file(env, dir / "missing", 0600);
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(env.count(Op::Open), 1);
}

}  // namespace
}  // namespace sorv::platform
