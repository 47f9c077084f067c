// Test-only extension over the boundary layer.
#include "boundary/args.hpp"
#include "boundary/borrow.hpp"
#include "boundary/errors.hpp"
#include "boundary/json_args.hpp"
#include "boundary/module.hpp"
#include "boundary/types.hpp"

#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

#include <stdexcept>
#include <string>

namespace sorv::py {
namespace {

Ref text_object(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

constexpr Param kEchoParams[] = {{"text"}, {"data"}, {"number"}, {"extra", "7"}};
constexpr Signature kEcho{"echo", "", kEchoParams};

PyObject* echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kEcho, args, nargs, kwnames,
                [](std::string_view text, Bytes data, std::uint64_t number, Optional<std::uint64_t> extra) {
                  return Py_BuildValue("(s#y#KK)", text.data(), static_cast<Py_ssize_t>(text.size()), data.data(),
                                       static_cast<Py_ssize_t>(data.size()), static_cast<unsigned long long>(number),
                                       static_cast<unsigned long long>(extra.value.value_or(7)));
                });
}

constexpr Param kJoinParams[] = {{"items"}};
constexpr Signature kJoin{"join", "", kJoinParams};

PyObject* join(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kJoin, args, nargs, kwnames, [](std::vector<std::string_view> items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += '|';
      out += items[i];
    }
    return text_object(out).release();
  });
}

constexpr Param kMaybeParams[] = {{"value", "None"}};
constexpr Signature kMaybe{"maybe", "", kMaybeParams};

PyObject* maybe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kMaybe, args, nargs, kwnames, [](Nullable<std::uint64_t> value) -> PyObject* {
    if (!value.value) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*value.value);
  });
}

constexpr Param kKwOnlyParams[] = {{"a"}, {"b", nullptr, true}};
constexpr Signature kKwOnly{"kwonly", "", kKwOnlyParams};

PyObject* kwonly(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kKwOnly, args, nargs, kwnames, [](std::uint64_t a, std::uint64_t b) {
    return PyLong_FromUnsignedLongLong(a * 10 + b);
  });
}

constexpr Signature kPanic{"panic", "", {}};

PyObject* panic(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kPanic, args, nargs, kwnames, []() -> PyObject* { throw std::runtime_error("boom"); });
}

constexpr Param kTextParams[] = {{"text"}};
constexpr Signature kJsonRoundtrip{"json_roundtrip", "", kTextParams};
constexpr Signature kJsonElements{"json_elements", "", kTextParams};

PyObject* json_roundtrip(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kJsonRoundtrip, args, nargs, kwnames, [](std::string_view text) -> PyObject* {
    auto value = json_value_from_text(text);
    if (!value) return nullptr;
    return json_value_text(*value).release();
  });
}

PyObject* json_elements(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kJsonElements, args, nargs, kwnames, [](std::string_view text) -> PyObject* {
    auto values = json_values_from_json(text);
    if (!values) return nullptr;
    return json_array_text(*values).release();
  });
}

constexpr Param kDataParams[] = {{"data"}};
constexpr Signature kUtf8Text{"utf8_text", "", kDataParams};

PyObject* utf8_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kUtf8Text, args, nargs, kwnames, [](Bytes data) -> PyObject* {
    return checked_text_result(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())).release();
  });
}

// The generic DAG-CBOR codec: decode one item strictly, encode it canonically.
constexpr Signature kDagCborReencode{"dag_cbor_reencode", "", kDataParams};

PyObject* dag_cbor_reencode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kDagCborReencode, args, nargs, kwnames, [](Bytes data) -> PyObject* {
    auto value = ipld::decode_value(data);
    if (!value) return raise_value_error(value.error());
    auto bytes = ipld::encode_value(*value);
    if (!bytes) return raise_value_error(bytes.error());
    return bytes_result(*bytes).release();
  });
}

// Any CID text, read by the CID string rules and printed in its text form;
// reading failures raise ValueError with the reader's reason.
constexpr Signature kCidText{"cid_text", "", kTextParams};

PyObject* cid_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kCidText, args, nargs, kwnames, [](std::string_view text) -> PyObject* {
    auto cid = ipld::Cid::from_text(text);
    if (!cid) return raise_value_error(ipld::cid_error_text(cid.error()));
    return text_result(cid->to_string()).release();
  });
}

