/*
 * Checks a store that files dag-cbor blocks and raw sources under their Cids, on disk or in
 * memory, and pins its exact errors, file names, modes and counts of file operations. Most disk
 * tests go through a FaultEnv that counts calls by Op and can fail a chosen one, while write_file,
 * chmod and symlink change files behind the store's back. Tests common to both kinds of store run
 * twice; the rest cover memory, disk, batched and read-ahead source loads, lost publish races and
 * the free helpers. Where earlier steps already opened files, a test notes the count first and
 * compares the difference.
 */
#include "run_store/run_store.hpp"
#include "platform/scoped_env.hpp"

#include "platform/fault_env.hpp"
#include "platform/file_util.hpp"
#include "platform/other_user.hpp"
#include "platform/temp_dir.hpp"
#include "run_store/conflict_texts.hpp"
#include "run_store/read_ahead.hpp"
#include "run_store/writer_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace sorv::run_store {
namespace {

using frame::StoreError;
using frame::StoreErrorKind;
using frame::StoreOp;
using ipld::Cid;
using ipld::Codec;
using platform::FaultEnv;
using platform::list_dir;
using platform::mode_of;
using platform::Op;
using platform::read_file;
using platform::TempDir;
using platform::write_file;
using testing::failed_step;

// Takes the characters without a terminating zero, so "12345678" is 8 bytes and just fits a limit
// of 8.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The codec is part of a Cid, so block_cid("x") and raw_cid("x") differ although they hash the
// same byte. The store accepts the first kind for blocks and the second for sources.
Cid block_cid(std::string_view s) { return ipld::cid_of_bytes(Codec::DagCbor, s); }
Cid raw_cid(std::string_view s) { return ipld::cid_of_bytes(Codec::Raw, s); }

// Taken from strerror so that the expected messages follow the wording of the platform the tests
// run on. EIO is the error the tests expect from a fault injected through FaultEnv.
const std::string kEio = std::strerror(EIO);
const std::string kNoEntry = std::strerror(ENOENT);
// Expected when the name is found taken before anything is written. Losing the name only at the
// publish step gives "content address collision" instead.
const std::string kOccupied = "occupied content address contains different bytes";

// The name a block or source is filed under.
std::string name(const Cid& cid) { return file_name(cid); }

// Each test gets its own temporary directory and its own env, so operation counts start at zero
// and no file carries over from another test.
class RunStoreTest : public ::testing::Test {
 protected:
  // The fixture does not create this directory; opening a store does. Tests that write files into
  // it must therefore open the store first.
  std::string store_dir() const { return dir / "store"; }
  // Opens through the fixture's env, so faults armed and counts read there apply to the store. It
  // uses EXPECT because a gtest ASSERT may only stand in a function that returns void.
  RunStore open(std::uint64_t limit = 64) {
    auto store = open_run_store(store_dir(), limit, env);
    EXPECT_TRUE(store) << (store ? "" : store.error().display());
    return std::move(*store);
  }
  // Spelled out by hand, not taken from file_name, so that the layout on disk is pinned: blocks
  // end in ".cbor" and sources carry the bare Cid.
  std::string block_file(const Cid& cid) const { return store_dir() + "/" + cid.to_string() + ".cbor"; }
  std::string source_file(const Cid& cid) const { return store_dir() + "/" + cid.to_string(); }

  TempDir dir;
  FaultEnv env{platform::default_env()};
};

// --- opening -------------------------------------------------------------

TEST_F(RunStoreTest, OpenCreatesTheDirectoryAndItsParentsPrivately) {
  // With no umask bits set, the 0700 checked below can only come from the mode the store itself
  // asks for.
  platform::ScopedUmask mask(0);
  auto store = open_run_store(dir / "a/b/store", 64, env);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->directory(), dir / "a/b/store");
  EXPECT_EQ(store->max_record_bytes(), 64u);
  for (const char* p : {"a", "a/b", "a/b/store"}) EXPECT_EQ(mode_of(dir / p), 0700u) << p;
  // An existing directory is accepted as it is.
  EXPECT_TRUE(open_run_store(dir / "a/b/store", 64, env));
}

TEST_F(RunStoreTest, OpenThroughALinkRecordsItsTarget) {
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // Both the link and the trailing "/./" have to vanish from directory(), so a plain comparison of
  // path strings would not match what was passed in.
  auto store = open_run_store(dir / "link/./", 64, env);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->directory(), dir / "real");
}

TEST_F(RunStoreTest, ZeroLimitIsRefusedBeforeAnythingIsCreated) {
  auto opened = open_run_store(store_dir(), 0, env);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "harness budget exhausted: record bytes limit must be positive");
  // An empty parent directory shows that the limit is checked before any directory is made. A
  // check placed later would leave "store" behind.
  EXPECT_TRUE(list_dir(dir.path()).empty());
  auto memory = RunStore::in_memory(0);
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error(), RunStoreError::budget("record bytes limit must be positive"));
}

TEST_F(RunStoreTest, OpenFailuresCarryTheSystemText) {
  // A regular file in the place of the directory makes its creation fail with EEXIST. That error
  // is forgiven only when a directory is what exists.
  write_file(dir / "file", "x");
  auto blocked = open_run_store(dir / "file", 64, env);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            RunStoreError::storage(failed_step(dir / "file", "creating the directory", std::strerror(EEXIST))));

  // Creation succeeds this time, so the failure belongs to the next step, and the error names the
  // path as the caller gave it since no resolved one exists.
  env.fail_nth(Op::CanonicalPath, 1);
  auto unresolved = open_run_store(store_dir(), 64, env);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(), RunStoreError::storage(failed_step(store_dir(), "resolving the directory", kEio)));
}

