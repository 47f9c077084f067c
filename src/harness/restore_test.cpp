/*
 * Records runs into a temporary store directory, drops the recording session, then restores from a
 * head Cid and compares the outcome with what was recorded or with an exact error. A session holds
 * the run's writer lock while it lives, so a test has to let it go before a restore can succeed.
 * Refusal tests damage files on disk or file forged nodes by hand, with the intact bytes saved
 * first so that the store can be mended between cases. Journals longer than 256 entries are built
 * where the chain reader, the read-ahead and the sweep beside the admission are to run; shorter
 * ones stay on the serial path.
 */
#include "harness/restore.hpp"

#include "frame/strict_read.hpp"
#include "harness/session_test_support.hpp"
#include "harness/transcript.hpp"
#include "journal/journal_read.hpp"
#include "journal/journal_record.hpp"
#include "platform/fault_env.hpp"
#include "platform/temp_dir.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <span>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace sorv::harness {
namespace {

namespace rec = journal::records;
using platform::in_child;
using platform::NoSyncEnv;
using platform::read_file;
using platform::TempDir;
using platform::write_file;
using run_store::testing::failed_step;
using testing::config_from;
using testing::head_conflict;
using testing::record_intervention;
using testing::record_prompt;
using testing::record_transcript;
using testing::state_digest;
using testing::writer_conflict;

// It has to equal the authority in the recorded configurations, because restore compares the two
// and refuses a mismatch before it takes the lock.
constexpr std::string_view kAuthority = "local-session";

// GoogleTest makes a new fixture object for each test, so tests share no store and each is free to
// damage its own.
class RestoreTest : public ::testing::Test {
 protected:
  std::string store_dir() const { return dir / "store"; }

  // The returned session still holds the writer lock. A caller that wants to restore must end its
  // scope or drop it, or the restore meets a writer conflict.
  Session create(const SessionConfig& config = {}) {
    auto store = run_store::open_run_store(store_dir(), config.max_record_bytes);
    EXPECT_TRUE(store);
    auto session = create_session(std::move(*store), config);
    EXPECT_TRUE(session) << session.error();
    return std::move(*session);
  }

  // A run with two turns of prompts, a harness note and transcripts.
  Session recorded_run() {
    // Five records follow the genesis: prompt, note, transcript, prompt, transcript. Tests that
    // check the journal length count on these six nodes.
    Session s = create();
    auto first = record_prompt(s, "first");
    auto note = record_intervention(s, "note", *first);
    EXPECT_TRUE(record_transcript(s, {*first, *note}));
    auto second = record_prompt(s, "second");
    EXPECT_TRUE(record_transcript(s, {*first, *note, *second}));
    return s;
  }

  // Blocks carry the ".cbor" suffix; sources such as payloads and configuration blocks are filed
  // under the bare Cid text and need their path built separately.
  std::string block_file(const Cid& cid) const { return store_dir() + "/" + cid.to_string() + ".cbor"; }
  std::string head_file(const Cid& run) const { return store_dir() + "/heads/" + run.to_string(); }

  // A way to damage the store and the refusal restore must give for it.
  struct Damage {
    const char* name;
    std::function<void()> damage;
    // Built along with the case table, before any damage is done, so it can depend only on values
    // known by then.
    HarnessError error;
  };

  // Each damage, made after `mend`, is refused with its error by restore from
  // `head`: over the system Env, which reads ahead on threads, and over a
  // counting double, which reads on one thread, so threads change no outcome.
  void expect_refused(std::span<const Damage> cases, const std::function<void()>& mend, const Cid& head) {
    // An ASSERT that fails in here leaves only this helper, and the calling test goes on. The
    // damage of the last case also stays on disk, so a caller that restores afterwards has to mend
    // the store itself.
    for (bool threads : {true, false}) {
      platform::FaultEnv counting{platform::default_env()};
      platform::Env& env = threads ? platform::default_env() : static_cast<platform::Env&>(counting);
      // Guards the premise of the two passes: if both environments gave the same answer here, one
      // of the two reading paths would go untested without notice.
      ASSERT_EQ(env.concurrent_reads(), threads);
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (threads ? ", reader threads" : ", one thread"));
        // Mending comes first because the previous case, or the previous pass over the cases, left
        // its damage behind.
        mend();
        c.damage();
        auto refused = restore(store_dir(), head, kAuthority, std::nullopt, env);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
      }
    }
  }

  // Files a node by hand, outside any session.
  Cid put_node(journal::JournalNode node) {
    // The store is opened and closed again for each node. Since no session is involved, the run's
    // head file keeps naming the old head, and a test that restores past the lock must write that
    // file too.
    auto store = run_store::open_run_store(store_dir(), 1 << 20).value();
    return journal::put_journal_node(store, node).value();
  }

  TempDir dir;
};

