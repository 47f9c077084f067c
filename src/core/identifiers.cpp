/*
 * Builds, parses, prints and hashes 16-byte session ids, and hashes model id text. Parsing picks a
 * form by byte length, strips any wrapper, checks the characters and then the layout, and only
 * then decodes the digits into bytes. Failures come back as message strings whose positions refer
 * to the caller's whole input. Both hashes pass through one last step that fits them to Python's
 * rules.
 */
#include "core/identifiers.hpp"

#include "base/utf8.hpp"
#include "platform/env.hpp"

#include <bit>
#include <cstring>

namespace sorv::core {
namespace {

std::int64_t python_hash(std::uint64_t h) {
  auto v = static_cast<std::int64_t>(h);
  // CPython reserves -1 as the error result of a hash function, so that value is moved to -2.
  return v == -1 ? -2 : v;
}

constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

// The character at byte `at` of `text` and its 1-based position, for
// "invalid character: found `{}` at {}".
std::string invalid_character(std::string_view text, std::size_t at) {
  std::string shown;
  const auto b = static_cast<std::uint8_t>(text[at]);
  if (b < 0x80) {
    shown.assign(1, text[at]);
  } else {
    // The text came from a Python str, so it is valid UTF-8; step back to the
    // start of the scalar value holding `at`.
    std::size_t start = at;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t end = start;
    base::next_code_point(text, end);
    shown.assign(text.substr(start, end - start));
    // The reported position is that of the character's first byte, even when `at` pointed at a
    // later byte of it.
    at = start;
  }
  return "invalid character: found `" + shown + "` at " + std::to_string(at + 1);
}

// 32 hexadecimal digits starting at `digits`, hyphens already removed.
SessionId from_hex(std::string_view digits) {
  SessionId id;
  // Callers must have checked every digit, since a negative hex_value would be folded into the
  // byte unnoticed. The pair "f0" gives 15 * 16 + 0 = 240.
  for (std::size_t i = 0; i < 16; ++i)
    id.bytes[i] = static_cast<std::uint8_t>(base::hex_value(digits[2 * i]) * 16 + base::hex_value(digits[2 * i + 1]));
  return id;
}

// The hyphenated form; `offset` is where it stands in the whole input, so
// positions name the caller's characters.
std::expected<SessionId, std::string> parse_hyphenated(std::string_view whole, std::size_t offset,
                                                       std::string_view text) {
  // Runs before the group checks, so a bad character is reported ahead of a misplaced hyphen.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != '-' && base::hex_value(text[i]) < 0) return std::unexpected(invalid_character(whole, offset + i));
  std::size_t groups = 1;
  for (char c : text) groups += c == '-';
  if (groups != 5) return std::unexpected("invalid group count: expected 5, found " + std::to_string(groups));
  std::string digits;
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    // Exactly four hyphens were counted above, so find succeeds for groups 0 to 3, and the last
    // group takes the rest.
    const std::size_t end = g == 4 ? text.size() : text.find('-', start);
    if (end - start != kGroupLengths[g])
      return std::unexpected("invalid group length in group " + std::to_string(g) + ": expected " +
                             std::to_string(kGroupLengths[g]) + ", found " + std::to_string(end - start));
    digits.append(text.substr(start, end - start));
    start = end + 1;
  }
  // The group lengths add up to 32, which is what from_hex reads.
  return from_hex(digits);
}

}  // namespace

std::int64_t model_id_hash(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // FNV-1a: xor first, then multiply, with unsigned wraparound. Reading bytes as unsigned keeps
  // non-ASCII text independent of the platform's char sign.
  for (unsigned char b : text) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return python_hash(h);
}

std::string SessionId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens land at offsets 8, 13, 18 and 23, giving 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::int64_t SessionId::hash() const {
  std::uint64_t v = 0;
  // Packs the first eight bytes, lowest first, so ids differing only in the last eight share a
  // hash.
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return python_hash(v);
}

std::expected<SessionId, platform::SysError> new_session_id() {
  SessionId id;
  if (auto got = platform::default_env().random_bytes(id.bytes); !got) return std::unexpected(got.error());
  // Sets the UUID version nibble to 4 and keeps the low four random bits: 0xAB becomes 0x4B.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to the binary variant 10: 0xFF becomes 0xBF.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::expected<SessionId, std::string> parse_session_id(std::string_view text) {
  switch (text.size()) {
    case 32:
      for (std::size_t i = 0; i < 32; ++i)
        if (base::hex_value(text[i]) < 0) return std::unexpected(invalid_character(text, i));
      return from_hex(text);
    case 36: return parse_hyphenated(text, 0, text);
    case 38:
      if (text.front() != '{') return std::unexpected(invalid_character(text, 0));
      if (text.back() != '}') return std::unexpected(invalid_character(text, 37));
      return parse_hyphenated(text, 1, text.substr(1, 36));
    // 9 prefix bytes plus 36; the prefix match is case-sensitive.
    case 45: {
      constexpr std::string_view kUrn = "urn:uuid:";
      for (std::size_t i = 0; i < kUrn.size(); ++i)
        if (text[i] != kUrn[i]) return std::unexpected(invalid_character(text, i));
      return parse_hyphenated(text, kUrn.size(), text.substr(kUrn.size()));
    }
    default: return std::unexpected("invalid length: found " + std::to_string(text.size()));
  }
}

}  // namespace sorv::core
