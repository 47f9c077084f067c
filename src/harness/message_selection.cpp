/*
 * Decides which messages may be dropped and whether a given choice is allowed.
 * describe_selection_entries pairs messages with journal entries by index and turns them into
 * SelectionEntry values, which the rest works on without looking at the JSON again.
 * check_selection judges a finished choice, while ExchangeIndex helps callers reach a valid one by
 * pulling in exchange partners. The index holds views into the entries it was built from, so these
 * must outlive it and stay unchanged.
 */
#include "harness/message_selection.hpp"

#include "base/expected.hpp"
#include "harness/semantic_pins.hpp"
#include "harness/transcript.hpp"

#include <algorithm>
#include <limits>

namespace sorv::harness {

namespace {

// Content of another shape, such as a plain string or blocks that are not objects, counts as no
// tool result instead of an error.
bool has_tool_result_block(const json::Value& message) {
  const json::Value* content = message.is_object() ? message.find("content") : nullptr;
  if (!content || !content->is_array()) return false;
  return std::ranges::any_of(content->as_array(), [](const json::Value& block) {
    const json::Value* type = block.is_object() ? block.find("type") : nullptr;
    return type && type->is_string() && type->as_string() == "tool_result";
  });
}

HarnessError unauthorized() { return HarnessError::proposal("duplicate or unauthorized selection"); }

}  // namespace

bool is_tool_result(const json::Value& message) {
  return message_role(message) == "tool" || has_tool_result_block(message);
}

// An event that was never admitted also counts as harness side. A caller that must tell the two
// apart has to look the event up first, as catalog_work does.
bool is_harness_side(const Session& session, const Cid& event) {
  auto found = session.events().find(event);
  if (found == session.events().end()) return true;
  return found->second.payload.origin == frame::Origin::Harness || found->second.payload.depth != 0;
}

std::expected<std::vector<SelectionEntry>, HarnessError> describe_selection_entries(
    const Session& session, std::span<const json::Value> messages, std::span<const journal::Entry> entries) {
  SORV_TRY(check_semantic_pins(session, entries));
  const std::size_t n = std::min(entries.size(), messages.size());

  std::optional<std::size_t> latest_operator;
  // The test comes before the decrement, so with n = 0 the body does not run and the unsigned
  // index is never used below 0.
  for (std::size_t i = n; i-- > 0;) {
    auto found = session.events().find(entries[i].event);
    if (found == session.events().end() || found->second.payload.origin != frame::Origin::Operator) continue;
    if (!tool_exchange_ids(messages[i]).empty()) continue;
    latest_operator = i;
    break;
  }
  // Over every message, described or not.
  std::optional<std::size_t> latest_tool_result;
  // If the latest tool result lies beyond the described entries, no entry matches its index, and
  // none is protected on that ground.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (is_tool_result(messages[i])) {
      latest_tool_result = i;
      break;
    }
  }

  std::set<Cid> pinned;
  if (const auto& pins = session.composition().pins()) {
    for (const auto& [kind, event] : pins->entries) pinned.insert(event);
  }
  const std::set<Cid>& shown = session.indexes().shown_events();

  std::vector<SelectionEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const journal::Entry& entry = entries[i];
    SelectionEntry e;
    // A reversed span counts as 0 instead of wrapping to a huge size; a span from 120 to 170 gives
    // 50.
    e.bytes = entry.span.end < entry.span.start ? 0 : entry.span.end - entry.span.start;
    e.exchange_keys = tool_exchange_ids(messages[i]);
    e.event = entry.event;
    const bool tool_result = is_tool_result(messages[i]);
    // An empty optional never equals i, so a missing latest result or operator input protects
    // nothing. While shown is empty, every tool result is protected.
    e.protected_ = pinned.contains(entry.event) || entry.role == "system" || entry.role == "developer" ||
                   latest_tool_result == i || latest_operator == i ||
                   (tool_result && (shown.empty() || !shown.contains(entry.event)));
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::uint64_t> projected_size(std::span<const SelectionEntry> entries, const std::set<Cid>& selected,
                                            std::size_t count) {
  // Two brackets and the commas between count messages: for three messages of 40, 50 and 60 bytes
  // that is 4, and the total is 154. The caller supplies count; it is not checked against
  // selected.
  std::uint64_t total = (count > 0 ? count - 1 : 0) + 2;
  for (const SelectionEntry& entry : entries) {
    if (!selected.contains(entry.event)) continue;
    if (entry.bytes > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += entry.bytes;
  }
  return total;
}

std::expected<void, HarnessError> check_selection(std::span<const SelectionEntry> entries,
                                                  std::span<const Cid> selected, std::uint64_t budget) {
  std::set<Cid> chosen;
  for (const Cid& cid : selected) {
    if (!chosen.insert(cid).second) return std::unexpected(unauthorized());
  }
  std::set<Cid> described;
  for (const SelectionEntry& entry : entries) described.insert(entry.event);
  for (const Cid& cid : chosen) {
    if (!described.contains(cid)) return std::unexpected(unauthorized());
  }

  std::uint64_t total = (selected.size() > 0 ? selected.size() - 1 : 0) + 2;
  std::set<std::string_view, std::less<>> keys;
  // Overflow and a missing protected entry are looked for in the same pass, so whichever comes
  // first in message order is the one returned.
  for (const SelectionEntry& entry : entries) {
    if (chosen.contains(entry.event)) {
      if (entry.bytes > std::numeric_limits<std::uint64_t>::max() - total) {
        return std::unexpected(HarnessError::budget("selection size overflow"));
      }
      total += entry.bytes;
      keys.insert(entry.exchange_keys.begin(), entry.exchange_keys.end());
    } else if (entry.protected_) {
      return std::unexpected(HarnessError::proposal("selection drops pinned input or unseen result"));
    }
  }
  if (total > budget) return std::unexpected(HarnessError::budget("projection bytes"));
  // A second pass is needed because the keys must be complete first: an unselected call usually
  // stands before the selected result that shares its key.
  for (const SelectionEntry& entry : entries) {
    if (chosen.contains(entry.event)) continue;
    if (std::ranges::any_of(entry.exchange_keys, [&keys](const std::string& key) { return keys.contains(key); })) {
      return std::unexpected(HarnessError::proposal("selection splits a tool exchange"));
    }
  }
  return {};
}

ExchangeIndex::ExchangeIndex(std::span<const SelectionEntry> entries) : entries_(entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The same event may occur at several indexes, so each event maps to a list.
    by_event_[entries[i].event].push_back(i);
    for (const std::string& key : entries[i].exchange_keys) by_key_[key].push_back(i);
  }
}

