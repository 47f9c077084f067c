// The seven evaluators, their registry, and the pieces of them worth calling
// on their own.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eval/case.hpp"
#include "eval/evaluation.hpp"

namespace sorv::eval {

inline constexpr std::string_view kDiffNonempty = "diff_nonempty";
inline constexpr std::string_view kDiffApplies = "diff_applies";
inline constexpr std::string_view kRustCompiles = "rust_compiles";
inline constexpr std::string_view kTestsPass = "tests_pass";
inline constexpr std::string_view kPatternMatch = "pattern_match";
inline constexpr std::string_view kPythonImports = "python_imports";
inline constexpr std::string_view kOutputMatches = "output_matches";

// Exact, case-sensitive; nothing for any other text.
EvaluatorHandle evaluator_by_name(std::string_view name);
// Six handles: every evaluator but output_matches, in the fixed order.
std::vector<EvaluatorHandle> default_evaluators();

// --- output_matches ---------------------------------------------------------------

// The comparison of output_matches: the warnings met building the steps, and
// whether the normalised texts match.
std::pair<std::vector<std::string>, bool> normalize_and_compare(std::string_view actual, std::string_view expected,
                                                                const OutputMatch& match);
// The "collapse_whitespace" step.
std::string collapse_whitespace(std::string_view text);
// `items` as ["a", "b"], each quoted and escaped.
std::string quoted_list(const std::vector<std::string>& items);

// --- python_imports ---------------------------------------------------------------

// (path relative to `root`, text) of every ".py" file under `root`, skipping
// virtual environments, VCS and build directories; each directory entered
// once, so a cycle of links ends.
std::vector<std::pair<std::string, std::string>> crawl_python_files(const std::filesystem::path& root,
                                                                    platform::Env& env = platform::default_env());
bool module_is_known(std::string_view module, const std::set<std::string, std::less<>>& known);
// The modules a Python case may import without declaring them.
const std::vector<std::string_view>& python_standard_modules();
// The "modules" of python_surface.json (an object, or the one-element
// positional array), or the JSON reader's error text.
std::expected<std::vector<std::string>, std::string> parse_python_surface(std::string_view text);

// --- diff_applies -----------------------------------------------------------------

// The diff text a raw emission holds (fences removed), when it looks like a
// unified diff.
std::optional<std::string> diff_from_raw_emission(std::string_view raw);

// Copies what is in the directory `baseline` into the directory `to`, but
// the top-level `.git`, `to` itself and every scratch directory of the
// checks, of any process, wherever they lie in the baseline. A link is copied as the link
// it is, never followed.
// A failure is the reason the evaluator reports ("Path ... does not exist or
// you don't have access!", "Invalid path", the system's text, ...).
std::expected<void, std::string> copy_baseline(platform::Env& env, const std::filesystem::path& baseline,
                                               const std::filesystem::path& to);

// What of a repository's info/attributes `text` a check in a copy of its
// work tree takes: the lines, read as git reads them, with only the
// attributes that decide what `git apply` accepts and name no program (text,
// eol, crlf, whitespace, ident), the macros the file defines, with only
// those, and the states of every macro: those it defines, those the work
// tree's top-level attributes `top_level` define (which the copy holds as
// they are), and `binary`. A macro given a value becomes unspecified, which
// means the same to git. Filter, diff and merge drivers, encodings and every
// other attribute are left out.
std::string apply_attributes(std::string_view text, std::string_view top_level = {});

}  // namespace sorv::eval
