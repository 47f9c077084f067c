// ModelId and SessionId.
#include "objects.hpp"

#include "python/boundary/types.hpp"

#include <new>

namespace sorv::py {
namespace {

PyTypeObject* model_id_class = nullptr;
PyTypeObject* session_id_class = nullptr;

// Equality within one class only; everything else, ordering included, is
// NotImplemented.
template <typename Equal>
PyObject* compare_same_class(PyObject* self, PyObject* other, int op, PyTypeObject* type, Equal&& equal) {
  if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, type)) Py_RETURN_NOTIMPLEMENTED;
  return PyBool_FromLong((op == Py_EQ) == equal(self, other));
}

// ---------------------------------------------------------------------------
// ModelId

const std::string& text_of(PyObject* self) { return reinterpret_cast<ModelIdObject*>(self)->id; }

constexpr Param kModelIdParams[] = {{"id"}};
constexpr Signature kModelIdNew{"__new__", "ModelId", kModelIdParams};

Ref create_model_id(std::string_view id) {
  auto* self = alloc_instance<ModelIdObject>(model_id_class);
  if (!self) return {};
  new (&self->id) std::string(id);
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

const std::string& as_str(const ModelIdObject& self) { return self.id; }

constexpr MethodDef kModelIdMethods[] = {
    method<&as_str>("as_str", ""),
};

PyObject* model_id_str(PyObject* self) { return guard([&] { return to_python(text_of(self)).release(); }, nullptr); }

// The text goes in as it is, without escaping.
PyObject* model_id_repr(PyObject* self) {
  return guard([&] { return to_python("ModelId('" + text_of(self) + "')").release(); }, nullptr);
}

PyObject* model_id_richcompare(PyObject* self, PyObject* other, int op) {
  return compare_same_class(self, other, op, model_id_class,
                            [](PyObject* a, PyObject* b) { return text_of(a) == text_of(b); });
}

Py_hash_t model_id_hash(PyObject* self) { return static_cast<Py_hash_t>(core::model_id_hash(text_of(self))); }

void model_id_dealloc(PyObject* obj) { destroy_instance(obj, &ModelIdObject::id); }

// ---------------------------------------------------------------------------
// SessionId

const core::SessionId& id_of(PyObject* self) { return reinterpret_cast<SessionIdObject*>(self)->id; }

Ref new_session_object(const core::SessionId& id) {
  auto* self = alloc_instance<SessionIdObject>(session_id_class);
  if (!self) return {};
  self->id = id;
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

constexpr Signature kSessionIdNew{"__new__", "SessionId", {}};

Result<Ref> create_session_id() {
  auto id = core::new_session_id();
  if (!id) return std::unexpected(Error{&panic_exception_type, "could not retrieve random bytes for uuid: " +
                                                                   id.error().message});
  return new_session_object(*id);
}

constexpr Param kParseParams[] = {{"s"}};
constexpr Signature kSessionParse{"parse", "SessionId", kParseParams};

std::expected<Ref, SorvErrorText> parse_session_id(std::string_view s) {
  auto id = core::parse_session_id(s);
  if (!id) return std::unexpected(SorvErrorText{"invalid session id: " + id.error()});
  return new_session_object(*id);
}

constexpr MethodDef kSessionIdMethods[] = {
    class_method<&parse_session_id, kSessionParse>("Parse a session id from its hyphenated string representation."),
};

PyObject* session_id_str(PyObject* self) {
  return guard([&] { return to_python(id_of(self).to_string()).release(); }, nullptr);
}

PyObject* session_id_repr(PyObject* self) {
  return guard([&] { return to_python("SessionId('" + id_of(self).to_string() + "')").release(); }, nullptr);
}

PyObject* session_id_richcompare(PyObject* self, PyObject* other, int op) {
  return compare_same_class(self, other, op, session_id_class,
                            [](PyObject* a, PyObject* b) { return id_of(a) == id_of(b); });
}

Py_hash_t session_id_hash(PyObject* self) { return static_cast<Py_hash_t>(id_of(self).hash()); }

}  // namespace

PyTypeObject* model_id_type() noexcept {
  if (!model_id_class) {
    model_id_class = guard(
        [] {
          return TypeBuilder("sorv_agent._sorv_agent.core.ModelId", sizeof(ModelIdObject),
                             "ModelId(id)\n--\n\nStrongly-typed model identifier for audit-trail purposes.")
              .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_model_id, kModelIdNew>))
              .slot(Py_tp_dealloc, reinterpret_cast<void*>(model_id_dealloc))
              .slot(Py_tp_str, reinterpret_cast<void*>(model_id_str))
              .slot(Py_tp_repr, reinterpret_cast<void*>(model_id_repr))
              .slot(Py_tp_richcompare, reinterpret_cast<void*>(model_id_richcompare))
              .slot(Py_tp_hash, reinterpret_cast<void*>(model_id_hash))
              .methods(kModelIdMethods)
              .build();
        },
        static_cast<PyTypeObject*>(nullptr));
  }
  return model_id_class;
}

PyTypeObject* session_id_type() noexcept {
  if (!session_id_class) {
    session_id_class = guard(
        [] {
          return TypeBuilder("sorv_agent._sorv_agent.core.SessionId", sizeof(SessionIdObject),
                             "SessionId()\n--\n\nOpaque session identifier (UUID v4).")
              .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create_session_id, kSessionIdNew>))
              .slot(Py_tp_str, reinterpret_cast<void*>(session_id_str))
              .slot(Py_tp_repr, reinterpret_cast<void*>(session_id_repr))
              .slot(Py_tp_richcompare, reinterpret_cast<void*>(session_id_richcompare))
              .slot(Py_tp_hash, reinterpret_cast<void*>(session_id_hash))
              .methods(kSessionIdMethods)
              .build();
        },
        static_cast<PyTypeObject*>(nullptr));
  }
  return session_id_class;
}

}  // namespace sorv::py
