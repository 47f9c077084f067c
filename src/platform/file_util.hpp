// Composite file operations built on an Env: whole writes, bounded reads of
// regular files, temporary siblings and the durable replace.
//
// Temporary files are named ".tmp" followed by six characters drawn from
// A-Z, a-z and 0-9, and are created exclusively in the target's directory.
#pragma once

#include "platform/env.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::platform {

inline constexpr std::string_view kTempPrefix = ".tmp";
inline constexpr std::size_t kTempRandomChars = 6;
inline constexpr int kMaxTempAttempts = 65536;

// `a/b` with exactly one separator between the two.
std::string join_path(std::string_view dir, std::string_view name);

// The directory that holds `path`: "." for a bare name, nothing for "" and
// "/". Trailing and doubled separators are ignored.
std::optional<std::string> parent_path(std::string_view path);

// Writes every byte, retrying interrupted and partial writes; a write that
// accepts nothing fails with WriteZero.
std::expected<void, SysError> write_all(Env& env, File& file, std::span<const std::uint8_t> data);

// Reads a regular file of at most `limit` bytes:
//  - metadata first (following links): a missing file is NotFound, anything
//    but a regular file is InvalidData "record is not a regular file";
//  - after opening, the same check on the open file, and a reported size above
//    `limit` is InvalidData "record bytes exceed limit {limit}";
//  - never reads more than limit + 1 bytes, so a file that grows after the
//    check is caught by the same error rather than read whole.
std::expected<std::vector<std::uint8_t>, SysError> read_regular_file(Env& env, const std::string& path,
                                                                      std::uint64_t limit);

struct TempFile {
  File file;
  std::string path;
};

// A new temporary file in `dir`, opened read-write with O_CREAT | O_EXCL and
// `mode`. A taken name is retried with a fresh one, kMaxTempAttempts times in
// all, then AlreadyExists "too many temporary files exist".
std::expected<TempFile, SysError> create_temp_file(Env& env, const std::string& dir, mode_t mode);

// Replaces `dir`/`name` with `bytes` so that a crash leaves either the old or
// the new content under the name: temporary sibling, write, sync, rename over
// the name, sync `dir`. The temporary file is removed on every failure before
// the rename has happened. A failure of the final directory sync is reported
// although the new file is in place.
std::expected<void, SysError> replace_file_durably(Env& env, const std::string& dir, std::string_view name,
                                                    std::span<const std::uint8_t> bytes, mode_t mode);

}  // namespace sorv::platform
