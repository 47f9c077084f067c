#include "run_store/writer_lock.hpp"

#include "platform/fault_env.hpp"
#include "platform/power_loss_env.hpp"
#include "platform/temp_dir.hpp"
#include "run_store/conflict_texts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace sorv::run_store {
namespace {

using ipld::Cid;
using ipld::Codec;
using platform::FaultEnv;
using platform::in_child;
using platform::list_dir;
using platform::mode_of;
using platform::Op;
using platform::read_file;
using platform::TempDir;
using platform::write_file;
using testing::failed_step;
using testing::head_conflict;
using testing::writer_conflict;

Cid node(std::string_view s) { return ipld::cid_of_bytes(Codec::DagCbor, s); }

const Cid kRun = node("genesis");
const Cid kHead1 = node("first");
const Cid kHead2 = node("second");

const RunStoreError kForeign =
    RunStoreError::conflict("session belongs to another process or store; open a fresh session");

class WriterLockTest : public ::testing::Test {
 protected:
  WriterLockTest() : store(open_run_store(dir / "store", 1024, env).value()) {}

  std::string store_dir() const { return dir / "store"; }
  std::string head_file() const { return store_dir() + "/heads/" + kRun.to_string(); }
  std::string lock_file() const { return store_dir() + "/locks/" + kRun.to_string(); }
  void write_head(const std::string& content) {
    ::mkdir((store_dir() + "/heads").c_str(), 0700);
    write_file(head_file(), content);
  }

  TempDir dir;
  FaultEnv env{platform::default_env()};
  RunStore store;
};

TEST(MemoryWriterLockTest, OnlyTheProcessCheckApplies) {
  FaultEnv env(platform::default_env());
  auto store = RunStore::in_memory(1024, env).value();
  auto lock = acquire_writer_lock(store, kRun, std::nullopt);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->fd(), -1);
  EXPECT_FALSE(lock->store_path());
  EXPECT_EQ(lock->run_id(), kRun);
  EXPECT_EQ(lock->owner_pid(), static_cast<std::uint32_t>(::getpid()));
  // There is no head file to disagree with.
  EXPECT_TRUE(ensure_writer(store, *lock, kHead1));
  EXPECT_TRUE(advance_head(store, *lock, kHead1, kHead2));
  EXPECT_FALSE(head_file_path(store, kRun));
  // A second writer of a memory run is not refused: nothing is shared.
  EXPECT_TRUE(acquire_writer_lock(store, kRun, std::nullopt));
  for (std::size_t op = 0; op < platform::kOpCount; ++op) EXPECT_EQ(env.count(static_cast<Op>(op)), 0) << op;
}

TEST_F(WriterLockTest, AcquireCreatesAPrivateCloseOnExecLockFile) {
  mode_t old = ::umask(0);
  auto lock = acquire_writer_lock(store, kRun, std::nullopt);
  ::umask(old);
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_EQ(lock->store_path(), store_dir());
  EXPECT_NE(lock->fd(), -1);
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(mode_of(store_dir() + "/locks"), 0700u);
  EXPECT_EQ(mode_of(lock_file()), 0600u);
  EXPECT_EQ(read_file(lock_file()), "");
  // Taking the lock writes no head.
  EXPECT_EQ(list_dir(store_dir()), std::vector<std::string>{"locks"});
}

TEST_F(WriterLockTest, SecondWriterInOneProcessWaitsForTheFirstToGo) {
  std::optional<RunWriterLock> first(acquire_writer_lock(store, kRun, std::nullopt).value());
  auto second = acquire_writer_lock(store, kRun, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), RunStoreError::conflict(writer_conflict(kRun)));
  EXPECT_EQ(second.error().display(), "run writer conflict: " + writer_conflict(kRun));

  // Another run in the same store is independent.
  EXPECT_TRUE(acquire_writer_lock(store, node("other run"), std::nullopt));

  first.reset();
  EXPECT_TRUE(acquire_writer_lock(store, kRun, std::nullopt));
  // The lock file outlives every lock.
  EXPECT_EQ(read_file(lock_file()), "");
}