// The head of a fresh run is its genesis, so the walk ends at the first node with no entries and
// nothing is admitted again before the resume record.
TEST_F(RestoreTest, FreshRunResumesWithOneRecord) {
  Cid run, head;
  {
    // The inner scope ends the session and releases its lock; only the two Cids outlive it.
    Session s = create();
    run = s.run_id();
    head = s.head();
  }
  auto restored = restore(store_dir(), head, kAuthority);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->run_id(), run);
  // The genesis and the resume record.
  EXPECT_EQ(restored->journal_length(), 2u);
  EXPECT_EQ(read_file(head_file(run)), restored->head().to_string() + "\n");
  auto resume = journal::fetch_journal_node(restored->store(), restored->head()).value();
  // The old head appears twice in the new node: in the record as the point resumed from, and as
  // the only parent, which keeps the journal a chain.
  EXPECT_EQ(resume.payload, journal::JournalRecord(rec::Resume{head, std::string(kAuthority)}));
  EXPECT_EQ(resume.parents, frame::CidSet{head});
}

// Compares digests taken before and after a restore. They can match only if the digest leaves out
// the head and the journal length, since the restore itself appends a record.
TEST_F(RestoreTest, ReplayRebuildsTheSameState) {
  std::string digest, messages;
  Cid head;
  {
    Session s = recorded_run();
    digest = state_digest(s);
    messages = json::write(json::Value(restored_messages(s).value()));
    head = s.head();
  }
  auto restored = restore(store_dir(), head, kAuthority);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(state_digest(*restored), digest);
  EXPECT_EQ(json::write(json::Value(restored_messages(*restored).value())), messages);
  // Six recorded nodes, counting the genesis, plus the resume record.
  EXPECT_EQ(restored->journal_length(), 7u);

  // The restored session writes on, and a second restore sees that too.
  ASSERT_TRUE(record_prompt(*restored, "third"));
  const std::string continued = state_digest(*restored);
  const Cid last = restored->head();
  // Assigning an error destroys the session held in the expected and so releases the writer lock;
  // without this the next restore would be refused. The head and digest are copied out beforehand
  // for the same reason.
  restored = std::unexpected(HarnessError::storage("dropped"));
  auto again = restore(store_dir(), last, kAuthority);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(state_digest(*again), continued);
}

TEST_F(RestoreTest, OneWriterAtATime) {
  Session s = create();
  const Cid run = s.run_id(), head = s.head();
  // In this process and in another, while the creator lives.
  EXPECT_EQ(restore(store_dir(), head, kAuthority).error(), HarnessError::conflict(writer_conflict(run)));
  // The verdict comes back from the child as a number, so the lambda maps the expected refusal to
  // 0 and anything else to 1.
  EXPECT_EQ(in_child([&] {
              auto refused = restore(store_dir(), head, kAuthority);
              return !refused && refused.error() == HarnessError::conflict(writer_conflict(run)) ? 0 : 1;
            }),
            0);

  drop_session(std::move(s));
  // Another process may take it over once it is released.
  EXPECT_EQ(in_child([&] { return restore(store_dir(), head, kAuthority) ? 0 : 1; }), 0);
  // The child's session lived in another process, so its head is learned from the head file. The
  // first 59 characters are the Cid text; the newline after it is cut off.
  const Cid child_head = ipld::parse_dag_cbor_cid(read_file(head_file(run)).substr(0, 59)).value();
  EXPECT_NE(child_head, head);
  // The old head is spent: the head file names the child's resume record.
  EXPECT_EQ(restore(store_dir(), head, kAuthority).error(),
            HarnessError::conflict(head_conflict(run, head, child_head)));
  // Refusing the spent head left the file naming the child's record, so that one can still be
  // resumed.
  EXPECT_TRUE(restore(store_dir(), child_head, kAuthority));
}

