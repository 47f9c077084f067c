/*
 * Builds Event objects from a JSON body, a full JSON node or canonical bytes, and reads them back
 * as JSON, bytes or identity. Each of the three routes first turns the given parent events into a
 * table of identity to node, then decodes the input and has the node admitted against that table,
 * so no Event exists for a node that was refused. Identities are cached in the parent objects on
 * the way, which makes later children of the same parents cheaper to build.
 */
#include "event_object.hpp"

#include "base/expected.hpp"
#include "frame/admission.hpp"
#include "frame/json_forms.hpp"
#include "ipld/cbor.hpp"

#include <vector>

namespace sorv::py {
namespace {

using ipld::Cid;

using ParentEvents = Nullable<std::vector<InstanceOf<AdmittedEvent>>>;

// Uses the cheapest source available: the cached id, then a hash of the kept canonical bytes, then
// event_cid, which works from the node. If that last step fails, id stays empty and the error is
// returned, so a later call tries again.
std::expected<Cid, ipld::CodecError> identity_of(AdmittedEvent& event) {
  if (!event.id && event.canonical) {
    PyObject* canonical = event.canonical.get();
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(canonical));
    event.id =
        ipld::cid_of_bytes(ipld::Codec::DagCbor, Bytes(data, static_cast<std::size_t>(PyBytes_GET_SIZE(canonical))));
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
    AdmittedEvent& event = value_of<AdmittedEvent>(parent.obj);
    // The table points into the parent objects and does not copy their nodes, so it must not
    // outlive the arguments of the current call. emplace ignores an identity already present:
    // parents [a, b, a] give two entries.
    table.emplace(SORV_TRY(identity_of(event)), &event.node);
  }
  return table;
}

// The node is handed back only once admission has succeeded; otherwise the error is returned and
// the node is dropped.
Result<frame::EventNode> admitted(frame::EventNode node, const frame::ResolvedParents& table) {
  SORV_TRY(frame::admit_event(node, table, frame::ContextKeys::Known));
  return node;
}

// ---------------------------------------------------------------------------
// Construction

constexpr Param kEventNewParams[] = {{"body_json"}, {"parent_events", "None"}};
constexpr Signature kEventNew{"__new__", "Event", kEventNewParams};

Result<frame::EventNode> create(std::string_view body_json, ParentEvents parents) {
  auto table = SORV_TRY(parent_table(parents));
  frame::EventNode node{SORV_TRY(frame::event_body_from_json(body_json)), {}};
  // A body carries no parent links, so they are taken from the table's keys. from_json differs:
  // there the links come from the JSON, and the table just resolves them.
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
  // Decoding and admission happen in this one call, so admitted() is not needed here.
  Ref event = to_python(SORV_TRY(frame::event_from_canonical(canonical.bytes, table, frame::ContextKeys::Known)));
  // The input is the node's canonical form. A bytes subclass is not kept:
  // canonical() returns plain bytes.
  if (event && PyBytes_CheckExact(canonical.object))
    value_of<AdmittedEvent>(event.get()).canonical = Ref::borrow(canonical.object);
  return event;
}

// ---------------------------------------------------------------------------
// Accessors

std::expected<Cid, ipld::CodecError> id(AdmittedEvent& event) { return identity_of(event); }

std::string to_json(const AdmittedEvent& event) { return frame::event_node_to_json(event.node); }

std::string body(const AdmittedEvent& event) { return frame::event_body_to_json(event.node.payload); }

std::uint32_t depth(const AdmittedEvent& event) { return event.node.payload.depth; }

const frame::CidSet& parents(const AdmittedEvent& event) { return event.node.parents; }

// Returns the kept bytes object when there is one. Otherwise the node is encoded on each call, as
// the const event cannot store the result.
Result<Ref> canonical(const AdmittedEvent& event) {
  if (event.canonical) return event.canonical;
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

// The class's text signature names the class, not __new__.
ClassDef Class<AdmittedEvent>::def() {
  return {.module = "builtins",
          .bare_name = true,
          .doc =
              "Event(body_json, parent_events=None)\n--\n\n"
              "Structural admission does not grant host authority or verify payload bytes.",
          .new_slot = new_object<&create, kEventNew>,
          .methods = kEventMethods};
}

}  // namespace sorv::py
