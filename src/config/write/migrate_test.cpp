#include "config/write/migrate.hpp"

#include "config/write/config_lock.hpp"
#include "config/write/migrate_detail.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"
#include "toml/toml.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace sorv::config {
namespace {

using namespace std::chrono_literals;
using platform::ClockAfterChange;
using platform::FaultEnv;
using platform::Op;
using platform::read_file;
using platform::TempDir;
using platform::write_file;

std::string testdata(const std::string& name) { return std::string(SORV_TESTDATA "/migrate/") + name; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Each NAME.in.toml translates to NAME.out.toml with the changes of
// NAME.changes.txt (one a line). SORV_UPDATE_GOLDEN=1 rewrites the expected
// files from what the code gives, for review in the diff.
TEST(MigrateGolden, EveryInputTranslatesToItsOutput) {
  const bool update = std::getenv("SORV_UPDATE_GOLDEN") != nullptr;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SORV_TESTDATA "/migrate")) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".in.toml")) continue;
    ++seen;
    const std::string stem = file.substr(0, file.size() - 8);
    SCOPED_TRACE(stem);
    const std::string input = slurp(entry.path().string());
    auto translated = translate_tenacity_section(input);
    ASSERT_TRUE(translated.has_value());
    if (update) {
      write_file(testdata(stem + ".out.toml"), translated->text);
      write_file(testdata(stem + ".changes.txt"), joined_lines(translated->changes));
      continue;
    }
    EXPECT_EQ(translated->text, slurp(testdata(stem + ".out.toml")));
    EXPECT_EQ(joined_lines(translated->changes), slurp(testdata(stem + ".changes.txt")));
    // The output is itself migrated: a second pass finds nothing to do.
    EXPECT_FALSE(translate_tenacity_section(translated->text).has_value());
  }
  EXPECT_GE(seen, 8);
}

TEST(MigrateTranslate, LabelsTranslateOnlyOnExactOldSpelling) {
  struct Case {
    const char* value;
    const char* expect;  // the rendered value afterwards
    bool changed;
  };
  const Case cases[] = {
      {"'relaxed'", "\"patient\"", true},           {"\"standard\"", "\"measured\"", true},
      {"\"insistent\"", "\"decisive\"", true},      {"\"relentless\"", "\"eager\"", true},
      {"\"Relaxed\"", "\"Relaxed\"", false},        {"\"patient\"", "\"patient\"", false},
      {"\"\"\"relaxed\"\"\"", "\"patient\"", true}, {"7", "7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto out = translate_tenacity_section(std::string("[tenacity]\ndefault = ") + c.value + "  # keep\n");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->text, std::string("[initiative]\ndefault = ") + c.expect + "  # keep\n");
    EXPECT_EQ(out->changes.size(), c.changed ? 1u : 0u);
  }
  auto out = translate_tenacity_section("[tenacity]\ndefault = 'relaxed'\nfamilies = { x = \"insistent\" }\n");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->changes,
            (std::vector<std::string>{"tenacity.default 'relaxed' -> initiative.default 'patient'",
                                      "tenacity.families.x 'insistent' -> initiative.families.x 'decisive'"}));
}

TEST(MigrateTranslate, NothingAppliesOutsideTheGates) {
  const char* texts[] = {
      "",
      "model = 'x'\n",
      "[tenacity\n",                                                  // syntax error
      "initiative = 'eager'\n[tenacity]\ndefault = 'relaxed'\n",      // initiative not a table
      "[[initiative]]\n[tenacity]\ndefault = 'relaxed'\n",            // array of tables
      "tenacity = 'relaxed'\n",                                       // not a table
      "[[tenacity]]\ndefault = 'relaxed'\n",                          // array of tables
      "[tenacity]\nretries = 3\n",                                    // neither key
      "[initiative]\nfamilies = 'x'\n[tenacity]\nfamilies.a = 'relaxed'\n",  // table meets a value
      "[tenacity]\ndefault = 'relaxed'\nbig = 99999999999999999999\n",       // no value tree
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(translate_tenacity_section(text).has_value());
    EXPECT_EQ(translate_or_refuse(text).kind, MigrationOutcome::Kind::None);
  }
}

