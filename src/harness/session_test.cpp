/*
 * Checks how a harness session is configured, created, appended to and aborted, with small tests
 * against a real store directory or an in-memory session. The configuration tests compare exact
 * text, both for the written form and for error messages. The store tests route file operations,
 * random bytes and the clock through a fault-injecting environment, so they can count operations
 * or make one fail, and then compare the session's in-memory head with the head file on disk. A
 * recurring rule is that an append which fails partway leaves the old head in place and aborts the
 * session, after which further calls return the abort error.
 */
#include "harness/session.hpp"

#include "harness/session_test_support.hpp"
#include "harness/transcript.hpp"
#include "journal/journal_read.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

#include <fcntl.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

using platform::FaultEnv;
using platform::in_child;
using platform::list_dir;
using platform::mode_of;
using platform::Op;
using platform::read_file;
using platform::TempDir;
using platform::write_file;
using testing::bytes_of;
using testing::config_from;
using testing::head_conflict;
using testing::record_intervention;
using testing::record_prompt;
using testing::record_transcript;

const HarnessError kAborted = session_aborted();

// Fails the test unless every descriptor opened through it is close-on-exec.
class CloexecCheckingEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // The check uses EXPECT, so a leaking descriptor marks the test failed while the open still
  // succeeds and the code under test runs on. A failed open is handed back unchanged, since it has
  // no descriptor to inspect.
  std::expected<platform::File, platform::SysError> open(const std::string& path, int flags, mode_t mode) override {
    auto file = target().open(path, flags, mode);
    if (file) {
      EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC) << path;
    }
    return file;
  }
};

class SessionTest : public ::testing::Test {
 protected:
  std::string store_dir() const { return dir / "store"; }

  // The store opens first, with the record limit taken from the same configuration, and a failure
  // there returns early through SORV_TRY. A configuration that validation refuses has therefore
  // already opened the store directory, which CreationFailures relies on when it lists that
  // directory.
  std::expected<Session, HarnessError> create(const SessionConfig& config = {}) {
    return create_session(SORV_TRY(run_store::open_run_store(store_dir(), config.max_record_bytes, env)), config);
  }

  TempDir dir;
  // Sessions are locals of the test bodies, so they are destroyed before this environment and the
  // temporary directory, which belong to the fixture.
  FaultEnv env{platform::default_env()};
};

TEST(SessionConfigTest, DefaultTextForm) {
  // The comparison is exact: field order, the lack of spaces and each default are all fixed here,
  // so adding a field or changing a default must change this text too.
  EXPECT_EQ(journal::session_config_to_json(journal::default_session_config()),
            R"({"authority":"local-session","authority_context":null,"max_catalog_entries":64,)"
            R"("max_fetched_bytes":4194304,"max_dereferences":32,"max_navigation_calls":8,"max_retries":2,)"
            R"("max_elapsed_ms":30000,"max_history_nodes":100000,"max_record_bytes":67108864,)"
            R"("max_slice_bytes":16384,"auxiliary":null,"hermetic":false,"admitted_inputs":[]})");
  // An empty object and an empty array both read as the full set of defaults, so a missing field
  // is not an error.
  EXPECT_EQ(config_from("{}"), journal::default_session_config());
  EXPECT_EQ(config_from("[]"), journal::default_session_config());
  EXPECT_TRUE(validate_config(journal::default_session_config()));
}

