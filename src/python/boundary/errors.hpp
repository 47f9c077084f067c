// Turning the module's error values and internal faults into Python exceptions.
// Nothing below src/python raises: components return error values, and this
// layer is the one place where they become exceptions.
#pragma once

#include "ref.hpp"

#include <concepts>
#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace sorv::py {

// Sets `type` with a message given as UTF-8 bytes (any bytes: invalid
// sequences are replaced rather than lost). Always returns nullptr.
PyObject* raise(PyObject* type, std::string_view message) noexcept;

inline PyObject* raise_value_error(std::string_view message) noexcept {
  return raise(PyExc_ValueError, message);
}
inline PyObject* raise_type_error(std::string_view message) noexcept {
  return raise(PyExc_TypeError, message);
}
inline PyObject* raise_runtime_error(std::string_view message) noexcept {
  return raise(PyExc_RuntimeError, message);
}

// Any error value with a display text: frame, harness, codec, JSON, UTF-8 ...
template <typename E>
concept Displayable = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
};

// Frame and harness errors and malformed JSON all reach Python as ValueError
// carrying exactly their display text.
template <Displayable E>
PyObject* raise_value_error(const E& error) noexcept {
  try {
    return raise_value_error(error.display());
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

// Runs `body` and converts a C++ exception escaping it (which would otherwise
// terminate the interpreter) into MemoryError or the panic exception.
template <typename Body>
auto guard(Body&& body, decltype(body()) on_fault) noexcept -> decltype(body()) {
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
