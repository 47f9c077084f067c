/*
 * Tests the loading of evaluation cases, from TOML text up to whole directories. The CaseFile
 * tests give strings to parse_case_text and need no disk; the CaseDir tests build small trees in a
 * ScratchDir and run load_dir and load_all on them, with a FaultEnv where a system call has to
 * fail. Many expectations compare whole messages, so a change of wording in the loader shows up
 * here.
 */
#include "eval/case.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "eval/scratch_dir.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

namespace sorv::eval {
namespace {

using testing::make_case;
using testing::ScratchDir;

// Holds every required key except mock_response, which a caller adds or leaves out on purpose. The
// extra text follows top-level keys, so further top-level keys in it must stand before its first
// table header.
std::string with_body(std::string_view extra) {
  return std::string("name = \"n\"\ndescription = \"d\"\nlanguage = \"rust\"\nprompt = \"p\"\nevaluators = []\n") +
         std::string(extra);
}

TEST(CaseFile, ReadsFieldsAndDefaults) {
  // In TOML a key after a table header belongs to that table, so difficulty and extra come before
  // [output_match]. The keys extra, unknown and more belong to no schema and are ignored, at the
  // top level and inside both records.
  auto full = parse_case_text(with_body(
      "expected_patterns = [\"fn main\"]\nexpected_output = \"42\\n\"\ndifficulty = \"L3\"\n"
      "extra = [1, 2]\n[output_match]\nrun = [\"./a\", \"-x\"]\ntimeout_ms = 100\nnormalize = [\"trim\"]\n"
      "epsilon = 1\nextract_pattern = \"(\\\\d+)\"\nunknown = true\n[mock_response]\ncontent = \"c\"\nmore = 1\n"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->expected_patterns, std::vector<std::string>{"fn main"});
  EXPECT_EQ(full->expected_output, "42\n");
  EXPECT_EQ(full->difficulty, "L3");
  ASSERT_TRUE(full->output_match);
  EXPECT_EQ(full->output_match->run, (std::vector<std::string>{"./a", "-x"}));
  EXPECT_EQ(full->output_match->timeout_ms, 100u);
  EXPECT_EQ(full->output_match->epsilon, 1.0);  // an integer taken as a float
  // Two layers of escapes are undone: the C++ literal puts (\\d+) into the TOML text, and the TOML
  // string turns that into (\d+).
  EXPECT_EQ(full->output_match->extract_pattern, "(\\d+)");
  EXPECT_EQ(full->mock_response.content, "c");

  auto minimal = parse_case_text(with_body("mock_response = { content = \"c\" }\n"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->difficulty, "L1");
  EXPECT_TRUE(minimal->expected_patterns.empty());
  EXPECT_FALSE(minimal->expected_output);
  EXPECT_FALSE(minimal->output_match);

  // Records in array form are read in schema order: ["x"] is run and 7 is timeout_ms. The fields
  // after the last element keep their defaults.
  auto positional = parse_case_text(with_body("mock_response = [\"c\"]\noutput_match = [[\"x\"], 7]\n"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->mock_response.content, "c");
  EXPECT_EQ(positional->output_match->timeout_ms, 7u);
  EXPECT_TRUE(positional->output_match->normalize.empty());
}

TEST(CaseFile, RefusesWithTheRecordPhrases) {
  // Phrases are looked for inside the message, since other text may surround them. The second row
  // lacks several required keys, yet the error names `name`, the first in the schema. In the third
  // row the wrong type of language is reported, not the missing description.
  const struct {
    std::string text;
    std::string_view phrase;
  } cases[] = {
      {with_body(""), "missing field `mock_response`"},
      {"description = \"d\"\n", "missing field `name`"},
      {"name = \"n\"\nlanguage = 1\n", "invalid type: integer `1`, expected a string"},
      {with_body("mock_response = [\"c\"]\noutput_match = { timeout_ms = -5 }\n"), "invalid value: integer `-5`"},
      {with_body("mock_response = []\n"), "invalid length 0, expected struct MockResponse with 1 element"},
      {with_body("mock_response = \"c\"\n"), "expected struct MockResponse"},
      {with_body("mock_response = [\"c\"]\noutput_match = 3\n"), "expected struct OutputMatch"},
      {with_body("mock_response = [\"c\"]\nname = \"twice\"\n"), "duplicate key"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_case_text(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.phrase), std::string::npos) << parsed.error();
  }
  // A one-key record in array form: one element, singular, to the end.
  auto empty = parse_case_text(with_body("mock_response = []\n"));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().ends_with("expected struct MockResponse with 1 element")) << empty.error();
}

TEST(CaseDir, LoadsAndReportsEachFault) {
  ScratchDir scratch;
  const auto good = make_case(scratch, "good");
  auto loaded = load_dir(good);
  ASSERT_TRUE(loaded) << loaded.error();
  // The path is kept as it was passed in.
  EXPECT_EQ(loaded->case_dir, good);
  EXPECT_EQ(loaded->workspace_fixture(), good / "workspace");

  // A regular file and a link to a directory pass the fixture check.
  scratch.write("file_ws/case.toml", testing::kMinimalCase);
  scratch.write("file_ws/workspace", "");
  EXPECT_TRUE(load_dir(scratch.path() / "file_ws"));
  scratch.write("link_ws/case.toml", testing::kMinimalCase);
  std::filesystem::create_directory_symlink(good / "workspace", scratch.path() / "link_ws/workspace");
  EXPECT_TRUE(load_dir(scratch.path() / "link_ws"));

  // The link itself exists but its target does not; the check follows links, so this gives the
  // same message as having no workspace at all.
  scratch.write("broken_ws/case.toml", testing::kMinimalCase);
  std::filesystem::create_symlink(scratch.path() / "nowhere", scratch.path() / "broken_ws/workspace");
  scratch.write("no_ws/case.toml", testing::kMinimalCase);
  // The byte 0xFF occurs nowhere in valid UTF-8, so the load stops before the TOML parser sees the
  // text.
  scratch.write("not_utf8/case.toml", "name = \"\xFF\"\n");
  // A directory called case.toml passes the existence check and fails only in read_whole_file.
  std::filesystem::create_directories(scratch.path() / "dir_case/case.toml");
  std::filesystem::create_directories(scratch.path() / "empty");
  scratch.write("bad_toml/case.toml", "name = \n");
  const std::string root = scratch.path().native();
  // The workspace messages name the case by the name inside its file, fizz, not by its directory.
  const struct {
    std::string dir;
    std::string message;
  } cases[] = {
      {"empty", "missing case.toml in " + root + "/empty"},
      {"no_ws", "case fizz declares no workspace fixture at " + root + "/no_ws/workspace"},
      {"broken_ws", "case fizz declares no workspace fixture at " + root + "/broken_ws/workspace"},
      {"not_utf8", "stream did not contain valid UTF-8"},
      {"dir_case", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = load_dir(scratch.path() / c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error(), c.message);
  }
  auto bad = load_dir(scratch.path() / "bad_toml");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("parse " + root + "/bad_toml/case.toml: ")) << bad.error();
  // "name = " takes seven characters, so the missing value is noticed at column 8.
  EXPECT_NE(bad.error().find("line 1, column 8"), std::string::npos) << bad.error();
}

// A case file the disk fails to give, or one that is not a file to read (a
// FIFO would stall a plain open until a writer came), fails the load.
TEST(CaseDir, UnreadableCaseFiles) {
  ScratchDir scratch;
  const std::string root = scratch.path().native();
  make_case(scratch, "good", testing::kMinimalCase);
  const std::string io = "Input/output error (os error 5)";
  // These are the steps of read_whole_file in turn. The stat before them is left working, so the
  // load gets past its existence check and the error must come from the read itself.
  for (const platform::Op op : {platform::Op::Open, platform::Op::Fstat, platform::Op::Read}) {
    SCOPED_TRACE(static_cast<int>(op));
    // A new environment for each round keeps the fault of one round out of the next.
    platform::FaultEnv env(platform::default_env());
    env.fail_on_path(op, root + "/good/case.toml");
    auto loaded = load_dir(scratch.path() / "good", env);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), io);
  }
  platform::FaultEnv env(platform::default_env());
  // The root still exists for stat, so load_all gets as far as listing it.
  env.fail_on_path(platform::Op::ListDir, root);
  EXPECT_EQ(load_all(scratch.path(), env).error(), io);

  make_case(scratch, "fifo", testing::kMinimalCase);
  const std::string fifo = root + "/fifo/case.toml";
  // The case is made complete first and only its case.toml is exchanged, so nothing else can be
  // the cause of the failure.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [loaded, late] = platform::call_beside_fifo(fifo, [&] { return load_dir(scratch.path() / "fifo"); });
  EXPECT_FALSE(late);
  ASSERT_FALSE(loaded);
  // read_whole_file itself refuses only directories; this text comes from
  // platform::read_open_regular_file.
  EXPECT_EQ(loaded.error(), "record is not a regular file");
}

TEST(CaseDir, LoadAllOrdersByBytesAndSkipsNonCases) {
  ScratchDir scratch;
  // Names inside the files run against the directory order.
  const auto with_name = [](std::string_view n) {
    std::string text(testing::kMinimalCase);
    // The name in the minimal case must stay "fizz": if find fails, replace throws
    // std::out_of_range.
    return text.replace(text.find("fizz"), 4, n);
  };
  make_case(scratch, "cases/b", with_name("1"));
  make_case(scratch, "cases/a", with_name("2"));
  make_case(scratch, "cases/B", with_name("3"));
  make_case(scratch, "cases/case10", with_name("4"));
  make_case(scratch, "elsewhere/linked", with_name("5"));
  std::filesystem::create_directory_symlink(scratch.path() / "elsewhere/linked", scratch.path() / "cases/case2");
  std::filesystem::create_symlink(scratch.path() / "nowhere", scratch.path() / "cases/broken");
  scratch.write("cases/plain_file", "");
  std::filesystem::create_directories(scratch.path() / "cases/no_case_file");

  auto all = load_all(scratch.path() / "cases");
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> names;
  for (const auto& c : *all) names.push_back(c.name);
  // The directories sort as B, a, b, case10, case2: upper case comes before lower case in bytes,
  // and '1' before '2'. Their files hold the names 3, 2, 1, 4 and 5. The broken link, the plain
  // file and the directory without a case file leave no trace.
  EXPECT_EQ(names, (std::vector<std::string>{"3", "2", "1", "4", "5"}));
  EXPECT_EQ(all->back().case_dir, scratch.path() / "cases/case2");  // the link's path, not its target

  // Valid TOML that lacks required keys. As this directory has a case.toml it is not skipped, and
  // its error replaces the list, although B, a and b sort before it and load.
  scratch.write("cases/c/case.toml", "name = \"broken\"\n");
  auto failing = load_all(scratch.path() / "cases");
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().starts_with("parse " + (scratch.path() / "cases/c/case.toml").native()))
      << failing.error();

