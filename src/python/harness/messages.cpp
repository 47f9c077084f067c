/*
 * Carries conversation records between Python's text arguments and the session. CIDs and JSON are
 * parsed first and the harness is called last, so input that does not parse ends the call before
 * anything is recorded. Reads go the other way, from the session to JSON text or an optional CID.
 */
#include "messages.hpp"

#include "session_object.hpp"

#include "base/expected.hpp"
#include "harness/host_messages.hpp"
#include "harness/transcript.hpp"
#include "python/boundary/json_args.hpp"

namespace sorv::py::ops {

Result<std::string> restored_messages(const harness::Session& s) {
  auto messages = SORV_TRY(harness::restored_messages(read_only_call(s)));
  return json_array_string(messages);
}

std::optional<ipld::Cid> last_message(const harness::Session& s) {
  // back() on an empty container is undefined, so an empty transcript is answered with nullopt
  // instead.
  if (s.transcript().empty()) return std::nullopt;
  return s.transcript().back();
}

Result<ipld::Cid> record_intervention(harness::Session& s, std::string_view text, std::string_view parent) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(parent));
  return SORV_TRY(harness::record_intervention(s, text, cid));
}

Result<void> record_messages(harness::Session& s, std::string_view messages_json) {
  // The whole array is parsed up front; a syntax error near its end stops the earlier messages
  // from being recorded too.
  const auto messages = SORV_TRY(json::parse_array(messages_json));
  SORV_TRY(harness::record_messages(s, messages));
  return {};
}

Result<ipld::Cid> retain_tool_output(harness::Session& s, std::string_view name, Bytes bytes) {
  return SORV_TRY(harness::retain_tool_output(s, name, bytes));
}

Result<ipld::Cid> record_host_message(harness::Session& s, std::string_view text, std::string_view parent) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(parent));
  return SORV_TRY(harness::record_host_message(s, text, cid));
}

Result<ipld::Cid> record_host_envelope(harness::Session& s, std::string_view message_json, std::string_view parent) {
  // The message is parsed before the parent, so when both are malformed the error is about the
  // JSON.
  const json::Value message = SORV_TRY(json::parse(message_json));
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(parent));
  return SORV_TRY(harness::record_host_envelope(s, message, cid));
}

}  // namespace sorv::py::ops
