// Evaluation cases: a directory holding "case.toml" (what the case asks and
// how it is judged) and "workspace" (the tree a coding run starts from).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace sorv::eval {

// How `output_matches` runs the case's program and compares its output.
struct OutputMatch {
  std::vector<std::string> run;
  std::optional<std::uint64_t> timeout_ms;
  std::vector<std::string> normalize;
  std::optional<double> epsilon;
  std::optional<std::string> extract_pattern;

  friend bool operator==(const OutputMatch&, const OutputMatch&) = default;
};

struct MockResponse {
  std::string content;

  friend bool operator==(const MockResponse&, const MockResponse&) = default;
};

struct TestCase {
  std::string name;
  std::string description;
  std::string language;
  std::string prompt;
  std::vector<std::string> evaluators;  // not checked against the registry at load
  std::vector<std::string> expected_patterns;
  std::optional<std::string> expected_output;
  std::optional<OutputMatch> output_match;
  MockResponse mock_response;
  std::string difficulty = "L1";
  std::filesystem::path case_dir;  // as given to the loader

  // `case_dir`/workspace, computed, not checked.
  std::filesystem::path workspace_fixture() const { return case_dir / "workspace"; }
  // "rust" in any ASCII case, nothing more.
  bool is_rust() const;

  friend bool operator==(const TestCase&, const TestCase&) = default;
};

// Every failure of loading is one line of text.
using LoadResult = std::expected<TestCase, std::string>;

// The case file's text read into a case (no file system access): the detail
// of a "parse {path}: {detail}" failure on error.
std::expected<TestCase, std::string> parse_case_text(std::string_view text);

LoadResult load_dir(const std::filesystem::path& dir, platform::Env& env = platform::default_env());
// The cases directly under `cases_dir`, in byte order of their directory names.
std::expected<std::vector<TestCase>, std::string> load_all(const std::filesystem::path& cases_dir,
                                                           platform::Env& env = platform::default_env());
// The build-time directory of this library followed by "cases".
std::filesystem::path default_cases_dir();

// A path as text, invalid UTF-8 bytes shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The whole regular file at `path`, following links; a directory fails as
// reading it would (EISDIR), anything else that is not a regular file as
// platform::read_open_regular_file says.
std::expected<std::string, platform::SysError> read_whole_file(const std::filesystem::path& path,
                                                               platform::Env& env = platform::default_env());

}  // namespace sorv::eval
