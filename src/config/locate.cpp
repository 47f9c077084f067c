/*
 * Turns the environment and the current directory into configuration paths. The user side goes
 * through home_dir, which config_dir uses for its fallback and find_project_config uses as the
 * place to stop. The project side walks from the current directory towards the root and returns
 * the first regular file for which the file, its directory and the parent all pass trusted. Path
 * comparison is separate and purely textual, on the output of components.
 */
#include "config/locate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"

namespace sorv::config {
namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::check_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

// The views point into the argument, so its text must outlive the result. "/a//./b/" gives "/",
// "a", "b", and "./a" gives ".", "a"; the "/" element keeps "/a" unequal to "a".
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && (part != "." || start == 0)) out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// A path that cannot be resolved stands for itself, so a missing home still compares by its text.
std::string canonical_or_self(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved.string();
}

// Only the current user (or root, for the directories above a home) may
// change what this path names. Group write counts only for the user's own
// group, as a umask of 002 with per-user groups gives it.
bool trusted(const std::string& path, bool is_file) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  uid_t me = ::geteuid();
  if (is_file ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != me && (is_file || st.st_uid != 0)) return false;
  if (st.st_mode & S_IWOTH) return false;
  return (st.st_mode & S_IWGRP) == 0 || (st.st_uid == me && st.st_gid == ::getegid());
}

}  // namespace

std::string format_warning(const ConfigWarning& warning) {
  if (warning.prefix.empty()) return warning.message;
  return warning.prefix + std::string(warning.indent, ' ') + warning.message;
}

std::optional<std::string> home_dir() {
  auto home = utf8_env("HOME");
  if (!home) home = utf8_env("USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

std::optional<std::string> config_dir() {
  if (const char* dir = std::getenv("SORV_CONFIG_DIR"); dir != nullptr && *dir != '\0') return std::string(dir);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / ".sorv").string();
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool path_within(std::string_view path, std::string_view dir) {
  const auto inner = components(path);
  const auto outer = components(dir);
  // The strict size test keeps a directory from lying within itself and keeps std::equal inside
  // the longer sequence.
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::optional<std::string> find_project_config() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  auto home = home_dir();
  std::optional<std::string> resolved_home;
  if (home) resolved_home = canonical_or_self(*home);
  while (true) {
    // Tested before the file is looked for, so the home directory's own file is never returned.
    if (resolved_home && canonical_or_self(dir.string()) == *resolved_home) return std::nullopt;
    auto sorv_dir = dir / ".sorv";
    auto file = sorv_dir / "config.toml";
    if (std::filesystem::is_regular_file(file, ec) && trusted(dir.string(), false) &&
        trusted(sorv_dir.string(), false) && trusted(file.string(), true))
      return file.string();
    // The root is its own parent, so without this exit the loop would not end.
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace sorv::config
