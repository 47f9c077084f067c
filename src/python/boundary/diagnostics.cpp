#include "diagnostics.hpp"

namespace sorv::py {

namespace {

PyObject* lenient(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

bool deliver(std::string_view target, std::string_view message, std::span<const LogField> fields) {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  Ref name = Ref::steal(lenient(target));
  if (!name) return false;
  Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "O", name.get()));
  if (!logger) return false;
  Ref extra = Ref::steal(PyDict_New());
  if (!extra) return false;
  for (const auto& [key, value] : fields) {
    Ref item = Ref::steal(std::holds_alternative<std::uint64_t>(value)
                              ? PyLong_FromUnsignedLongLong(std::get<std::uint64_t>(value))
                              : lenient(std::get<std::string_view>(value)));
    Ref k = Ref::steal(lenient(key));
    if (!item || !k || PyDict_SetItem(extra.get(), k.get(), item.get()) < 0) return false;
  }
  Ref text = Ref::steal(lenient(message));
  Ref method = Ref::steal(PyObject_GetAttrString(logger.get(), "warning"));
  if (!text || !method) return false;
  Ref args = Ref::steal(PyTuple_Pack(1, text.get()));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "extra", extra.get()));
  if (!args || !kwargs) return false;
  return static_cast<bool>(Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get())));
}

}  // namespace

void log_warning(std::string_view target, std::string_view message, std::span<const LogField> fields) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    if (!deliver(target, message, fields)) PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace sorv::py
