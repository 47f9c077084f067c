/*
 * Keeps the recorded transcript's grouping by material and the shared prefix in step as the
 * conversation changes, and does the time arithmetic of the turn budgets. Conversation's replace
 * and join pass new entries to RecordedOccurrences::add, with their index in the recorded
 * transcript as position. show changes only the turn's transcript, so it recomputes the prefix and
 * leaves the groups alone.
 */
#include "harness/session_parts.hpp"

#include <algorithm>
#include <limits>

namespace sorv::harness {

namespace {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

}  // namespace

// The span views the stored group: an add for the same material or a clear can invalidate it.
std::span<const RecordedOccurrences::Occurrence> RecordedOccurrences::of(const Cid& material) const {
  auto found = by_material_.find(material);
  if (found == by_material_.end()) return {};
  return found->second;
}

bool RecordedOccurrences::before(const Cid& event, std::size_t position) const {
  auto found = first_position_.find(event);
  return found != first_position_.end() && found->second < position;
}

void RecordedOccurrences::clear() {
  by_material_.clear();
  first_position_.clear();
}

// A repeated event keeps its first position. The position is kept even when `events` lacks the
// event, so adding it again later does not group it.
void RecordedOccurrences::add(const Cid& event, std::size_t position, const frame::EventIndex& events) {
  if (!first_position_.try_emplace(event, position).second) return;
  auto found = events.find(event);
  if (found == events.end()) return;
  by_material_[found->second.payload.payload].push_back(Occurrence{event, position});
}

void Conversation::replace(const std::vector<Cid>& entries, const frame::EventIndex& events) {
  // A transcript record most often extends the recorded transcript; then
  // only its new occurrences need grouping.
  std::size_t kept = recorded_transcript_.size();
  // The size test comes first because std::equal reads `kept` entries. With A, B recorded, A, B, C
  // adds only C at position 2, while A, C regroups from 0.
  if (entries.size() < kept || !std::equal(recorded_transcript_.begin(), recorded_transcript_.end(), entries.begin())) {
    recorded_occurrences_.clear();
    kept = 0;
  }
  for (std::size_t i = kept; i < entries.size(); ++i) recorded_occurrences_.add(entries[i], i, events);
  transcript_ = entries;
  recorded_transcript_ = entries;
  shared_prefix_ = entries.size();
}

void Conversation::show(std::vector<Cid> occurrences) {
  transcript_ = std::move(occurrences);
  const std::size_t common = std::min(transcript_.size(), recorded_transcript_.size());
  shared_prefix_ = static_cast<std::size_t>(std::mismatch(transcript_.begin(),
                                                          transcript_.begin() + static_cast<std::ptrdiff_t>(common),
                                                          recorded_transcript_.begin())
                                                .first -
                                            transcript_.begin());
}

void Conversation::join(const Cid& event, const frame::EventIndex& events) {
  // Taken before the appends change the sizes. With A against A, D, joining D leaves the prefix at
  // 1, though two entries now match.
  const bool same = shared_prefix_ == transcript_.size() && shared_prefix_ == recorded_transcript_.size();
  recorded_occurrences_.add(event, recorded_transcript_.size(), events);
  transcript_.push_back(event);
  recorded_transcript_.push_back(event);
  if (same) ++shared_prefix_;
}

void Elapsed::add(Elapsed other) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t carry = 0;
  // With both parts below one second the sum fits 32 bits and carries at most 1.
  std::uint32_t nanos_sum = nanos + other.nanos;
  if (nanos_sum >= kNanosPerSecond) {
    nanos_sum -= kNanosPerSecond;
    carry = 1;
  }
  // The first test keeps the sum in the second from wrapping.
  if (seconds > kMax - other.seconds || seconds + other.seconds > kMax - carry) {
    seconds = kMax;
    nanos = kNanosPerSecond - 1;
    return;
  }
  seconds += other.seconds + carry;
  nanos = nanos_sum;
}

Elapsed elapsed_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  // Also keeps a negative count out of the unsigned cast.
  if (end <= start) return {};
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  const auto total = static_cast<std::uint64_t>(nanos);
  return {total / kNanosPerSecond, static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

}  // namespace sorv::harness
