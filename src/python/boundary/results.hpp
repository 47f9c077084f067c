// What an operation returns, as Python sees it.
//
// Bindings call plain C++ operations and hand their results to `to_python`,
// one overload set for the whole module:
//
//   ipld::Cid                   str, the CID's text form
//   std::string, string_view     str (text the module produced: UTF-8)
//   LenientText                  str, invalid UTF-8 replaced
//   std::vector<std::uint8_t>,
//   std::span<const uint8_t>     bytes
//   bool                         bool
//   integers                     int
//   double                       float
//   std::optional<T>             None, or T
//   std::vector<T>, std::set<T>  list, items converted as T
//   std::expected<T, E>          T, or the exception E maps to (errors.hpp)
//   std::expected<void, E>       None, or that exception
//   Ref                          itself (an object made by the binding)
//
// A class binding adds its own value types by specialising `ToPython`. The
// exception an error becomes is declared once per error type, in errors.hpp.
#pragma once

#include "errors.hpp"
#include "json_args.hpp"
#include "ref.hpp"

#include "ipld/cid.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorv::py {

// ---------------------------------------------------------------------------
// Values

// A str from bytes that should be UTF-8 but are not checked: invalid
// sequences become U+FFFD rather than an error.
struct LenientText {
  std::string text;
};

inline LenientText lenient(std::string_view text) { return {std::string(text)}; }
inline LenientText lenient(std::string text) { return {std::move(text)}; }
inline std::optional<LenientText> lenient(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return lenient(*text);
}
inline std::vector<LenientText> lenient(const std::vector<std::string>& texts) {
  std::vector<LenientText> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(lenient(text));
  return out;
}

template <typename T>
struct ToPython;  // static Ref convert(T) for each value type

template <typename T>
Ref to_python(T&& value) {
  return ToPython<std::remove_cvref_t<T>>::convert(std::forward<T>(value));
}

template <>
struct ToPython<Ref> {
  static Ref convert(Ref object) noexcept { return object; }
};

template <>
struct ToPython<ipld::Cid> {
  static Ref convert(const ipld::Cid& cid) { return text_result(cid.to_string()); }
};

template <>
struct ToPython<std::string> {
  static Ref convert(std::string_view text) noexcept { return text_result(text); }
};

template <>
struct ToPython<std::string_view> : ToPython<std::string> {};

template <>
struct ToPython<LenientText> {
  static Ref convert(const LenientText& value) noexcept {
    return Ref::steal(PyUnicode_DecodeUTF8(value.text.data(), static_cast<Py_ssize_t>(value.text.size()), "replace"));
  }
};

template <>
struct ToPython<std::vector<std::uint8_t>> {
  static Ref convert(std::span<const std::uint8_t> bytes) noexcept { return bytes_result(bytes); }
};

template <>
struct ToPython<std::span<const std::uint8_t>> : ToPython<std::vector<std::uint8_t>> {};

template <>
struct ToPython<bool> {
  static Ref convert(bool value) noexcept { return Ref::borrow(value ? Py_True : Py_False); }
};

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct ToPython<T> {
  static Ref convert(T value) noexcept {
    return Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  }
};

template <std::signed_integral T>
struct ToPython<T> {
  static Ref convert(T value) noexcept { return Ref::steal(PyLong_FromLongLong(static_cast<long long>(value))); }
};

template <>
struct ToPython<double> {
  static Ref convert(double value) noexcept { return Ref::steal(PyFloat_FromDouble(value)); }
};

template <typename T>
struct ToPython<std::optional<T>> {
  template <typename O>
  static Ref convert(O&& value) {
    if (!value) return Ref::borrow(Py_None);
    return to_python(*std::forward<O>(value));
  }
};

// A list of the items of `range`, each converted as itself.
template <typename Range>
Ref list_of(const Range& range) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(range.size())));
  if (!list) return {};
  Py_ssize_t i = 0;
  for (const auto& item : range) {
    Ref object = to_python(item);
    if (!object) return {};
    PyList_SET_ITEM(list.get(), i++, object.release());
  }
  return list;
}

template <typename T>
struct ToPython<std::vector<T>> {
  static Ref convert(const std::vector<T>& items) { return list_of(items); }
};

template <typename T>
struct ToPython<std::set<T>> {
  static Ref convert(const std::set<T>& items) { return list_of(items); }
};

template <typename T, typename E>
struct ToPython<std::expected<T, E>> {
  template <typename X>
  static Ref convert(X&& result) {
    if (!result) {
      raise_error(result.error());
      return {};
    }
    if constexpr (std::is_void_v<T>) {
      return Ref::borrow(Py_None);
    } else {
      return to_python(*std::forward<X>(result));
    }
  }
};

// What a binding hands back to the interpreter for `call()`'s result: a new
// reference, or nullptr with an exception set. An operation returning void
// gives None.
template <typename Call>
PyObject* result_of(Call&& call) {
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    call();
    Py_RETURN_NONE;
  } else {
    return to_python(call()).release();
  }
}

}  // namespace sorv::py
