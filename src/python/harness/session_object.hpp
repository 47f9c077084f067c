// The `Session` class's instances: the object owns the session state by value
// for its whole life (and through it the run store and the run's writer lock;
// dropping it releases the lock in the process that took it) and a borrow
// flag. Methods that change the session hold it exclusively, readers hold it
// shared, and a re-entrant call that conflicts raises RuntimeError before
// anything runs.
#pragma once

#include "python/boundary/bind.hpp"
#include "python/boundary/borrow.hpp"
#include "python/boundary/results.hpp"
#include "python/boundary/value_class.hpp"

#include "harness/session.hpp"

namespace sorv::py {

// Construction and restore hand back a new instance. Its methods, in the
// class's fixed order, are in module.cpp.
template <>
struct Class<harness::Session> {
  static constexpr std::string_view kName = "Session";
  static constexpr bool kBorrowed = true;
  static ClassDef def();
};

// harness::replay and harness::restored_messages only read the session, but
// take it by non-const reference (the run store's read path is not const).
// The methods over them hold the shared borrow and reach them through this.
inline harness::Session& read_only_call(const harness::Session& s) { return const_cast<harness::Session&>(s); }

}  // namespace sorv::py
