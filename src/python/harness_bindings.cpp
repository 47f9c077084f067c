// The `harness` submodule: the `Session` class, single writer of one run.
//
// The object owns the session state by value for its whole life (and through
// it the run store and the run's writer lock) and a borrow flag: methods that
// change the session hold it exclusively, readers hold it shared, and a
// re-entrant call that conflicts raises RuntimeError before anything runs.
#include "boundary/args.hpp"
#include "boundary/borrow.hpp"
#include "boundary/errors.hpp"
#include "boundary/json_args.hpp"
#include "boundary/module.hpp"
#include "boundary/types.hpp"
#include "registration.hpp"

#include "harness/restore.hpp"
#include "harness/run_store.hpp"
#include "harness/session.hpp"
#include "journal/session_config.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>

namespace sorv::py {
namespace {

using harness::HarnessError;

// Raw memory from `alloc_instance` becomes usable only after `wrap_state` has constructed both
// members in place, and `session_dealloc` destroys them again by hand. A new member with a
// constructor or destructor needs a line in both.
struct SessionObject {
  PyObject_HEAD
  BorrowFlag borrow;
  // Filled before the object is handed out and not emptied until deallocation, which lets
  // `state_of` dereference it without a check.
  std::optional<harness::Session> state;
};

// Null until `fill_harness_module` builds the type. The receiver checks and the restore methods
// read it.
PyTypeObject* session_type = nullptr;

SessionObject* as_session(PyObject* self) { return reinterpret_cast<SessionObject*>(self); }

// Gives access without taking the borrow flag, so the caller must already hold a borrow of the
// right kind.
harness::Session& state_of(PyObject* self) { return *as_session(self)->state; }

// The caller receives a new reference, or null if the text could not be made.
PyObject* cid_text(const ipld::Cid& cid) { return text_result(cid.to_string()).release(); }

// Moves a built state into a new object; on failure the state (and its lock)
// is released with the local.
PyObject* wrap_state(PyTypeObject* type, harness::Session state) {
  SessionObject* self = alloc_instance<SessionObject>(type);
  if (!self) return nullptr;
  // Placement new is needed because the allocation gives memory, not constructed members;
  // assigning to them would work on objects that do not exist yet.
  new (&self->borrow) BorrowFlag();
  new (&self->state) std::optional<harness::Session>(std::move(state));
  return reinterpret_cast<PyObject*>(self);
}

// The common end of construction and restore: a harness error becomes a Python exception, and a
// state moves into a new object.
PyObject* from_state(std::expected<harness::Session, HarnessError> state, PyTypeObject* type) {
  if (!state) return raise_value_error(state.error());
  return wrap_state(type, std::move(*state));
}

// An empty result means the Python exception is already set, so the caller has to return null at
// once and not raise another. `read_cid` keeps the same rule.
std::optional<journal::SessionConfig> read_config(std::string_view text) {
  auto config = journal::parse_session_config(text);
  if (!config) {
    raise_value_error(config.error());
    return std::nullopt;
  }
  return std::move(*config);
}

std::optional<ipld::Cid> read_cid(std::string_view text) {
  auto cid = ipld::parse_dag_cbor_cid(text);
  if (!cid) {
    raise_value_error(cid.error());
    return std::nullopt;
  }
  return *cid;
}

// ---------------------------------------------------------------------------
// Construction and release.

constexpr Param kNewParams[] = {{"config_json", "\"{}\""}, {"directory", "None"}};
constexpr Signature kNew{"Session", "", kNewParams};

// `type` is the class that was called, so the object is allocated as that class and not through
// the `session_type` pointer.
PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return invoke_tuple(kNew, args, kwargs,
                      [type](Optional<std::string_view> config_json, Nullable<Path> directory) -> PyObject* {
                        // An omitted configuration is parsed as `{}`. This comes first because
                        // both branches below need the result, and the store needs its record
                        // limit.
                        auto config = read_config(config_json.value.value_or("{}"));
                        if (!config) return nullptr;
                        // With no directory, or None, the session is kept in memory and no run
                        // store is opened.
                        if (!directory.value) return from_state(harness::create_in_memory_session(*config), type);
                        auto store =
                            harness::open_run_store(directory.value->str(), config->max_record_bytes);
                        if (!store) return raise_value_error(store.error());
                        // The store is moved into the session, which owns it from then on.
                        return from_state(harness::create_session(std::move(*store), *config), type);
                      });
}

void session_dealloc(PyObject* self) {
  // Dropping the state releases the writer lock in the process that took it.
  as_session(self)->state.~optional();
  as_session(self)->borrow.~BorrowFlag();
  // The type is read while `self` still exists. An instance of a heap type holds a reference to
  // its type, and that reference is dropped last, after `tp_free` has used the type.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Static restore methods: no borrow, a new object.

constexpr Param kRestoreParams[] = {{"directory"}, {"head"}, {"authority"}};
constexpr Signature kRestore{"restore", "Session", kRestoreParams};

// A static method has no instance, so the first parameter is unnamed and there is no borrow to
// take.
PyObject* session_restore(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kRestore, args, nargs, kwnames,
                [](Path directory, std::string_view head, std::string_view authority) -> PyObject* {
                  auto head_cid = read_cid(head);
                  if (!head_cid) return nullptr;
                  return from_state(harness::restore(directory.str(), *head_cid, authority), session_type);
                });
}

constexpr Param kRestoreWithConfigParams[] = {{"directory"}, {"head"}, {"config_json"}};
constexpr Signature kRestoreWithConfig{"restore_with_config", "Session", kRestoreWithConfigParams};

// Head, configuration text and configuration rules are checked in that order, and the run is
// opened only after all three pass.
PyObject* session_restore_with_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kRestoreWithConfig, args, nargs, kwnames,
                [](Path directory, std::string_view head, std::string_view config_json) -> PyObject* {
                  auto head_cid = read_cid(head);
                  if (!head_cid) return nullptr;
                  auto config = read_config(config_json);
                  if (!config) return nullptr;
                  if (auto valid = harness::validate_config(*config); !valid) return raise_value_error(valid.error());
                  // The authority comes from the expected configuration itself, so the caller does
                  // not pass it separately and the two cannot differ.
                  std::string authority = config->authority;
                  return from_state(harness::restore(directory.str(), *head_cid, authority, config),
                                    session_type);
                });
}

