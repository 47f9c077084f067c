// Side exchanges and the host turn's navigation budgets.
//
// The host consults side models: a navigation model about the candidates of a
// catalog, an adjudication model about a reply not yet adjudicated. Each
// request, and the reply or failure that comes back for it, is one harness
// intervention (declared depth 1) named by an intervention record:
//
//   request               material the prompt; sources and parents S (the
//                         catalog's candidates) or {reply}
//   reply, failure        material the reply text, or {"failure":error}
//                         compact; sources the request's sources, parents
//                         those and the request
//
// A failure is stored exactly as a reply whose text is that JSON object: the
// journal cannot tell the two apart, and journals already written rely on the
// bytes. Navigation and adjudication exchanges share the reply and failure
// operations; the request a reply names decides which exchange it closes.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace sorv::harness {

// The catalog must be an object whose "candidates" is an array (Integrity
// "catalog has no candidate array"); each card an object with a string "cid"
// (Integrity "catalog card has no CID") naming a dag-cbor Cid (Integrity with
// the codec's text); each candidate an admitted event of depth 0 and not of
// harness origin (Access "harness or generated material is not relevance
// evidence"). Repeated candidates collapse; an empty array is accepted.
std::expected<Cid, HarnessError> record_navigation_request(Session& session, const json::Value& catalog,
                                                           std::string_view prompt);

// Integrity "adjudication requires an unadjudicated reply" unless `reply` is
// pending; the reply stays pending.
std::expected<Cid, HarnessError> record_adjudication_request(Session& session, const Cid& reply,
                                                             std::string_view prompt);

// Integrity "navigation reply has no recorded request" unless `request` is an
// admitted harness intervention (adjudication replies get the same text).
std::expected<void, HarnessError> record_side_reply(Session& session, const Cid& request, std::string_view text);
std::expected<void, HarnessError> record_side_failure(Session& session, const Cid& request, std::string_view error);

// {"failure":error}, compact.
std::string side_failure_text(std::string_view error);

// Charges `milliseconds` of the host's own navigation work to the turn,
// saturating at the largest duration. Checks no budget and writes nothing.
void account_navigation_elapsed(Session& session, std::uint64_t milliseconds);

// Whether the turn's navigation time exceeds max_elapsed_ms (a time equal to
// it does not).
bool navigation_time_exceeded(const Session& session);

// Runs one navigation operation's work under the turn's budgets. Refuses with
// Budget "navigation elapsed time" when the time is already over, before the
// clock is read. With `count_call`, a time over the budget or a call count at
// max_navigation_calls gives Budget "navigation time or calls" without running
// the work; otherwise the call is counted. Whatever the work returned, the
// time it took (by the store's Env clock, never negative) is charged, and a
// time now over the budget replaces its result with "navigation elapsed
// time": records it appended stay. The work is one call (session.hpp).
template <typename Work>
auto navigation_guard(Session& session, bool count_call, Work&& work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  if (navigation_time_exceeded(session)) return Result(std::unexpect, HarnessError::budget("navigation elapsed time"));
  TurnBudgets& budgets = session.budgets();
  const auto start = session.store().env().now();
  std::optional<Result> result;
  if (count_call && budgets.navigation_calls() >= session.config().max_navigation_calls) {
    result.emplace(std::unexpect, HarnessError::budget("navigation time or calls"));
  } else {
    if (count_call) budgets.count_navigation_call();
    result.emplace(as_one_call(session, work));
  }
  const auto end = session.store().env().now();
  budgets.add_elapsed(elapsed_between(start, end));
  if (navigation_time_exceeded(session)) return Result(std::unexpect, HarnessError::budget("navigation elapsed time"));
  return std::move(*result);
}

}  // namespace sorv::harness
