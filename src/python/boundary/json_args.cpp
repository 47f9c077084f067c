/*
 * Carries JSON, text and bytes between C++ values and Python objects. Reading goes through one
 * helper that turns a parse error into its mapped exception, and writing builds a string first and
 * then copies it into a str. An empty optional or an empty `Ref` means that a Python exception is
 * pending.
 */
#include "json_args.hpp"

#include <type_traits>

namespace sorv::py {

namespace {

// What `read()` gave, or nothing with ValueError raised from its error.
template <typename Read, typename T = typename std::invoke_result_t<Read>::value_type>
std::optional<T> read_or_raise(Read&& read) noexcept {
  // The parser may also throw, for example when memory runs out; guard turns that into a Python
  // exception and gives the same empty result as a parse error.
  return guard(
      [&]() -> std::optional<T> {
        auto value = read();
        if (!value) {
          raise_error(value.error());
          return std::nullopt;
        }
        return std::move(*value);
      },
      std::nullopt);
}

}  // namespace

std::optional<json::Value> json_value_from_text(std::string_view text) noexcept {
  return read_or_raise([&] { return json::parse(text); });
}

std::optional<std::vector<json::Value>> json_values_from_json(std::string_view text) noexcept {
  return read_or_raise([&] { return json::parse_array(text); });
}

Ref text_result(std::string_view utf8) noexcept {
  return Ref::steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

// The check comes first because the strict decoder in `text_result` would report bad bytes as
// UnicodeDecodeError with its own wording.
Ref checked_text_result(std::string_view bytes) noexcept {
  if (auto ok = base::check_utf8(bytes); !ok) {
    raise_error(ok.error());
    return {};
  }
  return text_result(bytes);
}

Ref bytes_result(std::span<const std::uint8_t> bytes) noexcept {
  return Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

Ref json_value_text(const json::Value& value) noexcept {
  return guard([&] { return text_result(json::write(value)); }, Ref{});
}

// No values give "[]", and the numbers 1 and 2 give "[1,2]". This may throw as the string grows,
// so a noexcept caller needs a guard, as in `json_array_text`.
std::string json_array_string(const std::vector<json::Value>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    json::append_to(out, values[i]);
  }
  out += ']';
  return out;
}

Ref json_array_text(const std::vector<json::Value>& values) noexcept {
  return guard([&] { return text_result(json_array_string(values)); }, Ref{});
}

}  // namespace sorv::py
