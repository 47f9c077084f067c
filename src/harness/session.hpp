// The session: single writer of one run. Its state is the run store, the
// writer lock, the validated configuration, the run's identity, and the parts
// of session_parts.hpp: the run head with the aborted flag, the indexes,
// conversation, tool calls and composition folded from every admitted
// journal record, and the per-turn budgets.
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
// One append: refuse an aborted session; ensure_writer against the head the
// head file names; check the history bound; store the node {record, parents
// {head}}; admit it (what the operation stored is read back from memory);
// only then stage it: `head` and `journal_length` move, the head file not yet.
// Any failure from the writer check on sets `aborted`, which nothing clears:
// the way on is a restore from the head on disk (restore.hpp). The functions
// below that move the head or check the writer, the end of a call, and
// abort_session, are the only ones that set it.
//
// Calls. An operation that appends several records (a request with the
// transcript's new messages, a tool batch, a projection, a restore's resume
// and closing notices) runs as one call (as_one_call), and an append made
// outside any call is a call of its own. The head file is replaced once, at
// the end of the call, after every record of it is stored: a crash or a
// failure in between leaves it naming the head the caller last saw. A call
// that ends well, or with a refusal that leaves the session usable (any
// error but Storage or Conflict, the session not aborted), makes its staged
// records durable with that one replacement (run_store::replace_head). A call
// that aborted the session, or failed for the store or the writer, rolls
// `head` and `journal_length` back to where the call found them and aborts
// the session: its records stay in the store, unnamed, and the state that
// folded them is given up for a restore at that head. So `head` names what
// the head file names whenever no call is running.
#pragma once

#include "frame/admission.hpp"
#include "frame/records.hpp"
#include "harness/errors.hpp"
#include "harness/session_parts.hpp"
#include "ipld/cid.hpp"
#include "journal/journal_record.hpp"
#include "journal/session_config.hpp"
#include "json/json.hpp"
#include "platform/env.hpp"
#include "run_store/run_store.hpp"
#include "run_store/writer_lock.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorv::harness {

using ipld::Cid;
using journal::SessionConfig;
using run_store::RunStore;
using run_store::RunWriterLock;

// The schema of every run this system creates; the only one it resumes.
inline constexpr std::uint32_t kRunSchema = 2;
inline constexpr std::size_t kNonceBytes = 32;

class Session;

// Appends one record (steps above) and returns the new head.
std::expected<Cid, HarnessError> append_journal_record(Session& session, journal::JournalRecord record);

// Admits a node read back from the journal that follows the head (the caller
// guarantees it, as restore's walk does) and makes it the head. Writes
// nothing; a refusal aborts the session like a failed append.
std::expected<void, HarnessError> readmit_journal_record(Session& session, const journal::JournalNode& node,
                                                         const Cid& cid);

// Runs `work`, an operation returning std::expected<T, HarnessError>, as one
// call (see above); inside another call it joins that one, whose end decides.
// The end of the call may replace the work's result with the head
// replacement's failure.
template <typename Work>
auto as_one_call(Session& session, Work&& work) -> std::invoke_result_t<Work&>;

// Sets `aborted`: for the tool-call operations, which give up on the session
// when an event fails to be admitted after their checks passed, since the
// host may already have acted on the call.
void abort_session(Session& session);

// Refuses an aborted session, then runs ensure_writer with the session's
// store, lock and head. A writer that lost the run must not act on it again:
// that refusal aborts the session.
std::expected<void, HarnessError> ensure_session_writer(Session& session);

// The session state, composed of its parts (session_parts.hpp). The store,
// lock, configuration and run id never change; the run head moves only by
// the operations above.
class Session {
 public:
  // init_session_state's state: head the run id, length 1, parts empty, the
  // clock read from the store's Env.
  Session(RunStore store, RunWriterLock lock, SessionConfig config, const Cid& run_id, const Cid& root);

