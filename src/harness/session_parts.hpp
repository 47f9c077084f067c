// The parts of a session's state. Each part changes only through its own
// operations; admission (journal_admission.hpp) calls them once a record's
// checks have passed, start_turn resets the per-turn ones, and the run head
// moves only by an append or a restore (session.hpp). So the state is the
// fold of the admitted records, and nothing else: restore_test's
// ReplayRebuildsTheSameState compares a digest of the folded parts after a
// replay with the writer's (state_digest, session_test_support.hpp).
#pragma once

#include "frame/admission.hpp"
#include "frame/records.hpp"
#include "ipld/cid.hpp"
#include "journal/decision.hpp"
#include "journal/journal_json.hpp"
#include "journal/journal_record.hpp"
#include "journal/pins.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sorv::harness {

using ipld::Cid;

namespace testing {
struct SessionAccess;
}  // namespace testing

// Whole seconds and nanoseconds; additions saturate.
struct Elapsed {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  void add(Elapsed other);
  friend auto operator<=>(const Elapsed&, const Elapsed&) = default;

  static Elapsed from_millis(std::uint64_t milliseconds) {
    return {milliseconds / 1000, static_cast<std::uint32_t>(milliseconds % 1000 * 1'000'000)};
  }
};

// The time from `start` to `end`; zero when `end` is earlier.
Elapsed elapsed_between(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

// Where the run stands: the newest node, the number of nodes (the genesis
// counts) and whether the session gave up writing. Nothing clears `aborted`.
// The records of a call in progress are staged: they move `head` and
// `length` at once, so that the call's next record follows them, and the head
// the head file names, `durable_head`, only when the call ends well. Between
// calls the two are the same.
class RunHead {
 public:
  explicit RunHead(const Cid& genesis) : head_(genesis), durable_head_(genesis) {}

  const Cid& head() const { return head_; }
  std::uint64_t length() const { return length_; }
  bool aborted() const { return aborted_; }
  const Cid& durable_head() const { return durable_head_; }
  // Whether records were staged since the head was last made durable.
  bool staged() const { return length_ != durable_length_; }

  // `node` follows the head and becomes it, staged.
  void stage(const Cid& node) {
    head_ = node;
    ++length_;
  }
  // The head file names the head now.
  void make_durable() {
    durable_head_ = head_;
    durable_length_ = length_;
  }
  // Back to the durable head, the staged records forgotten.
  void roll_back() {
    head_ = durable_head_;
    length_ = durable_length_;
  }
  // `node`, already named by the head file, follows the head (a restore's
  // replay).
  void advance(const Cid& node) {
    stage(node);
    make_durable();
  }
  void abort() { aborted_ = true; }

 private:
  friend struct testing::SessionAccess;

  Cid head_;
  std::uint64_t length_ = 1;
  bool aborted_ = false;
  Cid durable_head_;
  std::uint64_t durable_length_ = 1;
};

// What the admitted events established: the events themselves, the active
// root, and the replies, requests and derived material they refer to.
class EventIndexes {
 public:
  explicit EventIndexes(const Cid& root) : root_(root) {}

  const frame::EventIndex& events() const { return events_; }
  const Cid& root() const { return root_; }
  const std::optional<Cid>& last_event() const { return last_event_; }
  const std::set<Cid>& requests() const { return requests_; }
  const std::optional<Cid>& last_request() const { return last_request_; }
  const std::optional<std::string>& provider_format() const { return provider_format_; }
  const std::set<Cid>& projections() const { return projections_; }
  // Reply events not yet adjudicated.
  const std::set<Cid>& replies() const { return replies_; }
  const std::set<Cid>& recorded_replies() const { return recorded_replies_; }
  const std::map<Cid, frame::ReplyVerdict>& verdicts() const { return verdicts_; }
  const std::map<Cid, journal::TurnDisposition>& outcomes() const { return outcomes_; }
  const std::set<Cid>& shown_events() const { return shown_events_; }
  const std::map<std::string, std::vector<Cid>, std::less<>>& retrieved_texts() const { return retrieved_texts_; }
  const std::map<Cid, frame::Derivation>& units() const { return units_; }
  const std::map<Cid, std::vector<Cid>>& packet_units() const { return packet_units_; }
  const std::map<Cid, std::vector<Cid>>& packet_events() const { return packet_events_; }
  const std::optional<Cid>& latest_packet() const { return latest_packet_; }

  // An event node whose record passed admission, under its Cid.
  void admit(const Cid& event, frame::EventNode node) { events_.insert_or_assign(event, std::move(node)); }
  // Room for `events` in all, so that a restore does not rebuild the index
  // as it grows.
  void reserve_events(std::size_t events) { events_.reserve(events); }
  // An operator prompt starts a turn under a root of its own.
  void move_root(const Cid& root) { root_ = root; }
  // What the admission of a model reply records about it: the latest event,
  // and a reply that tool output and a model message may follow, pending
  // until a verdict, failure, outcome or tool batch settles it.
  void record_reply(const Cid& reply) {
    last_event_ = reply;
    replies_.insert(reply);
    recorded_replies_.insert(reply);
  }
  // An event a recorded request showed the model.
  void show(const Cid& event) { shown_events_.insert(event); }
  // The reply is no longer pending; nothing for one that is not.
  void settle(const Cid& reply) { replies_.erase(reply); }
  void record_verdict(const Cid& reply, frame::ReplyVerdict verdict) {
    replies_.erase(reply);
    verdicts_.insert_or_assign(reply, verdict);
  }
  // The latest control outcome of `reply` replaces any earlier one.
  void record_outcome(const Cid& reply, journal::TurnDisposition control) {
    replies_.erase(reply);
    outcomes_.insert_or_assign(reply, control);
  }
  // An admitted unit under its Cid; the same Cid again replaces it.
  void admit_unit(const Cid& unit, frame::Derivation derivation) {
    units_.insert_or_assign(unit, std::move(derivation));
  }
  // An admitted packet, which becomes the latest of the chain.
  void record_packet(const Cid& packet, std::vector<Cid> units, std::vector<Cid> events) {
    latest_packet_ = packet;
    packet_events_.insert_or_assign(packet, std::move(events));
    packet_units_.insert_or_assign(packet, std::move(units));
  }
  // A verified page text and the events of its parts; the same text again
  // replaces them.
  void record_retrieved_text(std::string text, std::vector<Cid> events) {
    retrieved_texts_.insert_or_assign(std::move(text), std::move(events));
  }
  // An admitted projection, which later requests may name.
  void record_projection(const Cid& projection) { projections_.insert(projection); }
  // An admitted request; `format`, when given, becomes the session's provider
  // format.
  void record_request(const Cid& request, std::optional<std::string> format) {
    last_request_ = request;
    requests_.insert(request);
    if (format) provider_format_ = std::move(format);
  }

 private:
  friend struct testing::SessionAccess;

  frame::EventIndex events_;
  Cid root_;
  std::optional<Cid> last_event_;
  std::set<Cid> requests_;
  std::optional<Cid> last_request_;
  std::optional<std::string> provider_format_;
  std::set<Cid> projections_;
  std::set<Cid> replies_;
  std::set<Cid> recorded_replies_;
  std::map<Cid, frame::ReplyVerdict> verdicts_;
  std::map<Cid, journal::TurnDisposition> outcomes_;
  std::set<Cid> shown_events_;
  std::map<std::string, std::vector<Cid>, std::less<>> retrieved_texts_;
  std::map<Cid, frame::Derivation> units_;
  std::map<Cid, std::vector<Cid>> packet_units_;
  std::map<Cid, std::vector<Cid>> packet_events_;
  std::optional<Cid> latest_packet_;
};

// Hashed lookups keep a long transcript from costing a tree walk of full Cid
// comparisons per message.
using ipld::CidDigestHash;

// The recorded transcript's occurrences grouped by their material, each
// event once at its first position, in transcript order. A transcript sync
// reuses occurrences from here; keeping the groups as the transcript grows
// spares every sync a pass over the whole run.
class RecordedOccurrences {
 public:
  struct Occurrence {
    Cid event;
    std::size_t position = 0;
  };

  // The occurrences whose event carries `material`, by position.
  std::span<const Occurrence> of(const Cid& material) const;
  // Whether `event` occurs before `position`.
  bool before(const Cid& event, std::size_t position) const;

  void clear();
  // `event` stands at `position`, past every position added before. An
  // event not in `events` has no material and joins no group.
  void add(const Cid& event, std::size_t position, const frame::EventIndex& events);

 private:
  std::unordered_map<Cid, std::vector<Occurrence>, CidDigestHash> by_material_;
  std::unordered_map<Cid, std::size_t, CidDigestHash> first_position_;
};

// The conversation: the transcript the records fixed, and the one this turn
// builds on it (start_turn copies the first into the second).
class Conversation {
 public:
  const std::vector<Cid>& transcript() const { return transcript_; }
  const std::vector<Cid>& recorded_transcript() const { return recorded_transcript_; }
  // Replies that already have their model message.
  const std::set<Cid>& model_messages() const { return model_messages_; }
  // The recorded transcript by material.
  const RecordedOccurrences& recorded_occurrences() const { return recorded_occurrences_; }
  // A length up to which both transcripts hold the same occurrences (not
  // always the longest such).
  std::size_t shared_prefix() const { return shared_prefix_; }

  // A transcript record: both transcripts become `entries`, whose events are
  // in `events`.
  void replace(const std::vector<Cid>& entries, const frame::EventIndex& events);
  // The model message `event` answers `reply` and joins both transcripts.
  void record_model_message(const Cid& reply, const Cid& event, const frame::EventIndex& events) {
    model_messages_.insert(reply);
    join(event, events);
  }
  // The event that closed a tool call's slot: the conversation goes on
  // from it, in both transcripts.
  void close_tool_slot(const Cid& event, const frame::EventIndex& events) { join(event, events); }
  // A message this turn shows the model and no record has fixed yet.
  void extend_turn(const Cid& event) { transcript_.push_back(event); }
  // The occurrences a transcript sync matched the host's messages to: what
  // this turn shows from now on. The recorded transcript stays.
  void show(std::vector<Cid> occurrences);
  void start_turn() {
    transcript_ = recorded_transcript_;
    shared_prefix_ = transcript_.size();
  }

 private:
  // `event` joins both transcripts.
  void join(const Cid& event, const frame::EventIndex& events);

  std::vector<Cid> transcript_;
  std::vector<Cid> recorded_transcript_;
  std::set<Cid> model_messages_;
  RecordedOccurrences recorded_occurrences_;
  std::size_t shared_prefix_ = 0;
};

// The calls of the current tool batch, by invocation; a call is open while it
// has no delivery.
class ToolCalls {
 public:
  const std::map<Cid, journal::ToolCallView>& calls() const { return calls_; }
  // Every invocation, in the order the batches queued them.
  const std::vector<Cid>& invocations() const { return invocations_; }
  bool complete() const {
    for (const auto& [invocation, call] : calls_) {
      if (!call.delivery) return false;
    }
    return true;
  }

  // The slot of `invocation`, or null.
  const journal::ToolCallView* find(const Cid& invocation) const {
    auto found = calls_.find(invocation);
    return found == calls_.end() ? nullptr : &found->second;
  }

  void queue(journal::ToolCallView call) {
    invocations_.push_back(call.id);
    calls_.insert_or_assign(call.id, std::move(call));
  }
  // The operations below change an admitted slot and do nothing for an
  // unknown invocation; admission has checked the move before it asks.
  void start(const Cid& invocation) {
    if (auto* call = slot(invocation)) call->state = journal::ToolCallState::Started;
  }
  // A return replaces the retained sources; a failed one is the only way to
  // the state failed.
  void record_return(const Cid& invocation, const Cid& event, std::vector<Cid> sources, journal::ToolReturnKind kind,
                     std::optional<journal::ToolExecution> execution) {
    auto* call = slot(invocation);
    if (!call) return;
    call->returned = event;
    call->execution = execution;
    call->retained_sources = std::move(sources);
    call->state =
        kind == journal::ToolReturnKind::Failed ? journal::ToolCallState::Failed : journal::ToolCallState::Returned;
  }
  void attach_sources(const Cid& invocation, const std::vector<Cid>& sources) {
    if (auto* call = slot(invocation))
      call->retained_sources.insert(call->retained_sources.end(), sources.begin(), sources.end());
  }
  // `delivery` closes the open call `invocation`, which ends in `state`.
  void close(const Cid& invocation, const Cid& delivery, journal::ToolCallState state) {
    if (auto* call = slot(invocation)) {
      call->delivery = delivery;
      call->state = state;
    }
  }
  // `delivery` closes the open call `invocation` in the state it has.
  void deliver(const Cid& invocation, const Cid& delivery) {
    if (auto* call = slot(invocation)) call->delivery = delivery;
  }

 private:
  journal::ToolCallView* slot(const Cid& invocation) {
    auto found = calls_.find(invocation);
    return found == calls_.end() ? nullptr : &found->second;
  }

  std::vector<Cid> invocations_;
  std::map<Cid, journal::ToolCallView> calls_;
};

// Pins, catalogs, proposals and decisions, and the revision of the context a
// model request may be built from.
class Composition {
 public:
  const std::optional<journal::Pins>& pins() const { return pins_; }
  const std::optional<Cid>& pin_revision() const { return pin_revision_; }
  const std::optional<Cid>& context_revision() const { return context_revision_; }
  const std::vector<Cid>& queued_proposals() const { return queued_proposals_; }
  const std::optional<Cid>& latest_catalog() const { return latest_catalog_; }
  const std::set<Cid>& offered_catalogs() const { return offered_catalogs_; }
  const std::map<Cid, std::set<Cid>>& catalog_pages() const { return catalog_pages_; }
  const std::set<Cid>& proposals() const { return proposals_; }
  const std::map<Cid, journal::Decision>& compositions() const { return compositions_; }
  const std::optional<Cid>& composition_head() const { return composition_head_; }
  const std::optional<Cid>& accepted_composition() const { return accepted_composition_; }

  // The journal node `node` moved what a model request may be built from.
  void revise_context(const Cid& node) { context_revision_ = node; }
  // An admitted snapshot, carried by the journal node `revision`: it replaces
  // the pins whole and ends the composition accepted under the old ones.
  void replace_pins(journal::Pins pins, const Cid& revision) {
    pins_ = std::move(pins);
    pin_revision_ = revision;
    accepted_composition_.reset();
  }
  // A request made outside the accepted composition ends it.
  void end_accepted_composition() { accepted_composition_.reset(); }
  // An admitted catalog, which becomes the latest.
  void offer_catalog(const Cid& catalog) {
    offered_catalogs_.insert(catalog);
    latest_catalog_ = catalog;
  }
  // An admitted page, filed under its catalog.
  void file_page(const Cid& catalog, const Cid& page) { catalog_pages_[catalog].insert(page); }
  void record_proposal(const Cid& event) { proposals_.insert(event); }
  void queue_proposal(const Cid& queued) { queued_proposals_.push_back(queued); }
  // An admitted decision becomes the head; an accepted one also the accepted
  // composition. Its queued proposal, when it came through the queue, leaves
  // the queue whatever the outcome.
  void decide(const Cid& cid, journal::Decision decision) {
    if (decision.queued) std::erase(queued_proposals_, *decision.queued);
    if (decision.outcome == journal::DecisionOutcome::accepted()) accepted_composition_ = cid;
    composition_head_ = cid;
    compositions_.insert_or_assign(cid, std::move(decision));
  }

 private:
  friend struct testing::SessionAccess;

  std::optional<journal::Pins> pins_;
  std::optional<Cid> pin_revision_;
  std::optional<Cid> context_revision_;
  std::vector<Cid> queued_proposals_;
  std::optional<Cid> latest_catalog_;
  std::set<Cid> offered_catalogs_;
  std::map<Cid, std::set<Cid>> catalog_pages_;
  std::set<Cid> proposals_;
  std::map<Cid, journal::Decision> compositions_;
  std::optional<Cid> composition_head_;
  std::optional<Cid> accepted_composition_;
};

// The host turn's navigation budgets, and when the session was built (by its
// Env's clock, which a test can move).
class TurnBudgets {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TurnBudgets(Clock::time_point started) : started_(started) {}

  Clock::time_point started() const { return started_; }
  const Elapsed& navigation_elapsed() const { return navigation_elapsed_; }
  std::uint64_t navigation_calls() const { return navigation_calls_; }
  std::uint64_t fetched_bytes() const { return fetched_bytes_; }
  std::uint64_t dereferences() const { return dereferences_; }
  const std::set<std::vector<Cid>>& selections() const { return selections_; }
  // The number of tool invocations when the turn started.
  const std::optional<std::size_t>& invocation_mark() const { return invocation_mark_; }

  void count_dereferences(std::uint64_t n) { dereferences_ += n; }
  void count_fetched_bytes(std::uint64_t n) {
    fetched_bytes_ = n > UINT64_MAX - fetched_bytes_ ? UINT64_MAX : fetched_bytes_ + n;
  }
  void count_navigation_call() { ++navigation_calls_; }
  void add_elapsed(Elapsed spent) { navigation_elapsed_.add(spent); }
  // Whether `selection` is new in this turn.
  bool select(std::vector<Cid> selection) { return selections_.insert(std::move(selection)).second; }
  // Every budget back to zero; the turn starts after `invocations` tool
  // invocations.
  void start_turn(std::size_t invocations) {
    navigation_elapsed_ = {};
    navigation_calls_ = 0;
    fetched_bytes_ = 0;
    dereferences_ = 0;
    selections_.clear();
    invocation_mark_ = invocations;
  }

 private:
  Clock::time_point started_;
  Elapsed navigation_elapsed_;
  std::uint64_t navigation_calls_ = 0;
  std::uint64_t fetched_bytes_ = 0;
  std::uint64_t dereferences_ = 0;
  std::set<std::vector<Cid>> selections_;
  std::optional<std::size_t> invocation_mark_;
};

}  // namespace sorv::harness
