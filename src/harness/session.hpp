// The session: single writer of one run. Its state is the run store, the
// writer lock, the validated configuration, the run's identity and head, the
// admission indexes folded from every admitted journal record, the per-turn
// budgets and the aborted flag.
//
// What creation writes:
//   configuration block  raw source, compact JSON, members of every object in
//                        ascending key order:
//                          {"configuration":{...14 members...},
//                           "invocation_nonce":[32 integers 0..255]}
//   run root             RootEvent {harness_event, raw Cid of the block, 0}
//   genesis node         journal node without parents whose payload is
//                        run {schema 2, config, root}; its Cid is the run id
//   heads/<run id>       the run id's text and a line feed
//
// One append: refuse an aborted session; ensure_writer against `head`; check
// the history bound; store the node {record, parents {head}}; admit it;
// replace the head file; only then move `head` and `journal_length`. Any
// failure from the writer check on sets `aborted`, which nothing clears: the
// way on is a restore from the head on disk (restore.hpp).
#pragma once

#include "frame/admission.hpp"
#include "frame/records.hpp"
#include "harness/errors.hpp"
#include "harness/run_store.hpp"
#include "harness/writer_lock.hpp"
#include "ipld/cid.hpp"
#include "journal/decision.hpp"
#include "journal/journal_record.hpp"
#include "journal/pins.hpp"
#include "journal/session_config.hpp"
#include "json/json.hpp"
#include "platform/env.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::harness {

using ipld::Cid;
using journal::SessionConfig;

// The schema of every run this system creates; the only one it resumes.
inline constexpr std::uint32_t kRunSchema = 2;
inline constexpr std::size_t kNonceBytes = 32;

// The protocol state of one tool call, in its JSON view's spelling.
enum class ToolCallState : std::uint8_t { Queued, Started, Returned, Failed, NotStarted, Uncertain, HostResolved };
inline constexpr std::array<std::string_view, 7> kToolCallStateNames = {
    "queued", "started", "returned", "failed", "not_started", "uncertain", "host_resolved"};

// One slot of a tool batch; open while `delivery` is absent.
struct ToolCallRecord {
  Cid id;     // the invocation: its occurrence event
  Cid reply;  // the reply whose batch holds the call
  std::uint64_t ordinal = 0;
  json::Value call;  // normalized
  ToolCallState state = ToolCallState::Queued;
  std::optional<journal::ExecutionOutcome> execution;
  std::optional<Cid> returned;
  std::vector<Cid> retained_sources;
  std::optional<Cid> delivery;  // the event that closed the slot
};

// Whole seconds and nanoseconds; additions saturate.
struct Elapsed {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  void add(Elapsed other);
  friend auto operator<=>(const Elapsed&, const Elapsed&) = default;
};

// Field names are the ones admission and every session operation use.
struct Session {
  // init_session_state's state: head the run id, length 1, indexes empty.
  Session(RunStore store, RunWriterLock lock, SessionConfig config, const Cid& run_id, const Cid& root);

  // Run and storage.
  RunStore store;
  RunWriterLock writer_lock;
  SessionConfig config;  // never changed
  Cid run_id;            // never changed
  Cid head;
  std::uint64_t journal_length = 1;  // the genesis node counts
  Cid root;                          // the active root
  bool aborted = false;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();  // when built

  // Admission indexes.
  frame::EventIndex events;
  std::set<Cid> requests;
  std::optional<Cid> last_request;
  std::optional<std::string> provider_format;
  std::set<Cid> projections;
  std::set<Cid> replies;  // reply events not yet adjudicated
  std::set<Cid> recorded_replies;
  std::optional<Cid> last_event;
  std::set<Cid> model_messages;
  std::map<Cid, frame::ReplyVerdict> verdicts;
  std::map<Cid, journal::TurnDisposition> outcomes;
  std::set<Cid> shown_events;
  std::vector<Cid> transcript;
  std::vector<Cid> recorded_transcript;
  std::vector<Cid> tool_invocations;
  std::map<Cid, ToolCallRecord> tool_calls;
  std::map<std::string, std::vector<Cid>, std::less<>> retrieved_texts;
  std::map<Cid, frame::Derivation> units;
  std::map<Cid, std::vector<Cid>> packet_units;
  std::map<Cid, std::vector<Cid>> packet_events;
  std::optional<Cid> latest_packet;
  std::optional<journal::Pins> pins;
  std::optional<Cid> pin_revision;
  std::optional<Cid> context_revision;
  std::vector<Cid> queued_proposals;
  std::optional<Cid> latest_catalog;
  std::set<Cid> offered_catalogs;
  std::map<Cid, std::set<Cid>> catalog_pages;
  std::set<Cid> proposals;
  std::map<Cid, journal::Decision> compositions;
  std::optional<Cid> composition_head;
  std::optional<Cid> accepted_composition;

