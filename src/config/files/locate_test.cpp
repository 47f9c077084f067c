/*
 * Checks the path lookups against real process state: environment variables, the working
 * directory, and file modes and owners in a temporary tree. Scope guards put variables and
 * directory back, so cases do not affect each other as long as they run one after another in a
 * process. The pure functions are driven by tables, while the upward search runs in a fixture that
 * plants project files at chosen levels and compares the path found.
 */
#include "config/files/locate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"

namespace sorv::config {
namespace {

// Sets (or, with no value, unsets) a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Held as a bare pointer, so the name must outlive the guard; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Changes the working directory for one scope. In the fixture tests the guard ends before root_
// does, so the process has left the tree by then.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(FormatWarning, PrefixIndentMessage) {
  EXPECT_EQ(format_warning({"renamed label", "", 4}), "renamed label");
  EXPECT_EQ(format_warning({"renamed label", "note:", 2}), "note:  renamed label");
  EXPECT_EQ(format_warning({"m", "p", 0}), "pm");
}

TEST(HomeAndConfigDir, FromTheEnvironment) {
  struct Row {
    std::optional<std::string> home, userprofile, config_dir_env;
    std::optional<std::string> want_home, want_config;
  };
  const std::vector<Row> rows = {
      {"/h", "/u", std::nullopt, "/h", "/h/.sorv"},
      {std::nullopt, "/u", std::nullopt, "/u", "/u/.sorv"},
      {"", "/u", std::nullopt, std::nullopt, std::nullopt},  // an empty HOME does not fall through
      {"\xff", "/u", std::nullopt, "/u", "/u/.sorv"},         // nor does a valid one, but invalid UTF-8 does
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"/h", std::nullopt, "/etc/x", "/h", "/etc/x"},
      {"/h", std::nullopt, "", "/h", "/h/.sorv"},
      {std::nullopt, std::nullopt, "rel/\xff", std::nullopt, "rel/\xff"},
  };
  for (const auto& row : rows) {
    // Built anew for each row, and an absent value unsets its variable, so the environment of
    // whoever runs the tests cannot leak in.
    ScopedEnv home("HOME", row.home), profile("USERPROFILE", row.userprofile),
        dir("SORV_CONFIG_DIR", row.config_dir_env);
    EXPECT_EQ(home_dir(), row.want_home) << row.home.value_or("<unset>");
    EXPECT_EQ(config_dir(), row.want_config) << row.config_dir_env.value_or("<unset>");
  }
}

TEST(SamePath, ComparesComponents) {
  // "./sorv.toml" splits into "." and "sorv.toml", because a dot is kept at offset 0, so it
  // differs from the bare name. In "/./a" the dot comes after the root and is dropped, leaving "/"
  // and "a".
  const std::vector<std::tuple<std::string, std::string, bool>> rows = {
      {"./sorv.toml", ".//sorv.toml", true},
      {"./sorv.toml", "sorv.toml", false},
      {"a/./b", "a/b", true},
      {"a/b/", "a/b", true},
      {"a//b", "a/b", true},
      {"a/../b", "b", false},
      {"/a", "a", false},
      {"/./a", "/a", true},
      {"./a", "././a", true},
  };
  for (const auto& [a, b, want] : rows) EXPECT_EQ(same_path(a, b), want) << a << " vs " << b;
}

class ProjectSearch : public ::testing::Test {
 protected:
  // The top directory's mode is fixed because tests that plant a file there have the search judge
  // that directory too.
  void SetUp() override {
    std::filesystem::create_directories(root_ / "home/work/repo/src");
    ::chmod(root_.path().c_str(), 0755);
  }
  std::string dir(const std::string& rel) { return rel.empty() ? root_.path() : root_ / rel; }
  // Returns the path spelled as the search builds it from the current directory, so results
  // compare as plain strings.
  std::string plant(const std::string& rel) {
    std::filesystem::create_directories(dir(rel) + "/.sorv");
    platform::write_file(dir(rel) + "/.sorv/config.toml", "[tools]\n");
    return dir(rel) + "/.sorv/config.toml";
  }
  platform::TempDir root_;
};

