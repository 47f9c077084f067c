/*
 * Builds small trees in temporary directories, scans them or builds prompts from them, and
 * compares paths, prompt text and error text exactly. Most tests use the real file system through
 * the default environment. Two kinds of wrapper go in its place where a plain tree cannot show the
 * case: one makes a chosen operation fail on a chosen path, the other alters the tree between the
 * scan and the reads. The task strings matter as much as the trees, because a stem found anywhere
 * in a task, even inside a word, narrows the choice of files.
 */
#include "coder/prompt.hpp"

#include "platform/beneath.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>

namespace sorv::coder {
namespace {

namespace fs = std::filesystem;
using platform::TempDir;
using platform::write_file;
using Paths = std::vector<std::string>;

// Makes the parent directories first, so a test can name a nested file in one call. The default
// contents serve tests where only the path counts.
void put(const TempDir& dir, const std::string& rel, const std::string& contents = "x") {
  fs::create_directories(fs::path(dir / rel).parent_path());
  write_file(dir / rel, contents);
}

// The length, the passage with two spaces before FILE: and the closing sentence are checked, so an
// edit that changes the length has to be repeated here.
TEST(CoderPrompt, SystemPromptIsTheFixedText) {
  EXPECT_EQ(kWholeFileSystemPrompt.size(), 514u);
  EXPECT_NE(kWholeFileSystemPrompt.find("single line:  FILE: <relative path>\nThen"), std::string_view::npos);
  EXPECT_TRUE(kWholeFileSystemPrompt.ends_with("Do not invent files that don't exist."));
}

// Comparing whole strings would put a.rs before a/b.rs, since '.' is the smaller byte than '/'. By
// components, "a" is compared with "a.rs" and, as its prefix, comes first, which keeps everything
// below a directory together.
TEST(PathOrder, ComponentWise) {
  Paths paths = {"a.rs", "a/b.rs", "b", "a", "a/a/z.rs", "A.rs"};
  std::sort(paths.begin(), paths.end(), path_less);
  EXPECT_EQ(paths, (Paths{"A.rs", "a", "a/a/z.rs", "a/b.rs", "a.rs", "b"}));
}

TEST(ScanWorkspace, CollectsSourceFilesAndChoosesTheNamedOnes) {
  TempDir dir;
  // Besides the five files that count, the tree holds one of each kind to be passed over: an
  // unlisted extension, one in the wrong case, none at all, an empty one after a final dot, a
  // hidden name, and files below skipped directories.
  for (const char* rel :
       {"src/parser.rs", "src/lexer.rs", "lib.rs", "main.java", "README.txt", "Main.JAVA", "noext", "trailing.",
        "node_modules/x.js", ".git/config.toml", "target/t.rs", "sub/.hidden.py", "deep/er/mod.go"})
    put(dir, rel);
  fs::create_directories(dir / "dir.rs");  // a directory with a source name is walked, not listed
  // The second task names one file by its path and the other by its stem alone. The third contains
  // no path, name or stem from the tree, so the scan falls back to all source files.
  const struct {
    const char* task;
    Paths want;
  } cases[] = {
      {"fix the bug in parser.rs", {"src/parser.rs"}},
      {"tidy src/lexer.rs and main", {"main.java", "src/lexer.rs"}},
      {"nothing named here", {"deep/er/mod.go", "lib.rs", "main.java", "src/lexer.rs", "src/parser.rs"}},
      {"see mod", {"deep/er/mod.go"}},
  };
  for (const auto& c : cases) {
    auto files = scan_workspace_for_files(dir.path(), c.task);
    ASSERT_TRUE(files) << files.error().display();
    EXPECT_EQ(*files, c.want) << c.task;
  }
}

// The "a" in "make" is enough to match the stem of a.py. That one match also switches off the
// fallback, so zz.py is not returned.
TEST(ScanWorkspace, OneLetterStemMatchesAlmostAnything) {
  TempDir dir;
  put(dir, "a.py");
  put(dir, "zz.py");
  auto files = scan_workspace_for_files(dir.path(), "make it faster");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, Paths{"a.py"});
}

TEST(ScanWorkspace, LinksLeadingOutAreNotFollowed) {
  TempDir outside, dir;
  put(outside, "secret.py", "KEY");
  put(outside, "dir/inner.rs", "KEY");
  put(dir, "in.py", "x");
  put(dir, "sub/real.rs", "y");
  fs::create_symlink(outside / "secret.py", dir / "secret.py");
  fs::create_symlink(outside / "dir", dir / "dir");
  fs::create_symlink(dir / "in.py", dir / "alias.py");   // inside: followed
  fs::create_symlink(dir / "sub", dir / "sub/loop");     // back to an ancestor: not entered
  // The same directory may be listed under two names, because only directories the walk is
  // currently inside are barred. Entered as again, it is left before sub is entered, so real.rs
  // appears under both; the loop link inside leads back to the directory being walked and is
  // passed over each time.
  fs::create_symlink(dir / "sub", dir / "again");        // inside: walked
  auto files = scan_workspace_for_files(dir.path(), "zzz");
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(*files, (Paths{"again/real.rs", "alias.py", "in.py", "sub/real.rs"}));
  // The task names the linked file, but the scan never listed it, so nothing matches and all four
  // listed files are pasted. The search for KEY therefore runs over a full prompt, not an empty
  // one.
  auto prompt = build_prompt(dir.path(), "secret");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->user.find("KEY"), std::string::npos);
}