// ---------------------------------------------------------------------------
// Methods without arguments.

// Runs `body(state)` holding a borrow of kind Hold (SharedBorrow or ExclusiveBorrow).
template <typename Hold, typename Body>
PyObject* borrowed(PyObject* self, Body&& body) {
  // Has to come before `as_session`, whose cast checks nothing: on a foreign object it would read
  // unrelated memory as a borrow flag.
  if (!check_receiver(self, session_type)) return nullptr;
  return guard(
      [&]() -> PyObject* {
        // The borrow lives inside the guarded body, so it is given back on each way out, a C++
        // exception included, before `guard` turns that into the null result.
        Hold hold(as_session(self)->borrow);
        // A conflicting borrow has already raised, so the body does not run. For example, a
        // `writing` call made while a `reading` call is still active on the same object stops
        // here.
        if (!hold) return nullptr;
        return body(state_of(self));
      },
      nullptr);
}

// Several readers may overlap on one object. The body still gets a non-const session, so keeping
// it unchanged is a duty of the body and not enforced by the type.
template <typename Body>
PyObject* reading(PyObject* self, Body&& body) {
  return borrowed<SharedBorrow>(self, std::forward<Body>(body));
}

// For bodies that change the session; it conflicts with any other borrow of the same object,
// shared or exclusive.
template <typename Body>
PyObject* writing(PyObject* self, Body&& body) {
  return borrowed<ExclusiveBorrow>(self, std::forward<Body>(body));
}

