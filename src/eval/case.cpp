#include "eval/case.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <system_error>

#include "base/utf8.hpp"
#include "config/engine/engine.hpp"
#include "platform/sys_error.hpp"
#include "platform/sys_path.hpp"
#include "toml/toml.hpp"

namespace sorv::config {

template <>
struct Schema<eval::OutputMatch> {
  static constexpr std::string_view name = "OutputMatch";
  static constexpr std::array fields = {
      field<&eval::OutputMatch::run, List<Text>>("run"),
      field<&eval::OutputMatch::timeout_ms, Optional<U64>>("timeout_ms"),
      field<&eval::OutputMatch::normalize, List<Text>>("normalize"),
      field<&eval::OutputMatch::epsilon, Optional<F64>>("epsilon"),
      field<&eval::OutputMatch::extract_pattern, Optional<Text>>("extract_pattern"),
  };
};

template <>
struct Schema<eval::MockResponse> {
  static constexpr std::string_view name = "MockResponse";
  static constexpr std::array fields = {
      field<&eval::MockResponse::content, Text>("content").required(),
  };
};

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
      field<&eval::TestCase::expected_output, Optional<Text>>("expected_output"),
      field<&eval::TestCase::output_match, Optional<Struct<eval::OutputMatch>>>("output_match"),
      field<&eval::TestCase::mock_response, Struct<eval::MockResponse>>("mock_response").required(),
      field<&eval::TestCase::difficulty, Text>("difficulty"),
  };
};

}  // namespace sorv::config

namespace sorv::eval {
namespace {

bool stat_following_links(const std::filesystem::path& path, struct stat& st) {
  return platform::with_sys_path(path.native(), [&](const char* p) { return ::stat(p, &st); }) == 0;
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st{};
  return stat_following_links(path, st);
}

bool is_dir_following_links(const std::filesystem::path& path) {
  struct stat st{};
  return stat_following_links(path, st) && S_ISDIR(st.st_mode);
}

std::string without_final_newline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return base::to_utf8_lossy(path.native()); }

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  const int fd = platform::with_sys_path(path.native(), [](const char* p) { return ::open(p, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(code);
    }
  }
  ::close(fd);
  return text;
}

bool TestCase::is_rust() const {
  if (language.size() != 4) return false;
  return std::equal(language.begin(), language.end(), "rust", [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
  });
}

std::expected<TestCase, std::string> parse_case_text(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return std::unexpected(without_final_newline(document.error().display(text)));
  auto read = config::deserialize<config::Struct<TestCase>>(document->root, text);
  if (!read) return std::unexpected(without_final_newline(read.error().display()));
  return std::move(*read);
}

LoadResult load_dir(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "case.toml";
  if (!exists_following_links(file)) return std::unexpected("missing case.toml in " + path_text(dir));
  auto text_read = read_whole_file(file);
  if (!text_read) return std::unexpected(platform::os_error_text(text_read.error()));
  const std::string& text = *text_read;
  if (!base::check_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  auto parsed = parse_case_text(text);
  if (!parsed) return std::unexpected("parse " + path_text(file) + ": " + parsed.error());
  TestCase out = std::move(*parsed);
  out.case_dir = dir;
  const std::filesystem::path fixture = out.workspace_fixture();
  if (!exists_following_links(fixture)) {
    return std::unexpected("case " + out.name + " declares no workspace fixture at " + path_text(fixture));
  }
  return out;
}

std::expected<std::vector<TestCase>, std::string> load_all(const std::filesystem::path& cases_dir) {
  if (!exists_following_links(cases_dir)) return std::unexpected("cases dir does not exist: " + path_text(cases_dir));
  std::error_code ec;
  std::filesystem::directory_iterator it(cases_dir, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec.value()));
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
  std::vector<TestCase> cases;
  for (const std::string& name : names) {
    const std::filesystem::path path = cases_dir / name;
    if (!is_dir_following_links(path) || !exists_following_links(path / "case.toml")) continue;
    auto loaded = load_dir(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    cases.push_back(std::move(*loaded));
  }
  return cases;
}

std::filesystem::path default_cases_dir() { return std::filesystem::path(SORV_EVAL_SOURCE_DIR) / "cases"; }

}  // namespace sorv::eval
