#include "harness/session.hpp"

#include "base/expected.hpp"
#include "harness/event_admission.hpp"
#include "harness/journal_admission.hpp"
#include "ipld/cbor.hpp"

#include <utility>

namespace sorv::harness {

namespace {

using frame::EventKindTag;
using frame::Origin;

}  // namespace

HarnessError session_aborted() {
  return HarnessError::storage("session aborted after a failed journal append; restore a verified checkpoint");
}

std::expected<void, HarnessError> validate_config(const SessionConfig& config) {
  auto valid = journal::validate_session_config(config);
  if (valid) return {};
  const auto& error = valid.error();
  if (error.kind == journal::SessionConfigError::Kind::Integrity) {
    return std::unexpected(HarnessError::integrity(error.message));
  }
  return std::unexpected(HarnessError::access(error.message));
}

std::string configuration_block(const SessionConfig& config, std::span<const std::uint8_t, kNonceBytes> nonce) {
  json::Value::Array bytes;
  bytes.reserve(kNonceBytes);
  for (std::uint8_t b : nonce) bytes.emplace_back(b);
  json::Value::Object block;
  block.emplace("configuration", journal::session_config_value(config));
  block.emplace("invocation_nonce", std::move(bytes));
  return json::write(json::Value(std::move(block)));
}

Session::Session(RunStore store, RunWriterLock lock, SessionConfig config, const Cid& run_id, const Cid& root)
    : store_(std::move(store)),
      writer_lock_(std::move(lock)),
      config_(std::move(config)),
      run_id_(run_id),
      run_(run_id),
      indexes_(root),
      budgets_(store_.env().now()) {
  // An append reads back the blocks its operation just wrote (admission
  // checks the stored event, its payload and root): they come from memory.
  store_.keep_written();
}

Session init_session_state(RunStore store, RunWriterLock lock, SessionConfig config, const Cid& run_id,
                           const Cid& root) {
  return Session(std::move(store), std::move(lock), std::move(config), run_id, root);
}

std::expected<Session, HarnessError> create_session(RunStore store, const SessionConfig& config) {
  SORV_TRY(validate_config(config));

  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (auto drawn = store.env().random_bytes(nonce); !drawn) {
    return std::unexpected(HarnessError::storage(drawn.error().display()));
  }
  const std::string block = configuration_block(config, nonce);
  const Cid block_cid = SORV_TRY(store.put_source(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()), block.size())));
  const Cid root =
      SORV_TRY(frame::put_root_event(store, frame::RootEvent{frame::RootKind::HarnessEvent, block_cid, 0}));

  journal::JournalNode genesis{journal::records::Run{.schema = kRunSchema, .config = config, .root = root}, {}};
  const Cid run_id = SORV_TRY(journal::put_journal_node(store, genesis));

  RunWriterLock lock = SORV_TRY(run_store::acquire_writer_lock(store, run_id, std::nullopt));
  // On failure the lock is released as it goes out of scope.
  SORV_TRY(run_store::advance_head(store, lock, std::nullopt, run_id));
  return init_session_state(std::move(store), std::move(lock), config, run_id, root);
}

std::expected<Session, HarnessError> create_in_memory_session(const SessionConfig& config, platform::Env& env) {
  return create_session(SORV_TRY(RunStore::in_memory(config.max_record_bytes, env)), config);
}

std::expected<Cid, HarnessError> append_journal_record(Session& session, journal::JournalRecord record) {
  return as_one_call(session, [&]() -> std::expected<Cid, HarnessError> {
    if (session.aborted()) return std::unexpected(session_aborted());
    auto append = [&]() -> std::expected<Cid, HarnessError> {
      SORV_TRY(ensure_session_writer(session));
      if (session.journal_length() >= session.config_.max_history_nodes) {
        return std::unexpected(HarnessError::budget("session journal"));
      }
      journal::JournalNode node = frame::node_with_parent(std::move(record), session.head());
      const Cid cid = SORV_TRY(journal::put_journal_node(session.store_, node));
      SORV_TRY(admit_journal_record(session, node, cid));
      return cid;
    };
    auto appended = append();
    // What the operation wrote was read back from memory by the admission;
    // the next one starts afresh.
    session.store_.forget_written();
    if (!appended) {
      // The indexes may already reflect a record the head never named; a
      // restore from the head on disk is the only consistent way on.
      session.run_.abort();
      return appended;
    }
    session.run_.stage(*appended);
    return appended;
  });
}

