#include "eval/evaluators.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "core/git.hpp"
#include "eval/scratch_dir.hpp"
#include "platform/fault_env.hpp"
#include "platform/file_util.hpp"
#include "platform/other_user.hpp"
#include "platform/scoped_env.hpp"
#include "platform/temp_dir.hpp"

namespace sorv::eval {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

EvalResult run(std::string_view evaluator, const EvalContext& ctx) {
  const EvaluatorHandle e = evaluator_by_name(evaluator);
  EXPECT_TRUE(e) << evaluator;
  EvalResult r = e->evaluate(ctx);
  EXPECT_EQ(r.evaluator, evaluator);
  return r;
}

EvalContext context(std::string language = "rust") {
  EvalContext ctx;
  ctx.test_case.name = "c";
  ctx.test_case.language = std::move(language);
  return ctx;
}

std::vector<std::string> temp_entries() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().native().starts_with("sorv-eval-")) {
      out.push_back(e.path().native());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Registry, NamesAndDefaults) {
  for (std::string_view n :
       {kDiffNonempty, kDiffApplies, kRustCompiles, kTestsPass, kPatternMatch, kPythonImports, kOutputMatches}) {
    ASSERT_TRUE(evaluator_by_name(n)) << n;
    EXPECT_EQ(evaluator_by_name(n)->name(), n);
  }
  for (std::string_view n : {"Rust_compiles", "rust_compiles ", ""}) EXPECT_FALSE(evaluator_by_name(n)) << n;
  std::vector<std::string_view> names;
  for (const auto& e : default_evaluators()) names.push_back(e->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{kDiffNonempty, kDiffApplies, kRustCompiles, kTestsPass, kPatternMatch,
                                                  kPythonImports}));
}

TEST(DiffNonempty, Outcomes) {
  const struct {
    std::string diff;
    bool empty_flag;
    bool passed;
    std::string_view details;
  } cases[] = {
      {"x", false, true, "captured 1 bytes of diff"},
      {" \n+a\n", false, true, "captured 5 bytes of diff"},
      {"\n\n \t\n", false, false, "captured diff is empty (worker produced no edits)"},
      {"+a\n", true, false, "captured diff is empty (worker produced no edits)"},
  };
  for (const auto& c : cases) {
    EvalContext ctx = context();
    ctx.reply.diff = c.diff;
    ctx.reply.empty_diff = c.empty_flag;
    const EvalResult r = run(kDiffNonempty, ctx);
    EXPECT_EQ(r.passed, c.passed) << c.diff;
    EXPECT_EQ(r.details, c.details);
  }
}

constexpr std::string_view kDiff = "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-old\n+new\n";

TEST(RawEmission, FencesAndDiffShape) {
  const std::string diff(kDiff);
  const struct {
    std::string raw;
    std::optional<std::string> out;
  } cases[] = {
      {"```diff\n" + diff + "```\n", diff},
      {"```diff\r\n--- a/f.txt\r\n+++ b/f.txt\r\n@@ -1 +1 @@\r\n-old\r\n+new\r\n```", diff},
      {"\n\n" + diff, diff},
      {diff.substr(0, diff.size() - 1), diff},  // the final newline is added
      {"I changed the file.", std::nullopt},
      {"--- a\n+++ b\n", std::nullopt},  // no hunk
      {"```", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_from_raw_emission(c.raw), c.out) << c.raw;
}

// The copy of the baseline fails with what the disk said, and leaves no
// scratch directory behind.
TEST(DiffApplies, AFailingCopyFailsTheCheck) {
  ScratchDir scratch;
  scratch.write("base/f.txt", "old\n");
  scratch.write("base/sub/g.txt", "g\n");
  scratch.write("outside/h.txt", "h\n");
  fs::create_directory_symlink("../outside", scratch.path() / "base/away");
  fs::create_directories(scratch.path() / "tmp");
  const platform::ScopedEnv tmpdir("TMPDIR", (scratch.path() / "tmp").c_str());
  const std::string base = (scratch.path() / "base").native();
  const std::string copy = "copy baseline: copy " + base + " -> ";
  const std::string io = "Input/output error (os error 5)";
  const struct {
    platform::Op op;
    std::string path;  // empty: the `nth` call of `op`
    int nth;
    std::string details_start;
  } cases[] = {
      {platform::Op::CreateDirs, "", 1, "tempdir: " + io},
      {platform::Op::ListDir, base + "/sub", 0, copy},
      {platform::Op::Read, base + "/sub/g.txt", 0, copy},
      {platform::Op::Seek, base + "/f.txt", 0, copy},  // where the file holds data
      {platform::Op::CreateDirs, "", 2, copy},
      {platform::Op::Write, "", 1, copy},
      {platform::Op::Chmod, "", 1, copy},
      {platform::Op::Read, base + "/away", 0, copy},  // the text of the link leading out
      {platform::Op::Link, "", 1, copy},              // the link made in the copy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.op) << " " << c.path << " #" << c.nth);
    platform::FaultEnv env(platform::default_env());
    c.path.empty() ? env.fail_nth(c.op, c.nth) : env.fail_on_path(c.op, c.path);
    EvalContext ctx = context();
    ctx.baseline = base;
    ctx.reply.diff = kDiff;
    ctx.env = &env;
    const EvalResult r = run(kDiffApplies, ctx);
    EXPECT_FALSE(r.passed);
    EXPECT_TRUE(r.details.starts_with(c.details_start)) << r.details;
    EXPECT_TRUE(r.details.ends_with(io)) << r.details;
    EXPECT_TRUE(fs::is_empty(scratch.path() / "tmp"));
  }
}

// A scratch directory outside /tmp, for a check that goes to /tmp or a case
// that hides it.
std::unique_ptr<ScratchDir> scratch_outside_tmp() {
  const platform::ScopedEnv elsewhere("TMPDIR", "/var/tmp");
  return std::make_unique<ScratchDir>();
}

// Where others may write the temporary directory and it is not sticky, they
// may move what lies in it: the check's scratch directory, made there, could
// be exchanged for one of the caller's, which the check would then fill and
// at its end remove with all it holds. The check makes nothing there, and
// still gives its verdict; where no temporary directory would do, it fails,
// naming the directory.
TEST(DiffApplies, MakesNoScratchDirectoryWhereOthersMayMoveIt) {
  // Outside /tmp, which a case below hides.
  const auto made = scratch_outside_tmp();
  const ScratchDir& scratch = *made;
  scratch.write("base/f.txt", "old\n");
  const fs::path open = scratch.path() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  const platform::ScopedEnv tmpdir("TMPDIR", open.c_str());
  EvalContext ctx = context();
  ctx.baseline = scratch.path() / "base";
  ctx.reply.diff = kDiff;
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, open.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const EvalResult r = run(kDiffApplies, ctx);
  EXPECT_TRUE(r.passed) << r.details;
  alignas(inotify_event) char events[4096];
  const ssize_t seen = ::read(watch, events, sizeof events);
  ::close(watch);
  EXPECT_LT(seen, 0) << "a name was made in " << open.native() << ": "
                     << (seen > 0 ? reinterpret_cast<const inotify_event*>(events)->name : "");
  if (::geteuid() != 0) GTEST_SKIP() << "a /tmp that others may write too needs a mount of root's";
  // /tmp as others may write it, in a mount namespace of a copy's own.
  const int status = platform::in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0777") != 0)
      return 10;
    const EvalResult nowhere = run(kDiffApplies, ctx);
    if (nowhere.passed || nowhere.details.find(open.native()) == std::string::npos) {
      std::fprintf(stderr, "%s\n", nowhere.details.c_str());
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Where a directory on the way to the temporary directory is open to others,
// the temporary directory's own name can be replaced at any time: another
// user exchanges it with a directory of its own, or moves it away and back,
// as fast as it can. The check makes its scratch directory in /tmp instead,
// and gives its verdict each time; nothing of it lands in either directory.
TEST(DiffApplies, GoesToTmpWhereANameOnTheWayToTheTemporaryDirectoryMayBeReplaced) {
  // Outside /tmp, where the check goes instead.
  const auto made = scratch_outside_tmp();
  const ScratchDir& scratch = *made;
  scratch.write("base/f.txt", "old\n");
  const fs::path open = scratch.path() / "open", td = open / "td", theirs = open / "theirs", away = open / "away";
  fs::create_directories(td);
  fs::create_directories(theirs);
  fs::permissions(open, fs::perms::all);
  fs::permissions(td, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(theirs, fs::perms::all);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), platform::testing::kNobody, platform::testing::kNobody), 0);
  }
  const platform::ScopedEnv tmpdir("TMPDIR", td.c_str());
  // The first, where no one moves anything, only a few times.
  std::vector<platform::testing::Replacing> cases = {{"no one moves it", nullptr}};
  for (auto& way : platform::testing::ways_to_replace(td, theirs, away)) cases.push_back(std::move(way));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.loop && !root) continue;
    const int checks = c.loop ? 200 : 10;
    // Names made in either directory, wherever it moves, or in the open one.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const fs::path& dir : {open, td, theirs}) ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
    std::optional<platform::testing::OtherUser> other;
    if (c.loop) {
      other.emplace(platform::testing::kNobody, [] { return true; }, c.loop);
      ASSERT_TRUE(other->ready());
    }
    int wrong = 0;
    for (int i = 0; i < checks; ++i) {
      const bool applies = i % 2 == 0;
      EvalContext ctx = context();
      ctx.baseline = scratch.path() / "base";
      ctx.reply.diff = applies ? std::string(kDiff) : "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-other\n+new\n";
      const EvalResult r = run(kDiffApplies, ctx);
      const std::string_view verdict =
          applies ? "git apply --check accepted the captured diff" : "git apply --check rejected the captured diff";
      if (r.passed != applies || !r.details.starts_with(verdict)) {
        if (++wrong <= 3) ADD_FAILURE() << "check " << i << ": " << r.details;
      }
    }
    other.reset();
    EXPECT_EQ(wrong, 0);
    alignas(inotify_event) char events[4096];
    const ssize_t seen = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_LT(seen, 0) << "a name was made: " << (seen > 0 ? reinterpret_cast<const inotify_event*>(events)->name : "");
    // Back in its place for the next case.
    if (!fs::exists(td)) fs::rename(away, td);
  }
  if (!root) GTEST_SKIP() << "another user who moves the directory needs root";
}

