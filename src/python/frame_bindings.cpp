// The `frame` submodule: content addressing of roots, units and events without
// a session. Every function reads its arguments, calls the event frame and
// hands back text or bytes; failures of the frame become ValueError with
// their display text.
#include "boundary/args.hpp"
#include "boundary/errors.hpp"
#include "boundary/json_args.hpp"
#include "boundary/module.hpp"
#include "boundary/types.hpp"
#include "registration.hpp"

#include "frame/admission.hpp"
#include "frame/json_forms.hpp"
#include "frame/records.hpp"
#include "frame/units.hpp"
#include "ipld/cbor.hpp"

#include <memory>
#include <new>
#include <string>

namespace sorv::py {
namespace {

using ipld::Cid;

// The text form is how a CID reaches Python in this submodule: root_id, unit_id, canonical_id,
// Event.id() and Event.parents() all go through here.
Ref cid_text(const Cid& cid) { return text_result(cid.to_string()); }

Ref bytes_of(std::span<const std::uint8_t> bytes) { return bytes_result(bytes); }

// Raises the error of a failed expected, or hands its value to `then`.
template <typename T, typename E, typename Then>
PyObject* unwrap(std::expected<T, E>&& result, Then&& then) {
  // The error return is a null PyObject* with the exception set, so in nested unwraps the
  // innermost failure travels out unchanged as the result of the whole chain.
  if (!result) return raise_value_error(result.error());
  // The value is moved into `then`, which runs before unwrap returns. Callbacks may therefore
  // capture the caller's arguments by reference.
  return then(std::move(*result));
}

// ---------------------------------------------------------------------------
// Roots and elisions

constexpr Param kRootParams[] = {{"kind"}, {"material"}, {"seq"}};
// The same Signature is used twice, by invoke to read the arguments and by the kFunctions row that
// publishes the function, so the parameter names are written once.
constexpr Signature kRoot{"root", "", kRootParams};

PyObject* root(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kRoot, args, nargs, kwnames, [](std::string_view kind, Bytes material, std::uint64_t seq) {
    return unwrap(frame::root_kind_from_name(kind), [&](frame::RootKind k) {
      // release() gives the new reference to the interpreter. Without it the Ref would drop the
      // string as the lambda returns.
      return text_result(frame::root_json(k, material, seq)).release();
    });
  });
}

constexpr Param kRootIdParams[] = {{"root"}};
constexpr Signature kRootId{"root_id", "", kRootIdParams};

// Two unwraps are nested because parsing the record and addressing it can each fail; root_cid runs
// only on a record that parsed.
PyObject* root_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kRootId, args, nargs, kwnames, [](std::string_view text) {
    return unwrap(frame::root_event_from_json(text), [](frame::RootEvent event) {
      return unwrap(frame::root_cid(event), [](Cid cid) { return cid_text(cid).release(); });
    });
  });
}

constexpr Param kElideParams[] = {{"source"}, {"start"}, {"end"}, {"root_id"}};
constexpr Signature kElide{"elide", "", kElideParams};

PyObject* elide(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kElide, args, nargs, kwnames,
                [](Bytes source, std::uint64_t start, std::uint64_t end, std::string_view root_text) {
                  // The root CID is parsed before the range is looked at. The inner lambda
                  // captures by reference, which holds because `source` and the bounds live until
                  // invoke's callback returns.
                  return unwrap(ipld::parse_dag_cbor_cid(root_text), [&](Cid root_cid) {
                    return unwrap(frame::seal_elision(frame::UnitOp::Elide, source, start, end, root_cid),
                                  [](frame::RawUnit unit) { return text_result(frame::unit_json_text(unit)).release(); });
                  });
                });
}

// ---------------------------------------------------------------------------
// Units

constexpr Param kUnitParams[] = {{"unit"}};
constexpr Signature kUnitId{"unit_id", "", kUnitParams};
constexpr Signature kUnitCanonical{"unit_canonical", "", kUnitParams};
constexpr Signature kUnitIdentityCanonical{"unit_identity_canonical", "", kUnitParams};

