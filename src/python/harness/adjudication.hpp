// Exchanges with an adjudication model about a reply not yet adjudicated. The
// reply and failure share the navigation exchange's operations: the request
// they name decides which exchange they close.
#pragma once

#include "python/boundary/args.hpp"
#include "python/boundary/results.hpp"

#include "harness/session.hpp"
#include "ipld/cid.hpp"

#include <string_view>

namespace sorv::py {

inline constexpr Param kRecordAdjudicationRequestParams[] = {{"reply"}, {"prompt"}};
inline constexpr Signature kRecordAdjudicationRequest{"record_adjudication_request", "Session",
                                                      kRecordAdjudicationRequestParams};

inline constexpr Param kRecordAdjudicationReplyParams[] = {{"request"}, {"reply"}};
inline constexpr Signature kRecordAdjudicationReply{"record_adjudication_reply", "Session",
                                                    kRecordAdjudicationReplyParams};

inline constexpr Param kRecordAdjudicationFailureParams[] = {{"request"}, {"error"}};
inline constexpr Signature kRecordAdjudicationFailure{"record_adjudication_failure", "Session",
                                                      kRecordAdjudicationFailureParams};

namespace ops {

Result<ipld::Cid> record_adjudication_request(harness::Session& s, std::string_view reply, std::string_view prompt);

}  // namespace ops
}  // namespace sorv::py
