// The `Event` class: one admitted event node, immutable.
#pragma once

#include "python/boundary/bind.hpp"
#include "python/boundary/results.hpp"
#include "python/boundary/value_class.hpp"

#include "frame/records.hpp"

#include <optional>

namespace sorv::py {

struct AdmittedEvent {
  frame::EventNode node;
  // The identity, computed on first use: an Event never changes, and parent
  // tables ask for it on every constructor call that names it.
  std::optional<ipld::Cid> id;
  // For an Event decoded from bytes: those bytes, which are its canonical
  // form, so identity and canonical() need not encode the node again.
  Ref canonical;
};

// An instance never changes, so its methods need no borrow.
template <>
struct Class<AdmittedEvent> {
  static constexpr std::string_view kName = "Event";
  static ClassDef def();
};

// An admitted node becomes a new instance.
template <>
struct ToPython<frame::EventNode> {
  static Ref convert(frame::EventNode&& node) { return new_instance(AdmittedEvent{std::move(node), {}, {}}); }
};

}  // namespace sorv::py
