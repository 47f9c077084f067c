// Cutting the host's messages down to a byte budget, with what is cut kept
// retrievable.
//
// project keeps everything when it fits; otherwise the protected messages
// (message_selection.hpp) and, newest first, as many others as fit in the
// budget less 512 bytes kept for the re-read pointer. project_selection keeps
// what the caller selected by occurrence Cid, plus the harness-side material
// that the selection implies. Both end in project_with_pointer:
//
//   each dropped original (depth 0) message   a unit record over its
//                                             material, then the observation
//                                             record of its elision event
//   once, when anything was elided            a packet record naming the
//                                             units (chained to the latest
//                                             packet) and the elision events,
//                                             then the re-read pointer as a
//                                             host message, placed after the
//                                             leading system and developer
//                                             messages
//
// A dropped derived message (an earlier pointer, an intervention) leaves no
// trace. Records appended before a failure stay; `transcript` becomes the
// kept occurrences only on success.
#pragma once

#include "harness/errors.hpp"
#include "harness/message_selection.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "journal/journal_record.hpp"
#include "journal/projection.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::harness {

// The room project keeps free for the pointer message.
inline constexpr std::uint64_t kPointerReserve = 512;

// "Earlier material is retained in frame {cid}. Call re_read ..."
std::string reread_pointer_text(const Cid& frame);
// {"content":text,"role":"user"}
json::Value reread_pointer_message(const Cid& frame);

// The index of the first message whose role is neither "system" nor
// "developer"; the count when there is none.
std::size_t pointer_position(std::span<const json::Value> messages);

// Navigation operations: each runs under navigation_guard, project with the
// call count and project_selection without.
std::expected<std::vector<json::Value>, HarnessError> project(Session& session, std::span<const json::Value> messages,
                                                              std::uint64_t max_bytes);
// Refuses a selection list already tried this turn, or any once more than
// max_retries lists were (Budget "navigation retry or no-progress bound");
// the list counts as tried from then on, whatever follows.
std::expected<std::vector<json::Value>, HarnessError> project_selection(Session& session,
                                                                        std::span<const json::Value> messages,
                                                                        std::span<const std::string> selected_cids,
                                                                        std::uint64_t max_bytes);

// The last step of both (see above). Budget "protected inputs and re-read
// pointer do not fit" when the kept list with its pointer is longer than
// `max_bytes`.
std::expected<std::vector<json::Value>, HarnessError> project_with_pointer(
    Session& session, std::span<const json::Value> messages, std::span<const journal::Entry> entries,
    std::span<const SelectionEntry> selection, std::span<const Cid> selected, std::uint64_t max_bytes);

// Admission of the unit and packet records: a unit re-derives from its
// stored material; a packet is read strictly, names admitted units only,
// follows the latest packet and pairs every unit with its admitted elision
// event (Integrity "packet closure is incomplete").
std::expected<void, HarnessError> admit_unit_record(Session& session, const journal::records::Unit& record);
std::expected<void, HarnessError> admit_packet_record(Session& session, const journal::records::Packet& record);

}  // namespace sorv::harness