TEST_F(WriterLockTest, ReleaseUnlocksOnceAndMovesCarryTheLock) {
  auto lock = acquire_writer_lock(store, kRun, std::nullopt);
  ASSERT_TRUE(lock);
  RunWriterLock moved = std::move(*lock);
  EXPECT_EQ(lock->fd(), -1);
  EXPECT_NE(moved.fd(), -1);
  // The moved-from object holds nothing to release.
  lock = std::unexpected(RunStoreError::storage("gone"));
  EXPECT_EQ(env.count(Op::Unlock), 0);
  EXPECT_FALSE(acquire_writer_lock(store, kRun, std::nullopt));

  release_writer_lock(moved);
  release_writer_lock(moved);
  EXPECT_EQ(moved.fd(), -1);
  EXPECT_EQ(env.count(Op::Unlock), 1);
  EXPECT_TRUE(acquire_writer_lock(store, kRun, std::nullopt));
}

TEST_F(WriterLockTest, NewRunRefusedWhenAHeadAlreadyExists) {
  write_head(kHead1.to_string() + "\n");
  auto lock = acquire_writer_lock(store, kRun, std::nullopt);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), RunStoreError::conflict(head_conflict(kRun, std::nullopt, kHead1)));
  // No lock is left held.
  EXPECT_TRUE(acquire_writer_lock(store, kRun, kHead1));
}

TEST_F(WriterLockTest, ResumeRefusedWhenTheHeadIsMissing) {
  auto lock = acquire_writer_lock(store, kRun, kHead1);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), RunStoreError::conflict(head_conflict(kRun, kHead1, std::nullopt)));
}

TEST_F(WriterLockTest, LockFailuresOtherThanContention) {
  env.fail_nth(Op::Lock, 1, ENOLCK);
  auto lock = acquire_writer_lock(store, kRun, std::nullopt);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), RunStoreError::storage(
                              failed_step(store_dir(), "cannot lock run " + kRun.to_string(), std::strerror(ENOLCK))));

  env.fail_nth(Op::Open, 1, EACCES);
  auto unopened = acquire_writer_lock(store, kRun, std::nullopt);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), RunStoreError::storage(failed_step(store_dir(), "opening locks/" + kRun.to_string(),
                                                                 std::strerror(EACCES))));

  env.fail_nth(Op::CreateDirs, 1, ENOSPC);
  auto no_dir = acquire_writer_lock(store, kRun, std::nullopt);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), RunStoreError::storage(failed_step(store_dir(), "creating locks", std::strerror(ENOSPC))));
  EXPECT_TRUE(acquire_writer_lock(store, kRun, std::nullopt));
}

TEST_F(WriterLockTest, RunIdOutsideTheProfileNamesNoFile) {
  const Cid raw = ipld::cid_of_bytes(Codec::Raw, "genesis");
  auto lock = acquire_writer_lock(store, raw, std::nullopt);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), RunStoreError::integrity(
                              "CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55"));
  EXPECT_EQ(list_dir(store_dir()), std::vector<std::string>{});
}

TEST_F(WriterLockTest, AdvanceHeadReplacesTheHeadFileDurably) {
  mode_t old = ::umask(0);
  auto lock = acquire_writer_lock(store, kRun, std::nullopt).value();
  ASSERT_TRUE(advance_head(store, lock, std::nullopt, kHead1));
  ::umask(old);
  EXPECT_EQ(read_file(head_file()), kHead1.to_string() + "\n");
  EXPECT_EQ(mode_of(store_dir() + "/heads"), 0700u);
  EXPECT_EQ(mode_of(head_file()), 0600u);
  EXPECT_EQ(head_file_path(store, kRun), head_file());
  // The store directory first, for the blocks; then "heads", for the name.
  EXPECT_EQ(env.count(Op::SyncDir), 2);
  EXPECT_EQ(env.count(Op::Sync), 1);

  ASSERT_TRUE(advance_head(store, lock, kHead1, kHead2));
  EXPECT_EQ(read_file(head_file()), kHead2.to_string() + "\n");
  EXPECT_EQ(list_dir(store_dir() + "/heads"), std::vector<std::string>{kRun.to_string()});
  EXPECT_TRUE(ensure_writer(store, lock, kHead2));

  // A stale session cannot move the head back.
  auto stale = advance_head(store, lock, kHead1, node("third"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), RunStoreError::conflict(head_conflict(kRun, kHead1, kHead2)));
  EXPECT_EQ(read_file(head_file()), kHead2.to_string() + "\n");
}