namespace {

// Whether the run's head file names `head`; false when it cannot be read.
bool head_file_names(const Session& session, const Cid& head) {
  auto current = run_store::read_run_head(session.store(), session.run_id());
  return current && *current == head;
}

}  // namespace

CallScope::~CallScope() {
  if (!ended_) {
    static const HarnessError kUnfinished = HarnessError::storage("call did not finish");
    (void)end(&kUnfinished);
  }
}

std::expected<void, HarnessError> CallScope::end(const HarnessError* failure) {
  ended_ = true;
  if (--session_.open_calls_ > 0) return {};
  RunHead& run = session_.run_;
  if (!run.staged()) return {};
  // A refusal leaves the store and the writer sound, and the state holds
  // the records appended before it: they stay.
  const bool keep =
      !run.aborted() &&
      (!failure || (failure->kind != HarnessErrorKind::Storage && failure->kind != HarnessErrorKind::Conflict));
  if (!keep) {
    run.roll_back();
    run.abort();
    return {};
  }
  // Each append of the call checked the head file; only the call's own
  // blocks were written since the last check.
  auto replaced = run_store::replace_head(session_.store_, session_.writer_lock_, run.head());
  if (replaced) {
    run.make_durable();
    return {};
  }
  run.abort();
  // A replacement that failed after its rename, at the sync of "heads", has
  // put the new head in place all the same: the old one goes back. Where
  // even that fails, the session's head follows the file, so that head()
  // still names what a restore finds.
  const Cid staged = run.head();
  bool staged_stays = false;
  if (head_file_names(session_, staged)) {
    (void)run_store::replace_head(session_.store_, session_.writer_lock_, run.durable_head());
    staged_stays = head_file_names(session_, staged);
  }
  if (staged_stays) {
    run.make_durable();
  } else {
    run.roll_back();
  }
  return base::fail(std::move(replaced).error());
}

std::expected<void, HarnessError> readmit_journal_record(Session& session, const journal::JournalNode& node,
                                                         const Cid& cid) {
  if (auto admitted = admit_journal_record(session, node, cid); !admitted) {
    session.run_.abort();
    return admitted;
  }
  session.run_.advance(cid);
  return {};
}

std::expected<Cid, HarnessError> admit_event(Session& session, Origin origin, const frame::EventKind& kind,
                                             std::span<const std::uint8_t> payload, const frame::CidSet& parents,
                                             const frame::CidSet& sources, std::uint32_t depth) {
  const Cid payload_cid = SORV_TRY(session.store().put_source(payload));

  Cid root;
  switch (kind.tag) {
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Verdict:
      if (origin == Origin::Operator && kind.tag == EventKindTag::Observation) {
        root = SORV_TRY(frame::put_root_event(
            session.store(), frame::RootEvent{frame::RootKind::OperatorPrompt, payload_cid, session.journal_length()}));
      } else {
        root = session.root();
      }
      break;
    case EventKindTag::Retrieval:
    case EventKindTag::Elision: {
      const frame::EventIndex& events = session.events();
      auto source = sources.empty() ? events.end() : events.find(*sources.begin());
      if (source == events.end()) return std::unexpected(HarnessError::integrity("derived source is absent"));
      root = source->second.payload.root;
      break;
    }
  }

  frame::EventNode node{
      frame::EventBody{root, origin, kind, payload_cid, session.journal_length(), sources, depth},
      parents,
  };
  SORV_TRY(check_frame_event_rules(node, session.events()));
  const ipld::Bytes bytes = SORV_TRY(frame::encode_event_node(node));
  return SORV_TRY(frame::store_and_address(session.store(), bytes));
}

std::expected<void, HarnessError> ensure_batch_complete(const Session& session) {
  if (session.aborted()) return std::unexpected(session_aborted());
  if (!session.tool_calls().complete()) {
    return std::unexpected(HarnessError::integrity(
        "tool batch is incomplete; record delivery or interrupt_tool_batch before continuation"));
  }
  return {};
}

void abort_session(Session& session) { session.run_.abort(); }

std::expected<void, HarnessError> ensure_session_writer(Session& session) {
  if (session.aborted()) return std::unexpected(session_aborted());
  auto owned = run_store::ensure_writer(session.store_, session.writer_lock_, session.run_.durable_head());
  if (!owned) {
    session.run_.abort();
    return base::fail(std::move(owned).error());
  }
  return {};
}

std::optional<std::string> checkpoint_path(const Session& session) {
  return run_store::head_file_path(session.store(), session.run_id());
}

void start_turn(Session& session) {
  session.budgets().start_turn(session.tool_calls().invocations().size());
  session.conversation().start_turn();
}

}  // namespace sorv::harness
