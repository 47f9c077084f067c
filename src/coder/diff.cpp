/*
 * Git is run in two steps, first preparing the command and then running it to the end. A failure
 * in either step, or in git itself, becomes empty text plus a warning, so callers tell a failed
 * capture from a clean tree by the warning and not by the text.
 */
#include "coder/diff.hpp"

#include "base/utf8.hpp"
#include "core/git.hpp"

#include <array>

namespace sorv::coder {

CapturedDiff capture_diff(const std::string& workspace) {
  static const std::array<std::string, 4> kArgs = {"diff", "--no-color", "--no-ext-diff", "--no-textconv"};
  auto command = core::run_git(workspace, kArgs);
  if (!command) return {"", DiffWarning{kCouldNotInvoke, "error", command.error().display()}};
  auto output = core::run_prepared(*command);
  if (!output) return {"", DiffWarning{kCouldNotInvoke, "error", output.error().display()}};
  // A diff cut short is no diff: the rest of the change would go unrecorded.
  if (!output->success() || output->output_cut_short) {
    return {"", DiffWarning{kNonZeroStatus, "stderr", base::lossy_utf8(output->err)}};
  }
  return {base::lossy_utf8(output->out), std::nullopt};
}

bool is_empty_diff(std::string_view diff) {
  std::size_t pos = 0;
  while (pos < diff.size()) {
    const std::size_t before = pos;
    if (!base::is_white_space(base::next_code_point(diff, pos))) return false;
    // A decoder that stayed in place would keep this loop going forever, so no progress counts as
    // not empty.
    if (pos == before) return false;
  }
  return true;
}

}  // namespace sorv::coder