TEST(DiffApplies, ChecksAgainstACopyOfTheBaseline) {
  ScratchDir scratch;
  scratch.write("base/f.txt", "old\n");
  scratch.write("base/sub/g.txt", "g\n");
  // The copies go to a temporary folder of this test's own, so the check that
  // none is left behind does not see those of tests running beside it.
  fs::create_directories(scratch.path() / "tmp");
  const platform::ScopedEnv tmpdir("TMPDIR", (scratch.path() / "tmp").c_str());
  const auto before = temp_entries();
  const struct {
    std::string diff;
    std::optional<std::string> raw;
    bool passed;
    std::string_view details_start;
  } cases[] = {
      {std::string(kDiff), std::nullopt, true, "git apply --check accepted the captured diff"},
      {"", "```diff\n" + std::string(kDiff) + "```", true, "git apply --check accepted the raw emission"},
      {std::string(kDiff), "Here is what I did.", true, "git apply --check accepted the captured diff"},
      {"", "prose only", false, "no diff to apply"},
      {"--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-other\n+new\n", std::nullopt, false,
       "git apply --check rejected the captured diff: error:"},
  };
  for (const auto& c : cases) {
    EvalContext ctx = context();
    ctx.baseline = scratch.path() / "base";
    ctx.reply.diff = c.diff;
    ctx.reply.raw_emission = c.raw;
    const EvalResult r = run(kDiffApplies, ctx);
    EXPECT_EQ(r.passed, c.passed) << r.details;
    EXPECT_TRUE(r.details.starts_with(c.details_start)) << r.details;
  }
  std::ifstream in(scratch.path() / "base/f.txt");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "old\n");  // the baseline is never changed
  EXPECT_FALSE(fs::exists(scratch.path() / "base/.git"));

  EvalContext missing = context();
  missing.baseline = scratch.path() / "absent";
  missing.reply.diff = kDiff;
  const EvalResult r = run(kDiffApplies, missing);
  EXPECT_FALSE(r.passed);
  EXPECT_TRUE(r.details.starts_with("copy baseline: copy " + missing.baseline.native() + " -> ")) << r.details;
  EXPECT_TRUE(
      r.details.ends_with(": Path \"" + missing.baseline.native() + "\" does not exist or you don't have access!"))
      << r.details;
  EXPECT_EQ(temp_entries(), before);  // every temporary copy removed
}

// Forwards to the disk, but refuses to open or list what lies outside the
// directories it allows, and notes each try by its real path: the copy of a
// baseline may touch the baseline and the copy, nothing else. An open with
// O_PATH reads nothing and is let through.
class StaysInside : public platform::EnvWrapper {
 public:
  explicit StaysInside(std::vector<std::string> allowed)
      : EnvWrapper(platform::default_env()), allowed_(std::move(allowed)) {}

  std::expected<platform::File, platform::SysError> open(const std::string& path, int flags, mode_t mode) override {
    return judged(EnvWrapper::open(path, flags, mode), flags);
  }
  std::expected<platform::File, platform::SysError> open_at(const platform::File& dir, const std::string& name,
                                                            int flags, mode_t mode) override {
    return judged(EnvWrapper::open_at(dir, name, flags, mode), flags);
  }
  std::expected<std::vector<std::string>, platform::SysError> list_dir(const std::string& path,
                                                                       std::string_view prefix) override {
    const std::string real = EnvWrapper::canonical_path(path).value_or("");
    if (!allows(real)) return refused(real);
    return EnvWrapper::list_dir(path, prefix);
  }
  std::expected<std::vector<std::string>, platform::SysError> list_dir_at(const platform::File& dir,
                                                                          std::string_view prefix,
                                                                          std::size_t limit) override {
    if (!allows(platform::fd_path(dir.fd()))) return refused(platform::fd_path(dir.fd()));
    return EnvWrapper::list_dir_at(dir, prefix, limit);
  }

  std::vector<std::string> strayed;

 private:
  bool allows(std::string_view real) const {
    return std::any_of(allowed_.begin(), allowed_.end(),
                       [&](const std::string& root) { return platform::lies_within(real, root); });
  }
  std::unexpected<platform::SysError> refused(std::string real) {
    strayed.push_back(std::move(real));
    return std::unexpected(platform::SysError::from_errno(EACCES));
  }
  std::expected<platform::File, platform::SysError> judged(std::expected<platform::File, platform::SysError> opened,
                                                           int flags) {
    if (!opened || (flags & O_PATH) != 0) return opened;
    const std::string real = platform::fd_path(opened->fd());
    if (!allows(real)) return refused(real);
    return opened;
  }