TEST(MigrateTranslate, AnEmptyFamiliesTableMovesToo) {
  auto out = translate_tenacity_section(
      "[initiative]\ndefault = 'eager'\n[tenacity]\ndefault = 'relaxed'\n[tenacity.families]\n");
  ASSERT_TRUE(out.has_value());
  auto tree = toml::parse_value_tree(out->text);
  ASSERT_TRUE(tree.has_value());
  const toml::Value* families = tree->find("initiative")->table.find("families");
  ASSERT_NE(families, nullptr);
  EXPECT_TRUE(families->table.empty());
}

TEST(MigrateTranslate, ExistingInitiativeKeepsItsDefault) {
  auto out =
      translate_tenacity_section("[initiative]\ndefault = \"eager\"\n\n[tenacity]  # old\ndefault = \"relaxed\"\n");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->changes, (std::vector<std::string>{"tenacity.default 'relaxed' -> initiative.default 'patient'",
                                                    "kept the existing [initiative] default"}));
  auto tree = toml::parse_value_tree(out->text);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->find("initiative")->table.find("default")->string, "eager");
  EXPECT_FALSE(tree->contains("tenacity"));
  EXPECT_TRUE(out->text.ends_with("  # old\n")) << out->text;
}

// What cannot be moved without changing the file's meaning is refused, not
// written: here families as an array of tables, which the editor does not
// carry into an existing [initiative].
TEST(MigrateTranslate, AMoveThatWouldChangeTheMeaningIsRefused) {
  const std::string text =
      "[initiative]\ndefault = 'eager'\n[tenacity]\ndefault = 'relaxed'\n[[tenacity.families]]\nx = 'a'\n";
  EXPECT_EQ(translate_or_refuse(text).kind, MigrationOutcome::Kind::Refused);
  EXPECT_FALSE(translate_tenacity_section(text).has_value());
}

struct Sink {
  std::vector<ConfigWarning> warnings;
  WarningSink fn() {
    return [this](ConfigWarning w) { warnings.push_back(std::move(w)); };
  }
  std::string only() const {
    return warnings.size() == 1 ? warnings[0].message : "<" + std::to_string(warnings.size()) + " warnings>";
  }
};

// Unchanged long enough that no save of it can still be under way.
constexpr std::chrono::seconds kSettled{10};

const std::string kOld = "# mine\n[tenacity]\ndefault = \"relaxed\"  # slow\nfamilies = { x = \"insistent\" }\n";
const std::string kNew = "# mine\n[initiative]\ndefault = \"patient\"  # slow\nfamilies = { x = \"decisive\" }\n";
const std::string kList =
    "tenacity.default 'relaxed' -> initiative.default 'patient', "
    "tenacity.families.x 'insistent' -> initiative.families.x 'decisive'";

TEST(MigrateLegacyLabels, RewritesAFileItMayRewriteAndKeepsItsMode) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  write_file(path, kOld);
  ::chmod(path.c_str(), 0600);
  ClockAfterChange settled(platform::default_env(), path, kSettled);
  Sink sink;
  auto text = migrate_legacy_labels(settled, path, true, sink.fn());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kNew);
  EXPECT_EQ(read_file(path), kNew);
  EXPECT_EQ(platform::mode_of(path), 0600u);
  EXPECT_EQ(sink.only(), "sorv: migrated config " + path + ": " + kList + "; loaded translated original text");
  EXPECT_EQ(sink.warnings[0].indent, 1u);
  EXPECT_EQ(sink.warnings[0].prefix, "");
  // The lock is gone; its reclaim file was never needed.
  EXPECT_EQ(platform::list_dir(dir.path()), (std::vector<std::string>{"config.toml"}));
}

TEST(MigrateLegacyLabels, TranslatesInMemoryOnlyWhenItMayNotRewrite) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  write_file(path, kOld);
  for (int load = 0; load < 2; ++load) {
    Sink sink;
    auto text = migrate_legacy_labels(path, false, sink.fn());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, kNew);
    EXPECT_EQ(sink.only(), "sorv: warning: config " + path + " uses old psyche labels (" + kList +
                               "); loading translated original text in memory, the file is unchanged");
  }
  EXPECT_EQ(read_file(path), kOld);

  write_file(path, "[initiative]\ndefault = 'eager'\n");
  Sink quiet;
  EXPECT_EQ(migrate_legacy_labels(path, true, quiet.fn()).value(), "[initiative]\ndefault = 'eager'\n");
  EXPECT_TRUE(quiet.warnings.empty());
}

