// Commands that `output_matches` runs, under the platform's child runner: a
// supervisor per run, which ends every process of the run, the time limit
// applied, output bounded and decoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"

namespace sorv::eval {

using platform::ChildResult;
using platform::ChildSpec;
using platform::current_environment;
using platform::kDefaultOutputCap;
using platform::kGracePeriod;
using platform::kSupervisorLostMarker;
using platform::kTruncatedMarker;
using platform::run_child;
using platform::set_env;

// What `output_matches` runs.
struct RunSpec {
  std::optional<std::uint64_t> timeout_ms;
  std::vector<std::string> command;
  std::string cwd;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct RunOutcome {
  std::string stdout_text;  // lossy UTF-8
  std::string stderr_text;  // or the runner's own message
  std::optional<int> exit_code;  // absent as well when the output was cut short
  bool timed_out = false;
  // The supervisor's own account of when it had the command running, its
  // set-up done, when it found the limit passed, and when it came to its own
  // end, with whether something of the run was left ending then
  // (ChildResult's fields of the same names), kept for a lost run too: what
  // the limit was kept against shows from it. Each absent where it never got
  // that far.
  std::optional<std::chrono::steady_clock::time_point> child_started_at;
  std::optional<std::chrono::steady_clock::time_point> limit_passed_at;
  std::optional<std::chrono::steady_clock::time_point> reaped_at;
  bool left_ending = false;
};

// Never fails: an empty command or a failed start are told in stderr_text.
RunOutcome run_with_timeout(const RunSpec& spec);

}  // namespace sorv::eval
