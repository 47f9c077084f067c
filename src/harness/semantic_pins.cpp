/*
 * Admits snapshots of pinned events into a session and checks contexts against them. Admission
 * first proves the snapshot's shape, then each entry against the session's events and the stored
 * material, and only after the last entry replaces the pins and their revision in one call, so a
 * refusal leaves both as they were. The context check and the snapshot Cid read those same stored
 * pins and treat their absence as nothing to demand.
 */
#include "harness/semantic_pins.hpp"

#include "base/expected.hpp"
#include "harness/event_admission.hpp"

#include <algorithm>
#include <set>

namespace sorv::harness {

namespace {

using journal::PinKind;

HarnessError invalid_snapshot() { return HarnessError::integrity("invalid semantic pin snapshot"); }
HarnessError pin_mismatch() { return HarnessError::integrity("semantic pin origin or envelope mismatch"); }

// Only these kinds may be pinned by a snapshot; the codec knows more.
bool admissible_kind(PinKind kind) {
  return kind == PinKind::Objective || kind == PinKind::SelectedTarget || kind == PinKind::ObservedFacts;
}

// Inadmissible kinds map to Harness too; that answer is never used, because admission tests
// admissible_kind earlier in the same condition.
frame::Origin required_origin(PinKind kind) {
  return kind == PinKind::Objective ? frame::Origin::Operator : frame::Origin::Harness;
}

// A bare message: exactly "role" and "content", both strings; "system" only
// for the facts the harness observed.
bool is_pin_envelope(const json::Value& value, PinKind kind) {
  // With exactly two members and both names found below, no further member can be present.
  if (!value.is_object() || value.as_object().size() != 2) return false;
  const json::Value* role = value.find("role");
  const json::Value* content = value.find("content");
  if (!role || !content || !role->is_string() || !content->is_string()) return false;
  const std::string& name = role->as_string();
  return name == "user" || (name == "system" && kind == PinKind::ObservedFacts);
}

}  // namespace

std::expected<void, HarnessError> admit_semantic_pins(Session& session, const journal::Pins& pins) {
  if (pins.objective.empty() || pins.objective.size() > kMaxObjectiveBytes ||
      !pins.entries.contains(PinKind::Objective)) {
    return std::unexpected(invalid_snapshot());
  }
  // Events already pinned by this snapshot, whatever their kind: a second insert of the same Cid
  // reports false and refuses the entry.
  std::set<Cid> pinned;
  for (const auto& [kind, event] : pins.entries) {
    auto found = session.events().find(event);
    if (found == session.events().end()) return std::unexpected(HarnessError::integrity("pin event absent"));
    const frame::EventBody& body = found->second.payload;
    const auto material = SORV_TRY(session.store().load_source(body.payload));
    // Parsed before the kind is judged, so material that is not JSON gives the reader's error even
    // under an inadmissible kind.
    const json::Value message = SORV_TRY(parse_material(material));
    if (!admissible_kind(kind) || !pinned.insert(event).second || body.origin != required_origin(kind) ||
        !is_pin_envelope(message, kind)) {
      return std::unexpected(pin_mismatch());
    }
  }
  // The revision names the very node that carries this record: the one that
  // follows the head.
  const journal::JournalNode node{journal::records::SemanticPins{pins}, {session.head()}};
  // The head must still be the parent here; append_journal_record stages the new node only after
  // admission, so this Cid equals the stored node's.
  const Cid revision = SORV_TRY(journal::journal_node_cid(node));
  session.composition().replace_pins(pins, revision);
  return {};
}

std::expected<void, HarnessError> check_semantic_pins(const Session& session, std::span<const journal::Entry> entries) {
  const auto& pins = session.composition().pins();
  if (!pins) return {};
  // Only the event is compared, so extra entries, repeated ones and their order make no
  // difference.
  for (const auto& [kind, event] : pins->entries) {
    if (std::ranges::none_of(entries, [&](const journal::Entry& entry) { return entry.event == event; })) {
      return std::unexpected(
          HarnessError::proposal("context omits a current semantic pin (possibly a stale revision)"));
    }
  }
  return {};
}

std::expected<std::optional<Cid>, HarnessError> current_pins_cid(const Session& session) {
  const auto& pins = session.composition().pins();
  if (!pins) return std::optional<Cid>();
  return std::optional<Cid>(SORV_TRY(journal::pins_cid(*pins)));
}

}  // namespace sorv::harness
