// The identifiers the core hands to Python: model ids (free text, hashed with
// FNV-1a) and session ids (random version-4 UUIDs).
#pragma once

#include "platform/sys_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sorv::core {

// 64-bit FNV-1a over the bytes of `text`, as a signed number; -1, which
// CPython reserves for a failed hash, becomes -2.
std::int64_t model_id_hash(std::string_view text);

struct SessionId {
  std::array<std::uint8_t, 16> bytes{};

  // 8-4-4-4-12 lower-case hexadecimal digits.
  std::string to_string() const;
  // The first eight bytes as a little-endian signed number; -1 becomes -2.
  std::int64_t hash() const;

  friend bool operator==(const SessionId&, const SessionId&) = default;
};

// Sixteen bytes from the system's entropy source, stamped as a version-4,
// RFC 4122 variant UUID.
std::expected<SessionId, platform::SysError> new_session_id();

// The four text forms, told apart by length: 32 hexadecimal digits, the
// hyphenated 8-4-4-4-12 form, that form in braces, and that form after
// "urn:uuid:". Digits of either case. A failure is the parser's reason, such
// as "invalid length: found 3".
std::expected<SessionId, std::string> parse_session_id(std::string_view text);

}  // namespace sorv::core