TEST_F(WriterLockTest, ReplaceHeadChecksTheLockButDoesNotReadTheHeadFile) {
  auto lock = acquire_writer_lock(store, kRun, std::nullopt).value();
  ASSERT_TRUE(advance_head(store, lock, std::nullopt, kHead1));
  const int reads = env.count(Op::Read);
  const int dir_syncs = env.count(Op::SyncDir);
  const int syncs = env.count(Op::Sync);
  ASSERT_TRUE(replace_head(store, lock, kHead2));
  EXPECT_EQ(read_file(head_file()), kHead2.to_string() + "\n");
  EXPECT_EQ(env.count(Op::Read), reads);
  // The same syncs as advance_head: the store directory, then the new file
  // and "heads".
  EXPECT_EQ(env.count(Op::SyncDir), dir_syncs + 2);
  EXPECT_EQ(env.count(Op::Sync), syncs + 1);

  RunStore other = open_run_store(dir / "other", 1024, env).value();
  struct Case {
    const char* what;
    std::function<std::expected<void, RunStoreError>()> replace;
    RunStoreError error;
  };
  const Case cases[] = {
      {"another store", [&] { return replace_head(other, lock, node("third")); }, kForeign},
      {"a head outside the profile", [&] { return replace_head(store, lock, ipld::cid_of_bytes(Codec::Raw, "x")); },
       RunStoreError::integrity("CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = c.replace();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(read_file(head_file()), kHead2.to_string() + "\n");
  }
  // A forked child holds the descriptor, not the lock.
  EXPECT_EQ(in_child([&] {
              auto refused = replace_head(store, lock, node("third"));
              return !refused && refused.error() == kForeign ? 0 : 1;
            }),
            0);
  EXPECT_EQ(read_file(head_file()), kHead2.to_string() + "\n");
}

// What a power cut leaves: the blocks a head names are durable before the
// head is, though no block write syncs the store directory itself.
TEST(WriterLockPowerLossTest, BlocksAreDurableOnceAHeadNamesThem) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named by a head" : "named by nothing");
    TempDir disk, image;
    const std::string dir = disk / "store";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    platform::NoSyncEnv fast{platform::default_env()};
    platform::PowerLossEnv power{fast, dir};
    RunStore store = open_run_store(dir, 1024, power).value();
    const Cid block = node("block");
    ASSERT_TRUE(store.store_block(block, std::vector<std::uint8_t>{'b', 'l', 'o', 'c', 'k'}));
    const Cid source = store.put_source(std::vector<std::uint8_t>{'s'}).value();
    auto lock = acquire_writer_lock(store, kRun, std::nullopt).value();
    if (named) {
      ASSERT_TRUE(advance_head(store, lock, std::nullopt, block));
    }
    power.cut();
    power.materialize(image.path());
    const std::vector<std::string> names = list_dir(image.path());
    const bool kept = std::find(names.begin(), names.end(), block.to_string() + ".cbor") != names.end() &&
                      std::find(names.begin(), names.end(), source.to_string()) != names.end();
    EXPECT_EQ(kept, named);
    if (named) {
      EXPECT_EQ(read_file(image / ("heads/" + kRun.to_string())), block.to_string() + "\n");
    }
  }
}

TEST_F(WriterLockTest, AdvanceHeadRefusesAHeadItCouldNotReadBack) {
  auto lock = acquire_writer_lock(store, kRun, std::nullopt).value();
  auto raw = advance_head(store, lock, std::nullopt, ipld::cid_of_bytes(Codec::Raw, "x"));
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().kind, RunStoreErrorKind::Integrity);
  EXPECT_FALSE(std::filesystem::exists(head_file()));
}

