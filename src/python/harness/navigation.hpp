// Navigation within a host turn, the budgets that bound it, and the exchanges
// with a navigation model.
#pragma once

#include "python/boundary/args.hpp"
#include "python/boundary/results.hpp"

#include "harness/session.hpp"
#include "ipld/cid.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::py {

// The parameter tables in this header name the arguments in the order of the matching function in
// `ops`, leaving out the leading session. Reordering only one of the two would pair a name with
// another argument's value.
inline constexpr Param kAccountNavigationElapsedParams[] = {{"milliseconds"}};
inline constexpr Signature kAccountNavigationElapsed{"account_navigation_elapsed", "Session",
                                                     kAccountNavigationElapsedParams};

// No entry carries a default text, so the offset and the byte bound are both for the caller to
// state.
inline constexpr Param kReReadParams[] = {{"cid"}, {"offset"}, {"max_bytes"}};
inline constexpr Signature kReRead{"re_read", "Session", kReReadParams};

inline constexpr Param kProjectParams[] = {{"messages_json"}, {"max_bytes"}};
inline constexpr Signature kProject{"project", "Session", kProjectParams};

inline constexpr Param kCatalogParams[] = {{"messages_json"}, {"max_bytes"}};
inline constexpr Signature kCatalog{"catalog", "Session", kCatalogParams};

// `selected_cids` sits between the messages and the bound, so the last argument is the byte bound
// here as it is for `project` and `catalog`.
inline constexpr Param kProjectSelectionParams[] = {{"messages_json"}, {"selected_cids"}, {"max_bytes"}};
inline constexpr Signature kProjectSelection{"project_selection", "Session", kProjectSelectionParams};

inline constexpr Param kRecordNavigationRequestParams[] = {{"catalog_json"}, {"prompt"}};
inline constexpr Signature kRecordNavigationRequest{"record_navigation_request", "Session",
                                                    kRecordNavigationRequestParams};

// `request` comes first here and in the failure table below, so a caller closes an exchange the
// same way whichever way it went.
inline constexpr Param kRecordNavigationReplyParams[] = {{"request"}, {"reply"}};
inline constexpr Signature kRecordNavigationReply{"record_navigation_reply", "Session", kRecordNavigationReplyParams};

inline constexpr Param kRecordNavigationFailureParams[] = {{"request"}, {"error"}};
inline constexpr Signature kRecordNavigationFailure{"record_navigation_failure", "Session",
                                                    kRecordNavigationFailureParams};

namespace ops {

// Returns no Result, so a caller has no error to check. It takes no arguments beyond the session
// and therefore has no parameter table above.
void start_turn(harness::Session& s);
// The unsigned type leaves no way to express negative time. Like `start_turn`, it reports no
// error.
void account_navigation_elapsed(harness::Session& s, std::uint64_t milliseconds);
Result<std::string> re_read(harness::Session& s, std::string_view cid, std::uint64_t offset, std::uint64_t max_bytes);
Result<std::string> project(harness::Session& s, std::string_view messages_json, std::uint64_t max_bytes);
Result<std::string> catalog(harness::Session& s, std::string_view messages_json, std::uint64_t max_bytes);
// The views in `selected_cids` borrow their text, which has to stay alive until the call returns.
// The result owns its string.
Result<std::string> project_selection(harness::Session& s, std::string_view messages_json,
                                      const std::vector<std::string_view>& selected_cids, std::uint64_t max_bytes);
// Hands back a Cid, while the two functions below take their `request` as text.
Result<ipld::Cid> record_navigation_request(harness::Session& s, std::string_view catalog_json,
                                            std::string_view prompt);
Result<void> record_navigation_reply(harness::Session& s, std::string_view request, std::string_view reply);
Result<void> record_navigation_failure(harness::Session& s, std::string_view request, std::string_view error);

}  // namespace ops
}  // namespace sorv::py
