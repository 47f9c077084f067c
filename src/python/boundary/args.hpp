// Signature-driven argument binding for fast-call functions and methods.
//
// A callable declares its parameters once, as a `Signature`; the binder, its
// error texts (the interpreter's own wording) and the text signature of the
// doc string all come from that declaration. Conversion is driven by the C++
// parameter types of the implementation:
//
//   std::string_view        str (and subclasses), as UTF-8
//   Path                    the same, for a file or directory name: refused
//                           with ValueError("embedded null byte") as the os
//                           functions do, since the system call would see
//                           only the text before the NUL
//   FsPath                  str, or an os.PathLike whose path is a str;
//                           NULs are left for the callee to refuse. A path
//                           holding a lone surrogate (Path too) fails as the
//                           operation's own error when its result names one
//                           or its row declares one (bind.hpp)
//   StrictFsPath            the same, refused at binding when it holds a NUL
//   Dict                    a dict (or subclass), borrowed; its items are read later
//   Bytes                   bytes (and subclasses) only
//   BytesObject             the same, keeping the object as well as its bytes
//   Dict                    a dict (or subclass), borrowed; its items are
//                           read by the operation
//   std::uint64_t           int, or anything with __index__, in [0, 2**64)
//   bool                    bool only
//   std::vector<T>          any sequence except str, items converted as T
//   Optional<T>             a parameter with a default: empty when omitted
//   Nullable<T>             a parameter that also accepts None (as empty)
//   PyObject*               any object, borrowed
//   Instance<Class>         an instance of one of the module's classes, borrowed
//
// Bindings are declared as rows over operations (bind.hpp), which bind their
// arguments through `invoke_with` below.
#pragma once

#include "errors.hpp"
#include "ref.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorv::py {

struct Param {
  std::string_view name;
  // Text shown after '=' in the text signature; present exactly for parameters
  // that may be omitted.
  const char* default_text = nullptr;
  bool keyword_only = false;
};

struct Signature {
  std::string_view name;   // the callable's own name
  std::string_view owner;  // the class name for a method, empty for a function
  std::span<const Param> params;
  // The receiver a method's text signature names: "$self", or "$cls" for a
  // class method.
  std::string_view receiver = "$self";

  // "root()" for a function, "Session.restore()" for a method.
  std::string display_name() const;
  // "root(kind, material, seq)"; methods get "$self" first, as CPython expects.
  std::string text_signature() const;
  // The doc string: the text signature, a line "--", an empty line, then `body`.
  std::string doc(std::string_view body) const;
};

using Bytes = std::span<const std::uint8_t>;

// A bytes argument whose object the callee may keep (borrowed for the call).
struct BytesObject {
  PyObject* object = nullptr;
  Bytes bytes;
};

// A file-system path argument. Declaring a parameter as Path (rather than
// std::string_view) is what keeps a NUL inside it from silently naming
// another file.
struct Path {
  std::string_view text;
  std::string str() const { return std::string(text); }
};

// A file-system path that may also come as a path object (os.fspath); owned,
// since the path object's str lives only as long as the conversion.
struct FsPath {
  std::string text;
};

// The same, refused with ValueError "embedded null byte" when it holds a NUL:
// for callees that hand the text to the C library, which would cut it there.
struct StrictFsPath {
  std::string text;
};

struct Dict {
  PyObject* dict = nullptr;
};

template <typename T>
struct Optional {
  std::optional<T> value;
};

template <typename T>
struct Nullable {
  std::optional<T> value;
};

// Fills out[0..params.size()) with borrowed references, nullptr where an
// argument was omitted. On failure raises TypeError and returns false.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) noexcept;

// Re-raises a pending TypeError as "argument '{name}': {text}", keeping its cause.
// Any other pending exception is left as it is.
void prefix_argument_error(std::string_view name) noexcept;