TEST(SessionConfigTest, ReadingErrors) {
  const std::string kFields =
      "`authority`, `authority_context`, `max_catalog_entries`, `max_fetched_bytes`, `max_dereferences`, "
      "`max_navigation_calls`, `max_retries`, `max_elapsed_ms`, `max_history_nodes`, `max_record_bytes`, "
      "`max_slice_bytes`, `auxiliary`, `hermetic`, `admitted_inputs`";
  // Columns count from 1 and point at the last character of the offending token. In the first case
  // the second key `"authority"` fills columns 20 to 30, so the error says 30; in the third, `1.5`
  // fills columns 20 to 22, so it says 22. Empty input has no character to point at and gives
  // column 0.
  const struct {
    std::string json;
    std::string error;
  } kCases[] = {
      {R"({"authority": "x", "authority": "y"})", "duplicate field `authority` at line 1 column 30"},
      {R"({"max_bytes": 3})", "unknown field `max_bytes`, expected one of " + kFields + " at line 1 column 12"},
      {R"({"max_elapsed_ms": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"max_elapsed_ms": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected struct SessionConfig at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : kCases) {
    auto config = journal::parse_session_config(c.json);
    // This must be an ASSERT: calling error() on a result that holds a value is undefined, so the
    // test has to stop here if parsing unexpectedly succeeds.
    ASSERT_FALSE(config) << c.json;
    EXPECT_EQ(config.error().display(), c.error) << c.json;
  }
}

TEST(SessionConfigTest, ValidationErrors) {
  const std::string kEmpty = "frame access denied: authority and all hard budgets must be nonempty";
  // The dag-cbor Cid of the canonical bytes of {"a": 1}.
  const Cid context = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("\xa1\x61\x61\x01", 4));
  // Zero is refused for the slice and history limits but is valid for max_retries, where it means
  // no retry at all. A context is accepted only when the authority is the text of that context's
  // Cid, and a null context counts as none, so the default authority passes.
  const struct {
    std::string json;
    std::string error;  // empty: valid
  } kCases[] = {
      {R"({"max_retries": 0})", ""},
      {R"({"max_slice_bytes": 0})", kEmpty},
      {R"({"max_history_nodes": 0})", kEmpty},
      {R"({"authority": ""})", kEmpty},
      {R"({"hermetic": true})", "frame access denied: hermetic sessions require an explicit admitted-input contract"},
      {R"({"hermetic": true, "admitted_inputs": ["a"]})", ""},
      {R"({"authority_context": {"a": 1}})",
       "frame access denied: authority context differs from its content identity"},
      {R"({"authority_context": {"a": 1}, "authority": ")" + context.to_string() + R"("})", ""},
      {R"({"authority_context": null})", ""},
      // The first failing check decides.
      {R"({"authority_context": 1, "authority": "", "hermetic": true})",
       "frame access denied: authority context differs from its content identity"},
  };
  for (const auto& c : kCases) {
    auto valid = validate_config(config_from(c.json));
    // Success maps to the empty string, so one comparison covers both valid and refused
    // configurations.
    EXPECT_EQ(valid ? std::string() : valid.error().display(), c.error) << c.json;
  }
}

