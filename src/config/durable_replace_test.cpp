/*
 * Exercises the durable replacement of a file and the bounded reading of configuration text on
 * real files in temporary directories. The code under test takes its platform::Env as an argument,
 * so events that a disk will not produce on demand come from wrappers: FaultEnv fails chosen
 * operations and counts calls, PowerLossEnv stops after a number of operations and writes out what
 * survived, and SwappingEnv exchanges a link in the middle of a read. The checks look at the
 * contents, the mode, the error text and, in several tests, the directory listing, which shows
 * whether a temporary file stayed behind.
 */
#include "platform/scoped_env.hpp"
#include "config/durable_replace.hpp"

#include "platform/fault_env.hpp"
#include "platform/file_util.hpp"
#include "platform/power_loss_env.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace sorv::config {
namespace {

using platform::FaultEnv;
using platform::Op;
using platform::TempDir;
using platform::list_dir;
using platform::mode_of;
using platform::read_file;
using platform::write_file;

platform::Env& env() { return platform::default_env(); }

// Changes the working directory for the lifetime of the object. That directory belongs to the
// whole process, so nothing running alongside may depend on it. Declare it after the TempDir it
// enters: it is then destroyed first, and the old directory is restored before the temporary one
// goes.
class Cwd {
 public:
  // The member initializer runs before the body, so old_ records the directory in force before the
  // change.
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
  // An empty parent stands for a bare name and "/" for a file in the root; the two must stay
  // distinct, since a bare name has no directory to sync. In "a//b/" both the trailing separator
  // and the doubled one disappear, giving a and b.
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
    ASSERT_EQ(parts.has_value(), c.parent != nullptr);
    // Rows without a file name have null pointers for parent and name, which must not reach the
    // string comparisons below.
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
  EXPECT_TRUE(a->starts_with("/home/u/.sorv/.config.toml." + pid + "-")) << *a;
  EXPECT_TRUE(a->ends_with(".tmp"));
  // The counter is the last part of the suffix and grows by one a name.
  auto counter = [](const std::string& p) {
    const auto dash = p.rfind('-');
    // The length leaves out the dash and the four characters of ".tmp". In
    // ".config.toml.12-345-7.tmp" the size is 25 and the last dash is at 19, so 25 - 19 - 5 = 1
    // character is taken, the 7.
    return std::stoull(p.substr(dash + 1, p.size() - dash - 5));
  };
  // The counter is shared by the whole process, so the difference is exactly one only while
  // nothing else takes a name between the two calls.
  EXPECT_EQ(counter(*b), counter(*a) + 1);
  EXPECT_FALSE(replace_temp_path(env(), "a/..").has_value());
}

TEST(DurableReplace, ModesFollowTheTarget) {
  TempDir dir;
  // Fixes the umask so that the result does not depend on the caller's: a new file gets 0666 less
  // 022, which is 0644.
  platform::ScopedUmask mask(022);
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
    if (c.old_mode >= 0) {
      // The mode is set by a separate chmod because the umask applies when a file is created; 0666
      // would otherwise start out as 0644 and the last row would prove nothing.
      write_file(path, "old");
      ::chmod(path.c_str(), static_cast<mode_t>(c.old_mode));
    }
    ASSERT_TRUE(replace_file_durably(env(), path, "new contents").has_value());
    EXPECT_EQ(read_file(path), "new contents");
    EXPECT_EQ(mode_of(path), c.expect);
  }
  // The temporary file lies in the same directory as the target, so this listing would show one
  // left behind.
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
  // The resolved path contains no links, so this equality also needs the temporary directory's own
  // path to be free of them.
  EXPECT_EQ(*resolved, dir / "real.toml");
  // Empty contents are a replacement like any other: the file must end up with zero bytes, not
  // keep its old text.
  ASSERT_TRUE(replace_file_durably(env(), *resolved, "").has_value());
  EXPECT_EQ(read_file(dir / "real.toml"), "");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.toml"));

