/*
 * Turns case directories on disk into TestCase values. load_all lists a directory and hands each
 * subdirectory holding a case.toml to load_dir, which reads the bytes, checks them as UTF-8, has
 * parse_case_text map them to fields through the Schema tables, and then looks for the workspace.
 * File access goes through the given Env, so a test can make a single step fail. Errors travel
 * upwards as text, and the first one ends the whole load.
 */
#include "eval/case.hpp"

#include <fcntl.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/engine/engine.hpp"
#include "platform/file_util.hpp"
#include "platform/sys_error.hpp"
#include "toml/toml.hpp"

namespace sorv::config {

// The order of the fields counts as well as their names: a record may be written as an array, read
// by position, so [["x"], 7] sets run and then timeout_ms. None is required; a key left out keeps
// the member's default.
template <>
struct Schema<eval::OutputMatch> {
  // Shown in error text, as in "expected struct OutputMatch".
  static constexpr std::string_view name = "OutputMatch";
  static constexpr std::array fields = {
      field<&eval::OutputMatch::run, List<Text>>("run"),
      field<&eval::OutputMatch::timeout_ms, U64>("timeout_ms"),
      field<&eval::OutputMatch::normalize, List<Text>>("normalize"),
      field<&eval::OutputMatch::epsilon, F64>("epsilon"),
      field<&eval::OutputMatch::extract_pattern, Text>("extract_pattern"),
  };
};

template <>
struct Schema<eval::MockResponse> {
  static constexpr std::string_view name = "MockResponse";
  static constexpr std::array fields = {
      field<&eval::MockResponse::content, Text>("content").required(),
  };
};

// case_dir has no entry because it comes from the loader, not from the file. A required list may
// still be empty.
template <>
struct Schema<eval::TestCase> {
  static constexpr std::string_view name = "TestCase";
  static constexpr std::array fields = {
      field<&eval::TestCase::name, Text>("name").required(),
      field<&eval::TestCase::description, Text>("description").required(),
      field<&eval::TestCase::language, Text>("language").required(),
      field<&eval::TestCase::prompt, Text>("prompt").required(),
      field<&eval::TestCase::evaluators, List<Text>>("evaluators").required(),
      field<&eval::TestCase::expected_patterns, List<Text>>("expected_patterns"),
      field<&eval::TestCase::expected_output, Text>("expected_output"),
      field<&eval::TestCase::output_match, Struct<eval::OutputMatch>>("output_match"),
      field<&eval::TestCase::mock_response, Struct<eval::MockResponse>>("mock_response").required(),
      field<&eval::TestCase::difficulty, Text>("difficulty"),
  };
};

}  // namespace sorv::config

namespace sorv::eval {
namespace {

// A broken link counts as absent, and so does any other stat failure, since the error is dropped.
bool exists_following_links(platform::Env& env, const std::filesystem::path& path) {
  return env.stat(path.native()).has_value();
}

bool is_dir_following_links(platform::Env& env, const std::filesystem::path& path) {
  auto info = env.stat(path.native());
  return info && info->type == platform::FileType::Directory;
}

// Removes every trailing newline, not just one.
std::string without_final_newline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// For messages only: where bytes were replaced, the text no longer names the file.
std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

std::expected<std::string, platform::SysError> read_whole_file(const std::filesystem::path& path, platform::Env& env) {
  // Non-blocking, so that a FIFO in the file's place cannot stall the open.
  auto file = env.open(path.native(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (!file) return std::unexpected(file.error());
  // The type is asked of the open descriptor, not of the path, so it describes the very file that
  // is read.
  auto info = env.fstat(*file);
  if (!info) return std::unexpected(info.error());
  // A directory opens read-only without error, so it has to be refused here.
  if (info->type == platform::FileType::Directory) return std::unexpected(platform::SysError::from_errno(EISDIR));
  return platform::read_open_regular_file(env, *file, *info, UINT64_MAX);
}

bool TestCase::is_rust() const { return base::ascii_iequals(language, "rust"); }

std::expected<TestCase, std::string> parse_case_text(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return std::unexpected(without_final_newline(document.error().display(text)));
  auto read = config::deserialize<config::Struct<TestCase>>(document->root, text);
  if (!read) return std::unexpected(without_final_newline(read.error().display()));
  return std::move(*read);
}

LoadResult load_dir(const std::filesystem::path& dir, platform::Env& env) {
  const std::filesystem::path file = dir / "case.toml";
  // Tested ahead of the read so that an absent file gets this message instead of a system error.
  if (!exists_following_links(env, file)) return std::unexpected("missing case.toml in " + path_text(dir));
  auto text_read = read_whole_file(file, env);
  if (!text_read) return std::unexpected(platform::system_text(text_read.error()));
  const std::string& text = *text_read;
  if (!base::check_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  auto parsed = parse_case_text(text);
  if (!parsed) return std::unexpected("parse " + path_text(file) + ": " + parsed.error());
  TestCase out = std::move(*parsed);
  // Must come before workspace_fixture(), which builds its path from case_dir.
  out.case_dir = dir;
  const std::filesystem::path fixture = out.workspace_fixture();
  // Only existence is asked: a regular file named workspace passes too.
  if (!exists_following_links(env, fixture)) {
    return std::unexpected("case " + out.name + " declares no workspace fixture at " + path_text(fixture));
  }
  return out;
}

std::expected<std::vector<TestCase>, std::string> load_all(const std::filesystem::path& cases_dir, platform::Env& env) {
  if (!exists_following_links(env, cases_dir))
    return std::unexpected("cases dir does not exist: " + path_text(cases_dir));
  auto names = env.list_dir(cases_dir.native(), "");
  if (!names) return std::unexpected(platform::system_text(names.error()));
  std::sort(names->begin(), names->end());  // std::string compares bytes as unsigned char
  std::vector<TestCase> cases;
  for (const std::string& name : *names) {
    const std::filesystem::path path = cases_dir / name;
    // What is not a case is passed over in silence: plain files, broken links, directories without
    // a case.toml.
    if (!is_dir_following_links(env, path) || !exists_following_links(env, path / "case.toml")) continue;
    auto loaded = load_dir(path, env);
    // One bad case fails the whole load, and the cases read before it are dropped.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    cases.push_back(std::move(*loaded));
  }
  return cases;
}

std::filesystem::path default_cases_dir() { return std::filesystem::path(SORV_EVAL_SOURCE_DIR) / "cases"; }

}  // namespace sorv::eval
