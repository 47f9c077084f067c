// Reading one configuration file, a drop-in or a lock record as text: a
// regular file within a cap, so that no name in the search (a FIFO, a device,
// a huge file) can stall a load or fill memory.
#pragma once

#include "platform/env.hpp"
#include "platform/sys_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace sorv::config {

// The most a configuration file, a drop-in or a lock record may hold: far
// above anything written by hand.
inline constexpr std::uint64_t kMaxConfigBytes = 16u << 20;

// The whole file as UTF-8 text (following links): a regular file opened
// without blocking and of at most kMaxConfigBytes, however large it says it
// is (open_config_file; with `within`, a file of that project). A larger file
// fails with InvalidData "{path} is larger than {kMaxConfigBytes} bytes, the
// limit of a configuration file"; text that is not UTF-8 with InvalidData
// "stream did not contain valid UTF-8".
std::expected<std::string, platform::SysError> read_text_file(platform::Env& env, const std::string& path,
                                                              const std::optional<std::string>& within = std::nullopt);

// A file's text and the metadata of the open file, taken before its first
// byte was read: a later look that finds the file with the same identity,
// size and times knows the text is still what the file holds.
struct TextSnapshot {
  std::string text;
  platform::FileInfo info;
};

// read_text_file with the snapshot's metadata.
std::expected<TextSnapshot, platform::SysError> read_text_snapshot(
    platform::Env& env, const std::string& path, const std::optional<std::string>& within = std::nullopt);

}  // namespace sorv::config
