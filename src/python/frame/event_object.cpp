#include "event_object.hpp"

#include "python/boundary/types.hpp"

#include "base/expected.hpp"
#include "frame/admission.hpp"
#include "frame/json_forms.hpp"
#include "ipld/cbor.hpp"

#include <memory>
#include <new>
#include <vector>

namespace sorv::py {
namespace {

PyTypeObject* type_object = nullptr;

using ipld::Cid;

struct EventClass {
  static constexpr const char* kName = "Event";
  static PyTypeObject* type() { return type_object; }
};

using ParentEvents = Nullable<std::vector<Instance<EventClass>>>;

std::expected<Cid, ipld::CodecError> identity_of(EventObject& event) {
  if (!event.id && event.canonical) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(event.canonical));
    event.id = ipld::cid_of_bytes(ipld::Codec::DagCbor,
                                   Bytes(data, static_cast<std::size_t>(PyBytes_GET_SIZE(event.canonical))));
  }
  if (!event.id) event.id = SORV_TRY(frame::event_cid(event.node));
  return *event.id;
}

// The parent table: each given event under its own identity, once. The
// identities come from the events themselves, so admission need not compute
// them again.
Result<frame::ResolvedParents> parent_table(const ParentEvents& parents) {
  frame::ResolvedParents table;
  if (!parents.value) return table;
  for (const auto& parent : *parents.value) {
    EventObject& event = Receiver<EventObject>::of(parent.obj);
    table.emplace(SORV_TRY(identity_of(event)), &event.node);
  }
  return table;
}

Result<frame::EventNode> admitted(frame::EventNode node, const frame::ResolvedParents& table) {
  SORV_TRY(frame::admit_event(node, table, frame::ContextKeys::Known));
  return node;
}

void event_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  auto* event = reinterpret_cast<EventObject*>(obj);
  std::destroy_at(&event->node);
  std::destroy_at(&event->id);
  Py_CLEAR(event->canonical);
  type->tp_free(obj);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Construction

constexpr Param kEventNewParams[] = {{"body_json"}, {"parent_events", "None"}};
constexpr Signature kEventNew{"__new__", "Event", kEventNewParams};

Result<frame::EventNode> create(std::string_view body_json, ParentEvents parents) {
  auto table = SORV_TRY(parent_table(parents));
  frame::EventNode node{SORV_TRY(frame::event_body_from_json(body_json)), {}};
  for (const auto& entry : table) node.parents.insert(entry.first);
  return admitted(std::move(node), table);
}

constexpr Param kFromJsonParams[] = {{"raw_json"}, {"parent_events", "None"}};
constexpr Signature kFromJson{"from_json", "Event", kFromJsonParams};

Result<frame::EventNode> from_json(std::string_view raw_json, ParentEvents parents) {
  auto table = SORV_TRY(parent_table(parents));
  return admitted(SORV_TRY(frame::event_node_from_json(raw_json)), table);
}

constexpr Param kFromCanonicalParams[] = {{"canonical"}, {"parent_events", "None"}};
constexpr Signature kFromCanonical{"from_canonical", "Event", kFromCanonicalParams};

Result<Ref> from_canonical(BytesObject canonical, ParentEvents parents) {
  auto table = SORV_TRY(parent_table(parents));
  Ref event = to_python(SORV_TRY(frame::event_from_canonical(canonical.bytes, table, frame::ContextKeys::Known)));
  // The input is the node's canonical form. A bytes subclass is not kept:
  // canonical() returns plain bytes.
  if (event && PyBytes_CheckExact(canonical.object))
    Receiver<EventObject>::of(event.get()).canonical = Py_NewRef(canonical.object);
  return event;
}

// ---------------------------------------------------------------------------
// Accessors

std::expected<Cid, ipld::CodecError> id(EventObject& event) { return identity_of(event); }

std::string to_json(const EventObject& event) { return frame::event_node_to_json(event.node); }

std::string body(const EventObject& event) { return frame::event_body_to_json(event.node.payload); }

std::uint32_t depth(const EventObject& event) { return event.node.payload.depth; }

const frame::CidSet& parents(const EventObject& event) { return event.node.parents; }

Result<Ref> canonical(const EventObject& event) {
  if (event.canonical) return Ref::borrow(event.canonical);
  return to_python(SORV_TRY(frame::encode_event_node(event.node)));
}

constexpr MethodDef kEventMethods[] = {
    static_method<&from_json, kFromJson>(""),
    static_method<&from_canonical, kFromCanonical>(""),
    method<&id>("id", ""),
    method<&to_json>("to_json", ""),
    method<&body>("body", ""),
    method<&depth>("depth", ""),
    method<&parents>("parents", ""),
    method<&canonical>("canonical", ""),
};

}  // namespace

PyTypeObject* Receiver<EventObject>::type() noexcept { return type_object; }

Ref ToPython<frame::EventNode>::convert(frame::EventNode&& node) {
  auto* self = alloc_instance<EventObject>(type_object);
  if (!self) return {};
  new (&self->node) frame::EventNode(std::move(node));
  new (&self->id) std::optional<Cid>();
  self->canonical = nullptr;
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

PyTypeObject* event_type() noexcept {
  if (!type_object) {
    type_object = guard(
        [] {
          // The class's text signature names the class, not __new__.
          return TypeBuilder("Event", sizeof(EventObject),
                             "Event(body_json, parent_events=None)\n--\n\n"
                             "Structural admission does not grant host authority or verify payload bytes.")
              .module("builtins")
              .slot(Py_tp_new, reinterpret_cast<void*>(new_object<&create, kEventNew>))
              .slot(Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc))
              .methods(kEventMethods)
              .build();
        },
        static_cast<PyTypeObject*>(nullptr));
  }
  return type_object;
}

}  // namespace sorv::py
