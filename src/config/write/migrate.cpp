#include "config/write/migrate.hpp"

#include "base/utf8.hpp"
#include "config/files/read_text.hpp"
#include "config/write/config_lock.hpp"
#include "config/write/migrate_detail.hpp"
#include "platform/durable_replace.hpp"
#include "toml/toml.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace sorv::config {

using platform::Env;
using platform::ReplaceError;
using platform::resolve_replace_target;
using platform::stage_replace;
using platform::SysError;
using toml::LineKind;
using toml::SyntaxInlineEntry;
using toml::SyntaxLine;
using toml::SyntaxTree;
using toml::SyntaxValue;
using toml::Table;
using toml::Value;
using toml::ValueKind;

namespace {

using KeyPath = std::vector<std::string>;

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLabels{{
    {"relaxed", "patient"},
    {"standard", "measured"},
    {"insistent", "decisive"},
    {"relentless", "eager"},
}};

bool starts_with(const KeyPath& path, std::initializer_list<std::string_view> prefix) {
  if (path.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (std::string_view part : prefix) {
    if (path[i++] != part) return false;
  }
  return true;
}

bool is_prefix(const KeyPath& prefix, const KeyPath& path) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

KeyPath key_texts(const toml::SyntaxKey& key) {
  KeyPath out;
  for (const auto& part : key.parts) out.push_back(part.text);
  return out;
}

KeyPath joined(KeyPath base, const KeyPath& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Every statement with the table it belongs to; statements under an array of
// tables have none (the migration never reaches into one).
struct Placed {
  std::size_t line;
  std::optional<KeyPath> section;
};

std::vector<Placed> place_lines(const SyntaxTree& tree) {
  std::vector<Placed> out;
  std::optional<KeyPath> section = KeyPath{};
  for (std::size_t i = 0; i < tree.lines.size(); ++i) {
    const SyntaxLine& line = tree.lines[i];
    if (line.kind == LineKind::Table) section = key_texts(line.key);
    if (line.kind == LineKind::ArrayOfTables) section.reset();
    out.push_back({i, section});
  }
  return out;
}

// A moved value with its path below [tenacity] and the comment after it.
struct Leaf {
  KeyPath path;
  SyntaxValue value;
  std::string trailing;
};

// Visits each value under `path` (an inline table's entries one by one; an
// empty inline table as a value of its own).
template <class F>
void visit_values(SyntaxValue& value, const KeyPath& path, F&& f) {
  if (value.kind == ValueKind::Table && !value.entries.empty()) {
    for (SyntaxInlineEntry& entry : value.entries) visit_values(entry.value, joined(path, key_texts(entry.key)), f);
    return;
  }
  f(path, value);
}

// Keeps the comment in the whitespace around a key, value or table that a
// move drops; the buffer ends up at the end of the file.
void collect_decor_comments(std::string_view decor, std::string& buffer, std::string_view newline) {
  if (decor.find('#') == std::string_view::npos) return;
  buffer += decor;
  if (!decor.ends_with('\n')) buffer += newline;
}

// Merges `source` into `target` as the moved keys are merged into an
// existing [initiative]: the existing value wins; tables merge; false when
// either is not a table, or a table meets a plain value below.
bool merge_table_like(Value& target, Value source) {
  if (target.kind != ValueKind::Table || source.kind != ValueKind::Table) return false;
  for (auto& entry : source.table) {
    Value* existing = target.table.find(entry.key);
    if (!existing) {
      target.table.insert_or_assign(entry.key, std::move(entry.value));
    } else if (entry.value.kind == ValueKind::Table) {
      if (!merge_table_like(*existing, std::move(entry.value))) return false;
    }
  }
  return true;
}

std::optional<std::string_view> new_label(std::string_view old) {
  for (const auto& [from, to] : kLabels) {
    if (old == from) return to;
  }
  return std::nullopt;
}

std::string newline_of(const SyntaxTree& tree) {
  for (const SyntaxLine& line : tree.lines) {
    if (!line.newline.empty()) return line.newline;
  }
  return "\n";
}

// Inserts `leaf` (at `rel` below the inline table `table`) as nested inline
// tables.
void insert_inline(SyntaxValue& table, const KeyPath& rel, SyntaxValue value) {
  for (SyntaxInlineEntry& entry : table.entries) {
    KeyPath key = key_texts(entry.key);
    if (key.size() < rel.size() && is_prefix(key, rel) && entry.value.kind == ValueKind::Table) {
      insert_inline(entry.value, KeyPath(rel.begin() + static_cast<std::ptrdiff_t>(key.size()), rel.end()),
                    std::move(value));
      return;
    }
  }
  SyntaxInlineEntry entry;
  entry.key.parts.push_back(toml::make_key_part(rel[0]));
  entry.key.parts[0].before = " ";
  entry.key.parts[0].after = " ";
  entry.after_equals = " ";
  if (rel.size() == 1) {
    entry.value = std::move(value);
  } else {
    entry.value.kind = ValueKind::Table;
    entry.value.closing = " ";
    insert_inline(entry.value, KeyPath(rel.begin() + 1, rel.end()), std::move(value));
  }
  if (table.entries.empty()) {
    entry.after = table.closing.empty() ? " " : "";
  } else {
    entry.after = std::exchange(table.entries.back().after, "");
  }
  table.entries.push_back(std::move(entry));
}

// Translates `item` in place when it is a string holding an old label: the
// new label in a basic string, the whitespace and comment around the value
// untouched (they are not part of it). `key` is "default" or
// "families.<name>".
void translate_level_label(SyntaxValue& item, const std::string& key, std::vector<std::string>& changes) {
  if (item.kind != ValueKind::String) return;
  auto label = new_label(item.text);
  if (!label) return;
  changes.push_back("tenacity." + key + " '" + item.text + "' -> initiative." + key + " '" + std::string(*label) + "'");
  item = toml::make_basic_string(*label);
}

class Migration {
 public:
  explicit Migration(toml::Document document) : tree_(std::move(document.syntax)), newline_(newline_of(tree_)) {}

  MigrationOutcome run(const Table& old_root);

 private:
  void translate_labels();
  void rename_tenacity();
  std::vector<Leaf> take_moved(bool remove_tenacity);
  bool insert_leaf(const Leaf& leaf);
  void remove_line(std::size_t i);
  void append_line(SyntaxLine line);

  SyntaxTree tree_;
  std::string newline_;
  std::vector<std::string> changes_;
  std::string buffer_;
};

void Migration::translate_labels() {
  std::vector<std::string> families;
  std::vector<std::string> def;
  for (const Placed& placed : place_lines(tree_)) {
    SyntaxLine& line = tree_.lines[placed.line];
    if (line.kind != LineKind::KeyValue || !placed.section) continue;
    visit_values(line.value, joined(*placed.section, key_texts(line.key)), [&](const KeyPath& path, SyntaxValue& v) {
      if (path.size() == 2 && starts_with(path, {"tenacity", "default"})) {
        translate_level_label(v, "default", def);
      } else if (path.size() == 3 && starts_with(path, {"tenacity", "families"})) {
        translate_level_label(v, "families." + path[2], families);
      }
    });
  }
  // The default comes first, wherever it is written.
  changes_ = std::move(def);
  changes_.insert(changes_.end(), families.begin(), families.end());
}

void Migration::rename_tenacity() {
  for (const Placed& placed : place_lines(tree_)) {
    SyntaxLine& line = tree_.lines[placed.line];
    const bool header = line.kind == LineKind::Table || line.kind == LineKind::ArrayOfTables;
    const bool root_key = line.kind == LineKind::KeyValue && placed.section && placed.section->empty();
    if ((!header && !root_key) || line.key.parts.empty() || line.key.parts[0].text != "tenacity") continue;
    auto& part = line.key.parts[0];
    part.raw = part.text = "initiative";
  }
}

void Migration::remove_line(std::size_t i) {
  collect_decor_comments(tree_.lines[i].trailing, buffer_, newline_);
  // The line before takes over an end of text without a newline.
  if (tree_.lines[i].newline.empty() && i > 0) tree_.lines[i - 1].newline.clear();
  tree_.lines.erase(tree_.lines.begin() + static_cast<std::ptrdiff_t>(i));
}

void Migration::append_line(SyntaxLine line) {
  if (!tree_.lines.empty() && tree_.lines.back().newline.empty()) tree_.lines.back().newline = newline_;
  line.newline = newline_;
  tree_.lines.push_back(std::move(line));
}

std::vector<Leaf> Migration::take_moved(bool remove_tenacity) {
  std::vector<Leaf> leaves;
  auto moved = [](const KeyPath& path) {
    return path.size() >= 2 && path[0] == "tenacity" && (path[1] == "default" || path[1] == "families");
  };
  std::vector<std::size_t> doomed;
  bool in_moved_section = false;
  constexpr std::size_t kNone = SIZE_MAX;
  std::size_t empty_header = kNone;
  for (const Placed& placed : place_lines(tree_)) {
    SyntaxLine& line = tree_.lines[placed.line];
    if (line.kind == LineKind::Table || line.kind == LineKind::ArrayOfTables) {
      const KeyPath path = key_texts(line.key);
      in_moved_section = moved(path);
      if (in_moved_section || (remove_tenacity && path == KeyPath{"tenacity"})) doomed.push_back(placed.line);
      // A header without keys still makes its table: it moves as an empty
      // inline table unless a key below it follows.
      empty_header = kNone;
      if (in_moved_section && line.kind == LineKind::Table) {
        SyntaxValue empty;
        empty.kind = ValueKind::Table;
        leaves.push_back({KeyPath(path.begin() + 1, path.end()), std::move(empty), {}});
        empty_header = leaves.size() - 1;
      }
      continue;
    }
    if (line.kind != LineKind::KeyValue || !placed.section) continue;
    const KeyPath path = joined(*placed.section, key_texts(line.key));
    if (moved(path) || in_moved_section) {
      if (empty_header != kNone) {
        leaves.erase(leaves.begin() + static_cast<std::ptrdiff_t>(empty_header));
        empty_header = kNone;
      }
      visit_values(line.value, path, [&](const KeyPath& p, SyntaxValue& v) {
        leaves.push_back({KeyPath(p.begin() + 1, p.end()), v, {}});
      });
      // The comment after a plain value travels with it; one after an inline
      // table has no single value to go with.
      if (!leaves.empty() && line.value.kind != ValueKind::Table) {
        leaves.back().trailing = std::exchange(line.trailing, {});
      }
      doomed.push_back(placed.line);
      continue;
    }
    if (path == KeyPath{"tenacity"} && line.value.kind == ValueKind::Table) {
      auto& entries = line.value.entries;
      for (auto it = entries.begin(); it != entries.end();) {
        const KeyPath full = joined(path, key_texts(it->key));
        if (!moved(full)) {
          ++it;
          continue;
        }
        visit_values(it->value, full, [&](const KeyPath& p, SyntaxValue& v) {
          leaves.push_back({KeyPath(p.begin() + 1, p.end()), v, {}});
        });
        // The last entry hands its spacing before "}" to the one before it.
        if (std::next(it) == entries.end() && it != entries.begin()) std::prev(it)->after = it->after;
        it = entries.erase(it);
      }
      if (entries.empty()) doomed.push_back(placed.line);
    }
  }
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) remove_line(*it);
  return leaves;
}

bool Migration::insert_leaf(const Leaf& leaf) {
  const KeyPath full = joined({"initiative"}, leaf.path);
  // Into an inline table that holds the path, if one does.
  for (const Placed& placed : place_lines(tree_)) {
    SyntaxLine& line = tree_.lines[placed.line];
    if (line.kind != LineKind::KeyValue || !placed.section) continue;
    const KeyPath path = joined(*placed.section, key_texts(line.key));
    if (line.value.kind == ValueKind::Table && path.size() < full.size() && is_prefix(path, full)) {
      insert_inline(line.value, KeyPath(full.begin() + static_cast<std::ptrdiff_t>(path.size()), full.end()),
                    leaf.value);
      collect_decor_comments(leaf.trailing, buffer_, newline_);
      return true;
    }
  }
  // Else below the deepest table header that holds it, or in the root.
  std::optional<std::size_t> header;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < tree_.lines.size(); ++i) {
    const SyntaxLine& line = tree_.lines[i];
    if (line.kind != LineKind::Table) continue;
    const KeyPath path = key_texts(line.key);
    if (path.size() < full.size() && is_prefix(path, full) && path.size() >= depth) {
      header = i;
      depth = path.size();
    }
  }
  const std::size_t start = header ? *header + 1 : 0;
  std::size_t at = start;
  for (std::size_t i = start; i < tree_.lines.size(); ++i) {
    const LineKind kind = tree_.lines[i].kind;
    if (kind == LineKind::Table || kind == LineKind::ArrayOfTables) break;
    if (kind == LineKind::KeyValue) at = i + 1;
  }
  SyntaxLine line;
  line.kind = LineKind::KeyValue;
  if (at > start) line.indent = tree_.lines[at - 1].indent;
  for (auto it = full.begin() + static_cast<std::ptrdiff_t>(depth); it != full.end(); ++it) {
    line.key.parts.push_back(toml::make_key_part(*it));
  }
  line.key.parts.back().after = " ";
  line.after_equals = " ";
  line.value = leaf.value;
  line.trailing = leaf.trailing;
  line.newline = newline_;
  // At the end of the text the new line takes over how the text ended.
  if (at > 0 && tree_.lines[at - 1].newline.empty()) {
    line.newline.clear();
    tree_.lines[at - 1].newline = newline_;
  }
  tree_.lines.insert(tree_.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  return true;
}

MigrationOutcome Migration::run(const Table& old_root) {
  const Value* initiative = old_root.find("initiative");
  if (initiative && initiative->kind != ValueKind::Table) return MigrationOutcome::none();
  const Value* tenacity = old_root.find("tenacity");
  if (!tenacity || tenacity->kind != ValueKind::Table) return MigrationOutcome::none();
  const Table& old = tenacity->table;
  if (!old.contains("default") && !old.contains("families")) return MigrationOutcome::none();
  const bool known_only =
      std::all_of(old.begin(), old.end(), [](const auto& e) { return e.key == "default" || e.key == "families"; });

  // What the file must mean afterwards.
  Table expected = old_root;
  Table moved;
  Table& rest = expected.find("tenacity")->table;
  for (std::string_view key : {"default", "families"}) {
    if (Value* v = rest.find(key)) {
      moved.insert_or_assign(std::string(key), std::move(*v));
      rest.erase(key);
    }
  }
  if (Value* def = moved.find("default"); def && def->kind == ValueKind::String) {
    if (auto label = new_label(def->string)) def->string = std::string(*label);
  }
  if (Value* families = moved.find("families"); families && families->kind == ValueKind::Table) {
    for (auto& entry : families->table) {
      if (entry.value.kind != ValueKind::String) continue;
      if (auto label = new_label(entry.value.string)) entry.value.string = std::string(*label);
    }
  }
  if (rest.empty()) expected.erase("tenacity");
  const bool kept_default = initiative && initiative->table.contains("default") && moved.contains("default");
  if (initiative) {
    if (!merge_table_like(*expected.find("initiative"), Value::make_table(std::move(moved)))) {
      return MigrationOutcome::none();
    }
  } else {
    expected.insert_or_assign("initiative", Value::make_table(std::move(moved)));
  }

  translate_labels();
  if (!initiative && known_only) {
    rename_tenacity();
  } else {
    std::vector<Leaf> leaves = take_moved(known_only);
    if (!initiative) {
      if (!tree_.lines.empty() && tree_.lines.back().kind != LineKind::Trivia) append_line(SyntaxLine{});
      SyntaxLine header;
      header.kind = LineKind::Table;
      header.key.parts.push_back(toml::make_key_part("initiative"));
      append_line(std::move(header));
    }
    // What the target holds so far: an incoming value whose key is taken
    // is dropped (the existing one wins) and its comment kept at the end.
    Table present = initiative ? initiative->table : Table{};
    for (const Leaf& leaf : leaves) {
      Table* table = &present;
      bool taken = false;
      for (std::size_t i = 0; i < leaf.path.size() && !taken; ++i) {
        Value* at = table->find(leaf.path[i]);
        if (!at) {
          for (std::size_t j = i; j + 1 < leaf.path.size(); ++j) {
            table = &table->insert_or_assign(leaf.path[j], Value::make_table()).table;
          }
          table->insert_or_assign(leaf.path.back(), Value::make_string({}));
          break;
        }
        if (i + 1 == leaf.path.size()) {
          taken = true;
        } else if (at->kind != ValueKind::Table) {
          return MigrationOutcome::refused();
        } else {
          table = &at->table;
        }
      }
      if (taken) {
        collect_decor_comments(leaf.trailing, buffer_, newline_);
        continue;
      }
      if (!insert_leaf(leaf)) return MigrationOutcome::refused();
    }
  }
  if (kept_default) changes_.push_back("kept the existing [initiative] default");

  std::string text = toml::render(tree_);
  if (!buffer_.empty()) {
    text += newline_;
    text += buffer_;
  }
  auto reread = toml::parse_value_tree(text);
  if (!reread || !toml::same_value(*reread, expected)) return MigrationOutcome::refused();
  return MigrationOutcome::translated(Translation{std::move(text), std::move(changes_)});
}

}  // namespace

MigrationOutcome translate_or_refuse(std::string_view text) {
  auto document = toml::parse(text);
  if (!document) return MigrationOutcome::none();
  auto root = toml::to_value_tree(*document);
  if (!root) return MigrationOutcome::none();
  // Everything with a tenacity entry that passes the gates is either
  // translated or refused; the meaning check of run() decides which.
  return Migration(std::move(*document)).run(*root);
}

std::optional<Translation> translate_tenacity_section(std::string_view text) {
  MigrationOutcome outcome = translate_or_refuse(text);
  if (outcome.kind != MigrationOutcome::Kind::Translated) return std::nullopt;
  return std::move(outcome.translation);
}

std::atomic<bool>& lock_failure_reported() {
  static std::atomic<bool> reported{false};
  return reported;
}

namespace {

std::string join_changes(const std::vector<std::string>& changes) {
  std::string out;
  for (const std::string& change : changes) {
    if (!out.empty()) out += ", ";
    out += change;
  }
  return out;
}

void warn(const WarningSink& sink, std::string message) {
  if (sink) sink(ConfigWarning{std::move(message), "", 1});
}

std::string write_failed(const WarningSink& sink, const std::string& shown, const std::string& list,
                         const ReplaceError& error, std::string text) {
  warn(sink,
       "sorv: warning: config " + shown + " uses old psyche labels (" + list +
           "); loading translated original text, but migration write did not complete: " + error.display_with_causes());
  return text;
}

// Whether the file was last changed at least the quiet period before `now`.
// The change time, which the kernel stamps at every write, rename or change
// of times, and which no caller can set: the modification time may be set
// anywhere (an unpacked archive, `cp -p`, `touch -d`), so it proves nothing.
// A change ahead of the clock proves nothing either, so it counts as recent.
bool settled(const platform::FileInfo& info, std::chrono::system_clock::time_point now) {
  return info.changed + kQuietPeriod <= now;
}

// The same file, as it was: any write, truncation, rename over it, change of
// mode or of times since gives another identity, size or change time.
bool same_state(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.type == b.type && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}

}  // namespace

std::expected<std::string, SysError> migrate_legacy_labels(Env& env, const std::string& path, bool may_rewrite,
                                                           const WarningSink& sink,
                                                           const std::optional<std::string>& within,
                                                           const std::function<void()>& before_rename) {
  const std::string shown = base::lossy_utf8(path);
  std::optional<ConfigLock> lock;
  std::optional<std::string> resolved;
  std::optional<std::string> lock_note;
  if (may_rewrite) {
    auto target = resolve_replace_target(env, path);
    std::string error;
    if (target) {
      auto taken = acquire_config_lock(env, lock_path_for(*target));
      if (taken) {
        lock.emplace(std::move(*taken));
        resolved = std::move(*target);
        // Only one writer of the file at a time gets here: what an earlier,
        // killed one left is reclaimed before this one writes its own.
        (void)sweep_replace_temp_files(env, *resolved);
      } else {
        error = taken.error().display();
      }
    } else {
      error = target.error().display_with_causes();
    }
    if (!lock && !lock_failure_reported().exchange(true)) {
      lock_note = "cannot lock config " + shown + " for migration: " + error;
    }
  }
  const std::string not_saved = "config changes from this command were not saved";

  auto first = read_text_snapshot(env, resolved ? *resolved : path, within);
  if (!first) {
    if (lock_note) {
      warn(sink, "sorv: warning: " + *lock_note +
                     "; could not read original text: " + platform::os_error_text(first.error()) + "; " + not_saved);
    }
    return std::unexpected(first.error());
  }
  MigrationOutcome outcome = translate_or_refuse(first->text);
  if (outcome.kind == MigrationOutcome::Kind::Refused) {
    std::string message = "sorv: warning: config " + shown +
                          " uses old psyche labels, but moving them would change what the file means; "
                          "loading original text, the file is unchanged";
    if (lock_note) message += "; " + *lock_note;
    warn(sink, std::move(message));
    return std::move(first->text);
  }
  if (outcome.kind == MigrationOutcome::Kind::None) {
    if (lock_note) warn(sink, "sorv: warning: " + *lock_note + "; loaded original text in memory; " + not_saved);
    return std::move(first->text);
  }
  Translation& translation = *outcome.translation;
  const std::string list = join_changes(translation.changes);
  if (!lock) {
    std::string message = "sorv: warning: config " + shown + " uses old psyche labels (" + list +
                          "); loading translated original text in memory, the file is unchanged";
    if (lock_note) message += "; " + *lock_note;
    warn(sink, std::move(message));
    return std::move(translation.text);
  }

  // An editor takes no lock: the file is replaced only when it has been
  // quiet long enough that no save can still be under way, and only if it
  // is still, right before the rename, the very file first read.
  if (!settled(first->info, env.wall_now())) {
    warn(sink, "sorv: warning: config " + shown + " uses old psyche labels (" + list +
                   "); loading translated original text in memory, the file is unchanged: it was modified moments "
                   "ago and may still be being saved; a later load migrates it");
    return std::move(translation.text);
  }
  auto second = read_text_snapshot(env, *resolved, within);
  if (!second) {
    warn(sink, "sorv: warning: cannot re-read config " + shown +
                   " before migration: " + platform::os_error_text(second.error()) +
                   "; loading translated original text (" + list + "), the file is unchanged");
    return std::move(translation.text);
  }
  if (second->text != first->text || !same_state(second->info, first->info)) {
    auto latest = translate_tenacity_section(second->text);
    const std::string detail = latest ? " (" + join_changes(latest->changes) + ")" : "";
    warn(sink, "sorv: warning: config " + shown + " changed during migration; loading latest text in memory" + detail +
                   ", the file is unchanged");
    return latest ? std::move(latest->text) : std::move(second->text);
  }

  auto staged = stage_replace(env, *resolved, translation.text);
  if (!staged) return write_failed(sink, shown, list, staged.error(), std::move(translation.text));
  if (before_rename) before_rename();
  // The last look, by name: an editor's save from here to the rename would
  // still be lost, but none before it goes unseen. A save seen here may still
  // be under way, so the text both reads agreed on is the one loaded.
  auto now = env.lstat(*resolved);
  if (!now || !same_state(*now, first->info)) {
    warn(sink, "sorv: warning: config " + shown +
                   " changed during migration; loading translated original text in memory (" + list +
                   "), the file is unchanged");
    return std::move(translation.text);
  }
  auto replaced = staged->commit();
  if (replaced) {
    warn(sink, "sorv: migrated config " + shown + ": " + list + "; loaded translated original text");
  } else if (replaced.error().committed()) {
    // The file holds the new text; only the directory sync failed, so the
    // rewrite did complete but may not survive a crash.
    warn(sink, "sorv: warning: migrated config " + shown + ": " + list +
                   "; loaded translated original text, but the rewrite may not survive a crash: " +
                   replaced.error().display_with_causes());
  } else {
    return write_failed(sink, shown, list, replaced.error(), std::move(translation.text));
  }
  return std::move(translation.text);
}

std::expected<std::string, SysError> migrate_legacy_labels(Env& env, const std::string& path, bool may_rewrite,
                                                           const WarningSink& sink,
                                                           const std::optional<std::string>& within) {
  return migrate_legacy_labels(env, path, may_rewrite, sink, within, {});
}

std::expected<std::string, SysError> migrate_legacy_labels(const std::string& path, bool may_rewrite,
                                                           const WarningSink& sink,
                                                           const std::optional<std::string>& within) {
  return migrate_legacy_labels(platform::default_env(), path, may_rewrite, sink, within);
}

}  // namespace sorv::config
