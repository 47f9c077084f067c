// The count of calls a C++ benchmark takes as its argument.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace sorv::bench {

// A count the whole argument spells, from 1 up; anything else is refused, so
// that no figure is the median of no calls.
inline std::optional<int> parse_calls(std::string_view text) {
  int calls = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), calls);
  if (error != std::errc{} || end != text.data() + text.size() || calls < 1) return std::nullopt;
  return calls;
}

}  // namespace sorv::bench