  std::vector<std::string> allowed_;
};

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes the tree below `dir` takes on the disk, links not followed.
std::uint64_t disk_usage(const fs::path& dir) {
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) == 0) bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// A baseline as a clone may leave it: files, and the links given as (name,
// text); what the copy tests start from.
fs::path clone_with_links(const ScratchDir& scratch, const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& links) {
  const fs::path base = scratch.path() / name;
  scratch.write(name + "/f.txt", "old\n");
  scratch.write(name + "/secret.txt", "decoy\n");
  scratch.write(name + "/sub/deep/g.txt", "g\n");
  fs::permissions(base / "f.txt", fs::perms(0751));
  for (const auto& [link, text] : links) fs::create_symlink(text, base / link);
  return base;
}

// A clone may carry links to anywhere. Each one is copied as the link it is,
// with its own text, whether it leads out of the baseline (however the kernel
// would resolve it: relative to its directory, through other links, ".."
// after a link), stays inside it, dangles or loops; nothing it leads to is
// opened, listed or read, and a directory named by a link as well as by its
// own name is there under both, as the directory and as the link.
TEST(CopyBaseline, EveryLinkIsCopiedAsTheLinkItIs) {
  ScratchDir scratch;
  const fs::path out = scratch.path() / "out";
  scratch.write("out/secret.txt", "secret\n");
  scratch.write("out/dir/inner.txt", "inner\n");
  platform::write_sparse(out / "big", "head", std::uint64_t{256} << 20);
  using Links = std::vector<std::pair<std::string, std::string>>;
  const Links cases[] = {
      {{"to_dir", "../out/dir"}},
      {{"to_dir", (out / "dir").native()}},
      {{"big", "../out/big"}, {"big_abs", (out / "big").native()}},
      {{"root", "/"}},
      {{"dangling", "nowhere"}},
      {{"loop_a", "loop_b"}, {"loop_b", "loop_a"}},
      {{"self", "self"}},
      {{"to_dir", "../out/dir"}, {"chain", "to_dir/inner.txt"}},  // through another link that leads out
      // ".." after a link goes up from where the link led, not back to the
      // baseline's own secret.txt, as the text would have it.
      {{"to_dir", "../out/dir"}, {"dotdot", "to_dir/../secret.txt"}},
      {{"sub/deep/up_out", "../../../out/secret.txt"}},  // relative to the link's own directory
      {{"in_file", "f.txt"}},
      {{"in_abs", "/nonexistent/f.txt"}},
      // A directory's second name, listed before it and after it.
      {{"a", "sub"}, {"zz", "sub"}},
      {{"in_dir", "sub/deep"}, {"back", "in_dir/../../f.txt"}},
      {{"sub/deep/top", "../.."}},  // the baseline itself
  };
  int n = 0;
  for (const Links& links : cases) {
    SCOPED_TRACE(links.back().first + " -> " + links.back().second);
    const std::string name = "base" + std::to_string(n++);
    const fs::path base = clone_with_links(scratch, name, links);
    const fs::path copy = scratch.path() / (name + "-copy");
    fs::create_directory(copy);
    StaysInside env({base.native(), copy.native()});
    const auto copied = copy_baseline(env, base, copy);
    EXPECT_TRUE(copied) << copied.error();
    EXPECT_EQ(env.strayed, std::vector<std::string>{});
    if (!copied) continue;
    for (const auto& [link, text] : links) {
      ASSERT_TRUE(fs::is_symlink(copy / link)) << link;
      EXPECT_EQ(fs::read_symlink(copy / link).native(), text);
    }
    EXPECT_EQ(contents(copy / "f.txt"), "old\n");
    EXPECT_EQ(fs::symlink_status(copy / "f.txt").permissions(), fs::perms(0751));
    EXPECT_FALSE(fs::is_symlink(copy / "sub"));
    EXPECT_EQ(contents(copy / "sub/deep/g.txt"), "g\n");
    EXPECT_LT(disk_usage(copy), std::uint64_t{1} << 20);
  }
}

// A file takes no more room in the copy than in the baseline: its holes stay
// holes, and the names of one file (hard links) stay names of one file, so a
// large file behind many names is written once, and only where it holds data.
TEST(CopyBaseline, FilesKeepTheirHolesAndNamesOfOneFileStayOne) {
  ScratchDir scratch;
  const fs::path base = clone_with_links(scratch, "base", {});
  constexpr std::uint64_t kSize = (std::uint64_t{4} << 20) + 123;
  platform::write_sparse(base / "big", "head", kSize);
  fs::permissions(base / "big", fs::perms(0640));
  {
    std::fstream middle(base / "big", std::ios::in | std::ios::out | std::ios::binary);
    middle.seekp(std::streamoff{2} << 20);
    middle << "middle";
  }
  constexpr int kNames = 20;
  for (int i = 0; i < kNames; ++i) {
    fs::create_symlink("big", base / ("link" + std::to_string(i)));
    fs::create_hard_link(base / "big", base / "sub" / ("name" + std::to_string(i)));
  }
  const fs::path copy = scratch.path() / "copy";
  fs::create_directory(copy);
  StaysInside env({base.native(), copy.native()});
  const auto copied = copy_baseline(env, base, copy);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_LT(disk_usage(copy), std::uint64_t{1} << 20);
  EXPECT_EQ(fs::file_size(copy / "big"), kSize);
  EXPECT_TRUE(contents(copy / "big") == contents(base / "big"));
  EXPECT_EQ(fs::status(copy / "big").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::hard_link_count(copy / "big"), std::uintmax_t{kNames + 1});
  for (int i = 0; i < kNames; ++i) {
    EXPECT_TRUE(fs::equivalent(copy / "sub" / ("name" + std::to_string(i)), copy / "big")) << i;
    EXPECT_EQ(fs::read_symlink(copy / ("link" + std::to_string(i))), "big") << i;
  }
}

// A name is the bytes the directory holds, UTF-8 or not, for the files,
// directories and links below the baseline, for the text a link holds, and
// for the baseline's own path.
TEST(CopyBaseline, NamesAreBytes) {
  ScratchDir scratch;
  const std::string base_name = "base\xff";
  scratch.write(base_name + "/f.txt", "old\n");
  scratch.write(base_name + "/n\xff.txt", "latin1\n");
  scratch.write(base_name + "/d\xfe/g\xe9.txt", "g\n");
  const fs::path base = scratch.path() / base_name;
  fs::create_symlink("n\xff.txt", base / "l\xfd");
  const fs::path copy = scratch.path() / "copy";
  fs::create_directory(copy);
  const auto copied = copy_baseline(platform::default_env(), base, copy);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(contents(copy / "n\xff.txt"), "latin1\n");
  EXPECT_EQ(contents(copy / "d\xfe/g\xe9.txt"), "g\n");
  EXPECT_EQ(fs::read_symlink(copy / "l\xfd").native(), "n\xff.txt");
  EXPECT_EQ(contents(copy / "f.txt"), "old\n");
}