TEST_F(SessionTest, CreationWritesTheRunAndItsHead) {
  // Declared before the store and session so that it outlives both, as they open their files
  // through it.
  CloexecCheckingEnv checked{platform::default_env()};
  auto store = run_store::open_run_store(store_dir(), 1 << 20, checked);
  ASSERT_TRUE(store);
  // The limit equals the one the store was opened with, 1 << 20 = 1048576, keeping store and
  // configuration in step as the fixture's create() does.
  auto session = create_session(std::move(*store), config_from(R"({"max_record_bytes": 1048576})"));
  ASSERT_TRUE(session) << session.error().display();
  // The genesis node counts as the first journal entry, and until something is appended the head
  // is that node, so head and run id are the same Cid.
  EXPECT_EQ(session->journal_length(), 1u);
  EXPECT_EQ(session->head(), session->run_id());
  EXPECT_FALSE(session->aborted());
  const std::string head_file = store_dir() + "/heads/" + session->run_id().to_string();
  EXPECT_EQ(checkpoint_path(*session), head_file);
  EXPECT_EQ(read_file(head_file), session->run_id().to_string() + "\n");
  // Asked of the lock's descriptor directly, because the checking environment sees only files that
  // pass through its open().
  EXPECT_TRUE(::fcntl(session->writer_lock().fd(), F_GETFD) & FD_CLOEXEC);

  // The genesis node names the root, whose content commits the configuration.
  auto genesis = journal::fetch_journal_node(session->store(), session->run_id()).value();
  EXPECT_TRUE(genesis.parents.empty());
  const auto& run = std::get<journal::records::Run>(genesis.payload);
  EXPECT_EQ(run.schema, 2u);
  EXPECT_EQ(run.root, session->root());
  EXPECT_EQ(run.config, session->config());
  auto root = frame::read_root_event(session->store(), run.root).value();
  EXPECT_EQ(root.kind, frame::RootKind::HarnessEvent);
  EXPECT_EQ(root.seq, 0u);
  auto block = session->store().load_source(root.content).value();
  const std::string text(block.begin(), block.end());
  // Keys are sorted in this content, so `admitted_inputs` comes first, whereas
  // session_config_to_json starts with `authority`. Code that compares the two texts byte for byte
  // would find them different.
  EXPECT_TRUE(text.starts_with(R"({"configuration":{"admitted_inputs":[],"authority":"local-session",)")) << text;
  EXPECT_NE(text.find(R"(,"invocation_nonce":[)"), std::string::npos);

  // Private files and directories throughout.
  EXPECT_EQ(mode_of(store_dir()) & 0777, 0700u);
  for (const std::string& sub : {std::string("heads"), std::string("locks")}) {
    EXPECT_EQ(mode_of(store_dir() + "/" + sub) & 0777, 0700u);
    for (const auto& name : list_dir(store_dir() + "/" + sub))
      EXPECT_EQ(mode_of(store_dir() + "/" + sub + "/" + name) & 0777, 0600u) << name;
  }
  for (const auto& name : list_dir(store_dir())) {
    // These two are directories, already checked for 0700 above. Any other entry must be a 0600
    // file, so a new subdirectory of the store would need its own exception here.
    if (name == "heads" || name == "locks") continue;
    EXPECT_EQ(mode_of(store_dir() + "/" + name) & 0777, 0600u) << name;
  }
}

// Both sessions use the same default configuration, so the nonce in the root content is what keeps
// their run ids apart. An in-memory session has no head file, hence no checkpoint path, and its
// writer check still passes.
TEST_F(SessionTest, EveryRunGetsItsOwnNonce) {
  auto a = create_in_memory_session({});
  auto b = create_in_memory_session({});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->run_id(), b->run_id());
  EXPECT_EQ(checkpoint_path(*a), std::nullopt);
  EXPECT_TRUE(ensure_session_writer(*a));
}

TEST_F(SessionTest, ClockIsTheStoresEnv) {
  env.advance_clock(std::chrono::hours(1));
  const auto before = env.now();
  auto session = create();
  ASSERT_TRUE(session);
  EXPECT_GE(session->budgets().started(), before);
  EXPECT_LE(session->budgets().started(), env.now());
  // The store's clock runs about 60 minutes ahead of the real one, so a start time more than 30
  // minutes ahead can't have come from the real clock. The wide margin keeps the test independent
  // of how long it takes to run.
  EXPECT_GT(session->budgets().started(), std::chrono::steady_clock::now() + std::chrono::minutes(30));
}

TEST_F(SessionTest, CreationFailures) {
  // The in-memory store refuses a zero record limit with its own budget error, not with the access
  // error that validate_config gives for an empty budget.
  EXPECT_EQ(create_in_memory_session(config_from(R"({"max_record_bytes": 0})")).error(),
            HarnessError::budget("record bytes limit must be positive"));
  // Validation comes before anything is drawn or stored.
  const int draws = env.count(Op::RandomBytes);
  EXPECT_EQ(create(config_from(R"({"authority": ""})")).error(),
            HarnessError::access("authority and all hard budgets must be nonempty"));
  EXPECT_EQ(env.count(Op::RandomBytes), draws);
  EXPECT_TRUE(list_dir(store_dir()).empty());

  // With the random draw failing there is no nonce, and creation has to stop before it leaves any
  // entry in the store directory.
  env.fail_nth(Op::RandomBytes, 1);
  auto no_nonce = create();
  ASSERT_FALSE(no_nonce);
  EXPECT_EQ(no_nonce.error().kind, HarnessErrorKind::Storage);
  EXPECT_TRUE(list_dir(store_dir()).empty());
}