TEST_F(WriterLockTest, FailedAdvanceBeforeTheRenameKeepsTheOldHead) {
  auto lock = acquire_writer_lock(store, kRun, std::nullopt).value();
  ASSERT_TRUE(advance_head(store, lock, std::nullopt, kHead1));
  const std::string heads = store_dir() + "/heads";
  struct Case {
    const char* what;
    Op op;
    std::string path;  // empty: the nth call of `op` from now
    std::string step;  // the one the error names
    int nth = 1;
  };
  const std::string replacing = "replacing heads/" + kRun.to_string();
  const Case cases[] = {
      {"store directory sync", Op::SyncDir, store_dir(), "syncing the directory"},
      {"head file read", Op::Open, "", "reading heads/" + kRun.to_string()},
      {"temporary file", Op::Open, "", replacing, 2},
      {"write", Op::Write, "", replacing},
      {"sync", Op::Sync, "", replacing},
      {"rename", Op::Rename, "", replacing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.clear();
    if (c.path.empty()) {
      env.fail_nth(c.op, c.nth);
    } else {
      env.fail_on_path(c.op, c.path);
    }
    auto moved = advance_head(store, lock, kHead1, kHead2);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), RunStoreError::storage(failed_step(store_dir(), c.step, std::strerror(EIO))));
    EXPECT_EQ(read_file(head_file()), kHead1.to_string() + "\n");
    EXPECT_EQ(list_dir(heads), std::vector<std::string>{kRun.to_string()});
  }
}

TEST_F(WriterLockTest, FailedSyncOfHeadsIsReportedWithTheNewHeadInPlace) {
  auto lock = acquire_writer_lock(store, kRun, std::nullopt).value();
  env.fail_on_path(Op::SyncDir, store_dir() + "/heads");
  auto moved = advance_head(store, lock, std::nullopt, kHead1);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), RunStoreError::storage(
                               failed_step(store_dir(), "replacing heads/" + kRun.to_string(), std::strerror(EIO))));
  EXPECT_EQ(read_file(head_file()), kHead1.to_string() + "\n");
}

TEST_F(WriterLockTest, HeadFileForms) {
  const std::string text = kHead1.to_string();
  struct Case {
    const char* what;
    std::string content;
    std::optional<RunStoreError> error;  // none: the file names kHead1
  };
  const Case cases[] = {
      {"with line feed", text + "\n", std::nullopt},
      {"without line feed", text, std::nullopt},
      {"surrounding blanks", "  \t" + text + " \r\n\n", std::nullopt},
      {"unicode white space", "\xc2\xa0" + text + "\xe3\x80\x80", std::nullopt},
      {"exactly 256 bytes", text + std::string(256 - text.size(), '\n'), std::nullopt},
      {"257 bytes", text + std::string(257 - text.size(), '\n'),
       RunStoreError::storage(
           failed_step(store_dir(), "reading heads/" + kRun.to_string(), "record bytes exceed limit 256"))},
      {"invalid utf-8", text + "\xff\n", RunStoreError::integrity("invalid utf-8 sequence of 1 bytes from index 59")},
      {"cut utf-8", text + "\xe3\x80", RunStoreError::integrity("incomplete utf-8 byte sequence from index 59")},
      {"raw cid", ipld::cid_of_bytes(Codec::Raw, "first").to_string() + "\n",
       RunStoreError::integrity("CID is not the content-addressable profile: expected dag-cbor codec 0x71, got 0x55")},
      {"empty", "", RunStoreError::integrity("invalid CID: Input too short")},
      {"two cids", text + " " + text, std::nullopt},  // checked below: refused as some invalid CID
  };
  auto lock = acquire_writer_lock(store, kRun, std::nullopt).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_head(c.content);
    auto checked = ensure_writer(store, lock, kHead1);
    if (std::string_view(c.what) == "two cids") {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, RunStoreErrorKind::Integrity);
      EXPECT_TRUE(checked.error().message.starts_with("invalid CID: ")) << checked.error().message;
    } else if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().display();
    }
  }
}

