#include "platform/beneath.hpp"

#include "platform/fault_env.hpp"
#include "platform/file_util.hpp"
#include "platform/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sorv::platform {
namespace {

namespace fs = std::filesystem;

std::string contents(Env& env, File& file) {
  auto bytes = read_open_regular_file(env, file, 1024);
  return bytes ? *bytes : "<" + bytes.error().display() + ">";
}

// Every way a path may go, opened below the root both in one call and one
// name at a time (as on a system without openat2): links that stay inside
// work whatever their spelling, and anything that leaves, dangles or loops
// is refused with the system's error for it.
TEST(OpenBeneath, LinksInsideWorkLinksOutAreRefused) {
  TempDir dir;
  const std::string root = dir / "ws";
  fs::create_directories(root + "/a/b");
  fs::create_directories(dir / "outside");
  write_file(root + "/a/b/f", "inside");
  write_file(root + "/top", "top");
  write_file(dir / "outside/f", "outside");
  fs::create_symlink("b/f", root + "/a/rel");            // relative, down
  fs::create_symlink("../top", root + "/a/up");          // relative, up but inside
  fs::create_symlink(root + "/a/b/f", root + "/abs");    // absolute, inside
  fs::create_symlink("a/rel", root + "/chain");          // a link to a link
  fs::create_directory_symlink("a/b", root + "/bdir");   // a directory on the way
  fs::create_symlink("bdir/f", root + "/via");           // a link through a link
  fs::create_directory_symlink(".", root + "/self");     // the root itself
  fs::create_symlink("../ws/top", root + "/around");     // out by name and back in
  fs::create_symlink(dir / "outside/f", root + "/out");  // absolute, out
  fs::create_symlink("../outside/f", root + "/rel_out");
  fs::create_directory_symlink(dir / "outside", root + "/out_dir");
  fs::create_symlink("missing", root + "/dangling");
  fs::create_directory_symlink("missing", root + "/dangling_dir");
  fs::create_symlink("loop2", root + "/loop1");
  fs::create_symlink("loop1", root + "/loop2");
  struct Case {
    std::string rel;
    std::string want;                // the contents, or the error
    std::vector<std::string> names;  // where it stands below the root
  } cases[] = {
      {"a/b/f", "inside", {"a", "b", "f"}},
      {"a/rel", "inside", {"a", "b", "f"}},
      {"a/up", "top", {"top"}},
      {"abs", "inside", {"a", "b", "f"}},
      {"chain", "inside", {"a", "b", "f"}},
      {"bdir/f", "inside", {"a", "b", "f"}},
      {"via", "inside", {"a", "b", "f"}},
      {"self/self/top", "top", {"top"}},
      {"around", "top", {"top"}},
      {"out", "Invalid cross-device link", {}},
      {"rel_out", "Invalid cross-device link", {}},
      {"out_dir/f", "Invalid cross-device link", {}},
      {"dangling", "No such file or directory", {}},
      {"dangling_dir/f", "Invalid cross-device link", {}},
      {"loop1", "Too many levels of symbolic links", {}},
      {"a/b/missing", "No such file or directory", {}},
      {"top/f", "Not a directory", {}},
      {"a/../../outside/f", "Invalid cross-device link", {}},  // callers never pass "..", but it cannot climb
  };
  for (const bool one_call : {true, false}) {
    FaultEnv env(default_env());
    if (!one_call) env.without_open_beneath();
    auto opened = env.open(root, O_RDONLY | O_DIRECTORY, 0);
    ASSERT_TRUE(opened);
    const FileId id = env.fstat(*opened)->id();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.rel + (one_call ? " in one call" : " name by name"));
      std::vector<std::string> names;
      auto file = open_beneath(env, {*opened, id}, *opened, {}, c.rel, O_RDONLY | O_NONBLOCK, 0, &names);
      if (!file) {
        EXPECT_EQ(file.error().display(), c.want);
        continue;
      }
      EXPECT_EQ(contents(env, *file), c.want);
      EXPECT_EQ(names, c.names);
    }
  }
}