TEST(MigrateLegacyLabels, ReadErrors) {
  TempDir dir;
  Sink sink;
  const std::string missing = dir / "sub/config.toml";
  auto gone = migrate_legacy_labels(missing, true, sink.fn());
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(platform::ErrorKind::NotFound));
  // The resolve made the directory for the file; nothing was reported.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sub"));
  EXPECT_TRUE(sink.warnings.empty());

  const std::string binary = dir / "bad.toml";
  write_file(binary, "a = \"\xff\"\n");
  auto bad = migrate_legacy_labels(binary, false, sink.fn());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "stream did not contain valid UTF-8");
}

// Rewrites the file the first time it is read, as an editor saving between
// the migration's two reads would.
class EditingEnv : public platform::EnvWrapper {
 public:
  EditingEnv(platform::Env& target, std::string path, std::string edit)
      : EnvWrapper(target), path_(std::move(path)), edit_(std::move(edit)) {}
  std::expected<platform::File, platform::SysError> open(const std::string& path, int flags, mode_t mode) override {
    auto file = EnvWrapper::open(path, flags, mode);
    if (path == path_ && !edited_) {
      edited_ = true;
      write_file(path_ + ".new", edit_);
      std::filesystem::rename(path_ + ".new", path_);
    }
    return file;
  }

 private:
  std::string path_;
  std::string edit_;
  bool edited_ = false;
};

class SecondOpenFails : public platform::EnvWrapper {
 public:
  SecondOpenFails(platform::Env& target, std::string path) : EnvWrapper(target), path_(std::move(path)) {}
  std::expected<platform::File, platform::SysError> open(const std::string& path, int flags, mode_t mode) override {
    if (path == path_ && ++opens_ == 2) return std::unexpected(platform::SysError::from_errno(EIO));
    return EnvWrapper::open(path, flags, mode);
  }

 private:
  std::string path_;
  int opens_ = 0;
};

TEST(MigrateLegacyLabels, AFileChangedBetweenTheReadsIsLeftAlone) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  struct Case {
    std::string edit;
    std::string detail;
    std::string loaded;
  };
  const Case cases[] = {
      {"[tenacity]\ndefault = 'standard'\n", " (tenacity.default 'standard' -> initiative.default 'measured')",
       "[initiative]\ndefault = \"measured\"\n"},
      {"model = 'x'\n", "", "model = 'x'\n"},
  };
  for (const Case& c : cases) {
    write_file(path, kOld);
    ClockAfterChange settled(platform::default_env(), path, kSettled);
    EditingEnv env(settled, path, c.edit);
    Sink sink;
    auto text = migrate_legacy_labels(env, path, true, sink.fn());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.loaded);
    EXPECT_EQ(read_file(path), c.edit);
    EXPECT_EQ(sink.only(), "sorv: warning: config " + path +
                               " changed during migration; loading latest text in memory" + c.detail +
                               ", the file is unchanged");
  }
}

TEST(MigrateLegacyLabels, FailedWritesAreReportedWithTheirCauses) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  const std::string eio = "Input/output error (os error 5)";
  {
    write_file(path, kOld);
    ClockAfterChange settled(platform::default_env(), path, kSettled);
    FaultEnv env(settled);
    env.fail_on_path(Op::Rename, path);
    Sink sink;
    EXPECT_EQ(migrate_legacy_labels(env, path, true, sink.fn()).value(), kNew);
    EXPECT_EQ(sink.only(), "sorv: warning: config " + path + " uses old psyche labels (" + kList +
                               "); loading translated original text, but migration write did not complete: "
                               "could not replace " +
                               path + ": " + eio + ": " + eio);
    EXPECT_EQ(read_file(path), kOld);
  }
  {
    // The rename is done and only the directory sync failed: the file holds
    // the new text, so the rewrite is not reported as incomplete.
    write_file(path, kOld);
    ClockAfterChange settled(platform::default_env(), path, kSettled);
    FaultEnv env(settled);
    env.fail_on_path(Op::SyncDir, dir.path());
    Sink sink;
    EXPECT_EQ(migrate_legacy_labels(env, path, true, sink.fn()).value(), kNew);
    EXPECT_EQ(read_file(path), kNew);
    EXPECT_EQ(sink.warnings.size(), 1u);
    EXPECT_EQ(sink.only().find("did not complete"), std::string::npos) << sink.only();
    EXPECT_TRUE(sink.only().starts_with("sorv: warning: migrated config " + path + ": " + kList)) << sink.only();
  }
  {
    // The second read fails.
    write_file(path, kOld);
    ClockAfterChange settled(platform::default_env(), path, kSettled);
    SecondOpenFails env(settled, path);
    Sink sink;
    EXPECT_EQ(migrate_legacy_labels(env, path, true, sink.fn()).value(), kNew);
    EXPECT_EQ(read_file(path), kOld);
    EXPECT_TRUE(sink.only().starts_with("sorv: warning: cannot re-read config " + path + " before migration: "))
        << sink.only();
  }
}

