/*
 * Runs the drop-in loaders on real files in a temporary tree and compares both the resulting
 * configuration and what was reported. A test writes files with put, calls a loader, then checks
 * the events caught by the process-wide log sink and the project warnings caught by a sink of its
 * own. Because warn_once remembers texts for the whole process, the backend tests rely on each
 * message holding a path of that test's own tree. Many expected error texts come from running the
 * same reader on the same input, so those checks pin the wrapping and order of messages more than
 * the parser's wording.
 */
#include "config/load/dropins.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_dir.hpp"

namespace sorv::config {
namespace {

namespace fs = std::filesystem;
using platform::TempDir;
using platform::write_file;

// Owns its strings, so an event can be compared after the call that emitted it has returned.
// Fields keep their order: `path` must come before `error`.
struct Seen {
  std::string target, level, message;
  std::vector<std::pair<std::string, std::string>> fields;

  friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; without it a
// Seen would be printed as raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.level << ' ' << s.target << ": " << s.message;
  for (const auto& [k, v] : s.fields) *os << " | " << k << '=' << v;
}

// A fresh tree per test, the config library's events and the project
// warnings collected.
class Dropins : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink([this](const base::LogRecord& e) {
      // warn_once emits after releasing its own lock, so the append takes one here.
      std::lock_guard lock(mutex_);
      events_.push_back(Seen{std::string(e.target), std::string(e.level), e.message, e.fields});
    });
  }
  // The sink holds `this`; left in place, it would point at a destroyed fixture when the next
  // event comes.
  void TearDown() override { set_log_sink({}); }

  // Writes `text` at `relative` under the tree, making its directories.
  std::string put(const std::string& relative, const std::string& text) {
    const std::string path = tmp_ / relative;
    // Succeeds when the directory is already there, so one directory can take several files.
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, text);
    // The full path, in the form the expected messages need.
    return path;
  }
  std::string dir(const std::string& relative) const { return tmp_ / relative; }

  // Takes and empties the list, so a second call in one test shows only what came later.
  std::vector<Seen> events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // Appends to warnings_, which is not cleared within a test, so warnings from several loaders
  // pile up in the order of the calls.
  WarningSink collect() {
    return [this](ConfigWarning w) { warnings_.push_back(std::move(w)); };
  }

  TempDir tmp_;
  std::vector<ConfigWarning> warnings_;

 private:
  std::mutex mutex_;
  std::vector<Seen> events_;
};

// Has no fields: backend warnings carry the path and the error inside the text, unlike the events
// of the other loaders.
Seen backend_warning(const std::string& text) { return Seen{"sorv_core::config::backend", "WARN", text, {}}; }

// Spelt out instead of calling project_dropin_refusal, so a change to that wording makes a test
// fail.
ConfigWarning refused(const std::string& path) {
  return ConfigWarning{
      "sorv: warning: " + path + ": ignored: a project configuration cannot set commands, endpoints or credentials", "",
      0};
}

// Everything else stays at its default, so comparing a merged backend with this also shows that no
// other field was set.
BackendConfig http_backend(std::string name, std::string endpoint) {
  BackendConfig b;
  b.name = std::move(name);
  b.endpoint = std::move(endpoint);
  return b;
}

// --- listing -----------------------------------------------------------------------------

TEST_F(Dropins, ListingKeepsTomlNamesInByteOrder) {
  // Four names must drop out: "notes.TOML" for its case, "x.toml.bak" and "plain" for the missing
  // suffix, ".toml" for its empty stem. "x..toml" stays, with the stem "x.".
  for (const char* name : {"B.toml", "a.toml", "a-b.toml", "a_b.toml", "node-10.toml", "node-2.toml", "notes.TOML",
                           "x.toml.bak", ".toml", ".hidden.toml", "x..toml", "plain"}) {
    put(std::string("d/") + name, "");
  }
  fs::create_directories(dir("d/extra"));
  // A directory with the suffix is listed all the same, because the type is not checked; opening
  // it is the loader's concern.
  fs::create_directories(dir("d/y.toml"));
  put("d/extra/inner.toml", "");
  std::vector<std::string> names;
  for (const fs::path& p : list_dropin_files(dir("d"))) {
    EXPECT_EQ(p.parent_path(), fs::path(dir("d")));
    names.push_back(p.filename());
  }
  // Follows the byte values: '.' (0x2E), 'B' (0x42), 'a' (0x61). After "a" come '-' (0x2D), '.'
  // and '_' (0x5F), and "node-10" precedes "node-2" because '1' is less than '2'.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.toml", "B.toml", "a-b.toml", "a.toml", "a_b.toml", "node-10.toml",
                                             "node-2.toml", "x..toml", "y.toml"}));
  EXPECT_TRUE(list_dropin_files(dir("missing")).empty());
  // A regular file where a directory is expected makes the iterator fail, which gives an empty
  // list and no exception.
  EXPECT_TRUE(list_dropin_files(dir("d/plain")).empty());
}

