#include "harness/session.hpp"

#include "harness/admission.hpp"
#include "harness/event_admission.hpp"
#include "ipld/cbor.hpp"

#include <limits>
#include <utility>

namespace sorv::harness {

namespace {

using frame::EventKindTag;
using frame::Origin;

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

}  // namespace

void Elapsed::add(Elapsed other) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t carry = 0;
  std::uint32_t nanos_sum = nanos + other.nanos;
  if (nanos_sum >= kNanosPerSecond) {
    nanos_sum -= kNanosPerSecond;
    carry = 1;
  }
  if (seconds > kMax - other.seconds || seconds + other.seconds > kMax - carry) {
    seconds = kMax;
    nanos = kNanosPerSecond - 1;
    return;
  }
  seconds += other.seconds + carry;
  nanos = nanos_sum;
}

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

Session::Session(RunStore store_, RunWriterLock lock, SessionConfig config_, const Cid& run_id_, const Cid& root_)
    : store(std::move(store_)),
      writer_lock(std::move(lock)),
      config(std::move(config_)),
      run_id(run_id_),
      head(run_id_),
      root(root_) {}

Session init_session_state(RunStore store, RunWriterLock lock, SessionConfig config, const Cid& run_id,
                           const Cid& root) {
  return Session(std::move(store), std::move(lock), std::move(config), run_id, root);
}

std::expected<Session, HarnessError> create_session(RunStore store, const SessionConfig& config) {
  if (auto valid = validate_config(config); !valid) return std::unexpected(std::move(valid.error()));

  std::array<std::uint8_t, kNonceBytes> nonce{};
  if (auto drawn = store.env().random_bytes(nonce); !drawn) {
    return std::unexpected(HarnessError::storage(drawn.error().display()));
  }
  const std::string block = configuration_block(config, nonce);
  auto block_cid = store.put_source(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()));
  if (!block_cid) return std::unexpected(std::move(block_cid.error()));

  auto root = frame::put_root_event(store, frame::RootEvent{frame::RootKind::HarnessEvent, *block_cid, 0});
  if (!root) return std::unexpected(wrap_store_error(root.error()));

  journal::JournalNode genesis{journal::records::Run{.schema = kRunSchema, .config = config, .root = *root}, {}};
  auto run_id = journal::put_journal_node(store, genesis);
  if (!run_id) return std::unexpected(wrap_store_error(run_id.error()));

  auto lock = acquire_writer_lock(store, *run_id, std::nullopt);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // On failure the lock is released as it goes out of scope.
  if (auto advanced = advance_head(store, *lock, std::nullopt, *run_id); !advanced) {
    return std::unexpected(std::move(advanced.error()));
  }
  return init_session_state(std::move(store), std::move(*lock), config, *run_id, *root);
}

std::expected<Session, HarnessError> create_in_memory_session(const SessionConfig& config, platform::Env& env) {
  auto store = RunStore::in_memory(config.max_record_bytes, env);
  if (!store) return std::unexpected(std::move(store.error()));
  return create_session(std::move(*store), config);
}

