// Tool batches: the calls of one model reply committed before they run, each
// call's start, return, retained sources and delivery, a host-authored
// substitute, the interruption of what is left open, and a call's view.
#pragma once

#include "python/boundary/args.hpp"
#include "python/boundary/results.hpp"

#include "harness/session.hpp"
#include "ipld/cid.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace sorv::py {

inline constexpr Param kBeginToolBatchParams[] = {{"reply"}, {"calls_json"}, {"messages_json"}};
inline constexpr Signature kBeginToolBatch{"begin_tool_batch", "Session", kBeginToolBatchParams};

inline constexpr Param kStartToolCallParams[] = {{"invocation"}};
inline constexpr Signature kStartToolCall{"start_tool_call", "Session", kStartToolCallParams};

inline constexpr Param kRecordToolReturnParams[] = {
    {"invocation"}, {"bytes"}, {"kind", "\"observed\""}, {"retained_sources_json", "\"[]\""}};
inline constexpr Signature kRecordToolReturn{"record_tool_return", "Session", kRecordToolReturnParams};

inline constexpr Param kRecordToolDeliveryParams[] = {{"invocation"}, {"message_json"}};
inline constexpr Signature kRecordToolDelivery{"record_tool_delivery", "Session", kRecordToolDeliveryParams};

inline constexpr Param kRecordToolSourcesParams[] = {{"invocation"}, {"sources_json"}};
inline constexpr Signature kRecordToolSources{"record_tool_sources", "Session", kRecordToolSourcesParams};

inline constexpr Param kResolveToolCallParams[] = {{"invocation"}, {"message_json"}};
inline constexpr Signature kResolveToolCall{"resolve_tool_call", "Session", kResolveToolCallParams};

inline constexpr Param kInterruptToolBatchParams[] = {{"reason"}};
inline constexpr Signature kInterruptToolBatch{"interrupt_tool_batch", "Session", kInterruptToolBatchParams};

inline constexpr Param kToolCallParams[] = {{"invocation"}};
inline constexpr Signature kToolCall{"tool_call", "Session", kToolCallParams};

namespace ops {

Result<std::vector<ipld::Cid>> begin_tool_batch(harness::Session& s, std::string_view reply,
                                                std::string_view calls_json, std::string_view messages_json);
Result<void> start_tool_call(harness::Session& s, std::string_view invocation);
// The source list is read first, then the kind is matched, then the
// invocation parsed; only the kind argument selects a failed return.
Result<ipld::Cid> record_tool_return(harness::Session& s, std::string_view invocation, Bytes bytes,
                                     Optional<std::string_view> kind, Optional<std::string_view> retained_sources_json);
Result<void> record_tool_delivery(harness::Session& s, std::string_view invocation, std::string_view message_json);
Result<void> record_tool_sources(harness::Session& s, std::string_view invocation, std::string_view sources_json);
Result<void> resolve_tool_call(harness::Session& s, std::string_view invocation, std::string_view message_json);
// The session's messages afterwards, as one compact JSON array text.
Result<std::string> interrupt_tool_batch(harness::Session& s, std::string_view reason);
Result<std::string> tool_call(const harness::Session& s, std::string_view invocation);

}  // namespace ops
}  // namespace sorv::py
