/*
 * Checks the calls of the default Env against the real operating system: files, directories,
 * links, locks, descriptors, random bytes, processes and clocks. Tests that touch the file system
 * work inside the fixture's temporary directory and often confirm a result by another route, such
 * as a raw system call or a file helper. Failures are compared as SysError values, by kind where
 * the errno is mapped and by code where the exact errno matters. A FaultEnv wrapped around the
 * same Env appears where a failure has to be provoked or the clock moved.
 */
#include "platform/env.hpp"

#include "platform/allocation_fault.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace sorv::platform {
namespace {

// GoogleTest builds a new fixture for each test, so each gets its own TempDir, while env refers to
// the one default Env they all share.
class EnvTest : public ::testing::Test {
 protected:
  Env& env = default_env();
  TempDir dir;
};

TEST(SysErrorTest, ErrnoCarriesKindAndSystemText) {
  struct Case {
    int code;
    ErrorKind kind;
  };
  // EACCES has no kind of its own here and falls to Other, yet its code and system text must still
  // come through unchanged.
  for (const Case& c : {Case{ENOENT, ErrorKind::NotFound}, Case{EEXIST, ErrorKind::AlreadyExists},
                        Case{EWOULDBLOCK, ErrorKind::WouldBlock}, Case{EINTR, ErrorKind::Interrupted},
                        Case{EACCES, ErrorKind::Other}}) {
    SysError e = SysError::from_errno(c.code);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.display(), std::strerror(c.code));
  }
}

// The readings are taken in the order before, ahead, after. Since the wrapped clock only moves
// forward, ahead is at least one hour past before, and after stays below ahead as long as the test
// itself takes less than an hour.
TEST(EnvClockTest, FaultEnvRunsAheadOfTheClockItWraps) {
  FaultEnv moved{default_env()};
  const auto before = default_env().now();
  moved.advance_clock(std::chrono::hours(1));
  const auto ahead = moved.now();
  EXPECT_GE(ahead - before, std::chrono::hours(1));
  // The wrapped clock did not move, and never goes back.
  const auto after = default_env().now();
  EXPECT_LE(before, after);
  EXPECT_LT(after, ahead);
}

TEST(SysErrorTest, FixedTexts) {
  EXPECT_EQ(SysError::too_large(256).display(), "record bytes exceed limit 256");
  EXPECT_EQ(SysError::not_regular_file().display(), "record is not a regular file");
  EXPECT_EQ(SysError::write_zero().display(), "failed to write whole buffer");
  EXPECT_EQ(SysError::too_many_temporary_files().display(), "too many temporary files exist");
  EXPECT_EQ(SysError::too_many_temporary_files().kind, ErrorKind::AlreadyExists);
}

TEST_F(EnvTest, CreateDirsMakesEveryMissingParentWithTheMode) {
  // A fixed umask keeps the expected modes independent of the caller's: 0700 with the bits of 022
  // removed is still 0700.
  mode_t old = ::umask(022);
  // The doubled and the trailing slash yield empty components, which must neither fail nor create
  // anything extra.
  std::string deep = dir / "a/b//c/";
  ASSERT_TRUE(env.create_dirs(deep, 0700));
  ::umask(old);
  // Parents made along the way carry the requested mode too, not just the last directory.
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(mode_of(dir / p), 0700u) << p;
  }
  // An existing directory is accepted.
  EXPECT_TRUE(env.create_dirs(dir / "a/b", 0700));
}

TEST_F(EnvTest, CreateDirsRefusesAFileInTheWay) {
  write_file(dir / "f", "x");
  auto made = env.create_dirs(dir / "f", 0700);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ErrorKind::AlreadyExists);
  // The file now stands in the middle of the path rather than at its end, so the error is ENOTDIR
  // instead of AlreadyExists.
  auto under = env.create_dirs(dir / "f/g", 0700);
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().code, ENOTDIR);
}

TEST_F(EnvTest, CanonicalPathResolvesLinksAndDots) {
  ASSERT_TRUE(env.create_dirs(dir / "real/sub", 0700));
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // The link becomes real, the single dot drops out, and sub/.. cancels, which leaves real/sub.
  // The comparison also needs the temporary directory's own path to be free of links.
  auto resolved = env.canonical_path(dir / "link/./sub/../sub");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, dir / "real/sub");
  auto missing = env.canonical_path(dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST_F(EnvTest, StatFollowsLinks) {
  write_file(dir / "file", "12345");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "to-dir").c_str()), 0);
  // The target is never created, so following this link ends in a missing file even though the
  // link itself exists.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);

  auto file = env.stat(dir / "to-file");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->type, FileType::Regular);
  // Five is the length of the target's content, which shows that the size is not that of the
  // link's own text.
  EXPECT_EQ(file->size, 5u);
  auto d = env.stat(dir / "to-dir");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, FileType::Directory);
  auto dangling = env.stat(dir / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind, ErrorKind::NotFound);
}

