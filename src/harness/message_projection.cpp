/*
 * Cuts a message list down to a byte budget and records what was left out so that it can be found
 * again. Both entry points run a work function under navigation_guard. Each one syncs the
 * transcript, describes the entries, settles on a list of events to keep and passes it to
 * project_with_pointer, which checks the list, journals the elisions and builds the result. The
 * order of records matters: unit, elision event, packet, pointer. The two admit functions at the
 * end enforce it, because a packet is accepted only when its units and events are already in the
 * session.
 */
#include "harness/message_projection.hpp"

#include "base/expected.hpp"
#include "frame/units.hpp"
#include "harness/host_messages.hpp"
#include "harness/side_records.hpp"
#include "harness/transcript.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace sorv::harness {

namespace {

using frame::EventKind;

HarnessError does_not_fit() { return HarnessError::budget("protected inputs and re-read pointer do not fit"); }

std::vector<Cid> ascending(const std::set<Cid>& set) { return {set.begin(), set.end()}; }

// Serializes a copy of the list to get its true length; an empty list measures 2, for the
// brackets.
std::uint64_t list_bytes(const std::vector<json::Value>& messages) {
  return json::write(json::Value(json::Value::Array(messages))).size();
}

HarnessError unit_read_error(const frame::UnitReadError& error) {
  return error.integrity() ? HarnessError::integrity(error.display()) : base::pass_error<HarnessError>(error.store);
}

// The unit and elision event of one dropped original message, appended.
struct Elided {
  Cid unit;
  Cid event;
};

// Seals the span of one message inside its source, then journals two records. The unit has to be
// stored first because the elision event's kind names it by Cid. The event takes over the origin
// of the message it replaces, and admit_packet_record later relies on the event naming exactly
// this unit.
std::expected<Elided, HarnessError> elide(Session& session, const journal::Entry& entry,
                                          const frame::EventNode& dropped) {
  const std::vector<std::uint8_t> material = SORV_TRY(session.store().load_source(entry.source));
  auto sealed =
      frame::seal_elision(frame::UnitOp::Elide, material, entry.span.start, entry.span.end, dropped.payload.root);
  if (!sealed) return std::unexpected(HarnessError::integrity(sealed.error().display()));
  const Cid unit = SORV_TRY(frame::put_unit(session.store(), sealed->derivation()));
  SORV_TRY(append_journal_record(session, journal::records::Unit{unit}));
  const Cid event = SORV_TRY(admit_event(session, dropped.payload.origin, EventKind::elision(unit), material,
                                         {entry.event}, {entry.event}, 0));
  SORV_TRY(append_journal_record(session, journal::records::Observation{event}));
  return Elided{unit, event};
}

std::expected<std::vector<json::Value>, HarnessError> project_work(Session& session,
                                                                   std::span<const json::Value> messages,
                                                                   std::uint64_t max_bytes) {
  const std::vector<journal::Entry> entries = SORV_TRY(sync_transcript(session, messages));
  const std::vector<SelectionEntry> sel = SORV_TRY(describe_selection_entries(session, messages, entries));

  std::vector<Cid> everything;
  everything.reserve(sel.size());
  for (const SelectionEntry& entry : sel) everything.push_back(entry.event);
  // The error is dropped on purpose: a list that is too long, or one with a repeated event, simply
  // falls through to the choice below. When it fits, the messages go back as they came, with no
  // unit, packet or pointer.
  if (check_selection(sel, everything, max_bytes)) return std::vector<json::Value>(messages.begin(), messages.end());

  const ExchangeIndex exchanges(sel);
  std::set<Cid> kept;
  for (const SelectionEntry& entry : sel) {
    if (entry.protected_) kept.insert(entry.event);
  }
  // check_selection refuses a split tool exchange, so the protected messages must bring their
  // exchange partners along before anything else competes for room.
  exchanges.close(kept);

  // Clamped so that the subtraction cannot wrap. With max_bytes 2000 the candidates get 1488; with
  // 300 they get 0, and since even an empty list takes 2 bytes, nothing is added to the protected
  // messages.
  const std::uint64_t candidate_budget = max_bytes < kPointerReserve ? 0 : max_bytes - kPointerReserve;
  const std::uint64_t tries = std::min<std::uint64_t>(session.config().max_catalog_entries, sel.size());
  // Walks back from the newest message: with 10 entries and a limit of 4 it tries indexes 9, 8, 7
  // and 6. Each try adds a message with its whole exchange or not at all, and one that is too big
  // does not stop older, smaller ones from being tried. Messages already kept use up a try as
  // well.
  for (std::uint64_t tried = 0; tried < tries; ++tried) {
    std::set<Cid> grown = kept;
    grown.insert(sel[sel.size() - 1 - tried].event);
    exchanges.close(grown);
    if (check_selection(sel, ascending(grown), candidate_budget)) kept = std::move(grown);
  }
  // The full budget applies from here on, because the pointer is now charged at its real length
  // instead of the reserve.
  return project_with_pointer(session, messages, entries, sel, ascending(kept), max_bytes);
}

std::expected<std::vector<json::Value>, HarnessError> project_selection_work(Session& session,
                                                                             std::span<const json::Value> messages,
                                                                             std::span<const std::string> selected_cids,
                                                                             std::uint64_t max_bytes) {
  const std::vector<journal::Entry> entries = SORV_TRY(sync_transcript(session, messages));
  const std::vector<SelectionEntry> sel = SORV_TRY(describe_selection_entries(session, messages, entries));

  std::vector<Cid> list;
  list.reserve(selected_cids.size());
  // Parsing comes before the turn's budgets are touched, so a malformed Cid does not use up a
  // retry.
  for (const std::string& text : selected_cids) list.push_back(SORV_TRY(ipld::parse_dag_cbor_cid(text)));

  TurnBudgets& budgets = session.budgets();
  // With max_retries 2, three different lists get through (0, 1 and 2 tried before) and the fourth
  // is refused.
  if (budgets.selections().size() > session.config().max_retries || budgets.selections().contains(list)) {
    return std::unexpected(HarnessError::budget("navigation retry or no-progress bound"));
  }
  // Registered before the harness-side additions below, so what counts as tried is the list the
  // caller asked for.
  budgets.select(list);

  // What the harness made is kept without being asked: the caller chooses
  // among original material only.
  auto harness_side = [&session](const SelectionEntry& entry) { return is_harness_side(session, entry.event); };
  std::set<Cid> listed(list.begin(), list.end());
  for (const SelectionEntry& entry : sel) {
    // The insert test keeps an event the caller already listed from being appended again, which
    // check_selection would refuse as a duplicate. A protected original message that the caller
    // left out is not added here, so check_selection reports it.
    if (entry.protected_ && harness_side(entry) && listed.insert(entry.event).second) list.push_back(entry.event);
  }
  std::set<Cid> closed = listed;
  // Only harness-side partners may join. If the caller picked half of an exchange between original
  // messages, the other half stays out and check_selection refuses the split.
  ExchangeIndex(sel).close(closed, harness_side);
  for (const Cid& cid : closed) {
    if (!listed.contains(cid)) list.push_back(cid);
  }
  return project_with_pointer(session, messages, entries, sel, list, max_bytes);
}

}  // namespace