TEST_F(WriterLockTest, HeadFileThatIsADirectory) {
  auto lock = acquire_writer_lock(store, kRun, std::nullopt).value();
  ASSERT_EQ(::mkdir((store_dir() + "/heads").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(head_file().c_str(), 0700), 0);
  EXPECT_EQ(ensure_writer(store, lock, std::nullopt).error(),
            RunStoreError::storage(
                failed_step(store_dir(), "reading heads/" + kRun.to_string(), "record is not a regular file")));
}

TEST_F(WriterLockTest, HeadEditedByHandIsAConflictNamingBoth) {
  auto lock = acquire_writer_lock(store, kRun, std::nullopt).value();
  ASSERT_TRUE(advance_head(store, lock, std::nullopt, kHead1));
  write_head(kHead2.to_string() + "\n");
  auto moved = advance_head(store, lock, kHead1, node("third"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), RunStoreError::conflict(head_conflict(kRun, kHead1, kHead2)));

  std::filesystem::remove(head_file());
  EXPECT_EQ(ensure_writer(store, lock, kHead1).error(),
            RunStoreError::conflict(head_conflict(kRun, kHead1, std::nullopt)));
}

TEST_F(WriterLockTest, LockBelongsToItsStore) {
  auto lock = acquire_writer_lock(store, kRun, std::nullopt).value();

  // The same directory reached another way is the same store.
  ASSERT_EQ(::symlink(store_dir().c_str(), (dir / "alias").c_str()), 0);
  auto alias = open_run_store(dir / "alias", 1024, env).value();
  EXPECT_TRUE(ensure_writer(alias, lock, std::nullopt));

  auto other = open_run_store(dir / "other", 1024, env).value();
  EXPECT_EQ(ensure_writer(other, lock, std::nullopt).error(), kForeign);
  auto memory = RunStore::in_memory(1024).value();
  EXPECT_EQ(ensure_writer(memory, lock, std::nullopt).error(), kForeign);
  auto memory_lock = acquire_writer_lock(memory, kRun, std::nullopt).value();
  EXPECT_EQ(ensure_writer(store, memory_lock, std::nullopt).error(), kForeign);
}

TEST_F(WriterLockTest, ForkedChildNeitherOwnsNorTakesNorFreesTheLock) {
  auto parent_lock = acquire_writer_lock(store, kRun, std::nullopt);
  ASSERT_TRUE(parent_lock);
  ASSERT_TRUE(advance_head(store, *parent_lock, std::nullopt, kHead1));

  const int status = in_child([&]() -> int {
    // The inherited lock does not make the child a writer.
    auto owned = ensure_writer(store, *parent_lock, kHead1);
    if (owned || owned.error() != kForeign) return 1;
    if (advance_head(store, *parent_lock, kHead1, kHead2)) return 2;
    // Nor can it take the lock itself while the parent holds it.
    auto taken = acquire_writer_lock(store, kRun, kHead1);
    if (taken || taken.error() != RunStoreError::conflict(writer_conflict(kRun))) return 3;
    // Dropping its copy closes the descriptor without unlocking the parent.
    const int unlocks = env.count(Op::Unlock);
    const int fd = parent_lock->fd();
    parent_lock = std::unexpected(RunStoreError::storage("dropped"));
    if (env.count(Op::Unlock) != unlocks) return 4;
    if (::fcntl(fd, F_GETFD) != -1) return 5;
    auto still = acquire_writer_lock(store, kRun, kHead1);
    if (still || still.error() != RunStoreError::conflict(writer_conflict(kRun))) return 6;
    return 0;
  });
  EXPECT_EQ(status, 0);

  // The parent still holds and owns its lock.
  auto second = acquire_writer_lock(store, kRun, kHead1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), RunStoreError::conflict(writer_conflict(kRun)));
  EXPECT_TRUE(advance_head(store, *parent_lock, kHead1, kHead2));
  EXPECT_EQ(read_file(head_file()), kHead2.to_string() + "\n");

  // Once the parent lets go, a child may take it.
  parent_lock = std::unexpected(RunStoreError::storage("released"));
  EXPECT_EQ(in_child([&]() -> int { return acquire_writer_lock(store, kRun, kHead2) ? 0 : 1; }), 0);
}

}  // namespace
}  // namespace sorv::run_store