TEST_F(SessionTest, AppendMovesTheHeadDurablyAndFoldsTheRecord) {
  auto session = create();
  ASSERT_TRUE(session);
  auto prompt = record_prompt(*session, "hello");
  ASSERT_TRUE(prompt) << prompt.error().display();
  // The genesis node and the prompt's observation record make two. The material, root and event
  // blocks are stored as well, but they are not journal entries.
  EXPECT_EQ(session->journal_length(), 2u);
  EXPECT_EQ(read_file(*checkpoint_path(*session)), session->head().to_string() + "\n");
  EXPECT_EQ(session->context_revision(), session->head());
  EXPECT_TRUE(session->events().contains(*prompt));

  // The prompt got a root of its own at its position; it is the active root.
  const auto& body = session->events().at(*prompt).payload;
  auto root = frame::read_root_event(session->store(), body.root).value();
  EXPECT_EQ(root.kind, frame::RootKind::OperatorPrompt);
  // Sequence 0 belongs to the root made at creation, so the first appended prompt gets 1 and the
  // note after it gets 2.
  EXPECT_EQ(root.seq, 1u);
  EXPECT_EQ(root.content, body.payload);
  EXPECT_EQ(session->root(), body.root);

  // A harness event takes the session's root.
  auto note = record_intervention(*session, "note", *prompt);
  ASSERT_TRUE(note) << note.error().display();
  EXPECT_EQ(session->events().at(*note).payload.root, body.root);
  EXPECT_EQ(session->events().at(*note).payload.seq, 2u);

  // The events must be recorded before a transcript names them; a transcript naming an unknown
  // event is refused and aborts the session.
  ASSERT_TRUE(record_transcript(*session, {*prompt, *note}));
  EXPECT_EQ(session->transcript(), (std::vector<Cid>{*prompt, *note}));
  EXPECT_EQ(session->recorded_transcript(), session->transcript());
  auto messages = restored_messages(*session).value();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(json::write(messages[1]), R"({"content":"note","role":"system"})");
}