// These refusals come before the writer lock and before any record is written, which is why one
// head can serve several attempts in a row.
TEST_F(RestoreTest, ContractChecks) {
  const SessionConfig config = config_from(R"({"max_slice_bytes": 100})");
  Cid head;
  {
    Session s = create(config);
    head = s.head();
  }
  EXPECT_EQ(restore(store_dir(), head, "someone").error(),
            HarnessError::access("unsupported schema, authority, or hermetic resume"));
  // A given configuration must equal the recorded one as a whole: 101 against 100 in a single
  // field is enough to refuse, even though the larger limit would admit the run.
  EXPECT_EQ(restore(store_dir(), head, kAuthority, config_from(R"({"max_slice_bytes": 101})")).error(),
            HarnessError::access("resume settings differ from the recorded run contract"));
  // Succeeds from the same head, which also shows that the two refusals above did not move it.
  auto same = restore(store_dir(), head, kAuthority, config);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->config(), config);

  TempDir other;
  auto store = run_store::open_run_store(other.path(), 1 << 20).value();
  // The session is a temporary that ends with this statement, so it holds no lock when restore is
  // called below.
  const Cid hermetic_head =
      create_session(std::move(store), config_from(R"({"hermetic": true, "admitted_inputs": ["a"]})")).value().head();
  EXPECT_EQ(restore(other.path(), hermetic_head, kAuthority).error(),
            HarnessError::access("unsupported schema, authority, or hermetic resume"));
}

// Each case breaks one file of an intact run and expects the exact error. The cases follow the
// stages of restore: nodes fail in the walk, the configuration block in the check of the run root,
// the head file when the lock is taken.
TEST_F(RestoreTest, DamagedStores) {
  Cid run, head, genesis_root;
  {
    Session s = recorded_run();
    run = s.run_id();
    head = s.head();
    genesis_root = std::get<rec::Run>(journal::fetch_journal_node(s.store(), run).value().payload).root;
  }
  const std::string head_text = head.to_string() + "\n";
  const journal::JournalNode head_node = [&] {
    auto store = run_store::open_run_store(store_dir(), 1 << 20).value();
    return journal::fetch_journal_node(store, head).value();
  }();
  const Cid parent = *head_node.parents.begin();
  const std::string parent_bytes = read_file(block_file(parent));
  const std::string head_bytes = read_file(block_file(head));

  struct Case {
    const char* name;
    std::function<void()> damage;
    // A function rather than a value: it runs after the damage and the refusal, so it may read
    // only files its own case left intact.
    std::function<HarnessError()> error;
  };
  // The message names both the Cid asked for and the one the bytes on disk hash to, so each case
  // passes exactly the bytes it wrote.
  auto verification = [](const Cid& expected, std::string_view bytes) {
    return HarnessError::storage("content verification failed: expected " + expected.to_string() + ", computed " +
                                 ipld::cid_of_bytes(ipld::Codec::DagCbor, bytes).to_string());
  };
  const Case kCases[] = {
      {"edited node",
       [&] {
         std::string edited = head_bytes;
         // One flipped bit keeps the length the same, so only the hash can give the change away.
         edited.back() ^= 1;
         write_file(block_file(head), edited);
       },
       [&] {
         std::string edited = head_bytes;
         edited.back() ^= 1;
         return verification(head, edited);
       }},
      {"substituted node", [&] { write_file(block_file(parent), head_bytes); },
       [&] { return verification(parent, head_bytes); }},
      {"torn node", [&] { write_file(block_file(head), ""); }, [&] { return verification(head, ""); }},
      {"missing node", [&] { std::filesystem::remove(block_file(parent)); },
       [&] { return HarnessError::storage("node not found: " + parent.to_string()); }},
      {"head file naming another head", [&] { write_file(head_file(run), parent.to_string() + "\n"); },
       [&] { return HarnessError::conflict(head_conflict(run, head, parent)); }},
      {"oversized head file", [&] { write_file(head_file(run), head_text + std::string(257 - head_text.size(), ' ')); },
       [&] {
         // The file begins with the right head, but spaces pad it to 257 bytes, one over the limit
         // of 256, so it is refused for its size before the Cid in it counts.
         return HarnessError::storage(
             failed_step(store_dir(), "reading heads/" + run.to_string(), "record bytes exceed limit 256"));
       }},
      {"substituted configuration block",
       [&] {
         auto store = run_store::open_run_store(store_dir(), 1 << 20).value();
         const Cid content = frame::read_root_event(store, genesis_root).value().content;
         // The root event still names the old content, so the mismatch shows when that source is
         // loaded, before its JSON is parsed.
         write_file(store_dir() + "/" + content.to_string(), "{}");
       },
       [&] {
         // The root event was not touched, so the content's Cid can still be read from it after
         // the damage.
         auto store = run_store::open_run_store(store_dir(), 1 << 20).value();
         const Cid content = frame::read_root_event(store, genesis_root).value().content;
         return HarnessError::integrity("source substituted: " + content.to_string());
       }},
  };
  for (const auto& c : kCases) {
    // Each case starts from the intact run.
    write_file(head_file(run), head_text);
    // Only the head file and these two nodes are rewritten. The configuration block is not, so the
    // case that replaces it has to stay last.
    write_file(block_file(head), head_bytes);
    write_file(block_file(parent), parent_bytes);
    c.damage();
    auto refused = restore(store_dir(), head, kAuthority);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error()) << c.name;
  }
}

