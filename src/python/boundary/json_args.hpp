// JSON arguments and results at the boundary. Readers raise ValueError with the
// reader's display text ("{} at line {} column {}"); writers produce str.
#pragma once

#include "errors.hpp"
#include "ref.hpp"

#include "base/utf8.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::py {

// One JSON document of any kind.
std::optional<json::Value> json_value_from_text(std::string_view text) noexcept;
// A JSON array; its elements in order.
std::optional<std::vector<json::Value>> json_values_from_json(std::string_view text) noexcept;

// A str from UTF-8 bytes the module produced itself.
Ref text_result(std::string_view utf8) noexcept;
// A str from bytes that may not be UTF-8: invalid bytes raise ValueError with
// the UTF-8 check's text.
Ref checked_text_result(std::string_view bytes) noexcept;
Ref bytes_result(std::span<const std::uint8_t> bytes) noexcept;

// The compact JSON text of an array of `values`.
std::string json_array_string(const std::vector<json::Value>& values);

Ref json_value_text(const json::Value& value) noexcept;
Ref json_array_text(const std::vector<json::Value>& values) noexcept;

}  // namespace sorv::py