std::expected<Cid, HarnessError> append_journal_record(Session& session, journal::JournalRecord record) {
  if (session.aborted) return std::unexpected(session_aborted());
  auto append = [&]() -> std::expected<Cid, HarnessError> {
    if (auto owned = ensure_session_writer(session); !owned) return std::unexpected(std::move(owned.error()));
    if (session.journal_length >= session.config.max_history_nodes) {
      return std::unexpected(HarnessError::budget("session journal"));
    }
    journal::JournalNode node = frame::node_with_parent(std::move(record), session.head);
    auto cid = journal::put_journal_node(session.store, node);
    if (!cid) return std::unexpected(wrap_store_error(cid.error()));
    if (auto admitted = admit_journal_record(session, node, *cid); !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    if (auto advanced = advance_head(session.store, session.writer_lock, session.head, *cid); !advanced) {
      return std::unexpected(std::move(advanced.error()));
    }
    return *cid;
  };
  auto appended = append();
  if (!appended) {
    // The indexes may already reflect a record whose head never moved; a
    // restore from the head on disk is the only consistent way on.
    session.aborted = true;
    return appended;
  }
  session.head = *appended;
  ++session.journal_length;
  return appended;
}

std::expected<Cid, HarnessError> admit_event(Session& session, Origin origin, const frame::EventKind& kind,
                                             std::span<const std::uint8_t> payload, const frame::CidSet& parents,
                                             const frame::CidSet& sources, std::uint32_t depth) {
  auto payload_cid = session.store.put_source(payload);
  if (!payload_cid) return std::unexpected(std::move(payload_cid.error()));

  Cid root;
  switch (kind.tag) {
    case EventKindTag::Observation:
    case EventKindTag::Intervention:
    case EventKindTag::Verdict:
      if (origin == Origin::Operator && kind.tag == EventKindTag::Observation) {
        auto prompt_root = frame::put_root_event(
            session.store, frame::RootEvent{frame::RootKind::OperatorPrompt, *payload_cid, session.journal_length});
        if (!prompt_root) return std::unexpected(wrap_store_error(prompt_root.error()));
        root = *prompt_root;
      } else {
        root = session.root;
      }
      break;
    case EventKindTag::Retrieval:
    case EventKindTag::Elision: {
      auto source = sources.empty() ? session.events.end() : session.events.find(*sources.begin());
      if (source == session.events.end()) return std::unexpected(HarnessError::integrity("derived source is absent"));
      root = source->second.payload.root;
      break;
    }
  }

  frame::EventNode node{
      frame::EventBody{root, origin, kind, *payload_cid, session.journal_length, sources, depth},
      parents,
  };
  if (auto admitted = check_frame_event_rules(node, session.events); !admitted) {
    return std::unexpected(std::move(admitted.error()));
  }
  auto bytes = frame::encode_event_node(node);
  if (!bytes) return std::unexpected(HarnessError::from_frame(bytes.error()));
  auto cid = frame::store_and_address(session.store, *bytes);
  if (!cid) return std::unexpected(wrap_store_error(cid.error()));
  return *cid;
}

std::expected<void, HarnessError> ensure_batch_complete(const Session& session) {
  if (session.aborted) return std::unexpected(session_aborted());
  for (const auto& [invocation, call] : session.tool_calls) {
    if (!call.delivery) {
      return std::unexpected(HarnessError::integrity(
          "tool batch is incomplete; record delivery or interrupt_tool_batch before continuation"));
    }
  }
  return {};
}

std::expected<void, HarnessError> ensure_session_writer(const Session& session) {
  return ensure_writer(session.store, session.writer_lock, session.head);
}

std::optional<std::string> checkpoint_path(const Session& session) {
  return head_file_path(session.store, session.run_id);
}

void start_turn(Session& session) {
  session.navigation_elapsed = {};
  session.turn_navigation_calls = 0;
  session.turn_fetched_bytes = 0;
  session.turn_dereferences = 0;
  session.turn_selections.clear();
  session.turn_invocation_mark = session.tool_invocations.size();
  session.transcript = session.recorded_transcript;
}

std::expected<std::vector<json::Value>, HarnessError> restored_messages(Session& session) {
  if (session.aborted) return std::unexpected(session_aborted());
  std::vector<json::Value> messages;
  messages.reserve(session.recorded_transcript.size());
  for (const Cid& entry : session.recorded_transcript) {
    auto found = session.events.find(entry);
    if (found == session.events.end()) {
      return std::unexpected(HarnessError::integrity("restored message is not admitted"));
    }
    auto material = session.store.load_source(found->second.payload.payload);
    if (!material) return std::unexpected(std::move(material.error()));
    auto message = parse_material(*material);
    if (!message) return std::unexpected(std::move(message.error()));
    messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace sorv::harness