// One process, one report: the first failure to lock names it, later ones
// translate in memory as if the file were not the user's.
TEST(MigrateLegacyLabels, ALockFailureIsReportedOncePerProcess) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  write_file(path, kOld);
  FaultEnv env(platform::default_env());
  env.fail_on_path(Op::CreateDirs, dir.path(), EACCES);
  ASSERT_FALSE(lock_failure_reported().load());
  const std::string note = "cannot lock config " + path + " for migration: Permission denied (os error 13)";

  Sink first;
  EXPECT_EQ(migrate_legacy_labels(env, path, true, first.fn()).value(), kNew);
  EXPECT_EQ(first.only(), "sorv: warning: config " + path + " uses old psyche labels (" + kList +
                              "); loading translated original text in memory, the file is unchanged; " + note);
  Sink second;
  EXPECT_EQ(migrate_legacy_labels(env, path, true, second.fn()).value(), kNew);
  EXPECT_EQ(second.only(), "sorv: warning: config " + path + " uses old psyche labels (" + kList +
                               "); loading translated original text in memory, the file is unchanged");
  EXPECT_EQ(read_file(path), kOld);
  EXPECT_TRUE(lock_failure_reported().load());
}

// --- an editor saving the file while a load migrates it ------------------------------

// An editor's save in two writes with old labels in the first, as the file
// holds it whole and as a load migrates it whole.
const std::string kSaveHead = "[tenacity]\ndefault = \"relaxed\"\n";
const std::string kSaveTail = "\n[routing]\nfast = \"small\"\n";
const std::string kSaved = kSaveHead + kSaveTail;
const std::string kSavedMigrated = "[initiative]\ndefault = \"patient\"\n" + kSaveTail;

// An editor that saves in place: it truncates the file and writes the first
// part at once, and the rest when told.
class InPlaceSave {
 public:
  InPlaceSave(const std::string& path, const std::string& head)
      : fd_(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    put(head);
  }
  ~InPlaceSave() { ::close(fd_); }
  InPlaceSave(const InPlaceSave&) = delete;
  InPlaceSave& operator=(const InPlaceSave&) = delete;
  void finish(const std::string& tail) { put(tail); }

 private:
  void put(const std::string& text) { EXPECT_EQ(::write(fd_, text.data(), text.size()), std::ssize(text)); }
  int fd_;
};

// An editor that saves by writing a new file and renaming it over the old.
void save_by_rename(const std::string& path, const std::string& text) {
  write_file(path + ".editor", text);
  std::filesystem::rename(path + ".editor", path);
}

std::string left_alone(const std::string& path, const std::string& list) {
  return "sorv: warning: config " + path + " uses old psyche labels (" + list +
         "); loading translated original text in memory, the file is unchanged: it was modified moments ago and "
         "may still be being saved; a later load migrates it";
}

std::string changed_before_rename(const std::string& path, const std::string& list) {
  return "sorv: warning: config " + path + " changed during migration; loading translated original text in memory (" +
         list + "), the file is unchanged";
}

const std::string kHeadList = "tenacity.default 'relaxed' -> initiative.default 'patient'";

// Once the editor is done and its save has settled, a load migrates the
// whole save on disk.
void expect_later_load_migrates_the_save(const std::string& path) {
  EXPECT_EQ(read_file(path), kSaved);
  ClockAfterChange settled(platform::default_env(), path, kSettled);
  Sink sink;
  EXPECT_EQ(migrate_legacy_labels(settled, path, true, sink.fn()).value(), kSavedMigrated);
  EXPECT_EQ(read_file(path), kSavedMigrated);
  EXPECT_TRUE(sink.only().starts_with("sorv: migrated config ")) << sink.only();
}

