/*
 * Turns a class declaration into a finished Python type by feeding TypeBuilder the name, the
 * constructor (or the flag that forbids instances), the deallocation, extra slots, attributes and
 * methods. The `ready` hook runs last, on the built type.
 */
#include "value_class.hpp"

namespace sorv::py::detail {

PyTypeObject* build_class(std::string_view name, const ClassDef& def, std::size_t size, destructor dealloc) noexcept {
  return guard(
      [&]() -> PyTypeObject* {
        const std::string module(def.module);
        const std::string type_name = def.bare_name ? std::string(name) : module + "." + std::string(name);
        TypeBuilder builder(type_name.c_str(), size, def.doc);
        if (def.bare_name) builder.module(def.module);
        if (def.new_slot) {
          builder.slot(Py_tp_new, reinterpret_cast<void*>(def.new_slot));
        } else {
          builder.flags(Py_TPFLAGS_DISALLOW_INSTANTIATION);
        }
        builder.slot(Py_tp_dealloc, reinterpret_cast<void*>(dealloc)).flags(def.flags);
        for (const PyType_Slot& extra : def.slots) builder.slot(extra.slot, extra.pfunc);
        Ref type =
            Ref::steal(reinterpret_cast<PyObject*>(builder.properties(def.properties).methods(def.methods).build()));
        if (!type) return nullptr;
        // `build` has already frozen the type, so setting attributes through setattr raises
        // TypeError here. If the hook fails, `type` drops the new class.
        if (def.ready && !def.ready(reinterpret_cast<PyTypeObject*>(type.get()))) return nullptr;
        return reinterpret_cast<PyTypeObject*>(type.release());
      },
      nullptr);
}

}  // namespace sorv::py::detail
