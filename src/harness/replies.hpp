// What the model answered to a recorded request, and how the harness judged
// it. Each operation checks the session first (nothing is written on a
// refusal), builds one event and appends one record, whose admission
// (reply_admission.hpp, event_admission.hpp) changes the state.
//
//   operation        origin   kind          payload                 parents  sources  depth
//   reply            model    observation   the reply bytes         shown    -        0
//   model message    model    observation   assistant message       reply    -        0
//   verdict          harness  verdict       "name" (JSON string)    reply    reply    1
//   failure          harness  intervention  the error text          reply    -        1
//   outcome          harness  intervention  assistant message       reply    reply    1
//
// "shown" is the set of events the request's projection lists; an assistant
// message is {"content":text,"role":"assistant"}, compact.
#pragma once

#include "frame/records.hpp"
#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace sorv::harness {

// Access "reply has no admitted request" for a request not recorded here.
std::expected<Cid, HarnessError> record_reply(Session& session, const Cid& request,
                                              std::span<const std::uint8_t> bytes);

// Integrity "model text requires an unadjudicated reply" when the reply is
// not pending or already has its model message.
std::expected<Cid, HarnessError> record_model_message(Session& session, const Cid& reply, std::string_view text);

// Integrity "verdict requires an unadjudicated observation" when the reply is
// not pending.
std::expected<void, HarnessError> record_verdict(Session& session, const Cid& reply, frame::ReplyVerdict verdict);

// Integrity "failure requires an unadjudicated observation" when the reply is
// not pending.
std::expected<void, HarnessError> record_failure(Session& session, const Cid& reply, std::string_view error);

// `outcome` names a TurnDisposition exactly: "tool_dispatch" is Integrity
// "tool dispatch requires normalized call records" (a batch records that),
// any other unknown name Integrity "unknown variant `{}`, expected one of
// ...". `reply` must be an admitted model observation (Integrity "outcome
// observation is absent", "outcome must name a model observation"), pending
// or not; admission decides what the reply's verdict and batch allow, and its
// refusal aborts the session.
std::expected<void, HarnessError> record_outcome(Session& session, const Cid& reply, std::string_view outcome,
                                                 std::string_view delivered);

// The verdict payload: the name as a JSON string ("answer" is 8 bytes).
std::string verdict_text(frame::ReplyVerdict verdict);

}  // namespace sorv::harness
