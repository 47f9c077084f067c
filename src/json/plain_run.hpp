// The bytes a JSON string holds as they are: everything but the quote, the
// backslash and the control characters, which end a plain run. The reader
// stops at them to decode, the writer to escape; both skip the rest eight
// bytes at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace sorv::json::detail {

constexpr bool ends_plain_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Whether one of the eight bytes of `word` ends a plain run. A byte below n
// sets its high bit in (x - n) & ~x for some byte of x, and no such bit is set
// when no byte is below n.
constexpr bool word_ends_plain_run(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t stops =
      ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((word - kOnes * 0x20) & ~word);
  return (stops & kHighs) != 0;
}

// The eight bytes of `text` from `at`, which must have as many.
inline std::uint64_t word_at(std::string_view text, std::size_t at) {
  std::uint64_t word;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

}  // namespace sorv::json::detail