// Files off the journal chain (events, roots, sources) of a long journal are
// read ahead by reader threads over the system Env, and on the caller's
// thread over any other: either way a damaged one is refused as the ordinary
// read refuses it.
TEST_F(RestoreTest, DamagedFilesOffTheChain) {
  Cid run, head, event, payload;
  {
    // Enough events for the read-ahead to start a reader; written unsynced.
    platform::NoSyncEnv fast{platform::default_env()};
    Session s = create_session(run_store::open_run_store(store_dir(), 1 << 20, fast).value(), {}).value();
    auto first = record_prompt(s, "first");
    event = record_intervention(s, "note", *first).value();
    EXPECT_TRUE(record_transcript(s, {*first, event}));
    // With the two prompts, the first note and the transcript this makes 304 nodes, 303 of them
    // after the genesis. That is past the 256 the walk reads itself, so the chain reader starts as
    // well.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(record_intervention(s, "note " + std::to_string(i), *first));
    ASSERT_TRUE(record_prompt(s, "second"));
    // Taken from the live session's state, because the payload's Cid names the source file that a
    // later case damages.
    payload = s.events().at(event).payload.payload;
    run = s.run_id();
    head = s.head();
  }
  const std::string event_file = block_file(event);
  const std::string payload_file = store_dir() + "/" + payload.to_string();
  const std::string event_bytes = read_file(event_file);
  const std::string payload_bytes = read_file(payload_file);
  const std::string head_text = read_file(head_file(run));

  std::string edited = event_bytes;
  edited.back() ^= 1;
  const Damage kCases[] = {
      {"edited event", [&] { write_file(event_file, edited); },
       HarnessError::storage("content verification failed: expected " + event.to_string() + ", computed " +
                             ipld::cid_of_bytes(ipld::Codec::DagCbor, edited).to_string())},
      {"missing event", [&] { std::filesystem::remove(event_file); },
       HarnessError::storage("node not found: " + event.to_string())},
      {"FIFO in place of an event",
       [&] {
         // The name must be free first, since mkfifo fails on an existing path. An ordinary
         // blocking open of a FIFO without a writer waits, so a reader that did not guard against
         // this would hang here instead of returning the error.
         std::filesystem::remove(event_file);
         ASSERT_EQ(::mkfifo(event_file.c_str(), 0600), 0);
       },
       HarnessError::storage("Get: record is not a regular file")},
      {"edited payload", [&] { write_file(payload_file, "{}"); },
       HarnessError::integrity("source substituted: " + payload.to_string())},
  };
  expect_refused(
      kCases,
      [&] {
        // Removing comes before writing because the file may be the FIFO by now, and opening that
        // for writing would wait for a reader.
        std::filesystem::remove(event_file);
        write_file(event_file, event_bytes);
        write_file(payload_file, payload_bytes);
        write_file(head_file(run), head_text);
      },
      head);
  std::filesystem::remove(event_file);
  write_file(event_file, event_bytes);
  write_file(payload_file, payload_bytes);
  // The same head restores once the bytes are back, so the refusals above came from the damage
  // alone and left the head file as it was.
  EXPECT_TRUE(restore(store_dir(), head, kAuthority));
}

