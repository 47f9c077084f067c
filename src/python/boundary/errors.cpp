/*
 * Sets Python exceptions from C++ text and keeps the exception classes that the module creates on
 * demand. The raising functions return nullptr, so a caller can return their result directly as
 * its own failure. Created classes are cached for the life of the process in unsynchronised
 * statics, so the interpreter lock must be held. A separate step rewrites a textless MemoryError
 * once the failed call has unwound.
 */
#include "errors.hpp"

#include "types.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace sorv::py {

PyObject* raise(PyObject* type, std::string_view message) noexcept {
  // If the text cannot be made, the decoder's own exception stays pending in place of `type`, so a
  // failure is still reported.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return nullptr;
  PyErr_SetObject(type, text.get());
  return nullptr;
}

PyObject* panic_exception_type() noexcept {
  // Process-wide and never freed: created under the interpreter lock, so once.
  static PyObject* type = nullptr;
  // A failed creation leaves the pointer null, so the next call tries again.
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "_sorv_agent.PanicException",
        "An internal fault of the native module. It derives from BaseException so that it is not\n"
        "mistaken for an ordinary failure of an operation.",
        PyExc_BaseException, nullptr);
    if (type) freeze_type(reinterpret_cast<PyTypeObject*>(type));
  }
  return type;
}

PyObject* raise_panic(std::string_view message) noexcept {
  PyObject* type = panic_exception_type();
  if (!type) return nullptr;
  return raise(type, message);
}

PyObject* exception_class(const char* qualified_name) noexcept {
  static std::map<std::string, PyObject*>* classes = nullptr;
  try {
    // Allocated and never deleted, so no static destructor drops it at exit. It keeps the
    // reference that creation returned, which is why callers only borrow the class.
    if (!classes) classes = new std::map<std::string, PyObject*>();
    auto it = classes->find(qualified_name);
    if (it != classes->end()) return it->second;
    PyObject* cls = PyErr_NewException(qualified_name, PyExc_Exception, nullptr);
    if (!cls) return nullptr;
    // Shared by every user in the process; subclasses stay possible.
    freeze_type(reinterpret_cast<PyTypeObject*>(cls));
    classes->emplace(qualified_name, cls);
    return cls;
  } catch (...) {
    PyErr_NoMemory();
    return nullptr;
  }
}

void name_memory_error(std::string_view owner, std::string_view name) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The pending value may be null or not yet an instance; normalising makes it an exception object
  // whose `args` can be read.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* args = value ? reinterpret_cast<PyBaseExceptionObject*>(value)->args : nullptr;
  // Made once the failed call let go of what it held; where even this text
  // cannot be had, the MemoryError stays as it was.
  Ref text;
  // Empty `args` means no text was given; a MemoryError that already has one is restored unchanged
  // below.
  if (args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%.*s%s%.*s: could not have the memory it needed: %s",
                                static_cast<int>(owner.size()), owner.data(), owner.empty() ? "" : ".",
                                static_cast<int>(name.size()), name.data(), std::strerror(ENOMEM));
    // snprintf returns the full length even when it truncates: for n = 600 only 511 bytes are in
    // the buffer, so the length is capped there. A character cut in half at the end is replaced by
    // the decoder.
    if (n > 0) text = Ref::steal(PyUnicode_DecodeUTF8(line, std::min<Py_ssize_t>(n, sizeof line - 1), "replace"));
  }
  if (!text) {
    PyErr_Clear();
    // Restore takes over the three references, so this path must not release them as the one below
    // does.
    PyErr_Restore(type, value, traceback);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetObject(PyExc_MemoryError, text.get());
}

PyObject* raise_missing_error() noexcept {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  return nullptr;
}

}  // namespace sorv::py
