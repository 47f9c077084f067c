/*
 * Turns text arguments into CIDs and JSON values for the harness calls that follow a tool batch
 * from its start through returns, sources and deliveries to its interruption. Arguments are
 * converted before the harness is called, and the first failure returns, so a call with a
 * malformed argument changes nothing in the session. `record_tool_return` also applies rules of
 * its own that depend on the kind of return.
 */
#include "tools.hpp"

#include "base/enum_names.hpp"
#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "frame/json_forms.hpp"
#include "harness/tool_batch.hpp"
#include "harness/tool_calls.hpp"
#include "journal/journal_record.hpp"
#include "json/json.hpp"
#include "python/boundary/json_args.hpp"

#include <utility>

namespace sorv::py::ops {

namespace {

// The binding's own refusals: ValueError with the bare text.
Error binding_error(const char* text) { return Error{&value_error_type, text}; }

}  // namespace

Result<std::vector<ipld::Cid>> begin_tool_batch(harness::Session& s, std::string_view reply,
                                                std::string_view calls_json, std::string_view messages_json) {
  // The reply is parsed first, then the calls, then the messages; with several malformed, the
  // caller sees the earliest error in that order.
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(reply));
  const std::vector<json::Value> calls = SORV_TRY(json::parse_array(calls_json));
  const std::vector<json::Value> messages = SORV_TRY(json::parse_array(messages_json));
  return SORV_TRY(harness::begin_tool_batch(s, cid, calls, messages));
}

Result<void> start_tool_call(harness::Session& s, std::string_view invocation) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(invocation));
  SORV_TRY(harness::start_tool_call(s, cid));
  return {};
}

Result<ipld::Cid> record_tool_return(harness::Session& s, std::string_view invocation, Bytes bytes,
                                     Optional<std::string_view> kind,
                                     Optional<std::string_view> retained_sources_json) {
  // Without the argument the text `[]` is parsed, which gives an empty list and so passes the
  // check on sources below for every kind.
  std::vector<ipld::Cid> sources = SORV_TRY(frame::cids_from_json(retained_sources_json.value.value_or("[]")));
  // An omitted kind counts as `observed`. An unknown name gives an empty result and is refused on
  // the next line.
  const auto parsed = base::enum_from_name<journal::ToolReturnKind>(kind.value.value_or("observed"));
  if (!parsed) return std::unexpected(binding_error("tool return kind must be observed, failed, retrieval, or host"));
  // For these two kinds a non-empty source list is refused. For example, kind `host` with one
  // source ends here, before the bytes are checked or the invocation is parsed, while `host` with
  // `[]` goes on to the UTF-8 check.
  if (*parsed == journal::ToolReturnKind::Retrieval || *parsed == journal::ToolReturnKind::Host) {
    if (!sources.empty()) {
      return std::unexpected(binding_error("retained sources apply only to observed or failed returns"));
    }
    // Only retrieval and host returns have to be UTF-8 here; observed and failed returns may hold
    // arbitrary bytes as far as this function is concerned.
    SORV_TRY(base::check_utf8(bytes));
  }
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(invocation));
  // The list is moved because this is its last use; the emptiness check above has to stay ahead of
  // it.
  return SORV_TRY(harness::record_tool_return(s, cid, bytes, harness::ToolReturn{*parsed, std::move(sources)}));
}

Result<void> record_tool_delivery(harness::Session& s, std::string_view invocation, std::string_view message_json) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(invocation));
  const json::Value message = SORV_TRY(json::parse(message_json));
  SORV_TRY(harness::record_tool_delivery(s, cid, message));
  return {};
}

Result<void> record_tool_sources(harness::Session& s, std::string_view invocation, std::string_view sources_json) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(invocation));
  // The whole list is parsed before the harness sees it, so one bad CID means none of the sources
  // is recorded.
  const std::vector<ipld::Cid> sources = SORV_TRY(frame::cids_from_json(sources_json));
  SORV_TRY(harness::record_tool_sources(s, cid, sources));
  return {};
}

Result<void> resolve_tool_call(harness::Session& s, std::string_view invocation, std::string_view message_json) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(invocation));
  const json::Value message = SORV_TRY(json::parse(message_json));
  SORV_TRY(harness::resolve_tool_call(s, cid, message));
  return {};
}

Result<std::string> interrupt_tool_batch(harness::Session& s, std::string_view reason) {
  const std::vector<json::Value> messages = SORV_TRY(harness::interrupt_tool_batch(s, reason));
  // The conversion follows the interruption, so the text shows the messages the harness returned
  // from it.
  return json_array_string(messages);
}

Result<std::string> tool_call(const harness::Session& s, std::string_view invocation) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(invocation));
  return SORV_TRY(harness::tool_call_json(s, cid));
}

}  // namespace sorv::py::ops