// --- behaviour shared by both kinds of store ------------------------------

class BothStoresTest : public RunStoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The default limit of 8 makes a nine-byte text the shortest one refused.
  RunStore make(std::uint64_t limit = 8) {
    if (GetParam()) return open(limit);
    auto store = RunStore::in_memory(limit, env);
    EXPECT_TRUE(store);
    return std::move(*store);
  }
};

// The lambda turns the parameter into a readable test suffix, so a failure says Memory or Disk,
// not an index.
INSTANTIATE_TEST_SUITE_P(MemoryAndDisk, BothStoresTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST_P(BothStoresTest, BlocksRoundTripUpToTheLimit) {
  RunStore store = make(8);
  // Exactly the limit: 8 bytes against a limit of 8 are accepted, and the nine-byte text further
  // down is the first size refused.
  const auto exact = bytes_of("12345678");
  const Cid cid = block_cid("12345678");
  ASSERT_TRUE(store.store_block(cid, exact));
  // The same bytes again succeed and change nothing.
  ASSERT_TRUE(store.store_block(cid, exact));
  auto loaded = store.load_block(cid);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, exact);

  // The oversized block comes back as a backend error of the Insert operation, which
  // wrap_store_error then prefixes with "frame storage: ". An oversized source is a budget error
  // instead.
  auto over = store.store_block(block_cid("123456789"), bytes_of("123456789"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), StoreError::backend(StoreOp::Insert, "record bytes exceed limit 8"));
  EXPECT_EQ(wrap_store_error(over.error()).display(), "frame storage: Insert: record bytes exceed limit 8");
}

TEST_P(BothStoresTest, MissingBlockIsNotFound) {
  RunStore store = make();
  const Cid cid = block_cid("absent");
  auto loaded = store.load_block(cid);
  ASSERT_FALSE(loaded);
  // The error carries the Cid and no system text, even on disk, where the cause is a file that
  // does not exist.
  EXPECT_EQ(loaded.error(), StoreError::not_found(cid));
  EXPECT_EQ(wrap_store_error(loaded.error()).display(), "frame storage: node not found: " + cid.to_string());
}

TEST_P(BothStoresTest, FetchProvesTheBytesHashToTheirName) {
  RunStore store = make();
  const Cid named = block_cid("named");
  if (GetParam()) {
    write_file(block_file(named), "swapped");
  } else {
    // store_block trusts its caller's Cid; fetch_block is where a lie shows.
    ASSERT_TRUE(store.store_block(named, bytes_of("swapped")));
  }
  // load_block does not compare the bytes with the Cid, so a reader that needs proof goes through
  // fetch_block. It hashes "swapped" and reports both the Cid asked for and the one computed.
  auto fetched = frame::fetch_block(store, named);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().display(), "content verification failed: expected " + named.to_string() + ", computed " +
                                           block_cid("swapped").to_string());

  ASSERT_TRUE(store.store_block(block_cid("honest"), bytes_of("honest")));
  EXPECT_EQ(frame::fetch_block(store, block_cid("honest")).value(), bytes_of("honest"));
}

TEST_P(BothStoresTest, SourcesRoundTripAndAreMeasured) {
  RunStore store = make(8);
  auto cid = store.put_source(bytes_of("material"));
  ASSERT_TRUE(cid);
  // The caller passes no Cid for a source: the store derives it from the bytes, so a source cannot
  // be filed under a wrong name by this route.
  EXPECT_EQ(*cid, raw_cid("material"));
  // A source's file on disk is named by this text, so if its form changed, files written earlier
  // would no longer be found under their names.
  EXPECT_TRUE(cid->to_string().starts_with("bafkr4i"));
  ASSERT_TRUE(store.put_source(bytes_of("material")));
  auto loaded = store.load_source(*cid);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, bytes_of("material"));
  auto size = store.source_size(*cid);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 8u);

  // An empty source is a real value with its own Cid and loads as zero bytes; it must not be
  // confused with an absent one.
  auto empty = store.put_source({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(store.load_source(*empty).value(), std::vector<std::uint8_t>{});

  auto over = store.put_source(bytes_of("123456789"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), RunStoreError::budget("record bytes exceed limit 8"));
}

TEST_P(BothStoresTest, NamesOutsideTheProfileHoldNothing) {
  RunStore store = make();
  // The codec is checked before the bytes are stored: "x" does hash to this Cid, yet a raw Cid is
  // refused as a block name.
  const Cid raw = raw_cid("x");
  auto refused = store.store_block(raw, bytes_of("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            StoreError::backend(StoreOp::Insert,
                                "CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55"));
  // Reading is milder than writing: a Cid of the wrong codec is simply not found, since no block
  // can have been stored under it.
  EXPECT_EQ(store.load_block(raw).error(), StoreError::not_found(raw));

  // The reverse case. Asking for a source by a block's Cid gives "source absent" on disk too,
  // where a well-formed but missing source gives the system's ENOENT text.
  const Cid block = block_cid("x");
  EXPECT_EQ(store.load_source(block).error(), RunStoreError::storage("source absent: " + block.to_string()));
  EXPECT_EQ(store.source_size(block).error(), RunStoreError::storage("source absent: " + block.to_string()));
}

// --- memory ---------------------------------------------------------------

TEST_F(RunStoreTest, MemoryStoreNeverTouchesTheFileSystem) {
  // The env is handed in only so that its counters can show it was not used.
  auto store = RunStore::in_memory(64, env);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->store_block(block_cid("a"), bytes_of("a")));
  ASSERT_TRUE(store->load_block(block_cid("a")));
  ASSERT_TRUE(store->put_source(bytes_of("b")));
  ASSERT_TRUE(store->load_source(raw_cid("b")));
  ASSERT_TRUE(store->source_size(raw_cid("b")));
  (void)store->load_source(raw_cid("c"));
  // Walks the whole Op range, so an operation added to it later is covered without editing this
  // test. The count is taken after a failed load too, since a miss must not fall back to a file.
  for (std::size_t op = 0; op < platform::kOpCount; ++op) EXPECT_EQ(env.count(static_cast<Op>(op)), 0) << op;
  EXPECT_FALSE(store->directory());
}

