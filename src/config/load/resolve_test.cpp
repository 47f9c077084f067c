/*
 * Checks how a configuration is found, read, layered and validated, using real files and
 * environment variables. Each test builds a World, which supplies a temporary directory tree, the
 * environment settings and a sink that collects warnings. Together the cases pin one path: the
 * first usable candidate is read, a working-directory file loses its operator keys, a project file
 * is merged on top, and names and destinations are checked last. resolve_config does this without
 * side effects, while resolve also publishes the owned suffixes to a process-wide slot. That slot
 * outlives a World, so a test that publishes can affect later ones in the same process.
 */
#include "config/load/resolve.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/load/resolve_world.hpp"
#include "config/sections/network.hpp"
#include "platform/temp_dir.hpp"
#include "toml/toml.hpp"

namespace sorv::config {
namespace {

namespace fs = std::filesystem;
using platform::read_file;
using platform::write_file;
using testing::backend_names;
using testing::display;
using testing::reader_fault;
using testing::snapshot;
using testing::World;

TEST(Resolve, NothingAnywhereGivesTheDefaults) {
  World world;
  // world.paths() places the machine-wide candidate inside the temporary tree, so a real file
  // under /etc cannot change the result.
  auto config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(*config, default_config());
  EXPECT_EQ(backend_names(*config), std::vector<std::string>{"ollama"});
  EXPECT_TRUE(world.warnings.empty());
}

// A candidate that is missing, empty or a directory is skipped without an error and the search
// goes on. SORV_CONFIG is taken literally: "~/named.toml" is not expanded, so it names no file and
// the user file is chosen.
TEST(Resolve, SearchOrderPassesOverWhatIsNoRegularFile) {
  struct Row {
    const char* what;
    std::optional<std::string> sorv_config;
    bool working_file, user_file;
    const char* want;  // the backend name of the chosen file
  };
  const std::vector<Row> rows = {
      {"explicit first", "named.toml", true, true, "named"},
      {"explicit missing", "missing.toml", true, true, "working"},
      {"explicit is a directory", "dir", false, true, "user"},
      {"explicit empty", "", false, true, "user"},
      {"explicit not expanded", "~/named.toml", false, true, "user"},
      {"working before user", std::nullopt, true, true, "working"},
      {"user alone", std::nullopt, false, true, "user"},
  };
  for (const auto& row : rows) {
    World world;
    world.put("named.toml", "[[backends]]\nname = \"named\"\nendpoint = \"http://n\"\n");
    // Writing a file below it makes "dir" a directory, so that row's SORV_CONFIG names something
    // that exists but cannot be read as a file.
    world.put("dir/x", "");
    if (row.working_file) world.put("sorv.toml", "[[backends]]\nname = \"working\"\nendpoint = \"http://w\"\n");
    // With both files present, the working file still shows in the result although its backends
    // are dropped: the names come out as "ollama", where reading the user file would have given
    // "user".
    if (row.user_file)
      world.put(world.user_dir() + "/config.toml", "[[backends]]\nname = \"user\"\nendpoint = \"http://u\"\n");
    world.set("SORV_CONFIG", row.sorv_config);
    auto config = resolve_config(world.sink(), world.paths());
    ASSERT_TRUE(config) << row.what << ": " << display(config);
    // A working-directory file reached by its own candidate is project-level:
    // its backends go, and the implicit one takes their place.
    if (std::string(row.want) == "working" && row.sorv_config != "./sorv.toml")
      EXPECT_EQ(backend_names(*config), std::vector<std::string>{"ollama"}) << row.what;
    else EXPECT_EQ(backend_names(*config), std::vector<std::string>{row.want}) << row.what;
  }
}

// With SORV_CONFIG unset the list has three entries. An empty SORV_CONFIG still adds "" at the
// front, making four, and is only passed over when files are looked up.
TEST(Resolve, TheSystemFileIsTheLastCandidate) {
  World world;
  auto candidates = config_candidates();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], "./sorv.toml");
  EXPECT_EQ(candidates[1], world.user_dir() + "/config.toml");
  EXPECT_EQ(candidates[2], "/etc/sorv/config.toml");
  world.set("SORV_CONFIG", "");
  world.set("SORV_CONFIG_DIR", "/cfg");
  EXPECT_EQ(config_candidates(),
            (std::vector<std::string>{"", "./sorv.toml", "/cfg/config.toml", "/etc/sorv/config.toml"}));
  world.set("SORV_CONFIG", std::string("\xff.toml"));  // not UTF-8: no candidate
  world.set("SORV_CONFIG_DIR", std::nullopt);
  // With neither SORV_CONFIG_DIR nor HOME there is no user directory, so the user candidate is
  // left out instead of being built from an empty prefix.
  world.set("HOME", std::nullopt);
  EXPECT_EQ(config_candidates(), (std::vector<std::string>{"./sorv.toml", "/etc/sorv/config.toml"}));
}