  // Run and storage.
  RunStore& store() { return store_; }
  const RunStore& store() const { return store_; }
  const RunWriterLock& writer_lock() const { return writer_lock_; }
  const SessionConfig& config() const { return config_; }
  const Cid& run_id() const { return run_id_; }
  // Inside a call, the newest staged record; else what the head file names.
  const Cid& head() const { return run_.head(); }
  std::uint64_t journal_length() const { return run_.length(); }
  bool aborted() const { return run_.aborted(); }

  // The parts.
  EventIndexes& indexes() { return indexes_; }
  const EventIndexes& indexes() const { return indexes_; }
  Conversation& conversation() { return conversation_; }
  const Conversation& conversation() const { return conversation_; }
  ToolCalls& tool_calls() { return tool_calls_; }
  const ToolCalls& tool_calls() const { return tool_calls_; }
  Composition& composition() { return composition_; }
  const Composition& composition() const { return composition_; }
  TurnBudgets& budgets() { return budgets_; }
  const TurnBudgets& budgets() const { return budgets_; }

  // The reads most callers make.
  const frame::EventIndex& events() const { return indexes_.events(); }
  const Cid& root() const { return indexes_.root(); }  // the active root
  const std::set<Cid>& requests() const { return indexes_.requests(); }
  const std::set<Cid>& replies() const { return indexes_.replies(); }
  const std::vector<Cid>& transcript() const { return conversation_.transcript(); }
  const std::vector<Cid>& recorded_transcript() const { return conversation_.recorded_transcript(); }
  const std::optional<Cid>& context_revision() const { return composition_.context_revision(); }

 private:
  friend std::expected<Cid, HarnessError> append_journal_record(Session&, journal::JournalRecord);
  friend std::expected<void, HarnessError> readmit_journal_record(Session&, const journal::JournalNode&, const Cid&);
  friend std::expected<void, HarnessError> ensure_session_writer(Session&);
  friend void abort_session(Session&);
  friend class CallScope;
  friend struct testing::SessionAccess;

  RunStore store_;
  RunWriterLock writer_lock_;
  SessionConfig config_;
  Cid run_id_;
  RunHead run_;
  EventIndexes indexes_;
  Conversation conversation_;
  ToolCalls tool_calls_;
  Composition composition_;
  TurnBudgets budgets_;
  // Calls running, the outermost included.
  std::uint32_t open_calls_ = 0;
};

// One call for as long as it lives. The first opens the call, others join
// it. end() reports how the work went; a scope destroyed without it (an
// exception) ends the call as failed for the store.
class CallScope {
 public:
  explicit CallScope(Session& session) : session_(session) { ++session_.open_calls_; }
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // `failure`: the work's error, or null when it succeeded. Fails only with
  // the head replacement's error, at the end of the outermost call.
  std::expected<void, HarnessError> end(const HarnessError* failure);

 private:
  Session& session_;
  bool ended_ = false;
};

template <typename Work>
auto as_one_call(Session& session, Work&& work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  CallScope scope(session);
  Result result = work();
  auto ended = scope.end(result ? nullptr : &result.error());
  if (!ended) return Result(std::unexpect, std::move(ended).error());
  return result;
}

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
// every part empty, the clock started at the store's Env's now().
Session init_session_state(RunStore store, RunWriterLock lock, SessionConfig config, const Cid& run_id,
                           const Cid& root);

// Builds one frame event and stores its payload and node; changes no part.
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

// The run's head file; nothing for a memory store.
std::optional<std::string> checkpoint_path(const Session& session);

// The start of a host turn: the navigation budgets back to zero, the
// invocation mark at the current number of tool invocations, `transcript` a
// copy of `recorded_transcript`. Cannot fail.
void start_turn(Session& session);

// Releases the writer lock (in the process that took it) and frees the state;
// nothing is written. Destroying a Session does the same.
inline void drop_session(Session session) { (void)session; }

}  // namespace sorv::harness