TEST_F(RunStoreTest, MemoryStoreCollisionsAndAbsence) {
  auto store = RunStore::in_memory(64, env);
  ASSERT_TRUE(store);
  const Cid cid = block_cid("a");
  ASSERT_TRUE(store->store_block(cid, bytes_of("a")));
  // The Cid does not match "b", but the refusal comes from comparing with the bytes already held.
  // Under an unused Cid the same mismatch would be stored, as the fetch test relies on.
  auto other = store->store_block(cid, bytes_of("b"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "content-id collision: " + cid.to_string() + " already holds different bytes");
  EXPECT_EQ(store->load_block(cid).value(), bytes_of("a"));

  const Cid missing = raw_cid("missing");
  // Memory has no system error to report, so both calls use the "source absent" text.
  EXPECT_EQ(store->load_source(missing).error(), RunStoreError::storage("source absent: " + missing.to_string()));
  EXPECT_EQ(store->source_size(missing).error(), RunStoreError::storage("source absent: " + missing.to_string()));
}

// --- disk -----------------------------------------------------------------

TEST_F(RunStoreTest, FilesAreNamedByCidAndPrivate) {
  // Keeps the process's umask from hiding a wider mode requested by the store, so 0600 below is
  // the store's own choice.
  platform::ScopedUmask mask(0);
  RunStore store = open();
  const Cid block = block_cid("node");
  ASSERT_TRUE(store.store_block(block, bytes_of("node")));
  auto source = store.put_source(bytes_of("text"));
  ASSERT_TRUE(source);
  // The full listing is compared, which also shows that no temporary file outlives a successful
  // write.
  EXPECT_EQ(list_dir(store_dir()), (std::vector<std::string>{source->to_string(), block.to_string() + ".cbor"}));
  EXPECT_EQ(read_file(block_file(block)), "node");
  EXPECT_EQ(read_file(source_file(*source)), "text");
  EXPECT_EQ(mode_of(block_file(block)), 0600u);
  EXPECT_EQ(mode_of(source_file(*source)), 0600u);
}

TEST_F(RunStoreTest, NewFileIsSyncedAndPublishedOnce) {
  RunStore store = open();
  const Cid cid = block_cid("node");
  ASSERT_TRUE(store.store_block(cid, bytes_of("node")));
  EXPECT_EQ(env.count(Op::Sync), 1);
  EXPECT_EQ(env.count(Op::Publish), 1);
  // The directory is synced by the head that names the file (writer_lock.hpp).
  EXPECT_EQ(env.count(Op::SyncDir), 0);
  // The published path is the final name, so the bytes reach that name through a publish step
  // after being written and synced under a temporary one.
  EXPECT_EQ(env.published(), std::vector<std::string>{block_file(cid)});

  // Storing it again costs a look and a bounded read; nothing is written or synced.
  const int opens = env.count(Op::Open);
  ASSERT_TRUE(store.store_block(cid, bytes_of("node")));
  ASSERT_TRUE(store.put_source(bytes_of("src")));
  ASSERT_TRUE(store.put_source(bytes_of("src")));
  // Two syncs and two publishes in total: one each for "node" and for the first "src". The
  // repeated stores add none.
  EXPECT_EQ(env.count(Op::Sync), 2);
  EXPECT_EQ(env.count(Op::SyncDir), 0);
  EXPECT_EQ(env.count(Op::Publish), 2);
  EXPECT_EQ(env.count(Op::Open), opens + 1 + 1 + 1);  // read, temp of "src", read
  EXPECT_EQ(list_dir(store_dir()).size(), 2u);
}

TEST_F(RunStoreTest, OccupiedNameWithOtherBytesIsRefused) {
  RunStore store = open();
  const Cid block = block_cid("node");
  // The file appears after the store was opened and before the block is stored, so store_block
  // finds the name taken and has to compare contents.
  write_file(block_file(block), "tampered");
  auto stored = store.store_block(block, bytes_of("node"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(),
            StoreError::backend(StoreOp::Insert, failed_step(store_dir(), "storing " + name(block), kOccupied)));
  // The refusal leaves the file it found alone. Replacing it would destroy the evidence and change
  // bytes that another reader may have open.
  EXPECT_EQ(read_file(block_file(block)), "tampered");

  const Cid source = raw_cid("text");
  write_file(source_file(source), "other");
  auto put = store.put_source(bytes_of("text"));
  ASSERT_FALSE(put);
  // The same step text as for a block, but without the Insert operation, because put_source
  // reports a RunStoreError directly.
  EXPECT_EQ(put.error(), RunStoreError::storage(failed_step(store_dir(), "storing " + source.to_string(), kOccupied)));
}

TEST_F(RunStoreTest, OnlyRegularFilesAreRead) {
  RunStore store = open();
  const Cid as_dir = block_cid("dir");
  const Cid as_dir_link = block_cid("dir link");
  const Cid as_file_link = block_cid("file link");
  ASSERT_EQ(::mkdir(block_file(as_dir).c_str(), 0700), 0);
  // A link to a directory is refused like a directory itself, while a link to a regular file is
  // read: the type is judged on what the link leads to.
  ASSERT_EQ(::symlink(dir.path().c_str(), block_file(as_dir_link).c_str()), 0);
  write_file(dir / "elsewhere", "file link");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), block_file(as_file_link).c_str()), 0);

  for (const Cid& cid : {as_dir, as_dir_link}) {
    auto loaded = store.load_block(cid);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), StoreError::backend(StoreOp::Get, "record is not a regular file"));
    EXPECT_EQ(wrap_store_error(loaded.error()).display(), "frame storage: Get: record is not a regular file");
  }
  EXPECT_EQ(store.load_block(as_file_link).value(), bytes_of("file link"));

  const Cid source = raw_cid("source dir");
  ASSERT_EQ(::mkdir(source_file(source).c_str(), 0700), 0);
  EXPECT_EQ(store.load_source(source).error(), RunStoreError::storage("record is not a regular file"));
}