// The file operations of one durable append, by kind. Every sync here is one
// the crash-safety argument needs: each new block's file before its name is
// published, the store directory once before the head names the blocks, the
// head's temporary file before its rename, and "heads" after it. The head
// file is read once (the writer check before the first write), and what the
// append itself just wrote is not read back.
TEST_F(SessionTest, FileOperationsOfOneAppend) {
  const std::pair<Op, const char*> kOps[] = {
      {Op::CreateDirs, "create_dirs"},
      {Op::CanonicalPath, "canonical_path"},
      {Op::Stat, "stat"},
      {Op::Fstat, "fstat"},
      {Op::Open, "open"},
      {Op::Read, "read"},
      {Op::Write, "write"},
      {Op::Sync, "sync"},
      {Op::SyncDir, "sync_dir"},
      {Op::Publish, "publish"},
      {Op::Rename, "rename"},
      {Op::Remove, "remove"},
      {Op::Lock, "lock"},
      {Op::Unlock, "unlock"},
      {Op::RandomBytes, "random_bytes"},
      {Op::ListDir, "list_dir"},
      {Op::Lstat, "lstat"},
      {Op::Link, "link"},
      {Op::Chmod, "chmod"},
      {Op::ProbeProcess, "probe_process"},
      {Op::CurrentDir, "current_dir"},
      {Op::Duplicate, "duplicate"},
      {Op::Close, "close"},
      {Op::Seek, "seek"},
  };
  // A new operation kind without a row in the table stops the build, so it can't go uncounted.
  static_assert(std::size(kOps) == platform::kOpCount);
  auto counts = [&] {
    std::map<std::string, int> out;
    for (const auto& [op, name] : kOps) out[name] = env.count(op);
    return out;
  };
  // New blocks each cost a look for the name, a locked temporary file
  // (random name, open, lock, fstat), a write, a sync and a publish; the head
  // a read of its file, then a temporary file of its own, renamed over it.
  auto ops = [](int blocks) {
    // For three blocks this gives 5 opens (three block files, the head file read and the head's
    // temporary file) and 4 file syncs, which with 2 directory syncs make 6. Operations missing
    // from the map must not happen at all.
    return std::map<std::string, int>{
        {"stat", blocks},      {"random_bytes", blocks + 1},
        {"open", blocks + 2},  {"lock", blocks + 1},
        {"fstat", blocks + 2}, {"read", 1},
        {"write", blocks + 1}, {"sync", blocks + 1},
        {"publish", blocks},   {"rename", 1},
        {"sync_dir", 2},
    };
  };
  auto session = create();
  ASSERT_TRUE(session) << session.error();
  // Recorded before any counting starts, so that its cost stays out of the cases and the note has
  // an existing event as its parent.
  const Cid first = record_prompt(*session, "first").value();

  struct Case {
    const char* what;
    std::function<bool(Session&)> append;
    int blocks;  // new blocks and sources the append writes
    // Total of file and directory syncs, written by hand as a second check on the formula: blocks
    // + 1 + 2, so one block gives 4.
    int syncs;
  };
  const Case cases[] = {
      {"note on a prompt: material, event, node", [&](Session& s) { return !!record_intervention(s, "n", first); }, 3,
       6},
      {"operator prompt: material, root, event, node", [](Session& s) { return !!record_prompt(s, "p"); }, 4, 7},
      {"transcript naming no event: node", [](Session& s) { return !!record_transcript(s, {}); }, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = counts();
    ASSERT_TRUE(c.append(*session));
    std::map<std::string, int> spent;
    for (const auto& [name, n] : counts()) {
      // Only kinds whose count changed are kept, which lets the map comparison also catch an
      // operation nobody expected.
      if (n != before.at(name)) spent[name] = n - before.at(name);
    }
    EXPECT_EQ(spent, ops(c.blocks));
    // Indexing a map inserts a zero for a missing key, so this has to follow the whole-map
    // comparison.
    EXPECT_EQ(spent["sync"] + spent["sync_dir"], c.syncs);
  }
}

TEST_F(SessionTest, HistoryBoundAbortsTheSession) {
  // The genesis node already uses up the single permitted node, so the very first append goes over
  // the limit.
  auto session = create_in_memory_session(config_from(R"({"max_history_nodes": 1})"));
  ASSERT_TRUE(session);
  EXPECT_EQ(record_transcript(*session, {}).error(), HarnessError::budget("session journal"));
  EXPECT_TRUE(session->aborted());
  // The same call now gives the abort error instead of the budget error: the aborted state is
  // reported ahead of the cause that led to it.
  EXPECT_EQ(record_transcript(*session, {}).error(), kAborted);
  EXPECT_EQ(ensure_batch_complete(*session).error(), kAborted);
  EXPECT_EQ(restored_messages(*session).error(), kAborted);
}

TEST_F(SessionTest, RefusedRecordLeavesItsNodeUnnamedAndAborts) {
  auto session = create();
  ASSERT_TRUE(session);
  const Cid head = session->head();
  const Cid absent = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("absent"));
  // Rebuilds the node the append is about to write, with the same record and parent, so that its
  // Cid is known and the store can be searched for it below.
  journal::JournalNode refused =
      frame::node_with_parent(journal::JournalRecord(journal::records::Transcript{{absent}}), head);
  EXPECT_EQ(record_transcript(*session, {absent}).error(), transcript_event_absent());
  EXPECT_TRUE(session->aborted());
  EXPECT_EQ(session->head(), head);
  EXPECT_EQ(session->journal_length(), 1u);
  EXPECT_EQ(read_file(*checkpoint_path(*session)), head.to_string() + "\n");
  // The node was stored before admission refused the record. It stays behind as a block that no
  // head names, so a reader starting from the head file never reaches it.
  EXPECT_TRUE(journal::fetch_journal_node(session->store(), journal::journal_node_cid(refused).value()));
  // Aborted for good, whatever comes next.
  EXPECT_EQ(record_transcript(*session, {}).error(), kAborted);
}

