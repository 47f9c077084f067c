/*
 * Checks on a real temporary directory that replacing a file leaves its old or its new contents,
 * keeps or sets the right mode and leaves no temporary name behind. The path form is tested first,
 * from the splitting of names through the resolving of links to the replace itself. The directory
 * form follows with a fixture of its own. Failures are provoked either by the file system, as with
 * a directory in the target's place, or by a FaultEnv wrapped around the default Env, which also
 * counts the calls. After a failure the tests look at the disk as well as at the returned error.
 */
#include "platform/durable_replace.hpp"

#include "base/bytes.hpp"
#include "platform/fault_env.hpp"
#include "platform/file_util.hpp"
#include "platform/scoped_env.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace sorv::platform {
namespace {

using base::bytes_of;

Env& env() { return default_env(); }

// Moves the whole process into a directory for the length of a scope, as bare names are looked up
// from there. Declared after the TempDir it enters, it is destroyed first, so the process has left
// the directory before the TempDir goes.
class Cwd {
 public:
  // The initializer reads the old directory before the body changes it; the other way round, the
  // destructor would return to `dir`.
  explicit Cwd(const std::string& dir) : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir); }
  ~Cwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(DurableReplace, FileNames) {
  struct Case {
    const char* path;
    const char* parent;  // nullptr: no file name
    const char* name;
  };
  // Trailing separators and "." go before the split: "a/b/." loses "." and then "/", which leaves
  // parent "a" and name "b". The root keeps "/" as its parent, while a bare name has "".
  const Case cases[] = {
      {"/home/u/.sorv/config.toml", "/home/u/.sorv", "config.toml"},
      {"config.toml", "", "config.toml"},
      {"/config.toml", "/", "config.toml"},
      {"a//b/", "a", "b"},
      {"a/b/.", "a", "b"},
      {"a/..", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {"", nullptr, nullptr},
      {".", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto parts = split_file_name(c.path);
    // A null parent stands for no result at all, which differs from the empty parent of a bare
    // name. The comparisons below run only for rows that have both strings.
    ASSERT_EQ(parts.has_value(), c.parent != nullptr);
    if (!parts) continue;
    EXPECT_EQ(parts->parent, c.parent);
    EXPECT_EQ(parts->name, c.name);
  }
}

TEST(DurableReplace, TemporaryNamesLieBesideTheTargetAndNeverRepeat) {
  const std::string pid = std::to_string(::getpid());
  auto a = replace_temp_path(env(), "/home/u/.sorv/config.toml");
  auto b = replace_temp_path(env(), "/home/u/.sorv/config.toml");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The temporary name has to share the target's directory, since rename(2) cannot cross file
  // systems.
  EXPECT_TRUE(a->starts_with("/home/u/.sorv/.config.toml." + pid + "-")) << *a;
  EXPECT_TRUE(a->ends_with(".tmp"));
  // The counter is the last part of the suffix and grows by one a name.
  auto counter = [](const std::string& p) {
    // For a name ending in "-7.tmp" the size is dash + 6, so the length is 6 - 5 = 1 and the
    // result is "7": the 5 stands for the dash itself and the four characters of ".tmp".
    const auto dash = p.rfind('-');
    return std::stoull(p.substr(dash + 1, p.size() - dash - 5));
  };
  EXPECT_EQ(counter(*b), counter(*a) + 1);
  EXPECT_FALSE(replace_temp_path(env(), "a/..").has_value());
}

TEST(DurableReplace, ModesFollowTheTarget) {
  TempDir dir;
  // Fixes the mask whatever the caller's shell has set: a new file then gets 0666 less 022, which
  // is 0644.
  ScopedUmask mask(022);
  struct Case {
    const char* name;
    int old_mode;  // -1: no target yet
    unsigned expect;
  };
  const Case cases[] = {
      {"new.toml", -1, 0644},
      {"secret.toml", 0600, 0600},
      {"tool.sh", 0755, 0755},
      {"shared.toml", 0666, 0666},  // the old bits, not narrowed by the umask either
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    // The explicit chmod sets the exact old bits, because a mode given at creation is cut by the
    // umask: 0666 would come out as 0644.
    if (c.old_mode >= 0) {
      write_file(path, "old");
      ::chmod(path.c_str(), static_cast<mode_t>(c.old_mode));
    }
    ASSERT_TRUE(replace_file_durably(env(), path, "new contents").has_value());
    EXPECT_EQ(read_file(path), "new contents");
    EXPECT_EQ(mode_of(path), c.expect);
  }
  for (const std::string& name : list_dir(dir.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST(DurableReplace, EmptyContentsAndLinks) {
  TempDir dir;
  write_file(dir / "real.toml", "old");
  ::chmod((dir / "real.toml").c_str(), 0640);
  std::filesystem::create_symlink(dir / "real.toml", dir / "link.toml");

  // Resolved first, a rewrite replaces the link's target and keeps the link.
  auto resolved = resolve_replace_target(env(), dir / "link.toml");
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(*resolved, dir / "real.toml");
  ASSERT_TRUE(replace_file_durably(env(), *resolved, "").has_value());
  EXPECT_EQ(read_file(dir / "real.toml"), "");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.toml"));

  // Given the link itself, the link becomes a file with its target's mode.
  ASSERT_TRUE(replace_file_durably(env(), dir / "link.toml", "x").has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.toml"));
  EXPECT_EQ(mode_of(dir / "link.toml"), 0640u);
  EXPECT_EQ(read_file(dir / "real.toml"), "");
}

TEST(DurableReplace, ABareNameSyncsNoDirectory) {
  TempDir dir;
  Cwd cwd(dir.path());
  FaultEnv faults(env());
  ASSERT_TRUE(replace_file_durably(faults, "config.toml", "a = 1\n").has_value());
  EXPECT_EQ(read_file(dir / "config.toml"), "a = 1\n");
  EXPECT_EQ(faults.count(Op::SyncDir), 0);
  // Only the directory sync is dropped for a bare name; the contents are still synced once, before
  // the rename.
  EXPECT_EQ(faults.count(Op::Sync), 1);

  auto fresh = resolve_replace_target(env(), "other.toml");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, dir / "other.toml");
  auto existing = resolve_replace_target(env(), "config.toml");
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(*existing, dir / "config.toml");
}

TEST(DurableReplace, ResolveMakesMissingParentsAndRefusesWhatCannotBeResolved) {
  TempDir dir;
  auto deep = resolve_replace_target(env(), dir / "a/b/config.toml");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*deep, dir / "a/b/config.toml");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/config.toml"));

  // The link exists but its target does not. Resolving has to fail here instead of taking the path
  // for a new file.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  auto dangling = resolve_replace_target(env(), dir / "dangling");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().display(), "No such file or directory (os error 2)");

  write_file(dir / "file", "");
  auto through_file = resolve_replace_target(env(), dir / "file/config.toml");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().display(), "Not a directory (os error 20)");
}

TEST(DurableReplace, NoFileNameCreatesNothing) {
  TempDir dir;
  auto out = replace_file_durably(env(), dir / "sub/..", "x");
  ASSERT_FALSE(out.has_value());
  // The `/` joins plain text, so the path and the rest of the message are written as one string.
  EXPECT_EQ(out.error().display(), dir / "sub/.. has no file name");
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

// Writing and syncing the temporary file succeed here; it is the rename that the system refuses,
// with EISDIR, so the clean-up after a late failure is tested without injection.
TEST(DurableReplace, ARenameOntoADirectoryFailsUncommitted) {
  TempDir dir;
  std::filesystem::create_directory(dir / "config.toml");
  auto out = replace_file_durably(env(), dir / "config.toml", "x");
  ASSERT_FALSE(out.has_value());
  const auto* replace = std::get_if<DurableReplaceError>(&out.error().error);
  ASSERT_NE(replace, nullptr);
  EXPECT_FALSE(replace->committed);
  EXPECT_EQ(out.error().display(), "could not replace " + dir / "config.toml" + ": Is a directory (os error 21)");
  // display() already ends in the source's text, and the cause chain adds it again, so it appears
  // twice.
  EXPECT_EQ(out.error().display_with_causes(), out.error().display() + ": Is a directory (os error 21)");
  EXPECT_EQ(replace->debug(), "DurableReplaceError { path: \"" + dir / "config.toml" +
                                  "\", committed: false, source: Is a directory (os error 21) }");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"config.toml"}));
}

// Each failing step leaves the target with its old or (past the rename) its
// new contents, and never a temporary file behind.
TEST(DurableReplace, InjectedFailuresLeaveOldOrNewContents) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  const std::string eio = "Input/output error (os error 5)";
  struct Case {
    const char* what;
    Op op;
    bool by_path;  // the rule names the target (or its directory), else the next call fails
    std::string expect_text;
    std::string expect_contents;
  };
  // Failures before the rename come back as the bare system error, while the last two are wrapped
  // with the target's path. Only the directory sync fails after the rename, hence the single
  // "new".
  const Case cases[] = {
      {"create", Op::Open, false, eio, "old"},
      {"mode", Op::Chmod, false, eio, "old"},
      {"write", Op::Write, false, eio, "old"},
      {"sync", Op::Sync, false, eio, "old"},
      {"rename", Op::Rename, true, "could not replace " + path + ": " + eio, "old"},
      {"directory sync", Op::SyncDir, true,
       "replaced " + path + ", but could not durably sync its parent directory: " + eio, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, "old");
    // A new FaultEnv for each case, so no rule or count carries over from the one before.
    FaultEnv faults(env());
    if (c.by_path) {
      // The directory sync is given the parent's path, not the target's. For the rename the rule
      // names the target, because the temporary name holds a clock reading and cannot be known
      // beforehand.
      faults.fail_on_path(c.op, c.op == Op::SyncDir ? dir.path() : path);
    } else {
      faults.fail_nth(c.op, 1);
    }
    auto out = replace_file_durably(faults, path, "new");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), c.expect_text);
    // `committed` must agree with the disk: true just where the new contents are expected.
    EXPECT_EQ(out.error().committed(), c.expect_contents == "new");
    EXPECT_EQ(read_file(path), c.expect_contents);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"config.toml"}));
  }
  // A write that accepts nothing.
  write_file(path, "old");
  FaultEnv faults(env());
  // Each write now succeeds with 0 bytes taken. Retrying would never end, so no progress has to
  // count as an error, one without a system error number.
  faults.cap_writes(0);
  auto out = replace_file_durably(faults, path, "new");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "failed to write whole buffer");
  EXPECT_EQ(read_file(path), "old");
}