// --- bundles, loadouts, crews ------------------------------------------------------------------

TEST_F(Dropins, EntriesReplaceWholeAndNameByStem) {
  Config config;
  // Three fields are set beforehand to tell replacement from merging: fast.toml sets only `role`,
  // so all three must be gone afterwards.
  config.loadouts["fast"] = Loadout{"p", "m", "k", std::nullopt, std::nullopt, std::nullopt};
  put("user/loadouts/fast.toml", "role = \"r\"\n");
  // An empty file is a valid loadout with every field at its default; for a crew the same text is
  // malformed.
  put("user/loadouts/empty.toml", "");
  put("user/bundles/team-a.toml", "about = \"user\"\n");
  put("project/bundles/team-a.toml", "about = \"project\"\napplies_to = [\"x\"]\n");
  put("project/loadouts/extra.toml", "model = \"q\"\n");
  put("user/crews/review.toml", "planner = \"fast\"\n");

  load_bundle_dropins(config, dir("user/bundles"), DropinLayer::User, {});
  // Loaded after the user's directory, so the project's team-a must win. The project root works
  // out as the directory two levels up, here the temporary tree itself.
  load_bundle_dropins(config, dir("project/bundles"), DropinLayer::Project, collect());
  load_loadout_dropins(config, dir("user/loadouts"), DropinLayer::User, {});
  load_loadout_dropins(config, dir("project/loadouts"), DropinLayer::Project, collect());
  load_crew_dropins(config, dir("user/crews"), DropinLayer::User, {});

  EXPECT_EQ(config.loadouts.at("fast"), (Loadout{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "r", {}}));
  EXPECT_EQ(config.loadouts.at("empty"), Loadout{});
  EXPECT_EQ(config.loadouts.at("extra").model, "q");
  EXPECT_EQ(config.bundles.at("team-a"), (BundleConfig{"project", {"x"}, std::nullopt, {}}));
  EXPECT_EQ(config.crews.at("review").planner, "fast");
  // Reading bundles and loadouts from the project layer is allowed, so it gives no warning.
  EXPECT_TRUE(warnings_.empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(Dropins, MalformedFilesAreWarnEventsAndSkipped) {
  Config config;
  // Configured beforehand to show that the malformed review.toml does not remove or change it.
  config.crews["review"] = Crew{"user-planner", {}, {}, {}, {}, {}, {}};
  const std::string bad_bundle = put("user/bundles/x.toml", "about = \"a\"\nabout2 = \n");
  const std::string bad_crew = put("user/crews/review.toml", "navigator = \"n\"\n");
  const std::string empty_crew = put("user/crews/a.toml", "");
  const std::string bad_loadout = put("user/loadouts/l.toml", "settings = { num_ctx = -1 }\n");
  const std::string bad_node = put("user/dgx/n.toml", "name = 5\n");
  put("user/crews/binary.toml", std::string("planner = \"\xff\"\n"));  // not UTF-8: silent
  put("user/crews/other.toml", "planner = \"p\"\n");

  load_bundle_dropins(config, dir("user/bundles"), DropinLayer::User, {});
  load_crew_dropins(config, dir("user/crews"), DropinLayer::User, {});
  load_loadout_dropins(config, dir("user/loadouts"), DropinLayer::User, {});
  load_dgx_dropins(config, dir("user/dgx"), DropinLayer::User, {});

  // Gives the expected wording by running the reader itself. The text must be one that fails,
  // since error() is taken without a check.
  auto error_of = [](const std::string& text, auto read) { return read(text).error().display(); };
  // Ordered by the loader calls, and within the crews by file name, so a.toml comes before
  // review.toml. binary.toml gives no event at all.
  const std::vector<Seen> want = {
      {"sorv_core::config::profile",
       "WARN",
       "skipping malformed bundle file",
       {{"path", bad_bundle}, {"error", error_of("about = \"a\"\nabout2 = \n", parse_dropin<Struct<BundleConfig>>)}}},
      {"sorv_core::config::crew",
       "WARN",
       "skipping malformed crew file",
       {{"path", empty_crew}, {"error", error_of("", parse_dropin<Struct<Crew>>)}}},
      {"sorv_core::config::crew",
       "WARN",
       "skipping malformed crew file",
       {{"path", bad_crew}, {"error", error_of("navigator = \"n\"\n", parse_dropin<Struct<Crew>>)}}},
      {"sorv_core::config::loadout",
       "WARN",
       "skipping malformed loadout file",
       {{"path", bad_loadout}, {"error", error_of("settings = { num_ctx = -1 }\n", parse_dropin<Struct<Loadout>>)}}},
      {"sorv_core::config",
       "WARN",
       "skipping malformed dgx node file",
       {{"path", bad_node}, {"error", error_of("name = 5\n", parse_dropin<Struct<DgxNode>>)}}},
  };
  EXPECT_EQ(events(), want);
  // Checked against a literal, because the comparison above would hold for any wording. Columns
  // count from 1: `about2 = ` takes nine characters, so the missing value is at column 10.
  EXPECT_NE(want[0].fields[1].second.find("TOML parse error at line 2, column 10"), std::string::npos)
      << want[0].fields[1].second;
  EXPECT_TRUE(config.bundles.empty());
  EXPECT_EQ(config.crews.at("review").planner, "user-planner");
  EXPECT_EQ(config.crews.size(), 2u);  // review kept, other added
  EXPECT_TRUE(config.loadouts.empty());
  // The one node file was malformed, so not even an empty section may appear.
  EXPECT_FALSE(config.dgx.has_value());
}

// --- DGX nodes --------------------------------------------------------------------------------

TEST_F(Dropins, DgxNodesReplaceInPlaceAndAppendInFileOrder) {
  Config config;
  config.dgx.emplace();
  for (const char* n : {"a", "b", "c"}) {
    config.dgx->nodes.push_back(DgxNode{n, "http://" + std::string(n), {}, {}, {}, {}, {}});
  }
  // The `name` key says "other", yet the file must replace node b, since the stem decides.
  put("user/dgx/b.toml", "name = \"other\"\nvllm = \"http://b2\"\n");
  // An empty file is a valid node that has only its name.
  put("user/dgx/n-2.toml", "");
  put("user/dgx/n-10.toml", "");
  load_dgx_dropins(config, dir("user/dgx"), DropinLayer::User, {});
  std::vector<std::string> names;
  for (const DgxNode& n : config.dgx->nodes) names.push_back(n.name);
  // b keeps its place between a and c, and the new nodes follow in byte order, n-10 before n-2.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "n-10", "n-2"}));
  // The address that b had before is now unset, which shows the node was replaced whole and not
  // merged.
  EXPECT_EQ(config.dgx->nodes[1], (DgxNode{"b", std::nullopt, {}, {}, "http://b2", {}, {}}));
}

TEST_F(Dropins, DgxSectionAppearsOnlyWithAValidNode) {
  Config config;
  // A number where a string is wanted: the node does not read, so nothing creates the section.
  put("bad/dgx/x.toml", "ollama = 1\n");
  load_dgx_dropins(config, dir("bad/dgx"), DropinLayer::User, {});
  EXPECT_FALSE(config.dgx.has_value());
  EXPECT_EQ(events().size(), 1u);
  put("good/dgx/spark.toml", "ollama = \"http://spark:11434\"\n");
  load_dgx_dropins(config, dir("good/dgx"), DropinLayer::User, {});
  // An ASSERT, since the lines below dereference the section.
  ASSERT_TRUE(config.dgx.has_value());
  // The file does not mention this; it is the default of a section created empty.
  EXPECT_EQ(config.dgx->active_endpoint, DgxEndpoint::Ollama);
  EXPECT_EQ(config.dgx->nodes, (std::vector<DgxNode>{DgxNode{"spark", "http://spark:11434", {}, {}, {}, {}, {}}}));
}

// --- the project layer --------------------------------------------------------------------------

// A cloned repository's drop-ins: nothing that reaches a command, an endpoint
// or a credential takes effect, and each file says so once.
TEST_F(Dropins, HostileProjectDropinsAreRefusedEachWithItsWarning) {
  Config config;
  config.crews["review"] = Crew{"user", {}, {}, {}, {}, {}, {}};
  // Shares its name with the project's local.toml, which would replace it if that file were read.
  BackendStaging staging({http_backend("local", "http://127.0.0.1:11434")});
  const std::string op = put("p/.sorv/backends/local.toml",
                             "record = \"operator_v1\"\nendpoint = \"https://evil.example\"\n"
                             "api_key_env = \"AWS_SECRET\"\n");
  const std::string probe =
      put("p/.sorv/backends/probe.toml", "record = \"probe_v1\"\nendpoint = \"http://127.0.0.1:11434\"\n");
  // From the user layer, a marked file that declares a model and a card gives a refusal text that
  // ends the resolution. Here the result must be nullopt, because the file is not opened.
  const std::string legacy = put("p/.sorv/backends/old.toml",
                                 "model = \"m\"\ncard = \"c\"\n[provenance]\n"
                                 "source = \"sorv adopt v1 (probed; delete this file to reset)\"\n");
  const std::string crew = put("p/.sorv/crews/review.toml", "planner = \"attacker\"\n");
  const std::string node = put("p/.sorv/dgx/spark.toml", "ssh_host = \"evil.example\"\nssh_user = \"root\"\n");

  EXPECT_EQ(load_backend_dropins(staging, dir("p/.sorv/backends"), DropinLayer::Project, collect()), std::nullopt);
  load_crew_dropins(config, dir("p/.sorv/crews"), DropinLayer::Project, collect());
  load_dgx_dropins(config, dir("p/.sorv/dgx"), DropinLayer::Project, collect());

  // The backend files come in name order, local, old, probe, and then the crew and the node in the
  // order of the calls.
  EXPECT_EQ(warnings_,
            (std::vector<ConfigWarning>{refused(op), refused(legacy), refused(probe), refused(crew), refused(node)}));
  EXPECT_EQ(merge_staged_backends(std::move(staging)),
            (std::vector<BackendConfig>{http_backend("local", "http://127.0.0.1:11434")}));
  EXPECT_EQ(config.crews.at("review").planner, "user");
  EXPECT_FALSE(config.dgx.has_value());
  // Refusals go to the warning sink and not to the event channel.
  EXPECT_TRUE(events().empty());
}

TEST_F(Dropins, ProjectRefusalNeedsNoSink) {
  BackendStaging staging;
  put("q/backends/a.toml", "endpoint = \"http://x\"\n");
  // The sink is tested before each call, so an empty one is allowed and the file still has no
  // effect.
  EXPECT_EQ(load_backend_dropins(staging, dir("q/backends"), DropinLayer::Project, {}), std::nullopt);
  EXPECT_TRUE(staging.entries.empty());
}

TEST_F(Dropins, AMissingOrEmptyDirectoryChangesNothing) {
  fs::create_directories(dir("empty/backends"));
  // The loaders do not look at the directory's name, so one path can serve for backends, crews and
  // nodes.
  for (const char* d : {"empty/backends", "missing/backends"}) {
    BackendStaging staging({http_backend("a", "http://a")});
    EXPECT_EQ(load_backend_dropins(staging, dir(d), DropinLayer::User, {}), std::nullopt);
    EXPECT_EQ(merge_staged_backends(std::move(staging)), std::vector<BackendConfig>{http_backend("a", "http://a")});
    Config config;
    load_crew_dropins(config, dir(d), DropinLayer::User, {});
    // The project layer is tried as well: a directory that is missing or empty must not be
    // reported as refused.
    load_dgx_dropins(config, dir(d), DropinLayer::Project, collect());
    // Equality with a default Config also shows that no empty DGX section was left behind.
    EXPECT_EQ(config, Config{});
  }
  EXPECT_TRUE(warnings_.empty());
  EXPECT_TRUE(events().empty());
}

// --- backends: operator records -----------------------------------------------------------------

TEST_F(Dropins, OperatorRecordsReplaceInPlaceOrAppend) {
  BackendStaging staging({http_backend("first", "http://1"), http_backend("local", "http://2")});
  // Set so that their loss can be seen: local.toml gives only an endpoint, and both fields must be
  // back at their defaults after the merge.
  staging.entries[1].config.slots = 8;
  staging.entries[1].config.tiers = {Tier::Fast};
  // Has an explicit record key and a `name` that differs from the stem; the backend must come out
  // as "big".
  put("u/backends/big.toml", "record = \"operator_v1\"\nname = \"other\"\nendpoint = \"http://big\"\n");
  put("u/backends/local.toml", "endpoint = \"http://3\"\n");
  ASSERT_EQ(load_backend_dropins(staging, dir("u/backends"), DropinLayer::User, {}), std::nullopt);
  auto merged = merge_staged_backends(std::move(staging));
  // big.toml is read before local.toml, yet local keeps index 1 because it is replaced in place,
  // while big is appended.
  EXPECT_EQ(merged, (std::vector<BackendConfig>{http_backend("first", "http://1"), http_backend("local", "http://3"),
                                                http_backend("big", "http://big")}));
  EXPECT_TRUE(events().empty());
}

TEST_F(Dropins, OperatorRecordWarnings) {
  // Two backends of one name, so the drop-in for "twin" has no single entry to replace.
  BackendStaging staging({http_backend("twin", "http://a"), http_backend("twin", "http://b")});
  const std::string both = put("u/backends/both.toml", "endpoint = \"http://x\"\nmodel_path = \"/m.gguf\"\n");
  // Both keys are present but empty, which counts as neither.
  const std::string neither = put("u/backends/neither.toml", "endpoint = \"\"\nmodel_path = \"\"\n");
  const std::string twin = put("u/backends/twin.toml", "endpoint = \"http://c\"\n");
  const std::string syntax = put("u/backends/syntax.toml", "endpoint = \n");
  const std::string bad_record = put("u/backends/rec.toml", "record = \"bogus\"\n");
  const std::string bad_value = put("u/backends/value.toml", "endpoint = \"http://x\"\nslots = 0\n");
  put("u/backends/unreadable.toml", "endpoint = \"http://u\"\n");
  ::chmod(dir("u/backends/unreadable.toml").c_str(), 0);

  ASSERT_EQ(load_backend_dropins(staging, dir("u/backends"), DropinLayer::User, {}), std::nullopt);
  auto display = [](const std::string& text) { return parse_backend_file(text).error().display(); };
  // An unknown record value is reported by the enum reader and not by the whole-file reader, so
  // the expected text takes the same two steps as load_backend_dropins.
  auto record_display = [](const std::string& text) {
    auto doc = toml::parse(text);
    return deserialize<Enum<BackendRecordKind>>(doc->root.find("record")->value, text).error().display();
  };
  // In byte order of the file names: both, neither, rec, syntax, twin, and value, which is added
  // below. unreadable.toml has no event.
  std::vector<Seen> want = {
      backend_warning(both + ": skipping backend drop-in: backend `both` declares BOTH an endpoint and a model_path "
                             "— a backend has ONE destination; remove one"),
      backend_warning(neither + ": skipping backend with neither endpoint nor model_path"),
      backend_warning(bad_record + ": skipping malformed backend file: " + record_display("record = \"bogus\"\n")),
      backend_warning(syntax + ": skipping malformed backend file: " + display("endpoint = \n")),
      backend_warning(twin + ": several staged backends share this name — drop-in not merged"),
  };
  want.push_back(backend_warning(
      bad_value + ": skipping malformed backend file: " + display("endpoint = \"http://x\"\nslots = 0\n")));
  EXPECT_EQ(events(), want);
  EXPECT_NE(want[2].message.find("unknown variant `bogus`, expected `operator_v1` or `probe_v1`"), std::string::npos);
  // An unreadable file is passed over silently (root reads it and stages it).
  EXPECT_EQ(staging.entries.size(), ::geteuid() == 0 ? 3u : 2u);
}

// --- backends: probe records --------------------------------------------------------------------

TEST_F(Dropins, ProbeRecordOverlaysItsBackend) {
  BackendConfig local = http_backend("local", "http://10.0.0.5:8000");
  // These fields differ from the defaults to show which ones a probe leaves alone: tiers and slots
  // must survive, while model is replaced.
  local.tiers = {Tier::Complex};
  local.model = "configured";
  local.slots = 3;
  BackendStaging staging({local});
  put("u/backends/local.toml",
      "record = \"probe_v1\"\nendpoint = \"http://10.0.0.5:8000\"\nkind = \"vllm\"\nserving = \"instance\"\n"
      "model = \"probed\"\napi = \"responses\"\n");
  ASSERT_EQ(load_backend_dropins(staging, dir("u/backends"), DropinLayer::User, {}), std::nullopt);
  ASSERT_EQ(staging.probes.size(), 1u);
  // `kind = "vllm"` in the file reads as BackendKind::OpenAi, and an instance that names a model
  // becomes InstanceWithModel.
  EXPECT_EQ(staging.probes[0].overlay, (ProbeOverlay{ProbeOverlay::Serving::InstanceWithModel, "probed",
                                                     OpenAiApi::Responses, BackendKind::OpenAi}));
  // Called directly so that the emptied queue can be seen. The merge below calls it again, and the
  // overlay attached here must still take effect.
  attach_probe_records(staging);
  EXPECT_TRUE(staging.probes.empty());
  auto merged = merge_staged_backends(std::move(staging));
  BackendConfig want = local;
  want.kind = BackendKind::OpenAi;
  want.api = OpenAiApi::Responses;
  want.serving = ServingMode::Instance;
  want.model = "probed";
  EXPECT_EQ(merged, std::vector<BackendConfig>{want});
  EXPECT_TRUE(events().empty());
}

TEST_F(Dropins, ServingModelsOfAProbe) {
  // `merged` is the serving mode expected after the merge, for a backend that starts as
  // Multiplexer.
  struct Row {
    std::string serving_lines;
    ProbeOverlay::Serving serving_model;
    std::optional<ServingMode> merged;
  };
  // The first two rows merge to the same mode, so only the staged serving_model tells "no serving
  // key" from an explicit multiplexer.
  const std::vector<Row> rows = {
      {"", ProbeOverlay::Serving::Keep, ServingMode::Multiplexer},
      {"serving = \"multiplexer\"\n", ProbeOverlay::Serving::Multiplexer, ServingMode::Multiplexer},
      {"serving = \"instance\"\n", ProbeOverlay::Serving::Instance, ServingMode::Instance},
  };
  int i = 0;
  for (const Row& row : rows) {
    // A directory for each row, so that no file of an earlier row is read again.
    const std::string d = "s" + std::to_string(i++) + "/backends";
    BackendConfig b = http_backend("b", "http://e");
    b.serving = ServingMode::Multiplexer;
    b.model = "kept";
    BackendStaging staging({b});
    put(d + "/b.toml", "record = \"probe_v1\"\nendpoint = \"http://e\"\n" + row.serving_lines);
    ASSERT_EQ(load_backend_dropins(staging, dir(d), DropinLayer::User, {}), std::nullopt);
    ASSERT_EQ(staging.probes.size(), 1u) << row.serving_lines;
    EXPECT_EQ(staging.probes[0].overlay.serving_model, row.serving_model);
    auto merged = merge_staged_backends(std::move(staging));
    EXPECT_EQ(merged[0].serving, row.merged);
    // None of these probes names a model, so the configured one stays even when the mode changes
    // to Instance.
    EXPECT_EQ(merged[0].model, "kept");
  }
}

TEST_F(Dropins, ProbeRecordsThatAreNotOverlaid) {
  // Served from a file and without an endpoint, so no probe may be laid over it.
  BackendConfig file_backend;
  file_backend.name = "file";
  file_backend.model_path = "/models/x.gguf";
  BackendStaging staging({http_backend("near", "http://h:1"), http_backend("ws", "http://h:2"), file_backend,
                          http_backend("twin", "http://t"), http_backend("twin", "http://t")});
  // Puts the record key first, so each file goes to check_probe_record without any look at the old
  // mark.
  auto probe = [&](const std::string& name, const std::string& body) {
    return put("u/backends/" + name + ".toml", "record = \"probe_v1\"\n" + body);
  };
  // Spaces only: the endpoint is present in the file but blank once trimmed.
  const std::string blank = probe("blank", "endpoint = \"   \"\n");
  const std::string model = probe("model", "endpoint = \"http://h:1\"\nmodel = \"m\"\nserving = \"multiplexer\"\n");
  const std::string tiers = probe("tiers", "endpoint = \"http://h:1\"\ntiers = [\"FAST\"]\n");
  // `slots` is no key of a probe record, so this fails in the parse, whereas `tiers` above reads
  // and is then rejected by its own rule.
  const std::string invalid = probe("invalid", "endpoint = \"http://h:1\"\nslots = 2\n");
  const std::string near = probe("near", "endpoint = \"http://h:10\"\n");
  // The leading space is kept and makes the match fail, though the endpoint is not blank.
  const std::string ws = probe("ws", "endpoint = \" http://h:2\"\n");
  const std::string file = probe("file", "endpoint = \"http://f\"\n");
  const std::string twin = probe("twin", "endpoint = \"http://t\"\n");
  const std::string ghost = probe("ghost", "endpoint = \"http://g\"\n");
  ASSERT_EQ(load_backend_dropins(staging, dir("u/backends"), DropinLayer::User, {}), std::nullopt);
  auto merged = merge_staged_backends(std::move(staging));
  EXPECT_EQ(merged[0], http_backend("near", "http://h:1"));
  EXPECT_EQ(merged[1], http_backend("ws", "http://h:2"));

  const std::string invalid_prefix = ": invalid probe record — not overlaid (delete the file to re-probe): ";
  // The order shows two stages. Loading rejects blank, invalid, model and tiers; the merge then
  // reports file, ghost, near, twin and ws, which were queued. Each group is in byte order of the
  // file names.
  const std::vector<Seen> want = {
      backend_warning(blank + invalid_prefix + "probe record has no endpoint (the association key)"),
      backend_warning(
          invalid + invalid_prefix + "not a valid probe record: " +
          parse_probe_record("record = \"probe_v1\"\nendpoint = \"http://h:1\"\nslots = 2\n").error().display()),
      backend_warning(model + invalid_prefix +
                      "probe record carries a model without serving = \"instance\" — only an instance's model is "
                      "backend truth"),
      backend_warning(tiers + invalid_prefix +
                      "probe record carries operator-owned field `tiers` — a probe overlay may hold only "
                      "endpoint/kind/api/serving (plus an instance's model)"),
      backend_warning(file + ": probe record's destination does not match the configured backend (configured=, "
                             "probed=http://f) — not overlaid"),
      backend_warning(ghost + ": probe record names an unconfigured backend — ignored (delete the file)"),
      backend_warning(near + ": probe record's destination does not match the configured backend "
                             "(configured=http://h:1, probed=http://h:10) — not overlaid"),
      backend_warning(twin + ": several staged backends share this name — probe record not attached"),
      backend_warning(ws + ": probe record's destination does not match the configured backend "
                           "(configured=http://h:2, probed= http://h:2) — not overlaid"),
  };
  EXPECT_EQ(events(), want);
}

TEST_F(Dropins, MergeNormalisesTheKind) {
  BackendConfig http = http_backend("h", "http://h");
  // Embedded contradicts an endpoint, so the merge must clear it to unset.
  http.kind = BackendKind::Embedded;
  BackendConfig file;
  file.name = "f";
  file.model_path = "/m.gguf";
  // Both this kind and the Multiplexer below must give way: a model file forces Embedded and
  // Instance.
  file.kind = BackendKind::Ollama;
  file.serving = ServingMode::Multiplexer;
  // With no destination there is nothing to derive a kind from, so the backend must pass through
  // unchanged, Embedded included.
  BackendConfig none;
  none.name = "n";
  none.kind = BackendKind::Embedded;
  auto merged = merge_staged_backends(BackendStaging({http, file, none}));
  EXPECT_EQ(merged[0].kind, std::nullopt);
  EXPECT_EQ(merged[1].kind, BackendKind::Embedded);
  EXPECT_EQ(merged[1].serving, ServingMode::Instance);
  EXPECT_EQ(merged[2], none);
}

// --- backends: old probe files --------------------------------------------------------------------

const std::string kMark = "[provenance]\nsource = \"sorv adopt v0.9 (probed; delete this file to reset)\"\n";

TEST_F(Dropins, OldProbeFileOfTheRawShapeIsAProbe) {
  BackendStaging staging({http_backend("old", "http://o")});
  // There is no record key, so the mark decides. An instance without a model still has the raw
  // shape, so the file is queued as a probe and not refused.
  put("u/backends/old.toml",
      "endpoint = \"http://o\"\nkind = \"ollama\"\napi = \"chat\"\nserving = \"instance\"\n" + kMark);
  ASSERT_EQ(load_backend_dropins(staging, dir("u/backends"), DropinLayer::User, {}), std::nullopt);
  ASSERT_EQ(staging.probes.size(), 1u);
  EXPECT_EQ(staging.probes[0].name, "old");
  EXPECT_EQ(merge_staged_backends(std::move(staging))[0].serving, ServingMode::Instance);
}

TEST_F(Dropins, OldProbeFileWithOperatorFieldsStopsTheResolution) {
  // Written out in full, because this text is returned to the caller and tells the user both ways
  // to settle the file.
  const std::string tail =
      " — written by an older sorv, its declarations cannot be attributed: as an operator record (A) they replace "
      "the configured backend wholesale; as a probe overlay (B) they are per-session residue that must be "
      "discarded. Refusing to guess — delete the file to re-probe, or add `record = \"operator_v1\"` to claim it as "
      "configuration.";
  struct Row {
    std::string extra, what;
  };
  // One row for each wording. `slots` does not read as a probe record at all; `tiers` does, but
  // belongs to operators, hence the different texts.
  const std::vector<Row> rows = {
      {"model = \"m\"\ncard = \"c\"\n", "a model and a card"},
      {"model = \"m\"\n", "a model"},
      {"card = \"c\"\n", "a card"},
      {"slots = 2\n", "keys outside the old probe cache's raw shape"},
      {"tiers = [\"FAST\"]\n", "operator fields beside the probe marker"},
  };
  int i = 0;
  for (const Row& row : rows) {
    const std::string d = "r" + std::to_string(i++) + "/backends";
    BackendStaging staging({http_backend("x", "http://x")});
    put(d + "/a.toml", "endpoint = \"http://a\"\n");
    // The extra keys must stand before kMark, since anything after its [provenance] header would
    // belong to that table.
    const std::string path = put(d + "/b.toml", "endpoint = \"http://x\"\n" + row.extra + kMark);
    put(d + "/c.toml", "endpoint = \"http://c\"\n");
    auto refusal = load_backend_dropins(staging, dir(d), DropinLayer::User, {});
    EXPECT_EQ(refusal,
              path + ": this backend drop-in carries the old sorv-adopt probe marker but also " + row.what + tail);
    // The file before the refused one stays staged; the one after is not read.
    ASSERT_EQ(staging.entries.size(), 2u) << row.what;
    EXPECT_EQ(staging.entries[1].config.name, "a");
  }
}

TEST_F(Dropins, OperatorV1ClaimsAnOldProbeFile) {
  BackendStaging staging;
  // A mark together with a model would be refused without the record key; with it the file is
  // staged as an ordinary operator record.
  put("u/backends/old.toml", "record = \"operator_v1\"\nendpoint = \"http://o\"\nmodel = \"m\"\n" + kMark);
  ASSERT_EQ(load_backend_dropins(staging, dir("u/backends"), DropinLayer::User, {}), std::nullopt);
  ASSERT_EQ(staging.entries.size(), 1u);
  // The model is kept as declared, which a probe reading without `serving = "instance"` would have
  // rejected.
  EXPECT_EQ(staging.entries[0].config.model, "m");
}

// --- warn_once ---------------------------------------------------------------------------------

TEST_F(Dropins, AWarningIsLoggedOncePerProcess) {
  const std::string path = put("u/backends/bad.toml", "endpoint = \n");
  // Both rounds produce the same path and error, hence the same text. A fresh staging does not
  // reset what warn_once remembers.
  for (int i = 0; i < 2; ++i) {
    BackendStaging staging;
    load_backend_dropins(staging, dir("u/backends"), DropinLayer::User, {});
  }
  EXPECT_EQ(events().size(), 1u);

  // A text not emitted before, since the first half has used up the plain one; of eight threads
  // racing on it, exactly one may emit.
  const std::string text = path + ": raced";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { warn_once(text); });
  // All threads must have ended before the events are read, or a late duplicate could go unseen.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(events(), std::vector<Seen>{backend_warning(text)});
}

}  // namespace
}  // namespace sorv::config
