// The `Session` class's instances: the object owns the session state by value
// for its whole life (and through it the run store and the run's writer lock)
// and a borrow flag. Methods that change the session hold it exclusively,
// readers hold it shared, and a re-entrant call that conflicts raises
// RuntimeError before anything runs.
#pragma once

#include "python/boundary/bind.hpp"
#include "python/boundary/borrow.hpp"
#include "python/boundary/results.hpp"

#include "harness/session.hpp"

#include <optional>

namespace sorv::py {

struct SessionObject {
  PyObject_HEAD
  BorrowFlag borrow;
  std::optional<harness::Session> state;
};

// The class, once built (nullptr before).
PyTypeObject* session_type() noexcept;
// Builds the class once: `new_slot` (declared by `new_signature`) creates
// instances, `methods` in the class's fixed order.
PyTypeObject* build_session_type(std::span<const MethodDef> methods, const Signature& new_signature,
                                 newfunc new_slot) noexcept;

// Moves a built state into a new instance; on failure the state (and its
// lock) is released with the argument.
Ref new_session_object(harness::Session state);

template <>
struct Receiver<harness::Session> {
  static constexpr std::string_view kName = "Session";
  static PyTypeObject* type() noexcept { return session_type(); }
  static SessionObject& object(PyObject* self) noexcept { return *reinterpret_cast<SessionObject*>(self); }
  static BorrowFlag& borrow(PyObject* self) noexcept { return object(self).borrow; }
  static harness::Session& of(PyObject* self) noexcept { return *object(self).state; }
};

// Construction and restore hand back a new instance.
template <>
struct ToPython<harness::Session> {
  static Ref convert(harness::Session&& state) { return new_session_object(std::move(state)); }
};

// harness::replay and harness::restored_messages only read the session, but
// take it by non-const reference (the run store's read path is not const).
// The methods over them hold the shared borrow and reach them through this.
inline harness::Session& read_only_call(const harness::Session& s) { return const_cast<harness::Session&>(s); }

}  // namespace sorv::py