// A str holding a lone surrogate, which has no UTF-8 form and so names no
// file: the str with the surrogates backslash-escaped, and the index of the
// first.
struct LoneSurrogate {
  std::string shown;
  Py_ssize_t position = 0;
};

// Takes a pending UnicodeEncodeError of converting a str (true); leaves any
// other pending exception as it is (false).
bool take_lone_surrogate(LoneSurrogate& out) noexcept;

// Re-raises a pending UnicodeEncodeError of a path argument as `type`, the
// operation's own error: "argument '{name}': path '{shown}' contains a lone
// surrogate at position {n}". Any other pending exception is left as it is.
void path_argument_error(PyObject* type, std::string_view name) noexcept;

// The interpreter-style type mismatch text.
std::string not_an_instance(PyObject* obj, std::string_view expected);

bool convert(PyObject* obj, std::string_view& out) noexcept;
bool convert(PyObject* obj, Path& out) noexcept;
bool convert(PyObject* obj, FsPath& out) noexcept;
bool convert(PyObject* obj, StrictFsPath& out) noexcept;
bool convert(PyObject* obj, Dict& out) noexcept;
bool convert(PyObject* obj, Bytes& out) noexcept;
inline bool convert(PyObject* obj, BytesObject& out) noexcept {
  if (!convert(obj, out.bytes)) return false;
  out.object = obj;
  return true;
}
bool convert(PyObject* obj, std::uint64_t& out) noexcept;
bool convert(PyObject* obj, bool& out) noexcept;
inline bool convert(PyObject* obj, PyObject*& out) noexcept {
  out = obj;
  return true;
}

// An instance of a class of this module. `Class` names it for messages and
// gives its type: `static constexpr const char* kName;` and
// `static PyTypeObject* type();`.
template <typename Class>
struct Instance {
  PyObject* obj = nullptr;
};

template <typename Class>
bool convert(PyObject* obj, Instance<Class>& out) noexcept {
  PyTypeObject* type = Class::type();
  if (!type || !PyObject_TypeCheck(obj, type)) {
    if (type) guard([&] { return raise_type_error(not_an_instance(obj, Class::kName)); }, nullptr);
    return false;
  }
  out.obj = obj;
  return true;
}

// Holds the owned items of a sequence argument for the call's duration, so
// borrowed views (string_view, Bytes) into them stay valid.
bool sequence_items(PyObject* obj, std::vector<Ref>& items) noexcept;

namespace detail {

template <typename T>
struct Slot {
  T value{};
  bool convert(PyObject* obj) noexcept { return sorv::py::convert(obj, value); }
  T& get() { return value; }
};

template <typename T>
struct Slot<std::vector<T>> {
  std::vector<Ref> keep;
  std::vector<T> value;
  bool convert(PyObject* obj) noexcept {
    if (!sequence_items(obj, keep)) return false;
    try {
      value.resize(keep.size());
    } catch (...) {
      PyErr_NoMemory();
      return false;
    }
    for (std::size_t i = 0; i < keep.size(); ++i)
      if (!sorv::py::convert(keep[i].get(), value[i])) return false;
    return true;
  }
  std::vector<T>& get() { return value; }
};

template <typename T>
struct Slot<Optional<T>> {
  Slot<T> inner;
  Optional<T> value;
  bool convert(PyObject* obj) noexcept {
    if (!obj) return true;
    if (!inner.convert(obj)) return false;
    value.value = std::move(inner.get());
    return true;
  }
  Optional<T>& get() { return value; }
};

template <typename T>
struct Slot<Nullable<T>> {
  Slot<T> inner;
  Nullable<T> value;
  bool convert(PyObject* obj) noexcept {
    if (!obj || obj == Py_None) return true;
    if (!inner.convert(obj)) return false;
    value.value = std::move(inner.get());
    return true;
  }
  Nullable<T>& get() { return value; }
};

// An operation whose result names no error of its own.
struct NoOwnError {
  static constexpr bool kNamed = false;
  static PyObject* type() noexcept { return nullptr; }
};

// The parameter types that carry a file-system path.
template <typename T>
inline constexpr bool kPathArgument = std::same_as<T, Path> || std::same_as<T, FsPath> || std::same_as<T, StrictFsPath>;
template <typename T>
inline constexpr bool kPathArgument<Optional<T>> = kPathArgument<T>;
template <typename T>
inline constexpr bool kPathArgument<Nullable<T>> = kPathArgument<T>;

template <typename T>
inline constexpr bool kOmittable = false;
template <typename T>
inline constexpr bool kOmittable<Optional<T>> = true;
template <typename T>
inline constexpr bool kOmittable<Nullable<T>> = true;

template <typename Params>
struct SlotsOf;
template <typename... A>
struct SlotsOf<std::tuple<A...>> {
  using type = std::tuple<Slot<std::decay_t<A>>...>;
};

}  // namespace detail

