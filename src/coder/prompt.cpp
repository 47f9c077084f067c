#include "coder/prompt.hpp"

#include "base/utf8.hpp"
#include "platform/file_util.hpp"
#include "platform/sys_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace sorv::coder {

namespace {

using platform::with_sys_path;

bool is_skipped_entry(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "target";
}

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = with_sys_path(path, [](const char* p) { return ::realpath(p, nullptr); });
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool lies_within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// The extension as the walk sees it: after the last '.', none when the only
// '.' begins the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_source_file(std::string_view name) {
  const auto ext = extension_of(name);
  if (!ext) return false;
  return std::find(std::begin(kSourceExtensions), std::end(kSourceExtensions), *ext) != std::end(kSourceExtensions);
}

struct DirId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const DirId&, const DirId&) = default;
};

struct Walk {
  std::string root_real;
  std::vector<DirId> ancestors;
  std::vector<std::string>& out;

  std::expected<void, CoderError> dir(const std::string& path, const std::string& rel) {
    DIR* stream = with_sys_path(path, [](const char* p) { return ::opendir(p); });
    if (!stream) return std::unexpected(CoderError{CoderError::Workspace{"read_dir " + path + ": " + os_error_text(errno)}});
    struct Closer {
      DIR* s;
      ~Closer() { ::closedir(s); }
    } closer{stream};
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (!entry) {
        if (errno != 0) return std::unexpected(CoderError{CoderError::Io{os_error_text(errno)}});
        return {};
      }
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || is_skipped_entry(name)) continue;
      const std::string entry_path = platform::join_path(path, name);
      const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
      struct stat lst {}, st {};
      const auto lstat_of = [&](const char* p) { return ::lstat(p, &lst); };
      const auto stat_of = [&](const char* p) { return ::stat(p, &st); };
      if (with_sys_path(entry_path, lstat_of) != 0 || with_sys_path(entry_path, stat_of) != 0) continue;
      const bool link = S_ISLNK(lst.st_mode);
      if (link) {
        const auto target = real_path(entry_path);
        if (!target || !lies_within(*target, root_real)) continue;
      }
      if (S_ISDIR(st.st_mode)) {
        const DirId id{st.st_dev, st.st_ino};
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
        ancestors.push_back(id);
        auto walked = dir(entry_path, entry_rel);
        ancestors.pop_back();
        if (!walked) return walked;
      } else if (S_ISREG(st.st_mode) && is_source_file(name)) {
        out.push_back(entry_rel);
      }
    }
  }
};

std::string_view last_component(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

bool is_relevant(std::string_view rel, std::string_view task) {
  if (task.find(rel) != std::string_view::npos) return true;
  const std::string_view name = last_component(rel);
  if (!base::check_utf8(name)) return false;
  if (task.find(name) != std::string_view::npos) return true;
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  return task.find(stem) != std::string_view::npos;
}

// Reads at most `limit` bytes of the file; more than that reports `over`.
struct ReadResult {
  std::string bytes;
  bool over = false;
};

std::expected<ReadResult, int> read_bounded(const std::string& path, std::size_t limit) {
  const int fd = with_sys_path(path, [](const char* p) { return ::open(p, O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (fd < 0) return std::unexpected(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ReadResult result;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return result;
    if (result.bytes.size() + static_cast<std::size_t>(n) > limit) {
      result.over = true;
      return result;
    }
    result.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool path_less(std::string_view a, std::string_view b) {
  for (;;) {
    const std::size_t sa = a.find('/'), sb = b.find('/');
    const std::string_view ca = a.substr(0, sa), cb = b.substr(0, sb);
    if (ca != cb) return ca < cb;
    if (sa == std::string_view::npos || sb == std::string_view::npos)
      return sa == std::string_view::npos && sb != std::string_view::npos;
    a.remove_prefix(sa + 1);
    b.remove_prefix(sb + 1);
  }
}

std::expected<void, CoderError> collect_workspace_files(const std::string& root, const std::string& dir,
                                                        std::vector<std::string>& out) {
  const auto root_real = real_path(root);
  if (!root_real) return std::unexpected(CoderError{CoderError::Workspace{"read_dir " + dir + ": " + os_error_text(errno)}});
  std::string rel;
  if (dir != root) {
    std::string_view below = dir;
    if (below.starts_with(root)) below.remove_prefix(root.size());
    while (below.starts_with('/')) below.remove_prefix(1);
    rel = below;
  }
  Walk walk{*root_real, {}, out};
  struct stat st {};
  if (with_sys_path(dir, [&](const char* p) { return ::stat(p, &st); }) == 0) walk.ancestors.push_back(DirId{st.st_dev, st.st_ino});
  return walk.dir(dir, rel);
}

std::expected<std::vector<std::string>, CoderError> scan_workspace_for_files(const std::string& workspace,
                                                                             std::string_view task) {
  std::vector<std::string> files;
  if (auto collected = collect_workspace_files(workspace, workspace, files); !collected)
    return std::unexpected(std::move(collected.error()));
  std::sort(files.begin(), files.end(), path_less);
  std::vector<std::string> relevant;
  for (const auto& rel : files)
    if (is_relevant(rel, task)) relevant.push_back(rel);
  return relevant.empty() ? files : relevant;
}

std::expected<CoderPrompt, CoderError> build_prompt(const std::string& workspace, std::string_view task) {
  auto files = scan_workspace_for_files(workspace, task);
  if (!files) return std::unexpected(std::move(files.error()));
  const auto root_real = real_path(workspace);
  CoderPrompt prompt;
  prompt.system = kWholeFileSystemPrompt;
  std::string body;
  for (const auto& rel : *files) {
    const std::string path = platform::join_path(workspace, rel);
    // A link swapped in since the scan is not followed out of the workspace.
    if (const auto target = real_path(path); root_real && target && !lies_within(*target, *root_real)) continue;
    // Only what still fits under the cap is read; a larger file is dropped
    // without reading the rest of it.
    const std::size_t frame = rel.size() + std::string_view("FILE: \n\nEND-FILE\n\n").size();
    const std::size_t room =
        body.size() + frame <= kDefaultContextCapChars ? kDefaultContextCapChars - body.size() - frame : 0;
    auto read = read_bounded(path, room);
    if (!read)
      return std::unexpected(CoderError{CoderError::Workspace{"read " + path + ": " + os_error_text(read.error())}});
    if (!read->over && !base::check_utf8(read->bytes))
      return std::unexpected(CoderError{CoderError::Workspace{"read " + path + ": stream did not contain valid UTF-8"}});
    if (read->over || body.size() + frame + read->bytes.size() > kDefaultContextCapChars) {
      prompt.cap_reached = CapReached{prompt.included_files.size(), files->size(), kDefaultContextCapChars};
      break;
    }
    body += "FILE: ";
    body += rel;
    body += '\n';
    body += read->bytes;
    body += "\nEND-FILE\n\n";
    prompt.included_files.push_back(rel);
  }
  prompt.user = "Task:\n";
  prompt.user += base::trim_white_space(task);
  prompt.user += "\n\nFiles in the workspace (verbatim contents):\n";
  prompt.user += body;
  return prompt;
}

}  // namespace sorv::coder
