// The fuzzy unified-diff applier: applies a model's diff, for one file or
// several, under a workspace root even when its line numbers are off or its
// context differs from the file in white space.
//
// Three phases: the whole diff is parsed, then every file's new text is
// computed, then the files are replaced together (Workspace::write_together).
// A diff that cannot be applied in full changes nothing.
#pragma once

#include "platform/env.hpp"
#include "tools/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::tools {

// The farthest, in lines, a hunk may be placed from the line its header names.
inline constexpr std::size_t kLocateWindow = 64;

enum class LineKind : std::uint8_t { Context = 0, Add = 1, Remove = 2 };

struct HunkLine {
  LineKind kind = LineKind::Context;
  std::string text;  // without its one-character prefix
  friend bool operator==(const HunkLine&, const HunkLine&) = default;
};

struct Hunk {
  std::uint64_t old_start = 0;  // the rest of the header is checked, then dropped
  std::vector<HunkLine> lines;
  friend bool operator==(const Hunk&, const Hunk&) = default;
};

struct FilePatch {
  std::string path;  // relative to the root, from the "+++ " line
  std::vector<Hunk> hunks;  // never empty
  friend bool operator==(const FilePatch&, const FilePatch&) = default;
};

struct HunkRange {
  std::uint64_t start = 0;
  std::uint64_t count = 1;
};

// "start" or "start,count", each an unsigned decimal that may begin with "+".
std::expected<HunkRange, ToolsError> parse_hunk_range(std::string_view text);

// Phase 1. A hunk's body ends before the next "@@ " line, before a "--- "
// line that a "+++ " line follows, before a "diff " line of a multi-file diff,
// or at the end; other lines outside file patches are ignored.
std::expected<std::vector<FilePatch>, ToolsError> parse_unified_diff(std::string_view diff);

// Phase 2 for one file: its new text from its `original` text (nothing when
// the file is missing). Line endings come out as "\n"; the final "\n" is kept
// as the original had it, and a missing or empty file gets one.
std::expected<std::string, ToolsError> patch_text(std::optional<std::string_view> original,
                                                  std::span<const Hunk> hunks);

// All three phases, every file read and written below the one directory
// `root` named when the call opened it. Patches naming one file apply in
// diff order, each to the result of the one before.
std::expected<void, ToolsError> apply_unified_diff(const std::string& root, std::string_view diff,
                                                   platform::Env& env = platform::default_env());

}  // namespace sorv::tools