// A file below a relative path longer than the system takes in one call
// is listed, and pasted, as any other, and so is a link beside it to it:
// every step opens one name from the directory before it.
TEST(ScanWorkspace, PathsLongerThanTheSystemTakesAtOnce) {
  TempDir dir;
  const platform::DeepDir deep = platform::make_deep_dir(dir.path());
  // The file and the link are made relative to the open directory, as their full path would be too
  // long for one call.
  platform::write_file_at(deep.fd.get(), "deep.py", "deep = 1\n");
  ASSERT_EQ(::symlinkat("deep.py", deep.fd.get(), "alias.py"), 0);
  const std::string rel = deep.rel + "/deep.py", alias = deep.rel + "/alias.py";
  auto files = scan_workspace_for_files(dir.path(), "deep and alias");
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(*files, (Paths{alias, rel}));
  auto prompt = build_prompt(dir.path(), "deep and alias");
  ASSERT_TRUE(prompt) << prompt.error().display();
  EXPECT_EQ(prompt->included_files, (Paths{alias, rel}));
  // The file's own line feed and the one added before END-FILE make the empty line. Ending here
  // also shows that no list of left-out files follows.
  EXPECT_TRUE(prompt->user.ends_with("FILE: " + rel + "\ndeep = 1\n\nEND-FILE\n\n"));
}