TEST_F(RunStoreTest, OversizedFilesAreNotRead) {
  RunStore store = open(8);
  const Cid block = block_cid("123456789");
  // The bytes do match the Cid here, so size alone can be the reason for refusing them.
  write_file(block_file(block), "123456789");
  EXPECT_EQ(store.load_block(block).error(), StoreError::backend(StoreOp::Get, "record bytes exceed limit 8"));

  const Cid source = raw_cid("123456789");
  write_file(source_file(source), "123456789");
  // The kinds differ on purpose of the two calls: load_source reports the oversized file as a
  // storage error, source_size as a budget error, with the same message.
  EXPECT_EQ(store.load_source(source).error(), RunStoreError::storage("record bytes exceed limit 8"));
  EXPECT_EQ(store.source_size(source).error(), RunStoreError::budget("record bytes exceed limit 8"));
}

TEST_F(RunStoreTest, EditedSourceIsReportedAsSubstituted) {
  RunStore store = open();
  auto cid = store.put_source(bytes_of("original"));
  ASSERT_TRUE(cid);
  ASSERT_EQ(::chmod(source_file(*cid).c_str(), 0600), 0);
  // "edited!!" has the 8 bytes of "original", so a comparison of sizes would miss the change; only
  // hashing the content again finds it.
  write_file(source_file(*cid), "edited!!");
  auto loaded = store.load_source(*cid);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), RunStoreError::integrity("source substituted: " + cid->to_string()));
  EXPECT_EQ(loaded.error().display(), "frame integrity: source substituted: " + cid->to_string());
}

TEST_F(RunStoreTest, MissingSourceOnDiskCarriesTheSystemText) {
  RunStore store = open();
  const Cid cid = raw_cid("missing");
  // Both calls pass on the bare system text without the path or the Cid, unlike the memory store.
  EXPECT_EQ(store.load_source(cid).error(), RunStoreError::storage(kNoEntry));
  EXPECT_EQ(store.source_size(cid).error(), RunStoreError::storage(kNoEntry));
}

TEST_F(RunStoreTest, SourceSizeFollowsLinksWithoutReading) {
  RunStore store = open();
  write_file(dir / "elsewhere", "linked");
  const Cid cid = raw_cid("linked");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), source_file(cid).c_str()), 0);
  const int opens = env.count(Op::Open);
  // 6 is the length of "linked", the target's content. The link's own size would be the length of
  // the path it holds.
  EXPECT_EQ(store.source_size(cid).value(), 6u);
  EXPECT_EQ(env.count(Op::Open), opens);
}

