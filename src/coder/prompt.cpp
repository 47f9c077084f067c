#include "coder/prompt.hpp"

#include "base/utf8.hpp"
#include "platform/file_util.hpp"

#include <algorithm>
#include <utility>

namespace sorv::coder {

namespace {

using platform::Env;
using platform::SysError;

bool is_skipped_entry(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "target";
}

CoderError read_dir_error(const std::string& path, const SysError& error) {
  return CoderError{CoderError::Workspace{"read_dir " + path + ": " + platform::system_text(error)}};
}

using platform::lies_within;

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
  std::uint64_t dev;
  std::uint64_t ino;
  friend bool operator==(const DirId&, const DirId&) = default;
};

struct Walk {
  Env& env;
  std::string root_real;
  std::vector<DirId> ancestors;
  std::vector<std::string>& out;

  std::expected<void, CoderError> dir(const std::string& path, const std::string& rel) {
    auto names = env.list_dir(path, "");
    if (!names) return std::unexpected(read_dir_error(path, names.error()));
    for (const std::string& name : *names) {
      if (is_skipped_entry(name)) continue;
      const std::string entry_path = platform::join_path(path, name);
      const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
      auto lst = env.lstat(entry_path);
      if (!lst) continue;
      auto st = env.stat(entry_path);
      if (!st) continue;
      if (lst->link) {
        const auto target = env.canonical_path(entry_path);
        if (!target || !lies_within(*target, root_real)) continue;
      }
      if (st->type == platform::FileType::Directory) {
        const DirId id{st->device, st->inode};
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
        ancestors.push_back(id);
        auto walked = dir(entry_path, entry_rel);
        ancestors.pop_back();
        if (!walked) return walked;
      } else if (st->type == platform::FileType::Regular && is_source_file(name)) {
        out.push_back(entry_rel);
      }
    }
    return {};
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
                                                        std::vector<std::string>& out, Env& env) {
  const auto root_real = env.canonical_path(root);
  if (!root_real) return std::unexpected(read_dir_error(dir, root_real.error()));
  std::string rel;
  if (dir != root) {
    std::string_view below = dir;
    if (below.starts_with(root)) below.remove_prefix(root.size());
    while (below.starts_with('/')) below.remove_prefix(1);
    rel = below;
  }
  Walk walk{env, *root_real, {}, out};
  if (auto st = env.stat(dir)) walk.ancestors.push_back(DirId{st->device, st->inode});
  return walk.dir(dir, rel);
}

std::expected<std::vector<std::string>, CoderError> scan_workspace_for_files(const std::string& workspace,
                                                                             std::string_view task, Env& env) {
  std::vector<std::string> files;
  if (auto collected = collect_workspace_files(workspace, workspace, files, env); !collected)
    return std::unexpected(std::move(collected.error()));
  std::sort(files.begin(), files.end(), path_less);
  std::vector<std::string> relevant;
  for (const auto& rel : files)
    if (is_relevant(rel, task)) relevant.push_back(rel);
  return relevant.empty() ? files : relevant;
}

std::expected<CoderPrompt, CoderError> build_prompt(const std::string& workspace, std::string_view task, Env& env) {
  auto files = scan_workspace_for_files(workspace, task, env);
  if (!files) return std::unexpected(std::move(files.error()));
  const auto root_real = env.canonical_path(workspace);
  CoderPrompt prompt;
  prompt.system = kWholeFileSystemPrompt;
  std::string body;
  for (const auto& rel : *files) {
    const std::string path = platform::join_path(workspace, rel);
    // A link swapped in since the scan is not followed out of the workspace.
    if (const auto target = env.canonical_path(path); root_real && target && !lies_within(*target, *root_real))
      continue;
    // Only what still fits under the cap is read; a larger file is dropped
    // without reading the rest of it.
    const std::size_t frame = rel.size() + std::string_view("FILE: \n\nEND-FILE\n\n").size();
    const std::size_t room =
        body.size() + frame <= kDefaultContextCapChars ? kDefaultContextCapChars - body.size() - frame : 0;
    auto read = platform::read_regular_file(env, path, room);
    const bool over = !read && read.error() == SysError::too_large(room);
    if (!read && !over)
      return std::unexpected(
          CoderError{CoderError::Workspace{"read " + path + ": " + platform::system_text(read.error())}});
    if (!over && !base::check_utf8(std::string_view(reinterpret_cast<const char*>(read->data()), read->size())))
      return std::unexpected(
          CoderError{CoderError::Workspace{"read " + path + ": stream did not contain valid UTF-8"}});
    if (over || body.size() + frame + read->size() > kDefaultContextCapChars) {
      prompt.cap_reached = CapReached{prompt.included_files.size(), files->size(), kDefaultContextCapChars};
      break;
    }
    body += "FILE: ";
    body += rel;
    body += '\n';
    body.append(reinterpret_cast<const char*>(read->data()), read->size());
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
