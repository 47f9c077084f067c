/*
 * Grows a selection of messages in rounds until a round adds nothing. Each round gathers the
 * identifiers of what is selected so far, then inserts the eligible records that share one, so a
 * chain advances one link per round.
 */
#include "frame/selection.hpp"

#include <algorithm>
#include <vector>

namespace sorv::frame {

namespace {

bool shares_any(const std::set<std::string, std::less<>>& ids, const std::set<std::string_view, std::less<>>& texts) {
  return std::ranges::any_of(ids, [&](const std::string& id) { return texts.contains(id); });
}

}  // namespace

void extend_cid_index(std::span<const MessageRecord> records, CidSet& selected, const EventIndex& index) {
  for (;;) {
    const std::size_t before = selected.size();

    // Views into the records, which outlive the round.
    std::set<std::string_view, std::less<>> collected;
    for (const MessageRecord& record : records)
      if (selected.contains(record.event)) collected.insert(record.ids.begin(), record.ids.end());
    // Nothing selected has an identifier here, so no record could match.
    if (collected.empty()) return;

    std::vector<ipld::Cid> taken;
    for (const MessageRecord& record : records) {
      auto it = index.find(record.event);
      if (it == index.end()) continue;
      const EventBody& body = it->second.payload;
      if ((body.origin == Origin::Harness || body.depth != 0) && shares_any(record.ids, collected))
        taken.push_back(record.event);
    }
    selected.insert(taken.begin(), taken.end());
    // Records already selected are taken again and the set drops them, so only its size shows
    // progress.
    if (selected.size() == before) return;
  }
}

}  // namespace sorv::frame