// While the copy runs, another thread keeps swapping a directory and a file
// of the baseline with links leading out of it: nothing outside is opened,
// listed or read, and nothing from there reaches the copy, whichever name the
// copy meets in which state.
TEST(CopyBaseline, NothingOutsideIsReadWhileNamesAreSwapped) {
  ScratchDir scratch;
  scratch.write("out/secret.txt", "secret\n");
  scratch.write("out/sub/g.txt", "secret\n");
  const fs::path base = clone_with_links(scratch, "base", {{"link_dir", "../out"}, {"link_file", "../out/secret.txt"}});
  const auto exchange = [&](const char* a, const char* b) {
    ::renameat2(AT_FDCWD, (base / a).c_str(), AT_FDCWD, (base / b).c_str(), RENAME_EXCHANGE);
  };
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      exchange("sub", "link_dir");
      exchange("f.txt", "link_file");
    }
  });
  int copied = 0;
  for (int round = 0; round < 300; ++round) {
    const fs::path copy = scratch.path() / "copy";
    fs::create_directory(copy);
    StaysInside env({base.native(), copy.native()});
    if (copy_baseline(env, base, copy)) ++copied;
    EXPECT_EQ(env.strayed, std::vector<std::string>{}) << round;
    for (const auto& e : fs::recursive_directory_iterator(copy)) {
      if (!e.is_symlink() && e.is_regular_file()) {
        EXPECT_NE(contents(e.path()), "secret\n") << e.path();
      }
    }
    fs::remove_all(copy);
  }
  stop = true;
  swapper.join();
  EXPECT_GT(copied, 0);
}