PyObject* unit_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kUnitId, args, nargs, kwnames, [](std::string_view unit) {
    return unwrap(frame::admit_unit_json(unit), [](frame::RawUnit admitted) {
      // The CID covers the derivation alone, so a change of lifecycle leaves it as it was.
      return unwrap(frame::unit_cid(admitted.derivation()), [](Cid cid) { return cid_text(cid).release(); });
    });
  });
}

constexpr Param kVerifyUnitParams[] = {{"unit"}, {"source"}};
constexpr Signature kVerifyUnit{"verify_unit", "", kVerifyUnitParams};

PyObject* verify_unit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kVerifyUnit, args, nargs, kwnames, [](std::string_view unit, Bytes source) {
    return unwrap(frame::admit_unit_json(unit), [&](frame::RawUnit admitted) {
      // Rederivation needs the original source and gives back where the unit's bytes lie in it.
      // The unit must be admitted first, since the derivation is taken from the admitted form.
      return unwrap(frame::rederive_unit(admitted.derivation(), source), [&](frame::DerivedRange range) {
        // The slice is a view into the caller's buffer and is turned into a bytes object before
        // that buffer can go away. With start 4 and length 3 the result is bytes 4, 5 and 6;
        // subspan itself does not report a range that runs past the end.
        return bytes_of(source.subspan(range.start, range.length)).release();
      });
    });
  });
}

PyObject* unit_canonical(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kUnitCanonical, args, nargs, kwnames, [](std::string_view unit) {
    return unwrap(frame::admit_unit_json(unit), [](frame::RawUnit admitted) {
      // The whole unit is encoded here, so two units with the same derivation but different
      // lifecycles give different bytes, while unit_identity_canonical gives the same bytes for
      // both.
      return unwrap(frame::encode_unit_wire(admitted), [](ipld::Bytes b) { return bytes_of(b).release(); });
    });
  });
}

PyObject* unit_identity_canonical(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kUnitIdentityCanonical, args, nargs, kwnames, [](std::string_view unit) {
    return unwrap(frame::admit_unit_json(unit), [](frame::RawUnit admitted) {
      return unwrap(frame::encode_derivation(admitted.derivation()),
                    [](ipld::Bytes b) { return bytes_of(b).release(); });
    });
  });
}

constexpr Param kCanonicalParams[] = {{"canonical"}};
constexpr Signature kCanonicalId{"canonical_id", "", kCanonicalParams};
constexpr Signature kUnitFromCanonical{"unit_from_canonical", "", kCanonicalParams};

// Works on any canonical structured bytes, not only on units: there is no admission step, just
// validation and hashing by the codec.
PyObject* canonical_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kCanonicalId, args, nargs, kwnames, [](Bytes canonical) {
    return unwrap(ipld::hash_canonical(canonical), [](Cid cid) { return cid_text(cid).release(); });
  });
}

// The inverse direction of unit_canonical: bytes come in and JSON text goes out, ready to be
// passed to the functions that take a `unit`.
PyObject* unit_from_canonical(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kUnitFromCanonical, args, nargs, kwnames, [](Bytes canonical) {
    return unwrap(frame::unit_from_canonical(canonical),
                  [](frame::RawUnit unit) { return text_result(frame::unit_json_text(unit)).release(); });
  });
}

// The signature in a row must be the one its function passes to invoke; otherwise the published
// name and parameters would differ from those used to read the arguments.
constexpr FunctionDef kFunctions[] = {
    {kRoot, "Address an operator_prompt, user_action, or harness_event by its bytes.", root},
    {kRootId, "Derive a structured root CID from a JSON root record.", root_id},
    {kElide, "Seal an elision over the half-open byte range [start, end).", elide},
    {kUnitId, "Admit a JSON unit and return its derivation CID.", unit_id},
    {kVerifyUnit, "Verify the admitted unit against source bytes and return the selected bytes.", verify_unit},
    {kUnitCanonical, "Encode the admitted unit's wire form, including lifecycle, for transfer.", unit_canonical},
    {kUnitIdentityCanonical, "The derivation bytes that define the unit CID, independent of lifecycle.",
     unit_identity_canonical},
    {kCanonicalId, "Validate canonical structured bytes and derive their CID through the shared codec.",
     canonical_id},
    {kUnitFromCanonical, "Decode canonical bytes, then cross the same unit admission boundary.",
     unit_from_canonical},
};

