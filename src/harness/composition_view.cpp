/*
 * Turns the session's accepted composition Cid into its admitted decision and answers from it
 * which view a request or a new composition must build on. A strict lookup demands equal root, pin
 * and context revisions; request checks try it first and then retry without the context revision,
 * while the base view falls back to the last recorded request instead. The occurrence check is
 * separate: it walks a stored projection entry by entry against the session's admitted events and
 * stops at the first failure.
 */
#include "harness/composition_view.hpp"

#include "base/expected.hpp"
#include "frame/strict_read.hpp"
#include "harness/journal_admission.hpp"
#include "harness/render.hpp"

#include <set>

namespace sorv::harness {

namespace {

// The admitted decision `accepted_composition` names, if any, whatever the
// session's revisions.
const journal::Decision* accepted_decision(const Session& session) {
  const Composition& composition = session.composition();
  const auto& accepted = composition.accepted_composition();
  if (!accepted) return nullptr;
  // A Cid that names no admitted decision counts as no acceptance, not as an error.
  auto found = composition.compositions().find(*accepted);
  return found == composition.compositions().end() ? nullptr : &found->second;
}

HarnessError substituted() { return HarnessError::integrity("composition substitutes or repeats an occurrence"); }

}  // namespace

const journal::Decision* find_accepted_view(const Session& session) {
  const journal::Decision* decision = accepted_decision(session);
  const Composition& composition = session.composition();
  // Revisions are compared for equality, so a decision made at context revision 4 stops matching
  // once the session is at 5.
  if (!decision || decision->root != session.root() || decision->pin_revision != composition.pin_revision() ||
      decision->context_revision != composition.context_revision()) {
    return nullptr;
  }
  return decision;
}

std::expected<std::optional<Cid>, HarnessError> check_request_composition(const Session& session,
                                                                          const Cid& projection) {
  const auto& accepted = session.composition().accepted_composition();
  if (const journal::Decision* view = find_accepted_view(session)) {
    // An absent `after` equals no projection, so a decision without a view refuses every request
    // while it holds.
    if (view->after != projection) {
      return std::unexpected(HarnessError::proposal("request differs from accepted composition"));
    }
    return accepted;
  }
  // The context moved on since the decision, but a request that still shows
  // its view under the same root and pins is made under it.
  const journal::Decision* decision = accepted_decision(session);
  // A different projection is not refused here, since no view is in force; it falls through and is
  // left unbound.
  if (decision && decision->after == projection && decision->root == session.root() &&
      decision->pin_revision == session.composition().pin_revision()) {
    return accepted;
  }
  return std::optional<Cid>();
}

std::expected<void, HarnessError> check_request_composition_binding(const Session& session,
                                                                    const journal::RequestRecord& request) {
  const std::optional<Cid> bound = SORV_TRY(check_request_composition(session, request.projection));
  if (request.composition != bound) {
    return std::unexpected(HarnessError::integrity("request composition binding mismatch"));
  }
  return {};
}

std::expected<Cid, HarnessError> composition_base_view(Session& session) {
  if (const journal::Decision* view = find_accepted_view(session)) {
    // Falling back to the last request here would hide an accepted decision that has no view.
    if (!view->after) return std::unexpected(HarnessError::integrity("accepted composition has no view"));
    return *view->after;
  }
  const auto& last_request = session.indexes().last_request();
  if (!last_request) return std::unexpected(HarnessError::proposal("composition requires a recorded request"));
  const journal::RequestRecord request = SORV_TRY(journal::read_request_record(session.store(), *last_request));
  return request.projection;
}

std::expected<journal::Projection, HarnessError> check_composition_events(Session& session, const Cid& projection) {
  RunStore& store = session.store();
  journal::Projection view = SORV_TRY(journal::read_projection(store, projection));
  std::set<Cid> shown;
  for (const journal::Entry& entry : view.entries) {
    // Looked up before any read of the event, because the comparison below dereferences
    // `admitted`.
    auto admitted = session.events().find(entry.event);
    if (admitted == session.events().end()) {
      return std::unexpected(HarnessError::integrity("composition source is not admitted"));
    }
    // The event's own rules, without its journal position: a composed view
    // may show an occurrence of any earlier point of the run.
    const frame::EventNode node = SORV_TRY(frame::read_event_node(store, entry.event));
    SORV_TRY(check_frame_event_rules(node, session.events()));
    const frame::RootEvent root = SORV_TRY(frame::read_root_event(store, node.payload.root));
    // Loaded only to prove that the root's material is readable.
    SORV_TRY(store.load_source(root.content));

    // The insert is the duplicate test: it reports false when an earlier entry named this event.
    // Comparing the source here means that the span below is measured against the event's own
    // material.
    if (node != admitted->second || !shown.insert(entry.event).second || entry.source != node.payload.payload) {
      return std::unexpected(substituted());
    }
    const auto material = SORV_TRY(store.load_source(entry.source));
    // For a material of 10 bytes only the span [0, 10) passes; [0, 9) and [1, 10) are refused.
    if (entry.span.start != 0 || entry.span.end != material.size()) {
      return std::unexpected(HarnessError::integrity("composition requires complete message occurrences"));
    }
  }
  // Only to prove that it renders: a view the provider could not be sent is no view.
  SORV_TRY(render_projection(view, store));
  return view;
}

}  // namespace sorv::harness
