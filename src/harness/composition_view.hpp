// The accepted composition view: the after-projection of an accepted
// composition decision, which later model requests must carry. These reads
// find that view, bind a request to it, give the view a new catalog or
// decision starts from, and prove the occurrences of any composed view. None
// of them changes the session.
//
// An accepted decision yields a view only while the session's root, pin
// revision and context revision are those it was made under. A request made
// after the context moved on may still carry the accepted view's projection
// and stays bound to it, as long as root and pins are unchanged.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "journal/decision.hpp"
#include "journal/projection.hpp"
#include "journal/request_record.hpp"

#include <expected>
#include <optional>

namespace sorv::harness {

// The accepted decision while it still holds: `accepted_composition` is set,
// names an admitted decision, and that decision's root, pin revision and
// context revision equal the session's. Nothing otherwise. The pointer lives
// as long as the session's compositions are unchanged.
const journal::Decision* find_accepted_view(const Session& session);

// The composition a request carrying `projection` is bound to:
//   - with an accepted view, `accepted_composition` when the view's `after`
//     is `projection`, else Proposal "request differs from accepted
//     composition";
//   - without one, `accepted_composition` when its admitted decision has
//     `after` equal to `projection` and the session's root and pin revision
//     (the context revision is not compared);
//   - nothing otherwise.
std::expected<std::optional<Cid>, HarnessError> check_request_composition(const Session& session,
                                                                          const Cid& projection);

// A recorded request's `composition` must be what check_request_composition
// gives for its `projection` (both absent is equal), else Integrity "request
// composition binding mismatch"; that check's own refusal passes through.
std::expected<void, HarnessError> check_request_composition_binding(const Session& session,
                                                                    const journal::RequestRecord& request);

// The view a new catalog or decision starts from: the accepted view's
// `after` (Integrity "accepted composition has no view" when it has none),
// else the projection of the last recorded request (Proposal "composition
// requires a recorded request" without one). Read errors pass through.
std::expected<Cid, HarnessError> composition_base_view(Session& session);

// Reads the projection `projection` and proves every entry a complete,
// admitted occurrence shown once:
//   - the event is admitted, else Integrity "composition source is not
//     admitted";
//   - the stored event node passes the frame event rules against the admitted
//     events, and its root event and the root's material are readable
//     (errors pass through);
//   - the stored node equals the admitted one, no earlier entry names the
//     same event, and the entry's source is the node's payload, else
//     Integrity "composition substitutes or repeats an occurrence";
//   - the source loads and the span is [0, its length), else Integrity
//     "composition requires complete message occurrences".
// Then the projection is rendered, only to prove that it renders (its errors
// pass through).
// Gives the projection back. Every projection a catalog or decision names is
// held to this.
std::expected<journal::Projection, HarnessError> check_composition_events(Session& session, const Cid& projection);

}  // namespace sorv::harness