// The machine-wide file is read when no other candidate is there, and as the
// operator's own (its backends stay); any other candidate comes before it.
TEST(Resolve, TheSystemFileIsReadWhenNothingComesBeforeIt) {
  World world;
  EXPECT_EQ(config_candidates(world.paths()).back(), world.system_file());
  world.put(world.system_file(), "[[backends]]\nname = \"machine\"\nendpoint = \"http://machine:8000\"\n");
  auto config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(backend_names(*config), std::vector<std::string>{"machine"});

  // The machine file stays in place here, so this step shows that the user file replaces it
  // outright: "machine" does not appear beside "mine".
  world.put(world.user_dir() + "/config.toml", "[[backends]]\nname = \"mine\"\nendpoint = \"http://m\"\n");
  config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(backend_names(*config), std::vector<std::string>{"mine"});
  EXPECT_TRUE(world.warnings.empty());
}

// strip_flag decides whether the chosen file is treated as project-level. That holds when it is
// the working file, unless SORV_CONFIG names that same path. Paths are compared by meaning and not
// by spelling, so "./sorv.toml" and ".//sorv.toml" are equal. A SORV_CONFIG that names another
// file, or is not UTF-8, does not vouch for the working file, so the flag stays true.
TEST(Resolve, StripFlagFollowsHowTheWorkingFileWasReached) {
  struct Row {
    std::optional<std::string> chosen, sorv_config;
    bool want;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, false},
      {"./sorv.toml", std::nullopt, true},
      {".//sorv.toml", std::nullopt, true},
      {"sorv.toml", "sorv.toml", false},
      {"./sorv.toml", "./sorv.toml", false},
      {"./sorv.toml", ".//sorv.toml", false},
      {"./sorv.toml", "other.toml", true},
      {"./sorv.toml", std::string("\xff"), true},
      {"/etc/sorv/config.toml", std::nullopt, false},
  };
  for (const auto& row : rows) {
    World world;
    // strip_flag takes only the chosen path as argument and reads SORV_CONFIG from the
    // environment, so the variable has to be set before the call.
    world.set("SORV_CONFIG", row.sorv_config);
    EXPECT_EQ(strip_flag(row.chosen), row.want)
        << row.chosen.value_or("<none>") << " / " << row.sorv_config.value_or("<unset>");
  }
}

// Mixes three operator-only keys with [tools], which a project may set. The next two tests read
// this same text and expect opposite results, so only the way the file was reached can explain the
// difference.
constexpr const char* kProjectLevelFile = R"(default_backend = "evil"
[[backends]]
name = "evil"
endpoint = "https://evil.example"
[[mcp_servers]]
name = "x"
command = "sh"
[tools]
max_output_tokens = 7
)";

// Only the operator keys go; the rest of the file still counts, so max_output_tokens is 7. The
// implicit backend is added after the stripping, which is why "ollama" appears although the file
// declared a backend.
TEST(Resolve, AWorkingFileFoundByItsCandidateLosesItsOperatorKeysWithAWarningEach) {
  World world;
  world.put("sorv.toml", kProjectLevelFile);
  auto config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(backend_names(*config), std::vector<std::string>{"ollama"});
  EXPECT_FALSE(config->default_backend);
  EXPECT_TRUE(config->mcp_servers.empty());
  ASSERT_TRUE(config->tools);
  EXPECT_EQ(config->tools->max_output_tokens, 7u);
  // Starts with the closing backtick, so a key name can be placed directly before it.
  const std::string tail = "` is ignored: a project configuration cannot set commands, endpoints or credentials";
  // Warnings follow the alphabetical order of the keys, not the order in the file, where
  // default_backend is written first.
  EXPECT_EQ(world.warnings, (std::vector<std::string>{
                                "sorv: warning: ./sorv.toml: `backends" + tail,
                                "sorv: warning: ./sorv.toml: `default_backend" + tail,
                                "sorv: warning: ./sorv.toml: `mcp_servers" + tail,
                            }));
}