// Where no one path names the places a link leads to, links are judged as
// anywhere else, whether the link lies deep below the root or the root
// itself lies that deep.
TEST(OpenBeneath, LinksDeeperThanOnePathNames) {
  TempDir dir;
  const std::string root = dir / "ws";
  fs::create_directories(root);
  fs::create_directories(dir / "outside");
  write_file(dir / "outside/f", "outside");
  const DeepDir deep = make_deep_dir(root);
  const std::vector<std::string> deep_names = path_names(deep.rel);
  const int at = deep.fd.get();
  write_file_at(at, "target.py", "deep");
  ASSERT_EQ(::symlinkat("target.py", at, "l.py"), 0);
  ASSERT_EQ(::symlinkat(("../" + deep_names.back() + "/target.py").c_str(), at, "round.py"), 0);
  ASSERT_EQ(::symlinkat("..", at, "up"), 0);
  ASSERT_EQ(::symlinkat((dir / "outside/f").c_str(), at, "out"), 0);
  std::string climb;
  for (std::size_t i = 0; i <= deep_names.size(); ++i) climb += "../";
  ASSERT_EQ(::symlinkat((climb + "outside/f").c_str(), at, "climb"), 0);
  ASSERT_EQ(::mkdirat(at, "sub", 0755), 0);
  write_file_at(UniqueFd(::openat(at, "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC)).get(), "t.py", "down");
  ASSERT_EQ(::symlinkat("sub/t.py", at, "down.py"), 0);
  const std::string escape = "Invalid cross-device link";
  struct Case {
    std::string rel;
    std::string want;                // the contents, or the error
    std::string want_from_deep;      // likewise, with the deep directory as the root
    std::vector<std::string> below;  // where it stands below the deep directory
  } cases[] = {
      {"l.py", "deep", "deep", {"target.py"}},
      {"round.py", "deep", "deep", {"target.py"}},  // up out of the deep root by name and back in
      {"down.py", "down", "down", {"sub", "t.py"}},
      {"up/" + deep_names.back() + "/l.py", "deep", escape, {"target.py"}},
      {"out", escape, escape, {}},
      {"climb", escape, escape, {}},
  };
  Env& env = default_env();
  auto opened = env.open(root, O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(opened);
  const File deep_root(::dup(at), "deep");
  for (const bool from_deep : {false, true}) {
    const File& top = from_deep ? deep_root : *opened;
    const FileId id = env.fstat(top)->id();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.rel + (from_deep ? " below the deep root" : " below the root"));
      std::vector<std::string> names;
      const std::string rel = from_deep ? c.rel : deep.rel + "/" + c.rel;
      auto file = open_beneath(env, {top, id}, top, {}, rel, O_RDONLY | O_NONBLOCK, 0, &names);
      const std::string& want = from_deep ? c.want_from_deep : c.want;
      if (!file) {
        EXPECT_EQ(file.error().display(), want);
        continue;
      }
      EXPECT_EQ(contents(env, *file), want);
      std::vector<std::string> want_names = from_deep ? std::vector<std::string>{} : deep_names;
      want_names.insert(want_names.end(), c.below.begin(), c.below.end());
      EXPECT_EQ(names, want_names);
    }
  }
}

// A walk that starts in a directory below the root still follows a link up
// to a sibling, and enters directories through links inside only.
TEST(BeneathWalk, FromADirectoryBelowTheRoot) {
  TempDir dir;
  fs::create_directories(dir / "ws/a");
  fs::create_directories(dir / "ws/b");
  write_file(dir / "ws/b/f", "sibling");
  fs::create_directory_symlink("../b", dir / "ws/a/to_b");
  fs::create_directory_symlink("/", dir / "ws/a/to_slash");
  Env& env = default_env();
  auto root = env.open(dir / "ws", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(root);
  const FileId id = env.fstat(*root)->id();
  auto a = env.open_at(*root, "a", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(a);
  BeneathWalk walk(env, {*root, id}, *a, {"a"});
  ASSERT_TRUE(walk.enter("to_b"));
  EXPECT_EQ(walk.names(), (std::vector<std::string>{"b"}));
  auto f = walk.open("f", O_RDONLY);
  ASSERT_TRUE(f);
  EXPECT_EQ(contents(env, *f), "sibling");
  BeneathWalk out(env, {*root, id}, *a, {"a"});
  EXPECT_EQ(out.enter("to_slash").error().code, EXDEV);
}

}  // namespace
}  // namespace sorv::platform
