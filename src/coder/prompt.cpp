#include "coder/prompt.hpp"

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "platform/beneath.hpp"
#include "platform/file_util.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace sorv::coder {

namespace {

using platform::Env;
using platform::File;
using platform::SysError;

bool is_skipped_entry(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "target";
}

CoderError read_dir_error(const std::string& path, const SysError& error) {
  return CoderError{CoderError::Workspace{"read_dir " + path + ": " + platform::system_text(error)}};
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

// What opening a name gives, not what it was a moment earlier, decides
// whether it is listed or walked: every open goes below the workspace's
// root (platform/beneath.hpp).
struct Walk {
  Env& env;
  platform::Root root;
  std::vector<platform::FileId> ancestors;
  std::vector<std::string>& out;

  // `dir` is open on `path`, which is `rel` below the walk's start and
  // `names` below the root.
  std::expected<void, CoderError> dir(const File& dir, const std::string& path, const std::string& rel,
                                      const std::vector<std::string>& names) {
    auto listed = env.list_dir_at(dir, "");
    if (!listed) return std::unexpected(read_dir_error(path, listed.error()));
    for (const std::string& name : *listed) {
      if (is_skipped_entry(name)) continue;
      const std::string entry_rel = rel.empty() ? name : rel + "/" + name;
      auto lst = env.stat_at(dir, name, false);
      if (!lst) continue;
      // A plain file is listed by its name alone: its bytes are read, if
      // ever, by an open below the root.
      if (!lst->link && lst->type != platform::FileType::Directory) {
        if (lst->type == platform::FileType::Regular && is_source_file(name)) out.push_back(entry_rel);
        continue;
      }
      const std::string entry_path = platform::join_path(path, name);
      std::vector<std::string> entry_names;
      auto opened =
          platform::open_beneath(env, root, dir, names, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, &entry_names);
      if (!opened) {
        // A directory that cannot be opened cannot be listed; a link leading
        // out, or nowhere, is passed over.
        if (!lst->link && !platform::turned_away(opened.error()))
          return std::unexpected(read_dir_error(entry_path, opened.error()));
        continue;
      }
      auto st = env.fstat(*opened);
      if (!st) continue;
      if (st->type == platform::FileType::Directory) {
        const platform::FileId id = st->id();
        if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
        ancestors.push_back(id);
        auto walked = this->dir(*opened, entry_path, entry_rel, entry_names);
        ancestors.pop_back();
        if (!walked) return walked;
      } else if (st->type == platform::FileType::Regular && is_source_file(name)) {
        out.push_back(entry_rel);
      }
    }
    return {};
  }
};

// The workspace's root, open, and its identity.
struct OpenRoot {
  File dir;
  platform::FileId id;
  platform::Root root() const { return {dir, id}; }
};

std::expected<OpenRoot, CoderError> open_root(Env& env, const std::string& workspace, const std::string& shown) {
  auto dir = env.open(workspace, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(read_dir_error(shown, dir.error()));
  auto st = env.fstat(*dir);
  if (!st) return std::unexpected(read_dir_error(shown, st.error()));
  return OpenRoot{std::move(*dir), st->id()};
}

// collect_workspace_files below a root already open.
std::expected<void, CoderError> collect_below(Env& env, const OpenRoot& root, const std::string& root_path,
                                              const std::string& dir, std::vector<std::string>& out) {
  std::string rel;
  if (dir != root_path) {
    std::string_view below = dir;
    if (below.starts_with(root_path)) below.remove_prefix(root_path.size());
    while (below.starts_with('/')) below.remove_prefix(1);
    rel = below;
  }
  std::vector<std::string> names;
  std::optional<File> start;
  if (!platform::path_names(rel).empty()) {
    auto opened = platform::open_beneath(env, root.root(), root.dir, {}, rel, O_RDONLY | O_DIRECTORY, 0, &names);
    if (!opened) return std::unexpected(read_dir_error(dir, opened.error()));
    start.emplace(std::move(*opened));
  }
  const File& from = start ? *start : root.dir;
  auto st = env.fstat(from);
  if (!st) return std::unexpected(read_dir_error(dir, st.error()));
  Walk walk{env, root.root(), {st->id()}, out};
  return walk.dir(from, dir, rel, names);
}

std::expected<std::vector<std::string>, CoderError> scan_below(Env& env, const OpenRoot& root,
                                                               const std::string& workspace, std::string_view task) {
  std::vector<std::string> files;
  SORV_TRY(collect_below(env, root, workspace, workspace, files));
  std::sort(files.begin(), files.end(), path_less);
  std::vector<std::string> relevant;
  for (const auto& rel : files)
    if (is_relevant(rel, task)) relevant.push_back(rel);
  return relevant.empty() ? files : relevant;
}

// Why a chosen file that would not open is left out, when the workspace
// changed under it: nothing when the disk failed.
std::optional<std::string_view> passed_over(const SysError& error) {
  switch (error.code) {
    case EXDEV: return kLeadsOut;
    case ENOENT:
    case ENOTDIR: return kGone;  // a directory on the way is no longer one
    case ELOOP: return kLoops;
    default: return std::nullopt;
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
                                                        std::vector<std::string>& out, Env& env) {
  const OpenRoot opened = SORV_TRY(open_root(env, root, dir));
  return collect_below(env, opened, root, dir, out);
}

std::expected<std::vector<std::string>, CoderError> scan_workspace_for_files(const std::string& workspace,
                                                                             std::string_view task, Env& env) {
  const OpenRoot root = SORV_TRY(open_root(env, workspace, workspace));
  return scan_below(env, root, workspace, task);
}

std::expected<CoderPrompt, CoderError> build_prompt(const std::string& workspace, std::string_view task, Env& env) {
  const OpenRoot root = SORV_TRY(open_root(env, workspace, workspace));
  const std::vector<std::string> files = SORV_TRY(scan_below(env, root, workspace, task));
  CoderPrompt prompt;
  prompt.system = kWholeFileSystemPrompt;
  std::string body;
  for (const auto& rel : files) {
    const std::string path = platform::join_path(workspace, rel);
    auto read_error = [&](const SysError& error) {
      return CoderError{CoderError::Workspace{"read " + path + ": " + platform::system_text(error)}};
    };
    // Opened below the root: a name turned into a link leading out since
    // the scan is left out, never followed.
    auto file = platform::open_beneath(env, root.root(), root.dir, {}, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) {
      const std::optional<std::string_view> why = passed_over(file.error());
      if (!why) return std::unexpected(read_error(file.error()));
      prompt.left_out.push_back({rel, *why});
      continue;
    }
    // Only what still fits under the cap is read; a larger file is dropped
    // without reading the rest of it.
    const std::size_t frame = rel.size() + std::string_view("FILE: \n\nEND-FILE\n\n").size();
    const std::size_t room =
        body.size() + frame <= kDefaultContextCapChars ? kDefaultContextCapChars - body.size() - frame : 0;
    auto read = platform::read_open_regular_file(env, *file, room);
    const bool over = !read && read.error() == SysError::too_large(room);
    if (!read && !over) return std::unexpected(read_error(read.error()));
    if (over || body.size() + frame + read->size() > kDefaultContextCapChars) {
      prompt.cap_reached = CapReached{prompt.included_files.size(), files.size(), kDefaultContextCapChars};
      break;
    }
    // Pasted with replacement characters, the file would come back from
    // the model with them in place of what it held.
    if (!base::check_utf8(*read)) {
      prompt.left_out.push_back({rel, kNotUtf8});
      continue;
    }
    body += "FILE: ";
    body += rel;
    body += '\n';
    body += *read;
    body += "\nEND-FILE\n\n";
    prompt.included_files.push_back(rel);
  }
  prompt.user = "Task:\n";
  prompt.user += base::trim_white_space(task);
  prompt.user += "\n\nFiles in the workspace (verbatim contents):\n";
  prompt.user += body;
  if (!prompt.left_out.empty()) {
    prompt.user += kLeftOutHeading;
    for (const auto& [rel, why] : prompt.left_out) prompt.user.append(rel).append(": ").append(why).append("\n");
  }
  return prompt;
}

}  // namespace sorv::coder