// Binds and converts the arguments of a fast-call to the parameter types
// `Params` (a std::tuple), then calls `impl` with them. `impl` returns a new
// reference, or nullptr with an exception set. C++ exceptions escaping `impl`
// become the panic exception. The declaration `S` and the parameter list
// must agree in length, which the compiler checks. `OwnError` names the
// exception a path argument that names no file fails with, when `kNamed`.
template <const Signature& S, typename Params, typename OwnError = detail::NoOwnError, typename Impl>
PyObject* invoke_with(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Impl&& impl) noexcept {
  constexpr std::size_t kCount = std::tuple_size_v<Params>;
  static_assert(S.params.size() == kCount,
                "the signature declares a different number of parameters than the "
                "implementation takes");
  using Slots = typename detail::SlotsOf<Params>::type;
  PyObject* bound[kCount > 0 ? kCount : 1] = {};
  if (!caller_ready() || !bind_arguments(S, args, nargs, kwnames, bound)) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) name_memory_error(S.owner, S.name);
    return nullptr;
  }
  PyObject* result = guard(
      [&]() -> PyObject* {
        Slots slots;
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
          return ([&] {
            using SlotT = std::tuple_element_t<I, Slots>;
            using Arg = std::remove_cvref_t<decltype(std::declval<SlotT&>().get())>;
            if (!bound[I] && !detail::kOmittable<Arg>) {
              raise_panic("required argument was not bound");
              return false;
            }
            if (std::get<I>(slots).convert(bound[I])) return true;
            if constexpr (OwnError::kNamed && detail::kPathArgument<Arg>)
              path_argument_error(OwnError::type(), S.params[I].name);
            prefix_argument_error(S.params[I].name);
            return false;
          }() && ...);
        }(std::make_index_sequence<kCount>{});
        if (!ok) return nullptr;
        return std::apply([&](auto&... slot) { return impl(slot.get()...); }, slots);
      },
      nullptr);
  if (!result) name_memory_error(S.owner, S.name);
  return result;
}

// Lays out the arguments of tp_new and other tuple-and-dict entry points as a
// fast call, so binding and its messages are identical; then `call(stack,
// nargs, kwnames)` binds them.
template <typename Call>
PyObject* as_fast_call(PyObject* args, PyObject* kwargs, Call&& call) noexcept {
  if (!caller_ready()) return nullptr;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> stack;
  try {
    stack.reserve(static_cast<std::size_t>(nargs + nkw));
  } catch (...) {
    return PyErr_NoMemory();
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
  Ref kwnames;
  if (nkw) {
    kwnames = Ref::steal(PyTuple_New(nkw));
    if (!kwnames) return nullptr;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      stack.push_back(value);
    }
  }
  return call(stack.data(), nargs, kwnames.get());
}

// Checks the receiver of a method against its class.
bool check_receiver(PyObject* self, PyTypeObject* type) noexcept;

}  // namespace sorv::py
