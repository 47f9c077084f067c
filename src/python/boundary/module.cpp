/*
 * Registers functions and submodules in a module and keeps its `__all__` in step. Each addition
 * ends in one routine that lists the name and then sets the attribute; the wrappers only work out
 * the name from the object's `__name__`. Function definitions are built once and stored for the
 * whole process, because the function objects point into them. Failures come back as false or null
 * with an exception set.
 */
#include "module.hpp"

#include <deque>
#include <string>

namespace sorv::py {

Ref new_submodule(const char* name) noexcept { return Ref::steal(PyModule_New(name)); }

namespace {

// Returns a new reference on both successful paths; when the list is created here, the module's
// attribute holds a second one.
PyObject* all_list(PyObject* module) noexcept {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute leads to a new list; other lookup errors go to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return nullptr;
    return all.release();
  }
  if (!PyList_Check(all.get())) {
    guard([&] { return raise_type_error(not_an_instance(all.get(), "list")); }, nullptr);
    return nullptr;
  }
  return all.release();
}

}  // namespace

bool add_object(PyObject* module, const char* name, PyObject* value) noexcept {
  Ref all = Ref::steal(all_list(module));
  if (!all) return false;
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return false;
  if (PyList_Append(all.get(), key.get()) < 0) {
    PyErr_Clear();
    // The panic exception derives from BaseException, so `except Exception` around the
    // registration does not catch this failure.
    raise_panic("could not append __name__ to __all__");
    return false;
  }
  return PyObject_SetAttr(module, key.get(), value) == 0;
}

namespace {

bool add_under_attribute_name(PyObject* module, PyObject* value, bool cut_at_dot) noexcept {
  Ref name = Ref::steal(PyObject_GetAttrString(value, "__name__"));
  if (!name) return false;
  Py_ssize_t len = 0;
  // The text belongs to `name`, which must therefore outlive `view`.
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &len);
  if (!text) return false;
  std::string_view view(text, static_cast<std::size_t>(len));
  if (cut_at_dot) {
    // "a.b.c" becomes "c"; a name without a dot is kept whole.
    if (auto dot = view.rfind('.'); dot != std::string_view::npos) view.remove_prefix(dot + 1);
  }
  return guard([&] { return add_object(module, std::string(view).c_str(), value); }, false);
}

}  // namespace

bool add_function(PyObject* module, PyObject* function) noexcept {
  return add_under_attribute_name(module, function, false);
}

bool attach_submodule(PyObject* parent, PyObject* submodule) noexcept {
  return add_under_attribute_name(parent, submodule, true);
}

PyMethodDef* method_def(const FunctionDef& def) noexcept {
  // One entry per declared function for the life of the process; the deque
  // keeps addresses stable as entries are added.
  static std::deque<std::pair<std::string, PyMethodDef>>* store = nullptr;
  return guard(
      [&]() -> PyMethodDef* {
        if (!store) store = new std::deque<std::pair<std::string, PyMethodDef>>();
        // Definitions are identified by their implementation's address, so asking again for the
        // same one returns the first entry, with its original name and doc.
        for (auto& [doc, md] : *store)
          if (md.ml_meth == reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.impl))) return &md;
        auto& entry = store->emplace_back(def.signature.doc(def.doc_body), PyMethodDef{});
        static auto* names = new std::deque<std::string>();
        entry.second.ml_name = names->emplace_back(def.signature.name).c_str();
        // Set after the name, since the search above matches on this pointer: if copying the name
        // throws, the entry keeps a null pointer and is not found later.
        entry.second.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.impl));
        // These flags make the interpreter call the pointer with the four parameters `impl` really
        // has, despite the type it is stored under.
        entry.second.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        entry.second.ml_doc = entry.first.c_str();
        return &entry.second;
      },
      nullptr);
}

bool add_functions(PyObject* module, std::span<const FunctionDef> defs) noexcept {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (const FunctionDef& def : defs) {
    PyMethodDef* md = method_def(def);
    if (!md) return false;
    // The module becomes the function's `__self__` and its name the function's `__module__`. The
    // first failure ends the loop, and functions added before it stay in the module.
    Ref fn = Ref::steal(PyCFunction_NewEx(md, module, module_name.get()));
    if (!fn || !add_function(module, fn.get())) return false;
  }
  return true;
}

}  // namespace sorv::py
