/*
 * Sends a warning to Python's `logging` without disturbing the caller's error state. The entry
 * point sets the pending exception aside, finds the target's logger and calls its `warning`, with
 * the fields either in `extra` or spliced into the format's args. The helpers report failure as a
 * false or empty result with a Python exception set, which the entry point then disposes of. The
 * caller must hold the interpreter lock.
 */
#include "diagnostics.hpp"

#include <string>

namespace sorv::py {

namespace {

PyObject* lenient(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

Ref field_value(const LogField& field) {
  const auto& value = field.second;
  return Ref::steal(std::holds_alternative<std::uint64_t>(value)
                        ? PyLong_FromUnsignedLongLong(std::get<std::uint64_t>(value))
                        : lenient(std::get<std::string_view>(value)));
}

// "message field=value ...", as the format "%s %s=%s ..." and its args, so the
// record keeps the parts apart as logging's own calls do.
bool deliver_in_message(PyObject* logger, std::string_view message, std::span<const LogField> fields) {
  // Two fields give "%s %s=%s %s=%s" and a tuple of 2 + 2 * 2 = 6 items: format, message, then a
  // name and a value per field. The message is itself an argument, so a percent sign in it is not
  // read as a placeholder.
  std::string format = "%s";
  for (std::size_t i = 0; i < fields.size(); ++i) format += " %s=%s";
  Ref args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(2 + 2 * fields.size())));
  if (!args) return false;
  Py_ssize_t at = 0;
  auto put = [&](Ref item) {
    if (!item) return false;
    // The tuple takes over the item's reference, hence release(). If a later item fails, the
    // unfilled slots stay null, which the tuple's destruction accepts.
    PyTuple_SET_ITEM(args.get(), at++, item.release());
    return true;
  };
  if (!put(Ref::steal(lenient(format))) || !put(Ref::steal(lenient(message)))) return false;
  for (const LogField& field : fields)
    if (!put(Ref::steal(lenient(field.first))) || !put(field_value(field))) return false;
  Ref method = Ref::steal(PyObject_GetAttrString(logger, "warning"));
  return method && static_cast<bool>(Ref::steal(PyObject_Call(method.get(), args.get(), nullptr)));
}

bool deliver(std::string_view target, std::string_view message, std::span<const LogField> fields, FieldsIn where) {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) return false;
  Ref name = Ref::steal(lenient(target));
  if (!name) return false;
  Ref logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "O", name.get()));
  if (!logger) return false;
  if (where == FieldsIn::Message) return deliver_in_message(logger.get(), message, fields);
  Ref extra = Ref::steal(PyDict_New());
  if (!extra) return false;
  for (const LogField& field : fields) {
    Ref item = field_value(field);
    Ref k = Ref::steal(lenient(field.first));
    if (!item || !k || PyDict_SetItem(extra.get(), k.get(), item.get()) < 0) return false;
  }
  Ref text = Ref::steal(lenient(message));
  Ref method = Ref::steal(PyObject_GetAttrString(logger.get(), "warning"));
  if (!text || !method) return false;
  Ref args = Ref::steal(PyTuple_Pack(1, text.get()));
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "extra", extra.get()));
  if (!args || !kwargs) return false;
  // logging raises KeyError for an `extra` key that clashes with a record attribute, such as
  // "name"; the warning then counts as undelivered.
  return static_cast<bool>(Ref::steal(PyObject_Call(method.get(), args.get(), kwargs.get())));
}

}  // namespace

void log_warning(std::string_view target, std::string_view message, std::span<const LogField> fields,
                 FieldsIn where) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    // Growing the format string can throw, and an exception leaving this noexcept function would
    // end the process.
    if (!deliver(target, message, fields, where)) PyErr_WriteUnraisable(nullptr);
  } catch (...) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace sorv::py