PyObject* session_run_id(PyObject* self, PyObject*) {
  return reading(self, [](harness::Session& s) { return cid_text(s.run_id); });
}

PyObject* session_checkpoint_path(PyObject* self, PyObject*) {
  return reading(self, [](harness::Session& s) -> PyObject* {
    auto path = harness::checkpoint_path(s);
    if (!path) Py_RETURN_NONE;
    // Bytes that are not valid UTF-8 become the replacement character instead of raising, so the
    // returned text may not name the same file in that case.
    return PyUnicode_DecodeUTF8(path->data(), static_cast<Py_ssize_t>(path->size()), "replace");
  });
}

PyObject* session_config(PyObject* self, PyObject*) {
  return reading(self,
                 [](harness::Session& s) { return text_result(journal::session_config_to_json(s.config)).release(); });
}

PyObject* session_head(PyObject* self, PyObject*) {
  return reading(self, [](harness::Session& s) { return cid_text(s.head); });
}

PyObject* session_ensure_writer(PyObject* self, PyObject*) {
  // Holds the exclusive borrow although it looks like a check, because a failure writes the
  // `aborted` flag.
  return writing(self, [](harness::Session& s) -> PyObject* {
    // Makes an abort final: after one failed check, a second call raises the aborted error here
    // and does not ask the harness about ownership again.
    if (s.aborted) return raise_value_error(harness::session_aborted());
    if (auto owned = harness::ensure_session_writer(s); !owned) {
      // A writer that lost the run must not act on it again.
      s.aborted = true;
      // The first failure reports its own cause; only later calls get the general aborted error.
      return raise_value_error(owned.error());
    }
    Py_RETURN_NONE;
  });
}

PyObject* session_start_turn(PyObject* self, PyObject*) {
  return writing(self, [](harness::Session& s) -> PyObject* {
    harness::start_turn(s);
    Py_RETURN_NONE;
  });
}

PyObject* session_restored_messages(PyObject* self, PyObject*) {
  // A shared borrow is enough, since restoring the messages only reads the session even though the
  // harness takes it by non-const reference.
  return reading(self, [](harness::Session& s) -> PyObject* {
    auto messages = harness::restored_messages(s);
    if (!messages) return raise_value_error(messages.error());
    return json_array_text(*messages).release();
  });
}

PyObject* session_last_message(PyObject* self, PyObject*) {
  return reading(self, [](harness::Session& s) -> PyObject* {
    // An empty transcript gives None. The test is also needed because calling `back()` on an empty
    // container is undefined.
    if (s.transcript.empty()) Py_RETURN_NONE;
    return cid_text(s.transcript.back());
  });
}

PyObject* session_pending_replies(PyObject* self, PyObject*) {
  return reading(self, [](harness::Session& s) -> PyObject* {
    // The list is created at its final length with empty slots, and the loop must fill each of
    // them: two pending replies fill slots 0 and 1. The shared borrow keeps writers from changing
    // the set meanwhile.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(s.replies.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const ipld::Cid& reply : s.replies) {
      PyObject* text = cid_text(reply);
      // The Ref drops the partly filled list here, and with it the texts already stored. Python's
      // list deallocation accepts slots that are still null.
      if (!text) return nullptr;
      // The macro takes over the reference to `text`, so it is not released here. It does not
      // release an old item either, which is right only for a new list.
      PyList_SET_ITEM(list.get(), i++, text);
    }
    return list.release();
  });
}

// ---------------------------------------------------------------------------
// Methods with arguments.

constexpr Param kReplayParams[] = {{"request"}};
constexpr Signature kReplay{"replay", "Session", kReplayParams};

