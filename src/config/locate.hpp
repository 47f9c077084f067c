// Where the configuration files are: the home and configuration directories
// from the environment, the project file found upward from the current
// directory, and the warnings a read hands to its caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorv::config {

struct ConfigWarning {
  std::string message;
  std::string prefix;
  std::size_t indent = 0;

  friend bool operator==(const ConfigWarning&, const ConfigWarning&) = default;
};

// The message alone when there is no prefix; otherwise prefix, `indent`
// spaces, message.
std::string format_warning(const ConfigWarning& warning);

// $HOME when set and valid UTF-8, else $USERPROFILE the same way; none when
// the value taken is empty (an empty $HOME does not fall through).
std::optional<std::string> home_dir();

// $SORV_CONFIG_DIR when set and not empty, byte for byte; else ~/.sorv.
std::optional<std::string> config_dir();

// Equal component sequences: repeated separators, a trailing separator and
// interior "." components do not count; a leading "." and ".." do.
bool same_path(std::string_view a, std::string_view b);

// Whether `path` lies below `dir` by the same components: `dir`'s sequence
// is a proper prefix of `path`'s. Lexical only: links and ".." are not
// resolved, so a caller that trusts the answer must also check the resolved
// paths.
bool path_within(std::string_view path, std::string_view dir);

// The nearest ".sorv/config.toml" from the current directory upward,
// stopping below the home directory (whose own file is the user file). A
// cloned or shared tree is not the operator's: a file owned by another user,
// or one in a directory that another user can write, is passed over.
std::optional<std::string> find_project_config();

}  // namespace sorv::config
