// Semantic pins: the occurrences every model context must keep. A
// `semantic_pins` record replaces the session's pins whole; its admission
// proves each pinned occurrence (an admitted event of the right origin whose
// material is a bare message envelope), then stores the snapshot, makes the
// record's journal node the pin revision and drops the accepted composition,
// which was made under the old pins. The session's own operations never
// write such a record: it arrives in a restored journal, and is held to the
// same rules there as on append.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "journal/pins.hpp"
#include "journal/projection.hpp"

#include <cstddef>
#include <expected>
#include <span>

namespace sorv::harness {

// The longest objective text a snapshot may carry, in bytes.
inline constexpr std::size_t kMaxObjectiveBytes = 4096;

// Admits a snapshot carried by the node that follows the session's head.
// Checks, in order, the first failure deciding and nothing changed by it:
//   - objective 1..4096 bytes and an Objective entry, else Integrity
//     "invalid semantic pin snapshot";
//   - for each entry in kind order: the Cid is an admitted event (Integrity
//     "pin event absent"); its material loads (errors pass through) and is
//     JSON (Integrity with the reader's text); the kind is Objective,
//     SelectedTarget or ObservedFacts, the occurrence is not pinned twice,
//     the origin is operator for Objective and harness for the others, and
//     the material is exactly {"role","content"} with string content and
//     role "user" ("system" too for ObservedFacts), else Integrity
//     "semantic pin origin or envelope mismatch".
// Then pins, pin revision (the Cid of that node) and accepted composition
// change together; the caller moves the context revision to the same node.
std::expected<void, HarnessError> admit_semantic_pins(Session& session, const journal::Pins& pins);

// Whether `entries` keep every current pin: each pinned Cid must be the
// `event` of some entry (naming it as `source` does not count). Without pins
// any context passes; otherwise Proposal "context omits a current semantic
// pin (possibly a stale revision)". Reads only.
std::expected<void, HarnessError> check_semantic_pins(const Session& session, std::span<const journal::Entry> entries);

// The Cid of the session's pins snapshot, nothing without pins; a codec
// failure is Integrity with its text. Decisions, catalogs and request
// bindings carry it.
std::expected<std::optional<Cid>, HarnessError> current_pins_cid(const Session& session);

}  // namespace sorv::harness