  // Given the link itself, the link becomes a file with its target's mode.
  ASSERT_TRUE(replace_file_durably(env(), dir / "link.toml", "x").has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.toml"));
  EXPECT_EQ(mode_of(dir / "link.toml"), 0640u);
  // The rename acts on the link's own name and does not follow it, so the former target keeps the
  // empty contents from the first replacement.
  EXPECT_EQ(read_file(dir / "real.toml"), "");
}

TEST(DurableReplace, ABareNameSyncsNoDirectory) {
  TempDir dir;
  Cwd cwd(dir.path());
  // No failure is set up here; the wrapper only counts operations.
  FaultEnv faults(env());
  ASSERT_TRUE(replace_file_durably(faults, "config.toml", "a = 1\n").has_value());
  EXPECT_EQ(read_file(dir / "config.toml"), "a = 1\n");
  // A bare name has no parent part, so there is no directory to sync; the one file sync is that of
  // the temporary file.
  EXPECT_EQ(faults.count(Op::SyncDir), 0);
  EXPECT_EQ(faults.count(Op::Sync), 1);

  // A name that does not exist yet is joined to the current directory, which is why the Cwd above
  // must still be alive. The existing name below goes through full resolution and ends up in the
  // same place.
  auto fresh = resolve_replace_target(env(), "other.toml");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, dir / "other.toml");
  auto existing = resolve_replace_target(env(), "config.toml");
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(*existing, dir / "config.toml");
}

TEST(DurableReplace, ResolveMakesMissingParentsAndRefusesWhatCannotBeResolved) {
  TempDir dir;
  // The missing directories a and a/b are created, but the file itself is left for the replacement
  // to make.
  auto deep = resolve_replace_target(env(), dir / "a/b/config.toml");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(*deep, dir / "a/b/config.toml");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/config.toml"));

  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  // A link to nothing is not treated as a missing file, so no file is created at the place it
  // names.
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
  // The directory `sub` does not exist either. The name is refused before any file is touched, so
  // neither `sub` nor a temporary file appears.
  auto out = replace_file_durably(env(), dir / "sub/..", "x");
  ASSERT_FALSE(out.has_value());
  // The rest of the message is joined on as part of the path string, so the expected text is the
  // given path followed by " has no file name".
  EXPECT_EQ(out.error().display(), dir / "sub/.. has no file name");
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST(DurableReplace, ARenameOntoADirectoryFailsUncommitted) {
  TempDir dir;
  std::filesystem::create_directory(dir / "config.toml");
  // A file cannot be renamed over a directory, so the failure comes late, after the temporary file
  // has been written; the listing at the end shows that it was removed.
  auto out = replace_file_durably(env(), dir / "config.toml", "x");
  ASSERT_FALSE(out.has_value());
  const auto* replace = std::get_if<DurableReplaceError>(&out.error().error);
  ASSERT_NE(replace, nullptr);
  EXPECT_FALSE(replace->committed);
  EXPECT_EQ(out.error().display(), "could not replace " + dir / "config.toml" + ": Is a directory (os error 21)");
  // The text already ends with the system error, and the list of causes adds that error once more,
  // so it appears twice.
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
  // Failures before the rename surface as the bare system error, while the rename and the
  // directory sync report a DurableReplaceError that names the target. Only the directory sync
  // fails after the new contents are in place, so it is the one row that expects "new".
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
    // A new wrapper for each case keeps the rules and call counts of one case out of the next.
    FaultEnv faults(env());
    if (c.by_path) {
      // The rule for the directory sync has to name the directory, since that is the path being
      // synced; the one for the rename names the target.
      faults.fail_on_path(c.op, c.op == Op::SyncDir ? dir.path() : path);
    } else {
      faults.fail_nth(c.op, 1);
    }
    auto out = replace_file_durably(faults, path, "new");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), c.expect_text);
    // An error counts as committed exactly when the target already has the new contents, so the
    // expected flag follows from the expected text.
    EXPECT_EQ(out.error().committed(), c.expect_contents == "new");
    EXPECT_EQ(read_file(path), c.expect_contents);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"config.toml"}));
  }
  // A write that accepts nothing.
  write_file(path, "old");
  FaultEnv faults(env());
  // The write accepts zero bytes without reporting an error. That has to end as a failure: trying
  // again would never finish, and going on would rename a short file over the target.
  faults.cap_writes(0);
  auto out = replace_file_durably(faults, path, "new");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(), "failed to write whole buffer");
  EXPECT_EQ(read_file(path), "old");
}

