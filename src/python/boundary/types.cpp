#include "types.hpp"

#include <deque>

namespace sorv::py {

namespace {

// Strings that PyMethodDef and PyType_Spec point at must outlive every type.
const char* keep(std::string text) {
  static auto* strings = new std::deque<std::string>();
  return strings->emplace_back(std::move(text)).c_str();
}

// A type keeps a pointer to its method table (tp_methods) for as long as it
// lives; PyType_FromSpec copies the PyType_Spec and its slots, which may go.
PyMethodDef* keep(std::vector<PyMethodDef> table) {
  static auto* tables = new std::deque<std::vector<PyMethodDef>>();
  return tables->emplace_back(std::move(table)).data();
}

// The same for its attribute table (tp_getset).
PyGetSetDef* keep(std::vector<PyGetSetDef> table) {
  static auto* tables = new std::deque<std::vector<PyGetSetDef>>();
  return tables->emplace_back(std::move(table)).data();
}

}  // namespace

void freeze_type(PyTypeObject* type) noexcept {
  type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(type);
}

TypeBuilder::TypeBuilder(const char* qualified_name, std::size_t basicsize, std::string doc)
    : name_(qualified_name), doc_(std::move(doc)), basicsize_(basicsize) {}

TypeBuilder& TypeBuilder::module(const char* name) {
  module_ = name;
  return *this;
}

TypeBuilder& TypeBuilder::slot(int id, void* fn) {
  slots_.push_back({id, fn});
  return *this;
}

TypeBuilder& TypeBuilder::flags(unsigned long extra) {
  flags_ |= extra;
  return *this;
}

TypeBuilder& TypeBuilder::method(const MethodDef& def) {
  Signature shown = def.signature;
  // A static method's text signature has no $self.
  if (def.extra_flags & METH_STATIC) shown.owner = {};
  if (def.extra_flags & METH_CLASS) shown.receiver = "$cls";
  if (def.noargs) {
    methods_.push_back({keep(std::string(def.signature.name)), def.noargs, METH_NOARGS | def.extra_flags,
                        keep(shown.doc(def.doc_body))});
  } else {
    methods_.push_back({keep(std::string(def.signature.name)),
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.fast)),
                        METH_FASTCALL | METH_KEYWORDS | def.extra_flags, keep(shown.doc(def.doc_body))});
  }
  return *this;
}

TypeBuilder& TypeBuilder::methods(std::span<const MethodDef> defs) {
  for (const MethodDef& def : defs) method(def);
  return *this;
}

TypeBuilder& TypeBuilder::properties(std::span<const PyGetSetDef> defs) {
  properties_.insert(properties_.end(), defs.begin(), defs.end());
  return *this;
}

PyTypeObject* TypeBuilder::build() noexcept {
  return guard(
      [&]() -> PyTypeObject* {
        std::vector<PyMethodDef> methods = methods_;
        methods.push_back({nullptr, nullptr, 0, nullptr});
        std::vector<PyType_Slot> slots = slots_;
        slots.push_back({Py_tp_doc, const_cast<char*>(keep(doc_))});
        slots.push_back({Py_tp_methods, keep(std::move(methods))});
        if (!properties_.empty()) {
          std::vector<PyGetSetDef> properties = properties_;
          properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
          slots.push_back({Py_tp_getset, keep(std::move(properties))});
        }
        slots.push_back({0, nullptr});
        // A bare type name would make CPython warn that the type has no
        // __module__; so the type is created under "module.Name" and then
        // renamed, which also makes tp_name (and so every repr) the bare name.
        const std::string spec_name = module_ ? std::string(module_) + "." + name_ : name_;
        PyType_Spec spec{keep(spec_name), static_cast<int>(basicsize_), 0, static_cast<unsigned int>(flags_),
                         slots.data()};
        Ref type = Ref::steal(PyType_FromSpec(&spec));
        if (!type) return nullptr;
        if (module_) {
          Ref bare = Ref::steal(PyUnicode_FromString(name_.c_str()));
          if (!bare || PyObject_SetAttrString(type.get(), "__name__", bare.get()) < 0) return nullptr;
        }
        // Frozen only now: the rename above is itself an attribute assignment.
        freeze_type(reinterpret_cast<PyTypeObject*>(type.get()));
        return reinterpret_cast<PyTypeObject*>(type.release());
      },
      nullptr);
}

}  // namespace sorv::py