// ---------------------------------------------------------------------------
// Event: one admitted event node, immutable.

struct EventObject {
  // The head must stay first, because the code casts between PyObject* and EventObject*. `node`
  // and `id` are C++ objects in memory that Python allocates, so new_event constructs them by hand
  // and event_dealloc destroys them by hand.
  PyObject_HEAD
  frame::EventNode node;
  // The identity, computed on first use: an Event never changes, and parent
  // tables ask for it on every constructor call that names it.
  std::optional<Cid> id;
  // For an Event decoded from bytes: those bytes, which are its canonical
  // form, so identity and canonical() need not encode the node again.
  PyObject* canonical;
};

// Null until event_type() has built the class. new_event allocates from it and the receiver checks
// compare against it, so it must be set before an Event is made or used.
PyTypeObject* event_type_object = nullptr;

// Lets the parent_events parameter be declared as a list of Event instances. type() is a function
// because the pointer is filled in at run time, after this declaration is compiled.
struct EventClass {
  static constexpr const char* kName = "Event";
  static PyTypeObject* type() { return event_type_object; }
};

using ParentEvents = Nullable<std::vector<Instance<EventClass>>>;

// The cast checks nothing, so callers must already know that obj is an Event. The reference stays
// good only while obj is alive.
const frame::EventNode& node_of(PyObject* obj) { return reinterpret_cast<EventObject*>(obj)->node; }

// Finds the identity by the cheapest way open: the stored one, then a hash of the kept bytes, then
// event_cid on the node. The result is stored, so later calls end at the last line at once. A
// failure is not stored, and the next call tries again.
std::expected<Cid, ipld::CodecError> identity_of(PyObject* obj) {
  auto* event = reinterpret_cast<EventObject*>(obj);
  // `data` points into the bytes object that the event owns, and is used only for this hash.
  if (!event->id && event->canonical) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(event->canonical));
    event->id = ipld::cid_of_bytes(ipld::Codec::DagCbor,
                                    Bytes(data, static_cast<std::size_t>(PyBytes_GET_SIZE(event->canonical))));
  }
  // Reached with no id only by an event that keeps no bytes, such as one built from JSON. This is
  // the one path that can fail.
  if (!event->id) {
    auto id = frame::event_cid(event->node);
    if (!id) return id;
    event->id = *id;
  }
  return *event->id;
}

// The parent table: each given event under its own identity, once. The
// identities come from the events themselves, so admission need not compute
// them again.
std::optional<frame::ResolvedParents> parent_table(const ParentEvents& parents) {
  // An absent value returns this empty table, which is a success. nullopt means that a Python
  // exception is already set, so callers return nullptr at once and must not raise another.
  frame::ResolvedParents table;
  if (!parents.value) return table;
  for (const auto& parent : *parents.value) {
    auto id = identity_of(parent.obj);
    if (!id) {
      raise_value_error(id.error());
      return std::nullopt;
    }
    // The table stores pointers to the nodes inside the Event objects, so it must not outlive the
    // arguments of the call. emplace leaves an existing key alone: the list A, B, A gives two
    // entries.
    table.emplace(*id, &node_of(parent.obj));
  }
  return table;
}

// The one place where an EventObject is set up. It admits nothing itself, so callers must pass a
// node that has already been admitted.
PyObject* new_event(frame::EventNode node) {
  auto* self = alloc_instance<EventObject>(event_type_object);
  if (!self) return nullptr;
  // The allocated memory holds no C++ objects yet, so plain assignment would act on ones that were
  // never constructed. Placement new starts their lifetimes.
  new (&self->node) frame::EventNode(std::move(node));
  new (&self->id) std::optional<Cid>();
  // Starts as null; event_from_canonical alone fills it in afterwards. The null is also what sends
  // identity_of and event_canonical to the encoder.
  self->canonical = nullptr;
  return reinterpret_cast<PyObject*>(self);
}