// Past its first nodes a long journal is read by a chain reader ahead of the
// walk, over the system Env; the walk still checks every node in order, so a
// damaged node deep in the chain is refused as the serial walk refuses it,
// and of two the newer is reported.
// Counts the opens of one file, by whatever path or directory it is opened
// through, and reads on threads when the system Env does.
class OpenCounter : public platform::EnvWrapper {
 public:
  OpenCounter(platform::Env& target, std::string name) : EnvWrapper(target), name_(std::move(name)) {}
  int opens() const { return opens_.load(); }

  std::expected<platform::File, platform::SysError> open(const std::string& path, int flags, mode_t mode) override {
    // Compares the last path component only, so the store directory in front of the name does not
    // matter.
    if (std::filesystem::path(path).filename() == name_) ++opens_;
    return EnvWrapper::open(path, flags, mode);
  }
  std::expected<platform::File, platform::SysError> open_at(const platform::File& dir, const std::string& name,
                                                            int flags, mode_t mode) override {
    if (name == name_) ++opens_;
    return EnvWrapper::open_at(dir, name, flags, mode);
  }
  // restore asks this before it sweeps on a second thread, so the wrapper passes on the target's
  // answer to keep the long cases threaded.
  bool concurrent_reads() const override { return target().concurrent_reads(); }

 private:
  std::string name_;
  // Atomic because reader threads may open files while the calling thread does.
  std::atomic<int> opens_{0};
};

// Guards against a cost that grows with the journal: without sharing, 400 transcripts naming one
// prompt would load the same bytes 400 times.
TEST_F(RestoreTest, MaterialNamedByManyRecordsIsReadOncePerRestore) {
  // A prompt's material is its root's content and its payload, and each
  // transcript that names the prompt loads it again; a long journal is read
  // ahead on threads, a short one on the calling thread alone, and a large
  // material is held apart from the small ones read ahead.
  const struct {
    // With the prompt, 20 transcripts give 21 entries, below the 256 at which the chain reader
    // starts, and 400 give 401, above it.
    int transcripts;
    std::size_t material_bytes;
  } kCases[] = {{20, 64}, {400, 64}, {400, 300 << 10}};
  for (const auto& [transcripts, material_bytes] : kCases) {
    SCOPED_TRACE(std::to_string(transcripts) + " transcripts, " + std::to_string(material_bytes) + " bytes");
    // The cases share one path, so the run of the previous case is cleared away first.
    std::filesystem::remove_all(store_dir());
    Cid head, material;
    {
      platform::NoSyncEnv fast{platform::default_env()};
      Session s = create_session(run_store::open_run_store(store_dir(), 1 << 20, fast).value(), {}).value();
      auto prompt = record_prompt(s, "asked once, shown every turn" + std::string(material_bytes, '.'));
      ASSERT_TRUE(prompt);
      for (int i = 0; i < transcripts; ++i) ASSERT_TRUE(record_transcript(s, {*prompt}));
      material = frame::read_event_node(s.store(), *prompt).value().payload.payload;
      head = s.head();
    }
    // Created only after recording, so the opens made while writing the run are not counted.
    OpenCounter counter{platform::default_env(), material.to_string()};
    auto restored = restore(store_dir(), head, kAuthority, std::nullopt, counter);
    ASSERT_TRUE(restored) << restored.error();
    // Exactly one: zero would mean that the restore never looked at the material.
    EXPECT_EQ(counter.opens(), 1);
  }
}