// The check sees every link as git does, as a link: a diff of what lies
// beyond one is refused, one that changes a link as if it were the file it
// names does not match the link's text, and a link that leads nowhere does
// not fail the copy.
TEST(DiffApplies, LinksAsGitSeesThem) {
  ScratchDir scratch;
  scratch.write("out/dir/inner.txt", "inner\n");
  scratch.write("ordinary/f.txt", "old\n");
  scratch.write("ordinary/src/lib.txt", "lib\n");
  fs::create_symlink("f.txt", scratch.path() / "ordinary/in_file");
  fs::create_directory_symlink("../src", scratch.path() / "ordinary/src/self_parent");
  scratch.write("leads_out/f.txt", "old\n");
  fs::create_directory_symlink("../out/dir", scratch.path() / "leads_out/to_dir");
  fs::create_symlink((scratch.path() / "out/dir/inner.txt").native(), scratch.path() / "leads_out/secret");
  scratch.write("broken/f.txt", "old\n");
  fs::create_symlink("nowhere", scratch.path() / "broken/dangling");
  fs::create_symlink("loop", scratch.path() / "broken/loop");
  fs::create_directories(scratch.path() / "tmp");
  const platform::ScopedEnv tmpdir("TMPDIR", (scratch.path() / "tmp").c_str());
  const auto change = [](std::string_view file, std::string_view from) {
    return "--- a/" + std::string(file) + "\n+++ b/" + std::string(file) + "\n@@ -1 +1 @@\n-" + std::string(from) +
           "\n+new\n";
  };
  const struct {
    std::string baseline;
    std::string diff;
    bool passed;
    std::string details_part;
  } cases[] = {
      {"ordinary", change("f.txt", "old"), true, "accepted the captured diff"},
      {"ordinary", change("in_file", "old"), false, "rejected the captured diff"},
      {"ordinary", change("src/self_parent/lib.txt", "lib"), false, "beyond a symbolic link"},
      {"ordinary", change("src/lib.txt", "lib"), true, "accepted the captured diff"},
      {"ordinary", change("f.txt", "other"), false, "rejected the captured diff"},
      {"leads_out", change("f.txt", "old"), true, "accepted the captured diff"},
      {"leads_out", change("to_dir/inner.txt", "inner"), false, "rejected the captured diff"},
      {"leads_out", change("secret", "inner"), false, "rejected the captured diff"},
      {"broken", change("f.txt", "old"), true, "accepted the captured diff"},
      {"broken", change("dangling", "old"), false, "rejected the captured diff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseline + "\n" + c.diff);
    StaysInside env({(scratch.path() / c.baseline).native(), (scratch.path() / "tmp").native()});
    EvalContext ctx = context();
    ctx.baseline = scratch.path() / c.baseline;
    ctx.reply.diff = c.diff;
    ctx.env = &env;
    const EvalResult r = run(kDiffApplies, ctx);
    EXPECT_EQ(r.passed, c.passed) << r.details;
    EXPECT_NE(r.details.find(c.details_part), std::string::npos) << r.details;
    EXPECT_EQ(env.strayed, std::vector<std::string>{});
  }
  EXPECT_TRUE(fs::is_empty(scratch.path() / "tmp"));
}

// A lower descriptor limit for the scope, so that a copy walking into its
// own destination runs out of descriptors a few dozen levels down instead of
// filling the disk.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Whether plain git, in `dir`, accepts `diff` as the evaluator asks it to.
bool git_accepts_in(const fs::path& dir, const std::string& diff) {
  const fs::path patch = dir.parent_path() / "check.patch";
  std::ofstream(patch, std::ios::binary) << diff;
  const std::string line =
      "cd '" + dir.native() + "' && git apply --check --ignore-space-change < '" + patch.native() + "' >/dev/null 2>&1";
  const bool accepted = std::system(line.c_str()) == 0;
  fs::remove(patch);
  return accepted;
}

void plain_git(const fs::path& where, const std::string& args) {
  const std::string line =
      "cd '" + where.native() + "' && git -c user.name=t -c user.email=t@example.invalid " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// A copy made inside the baseline it copies (a destination below it, or a
// workspace whose tmp/ is the temporary directory) leaves itself out, and
// every other scratch directory the module has open: however many
// evaluations run at once, each gives git's verdict in the clone, and
// nothing is left in the temporary directory.
TEST(DiffApplies, ACopyInsideItsBaselineLeavesItselfOut) {
  ScratchDir scratch;
  const fs::path base = scratch.path() / "clone";
  scratch.write("clone/f.txt", "old\n");
  scratch.write("clone/tmp/kept.txt", "old\n");
  plain_git(base, "init -q");
  plain_git(base, "add -A");
  plain_git(base, "commit -q -m c");
  const DescriptorLimit limit(256);

  const fs::path dest = base / "dest";
  fs::create_directory(dest);
  const auto copied = copy_baseline(platform::default_env(), base, dest);
  EXPECT_TRUE(copied) << copied.error();
  EXPECT_EQ(contents(dest / "tmp/kept.txt"), "old\n");
  EXPECT_FALSE(fs::exists(dest / "dest"));
  fs::remove_all(dest);

  const platform::ScopedEnv tmpdir("TMPDIR", (base / "tmp").c_str());
  const std::string diffs[] = {
      std::string(kDiff),
      "--- a/tmp/kept.txt\n+++ b/tmp/kept.txt\n@@ -1 +1 @@\n-old\n+new\n",
      "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-other\n+new\n",
  };
  for (const std::string& diff : diffs) {
    SCOPED_TRACE(diff);
    const bool by_git = git_accepts_in(base, diff);
    constexpr int kAtOnce = 4;
    std::vector<EvalResult> results(kAtOnce);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAtOnce; ++i) {
      threads.emplace_back([&, i] {
        EvalContext ctx = context();
        ctx.baseline = base;
        ctx.reply.diff = diff;
        results[i] = evaluator_by_name(kDiffApplies)->evaluate(ctx);
      });
    }
    for (std::thread& t : threads) t.join();
    for (const EvalResult& r : results) {
      EXPECT_EQ(r.passed, by_git) << r.details;
      EXPECT_NE(r.details.find("git apply --check"), std::string::npos) << r.details;
    }
    EXPECT_EQ(platform::list_dir((base / "tmp").native()), std::vector<std::string>{"kept.txt"});
  }
}

// Notes what the directory `watched` held when an evaluation listed it.
class NotesListing : public platform::EnvWrapper {
 public:
  explicit NotesListing(std::string watched) : EnvWrapper(platform::default_env()), watched_(std::move(watched)) {}
  std::expected<std::vector<std::string>, platform::SysError> list_dir_at(const platform::File& dir,
                                                                          std::string_view prefix,
                                                                          std::size_t limit) override {
    auto names = EnvWrapper::list_dir_at(dir, prefix, limit);
    if (names && platform::fd_path(dir.fd()) == watched_) noted = *names;
    return names;
  }
  std::vector<std::string> noted;

 private:
  std::string watched_;
};

// Gives the first listing of `watched` as an evaluation beside it saw it,
// once that evaluation is over: with the name of a scratch directory that is
// gone by the time the copy looks at it.
class ListsAGoneScratchDirectory : public platform::EnvWrapper {
 public:
  ListsAGoneScratchDirectory(std::string watched, EvalContext beside)
      : EnvWrapper(platform::default_env()), watched_(std::move(watched)), beside_(std::move(beside)) {}
  std::expected<std::vector<std::string>, platform::SysError> list_dir_at(const platform::File& dir,
                                                                          std::string_view prefix,
                                                                          std::size_t limit) override {
    if (done_ || platform::fd_path(dir.fd()) != watched_) return EnvWrapper::list_dir_at(dir, prefix, limit);
    done_ = true;
    NotesListing notes(watched_);
    beside_.env = &notes;
    beside_result = evaluator_by_name(kDiffApplies)->evaluate(beside_);
    return notes.noted;
  }
  EvalResult beside_result;

 private:
  std::string watched_;
  EvalContext beside_;
  bool done_ = false;
};

// An evaluation beside the copy may remove its scratch directory between
// the copy's listing of the temporary directory and its look at the name:
// the name is passed over, as the directory itself would have been.
TEST(DiffApplies, AScratchDirectoryGoneSinceTheListingIsPassedOver) {
  ScratchDir scratch;
  const fs::path base = scratch.path() / "clone";
  scratch.write("clone/f.txt", "old\n");
  fs::create_directories(base / "tmp");
  const std::string tmp = fs::canonical(base / "tmp").native();
  const platform::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  EvalContext ctx = context();
  ctx.baseline = base;
  ctx.reply.diff = kDiff;
  ListsAGoneScratchDirectory env(tmp, ctx);
  ctx.env = &env;
  const EvalResult r = run(kDiffApplies, ctx);
  EXPECT_TRUE(env.beside_result.passed) << env.beside_result.details;
  EXPECT_TRUE(r.passed) << r.details;
  EXPECT_TRUE(fs::is_empty(base / "tmp"));
}

// Ends the process when an evaluation lists `watched`, as a process dies,
// or is seen, in the middle of its copy.
class EndsAtListing : public platform::EnvWrapper {
 public:
  explicit EndsAtListing(std::string watched) : EnvWrapper(platform::default_env()), watched_(std::move(watched)) {}
  std::expected<std::vector<std::string>, platform::SysError> list_dir_at(const platform::File& dir,
                                                                          std::string_view prefix,
                                                                          std::size_t limit) override {
    if (platform::fd_path(dir.fd()) == watched_) ::_exit(0);
    return EnvWrapper::list_dir_at(dir, prefix, limit);
  }

 private:
  std::string watched_;
};

// The scratch directory of a check in another process, half written, is
// left out of every copy, as this process's own are; a directory of the
// clone that only bears the name of one is copied as any other.
TEST(DiffApplies, AScratchDirectoryOfAnotherProcessIsLeftOut) {
  ScratchDir scratch;
  const fs::path base = scratch.path() / "clone";
  scratch.write("clone/f.txt", "old\n");
  scratch.write("clone/tmp/kept.txt", "old\n");
  scratch.write("clone/tmp/sorv-eval-AbC123/x.txt", "old\n");
  plain_git(base, "init -q");
  plain_git(base, "add -A");
  plain_git(base, "commit -q -m c");
  const std::string tmp = fs::canonical(base / "tmp").native();
  const platform::ScopedEnv tmpdir("TMPDIR", tmp.c_str());

  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    EndsAtListing env(tmp);
    EvalContext ctx = context();
    ctx.baseline = base;
    ctx.reply.diff = kDiff;
    ctx.env = &env;
    (void)evaluator_by_name(kDiffApplies)->evaluate(ctx);
    ::_exit(1);
  }
  int status = 0;
  for (int waited = 0; ::waitpid(other, &status, WNOHANG) == 0; ++waited) {
    if (waited == 3000) {
      ::kill(other, SIGKILL);
      ::waitpid(other, &status, 0);
      FAIL() << "the other process never reached its copy of tmp/";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> left = platform::list_dir(tmp);
  ASSERT_EQ(left.size(), 3u);
  std::erase_if(left, [](const std::string& name) { return name == "kept.txt" || name == "sorv-eval-AbC123"; });
  ASSERT_EQ(left.size(), 1u);
  const fs::path theirs = fs::path(tmp) / left[0];

  const fs::path dest = scratch.path() / "dest";
  fs::create_directory(dest);
  const auto copied = copy_baseline(platform::default_env(), base, dest);
  EXPECT_TRUE(copied) << copied.error();
  EXPECT_EQ(platform::list_dir((dest / "tmp").native()), (std::vector<std::string>{"kept.txt", "sorv-eval-AbC123"}));
  const std::string diffs[] = {
      std::string(kDiff),
      "--- a/tmp/sorv-eval-AbC123/x.txt\n+++ b/tmp/sorv-eval-AbC123/x.txt\n@@ -1 +1 @@\n-old\n+new\n",
      "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-other\n+new\n",
  };
  for (const std::string& diff : diffs) {
    EvalContext ctx = context();
    ctx.baseline = base;
    ctx.reply.diff = diff;
    const EvalResult r = run(kDiffApplies, ctx);
    EXPECT_EQ(r.passed, git_accepts_in(base, diff)) << r.details;
    EXPECT_TRUE(r.details.starts_with("git apply --check ")) << r.details;
  }
  fs::remove_all(theirs);
  EXPECT_EQ(platform::list_dir(tmp), (std::vector<std::string>{"kept.txt", "sorv-eval-AbC123"}));
}

// When git stops reading the diff and exits, the check gives git's words,
// never those of the write it cut short, whatever the size of the diff. Here
// git is a stand-in that refuses to apply in the copy without reading a byte.
TEST(DiffApplies, AGitThatExitsBeforeReadingTheDiffGivesItsOwnWords) {
  ScratchDir scratch;
  scratch.write("base/f.txt", "old\n");
  const fs::path bin = scratch.path() / "bin";
  const char* path = std::getenv("PATH");
  const std::string real_git = *core::find_executable_on_path("git", path ? path : "");
  constexpr std::string_view kRefusal = "fatal: bad boolean config value 'nah' for 'core.ignorecase'";
  scratch.write("bin/git",
                "#!/bin/sh\ncase \" $* \" in\n*\" apply \"*\" --allow-empty \"*) ;;\n*\" apply \"*) echo \"" +
                    std::string(kRefusal) + "\" >&2; exit 128;;\nesac\nexec '" + real_git + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const platform::ScopedEnv on_path("PATH", (bin.native() + ":" + (path ? path : "")).c_str());
  std::string large = "--- /dev/null\n+++ b/large.txt\n@@ -0,0 +1,65536 @@\n";
  for (int i = 0; i < 65536; ++i) large += "+fifteen bytes.\n";
  for (const std::string& diff : {std::string(kDiff), large}) {
    for (int i = 0; i < 5; ++i) {
      EvalContext ctx = context();
      ctx.baseline = scratch.path() / "base";
      ctx.reply.diff = diff;
      const EvalResult r = run(kDiffApplies, ctx);
      EXPECT_FALSE(r.passed);
      EXPECT_EQ(r.details, "git apply --check rejected the captured diff: " + std::string(kRefusal)) << diff.size();
    }
  }
}

// A clone's info/attributes reaches the copy with only what decides what
// git apply accepts, each line still read by git as it was in the clone.
TEST(ApplyAttributes, KeepsWhatDecidesTheCheckAndNoDriver) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"* text eol=crlf\n", "* text eol=crlf\n"},
      {"\xef\xbb\xbf*.c -text !eol crlf=input whitespace=trailing,space ident\n",
       "*.c -text !eol crlf=input whitespace=trailing,space ident\n"},
      {"# a comment\n\n  \t\r\n*.txt text\r\n", "*.txt text\n"},
      // Drivers, encodings and what git has no use for here are left out,
      // and a line left with nothing goes.
      {"*.txt filter=evil diff=evil merge=evil text working-tree-encoding=UTF-16 export-ignore\n", "*.txt text\n"},
      {"*.bin filter=evil -diff\n", ""},
      // The built-in macro, or what replaces it, expands in the copy as in
      // the clone.
      {"*.dat binary\n*.x -binary\n", "*.dat binary\n*.x -binary\n"},
      {"[attr]binary text eol=crlf filter=x\nw.txt binary\n", "[attr]binary text eol=crlf\nw.txt binary\n"},
      // A macro stays, with only the above, and so does every state of it,
      // in a use or a definition: the first git meets decides whether it
      // expands. A value means no more than unspecified.
      {"[attr]evil filter=evil text eol=lf binary\n*.c evil diff=evil\n[attr]none diff=x\n",
       "[attr]evil text eol=lf binary\n*.c evil\n[attr]none\n"},
      {"[attr]mac text eol=crlf\nw.txt mac\nw.txt -mac\nx.txt !mac\ny.txt mac=filter -mac=x\n",
       "[attr]mac text eol=crlf\nw.txt mac\nw.txt -mac\nx.txt !mac\ny.txt !mac -mac=x\n"},
      {"[attr]outer inner diff=x -undefined\n[attr]inner text\n", "[attr]outer inner\n[attr]inner text\n"},
      // Patterns as git reads them: quoted, with blanks and escapes, or not.
      {"\"a b.txt\" text\n\"t\\tab\\101\"eol=lf\n\"#not-a-comment\" text\n",
       "\"a b.txt\" text\n\"t\\011abA\" eol=lf\n\"#not-a-comment\" text\n"},
      {"\"bad\\q\" text\n", "\"\\\"bad\\\\q\\\"\" text\n"},  // not valid quoting: a pattern holding the quotes
      // Lines git skips whole: a name it refuses, a negative pattern, a macro
      // with no valid name, a line of 2048 bytes or more.
      {"*.c text f@o\n!*.c text\n[attr]-x text\n* builtin_objectmode text\n", ""},
      {"* text" + std::string(2048, ' ') + "\n*.c eol=lf\n", "*.c eol=lf\n"},
      // What follows a NUL is not read.
      {std::string("*.c text\0filter=x\n", 18), "*.c text\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_attributes(c.in), c.out) << c.in;

  // The macros of the work tree's top-level attributes, which the copy holds
  // too: their states stay; a name no file defines is no macro.
  const std::string top_level = "[attr]mac text\n[attr]other eol=crlf\nsub/x mac\n";
  EXPECT_EQ(apply_attributes("w.txt mac -other !binary nomac\nx.txt other=x\n", top_level),
            "w.txt mac -other !binary\nx.txt !other\n");
  EXPECT_EQ(apply_attributes("w.txt mac -other\n"), "");
}

class RustWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CARGO_NET_OFFLINE", "true", 1);
    scratch_.write("ws/Cargo.toml",
                   "[package]\nname = \"tiny\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n");
  }
  EvalContext ctx(std::string language = "rust") {
    EvalContext c = context(std::move(language));
    c.workspace = scratch_.path() / "ws";
    return c;
  }
  ScratchDir scratch_;
};