PyObject* admitted(frame::EventNode node, const frame::ResolvedParents& table) {
  // The check comes before allocation, so a refused node never becomes a Python object. The node
  // is moved only after admit_event is done with it.
  if (auto ok = frame::admit_event(node, table, frame::ContextKeys::Known); !ok) return raise_value_error(ok.error());
  return new_event(std::move(node));
}

void event_dealloc(PyObject* obj) {
  // The type is read first because obj is gone after tp_free. An instance of a heap type holds a
  // reference to its type, and that reference is dropped last, since tp_free is reached through
  // the type.
  PyTypeObject* type = Py_TYPE(obj);
  // tp_free only gives back memory. The node, the id and the reference to the kept bytes must be
  // released before it, or what they own would leak.
  std::destroy_at(&reinterpret_cast<EventObject*>(obj)->node);
  std::destroy_at(&reinterpret_cast<EventObject*>(obj)->id);
  Py_CLEAR(reinterpret_cast<EventObject*>(obj)->canonical);
  type->tp_free(obj);
  Py_DECREF(type);
}

constexpr Param kEventNewParams[] = {{"body_json"}, {"parent_events", "None"}};
constexpr Signature kEventNew{"__new__", "Event", kEventNewParams};

PyObject* event_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return invoke_tuple(kEventNew, args, kwargs, [](std::string_view body_json, ParentEvents parents) -> PyObject* {
    // The table is built before the body is parsed, so a parent whose identity cannot be computed
    // is reported ahead of bad JSON.
    auto table = parent_table(parents);
    if (!table) return nullptr;
    return unwrap(frame::event_body_from_json(body_json), [&](frame::EventBody body) {
      frame::EventNode node{std::move(body), {}};
      // The body JSON names no parents here: the node's parent set is exactly the keys of the
      // table. Passing one event twice therefore gives one parent.
      for (const auto& entry : *table) node.parents.insert(entry.first);
      return admitted(std::move(node), *table);
    });
  });
}

constexpr Param kFromJsonParams[] = {{"raw_json"}, {"parent_events", "None"}};
constexpr Signature kFromJson{"from_json", "Event", kFromJsonParams};

PyObject* event_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return invoke(kFromJson, args, nargs, kwnames, [](std::string_view raw_json, ParentEvents parents) -> PyObject* {
    auto table = parent_table(parents);
    if (!table) return nullptr;
    // Unlike event_new, the node arrives with the parents written in the JSON. The table only
    // resolves them, and admitted() checks the two against each other.
    return unwrap(frame::event_node_from_json(raw_json),
                  [&](frame::EventNode node) { return admitted(std::move(node), *table); });
  });
}

constexpr Param kFromCanonicalParams[] = {{"canonical"}, {"parent_events", "None"}};
constexpr Signature kFromCanonical{"from_canonical", "Event", kFromCanonicalParams};

PyObject* event_from_canonical(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // BytesObject gives both the view to decode and the Python object behind it; the object is
  // needed so that the input can be kept without a copy.
  return invoke(kFromCanonical, args, nargs, kwnames, [](BytesObject canonical, ParentEvents parents) -> PyObject* {
    auto table = parent_table(parents);
    if (!table) return nullptr;
    // The decoder gets the parent table and the key policy itself, so its result goes straight to
    // new_event instead of through admitted().
    return unwrap(frame::event_from_canonical(canonical.bytes, *table, frame::ContextKeys::Known),
                  [&](frame::EventNode node) -> PyObject* {
                    PyObject* event = new_event(std::move(node));
                    // The input is the node's canonical form. A bytes
                    // subclass is not kept: canonical() returns plain bytes.
                    if (event && PyBytes_CheckExact(canonical.object)) {
                      // The argument is only borrowed for this call, so the event takes its own
                      // reference, which event_dealloc drops. Python bytes are immutable, so the
                      // kept form cannot drift from the node.
                      Py_INCREF(canonical.object);
                      reinterpret_cast<EventObject*>(event)->canonical = canonical.object;
                    }
                    return event;
                  });
  });
}

// The accessors take no arguments; the interpreter refuses any.
template <typename Body>
PyObject* accessor(PyObject* self, Body&& body) {
  // This must come before node_of, whose cast would read a foreign object as an Event.
  if (!check_receiver(self, event_type_object)) return nullptr;
  // C++ exceptions must not cross into the interpreter, so the body runs inside guard, with
  // nullptr as the failure result.
  return guard([&]() -> PyObject* { return body(node_of(self)); }, nullptr);
}

