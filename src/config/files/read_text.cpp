/*
 * Turns a configuration path into checked text: open_config_file settles what may be opened, then
 * metadata, content and encoding are all taken from that one descriptor, so a renamed path cannot
 * mix two files. The plain text read is the snapshot read with its metadata dropped.
 */
#include "config/files/read_text.hpp"

#include "base/utf8.hpp"
#include "config/files/locate.hpp"
#include "platform/file_util.hpp"

namespace sorv::config {

using platform::Env;
using platform::SysError;

std::expected<TextSnapshot, SysError> read_text_snapshot(Env& env, const std::string& path,
                                                         const std::optional<std::string>& within) {
  auto file = open_config_file(env, path, within);
  if (!file) return std::unexpected(file.error());
  auto info = env.fstat(*file);
  if (!info) return std::unexpected(info.error());
  auto text = platform::read_open_regular_file(env, *file, *info, kMaxConfigBytes);
  if (!text) {
    // Recognised by equality with an error built from the same cap, so both calls must use one
    // constant; the replacement names the file.
    if (text.error() == SysError::too_large(kMaxConfigBytes)) {
      return std::unexpected(SysError::invalid_data(base::lossy_utf8(path) + " is larger than " +
                                                    std::to_string(kMaxConfigBytes) +
                                                    " bytes, the limit of a configuration file"));
    }
    return std::unexpected(text.error());
  }
  if (!base::check_utf8(*text)) return std::unexpected(SysError::invalid_data("stream did not contain valid UTF-8"));
  return TextSnapshot{std::move(*text), *info};
}

std::expected<std::string, SysError> read_text_file(Env& env, const std::string& path,
                                                    const std::optional<std::string>& within) {
  auto snapshot = read_text_snapshot(env, path, within);
  if (!snapshot) return std::unexpected(snapshot.error());
  // Moved out of the local snapshot to avoid copying up to 16 MiB.
  return std::move(snapshot->text);
}

}  // namespace sorv::config