// The workspace itself is opened before any listing, and a failure there is already reported as a
// read_dir error with the path that was given.
TEST(ScanWorkspace, Errors) {
  TempDir dir;
  auto missing = scan_workspace_for_files(dir / "absent", "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "workspace error: read_dir " + (dir / "absent") + ": No such file or directory (os error 2)");
}

// A failing listing or read stops the prompt with the path it failed on; a
// file that cannot be judged is not read at all.
TEST(BuildPrompt, FailuresOfTheDiskNameThePath) {
  TempDir dir;
  put(dir, "ws/src/lib.rs", "fn lib() {}\n");
  const std::string ws = dir / "ws";
  const std::string io = "Input/output error (os error 5)";
  // The scan lists a plain file from its stat alone, without opening it. Faults on opening, fstat
  // or reading of lib.rs therefore strike only when the prompt is built, and give "read" where the
  // listing gives "read_dir". An input/output error is not among the reasons for leaving a file
  // out, so each one fails the whole prompt.
  struct Case {
    platform::Op op;
    std::string path;
    std::string error;
  } cases[] = {
      {platform::Op::ListDir, ws + "/src", "workspace error: read_dir " + ws + "/src: " + io},
      {platform::Op::Open, ws + "/src/lib.rs", "workspace error: read " + ws + "/src/lib.rs: " + io},
      {platform::Op::Fstat, ws + "/src/lib.rs", "workspace error: read " + ws + "/src/lib.rs: " + io},
      {platform::Op::Read, ws + "/src/lib.rs", "workspace error: read " + ws + "/src/lib.rs: " + io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    platform::FaultEnv env(platform::default_env());
    env.fail_on_path(c.op, c.path);
    auto prompt = build_prompt(ws, "lib", env);
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error().display(), c.error);
    // Without fstat the file's type is unknown, and no read may be tried on it.
    if (c.op == platform::Op::Fstat) {
      EXPECT_EQ(env.count(platform::Op::Read), 0);
    }
  }
}

// Read as far as the NUL, these would name the directory that holds the files.
TEST(ScanWorkspace, AWorkspaceHoldingANulIsNotCutShort) {
  using namespace std::string_literals;
  TempDir dir;
  put(dir, "ws/main.rs");
  // The s suffix keeps the bytes from the NUL onwards; a plain literal would end at "ws" and name
  // the real directory. The expected text holds the NUL too, so the message must carry the whole
  // name.
  for (const std::string& workspace : {dir / "ws\0"s, dir / "ws\0/other"s}) {
    const std::string want = "workspace error: read_dir " + workspace + ": Invalid argument (os error 22)";
    auto scanned = scan_workspace_for_files(workspace, "t");
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().display(), want);
    auto prompt = build_prompt(workspace, "t");
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error().display(), want);
  }
}

// The task loses its outer blanks, while file contents stay as they are: the backslash and n in
// b.rs remain two characters. Only a.rs ends in a line feed, so only it shows an empty line before
// END-FILE.
TEST(BuildPrompt, PastesChosenFilesUnderTheCap) {
  TempDir dir;
  put(dir, "a.rs", "fn a() {}\n");
  put(dir, "b.rs", "{\"json\": \"\\n\"}");
  auto prompt = build_prompt(dir.path(), "  \t fix a.rs and b.rs \n");
  ASSERT_TRUE(prompt) << prompt.error().display();
  EXPECT_EQ(prompt->system, kWholeFileSystemPrompt);
  EXPECT_EQ(prompt->user,
            "Task:\nfix a.rs and b.rs\n\nFiles in the workspace (verbatim contents):\n"
            "FILE: a.rs\nfn a() {}\n\nEND-FILE\n\nFILE: b.rs\n{\"json\": \"\\n\"}\nEND-FILE\n\n");
  EXPECT_EQ(prompt->included_files, (Paths{"a.rs", "b.rs"}));
  EXPECT_FALSE(prompt->cap_reached);
}

// Both files lie in skipped directories, so the scan succeeds with an empty list, which is not an
// error.
TEST(BuildPrompt, EmptyWorkspaceEndsAfterTheHeading) {
  TempDir dir;
  put(dir, "node_modules/x.js");
  put(dir, ".git/config");
  auto prompt = build_prompt(dir.path(), "t");
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(prompt->user.ends_with("(verbatim contents):\n"));
  EXPECT_TRUE(prompt->included_files.empty());
}

