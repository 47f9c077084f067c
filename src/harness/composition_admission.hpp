// Admission of the composition exchange: a catalog offered to the model, the
// pages of it the model was shown, the model's proposal event, a proposal
// queued for a decision, and the decision itself.
//
// No session operation writes these records; they reach a session through a
// restored journal and are held to the same rules there as on append. A
// decision is never trusted: admission recomputes the harness's own verdict
// on the proposal (evaluate_proposal) from the recorded catalog and the
// session, and admits the decision only when its outcome, view, rendered size
// and elisions are exactly what that gives. Every check runs before any
// state changes, and none of these records moves the context revision.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "journal/catalog.hpp"
#include "journal/decision.hpp"
#include "journal/journal_record.hpp"
#include "journal/projection.hpp"

#include <cstdint>
#include <expected>
#include <variant>

namespace sorv::harness {

// The longest actor text or change reason, in bytes.
inline constexpr std::size_t kMaxProposalTextBytes = 4096;

std::expected<void, HarnessError> admit_composition_catalog(Session& session,
                                                            const journal::records::CompositionCatalog& record);
std::expected<void, HarnessError> admit_composition_page(Session& session,
                                                         const journal::records::CompositionPage& record);
std::expected<void, HarnessError> admit_composition_proposed(Session& session,
                                                             const journal::records::CompositionProposed& record);
std::expected<void, HarnessError> admit_composition_queued(Session& session,
                                                           const journal::records::CompositionQueued& record);
std::expected<void, HarnessError> admit_composition(Session& session, const journal::records::Composition& record);

// The universe a catalog continuing the offered catalog `offered` must have,
// given the new catalog's before view `before`: the offered catalog's
// universe followed by what `before` appends to the view the offered catalog
// was made over. Refusals: Access "offered catalog absent"; Proposal "catalog
// pins changed", "catalog head changed", "catalog view is not an append-only
// continuation"; Integrity "accepted view absent", "continued occurrence
// repeated".
std::expected<journal::Projection, HarnessError> continue_catalog_universe(Session& session, const Cid& offered,
                                                                           const journal::Projection& before);

// The page the harness shows of the offered catalog `catalog` from `offset`,
// with at most `count` cards. Refusals: Access "catalog outside session",
// Proposal "catalog offset outside inventory" (also for count 0).
std::expected<journal::Page, HarnessError> rebuild_catalog_page(Session& session, const Cid& catalog,
                                                                std::uint64_t offset, std::uint64_t count);

// A submission that came through the queue answers the first queued proposal
// and repeats it exactly. Refusals (Integrity): "queued proposal absent or
// reordered", "queued proposal substituted", "queued expected head
// substituted". Changes nothing.
std::expected<void, HarnessError> check_queued_submission(Session& session, const journal::Submission& submission,
                                                          const journal::Catalog& catalog);

// The harness's own verdict on a submission over `catalog`: a refusal kind,
// or the view it accepts. Integrity "inverse projection is outside its
// original occurrence universe" for an inverse proposal returning to a view
// the catalog does not offer; read, render and selection errors other than
// budget and proposal refusals pass through.
using ProposalVerdict = std::variant<journal::RefusalKind, journal::Projection>;
std::expected<ProposalVerdict, HarnessError> evaluate_proposal(Session& session, const journal::Catalog& catalog,
                                                               const journal::Submission& submission);

}  // namespace sorv::harness
