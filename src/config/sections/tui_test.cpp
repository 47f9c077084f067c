/*
 * Pins how the `tui` section and its `permissions` table are read from TOML: the defaults, the
 * accepted values, and the exact message, key path and source excerpt of each refusal. Each
 * document puts the value under the key v, and the shared helpers read it as Struct<TuiConfig> or
 * Struct<ToolPermissions> and compare the outcome. There are two ways of reading, the table path
 * and the text path; where they differ, a Paths argument confines a case to one of them. kEveryKey
 * feeds both the keyed and the array form, so its rows must stay in schema order.
 */
#include "config/sections/tui.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "config/engine/config_test_support.hpp"

namespace sorv::config {
namespace {

using testing::ErrorRow;
using testing::expect_errors;
using testing::expect_reads;
using testing::Paths;
using Tui = Struct<TuiConfig>;
using Permissions = Struct<ToolPermissions>;

// One value for each of the 33 keys, in declaration order, none a default.
constexpr std::pair<const char*, const char*> kEveryKey[] = {
    {"prompt", "'p'"},
    {"no_splash", "true"},
    {"mouse_viewport", "true"},
    {"edit_mode", "'vi'"},
    {"prefix_key", "'C-b'"},
    {"gutter", "2"},
    {"footer", "'on'"},
    {"color", "'dark'"},
    {"thinking", "'off'"},
    {"tool_output_lines", "21"},
    {"spill_lines", "4"},
    {"time_marker_secs", "301"},
    {"max_tool_rounds", "41"},
    {"workflow_grace_rounds", "6"},
    {"narration_nudge_cap", "2"},
    {"narration_intent_line", "true"},
    {"permissions", "['read_only']"},
    {"debug", "true"},
    {"trace", "false"},
    {"build_check_cmd", "'make'"},
    {"num_ctx", "8192"},
    {"real_context_discovery", "false"},
    {"connect_timeout_secs", "6"},
    {"inference_timeout_secs", "121"},
    {"keep_alive", "'1h'"},
    {"markdown", "'off'"},
    {"mid_loop_trim_threshold", "41"},
    {"mid_loop_trim_tokens", "1000"},
    {"sanitize_mcp_server_names", "false"},
    {"mcp_allow_insecure_hosts", "['h']"},
    {"allow_bang_escape", "false"},
    {"allow_shell_commands", "false"},
    {"allow_shell_mutations", "true"},
};

// Checks the defaults twice: first against a value-initialised TuiConfig, then against what the
// reader returns for documents that set no known key.
TEST(TuiConfig, AbsentKeysTakeTheirDefaults) {
  // The when-absent values, spelled out rather than taken from the type.
  TuiConfig want;
  want.edit_mode = EditMode::Nano;
  want.footer = AutoSwitch::Auto;
  want.color = ColorScheme::Auto;
  want.thinking = ThinkingView::Fold;
  want.tool_output_lines = 20;
  want.spill_lines = 3;
  want.time_marker_secs = 300;
  want.max_tool_rounds = 40;
  want.workflow_grace_rounds = 5;
  want.narration_nudge_cap = 1;
  want.connect_timeout_secs = 5;
  want.inference_timeout_secs = 120;
  want.keep_alive = "5m";
  want.markdown = AutoSwitch::Auto;
  want.mid_loop_trim_threshold = 40;
  want.sanitize_mcp_server_names = true;
  want.allow_bang_escape = true;
  want.allow_shell_commands = true;
  want.allow_shell_mutations = false;
  want.permissions.preset = PermissionPresetName::WorkspaceDev;
  want.permissions.mcp_net_prompt_default = PermissionDecision::AllowOnce;
  // If a member initialiser changes without this test, the mismatch shows here, before any reading
  // is involved.
  EXPECT_TRUE(want == TuiConfig{});
  EXPECT_EQ(default_keep_alive(), "5m");
  // An empty table, an empty array and a table with one unknown key all give the defaults. The
  // unknown key holds nested arrays, a date and a negative number to show that its contents are
  // skipped, not judged.
  for (const char* doc : {"v = {}", "v = []", "[v]\ncolour = {a = [1, {b = 1979-05-27}], c = -1}\n"}) {
    expect_reads<Tui>(doc, want);
  }
  // A date-time is a table without a known key on the text path.
  expect_reads<Tui>("v = 1979-05-27", want, Paths::Text);
}

TEST(TuiConfig, Values) {
  // A one-element array sets only the first schema field, which is prompt; the fields past the end
  // of the array keep their defaults.
  TuiConfig prompt_only;
  prompt_only.prompt = "p";
  expect_reads<Tui>("v = ['p']", prompt_only);

  TuiConfig set;
  set.edit_mode = EditMode::Vi;
  // Zero, the empty string and false are written values, not absence: the gutter must come back
  // holding 0, which is unequal to an empty optional.
  set.gutter = 0;
  set.num_ctx = 0;
  set.keep_alive = "";
  set.debug = false;
  set.color = ColorScheme::Mono;
  set.footer = AutoSwitch::Off;
  set.markdown = AutoSwitch::On;
  set.thinking = ThinkingView::Stream;
  // This is 2^64 - 1, the top of the member's range.
  set.time_marker_secs = 18446744073709551615ULL;
  // The repeated "b" would expose a reader that sorted the list or dropped duplicates.
  set.mcp_allow_insecure_hosts = {"b", "a", "b"};
  set.permissions.prompt_default = PermissionDecision::Deny;
  // Enumerations are written in both accepted forms: a plain string, and a table with one key
  // whose content is empty, as in {vi = {}} or {on = []}. The text leaves out time_marker_secs so
  // that each read below can append its own. That works because permissions is an inline table, so
  // [v] is still the open table at the end.
  const std::string doc =
      "[v]\nedit_mode = {vi = {}}\ngutter = 0\nnum_ctx = 0\nkeep_alive = ''\ndebug = false\ncolor = 'mono'\n"
      "footer = 'off'\nmarkdown = {on = []}\nthinking = 'stream'\nmcp_allow_insecure_hosts = ['b', 'a', 'b']\n"
      "permissions = {prompt_default = {deny = {}}}\n";
  // The largest u64 reaches a key only on the text path, whose integers are wider.
  expect_reads<Tui>(doc + "time_marker_secs = 18446744073709551615\n", set, Paths::Text);
  // This is 2^63 - 1, the largest signed 64-bit integer, which both paths can carry.
  set.time_marker_secs = 9223372036854775807ULL;
  expect_reads<Tui>(doc + "time_marker_secs = 9223372036854775807\n", set);

  // The array form is the table form in declaration order; past the 33 keys
  // it is refused on the table path and ignored on the text path.
  std::string table = "[v]\n";
  std::string array = "v = [";
  // The first row adds "prompt = 'p'" to the table and "'p', " to the array. The comma left after
  // the last value lets the array be closed with a bracket, which TOML allows, or be given a 34th
  // element first.
  for (const auto& [key, value] : kEveryKey) {
    table += std::string(key) + " = " + value + "\n";
    array += std::string(value) + ", ";
  }
  // The keyed form is read once and then serves as the expected value for the array form, so the
  // assertions that follow must show that this reading is itself right.
  auto by_key = testing::table_read_v<Tui>(table);
  ASSERT_TRUE(by_key.has_value()) << by_key.error().display();
  // The row gives permissions as ['read_only'], so this also shows the array form working inside
  // another array or table.
  EXPECT_EQ(by_key->permissions.preset, PermissionPresetName::ReadOnly);
  EXPECT_EQ(by_key->keep_alive, "1h");
  EXPECT_EQ(by_key->mid_loop_trim_tokens, 1000u);
  EXPECT_TRUE(by_key->allow_shell_mutations);
  // A reader that ignored every key would return defaults for both forms and they would still
  // agree; this rules that out.
  EXPECT_FALSE(*by_key == TuiConfig{});
  expect_reads<Tui>(table, *by_key);
  expect_reads<Tui>(array + "]", *by_key);
  // With 34 elements for 33 fields, the text path drops the surplus one and the result is
  // unchanged.
  expect_reads<Tui>(array + "'extra']", *by_key, Paths::Text);
  expect_errors<Tui>(std::array{
      ErrorRow{array + "'extra']", "invalid length 34, expected fewer elements in array", {}, "", Paths::Table}});
}

// Covers refusals of the section as a whole and of single keys, down to a check inside the nested
// permissions table.
TEST(TuiConfig, Errors) {
  // A row holds the document, the message, the key path, the source excerpt and, if the paths
  // differ, the one it applies to. The numeric rows sit just past a limit: 65536 for u16,
  // 4294967296 for u32 and 18446744073709551616 for u64. The last is confined to the text path,
  // since it does not fit the table path's integers. An integer given for footer is refused on
  // both paths with different messages, hence its two rows.
  const ErrorRow rows[] = {
      {"v = {edit_mode = 'vim'}",
       "unknown variant `vim`, expected one of `emacs`, `vi`, `nano`",
       {"edit_mode"},
       "'vim'"},
      {"v = {footer = 'ON'}", "unknown variant `ON`, expected one of `auto`, `on`, `off`", {"footer"}, "'ON'"},
      {"v = {thinking = 'folded'}",
       "unknown variant `folded`, expected one of `stream`, `fold`, `off`",
       {"thinking"},
       "'folded'"},
      {"v = {color = 'purple'}",
       "unknown variant `purple`, expected one of `auto`, `always`, `never`, `minimal`, `inverted`, `dark`, "
       "`light`, `mono`",
       {"color"},
       "'purple'"},
      {"v = {thinking = {fold = 1}}", "expected table, found integer", {"thinking"}, "1"},
      {"v = {markdown = {}}", "wanted exactly 1 element, found 0 elements", {"markdown"}, "{}"},
      {"v = {footer = 3}", "invalid type: unit variant, expected string only", {"footer"}, "", Paths::Table},
      {"v = {footer = 3}", "wanted string or table", {"footer"}, "3", Paths::Text},
      {"v = {gutter = 65536}", "invalid value: integer `65536`, expected u16", {"gutter"}, "65536"},
      {"v = {gutter = -1}", "invalid value: integer `-1`, expected u16", {"gutter"}, "-1"},
      {"v = {tool_output_lines = -1}", "invalid value: integer `-1`, expected usize", {"tool_output_lines"}, "-1"},
      {"v = {time_marker_secs = 1.5}", "invalid type: floating point `1.5`, expected u64", {"time_marker_secs"}, "1.5"},
      {"v = {time_marker_secs = 18446744073709551616}",
       "invalid value: i128, expected u64",
       {"time_marker_secs"},
       "18446744073709551616",
       Paths::Text},
      {"v = {num_ctx = 4294967296}", "invalid value: integer `4294967296`, expected u32", {"num_ctx"}, "4294967296"},
      {"v = {mcp_allow_insecure_hosts = [1]}",
       "invalid type: integer `1`, expected a string",
       {"mcp_allow_insecure_hosts"},
       "1"},
      {"v = {mcp_allow_insecure_hosts = 'h'}",
       "invalid type: string \"h\", expected a sequence",
       {"mcp_allow_insecure_hosts"},
       "'h'"},
      {"v = {debug = 'false'}", "invalid type: string \"false\", expected a boolean", {"debug"}, "'false'"},
      {"v = {keep_alive = 5}", "invalid type: integer `5`, expected a string", {"keep_alive"}, "5"},
      {"v = {prompt = 1979-05-27}", "invalid type: map, expected a string", {"prompt"}, "1979-05-27", Paths::Text},
      {"v = true", "invalid type: boolean `true`, expected struct TuiConfig", {}, "true"},
      {"v = 1979-05-27", "invalid type: string \"1979-05-27\", expected struct TuiConfig", {}, "", Paths::Table},
      {"v = {permissions = {prompt_default = 'exit'}}",
       "prompt_default must be allow_once or deny",
       {"permissions", "prompt_default"},
       "'exit'"},
      {"v = {permissions = 'read_only'}",
       "invalid type: string \"read_only\", expected struct ToolPermissions",
       {"permissions"},
       "'read_only'"},
  };
  expect_errors<Tui>(rows);
}

TEST(TuiConfig, ADatetimeIsTextOnTheTablePathOnly) {
  TuiConfig want;
  // On the table path a date arrives as a string, so a text key accepts it. On the text path it
  // counts as a map, and the same document is refused in the Errors test.
  want.prompt = "1979-05-27";
  expect_reads<Tui>("v = {prompt = 1979-05-27}", want, Paths::Table);
}

TEST(TuiConfig, KeyPathDisplay) {
  // The key sits one level down, so the displayed path must join both names with a dot.
  auto r = testing::table_read_v<Tui>("v = {permissions = {mcp_net_prompt_default = 'back'}}");
  ASSERT_FALSE(r.has_value());
  // The whole display is the message, a line break, the dotted path in backquotes and a final line
  // break.
  EXPECT_EQ(r.error().display(),
            std::string(kMcpNetPromptDefaultMessage) + "\nin `permissions.mcp_net_prompt_default`\n");
}

TEST(ToolPermissions, DefaultsAndValues) {
  ToolPermissions defaults;
  defaults.preset = PermissionPresetName::WorkspaceDev;
  defaults.mcp_net_prompt_default = PermissionDecision::AllowOnce;
  EXPECT_TRUE(defaults == ToolPermissions{});
  expect_reads<Permissions>("v = {}", defaults);
  // The unknown key mode is ignored, whatever it holds.
  expect_reads<Permissions>("v = {mode = {x = [1, 'y']}}", defaults);

  ToolPermissions preset_only;
  preset_only.preset = PermissionPresetName::ReadOnly;
  // The first field of this schema is preset, so a lone element sets it and leaves the other five
  // at their defaults.
  expect_reads<Permissions>("v = ['read_only']", preset_only);

  struct Row {
    const char* doc;
    std::optional<PermissionDecision> prompt_default;
    // The initialiser lets the rows about prompt_default stop after two values. Rows about the mcp
    // key must still write std::nullopt, since the values are matched by position.
    PermissionDecision mcp = PermissionDecision::AllowOnce;
  };
  // The last two rows use decisions that prompt_default would refuse, which shows that the two
  // keys have separate checks. The table form {deny = {}} passes the check just as 'deny' does,
  // because the check sees the decoded decision.
  const Row rows[] = {
      {"v = {prompt_default = 'deny'}", PermissionDecision::Deny},
      {"v = {prompt_default = 'allow_once'}", PermissionDecision::AllowOnce},
      {"v = {prompt_default = {deny = {}}}", PermissionDecision::Deny},
      {"v = {mcp_net_prompt_default = 'deny_permanent'}", std::nullopt, PermissionDecision::DenyPermanent},
      {"v = {mcp_net_prompt_default = 'allow_session'}", std::nullopt, PermissionDecision::AllowSession},
  };
  // Each row starts from fresh defaults, so a key that disturbed any other member would fail the
  // comparison.
  for (const Row& row : rows) {
    ToolPermissions want;
    want.prompt_default = row.prompt_default;
    want.mcp_net_prompt_default = row.mcp;
    expect_reads<Permissions>(row.doc, want);
  }

  ToolPermissions lists;
  // An empty entry and a repeat are both kept: the list is neither filtered nor reduced to
  // distinct values.
  lists.extra_exec = {"make", "", "make"};
  lists.net = {"example.org"};
  lists.prompt = true;
  expect_reads<Permissions>("v = {extra_exec = ['make', '', 'make'], net = ['example.org'], prompt = true}", lists);
  // Past the six keys: refused on the table path, ignored on the text path.
  expect_reads<Permissions>(
      "v = ['custom', [], [], false, 'deny', 'allow_once', 'x']",
      [] {
        // Only these two members need setting: the empty lists, false and 'allow_once' in the
        // document equal the defaults, and the seventh element is dropped.
        ToolPermissions p;
        p.preset = PermissionPresetName::Custom;
        p.prompt_default = PermissionDecision::Deny;
        return p;
      }(),
      Paths::Text);
}

TEST(ToolPermissions, Errors) {
  // The tail shared by unknown-variant messages lists all eight decisions, even for
  // prompt_default, which accepts only two. Spelling is matched first, so 'Deny' gets this message
  // and never reaches the check.
  const std::string decisions =
      "one of `allow_once`, `allow_session`, `allow_permanent`, `deny`, `deny_always`, `deny_permanent`, `back`, "
      "`exit`";
  // These two follow the header's constants if the wording changes; the TuiConfig Errors test
  // spells the prompt_default text out.
  const std::string prompt_default(kPromptDefaultMessage);
  const std::string mcp(kMcpNetPromptDefaultMessage);
  // A refused check quotes the value as written, so the table form yields "{back = []}" rather
  // than the bare name. The preset rows show the rules of the table form: exactly one key, and
  // nothing inside its value. When both defaults are bad only one error is returned, and which one
  // depends on whether the document uses keys or positions.
  const ErrorRow rows[] = {
      {"v = {prompt_default = 'allow_session'}", prompt_default, {"prompt_default"}, "'allow_session'"},
      {"v = {prompt_default = 'deny_always'}", prompt_default, {"prompt_default"}, "'deny_always'"},
      {"v = {prompt_default = {back = []}}", prompt_default, {"prompt_default"}, "{back = []}"},
      {"v = {mcp_net_prompt_default = 'back'}", mcp, {"mcp_net_prompt_default"}, "'back'"},
      {"v = {mcp_net_prompt_default = 'exit'}", mcp, {"mcp_net_prompt_default"}, "'exit'"},
      // Keys are read in byte order: the mcp key sorts first whatever the document's order.
      {"v = {prompt_default = 'exit', mcp_net_prompt_default = 'exit'}", mcp, {"mcp_net_prompt_default"}, "'exit'"},
      // By position, prompt_default (element 5) is read and checked first; no key is added.
      {"v = ['custom', [], [], false, 'exit', 'exit']", prompt_default, {}, "'exit'"},
      {"v = {prompt_default = 'Deny'}", "unknown variant `Deny`, expected " + decisions, {"prompt_default"}, "'Deny'"},
      {"v = {preset = 'Workspace_dev'}",
       "unknown variant `Workspace_dev`, expected one of `read_only`, `workspace_edit`, `workspace_dev`, "
       "`workspace_full_access`, `full_access`, `custom`",
       {"preset"},
       "'Workspace_dev'"},
      {"v = {preset = {custom = {}, read_only = {}}}",
       "wanted exactly 1 element, more than 1 element",
       {"preset"},
       "{custom = {}, read_only = {}}"},
      {"v = {preset = {custom = [1]}}", "expected empty array", {"preset"}, "[1]"},
      {"v = {preset = {custom = {a = 1}}}", "expected empty table", {"preset"}, "{a = 1}"},
      {"v = {prompt = 'yes'}", "invalid type: string \"yes\", expected a boolean", {"prompt"}, "'yes'"},
      {"v = {net = 'example.org'}",
       "invalid type: string \"example.org\", expected a sequence",
       {"net"},
       "'example.org'"},
      {"v = {extra_exec = [true]}", "invalid type: boolean `true`, expected a string", {"extra_exec"}, "true"},
      {"v = 5", "invalid type: integer `5`, expected struct ToolPermissions", {}, "5"},
      {"v = ['custom', [], [], false, 'deny', 'allow_once', 'x']",
       "invalid length 7, expected fewer elements in array",
       {},
       "",
       Paths::Table},
  };
  expect_errors<Permissions>(rows);
}

}  // namespace
}  // namespace sorv::config