  // A directory without cases gives an empty list, not an error.
  std::filesystem::create_directories(scratch.path() / "none");
  EXPECT_EQ(load_all(scratch.path() / "none").value().size(), 0u);
  EXPECT_EQ(load_all(scratch.path() / "missing").error(),
            "cases dir does not exist: " + (scratch.path() / "missing").native());
  // A plain file passes the existence check, so the failure comes from listing it.
  EXPECT_EQ(load_all(scratch.path() / "cases/plain_file").error(), "Not a directory (os error 20)");
}

TEST(CaseRecord, IsRustAndDefaultDir) {
  const struct {
    std::string_view language;
    bool rust;
  } cases[] = {{"rust", true}, {"Rust", true}, {"RUST", true}, {"rust ", false}, {"rs", false}, {"", false}};
  // The language is compared whole and untrimmed, so "rust " with a space at the end does not
  // count.
  for (const auto& c : cases) {
    TestCase t;
    t.language = c.language;
    EXPECT_EQ(t.is_rust(), c.rust) << c.language;
  }
  EXPECT_EQ(default_cases_dir().filename(), "cases");
  // An absolute path keeps the default independent of the directory the program is started in.
  EXPECT_TRUE(default_cases_dir().is_absolute());
}

}  // namespace
}  // namespace sorv::eval