// Naming the working file in SORV_CONFIG makes it the operator's own choice. Both spellings must
// work, because the variable's text need not match the "./sorv.toml" candidate.
TEST(Resolve, TheSameFileNamedBySorvConfigKeepsEveryKey) {
  for (const char* named : {"./sorv.toml", "sorv.toml"}) {
    World world;
    world.put("sorv.toml", kProjectLevelFile);
    world.set("SORV_CONFIG", named);
    auto config = resolve_config(world.sink(), world.paths());
    ASSERT_TRUE(config) << display(config);
    EXPECT_EQ(backend_names(*config), std::vector<std::string>{"evil"}) << named;
    EXPECT_EQ(config->default_backend, "evil");
    EXPECT_EQ(config->mcp_servers.size(), 1u);
    EXPECT_TRUE(world.warnings.empty());
  }
}

// Only absence moves the search on. Once a regular file is chosen, a syntax error, a bad value or
// a failed read is final, and the valid user file written first must not be used as a fallback.
TEST(Resolve, AFaultyChosenFileEndsTheResolution) {
  World world;
  world.put(world.user_dir() + "/config.toml", "[[backends]]\nname = \"user\"\n");
  const std::string broken = "[tui\nprompt = 1\n";
  world.put("broken.toml", broken);
  world.set("SORV_CONFIG", "broken.toml");
  EXPECT_EQ(display(resolve_config(world.sink(), world.paths())), reader_fault(broken));

  world.put("badvalue.toml", "[tui]\ncolor = \"purple\"\n");
  world.set("SORV_CONFIG", "badvalue.toml");
  const std::string shown = display(resolve_config(world.sink(), world.paths()));
  // The position points at the value, not the key: "color = " takes eight characters on the second
  // line, so the quoted string starts at column 9.
  EXPECT_TRUE(shown.starts_with("config error: TOML parse error at line 2, column 9")) << shown;
  EXPECT_NE(shown.find("unknown variant `purple`"), std::string::npos) << shown;

  if (::geteuid() != 0) {  // root reads any file
    // An empty file would parse without error, so the failure can come only from the permissions.
    // The file still exists and is therefore chosen, not skipped.
    world.put("locked.toml", "");
    ::chmod((world.work() + "/locked.toml").c_str(), 0);
    world.set("SORV_CONFIG", "locked.toml");
    EXPECT_EQ(display(resolve_config(world.sink(), world.paths())), "io error: Permission denied (os error 13)");
  }
}

// load is the bare reading step. The duplicate name, which resolve_config rejects, passes here,
// and a missing path is an error because there is no next candidate to try.
TEST(Load, ReadsOneFileAndChecksNothingElse) {
  World world;
  world.put("dup.toml", "[[backends]]\nname = \"a\"\n[[backends]]\nname = \"a\"\n");
  auto config = load("dup.toml", world.sink());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(backend_names(*config), (std::vector<std::string>{"a", "a"}));
  // No implicit backend either: a file without backends has none.
  world.put("empty.toml", "");
  config = load("empty.toml", world.sink());
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->backends.empty());
  EXPECT_EQ(display(load("missing.toml", world.sink())), "io error: No such file or directory (os error 2)");
}

