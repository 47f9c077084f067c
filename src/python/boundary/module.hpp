// Putting names into modules: the rules every submodule registration shares.
#pragma once

#include "args.hpp"
#include "ref.hpp"

namespace sorv::py {

// A plain module object under its short name; its __doc__, __package__,
// __loader__ and __spec__ are None. It is not entered in sys.modules.
Ref new_submodule(const char* name) noexcept;

// Appends `name` to the module's __all__ (creating the list on first use),
// then sets the attribute. `value` is borrowed.
bool add_object(PyObject* module, const char* name, PyObject* value) noexcept;

// Adds a function object under its own __name__.
bool add_function(PyObject* module, PyObject* function) noexcept;

// Adds a submodule under its __name__, cut after the last '.'.
bool attach_submodule(PyObject* parent, PyObject* submodule) noexcept;

// A built-in function declared once: its signature drives the binder, the
// text signature and the doc string.
struct FunctionDef {
  Signature signature;
  const char* doc_body;
  PyObject* (*impl)(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
};

// Creates the built-in function bound to `module` (its __self__) and adds it.
bool add_functions(PyObject* module, std::span<const FunctionDef> defs) noexcept;

// A PyMethodDef with fast-call and keywords whose doc string comes from the
// signature; the def and its doc live for the whole process, as CPython needs.
PyMethodDef* method_def(const FunctionDef& def) noexcept;

}  // namespace sorv::py
