// Building the prompt that asks a model to edit a workspace: the task's
// relevant source files pasted verbatim between "FILE:" and "END-FILE"
// markers under a byte cap, beside a fixed system prompt asking for whole
// files back in the same markers.
//
// Every listing and every read opens below the workspace's root, judging what
// was opened rather than what a name was a moment earlier: a symbolic link is
// followed only where it resolves inside the workspace, and never into a
// directory the walk is already inside of, so a repository (or a program
// running in it while the prompt is built) cannot make the prompt carry files
// from elsewhere on the machine or loop forever.
#pragma once

#include "coder/error.hpp"
#include "platform/env.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::coder {

inline constexpr std::string_view kWholeFileSystemPrompt =
    "You are a coding assistant editing files. For each file you change, emit ONLY the complete updated file "
    "contents. Do not include diffs, code fences, prose, or explanations. Start each file with a single line:  "
    "FILE: <relative path>\nThen the verbatim updated file contents, followed by a line containing only END-FILE. "
    "Output the COMPLETE file body only; do NOT repeat the FILE: line inside the body, and do NOT emit a unified "
    "diff. If you do not change a file, do not emit it. Do not invent files that don't exist.";

inline constexpr std::uint64_t kDefaultContextCapChars = 32000;

inline constexpr std::string_view kSourceExtensions[] = {"rs",   "py",   "js", "ts", "go",  "md",
                                                         "toml", "java", "c",  "h",  "cpp", "hpp"};

inline constexpr std::string_view kPromptLogTarget = "sorv_coder::prompt";
inline constexpr std::string_view kCapMessage = "sorv-coder context cap reached; dropping remaining files";

// Reported when the cap stopped the pasting.
struct CapReached {
  std::uint64_t included = 0;  // files pasted
  std::uint64_t total = 0;     // files the scan chose
  std::uint64_t cap = kDefaultContextCapChars;
};

// After the pasted files, the user text lists the chosen files that were
// left out, each with why: "{rel}: {why}\n" under this heading.
inline constexpr std::string_view kLeftOutHeading = "Files left out of this prompt:\n";
inline constexpr std::string_view kNotUtf8 = "not valid UTF-8";
inline constexpr std::string_view kLeadsOut = "a symbolic link leading out of the workspace";
// Removed, or turned into a link leading nowhere, since the scan listed it.
inline constexpr std::string_view kGone = "gone before it was read";
inline constexpr std::string_view kLoops = "a loop of symbolic links";

struct LeftOut {
  std::string rel;
  std::string_view why;  // one of the texts above
  friend bool operator==(const LeftOut&, const LeftOut&) = default;
};

struct CoderPrompt {
  std::string system;
  std::string user;
  std::vector<std::string> included_files;  // "/"-joined, the names' bytes as found
  std::vector<LeftOut> left_out;            // chosen, but not pasted; in scan order
  std::optional<CapReached> cap_reached;
};

// Appends the "/"-joined paths, relative to `root`, of the source files below
// `dir` (which is `root` or lies below it), in listing order.
std::expected<void, CoderError> collect_workspace_files(const std::string& root, const std::string& dir,
                                                        std::vector<std::string>& out,
                                                        platform::Env& env = platform::default_env());

// The paths the task names (by path, file name or stem), or every source file
// when it names none; in path order either way.
std::expected<std::vector<std::string>, CoderError> scan_workspace_for_files(
    const std::string& workspace, std::string_view task, platform::Env& env = platform::default_env());

// Reads only regular files, and of each no more than still fits under the
// cap. A chosen file that is not UTF-8, or that since the scan went away or
// became a link leading out, nowhere or round in circles, is left out, and
// the user text says so. Any other failure to read one fails the prompt.
std::expected<CoderPrompt, CoderError> build_prompt(const std::string& workspace, std::string_view task,
                                                    platform::Env& env = platform::default_env());

// Path order: component by component, bytewise; a proper prefix first.
bool path_less(std::string_view a, std::string_view b);

}  // namespace sorv::coder
