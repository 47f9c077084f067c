// One writer per run: an exclusive, non-blocking flock on the run's lock file,
// and the run's head file, checked before every side effect and replaced
// durably once the writer's appends are stored.
//
// Files in the store directory, named by the run id's Cid text:
//   locks/<run id>   empty; only its advisory lock matters. Created 0600,
//                    never written, truncated or deleted.
//   heads/<run id>   the head Cid's text and one line feed. Read with a limit
//                    of 256 bytes as UTF-8, surrounding white space ignored;
//                    a missing file means the run has no head yet ("<absent>"
//                    in messages).
// A memory store has neither file; only the process check applies to it.
//
// The lock descriptor is close-on-exec, so an exec'd child never holds it. A
// forked child inherits the descriptor but not the ownership: only the
// process that took the lock may unlock it.
#pragma once

#include "ipld/cid.hpp"
#include "platform/env.hpp"
#include "run_store/errors.hpp"
#include "run_store/run_store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace sorv::run_store {

inline constexpr std::uint64_t kHeadFileLimit = 256;

// Releases on destruction (release_writer_lock); movable, not copyable.
class RunWriterLock {
 public:
  ~RunWriterLock() { release_writer_lock(*this); }
  RunWriterLock(RunWriterLock&&) noexcept = default;
  RunWriterLock& operator=(RunWriterLock&& other) noexcept;
  RunWriterLock(const RunWriterLock&) = delete;
  RunWriterLock& operator=(const RunWriterLock&) = delete;

  // The store's canonical directory when the lock was taken; empty for memory.
  const std::optional<std::string>& store_path() const { return store_path_; }
  const ipld::Cid& run_id() const { return run_id_; }
  // The lock file's descriptor; -1 for a memory store or once released.
  int fd() const { return file_.fd(); }
  std::uint32_t owner_pid() const { return owner_pid_; }

  friend void release_writer_lock(RunWriterLock& lock);
  friend std::expected<RunWriterLock, RunStoreError> acquire_writer_lock(const RunStore& store, const ipld::Cid& run_id,
                                                                         const std::optional<ipld::Cid>& expected_head,
                                                                         bool sweep);

 private:
  RunWriterLock(std::optional<std::string> store_path, const ipld::Cid& run_id, platform::File file,
                std::uint32_t owner_pid, platform::Env& env)
      : store_path_(std::move(store_path)),
        run_id_(run_id),
        file_(std::move(file)),
        owner_pid_(owner_pid),
        env_(&env) {}

  std::optional<std::string> store_path_;
  ipld::Cid run_id_;
  platform::File file_;
  std::uint32_t owner_pid_;
  platform::Env* env_;
};

// Takes the run's lock, then checks it with ensure_writer against
// `expected_head` (none for a new run, whose head file must not exist yet).
// Conflict "run {} already has a writer; release its session before resuming"
// while another open of the lock file holds it, in this process or another;
// for any other lock failure step_failed (errors.hpp) "cannot lock run {}",
// and "creating locks" or "opening locks/{run id}" when the directory or the
// file cannot be made. A failure leaves no lock held. Once the lock is held and checked, sweeps the temporary files
// killed writers left in the store (sweep_abandoned_temporaries), unless
// `sweep` is false: the caller then sweeps before it writes.
std::expected<RunWriterLock, RunStoreError> acquire_writer_lock(const RunStore& store, const ipld::Cid& run_id,
                                                                const std::optional<ipld::Cid>& expected_head,
                                                                bool sweep = true);

// Succeeds when this process took `lock`, the lock belongs to `store` and the
// head file names `expected_head` (or is missing when it is none). Otherwise
// Conflict "session belongs to another process or store; open a fresh
// session" or "run {} expected head {}, current head {}; resume the current
// locator or create a new run explicitly"; step_failed "reading heads/{run
// id}" for an unreadable head file (over 256 bytes: "record bytes exceed
// limit 256"); Integrity for one that is not UTF-8 or not a dag-cbor profile
// Cid. Changes nothing.
std::expected<void, RunStoreError> ensure_writer(const RunStore& store, const RunWriterLock& lock,
                                                 const std::optional<ipld::Cid>& expected_head);

// ensure_writer, then replaces the head file with `new_head`: sync the store
// directory (so the blocks the head names are durable first), write a
// temporary file in "heads", sync it, rename it over the head file, sync
// "heads". Failures are step_failed "creating heads", "syncing the directory"
// or "replacing heads/{run id}" with the system's text; one before the rename
// leaves the old head file as it was, one at the last sync has the new head
// in place. Nothing is written for a memory store.
std::expected<void, RunStoreError> advance_head(const RunStore& store, const RunWriterLock& lock,
                                                const std::optional<ipld::Cid>& expected_head,
                                                const ipld::Cid& new_head);

// The same replacement for a writer whose ensure_writer against the current
// head has passed, with nothing since but block writes: a session's call
// checks before each of its appends, and replaces the head once, at its end,
// without reading the head file again here. It still refuses a lock of another process or store (the Conflict of
// ensure_writer) and a head outside the profile, and "heads" must exist (the
// run's first head made it).
std::expected<void, RunStoreError> replace_head(const RunStore& store, const RunWriterLock& lock,
                                                const ipld::Cid& new_head);

// Unlocks (only in the process that took the lock) and closes the descriptor
// (in any process). The lock file stays. Idempotent.
void release_writer_lock(RunWriterLock& lock);

// The head a head file's bytes name: UTF-8 (else Integrity), surrounding
// Unicode white space ignored, a dag-cbor profile Cid (else its frame error).
std::expected<ipld::Cid, RunStoreError> parse_head_file(std::span<const std::uint8_t> bytes);

// The head the run's head file names; nothing when it is missing, and for a
// memory store. Errors as ensure_writer's for an unreadable head file.
std::expected<std::optional<ipld::Cid>, RunStoreError> read_run_head(const RunStore& store, const ipld::Cid& run_id);

// The run's head file, or nothing for a memory store.
std::optional<std::string> head_file_path(const RunStore& store, const ipld::Cid& run_id);

}  // namespace sorv::run_store
