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

// A link's text as the way to a directory and a last name there; no last
// name when the text itself names a directory ("/", ".", "..", or a "/" at
// its end).
std::pair<std::string, std::string> split_link(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (!is_one_name(last)) return {std::string(text), ""};
  if (slash == std::string_view::npos) return {".", std::string(last)};
  return {std::string(slash == 0 ? text.substr(0, 1) : text.substr(0, slash)), std::string(last)};
}

// The name under which `dir` holds the directory `child`: `guess` when it
// is, else found in a listing of `dir`.
std::expected<std::string, SysError> name_in(Env& env, const File& dir, FileId child, std::string_view guess) {
  auto holds = [&](const std::string& name) {
    auto st = env.stat_at(dir, name, false);
    return st && st->id() == child;
  };
  if (std::string name(guess); is_one_name(name) && holds(name)) return name;
  auto listed = env.list_dir_at(dir, "");
  if (!listed) return std::unexpected(listed.error());
  for (std::string& name : *listed)
    if (holds(name)) return std::move(name);
  return failure(ENOENT);  // moved away since it was met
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

std::expected<std::vector<std::string>, SysError> BeneathWalk::names_of(File place) {
  const FileId here = SORV_TRY(env_.fstat(dir())).id();
  // The kernel's path of `place`, where it keeps one short enough to read,
  // most likely ends in the names wanted; each is checked by identity all
  // the same, and looked for in a listing when it is not the one.
  const std::vector<std::string> spelled = path_names(fd_path(place.fd()));
  // Up from `place` to the root, or to where the walk stands, whose names
  // are known; each directory met on the way and its identity.
  std::vector<std::pair<File, FileId>> below;
  std::vector<std::string> names;
  for (;;) {
    const FileId id = SORV_TRY(env_.fstat(place)).id();
    if (id == root_.id) break;
    if (id == here) {
      names = names_;
      break;
    }
    // ".." of the top of the file system is itself.
    if (!below.empty() && id == below.back().second) return failure(EXDEV);
    File up = SORV_TRY(env_.open_at(place, "..", O_PATH | O_DIRECTORY, 0));
    below.emplace_back(std::move(place), id);
    place = std::move(up);
  }
  // Down again, by the name each directory has in the one above it.
  std::size_t level = spelled.size() - std::min(spelled.size(), below.size());
  for (auto it = below.rbegin(); it != below.rend(); ++it, ++level) {
    const std::string_view guess = level < spelled.size() ? std::string_view(spelled[level]) : std::string_view();
    names.push_back(SORV_TRY(name_in(env_, place, it->second, guess)));
    place = std::move(it->first);
  }
  return names;
}

std::expected<std::optional<BeneathWalk::Target>, SysError> BeneathWalk::link_target(const std::string& name,
                                                                                     bool& not_dir) {
  auto lst = env_.stat_at(dir(), name, false);
  if (!lst) return std::unexpected(lst.error());
  if (!lst->link) {
    not_dir = lst->type != FileType::Directory;
    return std::nullopt;
  }
  if (++links_ > kMaxLinks) return failure(ELOOP);
  auto text = env_.read_link_at(dir(), name);
  if (!text) {
    if (text.error().code == EINVAL) return std::nullopt;  // no longer a link: looked at again
    return std::unexpected(text.error());
  }
  // The kernel resolves the way to the last name from here, as any open
  // would; only where it got to counts, and the walk then goes there by
  // names of its own.
  auto [way, last] = split_link(*text);
  File place = SORV_TRY(env_.open_at(dir(), way, O_PATH | O_DIRECTORY, 0));
  return Target{SORV_TRY(names_of(std::move(place))), std::move(last)};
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
  std::string at = name;
  bool through_link = false;
  for (;;) {
    auto next = env_.open_at(dir(), at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (next) {
      owned_ = std::move(*next);
      names_.push_back(at);
      return {};
    }
    const int code = next.error().code;
    // A dangling link cannot be shown to stay inside.
    if (code == ENOENT && through_link) return failure(EXDEV);
    if (code != ELOOP && code != ENOTDIR) return std::unexpected(next.error());
    bool not_dir = false;
    auto target = link_target(at, not_dir);
    if (!target) {
      if (target.error().code == ENOENT) return failure(EXDEV);
      return std::unexpected(target.error());
    }
    if (!*target) {
      // O_DIRECTORY with O_NOFOLLOW says ENOTDIR for a link as for a file:
      // only a name then seen to be neither stands refused. Anything else
      // was a link when opened and is no longer one: opened again.
      if (code == ENOTDIR && not_dir) return std::unexpected(next.error());
      if (++links_ > kMaxLinks) return failure(ELOOP);
      continue;
    }
    SORV_TRY(restart((*target)->dir));
    if ((*target)->last.empty()) return {};
    at = std::move((*target)->last);
    through_link = true;
  }
}

std::expected<File, SysError> BeneathWalk::open(const std::string& name, int flags, mode_t mode) {
  if (!is_one_name(name) && name != ".") return failure(EXDEV);
  std::string at = name;
  for (;;) {
    auto file = env_.open_at(dir(), at, flags | O_NOFOLLOW, mode);
    // O_PATH opens a link itself: it is followed as any other.
    if (file && (flags & O_PATH) != 0 && SORV_TRY(env_.fstat(*file)).link) file = failure(ELOOP);
    if (file) {
      final_name_ = at;
      return file;
    }
    const int code = file.error().code;
    if (code != ELOOP && code != ENOTDIR) return std::unexpected(file.error());
    bool not_dir = false;
    auto target = SORV_TRY(link_target(at, not_dir));
    if (!target) {
      if (code == ENOTDIR && not_dir) return std::unexpected(file.error());
      if (++links_ > kMaxLinks) return failure(ELOOP);
      continue;
    }
    SORV_TRY(restart(target->dir));
    at = target->last.empty() ? "." : std::move(target->last);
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