// Arms a fault at each step of writing a new file in turn, and expects the same cleanup whichever
// step fails.
TEST_F(RunStoreTest, FailedWriteLeavesNeitherTargetNorTemporary) {
  struct Case {
    const char* what;
    Op op;
    std::string step;  // the one the error names, before the file's name
  };
  // Each case's text serves as the block's bytes too, so every case has a Cid of its own. For
  // "temp open", the first Open is the temporary file's, because an absent name is not opened for
  // reading.
  const Case cases[] = {{"write", Op::Write, "writing"},
                        {"sync", Op::Sync, "syncing"},
                        {"publish", Op::Publish, "publishing"},
                        {"temp open", Op::Open, "creating a temporary file for"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The order matters: the store is opened first, then the counters are cleared and the fault
    // armed, so that the fault strikes inside store_block and not while opening.
    RunStore store = open();
    const Cid cid = block_cid(c.what);
    env.clear();
    env.fail_nth(c.op, 1);
    auto stored = store.store_block(cid, bytes_of(c.what));
    ASSERT_FALSE(stored);
    const std::string failed = failed_step(store_dir(), c.step + " " + name(cid), kEio);
    // The run directory and the step once, after the prefixes of the
    // error and of the operation.
    EXPECT_EQ(stored.error(), StoreError::backend(StoreOp::Insert, failed));
    EXPECT_EQ(wrap_store_error(stored.error()).display(), "frame storage: Insert: " + failed);
    // Needs an empty directory at the start of each round, which is why the block published by the
    // retry is unlinked at the end of the loop.
    EXPECT_TRUE(list_dir(store_dir()).empty());
    // Nothing stays broken: the next attempt publishes.
    env.clear();
    ASSERT_TRUE(store.store_block(cid, bytes_of(c.what)));
    EXPECT_EQ(read_file(block_file(cid)), c.what);
    ::unlink(block_file(cid).c_str());
  }
}

TEST_F(RunStoreTest, DirectorySyncIsLeftToTheHeadThatNamesTheFile) {
  RunStore store = open();
  // Tied to a path, not to a call number, so the fault is still waiting when advance_head syncs
  // this directory. put_source succeeds in the meantime because it does not sync it.
  env.fail_on_path(Op::SyncDir, store_dir());
  auto cid = store.put_source(bytes_of("text"));
  ASSERT_TRUE(cid);
  EXPECT_EQ(list_dir(store_dir()), std::vector<std::string>{cid->to_string()});
  EXPECT_EQ(store.load_source(*cid).value(), bytes_of("text"));
  // The sync that failed would have made the name durable: the head that
  // names the block refuses to move without it.
  auto lock = acquire_writer_lock(store, block_cid("run"), std::nullopt).value();
  auto moved = advance_head(store, lock, std::nullopt, block_cid("head"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), RunStoreError::storage(failed_step(store_dir(), "syncing the directory", kEio)));
  // The heads directory exists but holds nothing: the failed sync left neither a head nor a
  // temporary file.
  EXPECT_EQ(list_dir(store_dir() + "/heads"), std::vector<std::string>{});
}

TEST_F(RunStoreTest, KeptWritesAreReadBackFromMemoryUntilForgotten) {
  // Generic because load_block and load_source fail with different error types. Any failure
  // becomes nullopt, so both can be compared with one optional string.
  auto text_of = [](auto bytes) -> std::optional<std::string> {
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  // Bundles the calls that differ between sources and blocks, so one loop can write, edit and load
  // either kind.
  struct Case {
    const char* what;
    std::function<Cid(RunStore&)> write;
    std::function<std::string(const Cid&)> file;
    std::function<std::optional<std::string>(RunStore&, const Cid&)> load;
    std::optional<std::string> edited;  // what a load gives once the file is read again
  };
  const Case cases[] = {
      {"source", [](RunStore& store) { return store.put_source(bytes_of("written")).value(); },
       [&](const Cid& cid) { return source_file(cid); },
       [&](RunStore& store, const Cid& cid) { return text_of(store.load_source(cid)); },
       std::nullopt},  // re-hashed on load: "source substituted"
      {"block",
       [](RunStore& store) {
         EXPECT_TRUE(store.store_block(block_cid("written"), bytes_of("written")));
         return block_cid("written");
       },
       [&](const Cid& cid) { return block_file(cid); },
       [&](RunStore& store, const Cid& cid) { return text_of(store.load_block(cid)); },
       "edited"},  // its reader checks it against the Cid
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunStore store = open();
    store.keep_written();
    const Cid cid = c.write(store);
    // The file is changed on disk while the store still holds the written bytes. Getting "written"
    // back with no new open proves that the answer came from memory.
    ASSERT_EQ(::chmod(c.file(cid).c_str(), 0600), 0);
    write_file(c.file(cid), "edited");
    const int opens = env.count(Op::Open);
    EXPECT_EQ(c.load(store, cid), "written");
    EXPECT_EQ(env.count(Op::Open), opens);
    // Once forgotten, the file is read again and the edit shows.
    store.forget_written();
    // One more open, and then the kinds part: the block returns "edited" unchecked, while the
    // source fails its hash and becomes nullopt.
    EXPECT_EQ(c.load(store, cid), c.edited);
    EXPECT_EQ(env.count(Op::Open), opens + 1);
    ::unlink(c.file(cid).c_str());
  }

  // Only so much is kept; the rest is read from its file.
  RunStore store = open(RunStore::kWrittenMemoBytes + 1);
  store.keep_written();
  const Cid large = store.put_source(std::vector<std::uint8_t>(RunStore::kWrittenMemoBytes + 1, 'x')).value();
  // Written after the one that did not fit, to show that an oversized entry is skipped without
  // using up the room or ending the keeping.
  const Cid small = store.put_source(bytes_of("small")).value();
  const int opens = env.count(Op::Open);
  EXPECT_TRUE(store.load_source(small));
  EXPECT_EQ(env.count(Op::Open), opens);
  EXPECT_TRUE(store.load_source(large));
  EXPECT_EQ(env.count(Op::Open), opens + 1);
}

// Lets another writer publish the target just before this one does.
class RacingEnv : public platform::EnvWrapper {
 public:
  RacingEnv(Env& target, std::string rival) : EnvWrapper(target), rival_(std::move(rival)) {}
  std::expected<void, platform::SysError> publish(const std::string& from, const std::string& to) override {
    // Must come before the forwarded call: the wrapped publish then finds the target taken, and
    // the store has to compare its bytes with the rival's.
    write_file(to, rival_);
    return EnvWrapper::publish(from, to);
  }
  std::expected<void, platform::SysError> sync_dir(const std::string& path) override {
    ++dir_syncs;
    return EnvWrapper::sync_dir(path);
  }
  int dir_syncs = 0;

 private:
  std::string rival_;
};

// The loads of one operation that reads many sources open the store
// directory once and each source's file once, relative to it; a source
// loaded again comes from the bytes verified the first time.
TEST_F(RunStoreTest, SourceLoadsOpenEachSourceOnce) {
  RunStore store = open();
  const Cid a = store.put_source(bytes_of("a")).value();
  const Cid b = store.put_source(bytes_of("bb")).value();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int opens = env.count(Op::Open);
    SourceLoads loads(store);
    // Seven loads of two sources, with repeats both directly after each other and after the other
    // source, so remembering only the latest one would cost extra opens.
    for (const Cid& cid : {a, b, a, a, b, b, a}) {
      auto loaded = loads.load(cid);
      ASSERT_TRUE(loaded) << loaded.error().display();
      EXPECT_EQ(std::vector<std::uint8_t>(loaded->begin(), loaded->end()), store.load_source(cid).value());
    }
    // load_source above opens each time; the loads opened the directory and
    // a and b, once each, every round anew.
    EXPECT_EQ(env.count(Op::Open), opens + 7 + 3);
  }

  // A memory store has no files to open.
  RunStore memory = RunStore::in_memory(64, env).value();
  const Cid kept = memory.put_source(bytes_of("kept")).value();
  const int opens = env.count(Op::Open);
  SourceLoads loads(memory);
  EXPECT_EQ(loads.load(kept).value().size(), 4u);
  EXPECT_EQ(loads.load(kept).value().size(), 4u);
  EXPECT_EQ(env.count(Op::Open), opens);
}

// Every failure of a load among others is what load_source reports alone,
// and a file edited after the loads have verified it goes unseen only by
// them.
TEST_F(RunStoreTest, SourceLoadsRefuseWhatLoadSourceRefuses) {
  // A limit of 8 lets "original" and "edited!!" through on size, leaving the hash to tell them
  // apart, and makes the nine-byte file oversized.
  RunStore store = open(8);
  const Cid edited = store.put_source(bytes_of("original")).value();
  ASSERT_EQ(::chmod(source_file(edited).c_str(), 0600), 0);
  write_file(source_file(edited), "edited!!");
  const Cid directory = raw_cid("a directory");
  ASSERT_EQ(::mkdir(source_file(directory).c_str(), 0700), 0);
  const Cid oversized = raw_cid("123456789");
  write_file(source_file(oversized), "123456789");
  const Cid block = block_cid("a block");

  struct Case {
    const char* what;
    Cid cid;
    RunStoreError error;
  };
  const Case cases[] = {
      {"edited", edited, RunStoreError::integrity("source substituted: " + edited.to_string())},
      {"missing", raw_cid("missing"), RunStoreError::storage(kNoEntry)},
      {"not a regular file", directory, RunStoreError::storage("record is not a regular file")},
      {"oversized", oversized, RunStoreError::storage("record bytes exceed limit 8")},
      {"not a raw Cid", block, RunStoreError::storage("source absent: " + block.to_string())},
  };
  const Cid fine = store.put_source(bytes_of("fine")).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store.load_source(c.cid).error(), c.error);
    SourceLoads loads(store);
    // A good load comes first, so each failure happens in a set of loads already at work, which is
    // where it could differ from load_source.
    ASSERT_TRUE(loads.load(fine));
    EXPECT_EQ(loads.load(c.cid).error(), c.error);
    // Refused again when asked again: nothing of a failure is kept.
    EXPECT_EQ(loads.load(c.cid).error(), c.error);
  }

  // Without the directory open, loads read by path and report the same.
  env.fail_on_path(Op::Open, store_dir());
  SourceLoads loads(store);
  EXPECT_EQ(loads.load(fine).value().size(), 4u);
  // The first case is the edited source: reading by path still checks the hash.
  EXPECT_EQ(loads.load(edited).error(), cases[0].error);
  env.clear();

  // Verified bytes serve the rest of the loads; new loads read the file again.
  SourceLoads before(store);
  ASSERT_TRUE(before.load(fine));
  ASSERT_EQ(::chmod(source_file(fine).c_str(), 0600), 0);
  // Same length as "fine", so a size check could not reveal the edit.
  write_file(source_file(fine), "FINE");
  EXPECT_EQ(before.load(fine).value().size(), 4u);
  EXPECT_EQ(SourceLoads(store).load(fine).error(), RunStoreError::integrity("source substituted: " + fine.to_string()));
}

