#include "config/files/locate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/utf8.hpp"
#include "platform/file_util.hpp"

namespace sorv::config {
namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::check_utf8(std::string_view(value))) return std::nullopt;
  return std::string(value);
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && (part != "." || start == 0)) out.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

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

// Whether ".sorv/config.toml" names a project file: not a directory, and,
// as a regular file, one the user may trust. Anything else found there counts
// too, so that the project layer refuses it with a warning.
bool found_project_file(const std::string& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return !S_ISREG(st.st_mode) || trusted(file, true);
}

using platform::SysError;

SysError not_regular(std::string_view path) {
  return SysError::invalid_data(base::lossy_utf8(path) + " is not a regular file");
}

SysError outside_project(std::string_view path) {
  return SysError::invalid_data(base::lossy_utf8(path) + " lies outside the project");
}

// The project directory, open, and its real path.
struct Root {
  platform::File dir;
  std::string real;
};

std::expected<Root, SysError> open_root(platform::Env& env, const std::string& root) {
  auto dir = env.open(root, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(dir.error());
  std::string real = platform::fd_path(dir->fd());
  return Root{std::move(*dir), std::move(real)};
}

// A bare look at `path` from the project directory (following links, opening
// nothing for reading): the reference and its metadata, or the refusal of a
// reference that lies outside.
struct Look {
  platform::File reference;
  platform::FileInfo info;
};

std::expected<Look, SysError> look_within(platform::Env& env, const Root& root, const std::string& path) {
  auto reference = env.open_at(root.dir, path, O_PATH, 0);
  if (!reference) return std::unexpected(reference.error());
  if (!platform::opened_within(*reference, root.real)) return std::unexpected(outside_project(path));
  auto info = env.fstat(*reference);
  if (!info) return std::unexpected(info.error());
  return Look{std::move(*reference), *info};
}

// A descriptor opened for reading, judged by what it is.
std::expected<platform::File, SysError> regular_only(platform::Env& env, platform::File file, const std::string& path) {
  auto info = env.fstat(file);
  if (!info) return std::unexpected(info.error());
  if (info->type == platform::FileType::Directory) return std::unexpected(SysError::from_errno(EISDIR));
  if (info->type != platform::FileType::Regular) return std::unexpected(not_regular(path));
  return file;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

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
    if (resolved_home && canonical_or_self(dir.string()) == *resolved_home) return std::nullopt;
    auto sorv_dir = dir / ".sorv";
    auto file = sorv_dir / "config.toml";
    if (found_project_file(file.string()) && trusted(dir.string(), false) && trusted(sorv_dir.string(), false))
      return file.string();
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::optional<std::string> project_root_of(std::string_view project_file) {
  auto sorv_dir = platform::parent_path(project_file);
  if (!sorv_dir) return std::nullopt;
  return platform::parent_path(*sorv_dir);
}

ProjectEntry judge_project_entry(platform::Env& env, const std::string& root, const std::string& path) {
  auto dir = open_root(env, root);
  if (!dir) return ProjectEntry::Absent;
  auto look = look_within(env, *dir, path);
  // The one refusal a look gives; any other failure finds nothing there.
  if (!look) return look.error().is(platform::ErrorKind::InvalidData) ? ProjectEntry::Refused : ProjectEntry::Absent;
  switch (look->info.type) {
    case platform::FileType::Regular: return ProjectEntry::Regular;
    case platform::FileType::Directory: return ProjectEntry::Directory;
    default: return ProjectEntry::Refused;
  }
}

std::expected<platform::File, SysError> open_config_file(platform::Env& env, const std::string& path,
                                                         const std::optional<std::string>& within) {
  if (!within) {
    auto file = env.open(path, kReadFlags, 0);
    if (!file) return std::unexpected(file.error());
    return regular_only(env, std::move(*file), path);
  }
  auto dir = open_root(env, *within);
  if (!dir) return std::unexpected(dir.error());
  auto look = look_within(env, *dir, path);
  if (!look) return std::unexpected(look.error());
  if (look->info.type == platform::FileType::Directory) return std::unexpected(SysError::from_errno(EISDIR));
  if (look->info.type != platform::FileType::Regular) return std::unexpected(not_regular(path));
  auto file = env.open_at(dir->dir, path, kReadFlags, 0);
  if (!file) return std::unexpected(file.error());
  // The name may lead elsewhere by now: the descriptor decides.
  if (!platform::opened_within(*file, dir->real)) return std::unexpected(outside_project(path));
  return regular_only(env, std::move(*file), path);
}

std::string project_entry_refusal(std::string_view path) {
  return "sorv: warning: " + std::string(path) + ": ignored: not a regular file inside the project";
}

}  // namespace sorv::config