// The journal has 602 nodes: the genesis, one prompt and 600 notes. The damage sits at distances
// from the head that only the chain reader's part of the walk covers.
TEST_F(RestoreTest, DamagedNodesDeepInALongChain) {
  Cid run, head;
  {
    platform::NoSyncEnv fast{platform::default_env()};
    Session s = create_session(run_store::open_run_store(store_dir(), 1 << 20, fast).value(), {}).value();
    auto first = record_prompt(s, "first");
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(record_intervention(s, "note " + std::to_string(i), *first));
    run = s.run_id();
    head = s.head();
  }
  // The chain from the head: far enough down, the chain reader reads them.
  std::vector<Cid> chain{head};
  {
    auto store = run_store::open_run_store(store_dir(), 1 << 20).value();
    // Index 0 is the head and each step follows the single parent, so an index is the distance
    // from the head. The loop stops at 500, well before the genesis.
    while (chain.size() < 500)
      chain.push_back(*journal::fetch_journal_node(store, chain.back()).value().parents.begin());
  }
  // The walk reads indexes 0 to 255 itself and hands over at 256, so both nodes lie in the chain
  // reader's stretch. The smaller index is the newer node and is checked first.
  const Cid newer = chain[300], older = chain[450];
  const std::string newer_bytes = read_file(block_file(newer));
  const std::string older_bytes = read_file(block_file(older));
  const std::string head_text = read_file(head_file(run));
  std::string edited = newer_bytes;
  edited.back() ^= 1;
  // A node that names itself, filed under its own parent's name: the chain
  // reader follows it round and round until the walk refuses it.
  const std::vector<std::uint8_t> looped_node =
      journal::encode_journal_node(
          frame::node_with_parent(journal::JournalRecord(journal::records::Transcript{}), newer))
          .value();
  const std::string looped(looped_node.begin(), looped_node.end());
  auto verification = [](const Cid& expected, std::string_view bytes) {
    return HarnessError::storage("content verification failed: expected " + expected.to_string() + ", computed " +
                                 ipld::cid_of_bytes(ipld::Codec::DagCbor, bytes).to_string());
  };

  const Damage kCases[] = {
      {"edited node", [&] { write_file(block_file(newer), edited); }, verification(newer, edited)},
      {"substituted node", [&] { write_file(block_file(newer), older_bytes); }, verification(newer, older_bytes)},
      {"node naming itself", [&] { write_file(block_file(newer), looped); }, verification(newer, looped)},
      {"missing node", [&] { std::filesystem::remove(block_file(newer)); },
       HarnessError::storage("node not found: " + newer.to_string())},
      {"FIFO in place of a node",
       [&] {
         std::filesystem::remove(block_file(newer));
         ASSERT_EQ(::mkfifo(block_file(newer).c_str(), 0600), 0);
       },
       HarnessError::storage("Get: record is not a regular file")},
      {"missing older node", [&] { std::filesystem::remove(block_file(older)); },
       HarnessError::storage("node not found: " + older.to_string())},
      {"edited node before a missing one",
       [&] {
         // The reader may come upon the missing file at 450 before the walk has checked 300. The
         // expected error is still that of 300, so the order of the walk decides and not the order
         // of reading.
         std::filesystem::remove(block_file(older));
         write_file(block_file(newer), edited);
       },
       verification(newer, edited)},
  };
  auto mend = [&] {
    for (const auto& [cid, bytes] : {std::pair{newer, newer_bytes}, std::pair{older, older_bytes}}) {
      // A case may have left a FIFO under this name, so it is removed and not written over.
      std::filesystem::remove(block_file(cid));
      write_file(block_file(cid), bytes);
    }
    write_file(head_file(run), head_text);
  };
  expect_refused(kCases, mend, head);
  // The last case leaves both nodes damaged, and the successful restore below needs them whole.
  mend();
  // A killed writer's leftovers, swept beside the admission of a long
  // journal, are gone when restore returns.
  const std::string leftovers[] = {store_dir() + "/.tmpAAAAAA.locked", store_dir() + "/heads/.tmpBBBBBB.locked"};
  for (const auto& file : leftovers) write_file(file, "");
  // 601 entries over an environment with concurrent reads take the path with the sweeper thread.
  // restore joins it before the resume record is written, so the files can be checked at once.
  EXPECT_TRUE(restore(store_dir(), head, kAuthority));
  for (const auto& file : leftovers) EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

// The head file must name the very head asked for. A Cid that is a valid head, but of another run,
// is a conflict like any other and is reported as found.
TEST_F(RestoreTest, HeadFileOfAnotherRun) {
  Session a = create();
  const Cid run_a = a.run_id(), head_a = a.head();
  // Dropped so that the restore gets past the writer lock and the refusal is about the head, not
  // about a live writer.
  drop_session(std::move(a));
  Session b = create();
  const Cid head_b = b.head();
  drop_session(std::move(b));
  write_file(head_file(run_a), head_b.to_string() + "\n");
  EXPECT_EQ(restore(store_dir(), head_a, kAuthority).error(),
            HarnessError::conflict(head_conflict(run_a, head_a, head_b)));
}

// Opening the store creates the whole path, parents included, before the first node is looked for;
// the head is then simply not found.
TEST_F(RestoreTest, MissingDirectoryIsCreatedThenRefused) {
  const Cid head = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("nowhere"));
  const std::string missing = dir / "a/b/c";
  EXPECT_EQ(restore(missing, head, kAuthority).error(), HarnessError::storage("node not found: " + head.to_string()));
  EXPECT_TRUE(std::filesystem::is_directory(missing));
}