// The length of this text counts against the budget. The message built from it, with its comma,
// has to stay within kPointerReserve for the room set aside by project to suffice, and catalog
// measures the same message for its own reserve.
std::string reread_pointer_text(const Cid& frame) {
  return "Earlier material is retained in frame " + frame.to_string() +
         ". Call re_read with that CID to retrieve bounded slices; a slice reports whether more remains.";
}

json::Value reread_pointer_message(const Cid& frame) { return chat_message_value("user", reread_pointer_text(frame)); }

// Only the leading run counts: for the roles system, user, system the answer is 1.
std::size_t pointer_position(std::span<const json::Value> messages) {
  auto found = std::ranges::find_if(messages, [](const json::Value& message) {
    const std::string_view role = message_role(message);
    return role != "system" && role != "developer";
  });
  return static_cast<std::size_t>(found - messages.begin());
}

std::expected<std::vector<json::Value>, HarnessError> project(Session& session, std::span<const json::Value> messages,
                                                              std::uint64_t max_bytes) {
  return navigation_guard(session, true, [&] { return project_work(session, messages, max_bytes); });
}

std::expected<std::vector<json::Value>, HarnessError> project_selection(Session& session,
                                                                        std::span<const json::Value> messages,
                                                                        std::span<const std::string> selected_cids,
                                                                        std::uint64_t max_bytes) {
  return navigation_guard(session, false,
                          [&] { return project_selection_work(session, messages, selected_cids, max_bytes); });
}

