#include "run_store/writer_lock.hpp"

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "platform/beneath.hpp"
#include "platform/durable_replace.hpp"
#include "platform/file_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <vector>

namespace sorv::run_store {

namespace {

using platform::ErrorKind;

constexpr std::string_view kLocksDir = "locks";
constexpr std::string_view kHeadsDir = "heads";
constexpr std::string_view kAbsent = "<absent>";

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

RunStoreError foreign_session() {
  return RunStoreError::conflict("session belongs to another process or store; open a fresh session");
}

std::string run_file(const std::string& store_dir, std::string_view sub, const ipld::Cid& run_id) {
  return platform::join_path(platform::join_path(store_dir, sub), run_id.to_string());
}

// A doubled or trailing separator and "." change nothing.
bool same_path(std::string_view a, std::string_view b) {
  const auto absolute = [](std::string_view p) { return p.starts_with('/'); };
  return absolute(a) == absolute(b) && platform::path_names(a) == platform::path_names(b);
}

// "{verb} heads/{run id}".
std::string head_step(std::string_view verb, const ipld::Cid& run_id) {
  std::string step(verb);
  step += " ";
  step += kHeadsDir;
  step += "/";
  step += run_id.to_string();
  return step;
}

std::string head_text(const std::optional<ipld::Cid>& head) { return head ? head->to_string() : std::string(kAbsent); }

// The lock was taken by this process, for this store (both on disk at the
// same path, or both in memory).
std::expected<void, RunStoreError> check_lock_holder(const RunStore& store, const RunWriterLock& lock) {
  if (lock.owner_pid() != current_pid()) return std::unexpected(foreign_session());
  const auto& dir = store.directory();
  const auto& locked_dir = lock.store_path();
  if (!dir && !locked_dir) return {};
  if (!dir || !locked_dir) return std::unexpected(foreign_session());
  if (!same_path(*dir, *locked_dir)) return std::unexpected(foreign_session());
  return {};
}

// Replaces the head file of a store on disk, whose "heads" exists. Each sync
// below is one a power loss at any moment needs, in this order, for a
// restore to find either the old head with all it names or the new one with
// all it names.
std::expected<void, RunStoreError> write_head(const RunStore& store, const RunWriterLock& lock,
                                              const ipld::Cid& new_head) {
  platform::Env& env = store.env();
  const std::string& dir = *store.directory();
  auto storage = [&dir](std::string_view step, const platform::SysError& error) {
    return std::unexpected(step_failed(dir, step, error.display()));
  };
  // The store directory first: blocks are synced before they are published
  // but their names are not (write_block_file), so this one sync, after the
  // last block of the append and before the head names it, makes every name
  // the new head reaches durable, whoever published it.
  if (auto synced = env.sync_dir(dir); !synced) return storage("syncing the directory", synced.error());
  std::string text = new_head.to_string();
  text += '\n';
  // Then the head's temporary file, before the rename, so that the head file
  // never holds a torn text, and "heads" after it, so that the append is
  // durable when it returns (replace_file_durably makes both).
  auto replaced = platform::replace_file_durably(
      env, platform::join_path(dir, kHeadsDir), lock.run_id().to_string(),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kStoreFileMode);
  if (!replaced) return storage(head_step("replacing", lock.run_id()), replaced.error());
  return {};
}

}  // namespace

std::expected<ipld::Cid, RunStoreError> parse_head_file(std::span<const std::uint8_t> bytes) {
  if (auto utf8 = base::check_utf8(bytes); !utf8) {
    return std::unexpected(RunStoreError::integrity(utf8.error().display()));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return SORV_TRY(ipld::parse_dag_cbor_cid(base::trim_white_space(text)));
}

RunWriterLock& RunWriterLock::operator=(RunWriterLock&& other) noexcept {
  if (this != &other) {
    release_writer_lock(*this);
    store_path_ = std::move(other.store_path_);
    run_id_ = other.run_id_;
    file_ = std::move(other.file_);
    owner_pid_ = other.owner_pid_;
    env_ = other.env_;
  }
  return *this;
}

void release_writer_lock(RunWriterLock& lock) {
  if (!lock.file_.is_open()) return;
  // A forked child holds a copy of the descriptor on the same open file
  // description: unlocking there would free the parent's lock. Closing only
  // drops the child's reference.
  if (lock.owner_pid_ == current_pid()) (void)lock.env_->unlock(lock.file_);
  lock.file_.close();
}

std::expected<RunWriterLock, RunStoreError> acquire_writer_lock(const RunStore& store, const ipld::Cid& run_id,
                                                                const std::optional<ipld::Cid>& expected_head,
                                                                bool sweep) {
  // The run id names files; only a profile Cid's own text may.
  SORV_TRY(ipld::check_dag_cbor_cid(run_id));
  platform::Env& env = store.env();
  if (!store.directory()) {
    RunWriterLock lock(std::nullopt, run_id, platform::File(), current_pid(), env);
    SORV_TRY(ensure_writer(store, lock, expected_head));
    return lock;
  }

  const std::string& dir = *store.directory();
  if (auto made = env.create_dirs(platform::join_path(dir, kLocksDir), kStoreDirMode); !made) {
    return std::unexpected(step_failed(dir, "creating locks", made.error().display()));
  }
  auto file = env.open(run_file(dir, kLocksDir, run_id), O_RDWR | O_CREAT, kStoreFileMode);
  if (!file) {
    return std::unexpected(step_failed(dir, "opening locks/" + run_id.to_string(), file.error().display()));
  }
  if (auto locked = env.lock(*file); !locked) {
    // `file` closes on return.
    if (locked.error().is(ErrorKind::WouldBlock)) {
      return std::unexpected(RunStoreError::conflict("run " + run_id.to_string() +
                                                     " already has a writer; release its session before resuming"));
    }
    return std::unexpected(step_failed(dir, "cannot lock run " + run_id.to_string(), locked.error().display()));
  }

  RunWriterLock lock(dir, run_id, std::move(*file), current_pid(), env);
  // On failure the lock releases as it goes out of scope.
  SORV_TRY(ensure_writer(store, lock, expected_head));
  // A writer that takes over a run is where killed writers' leftovers are
  // reclaimed, whichever run they were writing.
  if (sweep) sweep_abandoned_temporaries(store);
  return lock;
}

std::expected<void, RunStoreError> ensure_writer(const RunStore& store, const RunWriterLock& lock,
                                                 const std::optional<ipld::Cid>& expected_head) {
  SORV_TRY(check_lock_holder(store, lock));
  if (!store.directory()) return {};

  const std::optional<ipld::Cid> current = SORV_TRY(read_run_head(store, lock.run_id()));
  if (current == expected_head) return {};
  return std::unexpected(RunStoreError::conflict("run " + lock.run_id().to_string() + " expected head " +
                                                 head_text(expected_head) + ", current head " + head_text(current) +
                                                 "; resume the current locator or create a new run explicitly"));
}

std::expected<void, RunStoreError> advance_head(const RunStore& store, const RunWriterLock& lock,
                                                const std::optional<ipld::Cid>& expected_head,
                                                const ipld::Cid& new_head) {
  SORV_TRY(ensure_writer(store, lock, expected_head));
  // A head the next ensure_writer could not read back would strand the run.
  SORV_TRY(ipld::check_dag_cbor_cid(new_head));
  if (!store.directory()) return {};
  const std::string heads = platform::join_path(*store.directory(), kHeadsDir);
  if (auto made = store.env().create_dirs(heads, kStoreDirMode); !made) {
    return std::unexpected(step_failed(*store.directory(), "creating heads", made.error().display()));
  }
  return write_head(store, lock, new_head);
}

std::expected<void, RunStoreError> replace_head(const RunStore& store, const RunWriterLock& lock,
                                                const ipld::Cid& new_head) {
  SORV_TRY(check_lock_holder(store, lock));
  SORV_TRY(ipld::check_dag_cbor_cid(new_head));
  if (!store.directory()) return {};
  return write_head(store, lock, new_head);
}

std::expected<std::optional<ipld::Cid>, RunStoreError> read_run_head(const RunStore& store, const ipld::Cid& run_id) {
  if (!store.directory()) return std::nullopt;
  auto bytes = read_block_file(store.env(), run_file(*store.directory(), kHeadsDir, run_id), kHeadFileLimit);
  if (!bytes) {
    if (bytes.error().is(ErrorKind::NotFound)) return std::nullopt;
    return std::unexpected(step_failed(*store.directory(), head_step("reading", run_id), bytes.error().display()));
  }
  return SORV_TRY(parse_head_file(*bytes));
}

std::optional<std::string> head_file_path(const RunStore& store, const ipld::Cid& run_id) {
  if (!store.directory()) return std::nullopt;
  return run_file(*store.directory(), kHeadsDir, run_id);
}

}  // namespace sorv::run_store