// Does not use accessor, which hands its body just the node: identity_of needs the whole object,
// to read the kept bytes and to store the id.
PyObject* event_id(PyObject* self, PyObject*) {
  if (!check_receiver(self, event_type_object)) return nullptr;
  return guard([&] { return unwrap(identity_of(self), [](Cid cid) { return cid_text(cid).release(); }); },
               static_cast<PyObject*>(nullptr));
}

PyObject* event_to_json(PyObject* self, PyObject*) {
  return accessor(self, [](const frame::EventNode& node) {
    return text_result(frame::event_node_to_json(node)).release();
  });
}

PyObject* event_body(PyObject* self, PyObject*) {
  return accessor(self, [](const frame::EventNode& node) {
    return text_result(frame::event_body_to_json(node.payload)).release();
  });
}

PyObject* event_depth(PyObject* self, PyObject*) {
  return accessor(self, [](const frame::EventNode& node) { return PyLong_FromUnsignedLong(node.payload.depth); });
}

PyObject* event_parents(PyObject* self, PyObject*) {
  return accessor(self, [](const frame::EventNode& node) -> PyObject* {
    // PyList_New leaves the slots null, and the loop fills each of them because the length is
    // taken from the same set it walks. On an early return the Ref drops the half-filled list.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(node.parents.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const Cid& parent : node.parents) {
      Ref text = cid_text(parent);
      if (!text) return nullptr;
      // PyList_SET_ITEM takes over the reference, hence release(); keeping it in the Ref as well
      // would drop it twice.
      PyList_SET_ITEM(list.get(), i++, text.release());
    }
    return list.release();
  });
}

PyObject* event_canonical(PyObject* self, PyObject*) {
  if (!check_receiver(self, event_type_object)) return nullptr;
  // Kept bytes are returned as the same object with a new reference, so repeated calls on a
  // decoded event copy nothing. Other events are encoded again on each call, since the result
  // below is not stored.
  if (PyObject* kept = reinterpret_cast<EventObject*>(self)->canonical) return Py_NewRef(kept);
  return accessor(self, [](const frame::EventNode& node) {
    return unwrap(frame::encode_event_node(node), [](ipld::Bytes b) { return bytes_of(b).release(); });
  });
}

PyTypeObject* event_type() {
  // Builds the class on the first call and returns the same one afterwards. If the build gives
  // null, the pointer stays null and the next call tries again.
  if (!event_type_object) {
    event_type_object =
        TypeBuilder("Event", sizeof(EventObject),
                    "Event(body_json, parent_events=None)\n--\n\n"
                    "Structural admission does not grant host authority or verify payload bytes.")
            .module("builtins")
            .slot(Py_tp_new, reinterpret_cast<void*>(event_new))
            .slot(Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc))
            .static_method(kFromJson, "", event_from_json)
            .static_method(kFromCanonical, "", event_from_canonical)
            .method_noargs("id", "id($self)\n--\n\n", event_id)
            .method_noargs("to_json", "to_json($self)\n--\n\n", event_to_json)
            .method_noargs("body", "body($self)\n--\n\n", event_body)
            .method_noargs("depth", "depth($self)\n--\n\n", event_depth)
            .method_noargs("parents", "parents($self)\n--\n\n", event_parents)
            .method_noargs("canonical", "canonical($self)\n--\n\n", event_canonical)
            .build();
  }
  return event_type_object;
}

}  // namespace

bool fill_frame_module(PyObject* frame) noexcept {
  // guard turns an exception from the builder into a null type, which matters because this
  // function is noexcept and an escaping exception would end the process.
  PyTypeObject* type = guard([] { return event_type(); }, static_cast<PyTypeObject*>(nullptr));
  // The class is published before the functions, and either failure returns false without going
  // further.
  if (!type || !add_object(frame, "Event", reinterpret_cast<PyObject*>(type))) return false;
  return add_functions(frame, kFunctions);
}

}  // namespace sorv::py
