// Admission of the records that follow a dispatched request: the model's
// reply, the harness's judgement of it (verdict or failure), an intervention
// in a request, and the turn's control outcome.
//
// The life of one reply, as these rules fold it into the state:
//   reply      pending (in `replies`), the current reply, its request's
//              projected events recorded as shown
//   verdict    settles it and records the verdict (the only way a reply
//              counts as answered)
//   failure    settles it without a verdict
//   outcome    settles it if still pending and records the control; a
//              follow-up outcome is admitted only after continue or
//              tool_dispatch and only to end the turn (incomplete, cancelled,
//              failed), or as await_operator once every call of the reply's
//              tool batch is closed (closed dispatch, with an intervention)
// A tool batch settles a reply too, recording tool_dispatch.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "journal/journal_record.hpp"

#include <expected>

namespace sorv::harness {

std::expected<void, HarnessError> admit_reply(Session& session, const journal::records::Reply& record);
std::expected<void, HarnessError> admit_verdict(Session& session, const journal::records::Verdict& record);
std::expected<void, HarnessError> admit_failure(Session& session, const journal::records::Failure& record);
std::expected<void, HarnessError> admit_request_intervention(Session& session,
                                                             const journal::records::RequestIntervention& record);
std::expected<void, HarnessError> admit_outcome(Session& session, const journal::records::Outcome& record);

}  // namespace sorv::harness
