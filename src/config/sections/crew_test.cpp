/*
 * Checks which values the readers give for crews, caveats and permission presets, and which
 * message, key path and source excerpt a bad document gives. In the tables of rows each document
 * keeps its value under the key `v`, and that key is left out of the expected path. Expected
 * values start from default-built structs and set just what differs, so defaulted equality also
 * catches a field that was filled in unasked. A row naming Paths::Table or Paths::Text holds for
 * that path alone; where the two disagree, one document can stand as a value for one path and as
 * an error for the other.
 */
#include "config/sections/crew.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/engine/config_test_support.hpp"
#include "toml/toml.hpp"

namespace sorv::config {
namespace {

using testing::ErrorRow;
using testing::expect_errors;
using testing::expect_values;
using testing::Paths;
using testing::ValueRow;

using Crews = std::map<std::string, Crew>;
using CrewsReader = Map<Struct<Crew>>;

// All other fields stay nullopt, which is what an absent key has to read as. An empty planner is
// passed on as it is, because a required key must be present but may hold empty text.
Crew planner_only(std::string planner) {
  Crew c;
  c.planner = std::move(planner);
  return c;
}

// Array form assigns by position, in the order of Schema<Crew>::fields: planner, navigator,
// triage, loop, role_timeout_secs, test, budgets. Reordering those fields would leave the table
// rows passing but change what the array rows mean.
TEST(Crews, Values) {
  // A timeout of 0 is a value and must not collapse into nullopt. The second 'auth' is kept
  // because the review list is read as a List, in document order, not as a Set. The budgets are
  // positional too: 3 attempts, 10 files, 400 lines.
  Crew full{.planner = "p",
            .navigator = "n",
            .triage = "t",
            .loop = "l",
            .role_timeout_secs = 0,
            .test = "x",
            .budgets = CrewBudgets{3, 10, 400, {"auth", "db", "auth"}}};
  // An empty budgets table or array gives an engaged CrewBudgets with nothing set, which compares
  // unequal to the nullopt of a crew without the key.
  Crew empty_budgets = planner_only("p");
  empty_budgets.budgets = CrewBudgets{};
  Crew timeout_max = planner_only("p");
  // The largest u64, 2^64 - 1, is above the signed 64-bit range, and its row is expected to read
  // on the text path only.
  timeout_max.role_timeout_secs = 18446744073709551615u;
  Crew timeout_i64 = planner_only("p");
  // The largest signed 64-bit value, 2^63 - 1, has a row without a path restriction, so it marks
  // the upper end of what is expected to read everywhere.
  timeout_i64.role_timeout_secs = 9223372036854775807u;
  // In the row on name order, A is byte 0x41, z is 0x7A and é starts with 0xC3 in UTF-8, so é
  // comes last although it stands second in the document. The surplus eighth element is ignored on
  // the text path; the error test has the table path refusing one. The unquoted date likewise
  // becomes planner text on the table path and is an error on the text path.
  expect_values<CrewsReader>({
      {"v = {}", Crews{}},
      {"[v.alpha]\nplanner = 'p'\n", Crews{{"alpha", planner_only("p")}}},
      {"[v.alpha]\nplanner = ''\n", Crews{{"alpha", planner_only("")}}},
      // Keys in any order; unknown keys skipped whatever they hold.
      {"[v.alpha]\ntest = 'x'\nreviewer = 'r'\nbudgets = {require_human_review_on = ['auth', 'db', 'auth'], "
       "max_lines_changed = 400, max_files_touched = 10, max_attempts = 3}\nrole_timeout_secs = 0\nloop = 'l'\n"
       "triage = 't'\nnavigator = 'n'\nplanner = 'p'\n[v.alpha.junk]\nx = [1, {y = 'z'}]\n",
       Crews{{"alpha", full}}},
      {"v.alpha = {planner = 'p', budgets = {}}", Crews{{"alpha", empty_budgets}}},
      {"v.alpha = {planner = 'p', budgets = []}", Crews{{"alpha", empty_budgets}}},
      // Names in ascending byte order, whatever the document order.
      {"v = {'z' = {planner = 'p'}, 'é' = {planner = 'p'}, A = {planner = 'p'}}",
       Crews{{"A", planner_only("p")}, {"z", planner_only("p")}, {"é", planner_only("p")}}},
      // Array form: by position, later keys absent.
      {"v.alpha = ['p']", Crews{{"alpha", planner_only("p")}}},
      {"v.alpha = ['p', 'n', 't', 'l', 0, 'x', [3, 10, 400, ['auth', 'db', 'auth']]]", Crews{{"alpha", full}}},
      {"v.alpha = ['p', 'n', 't', 'l', 0, 'x', [3, 10, 400, ['auth', 'db', 'auth']], 'surplus']",
       Crews{{"alpha", full}}, Paths::Text},
      {"v.alpha = {planner = 'p', role_timeout_secs = 18446744073709551615}", Crews{{"alpha", timeout_max}},
       Paths::Text},
      {"v.alpha = {planner = 'p', role_timeout_secs = 9223372036854775807}", Crews{{"alpha", timeout_i64}}},
      {"v.alpha = {planner = 2025-03-01}", Crews{{"alpha", planner_only("2025-03-01")}}, Paths::Table},
  });
}

// Table and array forms fail differently when the planner is absent: a table reports the missing
// field by name, while an empty array reports its length against the 7 fields.
TEST(Crews, Errors) {
  // A row holds the document, the message, the key path and the excerpt the error points at. List
  // positions are not part of the path: the 2 in ['a', 2] is reported at alpha, budgets,
  // require_human_review_on. The numeric rows sit just outside the ranges: -1 below zero,
  // 4294967296 one past u32, 18446744073709551616 one past u64. A negative integer is an invalid
  // value, whereas 1.5 is already an invalid type.
  expect_errors<CrewsReader>({
      {"[[v]]\nplanner = 'p'\n", "invalid type: sequence, expected a map", {}, "", Paths::Table},
      {"v = [{planner = 'p'}]", "invalid type: sequence, expected a map", {}, "[{planner = 'p'}]"},
      {"v = 'crew'", "invalid type: string \"crew\", expected a map", {}, "'crew'"},
      {"v = {alpha = 'x'}", "invalid type: string \"x\", expected struct Crew", {"alpha"}, "'x'"},
      {"v = {alpha = 7}", "invalid type: integer `7`, expected struct Crew", {"alpha"}, "7"},
      {"v = {alpha = {navigator = 'n', triage = 't', loop = 'l', role_timeout_secs = 1, test = 't', budgets = {}}}",
       "missing field `planner`",
       {"alpha"},
       "{navigator = 'n', triage = 't', loop = 'l', role_timeout_secs = 1, test = 't', budgets = {}}"},
      {"v = {alpha = []}", "invalid length 0, expected struct Crew with 7 elements", {"alpha"}, "[]"},
      {"v = {alpha = ['p', 'n', 't', 'l', 0, 'x', {}, 'surplus']}",
       "invalid length 8, expected fewer elements in array",
       {"alpha"},
       "",
       Paths::Table},
      {"v = {alpha = {planner = 1}}", "invalid type: integer `1`, expected a string", {"alpha", "planner"}, "1"},
      {"v = {alpha = {planner = 'p', navigator = true}}",
       "invalid type: boolean `true`, expected a string",
       {"alpha", "navigator"},
       "true"},
      {"v = {alpha = {planner = 2025-03-01}}",
       "invalid type: map, expected a string",
       {"alpha", "planner"},
       "2025-03-01",
       Paths::Text},
      {"v = {alpha = {planner = 'p', role_timeout_secs = -1}}",
       "invalid value: integer `-1`, expected u64",
       {"alpha", "role_timeout_secs"},
       "-1"},
      {"v = {alpha = {planner = 'p', role_timeout_secs = 1.5}}",
       "invalid type: floating point `1.5`, expected u64",
       {"alpha", "role_timeout_secs"},
       "1.5"},
      {"v = {alpha = {planner = 'p', role_timeout_secs = 18446744073709551616}}",
       "invalid value: i128, expected u64",
       {"alpha", "role_timeout_secs"},
       "18446744073709551616",
       Paths::Text},
      {"v = {alpha = {planner = 'p', budgets = 'b'}}",
       "invalid type: string \"b\", expected struct CrewBudgets",
       {"alpha", "budgets"},
       "'b'"},
      {"v = {alpha = {planner = 'p', budgets = {max_attempts = -1}}}",
       "invalid value: integer `-1`, expected u32",
       {"alpha", "budgets", "max_attempts"},
       "-1"},
      {"v = {alpha = {planner = 'p', budgets = {max_lines_changed = 4294967296}}}",
       "invalid value: integer `4294967296`, expected u32",
       {"alpha", "budgets", "max_lines_changed"},
       "4294967296"},
      {"v = {alpha = {planner = 'p', budgets = {require_human_review_on = 'auth'}}}",
       "invalid type: string \"auth\", expected a sequence",
       {"alpha", "budgets", "require_human_review_on"},
       "'auth'"},
      {"v = {alpha = {planner = 'p', budgets = {require_human_review_on = ['a', 2]}}}",
       "invalid type: integer `2`, expected a string",
       {"alpha", "budgets", "require_human_review_on"},
       "2"},
      {"v = {alpha = {planner = 'p', budgets = [1, 2, 3, [], 5]}}",
       "invalid length 5, expected fewer elements in array",
       {"alpha", "budgets"},
       "",
       Paths::Table},
      // Of two bad crews, the first in byte order of names is reported.
      {"[v.b]\nplanner = 1\n[v.a]\nplanner = 2\n",
       "invalid type: integer `2`, expected a string",
       {"a", "planner"},
       "2"},
  });
}

// A crews drop-in file holds one crew at its top level.
TEST(Crews, DropInFile) {
  // The reader is Struct<Crew> without the Map, so the keys stand at the top level and no crew
  // name appears. The [budgets] header has to come last, since TOML assigns every key after it to
  // that table.
  auto crew = testing::text_read<Struct<Crew>>("planner = 'p'\nloop = 'l'\n[budgets]\nmax_attempts = 2\n");
  // Stops the test when reading failed, because the crew is dereferenced below. The error text is
  // streamed on failure only, when there is an error to show.
  ASSERT_TRUE(crew.has_value()) << crew.error().display();
  Crew want = planner_only("p");
  want.loop = "l";
  // Only max_attempts was given, so the other two limits stay nullopt and the review list stays
  // empty.
  want.budgets = CrewBudgets{2, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(*crew, want);

  // An optional key alone is not enough for a crew, in a drop-in file as in the map.
  const std::string text = "navigator = 'n'\n";
  auto missing = testing::text_read<Struct<Crew>>(text);
  // Must hold before error() is used on the next line.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `planner`");
}

// --- caveats ----------------------------------------------------------------------

constexpr std::string_view kOpen =
    "v = {fs_read = 'all', fs_write = 'all', exec = 'all', net = 'all', max_calls = 'unlimited', "
    "valid_for_generation = 'all'}";

// A default-built variant holds its first alternative, so untouched fields of a Caveats mean
// AllItems or Unlimited. The tests rely on this: `net` is never assigned below, yet matches 'all'
// in the documents.
TEST(Caveats, Values) {
  Caveats narrow;
  // The documents give ['b', 'a', 'b']; the set drops the repeat and sorts, leaving a, b.
  narrow.fs_read = std::set<std::string>{"a", "b"};
  // An empty set is the second alternative and admits nothing. It must stay distinct from
  // AllItems, or `only = []` would open the scope instead of closing it.
  narrow.fs_write = std::set<std::string>{};
  // The empty text is an item like any other, so this set has two members.
  narrow.exec = std::set<std::string>{"", "2025-03-01"};
  // The type has to be spelled out: a plain 0 is an int, and std::variant refuses its narrowing
  // conversion to the std::uint64_t alternative.
  narrow.max_calls = std::uint64_t{0};
  narrow.valid_for_generation = std::set<std::uint64_t>{1, 3};
  Caveats capped;
  // The upper end of the limit; as with the crew timeout, its row is for the text path.
  capped.max_calls = std::uint64_t{18446744073709551615u};
  // The array rows follow the order of Schema<Caveats>::fields, so max_calls is the fifth element
  // and the generations the sixth. The unknown key `extra` holds {only = 'x'}, which would be an
  // error in a scope; the row passes only if unknown keys are skipped without being read as one.
  expect_values<Struct<Caveats>>({
      {kOpen, Caveats{}},
      // One-entry tables with empty content read like the plain spelling; an
      // unknown key beside the six is skipped.
      {"[v]\nfs_read = {all = {}}\nfs_write = {all = []}\nexec = 'all'\nnet = 'all'\nmax_calls = {unlimited = {}}\n"
       "valid_for_generation = {all = {}}\nextra = {only = 'x'}\n",
       Caveats{}},
      {"[v]\nfs_read = {only = ['b', 'a', 'b']}\nfs_write = {only = []}\nexec = {only = ['', '2025-03-01']}\n"
       "net = 'all'\nmax_calls = {at_most = 0}\nvalid_for_generation = {only = [3, 1, 3]}\n",
       narrow},
      {"v = [{only = ['b', 'a', 'b']}, {only = []}, {only = ['', '2025-03-01']}, 'all', {at_most = 0}, "
       "{only = [3, 1, 3]}]",
       narrow},
      {"v = ['all', 'all', 'all', 'all', 'unlimited', 'all', 'surplus']", Caveats{}, Paths::Text},
      {"[v]\nfs_read = 'all'\nfs_write = 'all'\nexec = 'all'\nnet = 'all'\n"
       "max_calls = {at_most = 18446744073709551615}\nvalid_for_generation = 'all'\n",
       capped, Paths::Text},
      // A date-time item is its text on the table path.
      {"[v]\nfs_read = 'all'\nfs_write = 'all'\nexec = {only = ['', 2025-03-01]}\nnet = 'all'\n"
       "max_calls = {at_most = 0}\nvalid_for_generation = 'all'\n",
       [] {
         // Only exec and max_calls leave their defaults. The unquoted date must give the same text
         // as the quoted one in `narrow`.
         Caveats c;
         c.exec = std::set<std::string>{"", "2025-03-01"};
         c.max_calls = std::uint64_t{0};
         return c;
       }(),
       Paths::Table},
  });
}

// The six keys given as `all`, with `key` replaced by `value`.
std::string clamp_with(std::string_view key, std::string_view value) {
  // `value` is pasted in as raw TOML, so callers bring their own quotes: clamp_with("net", "1")
  // yields the line net = 1, an integer.
  std::string doc = "[v]\n";
  // All six keys are required, so the five others are written with valid values and an error can
  // come only from the replaced one. A `key` outside this list replaces nothing and gives the
  // fully open document.
  for (std::string_view k : {"fs_read", "fs_write", "exec", "net", "max_calls", "valid_for_generation"}) {
    doc += std::string(k) + " = ";
    if (k == key) doc += value;
    else doc += k == "max_calls" ? "'unlimited'" : "'all'";
    doc += "\n";
  }
  return doc;
}

TEST(Caveats, Errors) {
  // 'only' and 'at_most' are known variants that carry data, so the bare string is refused for its
  // missing content and not as an unknown variant.
  const std::string unit = "invalid type: unit variant, expected newtype variant";
  // Names appear in the order of kCaveatScopeNames; changing that table changes this text.
  const std::string scopes = "expected `all` or `only`";
  const std::string limits = "expected `unlimited` or `at_most`";
  // Held here so the rows' views stay valid.
  const std::vector<std::string> docs = {
      clamp_with("exec", "'only'"),                       // 0
      clamp_with("exec", "'any'"),                        // 1
      clamp_with("fs_write", "{only = 'x'}"),             // 2
      clamp_with("valid_for_generation", "{only = [-1]}"),  // 3
      clamp_with("valid_for_generation", "{only = ['1']}"),  // 4
      clamp_with("max_calls", "'at_most'"),               // 5
      clamp_with("max_calls", "'none'"),                  // 6
      clamp_with("max_calls", "{at_most = -1}"),          // 7
      clamp_with("max_calls", "{at_most = '5'}"),         // 8
      clamp_with("net", "{}"),                            // 9
      clamp_with("net", "{all = {}, only = []}"),         // 10
      clamp_with("net", "{all = 1}"),                     // 11
      clamp_with("net", "{all = [1]}"),                   // 12
      clamp_with("net", "{all = {x = 1}}"),               // 13
      clamp_with("net", "1"),                             // 14
      clamp_with("fs_read", "{only = [1]}"),              // 15
      clamp_with("fs_read", "{any = []}"),                // 16
      clamp_with("max_calls", "{unlimited = 'x'}"),       // 17
  };
  // Missing keys are reported in schema order: {} lacks all six and names fs_read, {fs_read =
  // 'all'} names fs_write. A variant without data takes only an empty table or array as content,
  // hence the separate messages for 1, [1] and {x = 1}. docs[14] appears twice because the two
  // paths word the same failure differently. For docs[16] the excerpt is the bare key any, without
  // quotes, since the unknown name is a key there.
  expect_errors<Struct<Caveats>>({
      {"v = {fs_read = 'all'}", "missing field `fs_write`", {}, "{fs_read = 'all'}"},
      {"v = {fs_read = 'all', fs_write = 'all', exec = 'all', net = 'all', max_calls = 'unlimited'}",
       "missing field `valid_for_generation`",
       {},
       "{fs_read = 'all', fs_write = 'all', exec = 'all', net = 'all', max_calls = 'unlimited'}"},
      {"v = {}", "missing field `fs_read`", {}, "{}"},
      {"v = ['all', 'all', 'all', 'all', 'unlimited']",
       "invalid length 5, expected struct Caveats with 6 elements",
       {},
       "['all', 'all', 'all', 'all', 'unlimited']"},
      {"v = []", "invalid length 0, expected struct Caveats with 6 elements", {}, "[]"},
      {"v = ['all', 'all', 'all', 'all', 'unlimited', 'all', 'surplus']",
       "invalid length 7, expected fewer elements in array",
       {},
       "",
       Paths::Table},
      {"v = 'all'", "invalid type: string \"all\", expected struct Caveats", {}, "'all'"},
      {docs[0], unit, {"exec"}, "'only'"},
      {docs[1], "unknown variant `any`, " + scopes, {"exec"}, "'any'"},
      {docs[2], "invalid type: string \"x\", expected a sequence", {"fs_write"}, "'x'"},
      {docs[3], "invalid value: integer `-1`, expected u64", {"valid_for_generation"}, "-1"},
      {docs[4], "invalid type: string \"1\", expected u64", {"valid_for_generation"}, "'1'"},
      {docs[5], unit, {"max_calls"}, "'at_most'"},
      {docs[6], "unknown variant `none`, " + limits, {"max_calls"}, "'none'"},
      {docs[7], "invalid value: integer `-1`, expected u64", {"max_calls"}, "-1"},
      {docs[8], "invalid type: string \"5\", expected u64", {"max_calls"}, "'5'"},
      {docs[9], "wanted exactly 1 element, found 0 elements", {"net"}, "{}"},
      {docs[10], "wanted exactly 1 element, more than 1 element", {"net"}, "{all = {}, only = []}"},
      {docs[11], "expected table, found integer", {"net"}, "1"},
      {docs[12], "expected empty array", {"net"}, "[1]"},
      {docs[13], "expected empty table", {"net"}, "{x = 1}"},
      {docs[14], "invalid type: unit variant, expected string only", {"net"}, "", Paths::Table},
      {docs[14], "wanted string or table", {"net"}, "1", Paths::Text},
      {docs[15], "invalid type: integer `1`, expected a string", {"fs_read"}, "1"},
      {docs[16], "unknown variant `any`, " + scopes, {"fs_read"}, "any"},
      {docs[17], "expected table, found string", {"max_calls"}, "'x'"},
  });
}

// --- permission presets ---------------------------------------------------------

using Presets = std::map<std::string, NamedPermissionPreset>;
using PresetsReader = Map<Struct<NamedPermissionPreset>>;

// Takes a ScopeSpec so that a keyword or a vector of texts converts at the call. Assigning it
// engages fs_read even for an empty vector, while the other fields keep their defaults.
NamedPermissionPreset scoped(ScopeSpec scope) {
  NamedPermissionPreset p;
  p.fs_read = std::move(scope);
  return p;
}

// Three similar scopes must stay apart: no fs_read is nullopt, 'none' is a keyword, and [] is an
// empty vector.
TEST(PermissionPresets, Values) {
  using List = std::vector<std::string>;
  // List is the local vector alias here, not the engine's reader. The values follow the field
  // order, which is also that of the array form: fs_read, readonly, exec_allow, deny, max_calls.
  // Repeats are kept, and a max_calls of 0 is an engaged limit.
  NamedPermissionPreset full{List{"src", "src"}, true, List{"make", "make"}, List{"rm"}, 0};
  // An array given for a preset holds its fields, so ['all'] sets fs_read to the keyword; a list
  // scope needs a second level, as in [['src', 'src'], ...]. Unlike a crew, a preset may be [],
  // since none of its fields is required.
  expect_values<PresetsReader>({
      {"v = {}", Presets{}},
      {"[v.p]\n", Presets{{"p", NamedPermissionPreset{}}}},
      {"v.p = []", Presets{{"p", NamedPermissionPreset{}}}},
      {"v.p = {fs_read = 'all'}", Presets{{"p", scoped(ScopeKeyword::All)}}},
      {"v.p = {fs_read = 'none'}", Presets{{"p", scoped(ScopeKeyword::None)}}},
      {"v.p = {fs_read = []}", Presets{{"p", scoped(List{})}}},
      {"v.p = {fs_read = ['b', 'a', 'b']}", Presets{{"p", scoped(List{"b", "a", "b"})}}},
      {"v.p = {fs_read = ['x', 2025-03-01]}", Presets{{"p", scoped(List{"x", "2025-03-01"})}}, Paths::Table},
      {"v.p = ['all']", Presets{{"p", scoped(ScopeKeyword::All)}}},
      {"[v.p]\nmax_calls = 0\ndeny = ['rm']\nexec_allow = ['make', 'make']\nreadonly = true\nfs_read = ['src', 'src']\n"
       "other = {fs_read = 1, deep = [[{}]]}\n",
       Presets{{"p", full}}},
      {"v.p = [['src', 'src'], true, ['make', 'make'], ['rm'], 0]", Presets{{"p", full}}},
      {"v.p = [['src', 'src'], true, ['make', 'make'], ['rm'], 0, 'surplus']", Presets{{"p", full}}, Paths::Text},
  });
}

TEST(PermissionPresets, Errors) {
  // A scope that fits neither form gets this one message for the whole value. For ['a', 1] the
  // excerpt is therefore the full array, while the plain list in deny = [1] blames the 1 itself.
  const std::string untagged = "data did not match any variant of untagged enum ScopeSpec";
  // Keywords are case-sensitive, so 'ALL' fails. {all = {}} fails as well, although a caveat scope
  // accepts it, because an untagged scope has no one-entry table form. The overflowing literal is
  // 2^128.
  expect_errors<PresetsReader>({
      {"v = [{}]", "invalid type: sequence, expected a map", {}, "[{}]"},
      {"v = {p = 'all'}", "invalid type: string \"all\", expected struct NamedPermissionPreset", {"p"}, "'all'"},
      {"v.p = [[], false, [], [], 0, 'surplus']",
       "invalid length 6, expected fewer elements in array",
       {"p"},
       "",
       Paths::Table},
      {"v.p = {fs_read = 'ALL'}", untagged, {"p", "fs_read"}, "'ALL'"},
      {"v.p = {fs_read = ['a', 1]}", untagged, {"p", "fs_read"}, "['a', 1]"},
      {"v.p = {fs_read = {all = {}}}", untagged, {"p", "fs_read"}, "{all = {}}"},
      {"v.p = {fs_read = true}", untagged, {"p", "fs_read"}, "true"},
      {"v.p = {fs_read = 2025-03-01}", untagged, {"p", "fs_read"}, "2025-03-01", Paths::Text},
      // The value is taken whole first: a literal beyond every integer range
      // fails there, with the number's own message.
      {"v.p = {fs_read = ['a', 340282366920938463463374607431768211456]}",
       "integer number overflowed",
       {"p", "fs_read"},
       "340282366920938463463374607431768211456",
       Paths::Text},
      {"v.p = {readonly = 'true'}", "invalid type: string \"true\", expected a boolean", {"p", "readonly"}, "'true'"},
      {"v.p = {exec_allow = 'make'}",
       "invalid type: string \"make\", expected a sequence",
       {"p", "exec_allow"},
       "'make'"},
      {"v.p = {deny = [1]}", "invalid type: integer `1`, expected a string", {"p", "deny"}, "1"},
      {"v.p = {max_calls = -1}", "invalid value: integer `-1`, expected u64", {"p", "max_calls"}, "-1"},
      {"v.p = {max_calls = 'x'}", "invalid type: string \"x\", expected u64", {"p", "max_calls"}, "'x'"},
  });
}

}  // namespace
}  // namespace sorv::config