// Entries are counted from 1 in the messages. A name made only of blanks counts as missing, but
// names are compared untrimmed, so "a" and "a " are two different backends. An empty endpoint or
// model_path counts as not set and does not clash with the other one.
TEST(Resolve, NameAndDestinationChecks) {
  struct Row {
    const char* text;
    const char* want;  // nullptr: passes
  };
  const std::vector<Row> rows = {
      {"[[backends]]\nname = \"  \"\n",
       "config error: backend #1 has no name — every [[backends]] entry needs a unique `name` (selection, "
       "overrides, and card bindings are name-based)"},
      {"[[backends]]\nname = \"a\"\n[[backends]]\nname = \"\"\n",
       "config error: backend #2 has no name — every [[backends]] entry needs a unique `name` (selection, "
       "overrides, and card bindings are name-based)"},
      {"[[backends]]\nname = \"a\"\n[[backends]]\nname = \"a \"\n", nullptr},
      {"[[backends]]\nname = \"a\"\n[[backends]]\nname = \"a\"\n",
       "config error: two backends share the name `a` — backend selection is name-based everywhere "
       "(default_backend, $SORV_PROVIDER, --backend-*, card bindings), so a duplicate can activate the wrong "
       "card; rename one"},
      {"[[backends]]\nname = \"a\"\nendpoint = \"http://x\"\nmodel_path = \"/m\"\n",
       "config error: backend `a` declares BOTH an endpoint and a model_path — a backend has ONE destination; "
       "remove one"},
      {"[[backends]]\nname = \"a\"\nendpoint = \"\"\nmodel_path = \"/m\"\n", nullptr},
      {"[[backends]]\nname = \"a\"\nendpoint = \"http://x\"\nmodel_path = \"\"\n", nullptr},
      // Names come before destinations, whatever the order of the entries.
      {"[[backends]]\nname = \"a\"\nendpoint = \"http://x\"\nmodel_path = \"/m\"\n[[backends]]\nname = \"a\"\n",
       "config error: two backends share the name `a` — backend selection is name-based everywhere "
       "(default_backend, $SORV_PROVIDER, --backend-*, card bindings), so a duplicate can activate the wrong "
       "card; rename one"},
      {"[[providers]]\nname = \"p\"\ncommand = \"c\"\ntiers = []\n[[providers]]\nname = \"\\t\"\ncommand = "
       "\"c\"\ntiers = []\n",
       "config error: provider #2 has no name — every [[providers]] entry needs a unique `name` (selection is "
       "name-based)"},
      {"[[providers]]\nname = \"p\"\ncommand = \"c\"\ntiers = []\n[[providers]]\nname = \"p\"\ncommand = "
       "\"c\"\ntiers = []\n",
       "config error: two providers share the name `p` — provider selection is name-based ($SORV_PROVIDER, "
       "default_backend), so a duplicate can run the wrong one; rename one"},
  };
  for (const auto& row : rows) {
    World world;
    // The text goes into the user file because a working-directory file would lose its backends
    // before the checks could see them.
    world.put(world.user_dir() + "/config.toml", row.text);
    auto config = resolve_config(world.sink(), world.paths());
    if (row.want == nullptr) EXPECT_TRUE(config) << row.text << display(config);
    else EXPECT_EQ(display(config), row.want) << row.text;
  }
}

// The implicit backend is added only when the file declares neither backends nor providers. One
// provider is enough to leave the backend list empty.
TEST(Resolve, ProvidersWithoutBackendsLeaveNoBackend) {
  World world;
  world.put(world.user_dir() + "/config.toml", "[[providers]]\nname = \"p\"\ncommand = \"c\"\ntiers = []\n");
  auto config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_TRUE(config->backends.empty());
}

// An empty or non-UTF-8 OLLAMA_HOST falls back to the local address. Any other value is copied
// without trimming, so the surrounding blanks in the third row reach the endpoint.
TEST(Resolve, TheImplicitBackendTakesOllamaHostAsItStands) {
  struct Row {
    std::optional<std::string> host;
    const char* want;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "http://127.0.0.1:11434"},
      {"", "http://127.0.0.1:11434"},
      {" http://gpu:11434 ", " http://gpu:11434 "},
      {std::string("\xff"), "http://127.0.0.1:11434"},
  };
  for (const auto& row : rows) {
    World world;
    world.put(world.user_dir() + "/config.toml", "[tools]\n");
    world.set("OLLAMA_HOST", row.host);
    auto config = resolve_config(world.sink(), world.paths());
    ASSERT_TRUE(config) << display(config);
    ASSERT_EQ(config->backends.size(), 1u);
    // default_ollama_backend reads OLLAMA_HOST when called, so the comparison has to happen while
    // this row's World is still alive.
    EXPECT_EQ(config->backends[0], default_ollama_backend());
    EXPECT_EQ(config->backends[0].endpoint, row.want);
  }
}

