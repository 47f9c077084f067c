/*
 * Records the host's exchanges with side models as harness events in the session's journal, and
 * keeps the turn's count of navigation time. A request is checked against the session's events or
 * pending replies before the shared append helper runs, so these refusals write nothing. A reply
 * looks its request up among the admitted events and takes over its sources, so the request has to
 * be recorded first. The two time functions work on the session's budgets alone.
 */
#include "harness/side_records.hpp"

#include "base/bytes.hpp"
#include "base/expected.hpp"

#include <utility>

namespace sorv::harness {

namespace {

using base::bytes_of;
using frame::EventKind;
using frame::EventKindTag;
using frame::Origin;

// Admission comes first because the Intervention record carries the Cid it returns. The trailing 1
// is the declared depth, which later keeps the event from being a navigation candidate.
std::expected<Cid, HarnessError> append_side_event(Session& session, std::string_view material,
                                                   const frame::CidSet& parents, const frame::CidSet& sources) {
  const Cid event = SORV_TRY(
      admit_event(session, Origin::Harness, EventKind::intervention(), bytes_of(material), parents, sources, 1));
  SORV_TRY(append_journal_record(session, journal::records::Intervention{event}));
  return event;
}

std::expected<frame::CidSet, HarnessError> catalog_candidates(const json::Value& catalog) {
  // A catalog that is not an object leaves the pointer null and so meets the same refusal as one
  // without the member.
  const json::Value* candidates = catalog.is_object() ? catalog.find("candidates") : nullptr;
  if (!candidates || !candidates->is_array()) {
    return std::unexpected(HarnessError::integrity("catalog has no candidate array"));
  }
  frame::CidSet cids;
  for (const json::Value& card : candidates->as_array()) {
    const json::Value* cid = card.is_object() ? card.find("cid") : nullptr;
    if (!cid || !cid->is_string()) return std::unexpected(HarnessError::integrity("catalog card has no CID"));
    cids.insert(SORV_TRY(ipld::parse_dag_cbor_cid(cid->as_string())));
  }
  return cids;
}

}  // namespace

std::expected<Cid, HarnessError> record_navigation_request(Session& session, const json::Value& catalog,
                                                           std::string_view prompt) {
  const frame::CidSet candidates = SORV_TRY(catalog_candidates(catalog));
  // The whole set is checked before anything is appended, so one unfit candidate refuses the
  // request.
  for (const Cid& candidate : candidates) {
    // Only what the run observed first hand may argue for relevance: not the
    // harness's own words, and nothing derived from other material.
    auto found = session.events().find(candidate);
    // The lookup test must stay first, since the others dereference the iterator. An unknown Cid
    // gets the same refusal as harness material.
    if (found == session.events().end() || found->second.payload.origin == Origin::Harness ||
        found->second.payload.depth != 0) {
      return std::unexpected(HarnessError::access("harness or generated material is not relevance evidence"));
    }
  }
  return append_side_event(session, prompt, candidates, candidates);
}

std::expected<Cid, HarnessError> record_adjudication_request(Session& session, const Cid& reply,
                                                             std::string_view prompt) {
  if (!session.replies().contains(reply)) {
    return std::unexpected(HarnessError::integrity("adjudication requires an unadjudicated reply"));
  }
  return append_side_event(session, prompt, {reply}, {reply});
}

std::expected<void, HarnessError> record_side_reply(Session& session, const Cid& request, std::string_view text) {
  auto found = session.events().find(request);
  if (found == session.events().end() || found->second.payload.kind.tag != EventKindTag::Intervention ||
      found->second.payload.origin != Origin::Harness) {
    return std::unexpected(HarnessError::integrity("navigation reply has no recorded request"));
  }
  // Sources are kept apart from parents because the request joins the parents alone: sources {a,
  // b} give the reply parents {a, b, request}.
  const frame::CidSet sources = found->second.payload.sources;
  frame::CidSet parents = sources;
  parents.insert(request);
  SORV_TRY(append_side_event(session, text, parents, sources));
  return {};
}

std::string side_failure_text(std::string_view error) {
  // Building a JSON value leaves the escaping of quotes and newlines in the error to the writer.
  json::Value::Object object;
  object.emplace("failure", std::string(error));
  return json::write(json::Value(std::move(object)));
}

std::expected<void, HarnessError> record_side_failure(Session& session, const Cid& request, std::string_view error) {
  return record_side_reply(session, request, side_failure_text(error));
}

void account_navigation_elapsed(Session& session, std::uint64_t milliseconds) {
  session.budgets().add_elapsed(Elapsed::from_millis(milliseconds));
}

bool navigation_time_exceeded(const Session& session) {
  // The comparison is strict: with a limit of 1500 ms, 1500 ms passes and one nanosecond more does
  // not.
  return session.budgets().navigation_elapsed() > Elapsed::from_millis(session.config().max_elapsed_ms);
}

}  // namespace sorv::harness