// Many sources are read ahead on several threads (over an Env that allows
// it): each is verified there, and whatever failed there is read again by
// its load and refused as load_source refuses it.
TEST_F(RunStoreTest, SourcesReadAheadAreVerifiedAndFailuresReadAgain) {
  // Opened over the default environment in place of the fixture's env, since reading on several
  // threads depends on concurrent_reads(), asserted next.
  RunStore store = open_run_store(store_dir(), 8, platform::default_env()).value();
  ASSERT_TRUE(platform::default_env().concurrent_reads());
  std::vector<Cid> good;
  // Indexes 7 and 100 are used below, so this must create at least 101 sources, which holds while
  // kSourcesPerReader is 26 or more. The texts must also stay within the limit of 8 bytes.
  for (std::size_t i = 0; i < 4 * SourceLoads::kSourcesPerReader; ++i) {
    good.push_back(store.put_source(bytes_of("s" + std::to_string(i))).value());
  }
  // Edited before read_ahead, so its reader meets the bad bytes, whereas the source called later
  // is edited after it.
  const Cid edited = good[7];
  ASSERT_EQ(::chmod(source_file(edited).c_str(), 0600), 0);
  write_file(source_file(edited), "edited");
  const Cid directory = raw_cid("a directory");
  ASSERT_EQ(::mkdir(source_file(directory).c_str(), 0700), 0);
  const Cid oversized = raw_cid("123456789");
  write_file(source_file(oversized), "123456789");
  const Cid missing = raw_cid("missing");
  const Cid block = block_cid("a block");

  // Every source twice, the bad ones among them.
  std::vector<const Cid*> wanted;
  // The list holds pointers, so good must not grow from here on: a reallocation would leave them
  // dangling. The edited source is in good as well and is therefore wanted three times.
  for (const Cid* bad : {&edited, &directory, &oversized, &missing, &block}) wanted.push_back(bad);
  for (int twice = 0; twice < 2; ++twice) {
    for (const Cid& cid : good) wanted.push_back(&cid);
  }
  SourceLoads loads(store);
  loads.read_ahead(wanted);
  // What was read ahead is what the loads give, an edit since unseen.
  const Cid later = good[100];
  ASSERT_EQ(::chmod(source_file(later).c_str(), 0600), 0);
  write_file(source_file(later), "later");
  for (const Cid* cid : wanted) {
    // Left out because they are checked on their own below. For the later one, load_source and the
    // loads are meant to disagree.
    if (*cid == edited || *cid == later) continue;
    auto expected = store.load_source(*cid);
    auto loaded = loads.load(*cid);
    if (expected) {
      ASSERT_TRUE(loaded) << loaded.error().display();
      EXPECT_EQ(std::vector<std::uint8_t>(loaded->begin(), loaded->end()), *expected);
    } else {
      EXPECT_EQ(loaded.error(), expected.error());
    }
  }
  EXPECT_EQ(loads.load(edited).error(), RunStoreError::integrity("source substituted: " + edited.to_string()));
  // 4 bytes are the original "s100"; the file now holds the 5 bytes of "later". The loads answer
  // from what they verified, while load_source reads the file and refuses it.
  EXPECT_EQ(loads.load(later).value().size(), 4u);
  EXPECT_EQ(store.load_source(later).error(), RunStoreError::integrity("source substituted: " + later.to_string()));
}

