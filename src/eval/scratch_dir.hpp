// Real directories for the tests of this library, removed at the end.
#pragma once

#include "platform/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace sorv::eval::testing {

// The platform's test directory, with paths as this library takes them.
class ScratchDir {
 public:
  const std::filesystem::path& path() const { return path_; }

  // Writes `text` at `relative`, making the directories on the way.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const {
    const auto p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  platform::TempDir dir_;
  std::filesystem::path path_{dir_.path()};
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
