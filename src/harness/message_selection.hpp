// What the navigation operations (catalog, projection, retrieval) share: the
// selection facts of each transcript message, the check that a selection
// keeps what is protected, keeps tool exchanges whole and fits a byte budget,
// and the closure of a set of occurrences over tool exchanges.
//
// A message is protected when a selection may not drop it: a current
// semantic pin, a "system" or "developer" message, the latest tool result,
// the latest operator input (operator origin, no exchange identifiers), or a
// tool result the model has not been shown yet.
#pragma once

#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "journal/projection.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::harness {

struct SelectionEntry {
  std::uint64_t bytes = 0;  // the message's material: its span's length
  std::set<std::string, std::less<>> exchange_keys;
  Cid event;  // the occurrence
  bool protected_ = false;
};

// Whether a message hands back a tool result: role "tool", or a "content"
// array holding a "tool_result" block.
bool is_tool_result(const json::Value& message);

// check_semantic_pins first (its error unchanged); then one entry per message
// up to the smaller of the two counts.
std::expected<std::vector<SelectionEntry>, HarnessError> describe_selection_entries(
    const Session& session, std::span<const json::Value> messages, std::span<const journal::Entry> entries);

// The length of the compact JSON array of the selected messages: brackets,
// commas and each selected entry's bytes; nothing on overflow.
std::optional<std::uint64_t> projected_size(std::span<const SelectionEntry> entries, const std::set<Cid>& selected,
                                            std::size_t count);

// In order, first failure returned: a repeated or unknown Cid (Proposal
// "duplicate or unauthorized selection"), an unselected protected entry
// (Proposal "selection drops pinned input or unseen result"), a size past u64
// (Budget "selection size overflow") or past `budget` (Budget "projection
// bytes"), an unselected entry sharing an exchange key with a selected one
// (Proposal "selection splits a tool exchange"). Changes nothing.
std::expected<void, HarnessError> check_selection(std::span<const SelectionEntry> entries,
                                                  std::span<const Cid> selected, std::uint64_t budget);

// The entries by exchange key and by event, built once per call so that each
// closure costs what it adds, not the whole transcript.
class ExchangeIndex {
 public:
  explicit ExchangeIndex(std::span<const SelectionEntry> entries);

  // `set` grown until stable by every entry whose exchange keys meet those
  // of the entries whose events are in it; with `admit`, only entries it
  // accepts join.
  void close(std::set<Cid>& set, const std::function<bool(const SelectionEntry&)>& admit = {}) const;

 private:
  std::span<const SelectionEntry> entries_;
  std::map<std::string_view, std::vector<std::size_t>, std::less<>> by_key_;
  std::map<Cid, std::vector<std::size_t>> by_event_;
};

// Harness origin or a depth other than 0: material the harness made.
bool is_harness_side(const Session& session, const Cid& event);

}  // namespace sorv::harness
