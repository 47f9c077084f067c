#include "platform/beneath.hpp"

#include "base/expected.hpp"
#include "platform/file_util.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace sorv::platform {

namespace {

// As many links as the system follows on one path before it gives ELOOP.
constexpr int kMaxLinks = 40;

std::unexpected<SysError> failure(int code) { return std::unexpected(SysError::from_errno(code)); }

// The errors of the one-call open after which the walk is tried: a link on
// the way, a way up, a path too long for one call, or a system (or a
// sandbox) without the call.
bool walk_instead(int code) {
  switch (code) {
    case ELOOP:
    case EXDEV:
    case ENOTDIR:
    case ENOSYS:
    case EAGAIN:
    case EPERM:
    case EINVAL:
    case E2BIG:
    case ENAMETOOLONG: return true;
    default: return false;
  }
}

// A name the walk takes a step by: ".." could climb above the root, and a
// "/" would make the step several, some of them unchecked.
bool is_one_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

bool turned_away(const SysError& error) { return error.code == ENOENT || error.code == EXDEV || error.code == ELOOP; }

std::vector<std::string> path_names(std::string_view rel) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (!part.empty() && part != ".") names.emplace_back(part);
    i = j + 1;
  }
  return names;
}

BeneathWalk::BeneathWalk(Env& env, Root root) : env_(env), root_(root), current_(&root.dir) {}

BeneathWalk::BeneathWalk(Env& env, Root root, const File& from, std::vector<std::string> names)
    : env_(env), root_(root), current_(&from), names_(std::move(names)) {}

std::expected<File, SysError> BeneathWalk::take_dir() {
  if (owned_.is_open()) {
    current_ = &root_.dir;
    names_.clear();
    return std::move(owned_);
  }
  return env_.duplicate(*current_);
}

std::expected<std::optional<std::vector<std::string>>, SysError> BeneathWalk::link_target(const std::string& name,
                                                                                          bool& is_dir) {
  auto lst = env_.stat_at(dir(), name, false);
  if (!lst) return std::unexpected(lst.error());
  is_dir = lst->type == FileType::Directory;
  if (!lst->link) return std::nullopt;
  if (++links_ > kMaxLinks) return failure(ELOOP);
  // The kernel resolves the link from here, as any open would; only where it
  // got to counts, and the walk then goes there by names of its own.
  auto target = env_.open_at(dir(), name, O_PATH, 0);
  if (!target) return std::unexpected(target.error());
  const std::string real = fd_path(target->fd());
  if (!lies_within(real, root_.real)) return failure(EXDEV);
  return path_names(std::string_view(real).substr(std::min(real.size(), root_.real.size())));
}

std::expected<void, SysError> BeneathWalk::restart(const std::vector<std::string>& names) {
  owned_ = File();
  current_ = &root_.dir;
  names_.clear();
  for (const std::string& name : names) SORV_TRY(enter(name));
  return {};
}

std::expected<void, SysError> BeneathWalk::enter(const std::string& name) {
  if (!is_one_name(name)) return failure(EXDEV);
  for (;;) {
    auto next = env_.open_at(dir(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next) {
      owned_ = std::move(*next);
      names_.push_back(name);
      return {};
    }
    const int code = next.error().code;
    if (code != ELOOP && code != ENOTDIR) return std::unexpected(next.error());
    bool is_dir = false;
    auto target = link_target(name, is_dir);
    if (!target) {
      // A dangling link cannot be shown to stay inside.
      if (target.error().code == ENOENT) return failure(EXDEV);
      return std::unexpected(target.error());
    }
    if (!*target) {
      // O_DIRECTORY with O_NOFOLLOW says ENOTDIR for a link as for a file:
      // a name that is a directory when looked at was a link when opened.
      if (code == ENOTDIR && !is_dir) return std::unexpected(next.error());
      if (++links_ > kMaxLinks) return failure(ELOOP);
      continue;  // a link when opened, no longer one when looked at
    }
    return restart(**target);
  }
}

std::expected<File, SysError> BeneathWalk::open(const std::string& name, int flags, mode_t mode) {
  if (!is_one_name(name) && name != ".") return failure(EXDEV);
  std::string at = name;
  for (;;) {
    auto file = env_.open_at(dir(), at, flags | O_NOFOLLOW, mode);
    if (file) {
      final_name_ = at;
      return file;
    }
    const int code = file.error().code;
    if (code != ELOOP && code != ENOTDIR) return std::unexpected(file.error());
    bool is_dir = false;
    auto target = SORV_TRY(link_target(at, is_dir));
    if (!target) {
      if (code == ENOTDIR && !is_dir) return std::unexpected(file.error());
      if (++links_ > kMaxLinks) return failure(ELOOP);
      continue;
    }
    if (target->empty()) {
      // The root itself.
      SORV_TRY(restart({}));
      at = ".";
      continue;
    }
    at = std::move(target->back());
    target->pop_back();
    SORV_TRY(restart(*target));
  }
}

std::expected<File, SysError> open_beneath(Env& env, Root root, const File& from,
                                           const std::vector<std::string>& from_names, std::string_view rel, int flags,
                                           mode_t mode, std::vector<std::string>* names) {
  std::vector<std::string> parts = path_names(rel);
  if (parts.size() > 1) {
    std::string joined;
    for (const auto& part : parts) joined.append(joined.empty() ? "" : "/").append(part);
    auto opened = env.open_beneath(from, joined, flags, mode);
    if (opened || !walk_instead(opened.error().code)) {
      if (opened && names) {
        *names = from_names;
        names->insert(names->end(), parts.begin(), parts.end());
      }
      return opened;
    }
  }
  if (parts.empty()) parts.emplace_back(".");
  BeneathWalk walk(env, root, from, from_names);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) SORV_TRY(walk.enter(parts[i]));
  auto file = walk.open(parts.back(), flags, mode);
  if (file && names) {
    *names = walk.names();
    if (walk.final_name() != ".") names->push_back(walk.final_name());
  }
  return file;
}

}  // namespace sorv::platform