// A load that comes while an in-place save is half written, either before
// the load began or in the moment before its rename, never replaces the file:
// the editor's second write lands in the file, not in an unlinked one.
TEST(MigrateBesideAnEditor, AnInPlaceSaveIsNeverCutOff) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  {
    // The load comes between the editor's two writes, the first of which
    // changed the file moments before, on the real clock.
    write_file(path, kOld);
    InPlaceSave editor(path, kSaveHead);
    Sink sink;
    EXPECT_EQ(migrate_legacy_labels(path, true, sink.fn()).value(), "[initiative]\ndefault = \"patient\"\n");
    EXPECT_EQ(sink.only(), left_alone(path, kHeadList));
    editor.finish(kSaveTail);
  }
  expect_later_load_migrates_the_save(path);
  {
    // The editor starts its save just before the migration's rename, and
    // ends it after the load.
    write_file(path, kOld);
    ClockAfterChange settled(platform::default_env(), path, kSettled);
    std::optional<InPlaceSave> editor;
    Sink sink;
    auto text =
        migrate_legacy_labels(settled, path, true, sink.fn(), std::nullopt, [&] { editor.emplace(path, kSaveHead); });
    ASSERT_TRUE(editor.has_value());
    EXPECT_EQ(text.value(), kNew);
    EXPECT_EQ(sink.only(), changed_before_rename(path, kList));
    editor->finish(kSaveTail);
  }
  expect_later_load_migrates_the_save(path);
}

// A save by rename that lands between the migration's second read and its
// rename is kept. The load uses the text it read, whole and settled, as it
// would had it come just before the save.
TEST(MigrateBesideAnEditor, ASaveByRenameIsNeverLost) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  const std::pair<const char*, std::string> saves[] = {
      {"a save with old labels", kSaved},
      {"a save already migrated", kSavedMigrated},
      {"a save of the same text", kOld},
  };
  for (const auto& [what, saved] : saves) {
    SCOPED_TRACE(what);
    write_file(path, kOld);
    ClockAfterChange settled(platform::default_env(), path, kSettled);
    Sink sink;
    auto text =
        migrate_legacy_labels(settled, path, true, sink.fn(), std::nullopt, [&] { save_by_rename(path, saved); });
    EXPECT_EQ(text.value(), kNew);
    EXPECT_EQ(read_file(path), saved);
    EXPECT_EQ(sink.only(), changed_before_rename(path, kList));
    // Nothing of the migration's is left beside the file.
    EXPECT_EQ(platform::list_dir(dir.path()), (std::vector<std::string>{"config.toml"}));
  }
}

// Sets the file's modification time, as `touch -d`, an unpacked archive or
// `cp -p` do; the kernel stamps the change with the time it happens.
void set_modified(const std::string& path, std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file changed within the quiet period, or stamped ahead of the clock, may
// be in the middle of a save: it is translated in memory only, until a load
// finds it settled. Its modification time, which anyone may set forward or
// back, has no say.
TEST(MigrateBesideAnEditor, OnlyASettledFileIsRewritten) {
  TempDir dir;
  const std::string path = dir / "config.toml";
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    std::chrono::milliseconds since_change;
    std::optional<std::chrono::system_clock::time_point> modified;
    bool rewritten;
  };
  const Case cases[] = {
      {"saved just now", 0ms, std::nullopt, false},
      {"saved a moment before the quiet period ends", kQuietPeriod - 1ms, std::nullopt, false},
      {"stamped an hour ahead", -1h, std::nullopt, false},
      {"quiet for the whole period", kQuietPeriod, std::nullopt, true},
      {"quiet, modified in the year 2100", kQuietPeriod, std::chrono::sys_days{std::chrono::year{2100} / 1 / 1}, true},
      {"saved just now, modified a day before", 0ms, now - 24h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, kOld);
    if (c.modified) set_modified(path, *c.modified);
    ClockAfterChange env(platform::default_env(), path, c.since_change);
    Sink sink;
    EXPECT_EQ(migrate_legacy_labels(env, path, true, sink.fn()).value(), kNew);
    EXPECT_EQ(read_file(path), c.rewritten ? kNew : kOld);
    EXPECT_EQ(sink.only(), c.rewritten
                               ? "sorv: migrated config " + path + ": " + kList + "; loaded translated original text"
                               : left_alone(path, kList));
    EXPECT_EQ(platform::list_dir(dir.path()), (std::vector<std::string>{"config.toml"}));
  }
}

}  // namespace
}  // namespace sorv::config
