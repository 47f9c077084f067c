// Text seen as the bytes it is made of, for the interfaces that take bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace sorv::base {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes seen as text, for comparing material with the text it should hold.
inline std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace sorv::base