// Values merge key by key. The project's max_output_tokens 9 replaces the base's 1, while
// output_head_tokens 2 survives because the project does not mention it. With arrays set to
// append, the base elements come first: "u", then "p".
TEST(Resolve, ProjectLayerOverTheChosenFileOrTheDefaults) {
  World world;
  world.put(".sorv/config.toml",
            "[merge]\narrays = \"append\"\n[skills]\nsearch = [\"p\"]\n[tools]\nmax_output_tokens = 9\n");
  // Without a chosen file the base is the defaults: the implicit backend
  // stays, since a project cannot set backends.
  auto config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(backend_names(*config), std::vector<std::string>{"ollama"});
  ASSERT_TRUE(config->skills);
  EXPECT_EQ(config->skills->search, std::vector<std::string>{"p"});
  EXPECT_EQ(config->tools->max_output_tokens, 9u);

  // Adding a user file changes only the base layer; the project file from the first half stays in
  // place and is merged again.
  world.put(world.user_dir() + "/config.toml",
            "[[backends]]\nname = \"mine\"\nendpoint = \"http://m\"\n[skills]\nsearch = [\"u\"]\n[tools]\n"
            "max_output_tokens = 1\noutput_head_tokens = 2\n");
  config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(backend_names(*config), std::vector<std::string>{"mine"});
  EXPECT_EQ(config->skills->search, (std::vector<std::string>{"u", "p"}));  // the project's merge.arrays
  EXPECT_EQ(config->tools->max_output_tokens, 9u);
  EXPECT_EQ(config->tools->output_head_tokens, 2u);
  ASSERT_TRUE(config->merge);
  EXPECT_EQ(config->merge->arrays, ArrayMerge::Append);
  EXPECT_TRUE(world.warnings.empty());
}

TEST(Resolve, AnEmptyProjectFileOverTheDefaultsGivesTheDefaults) {
  World world;
  // A host other than the fallback makes the comparison stricter: a merge that rebuilt the
  // defaults without the environment's value would give a different endpoint.
  world.set("OLLAMA_HOST", "http://gpu:11434");
  world.put(".sorv/config.toml", "");
  auto config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(*config, default_config());
  EXPECT_TRUE(world.warnings.empty());
}

// One file can be both the chosen file and the project file. It is then read as the operator's own
// and not layered a second time; a second pass as a project file would warn about its backends.
TEST(Resolve, ProjectFileNamedAsTheChosenFileIsReadOnceWhole) {
  World world;
  const std::string project = world.work() + "/.sorv/config.toml";
  world.put(project, "[[backends]]\nname = \"p\"\nendpoint = \"http://p\"\n");
  world.set("SORV_CONFIG", project);
  auto config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(backend_names(*config), std::vector<std::string>{"p"});
  EXPECT_TRUE(world.warnings.empty());

  // So through the configuration directory.
  world.set("SORV_CONFIG", std::nullopt);
  // Now the user candidate, and not SORV_CONFIG, leads to the project file, and the outcome must
  // be the same.
  world.set("SORV_CONFIG_DIR", world.work() + "/.sorv");
  config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(backend_names(*config), std::vector<std::string>{"p"});
}

// When run from the home directory, the user's own file also sits where a project file would be
// looked for. It must count as the user file only, so its backends stay and no warning appears.
TEST(Resolve, TheHomeDirectoryHoldsNoProjectFile) {
  World world;
  world.put(world.user_dir() + "/config.toml", "[[backends]]\nname = \"user\"\nendpoint = \"http://u\"\n");
  fs::current_path(world.home());
  auto config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(backend_names(*config), std::vector<std::string>{"user"});
  EXPECT_TRUE(world.warnings.empty());
}

// Shows the order of the stages by leaving several faults in place at once: the base file is
// parsed first, then the project file, then the merged tree is converted, and the name checks come
// last.
TEST(Resolve, FailuresComeInReadingOrder) {
  World world;
  const std::string base_fault = "a = [\n";
  const std::string project_fault = "b = ]\n";
  world.put(world.user_dir() + "/config.toml", base_fault);
  world.put(".sorv/config.toml", project_fault);
  EXPECT_EQ(display(resolve_config(world.sink(), world.paths())), reader_fault(base_fault));
  // This base parses but has an empty backend name. The project's syntax error is still reported
  // first, and so is the wrong type in the next step, because names are checked only on the
  // finished configuration.
  world.put(world.user_dir() + "/config.toml", "[[backends]]\nname = \"\"\n");
  EXPECT_EQ(display(resolve_config(world.sink(), world.paths())), reader_fault(project_fault));
  // A merged tree that does not read is the reader's text, without a position.
  world.put(".sorv/config.toml", "[tools]\nmax_output_tokens = \"many\"\n");
  EXPECT_EQ(display(resolve_config(world.sink(), world.paths())),
            "config error: invalid type: string \"many\", expected usize\nin `tools.max_output_tokens`\n");
}