// Forged journals next to a real run. The walk stops at the first run record whatever its parents
// are, so a run record with a parent passes the walk and is refused by the later contract check,
// while a parentless transcript fails in the walk itself.
TEST_F(RestoreTest, JournalsThatAreNoRun) {
  Session s = create();
  const Cid run = s.run_id(), head = s.head();
  const auto genesis = journal::fetch_journal_node(s.store(), run).value();
  drop_session(std::move(s));
  // A reference into `genesis`, which therefore has to outlive the case table below.
  const rec::Run& run_record = std::get<rec::Run>(genesis.payload);

  auto transcript = [](frame::CidSet parents) { return journal::JournalNode{rec::Transcript{}, std::move(parents)}; };
  // Varies one part of the genesis at a time. Reusing the real root with a changed configuration
  // gives a root that commits to something else.
  auto run_with = [&](std::uint32_t schema, SessionConfig config, Cid root, frame::CidSet parents = {}) {
    return journal::JournalNode{rec::Run{schema, std::move(config), root}, std::move(parents)};
  };
  // Two parents need two distinct Cids, because parents are a set: the run itself and this child
  // of it.
  const Cid other = put_node(transcript({run}));
  const Cid unrelated_root = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("no root"));

  const struct {
    const char* name;
    Cid head;
    HarnessError error;
  } kCases[] = {
      {"two parents", put_node(transcript({run, other})), HarnessError::integrity("session journal is not a chain")},
      {"no parent", put_node(transcript({})), HarnessError::integrity("session journal is not a chain")},
      {"run record with a parent", put_node(run_with(2, run_record.config, run_record.root, {run})),
       HarnessError::access("unsupported schema, authority, or hermetic resume")},
      {"schema 1", put_node(run_with(1, run_record.config, run_record.root)),
       HarnessError::access("pre-lifecycle schema 1 sessions cannot prove per-call completion; inspect/replay the "
                            "retained frame or start a new schema 2 run")},
      {"schema 3", put_node(run_with(3, run_record.config, run_record.root)),
       HarnessError::access("unsupported schema, authority, or hermetic resume")},
      {"invalid recorded configuration",
       put_node(run_with(2, config_from(R"({"max_dereferences": 0})"), run_record.root)),
       HarnessError::access("authority and all hard budgets must be nonempty")},
      {"root of another configuration", put_node(run_with(2, config_from(R"({"max_retries": 5})"), run_record.root)),
       HarnessError::integrity("run root does not commit its configuration and occurrence")},
      {"missing root", put_node(run_with(2, run_record.config, unrelated_root)),
       HarnessError::storage("node not found: " + unrelated_root.to_string())},
  };
  for (const auto& c : kCases) {
    auto refused = restore(store_dir(), c.head, kAuthority);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  // None of them took the lock or moved the run's head.
  EXPECT_EQ(read_file(head_file(run)), head.to_string() + "\n");
  // The forged nodes stay in the directory, but none is reachable from this head, so they do not
  // disturb the real run.
  EXPECT_TRUE(restore(store_dir(), head, kAuthority));
}

