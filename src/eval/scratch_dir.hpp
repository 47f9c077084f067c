// Real directories for the tests of this library, removed at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace sorv::eval::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sorv-eval-test-XXXXXX").native();
    path_ = ::mkdtemp(pattern.data());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  // Writes `text` at `relative`, making the directories on the way.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const {
    const auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline constexpr std::string_view kMinimalCase =
    "name = \"fizz\"\ndescription = \"d\"\nlanguage = \"rust\"\nprompt = \"p\"\n"
    "evaluators = [\"rust_compiles\"]\n[mock_response]\ncontent = \"c\"\n";

// A case directory with the given case file and an empty workspace.
inline std::filesystem::path make_case(const ScratchDir& scratch, const std::filesystem::path& name,
                                       std::string_view case_toml = kMinimalCase) {
  scratch.write(name / "case.toml", case_toml);
  std::filesystem::create_directories(scratch.path() / name / "workspace");
  return scratch.path() / name;
}

}  // namespace sorv::eval::testing