PyObject* session_replay(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!check_receiver(self, session_type)) return nullptr;
  // Taken before the arguments are converted and held until `invoke` returns, so a conflicting
  // call is refused whatever its arguments are, and the session stays borrowed during conversion
  // too.
  SharedBorrow hold(as_session(self)->borrow);
  if (!hold) return nullptr;
  return invoke(kReplay, args, nargs, kwnames, [self](std::string_view request) -> PyObject* {
    auto cid = read_cid(request);
    if (!cid) return nullptr;
    // The CID is parsed first, so malformed text is refused without a read from the run store.
    auto bytes = harness::replay(state_of(self), *cid);
    if (!bytes) return raise_value_error(bytes.error());
    return bytes_result(*bytes).release();
  });
}

// No-argument doc strings: the text signature, "--", an empty line, then the
// contract where there is one.
constexpr const char* kRunIdDoc = "run_id($self)\n--\n\n";
// CPython splits such a text at the `--` line into `__text_signature__` and `__doc__`. The name
// before the parenthesis must equal the method's name, or the whole text counts as plain
// documentation.
constexpr const char* kCheckpointPathDoc = "checkpoint_path($self)\n--\n\n";
constexpr const char* kConfigDoc = "config($self)\n--\n\n";
constexpr const char* kHeadDoc = "head($self)\n--\n\nThe durable head to retain for a subsequent restore.";
constexpr const char* kEnsureWriterDoc =
    "ensure_writer($self)\n--\n\nVerify this process still owns the current run before host side effects.";
constexpr const char* kStartTurnDoc =
    "start_turn($self)\n--\n\nReset the host's per-turn navigation and elapsed-time budgets.";
constexpr const char* kRestoredMessagesDoc = "restored_messages($self)\n--\n\n";
constexpr const char* kLastMessageDoc = "last_message($self)\n--\n\n";
constexpr const char* kPendingRepliesDoc =
    "pending_replies($self)\n--\n\nObservations which still need a verdict; a pending reply is not success.";

// Methods without arguments get a full doc string from above, while those with arguments get their
// Signature and only the descriptive sentence. Renaming a no-argument method means changing its
// doc constant as well.
PyTypeObject* build_session_type() {
  // Methods in the class's fixed order; those of later operations join them
  // in their places.
  return TypeBuilder("Session", sizeof(SessionObject), kNew.doc(""))
      .module("builtins")
      .slot(Py_tp_new, reinterpret_cast<void*>(session_new))
      .slot(Py_tp_dealloc, reinterpret_cast<void*>(session_dealloc))
      .static_method(kRestore, "Restore only after the recorded run and its authority have been verified.",
                     session_restore)
      .static_method(kRestoreWithConfig, "", session_restore_with_config)
      .method_noargs("run_id", kRunIdDoc, session_run_id)
      .method_noargs("checkpoint_path", kCheckpointPathDoc, session_checkpoint_path)
      .method_noargs("config", kConfigDoc, session_config)
      .method_noargs("head", kHeadDoc, session_head)
      .method_noargs("ensure_writer", kEnsureWriterDoc, session_ensure_writer)
      .method_noargs("start_turn", kStartTurnDoc, session_start_turn)
      .method_noargs("restored_messages", kRestoredMessagesDoc, session_restored_messages)
      .method_noargs("last_message", kLastMessageDoc, session_last_message)
      .method(kReplay, "Replay the verified bytes of a previously recorded request.", session_replay)
      .method_noargs("pending_replies", kPendingRepliesDoc, session_pending_replies)
      .build();
}

}  // namespace

// The function is noexcept, so an exception that left it would end the process; `guard` turns it
// into false instead.
bool fill_harness_module(PyObject* harness) noexcept {
  return guard(
      [&]() -> bool {
        // The type is built once and reused by later calls, so the objects made earlier still
        // match the type that the receiver check compares with. A failed build leaves the pointer
        // null, and a later call can try again.
        if (!session_type) {
          session_type = build_session_type();
          if (!session_type) return false;
        }
        return add_object(harness, "Session", reinterpret_cast<PyObject*>(session_type));
      },
      false);
}

}  // namespace sorv::py
