// Replies: observations the session admitted and what became of them.
#pragma once

#include "python/boundary/args.hpp"
#include "python/boundary/results.hpp"

#include "harness/session.hpp"
#include "ipld/cid.hpp"

#include <set>
#include <string_view>

namespace sorv::py {

// As in the other tables here, the names follow the order of the function's parameters after the
// session.
inline constexpr Param kRecordReplyParams[] = {{"request"}, {"bytes"}};
inline constexpr Signature kRecordReply{"record_reply", "Session", kRecordReplyParams};

// The verdict travels as text and is matched by exact name, so a different case is refused.
inline constexpr Param kRecordVerdictParams[] = {{"reply"}, {"verdict"}};
inline constexpr Signature kRecordVerdict{"record_verdict", "Session", kRecordVerdictParams};

inline constexpr Param kRecordFailureParams[] = {{"reply"}, {"error"}};
inline constexpr Signature kRecordFailure{"record_failure", "Session", kRecordFailureParams};

inline constexpr Param kRecordOutcomeParams[] = {{"reply"}, {"outcome"}, {"delivered"}};
inline constexpr Signature kRecordOutcome{"record_outcome", "Session", kRecordOutcomeParams};

inline constexpr Param kRecordModelMessageParams[] = {{"reply"}, {"text"}};
inline constexpr Signature kRecordModelMessage{"record_model_message", "Session", kRecordModelMessageParams};

namespace ops {

// `request` is CID text and is parsed before the bytes are handed on; the Cid of the result comes
// from the harness.
Result<ipld::Cid> record_reply(harness::Session& s, std::string_view request, Bytes bytes);
// The verdict's spelling is checked before the reply is parsed.
Result<void> record_verdict(harness::Session& s, std::string_view reply, std::string_view verdict);
Result<void> record_failure(harness::Session& s, std::string_view reply, std::string_view error);
// Only `reply` is parsed in the binding. `outcome` and `delivered` reach the harness as given, so
// a rule about their content has to be kept there.
Result<void> record_outcome(harness::Session& s, std::string_view reply, std::string_view outcome,
                            std::string_view delivered);
Result<ipld::Cid> record_model_message(harness::Session& s, std::string_view reply, std::string_view text);
// A std::set holds no duplicates and iterates in Cid order, so the sequence says nothing about
// when a reply arrived.
const std::set<ipld::Cid>& pending_replies(const harness::Session& s);

}  // namespace ops
}  // namespace sorv::py
