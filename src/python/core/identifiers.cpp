// ModelId and SessionId.
#include "classes.hpp"

namespace sorv::py {
namespace {

// Defines the two identifier classes, each a thin Python object around a C++ value. ModelId wraps
// whatever text it is given, while a SessionId is either freshly generated by the constructor or
// parsed from text. They share one comparison template, and their hashes are computed from the
// wrapped value that comparison uses.
constexpr const char* kModule = "sorv_agent._sorv_agent.core";

// Equality within one class only; everything else, ordering included, is
// NotImplemented.
template <typename T>
PyObject* compare_same_class(PyObject* self, PyObject* other, int op) {
  // The type check has to come before value_of reads other as a T. With NotImplemented, Python
  // tries the other operand, then falls back to identity for == and raises TypeError for <.
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, class_type<T>())) Py_RETURN_NOTIMPLEMENTED;
  // Equal values under Py_NE give false == true, so False; different values give false == false,
  // so True.
  return PyBool_FromLong((op == Py_EQ) == (value_of<T>(self) == value_of<T>(other)));
}

// ---------------------------------------------------------------------------
// ModelId

constexpr Param kModelIdParams[] = {{"id"}};
constexpr Signature kModelIdNew{"__new__", "ModelId", kModelIdParams};

// Copies the text out of the argument and checks nothing, so an empty id is accepted.
ModelId create_model_id(std::string_view id) { return {std::string(id)}; }

const std::string& as_str(const ModelId& self) { return self.id; }

constexpr MethodDef kModelIdMethods[] = {
    method<&as_str>("as_str", ""),
};

// The text goes in as it is, without escaping.
std::string model_id_repr(const ModelId& self) { return "ModelId('" + self.id + "')"; }

// Fits the hash slot directly, hence the raw object. A type that sets comparison but no hash is
// unhashable in Python.
Py_hash_t model_id_hash(PyObject* self) {
  return static_cast<Py_hash_t>(core::model_id_hash(value_of<ModelId>(self).id));
}

// ---------------------------------------------------------------------------
// SessionId

constexpr Signature kSessionIdNew{"__new__", "SessionId", {}};

// Fails only when no random bytes can be had, and then raises the panic exception type, not
// SorvError as parse does.
Result<core::SessionId> create_session_id() {
  auto id = core::new_session_id();
  if (!id)
    return std::unexpected(
        Error{&panic_exception_type, "could not retrieve random bytes for uuid: " + id.error().message});
  return *id;
}

constexpr Param kParseParams[] = {{"s"}};
constexpr Signature kSessionParse{"parse", "SessionId", kParseParams};

// Puts a fixed prefix before the parser's reason; the result is raised as SorvError.
std::expected<core::SessionId, SorvErrorText> parse_session_id(std::string_view s) {
  auto id = core::parse_session_id(s);
  if (!id) return std::unexpected(SorvErrorText{"invalid session id: " + id.error()});
  return *id;
}

constexpr MethodDef kSessionIdMethods[] = {
    class_method<&parse_session_id, kSessionParse>("Parse a session id from its hyphenated string representation."),
};

std::string session_id_str(const core::SessionId& id) { return id.to_string(); }

std::string session_id_repr(const core::SessionId& id) { return "SessionId('" + id.to_string() + "')"; }

Py_hash_t session_id_hash(PyObject* self) { return static_cast<Py_hash_t>(value_of<core::SessionId>(self).hash()); }

}  // namespace

ClassDef Class<ModelId>::def() {
  // CPython reads the doc text before the "--" line as the call signature and leaves it out of
  // __doc__. as_str serves both the method and str().
  return {.module = kModule,
          .doc = "ModelId(id)\n--\n\nStrongly-typed model identifier for audit-trail purposes.",
          .new_slot = new_object<&create_model_id, kModelIdNew>,
          .methods = kModelIdMethods,
          .slots = {slot(Py_tp_str, text_slot<&as_str>), slot(Py_tp_repr, text_slot<&model_id_repr>),
                    slot(Py_tp_richcompare, compare_same_class<ModelId>), slot(Py_tp_hash, model_id_hash)}};
}

ClassDef Class<core::SessionId>::def() {
  return {.module = kModule,
          .doc = "SessionId()\n--\n\nOpaque session identifier (UUID v4).",
          .new_slot = new_object<&create_session_id, kSessionIdNew>,
          .methods = kSessionIdMethods,
          .slots = {slot(Py_tp_str, text_slot<&session_id_str>), slot(Py_tp_repr, text_slot<&session_id_repr>),
                    slot(Py_tp_richcompare, compare_same_class<core::SessionId>), slot(Py_tp_hash, session_id_hash)}};
}

}  // namespace sorv::py
