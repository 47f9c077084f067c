// JSON forms of the session's tool-call records and turn outcomes. (The
// configuration's JSON forms live with SessionConfig.)
//
// Occurrence, a tool call's place in its batch, stored as the bytes of a raw
// block when the batch begins and read back by admission:
//   {"ordinal":3,"call":<any JSON value>}
// read from that object (keys in any order) or from the array [3, <call>].
//
// Tool-call view, one compact object per admitted invocation:
//   {"id":Cid,"reply":Cid,"ordinal":n,"call":<value>,"state":"returned",
//    "execution":"passed"|null,"returned":Cid|null,"retained_sources":[Cid...],
//    "delivery":Cid|null}
// Cids as their text form; objects inside `call` with their keys ascending.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/declared.hpp"
#include "ipld/cid.hpp"
#include "journal/journal_record.hpp"
#include "json/json.hpp"

namespace sorv::journal {

struct Occurrence {
  std::uint64_t ordinal = 0;
  json::Value call;  // the normalized call record
  friend bool operator==(const Occurrence&, const Occurrence&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Occurrence::ordinal>("ordinal"), base::field<&Occurrence::call>("call")};
};

// "ordinal" first, then "call".
std::string write_occurrence(const Occurrence& occurrence);

// Both fields required; unknown and repeated keys, a short array, more than
// two elements and anything after the value are refused with the reader's
// text and position.
std::expected<Occurrence, json::Error> parse_occurrence(std::string_view text);

// Where a tool call stands, as the view shows it.
enum class ToolCallState : std::uint8_t {
  Queued,
  Started,
  Returned,
  Failed,
  NotStarted,
  Uncertain,
  HostResolved,
};

}  // namespace sorv::journal

template <>
struct sorv::base::EnumNames<sorv::journal::ToolCallState> {
  static constexpr std::string_view names[] = {"queued",      "started",   "returned",     "failed",
                                               "not_started", "uncertain", "host_resolved"};
};

namespace sorv::journal {

struct ToolCallView {
  Cid id;     // the invocation
  Cid reply;  // the model reply that asked for the call
  std::uint64_t ordinal = 0;
  json::Value call;
  ToolCallState state = ToolCallState::Queued;
  std::optional<ExecutionOutcome> execution;  // null when absent, as returned and delivery
  std::optional<Cid> returned;
  std::vector<Cid> retained_sources;  // written in the order held
  std::optional<Cid> delivery;

  static constexpr auto kFields = std::tuple{base::field<&ToolCallView::id>("id"),
                                             base::field<&ToolCallView::reply>("reply"),
                                             base::field<&ToolCallView::ordinal>("ordinal"),
                                             base::field<&ToolCallView::call>("call"),
                                             base::field<&ToolCallView::state>("state"),
                                             base::field<&ToolCallView::execution, base::AsNullable>("execution"),
                                             base::field<&ToolCallView::returned, base::AsNullable>("returned"),
                                             base::field<&ToolCallView::retained_sources>("retained_sources"),
                                             base::field<&ToolCallView::delivery, base::AsNullable>("delivery")};
};

std::string write_tool_call_view(const ToolCallView& view);

// A turn outcome name, matched exactly (case counts); an unknown one fails
// with "unknown variant `{}`, expected one of `continue`, ...", unpositioned.
std::expected<TurnDisposition, json::Error> parse_turn_disposition(std::string_view name);

}  // namespace sorv::journal