// The directory form: a fixed mode and the locked temporary files of
// create_temp_file.
class DurableReplaceInDirectory : public ::testing::Test {
 protected:
  // Inside the fixture's tests this member hides the env() function above. GoogleTest builds a new
  // fixture for each test, so counts start at zero.
  FaultEnv env{default_env()};
  TempDir dir;
};

TEST_F(DurableReplaceInDirectory, ReplaceDurablyCreatesAndReplaces) {
  ASSERT_TRUE(replace_file_durably(env, dir.path(), "head", bytes_of("one\n"), 0600));
  EXPECT_EQ(read_file(dir / "head"), "one\n");
  ASSERT_TRUE(replace_file_durably(env, dir.path(), "head", bytes_of("two\n"), 0600));
  EXPECT_EQ(read_file(dir / "head"), "two\n");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"head"});
  // Two replaces, each with one sync of the file and one of the directory; creating the file takes
  // the same steps as replacing it.
  EXPECT_EQ(env.count(Op::Sync), 2);
  EXPECT_EQ(env.count(Op::SyncDir), 2);
}

TEST_F(DurableReplaceInDirectory, ReplaceDurablyFailuresKeepTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    Op op;
  };
  for (const Case& c : {Case{"write", Op::Write}, Case{"sync", Op::Sync}, Case{"rename", Op::Rename}}) {
    SCOPED_TRACE(c.what);
    write_file(dir / "head", "old\n");
    // One env serves all three cases, so it is cleared before the next rule is set.
    env.clear();
    env.fail_nth(c.op, 1);
    auto replaced = replace_file_durably(env, dir.path(), "head", bytes_of("new\n"), 0600);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().code, EIO);
    EXPECT_EQ(read_file(dir / "head"), "old\n");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"head"});
  }
}

TEST_F(DurableReplaceInDirectory, ReplaceDurablyReportsAFailedDirectorySyncWithTheFileInPlace) {
  write_file(dir / "head", "old\n");
  env.fail_on_path(Op::SyncDir, dir.path());
  auto replaced = replace_file_durably(env, dir.path(), "head", bytes_of("new\n"), 0600);
  ASSERT_FALSE(replaced);
  // This form returns a plain SysError with no `committed` flag, so reading the file is what shows
  // that the rename took place.
  EXPECT_EQ(read_file(dir / "head"), "new\n");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"head"});
}

}  // namespace
}  // namespace sorv::platform
