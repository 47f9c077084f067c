/*
 * Adapts text arguments to the harness calls that record a reply and what became of it. CID text
 * is parsed as a DAG-CBOR CID before the harness is called, and SORV_TRY returns the first error
 * at once, so a malformed argument never reaches the session.
 */
#include "replies.hpp"

#include "base/expected.hpp"
#include "base/messages.hpp"
#include "frame/records.hpp"
#include "harness/replies.hpp"
#include "json/json.hpp"

#include <expected>

namespace sorv::py::ops {

namespace {

// Exact, case-sensitive; refused as a reader refuses an unknown variant.
std::expected<frame::ReplyVerdict, json::Error> parse_verdict(std::string_view name) {
  if (auto verdict = base::enum_from_name<frame::ReplyVerdict>(name)) return *verdict;
  // The error is built from the refused name and the accepted ones, and is unpositioned because
  // the name is a bare argument with no place in a JSON text.
  return std::unexpected(
      json::Error::unpositioned(base::unknown_variant(name, base::enum_names<frame::ReplyVerdict>())));
}

}  // namespace

Result<ipld::Cid> record_reply(harness::Session& s, std::string_view request, Bytes bytes) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(request));
  return SORV_TRY(harness::record_reply(s, cid, bytes));
}

Result<void> record_verdict(harness::Session& s, std::string_view reply, std::string_view verdict) {
  // When both arguments are malformed, this order makes the caller see the verdict's error.
  const frame::ReplyVerdict parsed = SORV_TRY(parse_verdict(verdict));
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(reply));
  SORV_TRY(harness::record_verdict(s, cid, parsed));
  return {};
}

Result<void> record_failure(harness::Session& s, std::string_view reply, std::string_view error) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(reply));
  SORV_TRY(harness::record_failure(s, cid, error));
  return {};
}

Result<void> record_outcome(harness::Session& s, std::string_view reply, std::string_view outcome,
                            std::string_view delivered) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(reply));
  SORV_TRY(harness::record_outcome(s, cid, outcome, delivered));
  return {};
}

Result<ipld::Cid> record_model_message(harness::Session& s, std::string_view reply, std::string_view text) {
  const ipld::Cid cid = SORV_TRY(ipld::parse_dag_cbor_cid(reply));
  return SORV_TRY(harness::record_model_message(s, cid, text));
}

// Hands out a reference, not a copy, so it must not be used after the session is gone.
const std::set<ipld::Cid>& pending_replies(const harness::Session& s) { return s.replies(); }

}  // namespace sorv::py::ops
