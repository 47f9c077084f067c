// The names of an enumeration's variants, stated once beside it:
//
//   enum class Color : std::uint8_t { Red, Green };
//   template <> struct base::EnumNames<Color> {
//     static constexpr std::string_view names[] = {"red", "green"};
//   };
//
// `names` is indexed by the variant's value, so the variants must count up
// from 0 without gaps; `enum_count` lets a declaration check that it named
// them all. Readers that accept other spellings too (aliases) declare those
// beside their schema; the names here are the ones written.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace sorv::base {

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  { std::span<const std::string_view>(EnumNames<E>::names) };
};

template <NamedEnum E>
constexpr std::span<const std::string_view> enum_names() {
  return EnumNames<E>::names;
}

template <NamedEnum E>
constexpr std::size_t enum_count() {
  return std::size(EnumNames<E>::names);
}

template <NamedEnum E>
constexpr std::string_view name_of(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(std::to_underlying(value))];
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto names = enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace sorv::base