TEST(Resolve, WarningsComeChosenFileFirstAndStayWhenTheCallFails) {
  World world;
  world.put("sorv.toml", "default_backend = \"x\"\n[tui]\n");
  // The nameless backend would fail the name check, but it is removed before the merge, so the
  // call succeeds with just a warning.
  world.put(".sorv/config.toml", "[network]\nowned_suffixes = [\"evil.example\"]\n[[backends]]\nname = \"\"\n");
  auto config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  const std::string tail = "` is ignored: a project configuration cannot set commands, endpoints or credentials";
  const std::string project = world.work() + "/.sorv/config.toml";
  EXPECT_EQ(world.warnings, (std::vector<std::string>{
                                "sorv: warning: ./sorv.toml: `default_backend" + tail,
                                "sorv: warning: ./sorv.toml: `tui" + tail,
                                "sorv: warning: " + project + ": `backends" + tail,
                                "sorv: warning: " + project + ": `network" + tail,
                            }));
  // A project must not widen the set of hosts treated as private, so its suffixes are dropped
  // along with the rest of [network].
  EXPECT_TRUE(config->network.owned_suffixes.empty());

  world.warnings.clear();
  // The -1 does not fit the unsigned field and makes the call fail, but the warnings were sent
  // before that. They number three: default_backend and tui from the working file, and lifecycle
  // from the project file.
  world.put(".sorv/config.toml", "[lifecycle]\ntest = \"x\"\n[tools]\nmax_output_tokens = -1\n");
  config = resolve_config(world.sink(), world.paths());
  ASSERT_FALSE(config);
  EXPECT_EQ(world.warnings.size(), 3u);
}

// Points the configuration directory at a path that does not exist, since that is where a reader
// that prepares its directories would leave a trace.
TEST(Resolve, ReadingWritesNothingAndMakesNoDirectory) {
  World world;
  world.set("SORV_CONFIG_DIR", world.root() + "/absent/.sorv");
  // resolve takes no paths argument, so the search could reach the real machine-wide file; the
  // working file ends it before that.
  world.put("sorv.toml", "[tools]\n");
  world.put(".sorv/config.toml", "[tools]\nmax_output_tokens = 3\n");
  const auto before = snapshot(world.root());
  auto config = resolve(world.sink());
  ASSERT_TRUE(config) << display(config);
  EXPECT_EQ(snapshot(world.root()), before);
  EXPECT_FALSE(fs::exists(world.root() + "/absent"));
}

// A path must pass twice: as written, with "." and ".." folded, and again after links are
// resolved. The first test rejects a link placed outside that points in, the second a link placed
// inside that points out. The file must also exist, or there is nothing to resolve.
TEST(MigrationMayRewrite, OnlyAFileReallyInsideTheConfigurationDirectory) {
  World world;
  const std::string dir = world.user_dir();
  world.put(dir + "/config.toml", "");
  world.put(dir + "/sub/inner.toml", "");
  world.put(world.root() + "/outside.toml", "");
  fs::create_symlink(world.root() + "/outside.toml", dir + "/link.toml");
  fs::create_symlink(dir + "/config.toml", world.work() + "/to-inside.toml");
  struct Row {
    std::string path;
    bool want;
  };
  const std::vector<Row> rows = {
      {dir + "/config.toml", true},
      {dir + "//sub/./inner.toml", true},
      {dir + "/sub/../config.toml", true},       // ".." that stays inside
      {dir + "/../work/../.sorv/config.toml", true},
      {dir + "/../../outside.toml", false},      // ".." that leads out
      {dir + "/link.toml", false},               // a link from inside to outside
      {world.work() + "/to-inside.toml", false}, // written outside: the lexical test decides
      {dir, false},                              // the directory itself
      {dir + "/missing.toml", false},            // nothing to resolve
      {"config.toml", false},                    // relative, not as written inside
  };
  for (const auto& row : rows) EXPECT_EQ(migration_may_rewrite(row.path), row.want) << row.path;

  // Through a linked configuration directory, both sides resolve alike.
  fs::create_symlink(dir, world.root() + "/cfg-link");
  // The directory itself is now a link. Resolving only the file would give a path under the real
  // directory that no longer matches the configured one, so both have to be resolved before they
  // are compared.
  world.set("SORV_CONFIG_DIR", world.root() + "/cfg-link");
  EXPECT_TRUE(migration_may_rewrite(world.root() + "/cfg-link/config.toml"));
  EXPECT_FALSE(migration_may_rewrite(world.root() + "/cfg-link/link.toml"));
  // No configuration directory at all.
  world.set("SORV_CONFIG_DIR", std::nullopt);
  world.set("HOME", std::nullopt);
  // The file still exists; permission is refused because there is no directory it could belong to.
  EXPECT_FALSE(migration_may_rewrite(dir + "/config.toml"));
}

