// The terminal UI settings: the `tui` section (TuiConfig), its `permissions`
// table (ToolPermissions) and the display enumerations. Read with the engine's
// entry points: read_from_table<Struct<TuiConfig>>, deserialize<Enum<EditMode>>.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/engine/engine.hpp"
#include "config/engine/variants.hpp"

namespace sorv::config {

// Enumerators pair with the spellings below by position: Off has value 2 and names[2] is "off".
// Reordering one list without the other would give a key the wrong meaning.
enum class AutoSwitch : std::uint8_t { Auto, On, Off };
template <>
struct EnumSpellings<AutoSwitch> {
  // Spellings match by exact case, so 'ON' is an unknown variant. The error text lists them in
  // this order.
  static constexpr std::string_view names[] = {"auto", "on", "off"};
};

enum class ThinkingView : std::uint8_t { Stream, Fold, Off };
template <>
struct EnumSpellings<ThinkingView> {
  static constexpr std::string_view names[] = {"stream", "fold", "off"};
};

enum class EditMode : std::uint8_t { Emacs, Vi, Nano };
template <>
struct EnumSpellings<EditMode> {
  static constexpr std::string_view names[] = {"emacs", "vi", "nano"};
};

// The two default decisions are checked as they are read, so a refusal
// carries its key and position like any bad value.
Result<void> check_prompt_default(const PermissionDecision& decision);
// Accepts the six decisions other than back and exit, including the session and permanent ones
// that check_prompt_default refuses.
Result<void> check_mcp_net_prompt_default(const PermissionDecision& decision);

// The checks return these texts unchanged as the error message. The tests use the same constants
// for most of their expected errors.
inline constexpr std::string_view kPromptDefaultMessage = "prompt_default must be allow_once or deny";
inline constexpr std::string_view kMcpNetPromptDefaultMessage =
    "mcp_net_prompt_default must name a permission decision, not back or exit";

struct ToolPermissions {
  PermissionPresetName preset = PermissionPresetName::WorkspaceDev;
  std::vector<std::string> extra_exec;
  std::vector<std::string> net;
  bool prompt = false;
  // Empty means the key was absent. Once read through the schema, a present value is either
  // allow_once or deny.
  std::optional<PermissionDecision> prompt_default;
  // Not optional, so an absent key and a written allow_once give equal values.
  PermissionDecision mcp_net_prompt_default = PermissionDecision::AllowOnce;

  friend bool operator==(const ToolPermissions&, const ToolPermissions&) = default;
};

template <>
struct Schema<ToolPermissions> {
  using T = ToolPermissions;
  // This name shows up in type errors, as in "expected struct ToolPermissions".
  static constexpr std::string_view name = "ToolPermissions";
  // The order here is also the order of the array form: in ['custom', [], [], false, 'deny'] the
  // fifth element is prompt_default. A field inserted in the middle shifts the meaning of later
  // elements, so existing arrays would be read differently.
  static constexpr std::array fields = {
      field<&T::preset, Enum<PermissionPresetName>>("preset"),
      field<&T::extra_exec, List<Text>>("extra_exec").omit_default(),
      field<&T::net, List<Text>>("net").omit_default(),
      field<&T::prompt, Boolean>("prompt"),
      field<&T::prompt_default, Checked<Enum<PermissionDecision>, &check_prompt_default>>("prompt_default"),
      field<&T::mcp_net_prompt_default, Checked<Enum<PermissionDecision>, &check_mcp_net_prompt_default>>(
          "mcp_net_prompt_default"),
  };
};

// "5m": how long a model server keeps a model loaded after a request.
std::string default_keep_alive();

// The member initialisers are the when-absent values: a document that names none of these keys
// reads as TuiConfig{}. The optional members instead record that a key was absent, and leave the
// choice of a value to whoever uses them.
struct TuiConfig {
  std::optional<std::string> prompt;
  bool no_splash = false;
  bool mouse_viewport = false;
  EditMode edit_mode = EditMode::Nano;
  std::optional<std::string> prefix_key;
  // Zero is a value of its own here: gutter = 0 differs from an absent key. The type caps it at
  // 65535, and 65536 is an error rather than being wrapped.
  std::optional<std::uint16_t> gutter;
  AutoSwitch footer = AutoSwitch::Auto;
  ColorScheme color = ColorScheme::Auto;
  ThinkingView thinking = ThinkingView::Fold;
  std::size_t tool_output_lines = 20;
  std::size_t spill_lines = 3;
  // Values up to 18446744073709551615 fit, but integers above 9223372036854775807 can only be read
  // on the text path.
  std::uint64_t time_marker_secs = 300;
  std::size_t max_tool_rounds = 40;
  std::size_t workflow_grace_rounds = 5;
  std::size_t narration_nudge_cap = 1;
  bool narration_intent_line = false;
  ToolPermissions permissions;
  // Three states: absent, false and true. A written false does not compare equal to an absent key.
  std::optional<bool> debug;
  std::optional<bool> trace;
  std::optional<std::string> build_check_cmd;
  std::optional<std::uint32_t> num_ctx;
  std::optional<bool> real_context_discovery;
  std::uint64_t connect_timeout_secs = 5;
  std::uint64_t inference_timeout_secs = 120;
  // An empty string in the document is kept as empty; only an absent key gives "5m".
  std::string keep_alive = default_keep_alive();
  AutoSwitch markdown = AutoSwitch::Auto;
  std::size_t mid_loop_trim_threshold = 40;
  std::optional<std::size_t> mid_loop_trim_tokens;
  bool sanitize_mcp_server_names = true;
  // Written order and repeats are kept, so ['b', 'a', 'b'] stays three entries.
  std::vector<std::string> mcp_allow_insecure_hosts;
  bool allow_bang_escape = true;
  bool allow_shell_commands = true;
  bool allow_shell_mutations = false;

  friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};

template <>
struct Schema<TuiConfig> {
  using T = TuiConfig;
  static constexpr std::string_view name = "TuiConfig";
  // Thirty-three fields, whose order is also the array form's order, so prompt is the first
  // element and permissions the seventeenth. A new key needs a member, an entry here and a row in
  // the test's kEveryKey at the same place; appending at the end keeps the meaning of existing
  // arrays.
  static constexpr std::array fields = {
      field<&T::prompt, Text>("prompt"),
      field<&T::no_splash, Boolean>("no_splash"),
      field<&T::mouse_viewport, Boolean>("mouse_viewport"),
      field<&T::edit_mode, Enum<EditMode>>("edit_mode"),
      field<&T::prefix_key, Text>("prefix_key"),
      field<&T::gutter, U16>("gutter"),
      field<&T::footer, Enum<AutoSwitch>>("footer"),
      field<&T::color, Enum<ColorScheme>>("color"),
      field<&T::thinking, Enum<ThinkingView>>("thinking"),
      field<&T::tool_output_lines, Usize>("tool_output_lines"),
      field<&T::spill_lines, Usize>("spill_lines"),
      field<&T::time_marker_secs, U64>("time_marker_secs"),
      field<&T::max_tool_rounds, Usize>("max_tool_rounds"),
      field<&T::workflow_grace_rounds, Usize>("workflow_grace_rounds"),
      field<&T::narration_nudge_cap, Usize>("narration_nudge_cap"),
      field<&T::narration_intent_line, Boolean>("narration_intent_line"),
      field<&T::permissions, Struct<ToolPermissions>>("permissions"),
      field<&T::debug, Boolean>("debug"),
      field<&T::trace, Boolean>("trace"),
      field<&T::build_check_cmd, Text>("build_check_cmd"),
      field<&T::num_ctx, U32>("num_ctx"),
      field<&T::real_context_discovery, Boolean>("real_context_discovery"),
      field<&T::connect_timeout_secs, U64>("connect_timeout_secs"),
      field<&T::inference_timeout_secs, U64>("inference_timeout_secs"),
      field<&T::keep_alive, Text>("keep_alive"),
      field<&T::markdown, Enum<AutoSwitch>>("markdown"),
      field<&T::mid_loop_trim_threshold, Usize>("mid_loop_trim_threshold"),
      field<&T::mid_loop_trim_tokens, Usize>("mid_loop_trim_tokens"),
      field<&T::sanitize_mcp_server_names, Boolean>("sanitize_mcp_server_names"),
      field<&T::mcp_allow_insecure_hosts, List<Text>>("mcp_allow_insecure_hosts").omit_default(),
      field<&T::allow_bang_escape, Boolean>("allow_bang_escape"),
      field<&T::allow_shell_commands, Boolean>("allow_shell_commands"),
      field<&T::allow_shell_mutations, Boolean>("allow_shell_mutations"),
  };
};

}  // namespace sorv::config
