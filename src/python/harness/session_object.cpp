/*
 * Builds the Python type for `Session` once and creates and destroys its instances. The type has
 * to be built before an instance is made, since allocation uses the stored type pointer.
 */
#include "session_object.hpp"

#include "python/boundary/types.hpp"

#include <new>
#include <utility>

namespace sorv::py {
namespace {

PyTypeObject* type_object = nullptr;

// The members were made with placement new, so Python's deallocation would not run their
// destructors; they are called by hand before the memory is freed.
void session_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<SessionObject*>(self);
  // Dropping the state releases the writer lock in the process that took it.
  object->state.~optional();
  object->borrow.~BorrowFlag();
  // Read before `tp_free`, because `self` is gone afterwards.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

PyTypeObject* session_type() noexcept { return type_object; }

Ref new_session_object(harness::Session state) {
  SessionObject* self = alloc_instance<SessionObject>(type_object);
  // On a failed allocation the by-value `state` is destroyed on return, so no lock stays behind.
  if (!self) return {};
  new (&self->borrow) BorrowFlag();
  new (&self->state) std::optional<harness::Session>(std::move(state));
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

PyTypeObject* build_session_type(std::span<const MethodDef> methods, const Signature& new_signature,
                                 newfunc new_slot) noexcept {
  // Later calls get the first type back and their arguments are ignored. A failed build leaves the
  // pointer null, so the next call tries again.
  if (type_object) return type_object;
  type_object = guard(
      [&] {
        return TypeBuilder("Session", sizeof(SessionObject), new_signature.doc(""))
            .module("builtins")
            .slot(Py_tp_new, reinterpret_cast<void*>(new_slot))
            .slot(Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc))
            .methods(methods)
            .build();
      },
      static_cast<PyTypeObject*>(nullptr));
  return type_object;
}

}  // namespace sorv::py
