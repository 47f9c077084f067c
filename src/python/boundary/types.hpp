// Building the module's process-wide Python classes.
//
// A class is declared with its exact qualified name ("sorv.Config" gives
// __module__ "sorv"), or with a bare name and the module its __module__ names
// (so `Event` reads "<class 'Event'>" with __module__ "builtins"), its
// instance size, slots and methods; `build` creates the type once. Everything
// the type points at (method tables, doc strings) lives for the whole process,
// as CPython requires. Types are final: Python code cannot subclass them. They
// are also immutable, like the built-in types: one class object serves every
// user in the process, so no caller may rebind or delete its attributes.
#pragma once

#include "module.hpp"

#include <span>
#include <vector>

namespace sorv::py {

// Makes a class created by this layer immutable (Py_TPFLAGS_IMMUTABLETYPE):
// setting or deleting any of its attributes then raises TypeError, as for
// the built-in types. Call it once the class is complete.
void freeze_type(PyTypeObject* type) noexcept;

using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A method declared once (bind.hpp makes these from operations): by the
// fast-call convention with keywords, or, when `noargs` is set, without
// parameters (the interpreter refuses arguments). `extra_flags` adds
// METH_STATIC. Its doc string is the signature's text signature, "--", an
// empty line, then `doc_body`; a static method's shows no $self.
struct MethodDef {
  Signature signature;
  const char* doc_body;
  FastMethod fast;
  PyCFunction noargs;
  int extra_flags;
};

class TypeBuilder {
 public:
  TypeBuilder(const char* qualified_name, std::size_t basicsize, std::string doc);
  // Sets __module__ explicitly, for a type whose name has no module part.
  TypeBuilder& module(const char* name);

  TypeBuilder& slot(int id, void* fn);
  // Adds type flags, such as Py_TPFLAGS_DISALLOW_INSTANTIATION for a class
  // whose instances only the module makes.
  TypeBuilder& flags(unsigned long extra);
  TypeBuilder& method(const MethodDef& def);
  // The methods in table order.
  TypeBuilder& methods(std::span<const MethodDef> defs);
  // The read-only attributes, in table order (value_class.hpp makes the rows).
  TypeBuilder& properties(std::span<const PyGetSetDef> defs);

  // Creates the type, or returns nullptr with an exception set.
  PyTypeObject* build() noexcept;

 private:
  std::string name_;
  std::string doc_;
  const char* module_ = nullptr;
  std::size_t basicsize_;
  unsigned long flags_ = Py_TPFLAGS_DEFAULT;
  std::vector<PyType_Slot> slots_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> properties_;
};

// Allocates an instance of a type built above (no __init__ protocol: the
// module's classes construct themselves in tp_new).
template <typename Object>
Object* alloc_instance(PyTypeObject* type) noexcept {
  return reinterpret_cast<Object*>(type->tp_alloc(type, 0));
}

}  // namespace sorv::py
