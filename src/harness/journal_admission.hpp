// Journal admission: the one gate through which a journal record reaches the
// session state. Append and restore both run it, node by node, so a restored
// session is exactly the fold of its journal.
//
// The record's kind selects its rules; they run in order and stop at the
// first failure, and a record's state changes are made only after all its
// checks have passed. Then, for every kind but the composition records
// (0-4), `resume`, a `projection` that restates the accepted view and a
// `request` made under a composition, `context_revision` becomes the node.
//
// Admission reads blocks and sources through the session's store and never
// writes. Each kind has its own overload of the dispatch, so a kind added to
// the journal without one does not compile.
#pragma once

#include "frame/admission.hpp"
#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "journal/journal_record.hpp"
#include "journal/request_record.hpp"

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace sorv::harness {

// Admits `node`, stored under `cid` with `head` as its only parent (the
// caller guarantees both), and brings the state up to date. A `run` record is
// refused ("nested run record"): only the genesis node carries one, and
// neither caller passes it here.
std::expected<void, HarnessError> admit_journal_record(Session& session, const journal::JournalNode& node,
                                                       const Cid& cid);

// The six frame event rules of `node` against `events`; an EventError becomes
// Integrity with its text.
std::expected<frame::AdmittedEvent, HarnessError> check_frame_event_rules(const frame::EventNode& node,
                                                                          const frame::EventIndex& events);

// Proves that the event node filed under `event` belongs to this run at this
// position: strict read, the frame event rules, seq equal to journal_length,
// its root event and material readable, an operator prompt matching its own
// root, other observations, interventions and verdicts under the active
// root, an elision re-derived from its unit. Reads only; the caller enters
// the node in `events` once its own rules have passed.
std::expected<frame::EventNode, HarnessError> admit_record_event(Session& session, const Cid& event);

// The format of requests that carry a composition's context to the model that
// composes it: they neither follow nor fix the run's provider format.
inline constexpr std::string_view kCompositionContextFormat = "composition-context-v1";

// The exact bytes of a recorded request, proven: when it names a composition,
// that decision is an accepted version-1 decision whose view is the request's
// projection, attributed to the submission, queued proposal, actor and policy
// it names, and all it names still reads, renders and re-derives; then the
// projection renders to bytes whose raw Cid is the commitment and which the
// committed source holds. Refusals are Integrity "request names a refused or
// different composition", "request composition attribution differs", "queued
// proposal differs from dispatched decision" and "request replay differs from
// dispatch commitment"; read and render errors pass through. Changes nothing.
// The composition part of check_request_commitment: `composition` names an
// accepted version-1 decision whose view is `projection`, and all it names
// holds. Reads only.
std::expected<void, HarnessError> check_named_composition(Session& session, const Cid& composition,
                                                          const Cid& projection);

std::expected<std::vector<std::uint8_t>, HarnessError> check_request_commitment(Session& session,
                                                                                const journal::RequestRecord& request);

}  // namespace sorv::harness