TEST_F(SessionTest, FailedHeadReplacementAborts) {
  auto session = create();
  ASSERT_TRUE(session);
  const Cid head = session->head();
  // The rename is what puts the new head in place, so failing it leaves the old head file intact,
  // and the session's own head must not move either.
  env.fail_nth(Op::Rename, 1);
  auto failed = record_transcript(*session, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HarnessErrorKind::Storage);
  EXPECT_TRUE(session->aborted());
  EXPECT_EQ(session->head(), head);
  EXPECT_EQ(read_file(*checkpoint_path(*session)), head.to_string() + "\n");
  // The admitted record already moved the context; the head did not. Only a
  // restore from the head on disk goes on.
  EXPECT_EQ(record_transcript(*session, {}).error(), kAborted);
}

TEST_F(SessionTest, HeadMovedByHandIsAConflictAndAborts) {
  auto session = create();
  ASSERT_TRUE(session);
  const Cid other = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("other"));
  // A well-formed Cid followed by a newline, so the refusal comes from the head differing and not
  // from text that can't be read. The conflict message names the run, the session's head and the
  // one found.
  write_file(*checkpoint_path(*session), other.to_string() + "\n");
  auto refused = record_transcript(*session, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HarnessError::conflict(head_conflict(session->run_id(), session->head(), other)));
  EXPECT_TRUE(session->aborted());
}

TEST_F(SessionTest, WriterCheckThatFindsTheRunLostAborts) {
  auto session = create();
  ASSERT_TRUE(session);
  EXPECT_TRUE(ensure_session_writer(*session));
  EXPECT_FALSE(session->aborted());
  const Cid other = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("other"));
  write_file(*checkpoint_path(*session), other.to_string() + "\n");
  EXPECT_EQ(ensure_session_writer(*session).error(),
            HarnessError::conflict(head_conflict(session->run_id(), session->head(), other)));
  EXPECT_TRUE(session->aborted());
  // The head file put back does not bring the session back.
  write_file(*checkpoint_path(*session), session->head().to_string() + "\n");
  // Once aborted, the session no longer compares the head file; even a matching one gives the
  // abort error.
  EXPECT_EQ(ensure_session_writer(*session).error(), kAborted);
  EXPECT_EQ(record_transcript(*session, {}).error(), kAborted);
}

TEST_F(SessionTest, ForkedChildCannotAppend) {
  auto session = create();
  ASSERT_TRUE(session);
  // Failed expectations in a child process would not reach the parent's test result, so the
  // outcome travels as an exit code: 1 for a wrong result, 2 for a session left unaborted, 0 for
  // success. Testing `refused` first keeps error() from being called on a success.
  EXPECT_EQ(in_child([&]() -> int {
              auto refused = record_transcript(*session, {});
              if (refused ||
                  refused.error() != HarnessError::conflict("session belongs to another process or store; open a fresh "
                                                            "session"))
                return 1;
              return session->aborted() ? 0 : 2;
            }),
            0);
  // The parent is untouched and still the writer.
  EXPECT_FALSE(session->aborted());
  // The child aborted only its own copy of the session and left the head file alone, so the
  // parent's next append still passes the writer check.
  EXPECT_TRUE(record_transcript(*session, {}));
}