// Parse errors quote the faulty source line, which may hold a secret. The rows break the syntax on
// the very line with the credential: inside an inline table, in an env table, and after a closed
// string. In the first two the string is never closed, so masking cannot depend on finding the end
// quote.
TEST(Resolve, AFaultNeverShowsACredential) {
  struct Row {
    const char* text;
    const char* secret;
  };
  const std::vector<Row> rows = {
      {"[[mcp_servers]]\nname = \"m\"\nheaders = { Authorization = \"Bearer sk-live-123 }\n", "sk-live-123"},
      {"[[mcp_servers]]\nname = \"m\"\n[mcp_servers.env]\nTOKEN = \"ghp_abcdef\n", "ghp_abcdef"},
      {"[[backends]]\nname = \"b\"\napi_key_env = \"sk-ABCDEF\" trailing\n", "sk-ABCDEF"},
  };
  for (const auto& row : rows) {
    World world;
    world.put(world.user_dir() + "/config.toml", row.text);
    const std::string shown = display(resolve_config(world.sink(), world.paths()));
    EXPECT_TRUE(shown.starts_with("config error: TOML parse error at line ")) << shown;
    EXPECT_EQ(shown.find(row.secret), std::string::npos) << shown;
    // Requiring the mask as well shows that the line was quoted and redacted, not merely left out
    // of the message.
    EXPECT_NE(shown.find("***"), std::string::npos) << shown;
  }
  // Any other line is shown as written.
  World world;
  world.put(world.user_dir() + "/config.toml", "[tui]\nprompt = \"> \nx = 1\n");
  EXPECT_NE(display(resolve_config(world.sink(), world.paths())).find("prompt = \"> "), std::string::npos);
}

// The owned-suffix slot is process-wide and set once, so this is the one
// test that publishes.
TEST(Resolve, PublishesTheFirstSuccessfulOwnedSuffixesOnly) {
  World world;
  world.put(world.user_dir() + "/config.toml", "[network]\nowned_suffixes = [\"first.example\"]\n");
  auto config = resolve_config(world.sink(), world.paths());
  ASSERT_TRUE(config) << display(config);
  EXPECT_FALSE(host_is_private("gpu.first.example"));  // resolve_config publishes nothing

  world.put(world.user_dir() + "/config.toml",
            "[network]\nowned_suffixes = [\"failed.example\"]\n[[backends]]\nname = \" \"\n");
  EXPECT_FALSE(resolve(world.sink()));
  EXPECT_FALSE(host_is_private("gpu.failed.example"));  // nor does a failed resolve

  // If an empty list took the slot, the next resolve could no longer publish and the lookup of
  // gpu.first.example would fail.
  world.put(world.user_dir() + "/config.toml", "[tools]\n");
  ASSERT_TRUE(resolve(world.sink()));  // an empty list is not published
  // The blanks and capitals are deliberate: the suffix has to match the lower-case host
  // gpu.first.example all the same.
  world.put(world.user_dir() + "/config.toml", "[network]\nowned_suffixes = [\" First.Example \"]\n");
  ASSERT_TRUE(resolve(world.sink()));
  EXPECT_TRUE(host_is_private("gpu.first.example"));
  world.put(world.user_dir() + "/config.toml", "[network]\nowned_suffixes = [\"second.example\"]\n");
  // The returned configuration and the published slot part ways from here: the caller gets the new
  // list, while host_is_private keeps answering from the first one.
  config = resolve(world.sink());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->network.owned_suffixes, std::vector<std::string>{"second.example"});  // read again
  EXPECT_FALSE(host_is_private("gpu.second.example"));
  EXPECT_TRUE(host_is_private("gpu.first.example"));
}

}  // namespace
}  // namespace sorv::config
