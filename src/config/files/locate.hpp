// Where the configuration files are: the home and configuration directories
// from the environment, the project file found upward from the current
// directory, what of a project may be read, and the warnings a read hands to
// its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"

namespace sorv::config {

struct ConfigWarning {
  std::string message;
  std::string prefix;
  std::size_t indent = 0;

  friend bool operator==(const ConfigWarning&, const ConfigWarning&) = default;
};

// Receives each warning of one load as it arises, on the loading thread.
using WarningSink = std::function<void(ConfigWarning)>;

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
// or one in a directory that another user can write, is passed over. What
// stands there and is neither a directory nor a regular file (a link to a
// device, a FIFO) is found all the same, for the project layer to refuse with
// its warning rather than leave unseen.
std::optional<std::string> find_project_config();

// The project of a project file: the directory that holds its ".sorv".
std::optional<std::string> project_root_of(std::string_view project_file);

// --- the files of a project -----------------------------------------------------
//
// A project's files come with whatever tree the user works in, so they are
// read only when they are what they claim to be: a regular file (or, for a
// drop-in directory, a directory) that, every link followed, lies inside the
// project's directory. A link that leads out, to a file holding secrets or
// to a device, is never opened for reading, and nothing of it is quoted.

enum class ProjectEntry : std::uint8_t {
  Absent,     // nothing under the name: missing, a dangling link, or unexaminable
  Regular,    // a regular file inside the project
  Directory,  // a directory inside the project
  Refused,    // leads outside the project, or is some other kind of file
};

// How `path` (absolute, or relative to `root`) stands within the project
// directory `root`. The name is only looked at (O_PATH): nothing is opened for
// reading, so neither a FIFO nor a device is set off.
ProjectEntry judge_project_entry(platform::Env& env, const std::string& root, const std::string& path);

// `path` opened for reading, without blocking, when it names a regular file,
// judged on the open descriptor; a directory is EISDIR, anything else
// InvalidData "{path} is not a regular file". With `within`, a project's
// directory, `path` (absolute, or relative to it) is a file of that project:
// it is first only looked at (O_PATH) and opened for reading only when it lies
// inside, then judged again on the open descriptor, since the name may have
// changed meanwhile; otherwise InvalidData "{path} lies outside the project".
std::expected<platform::File, platform::SysError> open_config_file(platform::Env& env, const std::string& path,
                                                                   const std::optional<std::string>& within);

// "sorv: warning: {path}: ignored: not a regular file inside the project"
std::string project_entry_refusal(std::string_view path);

}  // namespace sorv::config
