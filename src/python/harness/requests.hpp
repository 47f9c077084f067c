// Requests: recorded before dispatch, and replayed.
#pragma once

#include "python/boundary/args.hpp"
#include "python/boundary/results.hpp"

#include "harness/session.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::py {

inline constexpr Param kRecordRequestParams[] = {{"body_json"}, {"format"}};
inline constexpr Signature kRecordRequest{"record_request", "Session", kRecordRequestParams};
inline constexpr Param kRecordRenderedRequestParams[] = {{"body_json"}, {"format"}, {"messages_json"}};
inline constexpr Signature kRecordRenderedRequest{"record_rendered_request", "Session", kRecordRenderedRequestParams};
inline constexpr Param kReplayParams[] = {{"request"}};
inline constexpr Signature kReplay{"replay", "Session", kReplayParams};

namespace ops {

// The receipt {"bytes", "id", "projection"} of a request recorded from the
// body JSON text with its messages in it.
Result<std::string> record_request(harness::Session& s, std::string_view body_json, std::string_view format);
// The same for a request rendered in `format` from the JSON array text
// `messages_json`; the body is read first.
Result<std::string> record_rendered_request(harness::Session& s, std::string_view body_json, std::string_view format,
                                            std::string_view messages_json);

// The verified bytes of the request named by the CID text `request`.
Result<std::vector<std::uint8_t>> replay(const harness::Session& s, std::string_view request);

}  // namespace ops
}  // namespace sorv::py
