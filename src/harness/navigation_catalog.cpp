/*
 * Builds a JSON list of the original messages a caller can choose to keep, with the cost of each
 * and the bytes left to spend. catalog_work limits the list to a window of the newest messages
 * plus the protected ones, then sets harness-side material aside as pinned. It writes a card for
 * each remaining message whose exchange stays within reach. The pinned set is extended while the
 * cards are made, so a card's cost depends on the cards before it.
 */
#include "harness/navigation_catalog.hpp"

#include "base/expected.hpp"
#include "harness/message_projection.hpp"
#include "harness/message_selection.hpp"
#include "harness/side_records.hpp"
#include "harness/transcript.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace sorv::harness {

namespace {

// Returns a view into the message, empty when the content is not a string.
std::string_view excerpt(const json::Value& message) {
  const json::Value* content = message.is_object() ? message.find("content") : nullptr;
  if (!content || !content->is_string()) return {};
  return utf8_prefix(content->as_string(), kExcerptScalars);
}

std::expected<json::Value, HarnessError> catalog_work(Session& session, std::span<const json::Value> messages,
                                                      std::uint64_t max_bytes) {
  const std::vector<journal::Entry> entries = SORV_TRY(sync_transcript(session, messages));
  const std::vector<SelectionEntry> sel = SORV_TRY(describe_selection_entries(session, messages, entries));
  const std::uint64_t limit = session.config().max_catalog_entries;

  std::vector<bool> harness_side(sel.size());
  for (std::size_t i = 0; i < sel.size(); ++i) {
    // Must come before is_harness_side, which would report an unknown event as harness side and
    // hide the problem.
    if (!session.events().contains(sel[i].event)) {
      return std::unexpected(HarnessError::integrity("catalog message is not admitted"));
    }
    harness_side[i] = is_harness_side(session, sel[i].event);
  }
  const ExchangeIndex exchanges(sel);

  std::set<Cid> protected_set;
  for (const SelectionEntry& entry : sel) {
    if (entry.protected_) protected_set.insert(entry.event);
  }
  exchanges.close(protected_set);

  std::uint64_t start = entries.size() > limit ? entries.size() - limit : 0;
  if (!sel.empty()) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < sel.size(); ++i) {
      if (!harness_side[i] && (i >= start || protected_set.contains(sel[i].event))) ++count;
    }
    // Protected messages older than the window count too, so the window shrinks to make room. With
    // limit 20, 50 original messages and 3 protected ones before index 30, count is 23, and start
    // moves on until it has passed three unprotected messages. If the protected ones alone exceed
    // the limit, start reaches the end and the check on the number of cards fails below.
    while (count > limit && start < sel.size()) {
      if (!harness_side[start] && !protected_set.contains(sel[start].event)) --count;
      ++start;
    }
  }

  std::set<Cid> pinned_set;
  json::Value::Array host_pinned;
  for (std::size_t i = 0; i < sel.size(); ++i) {
    if (sel[i].protected_ && harness_side[i]) {
      pinned_set.insert(sel[i].event);
      host_pinned.emplace_back(sel[i].event.to_string());
    }
  }
  std::map<Cid, bool> side_of;
  for (std::size_t i = 0; i < sel.size(); ++i) side_of.emplace(sel[i].event, harness_side[i]);
  auto side_only = [&side_of](const SelectionEntry& entry) { return side_of.at(entry.event); };
  // Original partners are kept out, so the set holds harness-side events only.
  exchanges.close(pinned_set, side_only);

  // The packet's Cid is not known yet, so the last entry's event is used to measure the pointer.
  // The 2 is for the brackets, and every other message is charged one byte more for its comma: a
  // pointer of 230 with messages of 100 and 50 gives 232 + 101 + 51 = 384.
  const std::uint64_t reserve =
      entries.empty() ? 2 : json::write(reread_pointer_message(entries.back().event)).size() + 2;
  std::uint64_t pinned = 0;
  for (const SelectionEntry& entry : sel) {
    if (pinned_set.contains(entry.event)) pinned += entry.bytes + 1;
  }

  std::map<Cid, std::size_t> first_index;
  for (std::size_t i = 0; i < sel.size(); ++i) first_index.emplace(sel[i].event, i);

  json::Value::Array cards;
  for (std::size_t i = 0; i < sel.size(); ++i) {
    if (harness_side[i]) continue;
    // Its own group would reach before the window.
    if (i < start && !protected_set.contains(sel[i].event)) continue;
    std::set<Cid> group{sel[i].event};
    exchanges.close(group);
    // Members in message order.
    std::vector<std::size_t> members;
    for (const Cid& cid : group) members.push_back(first_index.at(cid));
    std::ranges::sort(members);
    // An unprotected original message before the window gets no card, so the caller could not pick
    // it, and choosing its partner alone would split the exchange. With start 30, a result at 30
    // whose call is at 29 is left out.
    const bool reaches_outside = std::ranges::any_of(
        members, [&](std::size_t m) { return !harness_side[m] && m < start && !protected_set.contains(sel[m].event); });
    if (reaches_outside) continue;

    std::uint64_t charge = 0;
    std::set<std::string, std::less<>> pair;
    for (std::size_t m : members) {
      pair.insert(sel[m].exchange_keys.begin(), sel[m].exchange_keys.end());
      // Only the first card that needs a harness-side partner pays for it. Other cards with that
      // partner belong to the same exchange group and have to be selected together with this one,
      // so the sum stays right.
      if (harness_side[m] && pinned_set.insert(sel[m].event).second) charge += sel[m].bytes + 1;
    }
    json::Value::Array pair_array(pair.begin(), pair.end());
    json::Value::Object card;
    card.emplace("bytes", sel[i].bytes + 1 + charge);
    card.emplace("cid", sel[i].event.to_string());
    card.emplace("excerpt", std::string(excerpt(messages[i])));
    card.emplace("pair", std::move(pair_array));
    card.emplace("required", protected_set.contains(sel[i].event));
    card.emplace("role", entries[i].role);
    cards.emplace_back(std::move(card));
  }
  if (cards.size() > limit) return std::unexpected(HarnessError::budget("protected catalog entries"));

  // A sum smaller than one of its parts has wrapped; the maximum then makes the remaining budget
  // 0.
  const std::uint64_t taken = reserve + pinned < reserve ? UINT64_MAX : reserve + pinned;
  json::Value::Object result;
  result.emplace("candidates", std::move(cards));
  result.emplace("host_pinned", std::move(host_pinned));
  result.emplace("max_bytes", max_bytes > taken ? max_bytes - taken : 0);
  return json::Value(std::move(result));
}

}  // namespace

// Counts only bytes that start a scalar and stops in front of the first one too many, so a
// multi-byte character is never cut. For "aéb" and 2 scalars the result is 3 bytes long.
std::string_view utf8_prefix(std::string_view text, std::size_t scalars) {
  std::size_t at = 0;
  std::size_t seen = 0;
  while (at < text.size()) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (seen == scalars) break;
      ++seen;
    }
    ++at;
  }
  return text.substr(0, at);
}

std::expected<json::Value, HarnessError> catalog(Session& session, std::span<const json::Value> messages,
                                                 std::uint64_t max_bytes) {
  return navigation_guard(session, true, [&] { return catalog_work(session, messages, max_bytes); });
}

}  // namespace sorv::harness