  // Per-turn budgets; start_turn resets them.
  Elapsed navigation_elapsed;
  std::uint64_t turn_navigation_calls = 0;
  std::uint64_t turn_fetched_bytes = 0;
  std::uint64_t turn_dereferences = 0;
  std::set<std::vector<Cid>> turn_selections;
  std::optional<std::size_t> turn_invocation_mark;
};

// Storage "session aborted after a failed journal append; restore a verified
// checkpoint".
HarnessError session_aborted();

// validate_session_config with its refusal as a HarnessError of the same kind
// and message.
std::expected<void, HarnessError> validate_config(const SessionConfig& config);

// The configuration block's exact text.
std::string configuration_block(const SessionConfig& config, std::span<const std::uint8_t, kNonceBytes> nonce);

// A new run in `store`: validate, draw the nonce from the store's Env, store
// the configuration block, the run root and the genesis node, take the
// writer lock (the run must have no head file yet) and write the head. Blocks
// stored before a failure stay, unnamed.
std::expected<Session, HarnessError> create_session(RunStore store, const SessionConfig& config);

// create_session over a memory store with the configuration's record limit;
// Budget "record bytes limit must be positive" for a zero limit, before
// validation.
std::expected<Session, HarnessError> create_in_memory_session(const SessionConfig& config,
                                                              platform::Env& env = platform::default_env());

// The state of a run whose genesis is `run_id`: head the run id, length 1,
// every index empty, the clock started now.
Session init_session_state(RunStore store, RunWriterLock lock, SessionConfig config, const Cid& run_id,
                           const Cid& root);

// Appends one record (steps above) and returns the new head.
std::expected<Cid, HarnessError> append_journal_record(Session& session, journal::JournalRecord record);

// Builds one frame event and stores its payload and node; changes no field.
// The root: a new operator_prompt root for an operator observation (seq
// journal_length), the session's root for any other observation,
// intervention or verdict, the root of the first source (in Cid order) for a
// retrieval or elision (Integrity "derived source is absent" when that source
// is not admitted). The frame event rules run against `events`.
std::expected<Cid, HarnessError> admit_event(Session& session, frame::Origin origin, const frame::EventKind& kind,
                                             std::span<const std::uint8_t> payload, const frame::CidSet& parents,
                                             const frame::CidSet& sources, std::uint32_t depth);

// Refuses an aborted session, then any tool call without a closing event
// (Integrity "tool batch is incomplete; record delivery or
// interrupt_tool_batch before continuation").
std::expected<void, HarnessError> ensure_batch_complete(const Session& session);

// ensure_writer with the session's store, lock and head.
std::expected<void, HarnessError> ensure_session_writer(const Session& session);

// The run's head file; nothing for a memory store.
std::optional<std::string> checkpoint_path(const Session& session);

// The start of a host turn: the navigation budgets back to zero, the
// invocation mark at the current batch length, `transcript` a copy of
// `recorded_transcript`. Cannot fail.
void start_turn(Session& session);

// The messages of `recorded_transcript`, in order. Refuses an aborted session;
// Integrity "restored message is not admitted" for an entry outside `events`.
std::expected<std::vector<json::Value>, HarnessError> restored_messages(Session& session);

// Releases the writer lock (in the process that took it) and frees the state;
// nothing is written. Destroying a Session does the same.
inline void drop_session(Session session) { (void)session; }

}  // namespace sorv::harness
