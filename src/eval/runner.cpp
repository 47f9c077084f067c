/*
 * Translates a RunSpec into a ChildSpec, hands it to run_child, and copies the decoded result into
 * a RunOutcome. An empty command or a failed start returns early with only stderr_text filled in.
 */
#include "eval/runner.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "platform/sys_error.hpp"

namespace sorv::eval {

RunOutcome run_with_timeout(const RunSpec& spec) {
  RunOutcome outcome;
  if (spec.command.empty()) {
    outcome.stderr_text = "output_matches: [output_match].run is empty";
    return outcome;
  }
  ChildSpec child;
  child.program = spec.command.front();
  // The check for an empty command keeps begin() + 1 in range; a lone program name gives no
  // arguments.
  child.args.assign(spec.command.begin() + 1, spec.command.end());
  child.cwd = spec.cwd.empty() ? "." : spec.cwd;
  child.env = current_environment();
  // Set before the spec's entries, which apply in order and so can replace or remove it.
  set_env(child.env, "SORV_EVAL_SANDBOX", "1");
  for (const auto& [name, value] : spec.env) {
    set_env(child.env, name, value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  if (spec.timeout_ms) {
    constexpr std::uint64_t kMaxMs = std::uint64_t{1} << 52;  // keeps the clock arithmetic in range
    // Clamped before the cast: the largest uint64 would otherwise turn into -1. Zero stays a limit
    // of 0 ms, unlike an absent one.
    child.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*spec.timeout_ms, kMaxMs)));
  }
  auto ran = run_child(child);
  if (!ran) {
    // Names the program even when the working directory was at fault; the text in parentheses
    // tells them apart.
    outcome.stderr_text = "runtime not found: " + spec.command.front() + " (" +
                          platform::os_error_text(ran.error().message, ran.error().code) + ")";
    return outcome;
  }
  outcome.stdout_text = base::lossy_utf8(ran->out);
  outcome.stderr_text = base::lossy_utf8(ran->err);
  // What was compared would be part of the output only: no exit code, and
  // the standard error says why.
  if (!ran->output_cut_short) outcome.exit_code = ran->exit_code;
  outcome.timed_out = ran->timed_out;
  outcome.child_started_at = ran->child_started_at;
  outcome.limit_passed_at = ran->limit_passed_at;
  outcome.reaped_at = ran->reaped_at;
  outcome.left_ending = ran->left_ending;
  return outcome;
}

}  // namespace sorv::eval
