#include "harness/restore.hpp"

#include "base/expected.hpp"
#include "frame/strict_read.hpp"
#include "harness/event_admission.hpp"
#include "harness/journal_admission.hpp"
#include "harness/tool_calls.hpp"
#include "journal/journal_read.hpp"
#include "journal/request_record.hpp"
#include "platform/thread.hpp"
#include "run_store/read_ahead.hpp"

#include <new>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

namespace sorv::harness {

namespace {

namespace rec = journal::records;

struct WalkEntry {
  Cid cid;
  journal::JournalNode node;
};

struct Walk {
  std::vector<WalkEntry> entries;  // newest first, genesis excluded
  Cid genesis_cid;
  journal::JournalNode genesis;
};

// Nodes the walk reads itself before it starts the chain reader.
constexpr std::uint64_t kSerialChainNodes = 256;

HarnessError cyclic_or_oversized() { return HarnessError::integrity("cyclic or oversized journal"); }
HarnessError not_a_chain() { return HarnessError::integrity("session journal is not a chain"); }

// Verified against its Cid, canonical, and decoding to exactly itself.
std::expected<journal::JournalNode, HarnessError> read_node(RunStore& store, const Cid& cid) {
  return SORV_TRY(journal::fetch_journal_node(store, cid));
}

bool is_genesis(const journal::JournalNode& node) { return std::holds_alternative<rec::Run>(node.payload); }

// Puts the event a node records in the read-ahead's queue, so that it (and
// its root and payload) are read while the walk goes on.
void read_ahead_of(const RunStore& store, const journal::JournalNode& node) {
  const auto& ahead = store.read_ahead();
  if (!ahead) return;
  std::visit(
      [&ahead]<typename R>(const R& record) {
        if constexpr (requires { record.event; }) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(record.event)>, Cid>) {
            ahead->want(record.event, run_store::ReadAhead::Kind::Event);
          }
        }
      },
      node.payload);
}

// The journal from `head` back to its genesis, holding at most `bound`
// nodes; nothing when there are more.
std::expected<std::optional<Walk>, HarnessError> walk(RunStore& store, const Cid& head, std::uint64_t bound) {
  Walk out;
  std::unordered_set<Cid, CidDigestHash> visited;
  Cid at = head;
  for (;;) {
    if (!visited.insert(at).second) return std::unexpected(cyclic_or_oversized());
    if (visited.size() > bound) return std::nullopt;
    journal::JournalNode node = SORV_TRY(read_node(store, at));
    if (is_genesis(node)) {
      out.genesis_cid = at;
      out.genesis = std::move(node);
      return out;
    }
    if (node.parents.size() != 1) return std::unexpected(not_a_chain());
    read_ahead_of(store, node);
    Cid parent = *node.parents.begin();
    out.entries.push_back({at, std::move(node)});
    at = parent;
    // A short journal is walked before a thread would start; a long one
    // is read by the chain reader ahead of the checks here.
    if (out.entries.size() == kSerialChainNodes && store.read_ahead()) {
      store.read_ahead()->follow_chain(at, bound - kSerialChainNodes);
    }
  }
}

struct Located {
  journal::JournalNode genesis;
  std::uint64_t nodes = 0;  // genesis included
};

// The genesis of a journal longer than the default bound, found without
// holding its nodes: a cycle (which only a hash collision could make) is
// caught by Brent's method in constant space.
std::expected<Located, HarnessError> locate_genesis(RunStore& store, const Cid& head) {
  Cid at = head;
  Cid saved = head;
  std::uint64_t nodes = 0;
  std::uint64_t power = 1;
  std::uint64_t steps = 0;
  for (;;) {
    journal::JournalNode node = SORV_TRY(read_node(store, at));
    ++nodes;
    if (is_genesis(node)) return Located{std::move(node), nodes};
    if (node.parents.size() != 1) return std::unexpected(not_a_chain());
    at = *node.parents.begin();
    if (at == saved) return std::unexpected(cyclic_or_oversized());
    if (++steps == power) {
      saved = at;
      power *= 2;
      steps = 0;
    }
  }
}

