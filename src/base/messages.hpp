// The refusal texts every record reader shares, JSON and DAG-CBOR alike.
// Their wording is part of the module's interface: callers match on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace sorv::base {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `empty` when there is no name.
inline std::string expectation_list(std::span<const std::string_view> names,
                                    std::string_view empty = "there are no fields") {
  std::string out;
  if (names.empty()) return std::string(empty);
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

inline std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

inline std::string duplicate_field(std::string_view field) { return "duplicate field `" + std::string(field) + "`"; }

inline std::string unknown_field(std::string_view found, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown field `" + std::string(found) + "`, there are no fields";
  return "unknown field `" + std::string(found) + "`, expected " + expectation_list(names);
}

inline std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + std::string(found) + "`, there are no variants";
  return "unknown variant `" + std::string(found) + "`, expected " + expectation_list(names);
}

// "struct Span with 2 elements": what the array form of a record with
// `count` fields should have held.
inline std::string record_length_expectation(std::string_view record, std::size_t count) {
  return std::string(record) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

inline std::string invalid_length(std::uint64_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

// `unexpected` is the reader's description of what it found ("map", "integer `5`", ...).
inline std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

inline std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

}  // namespace sorv::base
