// Turning the module's error values and internal faults into Python exceptions.
// Nothing below src/python raises: components return error values, and this
// layer is the one place where they become exceptions.
#pragma once

#include "ref.hpp"

#include "base/expected.hpp"
#include "ipld/cid.hpp"
#include "platform/runtime_thread_locals.hpp"

#include <concepts>
#include <exception>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

namespace sorv::py {

// Sets `type` with a message given as UTF-8 bytes (any bytes: invalid
// sequences are replaced rather than lost). Always returns nullptr.
PyObject* raise(PyObject* type, std::string_view message) noexcept;

inline PyObject* raise_value_error(std::string_view message) noexcept { return raise(PyExc_ValueError, message); }
inline PyObject* raise_type_error(std::string_view message) noexcept { return raise(PyExc_TypeError, message); }
inline PyObject* raise_runtime_error(std::string_view message) noexcept { return raise(PyExc_RuntimeError, message); }

// The built-in classes as the getters an `Error` holds.
inline PyObject* value_error_type() noexcept { return PyExc_ValueError; }
inline PyObject* runtime_error_type() noexcept { return PyExc_RuntimeError; }

// Any error value with a display text: frame, harness, codec, JSON, UTF-8 ...
template <typename E>
concept Displayable = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
};

// Which exception an error value becomes, and with which text: declared once
// per error type. Every error value with a display text (frame, harness,
// codec, JSON, UTF-8, configuration ...) reaches Python as ValueError carrying
// exactly that text.
//
// An operation that meets errors of several types returns `Result<T>`: its
// `Error` keeps the exception and text this mapping gave, and SORV_TRY
// translates any mapped error into it.
template <typename E>
struct ErrorException;  // static PyObject* type(); static std::string text(const E&);

template <Displayable E>
struct ErrorException<E> {
  static PyObject* type() noexcept { return PyExc_ValueError; }
  static std::string text(const E& error) { return error.display(); }
};

// A CID text or binary that could not be read: the reader's reason.
template <>
struct ErrorException<ipld::CidError> {
  static PyObject* type() noexcept { return PyExc_ValueError; }
  static std::string text(ipld::CidError error) { return std::string(ipld::cid_error_text(error)); }
};

template <typename E>
concept MappedError = requires(const E& e) {
  { ErrorException<E>::type() } -> std::same_as<PyObject*>;
  { ErrorException<E>::text(e) } -> std::convertible_to<std::string>;
};

// An error of any mapped type, already decided: the exception it becomes and
// its text. Holds no Python object, so operations stay plain C++.
struct Error {
  PyObject* (*type)() noexcept = nullptr;
  std::string text;
};

template <MappedError E>
Error translate_error(std::type_identity<Error>, const E& error) {
  return Error{&ErrorException<E>::type, ErrorException<E>::text(error)};
}

template <typename T>
using Result = std::expected<T, Error>;

inline PyObject* raise_error(const Error& error) noexcept { return raise(error.type(), error.text); }

template <MappedError E>
PyObject* raise_error(const E& error) noexcept {
  try {
    return raise(ErrorException<E>::type(), ErrorException<E>::text(error));
  } catch (...) {
    PyErr_NoMemory();
    return nullptr;
  }
}

// The exception for internal faults: derived from BaseException so that an
// ordinary `except Exception` in the application does not swallow a bug.
PyObject* panic_exception_type() noexcept;
PyObject* raise_panic(std::string_view message) noexcept;

// The module's own exception classes, derived from Exception, created once per
// process on first use (SorvError, DataError, ToolsError, CoderError).
// `qualified_name` is "module.Class". Returns a borrowed reference or nullptr.
PyObject* exception_class(const char* qualified_name) noexcept;

// Raises the pending-or-synthesised error expected when a C API call failed
// without setting one.
PyObject* raise_missing_error() noexcept;

// Where the pending exception is a MemoryError with no text (what
// PyErr_NoMemory raises, the interpreter's own for an object it could not
// make among them), gives it one naming the call: "{owner}.{name}: could not
// have the memory it needed: Cannot allocate memory" (no owner, no dot).
// Anything else pending is left as it is.
void name_memory_error(std::string_view owner, std::string_view name) noexcept;

// Whether the caller's thread may run what could throw: where the C++
// runtime's thread-local data is lazy (platform/runtime_thread_locals.hpp),
// it is made here, as a call comes in, before anything of the call could
// throw; a thread that cannot have it runs nothing of the call, which fails
// with MemoryError. Every way in (argument binding, tp_new's, guard) asks
// first.
inline bool caller_ready() noexcept {
  if (platform::caller_has_runtime_thread_locals()) return true;
  PyErr_NoMemory();
  return false;
}

// Runs `body` and converts a C++ exception escaping it (which would otherwise
// terminate the interpreter) into MemoryError or the panic exception; the
// binding rows then name the call in a MemoryError (name_memory_error).
template <typename Body>
auto guard(Body&& body, decltype(body()) on_fault) noexcept -> decltype(body()) {
  if (!caller_ready()) return on_fault;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown internal fault");
  }
  return on_fault;
}

}  // namespace sorv::py