TEST_F(SessionTest, AdmitEventRules) {
  auto session = create_in_memory_session({});
  ASSERT_TRUE(session);
  // A retrieval or elision names the root of its first source.
  EXPECT_EQ(admit_event(*session, frame::Origin::Tool, frame::EventKind::retrieval(), bytes_of("x"), {}, {}, 0).error(),
            HarnessError::integrity("derived source is absent"));
  // The frame event rules run before the node is stored.
  auto deep = admit_event(*session, frame::Origin::Tool, frame::EventKind::observation(), bytes_of("x"), {}, {}, 1);
  // The last argument declares the depth. With no parents or sources the derivation implies depth
  // 0, so a declared 1 is a mismatch.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), HarnessError::integrity("event declares depth 1, but its derivation implies 0"));
  auto generated =
      admit_event(*session, frame::Origin::Model, frame::EventKind::intervention(), bytes_of("x"), {}, {}, 1);
  EXPECT_EQ(generated.error(),
            HarnessError::integrity("invalid event: generated interventions and verdicts must have harness origin"));
  // Nothing changes in the session either way.
  EXPECT_TRUE(session->events().empty());
  // admit_event adds no journal entry; appending the record that names the event is a separate
  // step, as record_prompt does.
  EXPECT_EQ(session->journal_length(), 1u);
}

TEST_F(SessionTest, BatchCompleteness) {
  auto session = create_in_memory_session({});
  ASSERT_TRUE(session);
  EXPECT_TRUE(ensure_batch_complete(*session));
  journal::ToolCallView open;
  // Any Cid will do as the call's identity, so the run id is reused; deliver() below must be given
  // the same one to close the call.
  open.id = session->run_id();
  session->tool_calls().queue(open);
  EXPECT_EQ(ensure_batch_complete(*session).error(),
            HarnessError::integrity("tool batch is incomplete; record delivery or interrupt_tool_batch before "
                                    "continuation"));
  session->tool_calls().deliver(session->run_id(), session->run_id());
  EXPECT_TRUE(ensure_batch_complete(*session));
}

TEST_F(SessionTest, StartTurnResetsTheBudgets) {
  auto session = create_in_memory_session({});
  ASSERT_TRUE(session);
  auto prompt = record_prompt(*session, "p");
  ASSERT_TRUE(prompt);
  // The turn and budgets are filled with nonzero values first, so the empty results after
  // start_turn show a real reset and not just the state of a new session.
  session->conversation().extend_turn(*prompt);
  session->budgets().count_dereferences(3);
  session->budgets().add_elapsed({5, 7});
  session->budgets().select({*prompt});
  start_turn(*session);
  EXPECT_TRUE(session->transcript().empty());
  EXPECT_EQ(session->budgets().dereferences(), 0u);
  EXPECT_EQ(session->budgets().navigation_elapsed(), Elapsed{});
  EXPECT_TRUE(session->budgets().selections().empty());
  EXPECT_EQ(session->budgets().invocation_mark(), 0u);
}

TEST(ElapsedTest, AddsAndSaturates) {
  Elapsed e{1, 600'000'000};
  e.add({2, 500'000'000});
  // The nanoseconds add up to 1,100,000,000, so one second carries over: 1.6 s + 2.5 s = 4.1 s.
  EXPECT_EQ(e, (Elapsed{4, 100'000'000}));
  e.add({UINT64_MAX, 0});
  // Adding to 4 seconds would wrap around to 3. Instead both parts stop at their maximum, so an
  // overflowing total still compares as the largest time and can't slip under a limit.
  EXPECT_EQ(e, (Elapsed{UINT64_MAX, 999'999'999}));
}

}  // namespace
}  // namespace sorv::harness
