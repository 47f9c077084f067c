// The resolver tests' world: a temporary home and work directory, the
// environment the search reads, and the machine-wide file inside the tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/load/resolve.hpp"
#include "platform/temp_dir.hpp"
#include "toml/toml.hpp"

namespace sorv::config::testing {

namespace fs = std::filesystem;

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
  // The machine-wide file of this world, inside its tree: absent unless a
  // test puts it there, whatever the machine holds.
  std::string system_file() const { return tmp_ / "etc/sorv/config.toml"; }
  SearchPaths paths() const { return SearchPaths{system_file()}; }

  // Writes `text` to `path` (relative paths under the work directory),
  // making its directories.
  void put(const std::string& path, const std::string& text) const {
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(work()) / path;
    fs::create_directories(p.parent_path());
    platform::write_file(p.string(), text);
  }
  void set(const char* name, const std::optional<std::string>& value) const {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  // The warnings of one call, and a sink that collects them.
  // The resolver's own warnings have no prefix and no indent; the label
  // migration's have an indent of 1, which an empty prefix leaves unseen.
  std::vector<std::string> warnings;
  WarningSink sink() {
    return [this](ConfigWarning w) {
      EXPECT_TRUE(w.prefix.empty());
      const bool refusal =
          w.message.ends_with("a project configuration cannot set commands, endpoints or credentials") ||
          w.message.ends_with("not a regular file inside the project");
      EXPECT_EQ(w.indent, refusal ? 0u : 1u) << w.message;
      warnings.push_back(format_warning(w));
    };
  }

 private:
  static constexpr const char* kVariables[] = {"HOME", "USERPROFILE", "SORV_CONFIG", "SORV_CONFIG_DIR", "OLLAMA_HOST"};
  platform::TempDir tmp_;
  fs::path old_cwd_;
  std::map<std::string, std::string> saved_;
};

inline std::vector<std::string> backend_names(const Config& config) {
  std::vector<std::string> out;
  for (const auto& b : config.backends) out.push_back(b.name);
  return out;
}

// Every path under `dir` with its size and modification time: what a read
// must leave as it found it.
inline std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const std::string& dir) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::error_code ec;
    auto size = entry.is_regular_file() ? entry.file_size() : 0;
    out[entry.path().string()] = {size, fs::last_write_time(entry.path(), ec)};
  }
  return out;
}

inline std::string display(const std::expected<Config, LoadError>& result) {
  return result ? std::string("<ok>") : result.error().display();
}

// The TOML reader's own text for a broken document, as the loader shows it.
inline std::string reader_fault(const std::string& text) {
  auto doc = toml::parse(text);
  EXPECT_FALSE(doc.has_value());
  return doc ? "" : "config error: " + doc.error().display(text);
}

}  // namespace sorv::config::testing