TEST_F(RustWorkspace, SkipsAndMissingManifest) {
  for (std::string_view language : {"python", "rust "}) {
    for (std::string_view e : {kRustCompiles, kTestsPass}) {
      const EvalResult r = run(e, ctx(std::string(language)));
      EXPECT_TRUE(r.skipped && r.passed) << e;
      EXPECT_EQ(r.details, "non-Rust case \u2014 skipped");
    }
  }
  EvalContext none = context();
  none.workspace = scratch_.path() / "empty";
  for (std::string_view e : {kRustCompiles, kTestsPass}) {
    EXPECT_EQ(run(e, none).details, "no Cargo.toml at " + (none.workspace / "Cargo.toml").native());
  }
  // Only a test under benches: no test found.
  scratch_.write("ws/src/lib.rs", "pub fn one() -> u32 { 1 }\n");
  scratch_.write("ws/benches/b.rs", "#[test]\nfn t() {}\n");
  const EvalResult r = run(kTestsPass, ctx());
  EXPECT_TRUE(r.skipped);
  EXPECT_EQ(r.details, "no #[test] found \u2014 skipped");
}

// A search for a test that cannot finish (no memory, the disk's error) fails
// the check, naming where and why: a crate whose tests it never found would
// pass unrun. What holds nothing to read is passed over, as before.
TEST_F(RustWorkspace, ASearchForATestThatCannotFinishFailsTheCheck) {
  scratch_.write("ws/src/lib.rs", "pub fn one() -> u32 { 1 }\n");
  scratch_.write("ws/src/sub/mod.rs", "pub fn two() -> u32 { 2 }\n");
  scratch_.write("ws/tests/t.rs", "#[test]\nfn t() {}\n");
  const fs::path ws = scratch_.path() / "ws";
  const std::string no_memory = platform::os_error_text(ENOMEM);
  const std::string io = platform::os_error_text(EIO);
  // Where the search finds the test, cargo is not found either.
  const platform::ScopedEnv path("PATH", "/nonexistent-sorv");
  const struct {
    platform::Op op;
    fs::path path;
    int err;
    std::string details;  // empty: the search passes over it and finds the test in tests/
  } cases[] = {
      {platform::Op::ListDir, ws / "src", ENOMEM, "search for #[test] at " + (ws / "src").native() + ": " + no_memory},
      {platform::Op::ListDir, ws / "src/sub", EIO, "search for #[test] at " + (ws / "src/sub").native() + ": " + io},
      {platform::Op::ListDir, ws / "tests", ENOMEM,
       "search for #[test] at " + (ws / "tests").native() + ": " + no_memory},
      {platform::Op::Lstat, ws / "src/lib.rs", ENOMEM,
       "search for #[test] at " + (ws / "src/lib.rs").native() + ": " + no_memory},
      {platform::Op::Open, ws / "src/lib.rs", EMFILE,
       "search for #[test] at " + (ws / "src/lib.rs").native() + ": " + platform::os_error_text(EMFILE)},
      {platform::Op::Read, ws / "tests/t.rs", EIO, "search for #[test] at " + (ws / "tests/t.rs").native() + ": " + io},
      {platform::Op::ListDir, ws / "src", EACCES, ""},
      {platform::Op::ListDir, ws / "src/sub", ENOENT, ""},
      {platform::Op::Open, ws / "src/lib.rs", EACCES, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native() + " " + std::to_string(c.err));
    platform::FaultEnv env(platform::default_env());
    env.fail_on_path(c.op, c.path.native(), c.err);
    EvalContext with_fault = ctx();
    with_fault.env = &env;
    const EvalResult r = run(kTestsPass, with_fault);
    if (c.details.empty()) {
      EXPECT_TRUE(r.details.starts_with("invoke cargo: ")) << r.details;
      continue;
    }
    EXPECT_FALSE(r.passed);
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(r.details, c.details);
  }
}