// A machine out of processes or threads refuses every reader: the sources
// read ahead are then read by their loads, whole, and each take finds
// nothing read and leaves its Cid to the caller; no exception leaves
// either, and nothing is left running or open.
TEST(ReadAheadWithoutThreads, EverythingIsReadOnTheCallersThread) {
  const TempDir dir = platform::testing::dir_in_tmp();
  const std::string store_dir = dir / "store";
  std::vector<Cid> sources;
  {
    // All sources are written and this store is closed before the starved part begins, which only
    // reads.
    RunStore store = open_run_store(store_dir, 64, platform::default_env()).value();
    for (std::size_t i = 0; i < 4 * SourceLoads::kSourcesPerReader; ++i) {
      sources.push_back(store.put_source(bytes_of("s" + std::to_string(i))).value());
    }
  }
  ASSERT_TRUE(platform::testing::hand_to_nobody(dir.path()));
  // The callback gathers its findings in a string instead of asserting, and the test compares that
  // string with an empty one at the end.
  const platform::testing::Starved starved = platform::testing::check_starved([&]() -> std::string {
    // Taken before anything is opened. The matching listing comes after the inner scope has
    // closed, when the store, the loads and the read-ahead are destroyed and must have given back
    // their descriptors.
    const std::vector<std::string> descriptors = list_dir("/proc/self/fd");
    std::string found;
    {
      RunStore store = open_run_store(store_dir, 64, platform::default_env()).value();
      std::vector<const Cid*> wanted;
      for (const Cid& cid : sources) wanted.push_back(&cid);
      SourceLoads loads(store);
      loads.read_ahead(wanted);
      for (const Cid& cid : sources) {
        auto loaded = loads.load(cid);
        if (!loaded || !std::ranges::equal(*loaded, store.load_source(cid).value())) {
          found += "source " + cid.to_string() + " differs; ";
        }
      }
      auto ahead = ReadAhead::open(platform::default_env(), store_dir, 64);
      if (!ahead) return "the store directory did not open";
      // The chain reader, and then the readers of the wants.
      const Cid chain = block_cid("a node");
      // This block was not stored, so the chain has nothing to yield; what matters is that asking
      // to follow it neither throws nor leaves a take waiting.
      ahead->follow_chain(chain, 8);
      for (const Cid& cid : sources) ahead->want(cid, ReadAhead::Kind::Other);
      ahead->flush();
      // No reader read anything ahead: each take, the chain's first among
      // them, hands its Cid back to the caller at once, who reads it whole
      // itself.
      if (ahead->take(chain)) found += "the chain's first node taken; ";
      for (std::size_t i = 0; i < sources.size(); ++i) {
        const Cid& cid = sources[i];
        if (ahead->take(cid)) found += "taken " + cid.to_string() + " though no reader ran; ";
        auto read = store.load_source(cid);
        if (!read || *read != bytes_of("s" + std::to_string(i))) found += "read " + cid.to_string() + " differs; ";
      }
    }
    // Linux lists one entry per thread here, so 1 means that only the calling thread remains.
    if (list_dir("/proc/self/task").size() != 1) found += "threads left; ";
    if (list_dir("/proc/self/fd") != descriptors) found += "descriptors left open; ";
    return found;
  });
  // A machine where the shortage cannot be arranged skips the test, so that it does not pass
  // without having checked anything.
  if (!starved.cannot.empty()) GTEST_SKIP() << starved.cannot;
  EXPECT_EQ(starved.found, "");
}

