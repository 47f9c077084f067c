/*
 * Checks that text with a NUL is refused before it reaches a system call, at three levels. The
 * first tests call SysPath::from directly, the next passes counting lambdas to with_sys_path, and
 * the last runs the Env's path operations on a real directory tree and compares that tree with a
 * snapshot after each call.
 */
#include "platform/sys_path.hpp"

#include "platform/env.hpp"
#include "platform/temp_dir.hpp"

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

namespace sorv::platform {
namespace {

using namespace std::string_literals;

TEST(SysPathTest, RefusesANulWhereverItIsAndNamesThePath) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The s suffix keeps the bytes after a NUL; a plain literal converted to std::string would end
  // at the first one.
  for (const Case& c : {Case{"\0a"s, "\\0a"}, Case{"a\0b"s, "a\\0b"}, Case{"a\0"s, "a\\0"}, Case{"\0"s, "\\0"},
                        Case{"ws/..\0/out"s, "ws/..\\0/out"}, Case{".git\0/hooks/\0x"s, ".git\\0/hooks/\\0x"}}) {
    auto path = SysPath::from(c.text);
    ASSERT_FALSE(path) << c.shown;
    EXPECT_EQ(path.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(path.error().code, 0);
    EXPECT_EQ(path.error().display(), "path contains a NUL byte: '" + c.shown + "'");
    // With code 0 no " (os error N)" is added, so both texts are equal.
    EXPECT_EQ(os_error_text(path.error()), path.error().display());
  }
}

TEST(SysPathTest, KeepsEveryOtherTextWhole) {
  // Only a NUL is refused: empty text, control bytes, bytes that are not UTF-8 and ".." pass
  // unchanged.
  for (std::string_view text : {"", "/", "a b/é/\x01\xff", "../x", "./.git"}) {
    auto path = SysPath::from(text);
    ASSERT_TRUE(path) << text;
    EXPECT_EQ(path->str(), text);
    EXPECT_EQ(std::string_view(path->c_str()), text);
  }
}

TEST(SysPathTest, SystemCallsAreNotMadeWithAPathCutShort) {
  int calls = 0;
  auto stat_of = [&](const char* path) {
    ++calls;
    return std::string_view(path) == "/" ? 0 : -1;
  };
  EXPECT_EQ(with_sys_path("/", stat_of), 0);
  // Cleared first, so the EINVAL below must come from the refusal.
  errno = 0;
  EXPECT_EQ(with_sys_path("/\0etc"s, stat_of), -1);
  EXPECT_EQ(errno, EINVAL);
  // The one call is the one for "/"; the refused path never reached the lambda.
  EXPECT_EQ(calls, 1);
  auto name_of = [&](const char* path) {
    ++calls;
    return path;
  };
  errno = 0;
  // A lambda returning a pointer takes the other failure branch, giving null instead of -1.
  EXPECT_EQ(with_sys_path("a\0"s, name_of), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(calls, 1);
}

// Every entry under `root`, a file's contents or "" for anything else.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(entry.path(), root);
    // A directory and an empty file both map to "", so the files these tests watch have contents.
    out[rel] = entry.is_regular_file() ? read_file(entry.path()) : "";
  }
  return out;
}

// The POSIX Env hands no path to the system cut at a NUL: each of these would
// otherwise create, replace or remove the file named by the text before it.
TEST(SysPathTest, ThePosixEnvRefusesEveryPathThatHoldsANul) {
  TempDir dir;
  Env& env = default_env();
  ASSERT_TRUE(env.create_dirs(dir / "ws", 0700));
  ASSERT_TRUE(env.create_dirs(dir / "outside", 0700));
  write_file(dir / "outside/victim", "keep");
  write_file(dir / "ws/from", "new");
  auto ws = env.open(dir / "ws", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(ws);
  // Cut at the NUL, this would name "ws/..", the temporary directory itself.
  const std::string victim = dir / "ws/..\0/outside/victim"s;
  const std::string from = dir / "ws/from";
  // Cut at the NUL, this would name "ws/made", which does not exist, so a call that got through
  // could leave a new entry there.
  const std::string cut = dir / "ws/made\0.tmp"s;

  using Call = std::function<std::optional<SysError>()>;
  // The operations return results of different types; reducing each to an optional error lets them
  // share one map.
  auto error_of = [](const auto& result) -> std::optional<SysError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::map<std::string, Call> calls = {
      {"create_dirs", [&] { return error_of(env.create_dirs(dir / "ws/made\0/x"s, 0700)); }},
      {"canonical_path", [&] { return error_of(env.canonical_path(victim)); }},
      {"stat", [&] { return error_of(env.stat(victim)); }},
      {"lstat", [&] { return error_of(env.lstat(victim)); }},
      {"open", [&] { return error_of(env.open(cut, O_WRONLY | O_CREAT | O_TRUNC, 0600)); }},
      {"open victim", [&] { return error_of(env.open(victim, O_WRONLY | O_TRUNC, 0)); }},
      {"open_at", [&] { return error_of(env.open_at(*ws, "made\0.tmp"s, O_WRONLY | O_CREAT, 0600)); }},
      {"open_at victim", [&] { return error_of(env.open_at(*ws, "..\0/outside/victim"s, O_WRONLY | O_TRUNC, 0)); }},
      {"list_dir", [&] { return error_of(env.list_dir(dir / "ws\0/x"s, "")); }},
      {"sync_dir", [&] { return error_of(env.sync_dir(dir / "ws\0/x"s)); }},
      {"publish", [&] { return error_of(env.publish(from, cut)); }},
      {"publish from", [&] { return error_of(env.publish(dir / "ws/from\0x"s, dir / "ws/made")); }},
      {"rename", [&] { return error_of(env.rename(from, cut)); }},
      {"rename from", [&] { return error_of(env.rename(dir / "ws/from\0x"s, dir / "ws/made")); }},
      {"remove", [&] { return error_of(env.remove(dir / "outside/victim\0.tmp"s)); }},
      {"link", [&] { return error_of(env.link(from, cut)); }},
      {"link from", [&] { return error_of(env.link(dir / "ws/from\0x"s, dir / "ws/made")); }},
  };
  // Taken after the setup and before the first call, so any difference later is the work of a call
  // under test.
  const auto before = tree(dir.path());
  for (const auto& [name, call] : calls) {
    const auto error = call();
    // An operation that succeeds has no error to read, so the test stops here and names it.
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->kind, ErrorKind::InvalidInput) << name;
    // open_at gets a name relative to `ws`, yet its message too must start with the directory's
    // full path.
    EXPECT_TRUE(error->message.starts_with("path contains a NUL byte: '" + dir.path() + "/")) << name;
    // Compared after each call, so a file created, emptied or removed is blamed on the operation
    // that did it, even if that one also returned the right error.
    EXPECT_EQ(tree(dir.path()), before) << name;
  }
}

}  // namespace
}  // namespace sorv::platform