// Works through a list of pending entries, following exchange keys from one to the next. Take A
// with key k1, B with k1 and k2, and C with k2: starting from A, k1 brings in B, and its k2 brings
// in C. If admit refuses B, its keys are not followed from there and C stays out. Events unknown
// to the index remain in the set but bring in nothing.
void ExchangeIndex::close(std::set<Cid>& set, const std::function<bool(const SelectionEntry&)>& admit) const {
  std::vector<std::size_t> pending;
  for (const Cid& cid : set) {
    if (auto found = by_event_.find(cid); found != by_event_.end()) {
      pending.insert(pending.end(), found->second.begin(), found->second.end());
    }
  }
  std::set<std::string_view, std::less<>> seen_keys;
  while (!pending.empty()) {
    const std::size_t i = pending.back();
    pending.pop_back();
    for (const std::string& key : entries_[i].exchange_keys) {
      // Expanding each key once bounds the work and ends the loop even when exchanges refer to
      // each other in a circle.
      if (!seen_keys.insert(key).second) continue;
      // The lookup cannot miss, since the constructor entered the keys of every entry.
      for (std::size_t j : by_key_.find(key)->second) {
        const SelectionEntry& partner = entries_[j];
        if (set.contains(partner.event) || (admit && !admit(partner))) continue;
        set.insert(partner.event);
        // Every occurrence of the event now belongs to the set.
        for (std::size_t k : by_event_.find(partner.event)->second) pending.push_back(k);
      }
    }
  }
}

}  // namespace sorv::harness