// The default bound lets the walk through, and the recorded one then refuses. Two entries after
// the genesis already reach the recorded 2, so no record may be added.
TEST_F(RestoreTest, JournalAtItsRecordedBound) {
  Session s = create(config_from(R"({"max_history_nodes": 2})"));
  const Cid run = s.run_id();
  drop_session(std::move(s));
  // The inner node is filed first, as its Cid is the outer one's parent. The head file still names
  // the genesis, which does not matter because the budget check comes before the lock.
  const Cid second = put_node({rec::Transcript{}, {put_node({rec::Transcript{}, {run}})}});
  EXPECT_EQ(restore(store_dir(), second, kAuthority).error(), HarnessError::budget("restoration journal"));
}

TEST_F(RestoreTest, RecordLimitAboveTheDefaultRestoresWithoutConfiguration) {
  // A prompt larger than the default record limit, in a run that allows it.
  const std::uint64_t limit = 80ull << 20;
  Cid head;
  std::string digest;
  {
    Session s = create(config_from(R"({"max_record_bytes": 83886080})"));
    // 65 MiB lies between the default limit and the recorded 80 MiB, and 83886080 is 80 << 20
    // written out. The root and prompt can only be read after restore has reopened the store under
    // the recorded limit.
    ASSERT_TRUE(record_prompt(s, std::string(65u << 20, 'x')));
    head = s.head();
    digest = state_digest(s);
  }
  auto restored = restore(store_dir(), head, kAuthority);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(state_digest(*restored), digest);
  // It goes on under its own limit.
  EXPECT_EQ(restored->store().max_record_bytes(), limit);
}

TEST_F(RestoreTest, HistoryAboveTheDefaultBoundRestoresWithoutConfiguration) {
  // One more than the default bound, and the genesis comes on top, so the first walk gives up. The
  // genesis is then located, its recorded 200000 covers the count, and the second walk succeeds.
  const std::uint64_t nodes = journal::default_session_config().max_history_nodes + 1;
  Cid run;
  {
    Session s = create(config_from(R"({"max_history_nodes": 200000})"));
    run = s.run_id();
  }
  // The journal is filed by hand; syncing 100,001 nodes would prove nothing
  // here.
  NoSyncEnv fast{platform::default_env()};
  auto store = run_store::open_run_store(store_dir(), 1 << 20, fast).value();
  Cid head = run;
  for (std::uint64_t i = 0; i < nodes; ++i) {
    head = journal::put_journal_node(store, journal::JournalNode{rec::Transcript{}, {head}}).value();
  }
  // No session appended these nodes, so the head file still names the genesis; without this line
  // the lock would refuse with a head conflict.
  write_file(head_file(run), head.to_string() + "\n");

  auto restored = restore(store_dir(), head, kAuthority);
  ASSERT_TRUE(restored) << restored.error();
  // The hand-filed nodes plus the genesis and the resume record. This session keeps its lock
  // during the next call, which still reports the oversized journal because the walk comes before
  // the lock.
  EXPECT_EQ(restored->journal_length(), nodes + 2);
  // With the configuration, the given bound is the bound.
  EXPECT_EQ(restore(store_dir(), restored->head(), kAuthority, journal::default_session_config()).error(),
            HarnessError::integrity("cyclic or oversized journal"));
}

TEST_F(RestoreTest, ReplayOfAForeignRequest) {
  Session s = create();
  const Cid foreign = ipld::cid_of_bytes(ipld::Codec::DagCbor, std::string_view("request"));
  EXPECT_EQ(replay(s, foreign).error(), HarnessError::access("request is outside this session"));
  // The membership check comes first in replay, so an aborted session gives the same answer as a
  // live one.
  testing::SessionAccess::set_aborted(s, true);
  EXPECT_EQ(replay(s, foreign).error(), HarnessError::access("request is outside this session"));
}

}  // namespace
}  // namespace sorv::harness