TEST_F(RustWorkspace, CargoCheckAndTest) {
  const char* path = std::getenv("PATH");
  if (!core::find_executable_on_path("cargo", path ? path : ""))
    GTEST_SKIP() << "cargo is not on PATH: this case runs cargo check and cargo test";
  scratch_.write("ws/src/lib.rs", "pub fn one() -> u32 { 1 }\n// #[test] in a comment counts\n");
  EXPECT_EQ(run(kRustCompiles, ctx()).details, "cargo check succeeded");
  EXPECT_EQ(run(kTestsPass, ctx()).details, "cargo test succeeded");  // no test runs, and that passes
  EXPECT_TRUE(fs::exists(scratch_.path() / "ws/target"));

  scratch_.write("ws/tests/t.rs", "#[test]\nfn fails() { assert_eq!(tiny::one(), 2); }\n");
  const EvalResult failed = run(kTestsPass, ctx());
  EXPECT_FALSE(failed.passed);
  EXPECT_TRUE(failed.details.starts_with("cargo test failed: ")) << failed.details;

  scratch_.write("ws/src/lib.rs", "pub fn one() -> u32 { \"no\" }\n");
  const EvalResult broken = run(kRustCompiles, ctx());
  EXPECT_FALSE(broken.passed);
  EXPECT_TRUE(broken.details.starts_with("cargo check failed: ")) << broken.details;
  EXPECT_NE(broken.details.find("mismatched types"), std::string::npos) << broken.details;
}

TEST_F(RustWorkspace, CargoNotOnPath) {
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent-sorv", 1);
  scratch_.write("ws/src/lib.rs", "#[test]\nfn t() {}\n");
  const EvalResult a = run(kRustCompiles, ctx());
  const EvalResult b = run(kTestsPass, ctx());
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(a.details.starts_with("invoke cargo: ")) << a.details;
  EXPECT_TRUE(b.details.starts_with("invoke cargo: ")) << b.details;
}

TEST(PatternMatch, Outcomes) {
  const struct {
    std::vector<std::string> patterns;
    bool passed;
    double score;
    std::string_view details;
  } cases[] = {
      {{}, true, 1.0, "no expected_patterns configured"},
      {{"fn main", "absent"}, true, 0.5, "1/2 patterns matched"},
      {{"fn\\s+main", "println"}, true, 1.0, "2/2 patterns matched"},
      {{"nope", "absent"}, false, 0.0, "no expected pattern matched the diff (tried 2)"},
      {{"fn main", "(unclosed"}, false, 0.0, "invalid pattern '(unclosed': missing ): (unclosed"},
  };
  for (const auto& c : cases) {
    EvalContext ctx = context();
    ctx.test_case.expected_patterns = c.patterns;
    ctx.reply.diff = "+fn main() { println!(); }\n";
    ctx.reply.raw_emission = "absent nope";  // never searched
    const EvalResult r = run(kPatternMatch, ctx);
    EXPECT_EQ(r.passed, c.passed) << c.details;
    EXPECT_EQ(r.score, c.score) << c.details;
    EXPECT_EQ(r.details, c.details);
    EXPECT_FALSE(r.skipped);
  }
}

TEST(PythonImports, Outcomes) {
  ScratchDir scratch;
  scratch.write("ws/app/main.py", "import os\nimport json\n\nimport requests\n");
  scratch.write("ws/venv/lib.py", "import fabricated_in_venv\n");
  scratch.write("ws/.git/hook.py", "import fabricated_in_git\n");
  scratch.write("ws/.py", "import hidden\n");
  scratch.write("ws/UPPER.PY", "import upper\n");
  std::filesystem::create_directory_symlink(scratch.path() / "ws", scratch.path() / "ws/app/loop");
  const struct {
    std::string language;
    std::optional<std::string> surface;
    bool passed;
    bool skipped;
    double score;
    std::string_view details;
  } cases[] = {
      {"Python", "{\"modules\": [\"requests\"], \"other\": 1}", true, false, 1.0,
       "3/3 imports resolve to real modules"},
      {"python", "[[\"requests\"]]", true, false, 1.0, "3/3 imports resolve to real modules"},
      {"python", "{}", false, false, 2.0 / 3.0,
       "1 fabricated module import(s) [module-level/crawl]: app/main.py:4 `requests`"},
      {"python", std::nullopt, true, true, 1.0, "no python_surface.json \u2014 module check skipped"},
      {"python3", "{}", true, true, 1.0, "non-Python case \u2014 skipped"},
  };
  for (const auto& c : cases) {
    fs::remove(scratch.path() / "python_surface.json");
    if (c.surface) scratch.write("python_surface.json", *c.surface);
    EvalContext ctx = context(c.language);
    ctx.test_case.case_dir = scratch.path();
    ctx.workspace = scratch.path() / "ws";
    const EvalResult r = run(kPythonImports, ctx);
    EXPECT_EQ(r.passed, c.passed) << r.details;
    EXPECT_EQ(r.skipped, c.skipped) << r.details;
    EXPECT_DOUBLE_EQ(r.score, c.score) << r.details;
    EXPECT_EQ(r.details, c.details);
  }
  scratch.write("python_surface.json", "{\"modules\": 1}");
  EvalContext ctx = context("python");
  ctx.test_case.case_dir = scratch.path();
  ctx.workspace = scratch.path() / "ws";
  EXPECT_TRUE(
      run(kPythonImports, ctx)
          .details.starts_with("invalid " + (scratch.path() / "python_surface.json").native() + ": invalid type"));
  scratch.write("python_surface.json", "{\"modules\": [], \"modules\": []}");
  EXPECT_NE(run(kPythonImports, ctx).details.find("duplicate field `modules`"), std::string::npos);

  ScratchDir only_skipped;
  only_skipped.write("venv/a.py", "import x\n");
  only_skipped.write(".git/b.py", "import y\n");
  ctx.workspace = only_skipped.path();
  scratch.write("python_surface.json", "{}");
  EXPECT_EQ(run(kPythonImports, ctx).details, "no Python files in output");
  only_skipped.write("c.py", "x = 1\n");
  EXPECT_EQ(run(kPythonImports, ctx).details, "no imports to resolve");
}

