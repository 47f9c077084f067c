/*
 * Turns a raw reply into one of three results. The reply is trimmed and freed of a fence at its
 * start, then read line by line, with text gathered into the one block open at a time. Stored
 * blocks win over diff marks, and what has neither is prose. Callers that already hold paths and
 * contents get the whole-files form without any parsing.
 */
#include "coder/emission.hpp"

#include "base/utf8.hpp"

#include <optional>

namespace sorv::coder {

namespace {

constexpr std::string_view kFence = "```";

// The body inside one opening fence at the very start, if there is one.
std::string_view strip_fence(std::string_view t) {
  if (t.size() <= 2 || !t.starts_with(kFence)) return t;
  std::string_view rest = t.substr(kFence.size());
  // The rest of the opening line, such as a language tag, goes with the fence; a reply without a
  // line feed keeps that text.
  if (const std::size_t nl = rest.find('\n'); nl != std::string_view::npos) rest.remove_prefix(nl + 1);
  if (rest.ends_with(kFence)) rest.remove_suffix(kFence.size());
  else if (rest.ends_with("```\n")) rest.remove_suffix(4);
  while (rest.ends_with('\n')) rest.remove_suffix(1);
  return rest;
}

bool is_blank(std::string_view line) { return base::trim_white_space(line).empty(); }

// Substring tests only: the order of the three marks and the distance between them do not matter.
bool looks_like_diff(std::string_view body) {
  const bool old_header = body.starts_with("--- ") || body.find("\n--- ") != std::string_view::npos;
  const bool new_header = body.find("\n+++ ") != std::string_view::npos;
  const bool hunk = body.find("\n@@ ") != std::string_view::npos || body.find("@@ -") != std::string_view::npos;
  return old_header && new_header && hunk;
}

struct Block {
  std::string path;
  std::string text;
  bool all_blank = true;
};

}  // namespace

// Relies on the names standing in the same order as the variant's alternatives.
std::string_view Emission::kind() const { return kEmissionKinds[value.index()]; }

Emission normalize_emission(std::string_view raw) {
  const std::string_view body = strip_fence(base::trim_white_space(raw));
  Emission::Files files;
  std::optional<Block> open;
  bool saw_marker = false;
  // Needs an open block, and leaves none open.
  auto finish = [&] {
    std::string text = std::move(open->text);
    while (text.ends_with('\n')) text.pop_back();
    files.insert_or_assign(std::move(open->path), std::move(text));
    open.reset();
  };
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    // A carriage return counts as part of the line ending only when a line feed follows it.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("FILE: ")) {
      std::string path(base::trim_white_space(line.substr(6)));
      // An unclosed block of blank lines is dropped here, whereas END-FILE or the end of the reply
      // stores even an empty one.
      if (open && !open->all_blank) finish();
      open = Block{std::move(path), {}, true};
      saw_marker = true;
    } else if (base::trim_white_space(line) == "END-FILE") {
      if (open) finish();
    } else if (open) {
      open->text += line;
      open->text += '\n';
      if (!is_blank(line)) open->all_blank = false;
    }
  }
  if (open) finish();
  if (saw_marker && !files.empty()) return Emission{Emission::WholeFiles{std::move(files)}};
  if (looks_like_diff(body)) return Emission{Emission::UnifiedDiff{std::string(body)}};
  return Emission{Emission::Prose{std::string(body)}};
}

Emission whole_files_emission(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Emission::Files files;
  for (const auto& [path, contents] : pairs) files.insert_or_assign(path, contents);
  return Emission{Emission::WholeFiles{std::move(files)}};
}

}  // namespace sorv::coder