// A path argument comes back as the text the system calls would see.
constexpr Param kPathParams[] = {{"path"}};
constexpr Signature kPathText{"path_text", "", kPathParams};

PyObject* path_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kPathText, args, nargs, kwnames, [](Path path) {
    return PyUnicode_FromString(path.str().c_str());
  });
}

constexpr FunctionDef kFunctions[] = {
    {kDagCborReencode, "Decode one DAG-CBOR item and encode it canonically.", dag_cbor_reencode},
    {kCidText, "Read a CID text and print its text form.", cid_text},
    {kJsonRoundtrip, "Read one JSON document and write it back compactly.", json_roundtrip},
    {kJsonElements, "Read a JSON array and write its elements back as an array.", json_elements},
    {kUtf8Text, "Decode bytes that must be UTF-8.", utf8_text},
    {kEcho, "Echo the converted arguments.", echo},
    {kJoin, "Join a sequence of strings with '|'.", join},
    {kMaybe, "Return the value, or None.", maybe},
    {kKwOnly, "A keyword-only parameter.", kwonly},
    {kPanic, "Raise an internal fault.", panic},
    {kPathText, "Return a path as a C string.", path_text},
};

// A class whose methods hold the object shared or exclusively while they call
// back into Python, so the tests can re-enter it.
struct Counter {
  PyObject_HEAD
  BorrowFlag borrow;
  std::uint64_t value;
};

PyTypeObject* counter_type = nullptr;

PyObject* counter_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = alloc_instance<Counter>(type);
  if (!self) return nullptr;
  new (&self->borrow) BorrowFlag();
  self->value = 0;
  return reinterpret_cast<PyObject*>(self);
}

constexpr Param kCallbackParams[] = {{"callback"}};
constexpr Signature kWithExclusive{"with_exclusive", "Counter", kCallbackParams};
constexpr Signature kWithShared{"with_shared", "Counter", kCallbackParams};

PyObject* with_exclusive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!check_receiver(self, counter_type)) return nullptr;
  return invoke(kWithExclusive, args, nargs, kwnames, [&](PyObject* callback) -> PyObject* {
    ExclusiveBorrow hold(reinterpret_cast<Counter*>(self)->borrow);
    if (!hold) return nullptr;
    ++reinterpret_cast<Counter*>(self)->value;
    return PyObject_CallOneArg(callback, self);
  });
}

PyObject* with_shared(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!check_receiver(self, counter_type)) return nullptr;
  return invoke(kWithShared, args, nargs, kwnames, [&](PyObject* callback) -> PyObject* {
    SharedBorrow hold(reinterpret_cast<Counter*>(self)->borrow);
    if (!hold) return nullptr;
    return PyObject_CallOneArg(callback, self);
  });
}

PyObject* counter_value(PyObject* self, PyObject*) {
  SharedBorrow hold(reinterpret_cast<Counter*>(self)->borrow);
  if (!hold) return nullptr;
  return PyLong_FromUnsignedLongLong(reinterpret_cast<Counter*>(self)->value);
}

int exec_testext(PyObject* module) {
  if (!add_functions(module, kFunctions)) return -1;
  if (!counter_type) {
    counter_type = TypeBuilder("_sorv_testext.Counter", sizeof(Counter), "Counter()\n--\n\nA re-entrant counter.")
                       .slot(Py_tp_new, reinterpret_cast<void*>(counter_new))
                       .method(kWithExclusive, "Hold exclusively and call back.", with_exclusive)
                       .method(kWithShared, "Hold shared and call back.", with_shared)
                       .method_noargs("value", "value($self)\n--\n\nThe count.", counter_value)
                       .build();
    if (!counter_type) return -1;
  }
  if (!add_object(module, "Counter", reinterpret_cast<PyObject*>(counter_type))) return -1;
  if (!add_object(module, "PanicException", panic_exception_type())) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_testext)}, {0, nullptr}};
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_sorv_testext", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace sorv::py

PyMODINIT_FUNC PyInit__sorv_testext() { return PyModuleDef_Init(&sorv::py::kDef); }