TEST(PythonImports, DottedNamesResolveThroughTheirPrefixes) {
  const std::set<std::string, std::less<>> known = {"os", "pkg.sub"};
  const struct {
    std::string_view module;
    bool known;
  } cases[] = {{"os", true},      {"os.path", true},      {"osx", false},       {"pkg", false},
               {"pkg.sub", true}, {"pkg.sub.leaf", true}, {"pkg.other", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(module_is_known(c.module, known), c.known) << c.module;
  EXPECT_EQ(python_standard_modules().size(), 35u);
}

TEST(OutputMatches, NormalisationAndComparison) {
  const struct {
    std::string actual;
    std::string expected;
    std::vector<std::string> steps;
    std::optional<double> epsilon;
    std::optional<std::string> pattern;
    bool matched;
    std::vector<std::string> warnings;
  } cases[] = {
      {"42\n", "42", {}, {}, {}, false, {}},
      {"42\r\n\n", "42", {"trailing_newline"}, {}, {}, true, {}},
      {"a  b\n", "a b", {"collapse_whitespace"}, {}, {}, false, {}},
      {"a  b\n", "a b", {"collapse_whitespace", "trim"}, {}, {}, true, {}},
      {"\u00a0x\u3000", "x", {"trim"}, {}, {}, true, {}},
      {"3.0000000001\n", "3", {"numeric_tolerance"}, {}, {}, true, {}},
      {"2.6", "3", {"numeric_tolerance"}, 0.5, {}, true, {}},
      {"2.4", "3", {"numeric_tolerance"}, 0.5, {}, false, {}},
      {"nan", "nan", {"numeric_tolerance"}, {}, {}, false, {}},
      {"+Infinity", "inf", {"numeric_tolerance"}, {}, {}, false, {}},  // inf - inf is NaN
      {"same", "same", {"numeric_tolerance"}, {}, {}, true, {}},
      {"answer: 42 done", "answer=42", {"regex_extract"}, {}, "[:=]\\s*(\\d+)", true, {}},
      {"answer: 42", "answer: 42", {"regex_extract"}, {}, "\\d+", true, {}},
      {"x", "x", {"regex_extract"}, {}, {}, true, {"regex_extract: no extract_pattern configured; skipped"}},
      {"x", "x", {"regex_extract"}, {}, "(", true, {"regex_extract: invalid pattern \"(\": missing ): ("}},
      {"x",
       "x",
       {"Trim", "sort\n"},
       {},
       {},
       true,
       {"unknown normalize strategy \"Trim\"; skipped", "unknown normalize strategy \"sort\\n\"; skipped"}},
  };
  for (const auto& c : cases) {
    OutputMatch match;
    match.normalize = c.steps;
    match.epsilon = c.epsilon;
    match.extract_pattern = c.pattern;
    const auto [warnings, matched] = normalize_and_compare(c.actual, c.expected, match);
    EXPECT_EQ(matched, c.matched) << c.actual << " / " << c.expected;
    EXPECT_EQ(warnings, c.warnings) << c.actual;
  }
  EXPECT_EQ(collapse_whitespace(" a \t\n b "), " a b ");
}

OutputMatch om(std::vector<std::string> run, std::optional<std::uint64_t> timeout_ms = std::nullopt,
               std::vector<std::string> normalize = {}) {
  OutputMatch m;
  m.run = std::move(run);
  m.timeout_ms = timeout_ms;
  m.normalize = std::move(normalize);
  return m;
}

TEST(OutputMatches, RunsTheCaseCommand) {
  ScratchDir scratch;
  scratch.write("ws/marker", "");
  const struct {
    std::optional<std::string> expected;
    std::optional<OutputMatch> match;
    bool passed;
    std::string details;
  } cases[] = {
      {std::nullopt, om({"false"}), true, "no expected_output configured"},
      {"42", std::nullopt, true, "no [output_match] configured"},
      {"42", om({}), false, "[output_match].run is empty"},
      {"42", om({"sh", "-c", "echo 42"}), false, "stdout != expected_output (3 vs 2 bytes)"},
      {"42", om({"sh", "-c", "echo 42"}, {}, {"trailing_newline", "odd"}), true,
       "stdout matched expected_output (normalize warnings: unknown normalize strategy \"odd\"; skipped)"},
      {"marker\n", om({"ls"}), true, "stdout matched expected_output"},  // runs in the workspace
      {"", om({"sh", "-c", "echo bad >&2; exit 2"}), false, "run exited with Some(2) (stderr: bad)"},
      {"", om({"sh", "-c", "sleep 5"}, 100), false, "run timed out after 100 ms: [\"sh\", \"-c\", \"sleep 5\"]"},
      {"", om({"sorv-no-such-program"}), false,
       "run exited with None (stderr: runtime not found: sorv-no-such-program (No such file or directory (os error "
       "2)))"},
  };
  for (const auto& c : cases) {
    EvalContext ctx = context();
    ctx.workspace = scratch.path() / "ws";
    ctx.test_case.expected_output = c.expected;
    ctx.test_case.output_match = c.match;
    const EvalResult r = run(kOutputMatches, ctx);
    EXPECT_EQ(r.passed, c.passed) << r.details;
    EXPECT_EQ(r.details, c.details);
  }
}

// A machine out of processes or threads: each evaluator that runs a program
// fails, saying what could not be started, as for any program it could not
// start; no exception leaves it, and the diff check leaves no scratch
// directory.
TEST(Evaluators, ARunTheSystemGivesNoThreadFailsTheEvaluation) {
  const platform::TempDir dir = platform::testing::dir_in_tmp();
  const fs::path root = dir.path();
  fs::create_directories(root / "base");
  fs::create_directories(root / "ws/src");
  fs::create_directories(root / "tmp");
  platform::write_file(dir / "base/f.txt", "old\n");
  platform::write_file(dir / "ws/Cargo.toml", "[package]\nname = \"tiny\"\nversion = \"0.1.0\"\n");
  platform::write_file(dir / "ws/src/lib.rs", "#[test]\nfn t() {}\n");
  ASSERT_TRUE(platform::testing::hand_to_nobody(dir.path()));
  const std::string no_thread = "could not start a thread to read its output: " + platform::os_error_text(EAGAIN);
  std::vector<std::pair<std::string_view, std::string>> cases = {
      {kRustCompiles, "invoke cargo: " + no_thread},
      {kTestsPass, "invoke cargo: " + no_thread},
      {kOutputMatches, "run exited with None (stderr: runtime not found: sh (" + no_thread + "))"},
  };
  const char* path = std::getenv("PATH");
  // Without git the diff check fails before it starts anything.
  if (const auto git = core::find_executable_on_path("git", path ? path : ""))
    cases.emplace_back(kDiffApplies, "clone settings: could not start " + *git + ": " + no_thread);
  EvalContext ctx = context();
  ctx.workspace = root / "ws";
  ctx.baseline = root / "base";
  ctx.reply.diff = kDiff;
  ctx.test_case.expected_output = "ran\n";
  ctx.test_case.output_match = om({"sh", "-c", "echo ran"});
  for (const auto& [evaluator, details] : cases) {
    const platform::testing::Starved starved = platform::testing::check_starved([&]() -> std::string {
      const platform::ScopedEnv tmpdir("TMPDIR", (root / "tmp").c_str());
      const EvalResult r = evaluator_by_name(evaluator)->evaluate(ctx);
      std::string found;
      if (r.passed || r.details != details) found = "passed: " + std::to_string(r.passed) + ", " + r.details;
      if (!platform::list_dir(root / "tmp").empty()) found += "; a scratch directory left";
      return found;
    });
    if (!starved.cannot.empty()) GTEST_SKIP() << starved.cannot;
    EXPECT_EQ(starved.found, "") << evaluator;
  }
}

}  // namespace
}  // namespace sorv::eval