std::expected<std::vector<json::Value>, HarnessError> project_with_pointer(
    Session& session, std::span<const json::Value> messages, std::span<const journal::Entry> entries,
    std::span<const SelectionEntry> selection, std::span<const Cid> selected, std::uint64_t max_bytes) {
  // Runs before any record is appended, so a refused selection leaves no units, events or packet
  // behind.
  SORV_TRY(check_selection(selection, selected, max_bytes));
  const std::set<Cid> kept_set(selected.begin(), selected.end());

  std::vector<Cid> units;
  std::vector<Cid> elisions;
  for (const journal::Entry& entry : entries) {
    if (kept_set.contains(entry.event)) continue;
    auto found = session.events().find(entry.event);
    if (found == session.events().end()) {
      return std::unexpected(HarnessError::integrity("projected message is not admitted"));
    }
    if (found->second.payload.depth != 0) continue;
    // A copy: admitting the elision event may rehash the event map.
    const frame::EventNode dropped = found->second;
    const Elided elided = SORV_TRY(elide(session, entry, dropped));
    units.push_back(elided.unit);
    elisions.push_back(elided.event);
  }

  // The two lists grow in step, message and occurrence at the same index, which is why one insert
  // position serves both further down.
  std::vector<json::Value> kept;
  std::vector<Cid> occurrences;
  const std::size_t n = std::min(entries.size(), messages.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!kept_set.contains(entries[i].event)) continue;
    kept.push_back(messages[i]);
    occurrences.push_back(entries[i].event);
  }

  // When only derived messages were dropped there is nothing to re-read, so neither a packet nor a
  // pointer is made.
  if (!units.empty()) {
    frame::PacketNode packet{{units}, {}};
    // admit_packet_record compares the parent with the latest packet, so the chain must be
    // extended from there; the first packet has no parent.
    if (const auto& latest = session.indexes().latest_packet()) packet.parents.insert(*latest);
    const Cid frame_cid = SORV_TRY(frame::put_encoded(session.store(), frame::encode_unit_node(packet)));
    SORV_TRY(append_journal_record(session, journal::records::Packet{frame_cid, elisions}));

    const std::string text = reread_pointer_text(frame_cid);
    const std::size_t at = pointer_position(kept);
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), chat_message_value("user", text));
    // Checked before the pointer is recorded, so a list that is too long leaves no host message
    // for a pointer nobody was shown.
    if (list_bytes(kept) > max_bytes) return std::unexpected(does_not_fit());
    // entries cannot be empty here, since each unit came from one of them.
    const Cid pointer = SORV_TRY(record_host_message(session, text, entries.back().event));
    occurrences.insert(occurrences.begin() + static_cast<std::ptrdiff_t>(at), pointer);
  }
  // Needed for the case without a pointer. check_selection added up span lengths, while this
  // measures the list as it is really written.
  if (list_bytes(kept) > max_bytes) return std::unexpected(does_not_fit());
  session.conversation().show(std::move(occurrences));
  return kept;
}

std::expected<void, HarnessError> admit_unit_record(Session& session, const journal::records::Unit& record) {
  RunStore& store = session.store();
  auto load = [&store](const Cid& cid) { return store.load_source(cid); };
  const frame::RawUnit unit = SORV_TRY(frame::read_derivation(store, record.unit, load, unit_read_error));
  session.indexes().admit_unit(record.unit, unit.derivation());
  return {};
}

std::expected<void, HarnessError> admit_packet_record(Session& session, const journal::records::Packet& record) {
  const frame::PacketNode packet = SORV_TRY(frame::read_packet_node(session.store(), record.packet));
  const EventIndexes& indexes = session.indexes();
  const std::vector<Cid>& units = packet.payload.units;

  // Two empty optionals compare equal, so the first packet passes without a parent, while a packet
  // with no parent is refused once another has been recorded.
  std::optional<Cid> parent;
  if (packet.parents.size() == 1) parent = *packet.parents.begin();
  bool closed = std::ranges::all_of(units, [&indexes](const Cid& unit) { return indexes.units().contains(unit); }) &&
                parent == indexes.latest_packet() && record.events.size() == units.size();
  // The size comparison above is part of closed, so the loop runs only when events has an element
  // for each unit. The pairing is by position: event i must be an elision of unit i.
  for (std::size_t i = 0; closed && i < units.size(); ++i) {
    auto event = session.events().find(record.events[i]);
    closed = event != session.events().end() && event->second.payload.kind.tag == frame::EventKindTag::Elision &&
             event->second.payload.kind.unit == units[i];
  }
  if (!closed) return std::unexpected(HarnessError::integrity("packet closure is incomplete"));
  session.indexes().record_packet(record.packet, units, record.events);
  return {};
}

}  // namespace sorv::harness