// A power cut after any number of file operations leaves the old or the new
// contents under the name, never an empty or torn file.
TEST(DurableReplace, PowerLossAtEveryStepLeavesOldOrNew) {
  const std::string old_text = "[tenacity]\ndefault = \"relaxed\"\n";
  const std::string new_text = "[initiative]\ndefault = \"patient\"\n";
  bool finished = false;
  // The budget is the number of operations allowed before the cut. It starts at 0 and grows by one
  // until a replacement gets through, so the cut falls once after each step. The bound of 64 stops
  // the loop if none ever does, and the check after the loop then fails.
  for (std::uint64_t budget = 0; !finished && budget < 64; ++budget) {
    SCOPED_TRACE(budget);
    TempDir root;
    platform::PowerLossEnv disk(env(), root.path());
    const std::string path = root / "config.toml";
    {
      // The old file is written through the simulated disk, and both it and its directory are
      // synced. Without that the cut could lose the old contents as well, and the test would blame
      // the replacement.
      auto file = disk.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_TRUE(file.has_value());
      ASSERT_TRUE(platform::write_all(disk, *file, {reinterpret_cast<const std::uint8_t*>(old_text.data()),
                                                    old_text.size()}));
      ASSERT_TRUE(disk.sync(*file));
      ASSERT_TRUE(disk.sync_dir(root.path()));
    }
    // Armed only after the old file is in place, so the budget counts the steps of the replacement
    // alone.
    disk.cut_after(budget);
    finished = replace_file_durably(disk, path, new_text).has_value();
    // The power goes even after a replacement that finished, so that only what was made durable
    // reaches the image.
    disk.cut();
    TempDir image;
    disk.materialize(image.path());
    const std::string survived = read_file(image / "config.toml");
    // A reported success promises that the new contents survive. After a failure either version is
    // acceptable, because the cut may fall before or after the rename took hold.
    if (finished) {
      EXPECT_EQ(survived, new_text);
    } else {
      EXPECT_TRUE(survived == old_text || survived == new_text) << survived;
    }
  }
  EXPECT_TRUE(finished);
}

