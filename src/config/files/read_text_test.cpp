#include "config/files/read_text.hpp"

#include "platform/env.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace sorv::config {
namespace {

using platform::TempDir;
using platform::write_file;

platform::Env& env() { return platform::default_env(); }

// Whatever a configuration path names, the read takes a regular file of at
// most the cap: it never blocks on a FIFO, never reads a device, and never
// reads past the cap whatever the size says. A refusal names the file.
TEST(ReadTextFile, OnlyARegularFileWithinTheCap) {
  TempDir dir;
  const std::string fifo = dir / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big.toml";
  write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxConfigBytes + 1)), 0);  // sparse
  const std::string at_cap = dir / "at_cap.toml";
  write_file(at_cap, std::string(kMaxConfigBytes, '#'));
  std::filesystem::create_directory(dir / "sub.toml");
  std::filesystem::create_symlink(at_cap, dir / "link.toml");
  struct Row {
    std::string path;
    std::string error;  // empty: read whole
  };
  const Row rows[] = {
      {at_cap, ""},
      {dir / "link.toml", ""},
      {dir / "missing.toml", "No such file or directory (os error 2)"},
      {dir / "sub.toml", "Is a directory (os error 21)"},
      {big, big + " is larger than 16777216 bytes, the limit of a configuration file"},
      {"/dev/zero", "/dev/zero is not a regular file"},
      {fifo, fifo + " is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto text = read_text_file(env(), row.path);
    if (row.error.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().display();
      EXPECT_EQ(text->size(), kMaxConfigBytes);
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(platform::os_error_text(text.error()), row.error);
    }
  }
}

// Swaps a link for another right after the read has looked at it and before
// it opens the file for reading: what the open descriptor is decides.
class SwappingEnv : public platform::EnvWrapper {
 public:
  SwappingEnv(platform::Env& target, std::string link, std::string new_target)
      : EnvWrapper(target), link_(std::move(link)), new_target_(std::move(new_target)) {}
  std::expected<platform::File, platform::SysError> open_at(const platform::File& dir, const std::string& name,
                                                            int flags, mode_t mode) override {
    auto file = EnvWrapper::open_at(dir, name, flags, mode);
    if ((flags & O_PATH) != 0 && !swapped_) {
      swapped_ = true;
      std::filesystem::remove(link_);
      std::filesystem::create_symlink(new_target_, link_);
    }
    return file;
  }

 private:
  std::string link_;
  std::string new_target_;
  bool swapped_ = false;
};

// A file of a project is read only when, its links followed, it lies inside
// the project; a link that stays inside is followed.
TEST(ReadTextFile, AProjectFileIsReadOnlyInsideTheProject) {
  TempDir dir;
  const std::string project = dir / "project";
  std::filesystem::create_directories(project + "/.sorv");
  write_file(dir / "secret.toml", "api_key = 'sk-live-7f3a9c'\n");
  write_file(project + "/shared.toml", "x = 1\n");
  ASSERT_EQ(::mkfifo((project + "/.sorv/fifo.toml").c_str(), 0600), 0);
  std::filesystem::create_symlink("../shared.toml", project + "/.sorv/inside.toml");
  std::filesystem::create_symlink(dir / "secret.toml", project + "/.sorv/outside.toml");
  std::filesystem::create_symlink("../../secret.toml", project + "/.sorv/climbs.toml");
  std::filesystem::create_symlink("/dev/zero", project + "/.sorv/zero.toml");
  std::filesystem::create_directory_symlink(dir.path(), project + "/up");
  struct Row {
    std::string name;
    std::string error;  // empty: read
  };
  const Row rows[] = {
      {".sorv/inside.toml", ""},
      {"shared.toml", ""},
      {".sorv/outside.toml", " lies outside the project"},
      {".sorv/climbs.toml", " lies outside the project"},
      {"up/secret.toml", " lies outside the project"},
      {".sorv/zero.toml", " lies outside the project"},
      {".sorv/fifo.toml", " is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The project's files are named by absolute paths, the working file by one
    // relative to the project; both are looked up from the project.
    for (const auto& [path, root] : {std::pair{project + "/" + row.name, project}, std::pair{row.name, project}}) {
      auto text = read_text_file(env(), path, root);
      if (row.error.empty()) {
        ASSERT_TRUE(text.has_value()) << text.error().display();
        EXPECT_EQ(*text, "x = 1\n");
      } else {
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(platform::os_error_text(text.error()), path + row.error);
      }
    }
  }

  // Looked at inside, opened outside: refused.
  SwappingEnv swapping(env(), project + "/.sorv/inside.toml", dir / "secret.toml");
  auto swapped = read_text_file(swapping, project + "/.sorv/inside.toml", project);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(platform::os_error_text(swapped.error()), project + "/.sorv/inside.toml lies outside the project");
}

}  // namespace
}  // namespace sorv::config