TEST(BuildPrompt, CapBoundary) {
  // "FILE: a.rs\n" + contents + "\nEND-FILE\n\n" is 22 bytes of frame.
  const std::size_t frame = 22;
  // With 22 bytes of frame, 31978 bytes of a.rs make exactly 32000 and fit. One byte more drops
  // a.rs and ends the pasting, so the empty b.rs is not tried although its 22 bytes would fit. In
  // the last two rows 100 + 31856 + 44 gives 32000, and one byte more gives 32001.
  const struct {
    std::size_t first;   // bytes of a.rs
    std::size_t second;  // bytes of b.rs
    Paths included;
  } cases[] = {
      {kDefaultContextCapChars - frame, 0, {"a.rs"}},  // exactly at the cap; b.rs would exceed it
      {kDefaultContextCapChars - frame + 1, 0, {}},    // one byte over: nothing pasted
      {100, kDefaultContextCapChars - 2 * frame - 100, {"a.rs", "b.rs"}},
      {100, kDefaultContextCapChars - 2 * frame - 99, {"a.rs"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put(dir, "a.rs", std::string(c.first, 'a'));
    put(dir, "b.rs", std::string(c.second, 'b'));
    auto prompt = build_prompt(dir.path(), "a.rs b.rs");
    ASSERT_TRUE(prompt) << prompt.error().display();
    EXPECT_EQ(prompt->included_files, c.included) << c.first << " " << c.second;
    const bool dropped = c.included.size() < 2;
    ASSERT_EQ(prompt->cap_reached.has_value(), dropped);
    if (dropped) {
      EXPECT_EQ(prompt->cap_reached->included, c.included.size());
      // The total counts what the scan chose, including files never reached.
      EXPECT_EQ(prompt->cap_reached->total, 2u);
      EXPECT_EQ(prompt->cap_reached->cap, 32000u);
    }
  }
}

// One file that is not UTF-8 (a Latin-1 source, say) is left out and named
// after the pasted files; the rest of the prompt is built.
TEST(BuildPrompt, AChosenFileThatIsNotUtf8IsLeftOutAndNamed) {
  TempDir dir;
  put(dir, "a.py", "a = 1\n");
  // The byte e9 opens a three-byte sequence in UTF-8, and the quote after it cannot continue one.
  put(dir, "latin.py", "s = 'caf\xe9'\n");
  put(dir, "z.py", "z = 1\n");
  // The scan does not look at contents, so it still lists latin.py. The task has no "a" or "z" in
  // it, which would otherwise match a stem and narrow the choice.
  auto scanned = scan_workspace_for_files(dir.path(), "tidy the code");
  ASSERT_TRUE(scanned);
  EXPECT_EQ(*scanned, (Paths{"a.py", "latin.py", "z.py"}));
  auto prompt = build_prompt(dir.path(), "tidy the code");
  ASSERT_TRUE(prompt) << prompt.error().display();
  EXPECT_EQ(prompt->user,
            "Task:\ntidy the code\n\nFiles in the workspace (verbatim contents):\n"
            "FILE: a.py\na = 1\n\nEND-FILE\n\nFILE: z.py\nz = 1\n\nEND-FILE\n\n"
            "Files left out of this prompt:\nlatin.py: not valid UTF-8\n");
  EXPECT_EQ(prompt->included_files, (Paths{"a.py", "z.py"}));
  EXPECT_EQ(prompt->left_out, (std::vector<LeftOut>{{"latin.py", kNotUtf8}}));
}

// Changes the workspace once, right after the scan looked at the name
// `after`, as an editor or a build may between the scan and the reads.
class ChangedAfterTheScan : public platform::EnvWrapper {
 public:
  ChangedAfterTheScan(std::string after, std::function<void()> change)
      : EnvWrapper(platform::default_env()), after_(std::move(after)), change_(std::move(change)) {}

  std::expected<platform::FileInfo, platform::SysError> stat_at(const platform::File& dir, const std::string& name,
                                                                bool follow) override {
    // The real answer is taken before the change is made, so the walk still sees a regular file
    // and lists it.
    auto info = EnvWrapper::stat_at(dir, name, follow);
    // The exchange empties the function before running it, so a later look at the same name
    // changes nothing.
    if (name == after_ && change_) std::exchange(change_, nullptr)();
    return info;
  }

 private:
  std::string after_;
  std::function<void()> change_;
};

// A chosen file that went away, or turned into a link leading nowhere or
// round in circles, before it was read is left out and named; the rest of
// the prompt is built.
TEST(BuildPrompt, AChosenFileGoneBeforeItIsReadIsLeftOutAndNamed) {
  using Change = std::function<void(const std::string& path)>;
  const Change removed = [](const std::string& path) { fs::remove_all(path); };
  const Change made_a_file = [](const std::string& path) {
    fs::remove_all(path);
    write_file(path, "x");
  };
  // The target is captured by value because the returned function outlives this call.
  auto made_a_link_to = [](std::string target) -> Change {
    return [target](const std::string& path) {
      fs::remove_all(path);
      fs::create_symlink(target, path);
    };
  };
  // The changed path is either the file itself or the directory above it. In the second case the
  // walk already has the directory open and still lists m.py; only the later open from the root
  // meets the file or the loop now standing at d.
  const struct {
    const char* name;
    std::string rel;
    std::string changed;  // what changes below the workspace, and how
    Change change;
    std::string_view why;
  } cases[] = {
      {"removed", "f.py", "f.py", removed, kGone},
      {"dangling", "f.py", "f.py", made_a_link_to("missing.py"), kGone},
      {"its directory now a file", "d/m.py", "d", made_a_file, kGone},
      {"a loop", "f.py", "f.py", made_a_link_to("f.py"), kLoops},
      {"a loop on the way", "d/m.py", "d", made_a_link_to("d"), kLoops},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    put(dir, "a.py", "a = 1\n");
    put(dir, c.rel, "x = 1\n");
    const std::string ws = dir.path();
    // The wrapper compares single names, not paths, so d/m.py is awaited as m.py.
    ChangedAfterTheScan env(platform::path_names(c.rel).back(), [&] { c.change(ws + "/" + c.changed); });
    // No stem occurs in "zzz", so both files are chosen and the changed one has to be accounted
    // for.
    auto prompt = build_prompt(ws, "zzz", env);
    // Moves on to the next case, where an ASSERT would leave the whole test.
    if (!prompt) {
      ADD_FAILURE() << prompt.error().display();
      continue;
    }
    EXPECT_EQ(prompt->included_files, Paths{"a.py"});
    EXPECT_EQ(prompt->left_out, (std::vector<LeftOut>{{c.rel, c.why}}));
    EXPECT_TRUE(prompt->user.ends_with("END-FILE\n\nFiles left out of this prompt:\n" + c.rel + ": " +
                                       std::string(c.why) + "\n"))
        << prompt->user;
  }
}

TEST(BuildPrompt, AnUnreadableChosenFileFails) {
  // Permission bits do not stop root, so the expected failure would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir locked;
  put(locked, "x.py");
  ::chmod((locked / "x.py").c_str(), 0);
  // Listing x.py needs no right to read it, so the refusal comes only at the open. Unlike a
  // vanished file, one that exists but is denied fails the prompt.
  auto denied = build_prompt(locked.path(), "x");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(),
            "workspace error: read " + (locked / "x.py") + ": Permission denied (os error 13)");
}

// Holds one row for each alternative of the variant, so a new one needs a row here. The Io row
// passes a finished system text, to which display only adds its prefix.
TEST(CoderErrorText, EveryVariant) {
  const struct {
    CoderError error;
    std::string text;
  } cases[] = {
      {{CoderError::Workspace{"w"}}, "workspace error: w"},
      {{CoderError::PromptTooLarge{5, 3}}, "prompt too large: 5 chars > cap 3"},
      {{CoderError::EmissionMalformed{"m"}}, "emission malformed: m"},
      {{CoderError::FileWrite{"f"}}, "file write failed: f"},
      {{CoderError::EmptyEmission{"p"}}, "file write failed: empty emission for 'p'"},
      {{CoderError::DiffNotWholeFile{"p"}}, "file write failed: emission for 'p' looks like a diff, not a whole file"},
      {{CoderError::LeakedFileMarker{"p"}},
       "file write failed: emission for 'p' still begins with a leaked FILE: marker"},
      {{CoderError::Inference{"i"}}, "inference: i"},
      {{CoderError::CapabilityDenied{"cap", "act"}}, "capability denied: cap does not permit 'act'"},
      {{CoderError::Io{os_error_text(2)}}, "io: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace sorv::coder