// The walk under the caller's bound; without a configuration, a journal that
// passes the default bound is walked again under the bound its own genesis
// records, as long as that configuration is a valid one.
std::expected<Walk, HarnessError> walk_journal(RunStore& store, const Cid& head, std::uint64_t bound,
                                               bool bound_is_given) {
  std::optional<Walk> walked = SORV_TRY(walk(store, head, bound));
  if (walked) return std::move(*walked);
  if (bound_is_given) return std::unexpected(cyclic_or_oversized());

  const Located located = SORV_TRY(locate_genesis(store, head));
  const SessionConfig& recorded = std::get<rec::Run>(located.genesis.payload).config;
  if (!validate_config(recorded) || located.nodes > recorded.max_history_nodes) {
    return std::unexpected(cyclic_or_oversized());
  }
  std::optional<Walk> again = SORV_TRY(walk(store, head, recorded.max_history_nodes));
  if (!again) return std::unexpected(cyclic_or_oversized());
  return std::move(*again);
}

// The run root must be the harness event at seq 0 whose content is the
// configuration block of exactly the recorded configuration.
std::expected<void, HarnessError> check_run_root(RunStore& store, const rec::Run& run) {
  const frame::RootEvent root = SORV_TRY(frame::read_root_event(store, run.root));
  const auto content = SORV_TRY(store.load_source(root.content));
  const json::Value block = SORV_TRY(parse_material(content));

  bool commits = root.kind == frame::RootKind::HarnessEvent && root.seq == 0;
  if (commits) {
    const json::Value* configuration = block.find("configuration");
    commits = configuration && *configuration == journal::session_config_value(run.config);
  }
  if (commits) {
    const json::Value* nonce = block.find("invocation_nonce");
    commits = nonce && nonce->is_array() && nonce->as_array().size() == kNonceBytes;
    if (commits) {
      for (const json::Value& b : nonce->as_array()) commits = commits && b.is_u64() && b.as_u64() <= 255;
    }
  }
  if (!commits) {
    return std::unexpected(HarnessError::integrity("run root does not commit its configuration and occurrence"));
  }
  return {};
}

// The previous writer stopped with slots open: whatever it was running may
// or may not have happened, so each slot is closed with a notice that says
// which, never marked done.
std::expected<void, HarnessError> close_open_tool_batch(Session& session) {
  if (session.tool_calls().complete()) return {};
  SORV_TRY(interrupt_tool_batch(session, kResumeInterruptReason));
  return {};
}

}  // namespace

