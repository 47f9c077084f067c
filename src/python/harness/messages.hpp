// The conversation the session holds: the messages a restore brought back,
// the newest one of the current turn, and what the host adds on its own
// authority (messages, tool output, host messages and interventions).
#pragma once

#include "python/boundary/args.hpp"
#include "python/boundary/results.hpp"

#include "harness/session.hpp"
#include "ipld/cid.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace sorv::py {

inline constexpr Param kRecordInterventionParams[] = {{"text"}, {"parent"}};
inline constexpr Signature kRecordIntervention{"record_intervention", "Session", kRecordInterventionParams};

inline constexpr Param kRecordMessagesParams[] = {{"messages_json"}};
inline constexpr Signature kRecordMessages{"record_messages", "Session", kRecordMessagesParams};

inline constexpr Param kRetainToolOutputParams[] = {{"name"}, {"bytes"}};
inline constexpr Signature kRetainToolOutput{"retain_tool_output", "Session", kRetainToolOutputParams};

inline constexpr Param kRecordHostMessageParams[] = {{"text"}, {"parent"}};
inline constexpr Signature kRecordHostMessage{"record_host_message", "Session", kRecordHostMessageParams};

inline constexpr Param kRecordHostEnvelopeParams[] = {{"message_json"}, {"parent"}};
inline constexpr Signature kRecordHostEnvelope{"record_host_envelope", "Session", kRecordHostEnvelopeParams};

namespace ops {

// The restored messages as one JSON array text.
Result<std::string> restored_messages(const harness::Session& s);
std::optional<ipld::Cid> last_message(const harness::Session& s);

Result<ipld::Cid> record_intervention(harness::Session& s, std::string_view text, std::string_view parent);
Result<void> record_messages(harness::Session& s, std::string_view messages_json);
Result<ipld::Cid> retain_tool_output(harness::Session& s, std::string_view name, Bytes bytes);
Result<ipld::Cid> record_host_message(harness::Session& s, std::string_view text, std::string_view parent);
Result<ipld::Cid> record_host_envelope(harness::Session& s, std::string_view message_json, std::string_view parent);

}  // namespace ops
}  // namespace sorv::py