// Whatever a configuration path names, the read takes a regular file of at
// most the cap: it never blocks on a FIFO, never reads a device, and never
// reads past the cap whatever the size says. A refusal names the file.
TEST(ReadTextFile, OnlyARegularFileWithinTheCap) {
  TempDir dir;
  const std::string fifo = dir / "fifo.toml";
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big.toml";
  write_file(big, "");
  // One byte past the limit, set by length alone without writing 16 MiB.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxConfigBytes + 1)), 0);  // sparse
  const std::string at_cap = dir / "at_cap.toml";
  // Exactly at the limit, which is inclusive: this file must be read whole.
  write_file(at_cap, std::string(kMaxConfigBytes, '#'));
  std::filesystem::create_directory(dir / "sub.toml");
  std::filesystem::create_symlink(at_cap, dir / "link.toml");
  struct Row {
    std::string path;
    std::string error;  // empty: read whole
  };
  // The limit of 16 << 20 bytes appears in the message as 16777216. /dev/zero never ends and its
  // reported size says nothing of that, so it must be refused for its type. The link to a regular
  // file is followed.
  const Row rows[] = {
      {at_cap, ""},
      {dir / "link.toml", ""},
      {dir / "missing.toml", "No such file or directory (os error 2)"},
      {dir / "sub.toml", "Is a directory (os error 21)"},
      {big, big + " is larger than 16777216 bytes, the limit of a configuration file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {fifo, fifo + " is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto text = read_text_file(env(), row.path);
    if (row.error.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().display();
      EXPECT_EQ(text->size(), kMaxConfigBytes);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(platform::os_error_text(text.error()), row.error);
    }
  }
}

// Swaps a link for another right after the read has looked at it and before
// it opens the file for reading: what the open descriptor is decides.
class SwappingEnv : public platform::EnvWrapper {
 public:
  SwappingEnv(platform::Env& target, std::string link, std::string new_target)
      : EnvWrapper(target), link_(std::move(link)), new_target_(std::move(new_target)) {}
  std::expected<platform::File, platform::SysError> open_at(const platform::File& dir, const std::string& name,
                                                            int flags, mode_t mode) override {
    auto file = EnvWrapper::open_at(dir, name, flags, mode);
    // The O_PATH open is the look before the real one. It has already been carried out above, so
    // the returned descriptor belongs to what the name led to before the swap, while a later
    // lookup of the name finds the new target. The flag limits this to a single swap.
    if ((flags & O_PATH) != 0 && !swapped_) {
      swapped_ = true;
      std::filesystem::remove(link_);
      std::filesystem::create_symlink(new_target_, link_);
    }
    return file;
  }

 private:
  std::string link_;
  std::string new_target_;
  bool swapped_ = false;
};

// A file of a project is read only when, its links followed, it lies inside
// the project; a link that stays inside is followed.
TEST(ReadTextFile, AProjectFileIsReadOnlyInsideTheProject) {
  TempDir dir;
  const std::string project = dir / "project";
  std::filesystem::create_directories(project + "/.sorv");
  write_file(dir / "secret.toml", "api_key = 'sk-live-7f3a9c'\n");
  write_file(project + "/shared.toml", "x = 1\n");
  ASSERT_EQ(::mkfifo((project + "/.sorv/fifo.toml").c_str(), 0600), 0);
  // A relative link is resolved from the directory that holds it: from .sorv, "../shared.toml" is
  // still inside the project, while "../../secret.toml" below leaves it.
  std::filesystem::create_symlink("../shared.toml", project + "/.sorv/inside.toml");
  std::filesystem::create_symlink(dir / "secret.toml", project + "/.sorv/outside.toml");
  std::filesystem::create_symlink("../../secret.toml", project + "/.sorv/climbs.toml");
  std::filesystem::create_symlink("/dev/zero", project + "/.sorv/zero.toml");
  // Here a directory in the middle of the path leads out, not the last component, so looking at
  // the final name alone would miss it.
  std::filesystem::create_directory_symlink(dir.path(), project + "/up");
  struct Row {
    std::string name;
    std::string error;  // empty: read
  };
  // The link to /dev/zero is refused for where it leads, not for being a device; the FIFO lies
  // inside the project, so its type is what counts.
  const Row rows[] = {
      {".sorv/inside.toml", ""},
      {"shared.toml", ""},
      {".sorv/outside.toml", " lies outside the project"},
      {".sorv/climbs.toml", " lies outside the project"},
      {"up/secret.toml", " lies outside the project"},
      {".sorv/zero.toml", " lies outside the project"},
      {".sorv/fifo.toml", " is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The project's files are named by absolute paths, the working file by one
    // relative to the project; both are looked up from the project.
    for (const auto& [path, root] : {std::pair{project + "/" + row.name, project}, std::pair{row.name, project}}) {
      auto text = read_text_file(env(), path, root);
      if (row.error.empty()) {
        ASSERT_TRUE(text.has_value()) << text.error().display();
        EXPECT_EQ(*text, "x = 1\n");
      } else {
        ASSERT_FALSE(text.has_value());
        // The error repeats the path as the caller gave it, so the absolute and the relative form
        // of one row expect different texts.
        EXPECT_EQ(platform::os_error_text(text.error()), path + row.error);
      }
    }
  }

  // Looked at inside, opened outside: refused.
  SwappingEnv swapping(env(), project + "/.sorv/inside.toml", dir / "secret.toml");
  // The link leads to shared.toml at the first look and to secret.toml afterwards. The swap stays
  // on disk, so this case has to follow the rows above, which need the link as it was.
  auto swapped = read_text_file(swapping, project + "/.sorv/inside.toml", project);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(platform::os_error_text(swapped.error()), project + "/.sorv/inside.toml lies outside the project");
}

}  // namespace
}  // namespace sorv::config