TEST_F(ProjectSearch, FindsTheNearestFileBelowHome) {
  ScopedEnv home("HOME", dir("home"));
  plant("home/work");
  auto nearest = plant("home/work/repo");
  {
    ScopedCwd cwd(dir("home/work/repo/src"));
    EXPECT_EQ(find_project_config(), nearest);
  }
  {
    ScopedCwd cwd(dir("home/work/repo"));
    EXPECT_EQ(find_project_config(), nearest);
  }
}

TEST_F(ProjectSearch, StopsAtHome) {
  plant("home");  // the user file, never a project file
  plant("");      // above home: never searched
  ScopedEnv home("HOME", dir("home"));
  // From home the search ends before looking at any file; from src it climbs through repo and
  // work, then meets home.
  for (const char* from : {"home", "home/work/repo/src"}) {
    ScopedCwd cwd(dir(from));
    EXPECT_EQ(find_project_config(), std::nullopt) << from;
  }
  // Reached through a link or a doubled separator, home is still home.
  std::filesystem::create_directory_symlink(dir("home"), dir("home-link"));
  // Nested over the first guard; destruction in reverse order brings back the inner value, then
  // the original.
  ScopedEnv linked("HOME", dir("home-link") + "/");
  ScopedCwd cwd(dir("home/work"));
  EXPECT_EQ(find_project_config(), std::nullopt);
}

TEST_F(ProjectSearch, WithoutHomeGoesUpToTheRoot) {
  auto top = plant("");
  // Both must be unset, or USERPROFILE would serve as home and could end the climb early.
  ScopedEnv home("HOME", std::nullopt), profile("USERPROFILE", std::nullopt);
  ScopedCwd cwd(dir("home/work/repo/src"));
  EXPECT_EQ(find_project_config(), top);
}

TEST_F(ProjectSearch, PassesOverWhatAnotherUserCouldHavePlanted) {
  ScopedEnv home("HOME", dir("home"));
  // A fallback one level up: a rejected nearer file must yield this one, which shows that the
  // search goes on rather than giving up.
  auto outer = plant("home/work");
  plant("home/work/repo");
  const std::string repo = dir("home/work/repo"), sorv = repo + "/.sorv", file = sorv + "/config.toml";
  struct Row {
    const char* what;
    std::string path;
    mode_t mode;
    bool found;  // the nearest file still counts
  };
  // The sticky bit in 01777 makes no difference, as write permission for others is refused by
  // itself. Group write passes only when both owner and group are the process's own.
  const std::vector<Row> rows = {
      {"world-writable directory", repo, 01777, false},
      {"world-writable .sorv", sorv, 0777, false},
      {"world-writable file", file, 0666, false},
      {"file writable by the user's own group", file, 0660, true},
      {".sorv writable by the user's own group", sorv, 0775, true},
  };
  ScopedCwd cwd(dir("home/work/repo/src"));
  for (const auto& row : rows) {
    struct stat st{};
    ASSERT_EQ(::stat(row.path.c_str(), &st), 0);
    ASSERT_EQ(::chmod(row.path.c_str(), row.mode), 0);
    EXPECT_EQ(find_project_config(), row.found ? file : outer) << row.what;
    // Undone after each row so that only one path is loosened at a time; the mask drops the file
    // type bits from st_mode.
    ASSERT_EQ(::chmod(row.path.c_str(), st.st_mode & 07777), 0);
  }
  EXPECT_EQ(find_project_config(), file);

  // Another user's file, or a directory another group can write: only root
  // can give them away here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  // Root still owns .sorv, but its group is now foreign: 0775 is refused for the group write bit,
  // while 0755 passes because the group no longer matters.
  ASSERT_EQ(::chown(sorv.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(sorv.c_str(), 0775), 0);
  EXPECT_EQ(find_project_config(), outer);
  ASSERT_EQ(::chmod(sorv.c_str(), 0755), 0);
  EXPECT_EQ(find_project_config(), file);
  // A file must belong to the effective user, so its new owner alone rules it out, whatever its
  // mode.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(find_project_config(), outer);
}

TEST_F(ProjectSearch, NeedsARegularFile) {
  ScopedEnv home("HOME", dir("home"));
  // A directory takes the file's name, so repo is passed over and the climb reaches home with
  // nothing found.
  std::filesystem::create_directories(dir("home/work/repo/.sorv/config.toml"));
  ScopedCwd cwd(dir("home/work/repo/src"));
  EXPECT_EQ(find_project_config(), std::nullopt);
}

}  // namespace
}  // namespace sorv::config
