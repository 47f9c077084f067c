// What a turn changed in the worker's workspace, as `git diff` prints it,
// and when such a diff counts as empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorv::coder {

inline constexpr std::string_view kDiffLogTarget = "sorv_acp_worker::diff";
inline constexpr std::string_view kCouldNotInvoke = "could not invoke git diff";
inline constexpr std::string_view kNonZeroStatus = "git diff returned non-zero status";

// A failed capture's warning: the message and its one field ("error" or
// "stderr") with its text.
struct DiffWarning {
  std::string_view message;
  std::string_view field;
  std::string value;
};

struct CapturedDiff {
  std::string text;  // "" after a failure
  std::optional<DiffWarning> warning;
};

// `git diff --no-color --no-ext-diff --no-textconv` in `workspace`, through
// the hardened runner; the output with invalid UTF-8 replaced by U+FFFD.
// Blocks until git exits; never fails, but reports why it gave "". Output
// cut short counts as a failed git diff.
CapturedDiff capture_diff(const std::string& workspace);

// Nothing but Unicode white space.
bool is_empty_diff(std::string_view diff);

}  // namespace sorv::coder
