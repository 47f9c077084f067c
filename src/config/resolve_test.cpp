#include "config/resolve.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"

namespace sorv::config {
namespace {

namespace fs = std::filesystem;
using platform::read_file;
using platform::write_file;

// One scenario's world: a temporary tree holding a home directory and a work
// directory inside it, the process's working directory moved there, and the
// environment variables the loader reads set for this test alone. Everything
// is put back on destruction.
class World {
 public:
  World() {
    for (const char* name : kVariables) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      ::unsetenv(name);
    }
    old_cwd_ = fs::current_path();
    fs::create_directories(home());
    fs::create_directories(work());
    ::setenv("HOME", home().c_str(), 1);
    fs::current_path(work());
  }
  ~World() {
    fs::current_path(old_cwd_);
    for (const char* name : kVariables) {
      auto it = saved_.find(name);
      if (it != saved_.end()) ::setenv(name, it->second.c_str(), 1);
      else ::unsetenv(name);
    }
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::string root() const { return tmp_.path(); }
  std::string home() const { return tmp_ / "home"; }
  std::string work() const { return tmp_ / "home/work"; }
  std::string user_dir() const { return home() + "/.sorv"; }

  // Writes `text` to `path` (relative paths under the work directory),
  // making its directories.
  void put(const std::string& path, const std::string& text) const {
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(work()) / path;
    fs::create_directories(p.parent_path());
    write_file(p.string(), text);
  }
  void set(const char* name, const std::optional<std::string>& value) const {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  // The warnings of one call, and a sink that collects them.
  std::vector<std::string> warnings;
  WarningSink sink() {
    return [this](ConfigWarning w) {
      EXPECT_TRUE(w.prefix.empty());
      EXPECT_EQ(w.indent, 0u);
      warnings.push_back(format_warning(w));
    };
  }

 private:
  static constexpr const char* kVariables[] = {"HOME",        "USERPROFILE", "SORV_CONFIG",
                                               "SORV_CONFIG_DIR", "OLLAMA_HOST"};
  platform::TempDir tmp_;
  fs::path old_cwd_;
  std::map<std::string, std::string> saved_;
};

std::vector<std::string> backend_names(const Config& config) {
  std::vector<std::string> out;
  for (const auto& b : config.backends) out.push_back(b.name);
  return out;
}

TEST(Resolve, NothingAnywhereGivesTheDefaults) {
  World world;
  auto config = resolve_config(world.sink());
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(*config, default_config());
  EXPECT_EQ(backend_names(*config), std::vector<std::string>{"ollama"});
  EXPECT_TRUE(world.warnings.empty());
}

}  // namespace
}  // namespace sorv::config
