#include "run_store/run_store.hpp"

#include "base/expected.hpp"
#include "platform/file_util.hpp"
#include "platform/thread.hpp"
#include "run_store/read_ahead.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>

namespace sorv::run_store {

namespace {

using platform::ErrorKind;
using platform::SysError;

std::string limit_text(std::uint64_t limit) { return "record bytes exceed limit " + std::to_string(limit); }

RunStoreError record_limit_positive() { return RunStoreError::budget("record bytes limit must be positive"); }

bool same_bytes(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool is_raw_profile(const ipld::Cid& cid) { return ipld::check_raw_cid(cid).has_value(); }

}  // namespace

std::expected<RunStore, RunStoreError> RunStore::in_memory(std::uint64_t max_record_bytes, platform::Env& env) {
  if (max_record_bytes == 0) return std::unexpected(record_limit_positive());
  return RunStore(std::nullopt, max_record_bytes, env);
}

std::expected<RunStore, RunStoreError> open_run_store(const std::string& directory, std::uint64_t max_record_bytes,
                                                      platform::Env& env) {
  if (max_record_bytes == 0) return std::unexpected(record_limit_positive());
  if (auto made = env.create_dirs(directory, kStoreDirMode); !made) {
    return std::unexpected(step_failed(directory, "creating the directory", made.error().display()));
  }
  auto canonical = env.canonical_path(directory);
  if (!canonical) {
    return std::unexpected(step_failed(directory, "resolving the directory", canonical.error().display()));
  }
  return RunStore(std::move(*canonical), max_record_bytes, env);
}

std::string file_name(const ipld::Cid& cid) {
  std::string name = cid.to_string();
  if (cid.codec == ipld::kDagCborCodec) name += ".cbor";
  return name;
}

bool hashes_to(const ipld::Cid& cid, std::span<const std::uint8_t> bytes) {
  const ipld::Codec codec = cid.codec == ipld::kDagCborCodec ? ipld::Codec::DagCbor : ipld::Codec::Raw;
  return ipld::cid_of_bytes(codec, bytes) == cid;
}

std::string RunStore::path_of(const ipld::Cid& cid) const { return platform::join_path(*directory_, file_name(cid)); }

std::expected<std::vector<std::uint8_t>, SysError> RunStore::read_file(const ipld::Cid& cid, const platform::File* dir,
                                                                       bool* proven) {
  if (!read_ahead_) {
    if (dir && dir->is_open()) return platform::read_regular_file_at(*env_, *dir, file_name(cid), max_record_bytes_);
    return read_block_file(*env_, platform::join_path(*directory_, file_name(cid)), max_record_bytes_);
  }
  // Read ahead under the read-ahead's own limit; this store's applies.
  if (auto taken = read_ahead_->take(cid); taken && taken->bytes.size() <= max_record_bytes_) {
    if (proven) *proven = taken->proven;
    return std::move(taken->bytes);
  }
  return platform::read_regular_file_at(*env_, read_ahead_->dir(), file_name(cid), max_record_bytes_);
}

void RunStore::remember_written(const ipld::Cid& cid, std::span<const std::uint8_t> bytes) {
  if (!keep_written_ || bytes.size() > kWrittenMemoBytes - written_bytes_ || written_.contains(cid)) return;
  written_.emplace(cid, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  written_bytes_ += bytes.size();
}

void RunStore::forget_written() {
  written_.clear();
  written_bytes_ = 0;
}

std::expected<ipld::Cid, RunStoreError> RunStore::put_source(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_record_bytes_) return std::unexpected(RunStoreError::budget(limit_text(max_record_bytes_)));
  ipld::Cid cid = ipld::cid_of_bytes(ipld::Codec::Raw, bytes);
  if (!directory_) {
    auto found = sources_.find(cid);
    if (found == sources_.end()) {
      sources_.emplace(cid, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    } else if (!same_bytes(found->second, bytes)) {
      return std::unexpected(RunStoreError::integrity("source collision: " + cid.to_string()));
    }
    return cid;
  }
  SORV_TRY(write_block_file(*env_, path_of(cid), bytes, max_record_bytes_));
  remember_written(cid, bytes);
  return cid;
}

std::expected<std::vector<std::uint8_t>, RunStoreError> RunStore::load_source(const ipld::Cid& cid) {
  return load_source_in(cid, nullptr);
}

std::expected<std::vector<std::uint8_t>, RunStoreError> RunStore::load_source_in(const ipld::Cid& cid,
                                                                                 const platform::File* dir) {
  std::vector<std::uint8_t> bytes;
  bool proven = false;
  if (!directory_) {
    auto found = sources_.find(cid);
    if (found == sources_.end()) return std::unexpected(RunStoreError::storage("source absent: " + cid.to_string()));
    bytes = found->second;
  } else {
    if (!is_raw_profile(cid)) return std::unexpected(RunStoreError::storage("source absent: " + cid.to_string()));
    if (auto written = written_.find(cid); written != written_.end()) {
      bytes = written->second;
    } else {
      auto read = read_file(cid, dir, &proven);
      if (!read) return std::unexpected(RunStoreError::storage(read.error().display()));
      bytes = std::move(*read);
    }
  }
  // Re-hashed on every load, memory included: a file edited on disk is
  // reported, never used. Only bytes the read-ahead hashed once, and holds
  // since, are not hashed again.
  if (!proven) {
    if (!hashes_to(cid, bytes)) {
      return std::unexpected(RunStoreError::integrity("source substituted: " + cid.to_string()));
    }
    if (read_ahead_) read_ahead_->keep(cid, bytes);
  }
  return bytes;
}

bool SourceLoads::open_dir() {
  if (!dir_tried_) {
    dir_tried_ = true;
    if (auto dir = store_.env_->open(*store_.directory_, O_RDONLY | O_DIRECTORY, 0)) dir_ = std::move(*dir);
  }
  return dir_.is_open();
}

void SourceLoads::read_ahead(std::span<const ipld::Cid* const> cids) {
  platform::Env& env = *store_.env_;
  if (!store_.directory_ || store_.read_ahead_ || !env.concurrent_reads()) return;
  // Each source once, in a slot of its own that only its reader writes; the
  // map is not touched while they run.
  std::vector<std::pair<const ipld::Cid*, std::optional<std::vector<std::uint8_t>>*>> wanted;
  wanted.reserve(cids.size());
  loaded_.reserve(loaded_.size() + cids.size());
  for (const ipld::Cid* cid : cids) {
    if (!is_raw_profile(*cid) || store_.written_.contains(*cid)) continue;
    auto [slot, added] = loaded_.try_emplace(*cid);
    if (added) wanted.emplace_back(&slot->first, &slot->second);
  }
  const std::size_t readers = std::min(kMaxReaders, wanted.size() / kSourcesPerReader);
  if (readers < 2 || !open_dir()) return;

  // Readers claim a few sources at a time; the caller's thread is one of them.
  constexpr std::size_t kClaim = 16;
  std::atomic<std::size_t> next{0};
  const std::uint64_t limit = store_.max_record_bytes_;
  // What a reader finds no memory for, or never claims, load reads later.
  auto read = [&] {
    try {
      for (;;) {
        const std::size_t start = next.fetch_add(kClaim);
        if (start >= wanted.size()) return;
        for (std::size_t i = start; i < std::min(start + kClaim, wanted.size()); ++i) {
          auto [cid, slot] = wanted[i];
          auto bytes = platform::read_regular_file_at(env, dir_, file_name(*cid), limit);
          if (bytes && hashes_to(*cid, *bytes)) *slot = std::move(*bytes);
        }
      }
    } catch (const std::bad_alloc&) {
    }
  };
  // A machine out of threads refuses some: the caller's thread, and those
  // started, claim the rest.
  std::vector<std::jthread> threads;
  threads.reserve(readers - 1);
  for (std::size_t i = 1; i < readers; ++i) {
    auto thread = platform::start_thread<std::jthread>(read, "read sources ahead");
    if (!thread) break;
    threads.push_back(std::move(*thread));
  }
  read();
}

std::expected<std::span<const std::uint8_t>, RunStoreError> SourceLoads::load(const ipld::Cid& cid) {
  auto [slot, added] = loaded_.try_emplace(cid);
  if (slot->second) return *slot->second;
  // Opened only for a file read: a memory store, a read-ahead and bytes kept
  // from writing need none. Failing that, files are read by their whole
  // path, which reports whatever the failure means for each.
  if (store_.directory_ && !store_.read_ahead_ && !store_.written_.contains(cid)) open_dir();
  slot->second = SORV_TRY(store_.load_source_in(cid, &dir_));
  return *slot->second;
}

std::expected<std::uint64_t, RunStoreError> RunStore::source_size(const ipld::Cid& cid) {
  std::uint64_t size = 0;
  if (!directory_) {
    auto found = sources_.find(cid);
    if (found == sources_.end()) return std::unexpected(RunStoreError::storage("source absent: " + cid.to_string()));
    size = found->second.size();
  } else {
    if (!is_raw_profile(cid)) return std::unexpected(RunStoreError::storage("source absent: " + cid.to_string()));
    auto info = env_->stat(path_of(cid));
    if (!info) return std::unexpected(RunStoreError::storage(info.error().display()));
    size = info->size;
  }
  if (size > max_record_bytes_) return std::unexpected(RunStoreError::budget(limit_text(max_record_bytes_)));
  return size;
}

std::expected<void, frame::StoreError> RunStore::store_block(const ipld::Cid& cid,
                                                             std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_record_bytes_) {
    return std::unexpected(frame::StoreError::backend(frame::StoreOp::Insert, limit_text(max_record_bytes_)));
  }
  // Nothing is ever filed under a name outside the profile, in memory or on
  // disk, so the two kinds of store agree on what they accept.
  if (auto profile = ipld::check_dag_cbor_cid(cid); !profile) {
    return std::unexpected(frame::StoreError::backend(frame::StoreOp::Insert, profile.error().display()));
  }
  if (!directory_) {
    auto found = blocks_.find(cid);
    if (found == blocks_.end()) {
      blocks_.emplace(cid, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      return {};
    }
    if (!same_bytes(found->second, bytes)) return std::unexpected(frame::StoreError::collision(cid));
    return {};
  }
  // Every failure of the write is Storage: its message, without the prefix
  // that wrap_store_error puts before the operation's name, says once which
  // step failed in which run directory.
  if (auto wrote = write_block_file(*env_, path_of(cid), bytes, max_record_bytes_); !wrote) {
    return std::unexpected(frame::StoreError::backend(frame::StoreOp::Insert, std::move(wrote.error().message)));
  }
  remember_written(cid, bytes);
  return {};
}

std::expected<std::vector<std::uint8_t>, frame::StoreError> RunStore::load_block(const ipld::Cid& cid) {
  if (!directory_) {
    auto found = blocks_.find(cid);
    if (found == blocks_.end()) return std::unexpected(frame::StoreError::not_found(cid));
    return found->second;
  }
  if (!ipld::check_dag_cbor_cid(cid)) {
    return std::unexpected(frame::StoreError::not_found(cid));
  }
  if (auto written = written_.find(cid); written != written_.end()) return written->second;
  auto read = read_file(cid);
  if (!read) {
    if (read.error().is(ErrorKind::NotFound)) return std::unexpected(frame::StoreError::not_found(cid));
    return std::unexpected(frame::StoreError::backend(frame::StoreOp::Get, read.error().display()));
  }
  return std::move(*read);
}

std::size_t sweep_abandoned_temporaries(const RunStore& store) {
  if (!store.directory()) return 0;
  return sweep_abandoned_temporaries(store.env(), *store.directory());
}

std::size_t sweep_abandoned_temporaries(platform::Env& env, const std::string& directory) {
  return platform::sweep_abandoned_temp_files(env, directory) +
         platform::sweep_abandoned_temp_files(env, platform::join_path(directory, "heads"));
}

RunStoreError wrap_store_error(const frame::StoreError& error) {
  if (error.kind == frame::StoreErrorKind::Backend) {
    std::string message(frame::store_op_name(error.op));
    message += ": ";
    message += error.failure;
    return RunStoreError::storage(std::move(message));
  }
  return RunStoreError::storage(error.display());
}

std::expected<void, SysError> check_record_size(std::uint64_t length, std::uint64_t limit) {
  if (length > limit) return std::unexpected(SysError::too_large(limit));
  return {};
}

std::expected<std::vector<std::uint8_t>, SysError> read_block_file(platform::Env& env, const std::string& path,
                                                                   std::uint64_t limit) {
  return platform::read_regular_file(env, path, limit);
}

std::expected<void, RunStoreError> write_block_file(platform::Env& env, const std::string& path,
                                                    std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  auto parent = platform::parent_path(path);
  if (!parent) return std::unexpected(RunStoreError::storage("store has no parent"));
  const std::string name = path.substr(path.rfind('/') + 1);
  auto fail = [&](std::string_view step, const SysError& error) {
    return std::unexpected(step_failed(*parent, std::string(step) + " " + name, error.display()));
  };

  // A name already taken costs one metadata read and one bounded read.
  if (env.stat(path)) {
    auto existing = read_block_file(env, path, limit);
    if (!existing) return fail("reading", existing.error());
    if (same_bytes(*existing, bytes)) return {};
    return fail("storing", SysError::invalid_data("occupied content address contains different bytes"));
  }

  auto temp = platform::create_temp_file(env, *parent, kStoreFileMode);
  if (!temp) return fail("creating a temporary file for", temp.error());
  // The temporary file stays open, and so locked, until its name is gone:
  // published or removed.
  auto discard = [&](std::string_view step, const SysError& error) {
    (void)env.remove(temp->path);
    temp->file.close();
    return fail(step, error);
  };
  if (auto wrote = platform::write_all(env, temp->file, bytes); !wrote) return discard("writing", wrote.error());
  // The bytes reach the disk before the name does: a name that outlasts a
  // crash holds the whole block, never a torn one squatting on its address.
  if (auto synced = env.sync(temp->file); !synced) return discard("syncing", synced.error());

  if (auto published = env.publish(temp->path, path); !published) {
    if (!published.error().is(ErrorKind::AlreadyExists)) return discard("publishing", published.error());
    // Another writer won the race: fine if it wrote the same bytes.
    auto existing = read_block_file(env, path, limit);
    (void)env.remove(temp->path);
    temp->file.close();
    if (!existing) return fail("reading", existing.error());
    if (!same_bytes(*existing, bytes)) return fail("storing", SysError::invalid_data("content address collision"));
  }
  temp->file.close();
  // The directory is not synced here: nothing durable names the block yet,
  // and the head replacement syncs the store directory once, after every
  // block it will name, before it names them (advance_head).
  return {};
}

}  // namespace sorv::run_store