TEST_F(EnvTest, EveryDescriptorIsCloseOnExec) {
  auto file = env.open(dir / "f", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(file);
  EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0);
  // None of the group and other bits may be set on a file created with 0600.
  EXPECT_EQ(mode_of(dir / "f") & 0077, 0u);
}

// Every way a File is had meets a shortage of memory at any of its
// allocations (its name among them) by failing, and leaves no descriptor
// open behind it.
TEST_F(EnvTest, AShortageAtAnyStepOfAnOpenLeavesNoDescriptor) {
  // Names longer than a string keeps in place, so that each is allocated.
  const std::string name = "a-name-longer-than-a-short-string";
  // The file is made beforehand so that the ways below open an existing one; the temporary File
  // closes at the end of this statement.
  ASSERT_TRUE(env.open(dir / name, O_RDWR | O_CREAT, 0600));
  auto parent = env.open(dir.path(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(parent);
  const struct {
    const char* way;
    std::function<std::expected<File, SysError>()> open;
  } ways[] = {
      {"open", [&] { return env.open(dir / name, O_RDONLY, 0); }},
      {"open_at", [&] { return env.open_at(*parent, name, O_RDONLY, 0); }},
      {"open_beneath", [&] { return env.open_beneath(*parent, name, O_RDONLY, 0); }},
      {"duplicate", [&] { return env.duplicate(*parent); }},
  };
  // Counts the entries under /proc/self/fd. The iterator's own descriptor is listed as well, but
  // it is there in every count, so two counts can still be compared.
  const auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    const std::size_t before = open_descriptors();
    bool whole = false;
    // Fails the first allocation, then the second, and so on, until an open runs through without
    // reaching the armed failure. The bound of 1000 only stops a loop that would otherwise not
    // end.
    for (long at = 1; at < 1000 && !whole; ++at) {
      testing::fail_allocation(at);
      try {
        const auto opened = w.open();
        // If the armed allocation was never reached, the open needed fewer than at allocations and
        // every earlier step has already been tried.
        whole = !testing::allocation_failed();
        // An open may fail only when the shortage struck. The message reads error() only if the
        // expectation fails, and then opened is known to hold an error.
        EXPECT_TRUE(opened || !whole) << "allocation " << at << ": " << opened.error().display();
      } catch (const std::bad_alloc&) {
        testing::allocation_failed();
      }
      // By now opened has been destroyed, so the count must be back at its starting value after a
      // success as well as after a failure.
      EXPECT_EQ(open_descriptors(), before) << "allocation " << at;
    }
    // Tells a loop that ended in an undisturbed open from one that ran into its bound.
    EXPECT_TRUE(whole);
  }
}

TEST_F(EnvTest, FileClosesOnDestructionAndMove) {
  int fd;
  {
    auto file = env.open(dir / "f", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(file);
    File moved = std::move(*file);
    // The moved-from File still lives inside the expected and will be destroyed too; it must no
    // longer own the descriptor, or the number would be closed twice.
    EXPECT_FALSE(file->is_open());
    fd = moved.fd();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  // The number outlives the File on purpose. It is probed before anything else is opened, since a
  // new open could reuse it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(EnvTest, WriteReadAndSync) {
  auto file = env.open(dir / "f", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(file);
  const std::uint8_t data[] = {'a', 'b', 'c'};
  auto wrote = env.write(*file, data);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 3u);
  EXPECT_TRUE(env.sync(*file));
  EXPECT_TRUE(env.sync_dir(dir.path()));
  // The write left the offset at 3, so without going back to 0 the read would meet the end of the
  // file.
  ASSERT_EQ(::lseek(file->fd(), 0, SEEK_SET), 0);
  std::uint8_t buf[8];
  auto got = env.read(*file, buf);
  ASSERT_TRUE(got);
  // The buffer has room for 8 bytes but the file holds 3, so a short count is a success and not an
  // error.
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(std::memcmp(buf, data, 3), 0);

  auto missing = env.sync_dir(dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST_F(EnvTest, PublishNeverReplaces) {
  write_file(dir / "tmp1", "first");
  ASSERT_TRUE(env.publish(dir / "tmp1", dir / "target"));
  EXPECT_EQ(read_file(dir / "target"), "first");
  // The temporary name must be gone after a publish, leaving the target as the only entry.
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"target"});

  write_file(dir / "tmp2", "second");
  auto taken = env.publish(dir / "tmp2", dir / "target");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(read_file(dir / "target"), "first");
  // A refused publish leaves its source in place, so the caller still has the data and also has to
  // clean it up.
  EXPECT_EQ(read_file(dir / "tmp2"), "second");
}

TEST_F(EnvTest, RenameReplacesAndRemoveDeletes) {
  write_file(dir / "a", "new");
  write_file(dir / "b", "old");
  ASSERT_TRUE(env.rename(dir / "a", dir / "b"));
  EXPECT_EQ(read_file(dir / "b"), "new");
  ASSERT_TRUE(env.remove(dir / "b"));
  EXPECT_TRUE(list_dir(dir.path()).empty());
  auto again = env.remove(dir / "b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
}

// Two separate opens of one file conflict even within a single process. Record locks owned by the
// process would let the second one through.
TEST_F(EnvTest, LockIsPerOpenFileEvenInOneProcess) {
  auto first = env.open(dir / "lock", O_RDWR | O_CREAT, 0600);
  auto second = env.open(dir / "lock", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(env.lock(*first));
  auto refused = env.lock(*second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::WouldBlock);

  ASSERT_TRUE(env.unlock(*first));
  ASSERT_TRUE(env.lock(*second));
  // Closing the holder also frees it.
  second->close();
  // The first File gave up its lock above but stayed open, so it can take the lock again once the
  // second is closed.
  EXPECT_TRUE(env.lock(*first));
}

TEST_F(EnvTest, RandomBytesFillsMoreThanOneSystemCallServes) {
  // The buffer starts as zeros, so bytes that were never filled show up as zeros at the end.
  std::vector<std::uint8_t> bytes(1000, 0);
  ASSERT_TRUE(env.random_bytes(bytes));
  // The chance that the tail past 256 bytes stays all zero is nil.
  std::set<std::uint8_t> tail(bytes.begin() + 900, bytes.end());
  // The set holds the distinct values of the last 100 bytes; an untouched tail would give just
  // one, the zero.
  EXPECT_GT(tail.size(), 1u);
}

}  // namespace
}  // namespace sorv::platform

namespace sorv::platform {
namespace {

TEST_F(EnvTest, LinksModesAndLinkMetadata) {
  const std::string a = dir / "a";
  write_file(a, "x");
  ASSERT_TRUE(env.link(a, dir / "b").has_value());
  EXPECT_EQ(read_file(dir / "b"), "x");
  // The refused second link must not add to the link count that is checked below.
  auto taken = env.link(a, dir / "b");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().is(ErrorKind::AlreadyExists));

  auto file = env.open(a, O_RDONLY, 0);
  ASSERT_TRUE(file.has_value());
  // Changing the mode needs ownership of the file rather than write access, so a File opened
  // read-only will do. The umask plays no part, and 0640 is met exactly.
  ASSERT_TRUE(env.chmod(*file, 0640).has_value());
  EXPECT_EQ(env.stat(a)->mode, 0640u);
  // The two names are a and b; the symbolic link made afterwards would not count.
  EXPECT_EQ(env.fstat(*file)->links, 2u);

  ASSERT_EQ(::symlink(a.c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(env.lstat(dir / "link")->type, FileType::Other);
  EXPECT_EQ(env.stat(dir / "link")->type, FileType::Regular);
  // Modification times are on the real-time clock.
  const auto age = env.wall_now() - env.stat(a)->modified;
  // One second of slack lets the file's timestamp run slightly ahead of the wall clock.
  EXPECT_GE(age, std::chrono::seconds(-1));
  EXPECT_LT(age, std::chrono::minutes(5));
}

TEST_F(EnvTest, ProcessesAreProbedAndTellTheirStart) {
  const std::int64_t self = ::getpid();
  EXPECT_TRUE(env.probe_process(self).has_value());
  const pid_t child = ::fork();
  // The child leaves with _exit so that it runs none of the test program's exit handlers. The wait
  // that follows reaps it, as an unreaped child would still be found by its pid.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  struct Case {
    std::int64_t pid;
    int err;
  };
  // 2147483648 is one more than a 32-bit pid can hold and must not be cut down to another number.
  // For kill, 0 and -1 address groups of processes, so they have to be refused as pids.
  for (const Case& c : {Case{child, ESRCH}, Case{2147483648LL, ESRCH}, Case{0, ESRCH}, Case{-1, ESRCH}}) {
    auto probe = env.probe_process(c.pid);
    ASSERT_FALSE(probe.has_value()) << c.pid;
    EXPECT_EQ(probe.error().code, c.err) << c.pid;
  }
#if defined(__linux__)
  auto start = env.process_start(self);
  ASSERT_TRUE(start.has_value());
  // The start value must be stable between calls, or it could not be used to tell a process from a
  // later one with the same pid.
  EXPECT_EQ(env.process_start(self), start);
  EXPECT_FALSE(env.process_start(child).has_value());
#endif
  EXPECT_EQ(env.current_dir().value(), std::string(std::filesystem::current_path()));

  FaultEnv faults(env);
  // The probe error and the start value of a fake are independent: the process is reported as
  // gone, yet its start still reads 1.
  faults.fake_process(self, ESRCH, 1);
  EXPECT_FALSE(faults.probe_process(self).has_value());
  EXPECT_EQ(faults.process_start(self), std::optional<std::uint64_t>(1));
  faults.fail_on_path(Op::Link, dir / "c");
  EXPECT_FALSE(faults.link(dir / "a", dir / "c").has_value());
  // A call that was made to fail is counted like any other.
  EXPECT_EQ(faults.count(Op::Link), 1);
}

// The calls relative to an open directory look names up from it, whatever its
// path has come to name since it was opened.
TEST_F(EnvTest, CallsRelativeToAnOpenDirectory) {
  ASSERT_TRUE(env.create_dirs(dir / "d", 0700));
  auto d = env.open(dir / "d", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(d);
  // From here on the path held by d names nothing, so a call that looked names up by that path
  // instead of by descriptor would fail.
  ASSERT_EQ(::rename((dir / "d").c_str(), (dir / "moved").c_str()), 0);

  ASSERT_TRUE(env.create_dir_at(*d, "sub", 0700));
  EXPECT_EQ(env.create_dir_at(*d, "sub", 0700).error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(env.create_dir(dir / "moved/sub", 0700).error().kind, ErrorKind::AlreadyExists);
  // Unlike create_dirs, this call makes only the last component, so the missing parent "no" is an
  // error.
  EXPECT_EQ(env.create_dir(dir / "moved/no/sub", 0700).error().kind, ErrorKind::NotFound);
  ASSERT_TRUE(env.create_dir(dir / "moved/sub2", 0700));
  EXPECT_EQ(env.stat_at(*d, "sub2", false)->type, FileType::Directory);
  write_file(dir / "moved/f", "x");
  ASSERT_EQ(::link((dir / "moved/f").c_str(), (dir / "moved/g").c_str()), 0);
  ASSERT_EQ(::symlink("f", (dir / "moved/link").c_str()), 0);

  const auto f = env.stat_at(*d, "f", false);
  const auto g = env.stat_at(*d, "g", true);
  ASSERT_TRUE(f && g);
  EXPECT_EQ(f->type, FileType::Regular);
  EXPECT_FALSE(f->link);
  // Hard links are one file under two names, and the pair of device and inode is what identifies
  // it.
  EXPECT_EQ(std::pair(f->device, f->inode), std::pair(g->device, g->inode));
  EXPECT_NE(f->inode, env.stat_at(*d, "sub", true)->inode);
  // Without following, the entry itself is described: link is set and the type is Other. With
  // following, the same name yields the inode of f and link is clear.
  const auto link = env.stat_at(*d, "link", false);
  EXPECT_TRUE(link->link);
  EXPECT_EQ(link->type, FileType::Other);
  const auto followed = env.stat_at(*d, "link", true);
  EXPECT_FALSE(followed->link);
  EXPECT_EQ(followed->inode, f->inode);

  ASSERT_TRUE(env.rename_at(*d, "g", "h"));
  EXPECT_EQ(list_dir(dir / "moved"), (std::vector<std::string>{"f", "h", "link", "sub", "sub2"}));
  // A regular file is refused with ENOTDIR, so removing a directory can never delete a file by
  // mistake.
  EXPECT_EQ(env.remove_dir_at(*d, "f").error().code, ENOTDIR);
  ASSERT_TRUE(env.remove_dir_at(*d, "sub"));
  EXPECT_EQ(env.stat_at(*d, "sub", false).error().kind, ErrorKind::NotFound);
}

// A link's text is read and written as it stands, never resolved: relative,
// dangling, or longer than a first guess at its size.
TEST_F(EnvTest, LinksReadAndMadeFromAnOpenDirectory) {
  auto d = env.open(dir.path(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(d);
  // The text is 300 + 1 + 300 = 601 bytes, and each half is longer than the usual 255-byte limit
  // on a name. It could not be resolved as a path, only stored and read back.
  const std::string long_text = std::string(300, 'a') + "/" + std::string(300, 'b');
  int n = 0;
  for (const std::string& text : {std::string("f"), std::string("../nowhere"), std::string("/"), long_text}) {
    SCOPED_TRACE(text);
    const std::string name = "link" + std::to_string(++n);
    ASSERT_TRUE(env.make_link_at(text, *d, name));
    EXPECT_EQ(std::filesystem::read_symlink(dir / name).native(), text);
    EXPECT_EQ(env.read_link_at(*d, name).value(), text);
  }
  EXPECT_EQ(env.make_link_at("g", *d, "link1").error().kind, ErrorKind::AlreadyExists);
  write_file(dir / "f", "x");
  // EINVAL is how the system says that the entry exists but is not a symbolic link.
  EXPECT_EQ(env.read_link_at(*d, "f").error().code, EINVAL);
  EXPECT_EQ(env.read_link_at(*d, "absent").error().kind, ErrorKind::NotFound);
  // The explicit length keeps the NUL inside the string. A C call would stop there and quietly
  // make a link to "a", so the text has to be refused.
  EXPECT_EQ(env.make_link_at(std::string("a\0b", 3), *d, "nul").error().kind, ErrorKind::InvalidInput);

  FaultEnv faults(env);
  // Reading a link counts as Op::Read, matched on the directory's path joined with the name.
  faults.fail_on_path(Op::Read, dir / "link1");
  EXPECT_FALSE(faults.read_link_at(*d, "link1"));
  faults.fail_nth(Op::Link, 1);
  EXPECT_FALSE(faults.make_link_at("f", *d, "made"));
  EXPECT_EQ(std::pair(faults.count(Op::Read), faults.count(Op::Link)), std::pair(1, 1));
}

TEST_F(EnvTest, DuplicatesShareTheFileAndItsLockAndCloseReports) {
  write_file(dir / "f", "abcdef");
  auto file = env.open(dir / "f", O_RDONLY, 0);
  ASSERT_TRUE(file);
  ASSERT_TRUE(env.lock(*file));
  auto copy = env.duplicate(*file);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->path(), dir / "f");
  EXPECT_NE(copy->fd(), file->fd());
  EXPECT_EQ(::fcntl(copy->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // One open file description: the offset and the lock are the copy's too.
  std::uint8_t byte[2];
  ASSERT_EQ(env.read(*file, byte).value(), 2u);
  // The first read took "ab" and moved the shared offset to 2, so the copy goes on with "cd".
  ASSERT_EQ(env.read(*copy, byte).value(), 2u);
  EXPECT_EQ(std::string(byte, byte + 2), "cd");
  auto other = env.open(dir / "f", O_RDONLY, 0);
  EXPECT_EQ(env.lock(*other).error().kind, ErrorKind::WouldBlock);

  // The seek goes through the copy and the read through the original, which shows the sharing in
  // the other direction.
  ASSERT_TRUE(env.seek(*copy, 1));
  ASSERT_EQ(env.read(*file, byte).value(), 2u);
  EXPECT_EQ(std::string(byte, byte + 2), "bc");

  const int fd = copy->fd();
  ASSERT_TRUE(env.close(*copy));
  EXPECT_FALSE(copy->is_open());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  // Closing an already closed File reports nothing and closes nothing else.
  EXPECT_TRUE(env.close(*copy));
  // Closing one duplicate does not release the lock, because file still refers to the same open
  // file description.
  EXPECT_TRUE(env.lock(*other).error().is(ErrorKind::WouldBlock));

  FaultEnv faults(env);
  // The duplicate call below is a different Op, so it does not use up this rule; the first close
  // does.
  faults.fail_nth(Op::Close, 1);
  auto failing = faults.duplicate(*file);
  ASSERT_TRUE(failing);
  const int failing_fd = failing->fd();
  EXPECT_EQ(faults.close(*failing).error().code, EIO);
  EXPECT_EQ(::fcntl(failing_fd, F_GETFD), -1);  // gone all the same
  EXPECT_EQ(faults.count(Op::Duplicate), 1);
}

}  // namespace
}  // namespace sorv::platform