TEST_F(RunStoreTest, LosingAPublishRaceToTheSameBytesSucceeds) {
  // The rival writes the very bytes being stored, so the lost race counts as success: under a
  // content address it does not matter who wrote them.
  RacingEnv racing(platform::default_env(), "node");
  auto store = open_run_store(store_dir(), 64, racing);
  ASSERT_TRUE(store);
  const Cid cid = block_cid("node");
  ASSERT_TRUE(store->store_block(cid, bytes_of("node")));
  // Only the published name is left, so the loser has removed its own temporary file.
  EXPECT_EQ(list_dir(store_dir()), std::vector<std::string>{cid.to_string() + ".cbor"});
  // Whoever published it, the head that names it syncs the directory.
  EXPECT_EQ(racing.dir_syncs, 0);
}

TEST_F(RunStoreTest, LosingAPublishRaceToOtherBytesIsACollision) {
  RacingEnv racing(platform::default_env(), "rival");
  auto store = open_run_store(store_dir(), 64, racing);
  ASSERT_TRUE(store);
  const Cid cid = block_cid("node");
  auto stored = store->store_block(cid, bytes_of("node"));
  ASSERT_FALSE(stored);
  // The name was free at the first look, so this is the collision text of the publish step and not
  // kOccupied.
  EXPECT_EQ(stored.error(), StoreError::backend(StoreOp::Insert, failed_step(store_dir(), "storing " + name(cid),
                                                                             "content address collision")));
  EXPECT_EQ(list_dir(store_dir()), std::vector<std::string>{cid.to_string() + ".cbor"});
  // The bytes that got there first stay: publishing does not overwrite an existing target.
  EXPECT_EQ(read_file(block_file(cid)), "rival");
}

TEST_F(RunStoreTest, TooManyTemporaryFiles) {
  RunStore store = open();
  env.fix_random(0);  // every name drawn is ".tmpAAAAAA.locked"
  // With the random source fixed, each attempt draws this taken name again. The store has to give
  // up with an error after a bounded number of tries instead of looping.
  write_file(store_dir() + "/.tmpAAAAAA.locked", "");
  const Cid cid = block_cid("node");
  auto stored = store.store_block(cid, bytes_of("node"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(),
            StoreError::backend(StoreOp::Insert, failed_step(store_dir(), "creating a temporary file for " + name(cid),
                                                             "too many temporary files exist")));
}

TEST(WriteBlockFileTest, PathWithoutParent) {
  // Neither path has a parent directory that could hold the temporary file, so the call is refused
  // with an error of its own.
  for (const char* path : {"", "/"}) {
    auto wrote = write_block_file(platform::default_env(), path, bytes_of("x"), 8);
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), RunStoreError::storage("store has no parent"));
  }
}

// --- helpers --------------------------------------------------------------

TEST(CheckRecordSizeTest, TheLimitItselfFits) {
  // The limit is inclusive: 256 against 256 passes and 257 fails. A size of zero passes as well.
  EXPECT_TRUE(check_record_size(0, 1));
  EXPECT_TRUE(check_record_size(256, 256));
  auto over = check_record_size(257, 256);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, platform::ErrorKind::InvalidData);
  // The same wording the store's own errors embed, so changing it here changes the messages
  // expected by the tests of blocks and sources above.
  EXPECT_EQ(over.error().display(), "record bytes exceed limit 256");
}

TEST(WrapStoreErrorTest, EveryKindBecomesStorage) {
  const Cid a = block_cid("a");
  const Cid b = block_cid("b");
  struct Case {
    StoreError error;
    std::string message;
  };
  // For backend errors the operation's name becomes part of the message, as in "Get: ...". The
  // "frame storage: " prefix is not in the message; display() adds it.
  const Case cases[] = {
      {StoreError::not_found(a), "node not found: " + a.to_string()},
      {StoreError::from_codec(ipld::CodecError::verification(a, b)),
       "content verification failed: expected " + a.to_string() + ", computed " + b.to_string()},
      {StoreError::backend(StoreOp::Get, "record is not a regular file"), "Get: record is not a regular file"},
      {StoreError::backend(StoreOp::Insert, "run directory /x: writing y.cbor: boom"),
       "Insert: run directory /x: writing y.cbor: boom"},
      {StoreError::collision(a), "content-id collision: " + a.to_string() + " already holds different bytes"},
      {StoreError::typed_read_mismatch(a), "typed read did not preserve the identity named by " + a.to_string()},
  };
  for (const Case& c : cases) {
    RunStoreError wrapped = wrap_store_error(c.error);
    EXPECT_EQ(wrapped.kind, RunStoreErrorKind::Storage);
    EXPECT_EQ(wrapped.message, c.message);
  }
}

}  // namespace
}  // namespace sorv::run_store