std::expected<Session, HarnessError> restore(const std::string& directory, const Cid& head, std::string_view authority,
                                             const std::optional<SessionConfig>& config, platform::Env& env) {
  const SessionConfig defaults = journal::default_session_config();
  const SessionConfig& limits = config ? *config : defaults;
  RunStore store = SORV_TRY(run_store::open_run_store(directory, limits.max_record_bytes, env));
  // Without it (the directory would not open) every read goes by path.
  store.set_read_ahead(run_store::ReadAhead::open(env, *store.directory(), limits.max_record_bytes));

  Walk walked = SORV_TRY(walk_journal(store, head, limits.max_history_nodes, config.has_value()));
  // What the walk found off the chain is read from here on, in replay order.
  if (store.read_ahead()) store.read_ahead()->flush();
  const rec::Run& run = std::get<rec::Run>(walked.genesis.payload);
  const SessionConfig& recorded = run.config;

  SORV_TRY(validate_config(recorded));
  if (run.schema == 1) {
    return std::unexpected(
        HarnessError::access("pre-lifecycle schema 1 sessions cannot prove per-call completion; inspect/replay the "
                             "retained frame or start a new schema 2 run"));
  }
  if (recorded.authority != authority || !walked.genesis.parents.empty() || run.schema != kRunSchema ||
      recorded.hermetic) {
    return std::unexpected(HarnessError::access("unsupported schema, authority, or hermetic resume"));
  }
  if (config && *config != recorded) {
    return std::unexpected(HarnessError::access("resume settings differ from the recorded run contract"));
  }
  if (walked.entries.size() >= recorded.max_history_nodes) {
    return std::unexpected(HarnessError::budget("restoration journal"));
  }
  // The run is continued under its own contract, record limit included.
  if (store.max_record_bytes() != recorded.max_record_bytes) {
    std::shared_ptr<run_store::ReadAhead> ahead = store.read_ahead();
    store = SORV_TRY(run_store::open_run_store(*store.directory(), recorded.max_record_bytes, env));
    store.set_read_ahead(std::move(ahead));
  }
  SORV_TRY(check_run_root(store, run));

  // The lock's sweep of killed writers' temporary files goes on beside the
  // admission of a long journal, which only reads; it is over before the
  // resume record is written, and before the lock is dropped on a refusal.
  const bool sweep_beside = env.concurrent_reads() && store.directory() && walked.entries.size() >= kSerialChainNodes;
  RunWriterLock lock = SORV_TRY(run_store::acquire_writer_lock(store, walked.genesis_cid, head, !sweep_beside));
  Session session = init_session_state(std::move(store), std::move(lock), recorded, walked.genesis_cid, run.root);
  // At most one event per record.
  session.indexes().reserve_events(walked.entries.size());
  // A machine out of threads refuses the sweeper: the sweep is then made
  // here, before the admission, as without one. One that found no memory
  // for the sweep leaves it to this thread too, once it has joined.
  std::jthread sweeper;
  bool swept_beside = false;
  if (sweep_beside) {
    std::string dir = *session.store().directory();
    auto started = platform::start_thread<std::jthread>(
        [&env, &swept_beside, dir] {
          try {
            run_store::sweep_abandoned_temporaries(env, dir);
            swept_beside = true;
          } catch (const std::bad_alloc&) {
          }
        },
        "sweep abandoned temporary files");
    if (started) {
      sweeper = std::move(*started);
    } else {
      run_store::sweep_abandoned_temporaries(env, dir);
    }
  }

  // Nothing is stored and the head file is not touched while the journal is
  // admitted again; a refusal drops the state and with it the lock.
  for (auto entry = walked.entries.rbegin(); entry != walked.entries.rend(); ++entry) {
    SORV_TRY(readmit_journal_record(session, entry->node, entry->cid));
  }
  // Its readers stop here; the session reads by path from now on. Freeing
  // what the walk and the readers hold takes a while for a long journal: it
  // goes on beside the resume record's syncs, and is over before restore
  // returns (or refuses).
  std::shared_ptr<run_store::ReadAhead> ahead = session.store().read_ahead();
  session.store().set_read_ahead(nullptr);
  // The releaser frees them in place: nothing else touches either until it
  // is joined, which its destruction (before theirs) does on every return.
  // Refused, they are freed here.
  std::jthread releaser;
  if (sweep_beside) {
    auto started = platform::start_thread<std::jthread>(
        [&ahead, &entries = walked.entries] {
          ahead.reset();
          entries.clear();
        },
        "release what the restore read");
    if (started) releaser = std::move(*started);
  }
  if (!releaser.joinable()) {
    ahead.reset();
    walked.entries.clear();
  }
  if (sweeper.joinable()) {
    sweeper.join();
    if (!swept_beside) run_store::sweep_abandoned_temporaries(env, *session.store().directory());
  }

  // The resume record and the notices that close an open batch are one
  // call: a restore that fails here leaves the head file at `head`, and the
  // next restore at `head` starts over.
  SORV_TRY(as_one_call(session, [&]() -> std::expected<void, HarnessError> {
    SORV_TRY(append_journal_record(session, rec::Resume{head, std::string(authority)}));
    return close_open_tool_batch(session);
  }));
  return session;
}

std::expected<std::vector<std::uint8_t>, HarnessError> replay(Session& session, const Cid& request) {
  if (!session.requests().contains(request)) {
    return std::unexpected(HarnessError::access("request is outside this session"));
  }
  const journal::RequestRecord record = SORV_TRY(journal::read_request_record(session.store(), request));
  return check_request_commitment(session, record);
}

}  // namespace sorv::harness
