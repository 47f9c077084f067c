// Child processes with a time limit, for commands that coding runs produced
// and the tools that judge them. The child leads a process group of its own
// and gets no descriptor beyond its three standard streams. It runs under a
// supervisor process of its own, the reaper of every orphan below it: when
// the child ends, the time limit passes or the caller goes away, the
// supervisor kills the child's group and then every process below it, however
// far it moved from the child (a new session, a double fork), reaps them all,
// and only then exits. Output is read by two threads from the start, kept up
// to a cap (then marked, and the rest read and dropped), and the readers are
// always stopped and joined before returning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys_error.hpp"

namespace sorv::eval {

inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::chrono::milliseconds kPollInterval{10};
inline constexpr std::chrono::seconds kGracePeriod{2};
inline constexpr std::size_t kDefaultOutputCap = std::size_t{8} << 20;
inline constexpr std::string_view kTruncatedMarker = "\n[output truncated]\n";

struct ChildSpec {
  std::string program;  // a name without '/' is searched on the caller's PATH
  std::vector<std::string> args;  // without the program
  std::string cwd;                // empty: the caller's
  std::vector<std::pair<std::string, std::string>> env;  // the whole environment
  std::optional<std::string> input;  // standard input; absent: /dev/null
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t output_cap = kDefaultOutputCap;  // bytes kept per stream
};

struct ChildResult {
  std::string out;  // raw bytes, at most output_cap plus the marker
  std::string err;
  std::optional<int> exit_code;  // when it exited (not killed, not timed out)
  bool timed_out = false;
  // The standard input could not be written whole (the child closed it).
  std::optional<platform::SysError> input_error;

  bool success() const { return exit_code == 0; }
};

// Fails only when the child cannot be started.
std::expected<ChildResult, platform::SysError> run_child(const ChildSpec& spec);

// The calling process's environment, as name/value pairs in order.
std::vector<std::pair<std::string, std::string>> current_environment();
// Sets (value) or removes (no value) `name`, keeping the others' order.
void set_env(std::vector<std::pair<std::string, std::string>>& env, std::string_view name,
             std::optional<std::string_view> value);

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
  std::optional<int> exit_code;
  bool timed_out = false;
};

// Never fails: an empty command or a failed start are told in stderr_text.
RunOutcome run_with_timeout(const RunSpec& spec);

}  // namespace sorv::eval
