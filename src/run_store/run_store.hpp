// The run store: everything a run records, filed under its content address,
// in a directory or in memory.
//
// Directory layout (every name is the text form of a profile Cid, re-rendered
// from the Cid value, never taken from a caller's string):
//   <dag-cbor cid>.cbor   one canonical block, exactly the bytes the name hashes
//   <raw cid>             one raw source, likewise
//   heads/<run id>        the run's head (writer_lock.hpp)
//   locks/<run id>        the run's lock file, always empty (writer_lock.hpp)
//   .tmp??????.locked     a write in progress (six of A-Z a-z 0-9), here or in
//                         "heads"; only a process that died mid-write leaves
//                         one behind
//   .tmp??????            the same, left by an earlier version (see below)
//
// Temporary files and their writers. One store holds several runs, each with
// its own live writer, and blocks are also written without any run's lock
// (a new run's first blocks precede its lock, whose name is the genesis
// block's Cid; two runs share every block they have in common). So a
// temporary file is tied to no run: its writer holds an exclusive flock on
// the file itself from creation until the name is published or removed
// (platform/file_util.hpp). The kernel drops that lock when the writer dies,
// and only then can anyone else take it. Whenever a writer takes a run's lock
// it sweeps the store directory and "heads": a temporary file whose lock the
// sweep can take has no live writer, and is removed under that lock. A live
// writer, of any run or of none, in another process or this one, keeps its
// files. Old-style names without ".locked" cannot be told from a write in
// progress by an older version still running on the store: they are left
// alone, and may be deleted by hand once no such version runs. The locks are
// flock locks and hold on local file systems; on NFS, where Linux emulates
// flock with record locks, neither the run lock nor this rule holds.
// Files are created 0600 and directories 0700 (less the umask): a store holds
// prompts, tool output and request bodies. Blocks and sources are never
// modified, replaced or deleted; a taken name must already hold the same
// bytes. Each new file is synced and then published without overwriting, so
// a published name, once it survives a crash, holds complete bytes. The
// directory is not synced per file: a name only has to outlast a power loss
// once a head names it, and advance_head (writer_lock.hpp) syncs the store
// directory after the last block and before the head, which makes every name
// in it durable at once, those found in place included.
#pragma once

#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "ipld/cid.hpp"
#include "platform/env.hpp"
#include "platform/sys_error.hpp"
#include "run_store/errors.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace sorv::run_store {

class ReadAhead;
class SourceLoads;

// The name a block (dag-cbor Cid) or source (raw Cid) is filed under.
std::string file_name(const ipld::Cid& cid);
// Whether `bytes` are the block or source `cid` names: they hash to it in its
// own codec.
bool hashes_to(const ipld::Cid& cid, std::span<const std::uint8_t> bytes);

inline constexpr mode_t kStoreFileMode = 0600;
inline constexpr mode_t kStoreDirMode = 0700;

class RunStore final : public frame::ContentStore {
 public:
  // A store that lives in memory only and never touches `env`.
  static std::expected<RunStore, RunStoreError> in_memory(std::uint64_t max_record_bytes,
                                                          platform::Env& env = platform::default_env());

  RunStore(RunStore&&) = default;
  RunStore& operator=(RunStore&&) = default;
  RunStore(const RunStore&) = delete;
  RunStore& operator=(const RunStore&) = delete;

  // The canonical absolute path of the store; empty for a memory store.
  const std::optional<std::string>& directory() const { return directory_; }
  std::uint64_t max_record_bytes() const { return max_record_bytes_; }
  platform::Env& env() const { return *env_; }

  // Files `bytes` as a raw source and returns its raw Cid. Budget when longer
  // than the limit; Integrity "source collision: {cid}" when a memory store
  // holds other bytes under that Cid (which BLAKE3 makes impossible in
  // practice); on disk, write_block_file's error.
  std::expected<ipld::Cid, RunStoreError> put_source(std::span<const std::uint8_t> bytes);
  // The source's bytes, re-hashed: Integrity "source substituted: {cid}" when
  // they no longer hash to `cid`. Storage "source absent: {cid}" when a memory
  // store lacks it; on disk every read failure is Storage with its text. A Cid
  // outside the raw profile names no source ("source absent").
  std::expected<std::vector<std::uint8_t>, RunStoreError> load_source(const ipld::Cid& cid);
  // The stored size without reading the source; Budget above the limit.
  std::expected<std::uint64_t, RunStoreError> source_size(const ipld::Cid& cid);

  // The content-store interface. store_block refuses bytes over the limit and
  // a Cid outside the dag-cbor profile as Backend(Insert); a failed file write
  // is Backend(Insert) carrying the Storage error's message. load_block gives
  // NotFound for an absent block (and for any Cid outside the profile, under
  // which nothing is ever filed), Backend(Get) for any other read failure.
  std::expected<void, frame::StoreError> store_block(const ipld::Cid& cid,
                                                     std::span<const std::uint8_t> bytes) override;
  std::expected<std::vector<std::uint8_t>, frame::StoreError> load_block(const ipld::Cid& cid) override;

  // While a read-ahead of this store's directory is set (restore sets one
  // for its walk and replay), block and source reads take what it has read
  // and otherwise open files relative to its directory descriptor. Checks
  // and errors are those of any read, except that a source whose bytes the
  // read-ahead already proved to hash to its Cid (or this store did, and
  // handed to it to keep) is not hashed again.
  void set_read_ahead(std::shared_ptr<ReadAhead> ahead) { read_ahead_ = std::move(ahead); }
  const std::shared_ptr<ReadAhead>& read_ahead() const { return read_ahead_; }

  // From this call on, a disk store keeps the blocks and sources it writes,
  // or finds in place with the same bytes, until forget_written(), so that
  // the operation that wrote them reads them back from memory rather than
  // from their files: an edit of such a file in between goes unseen, and
  // loads check the kept bytes as they check a file's. A session keeps what
  // it writes and forgets it once each append is over. At most
  // kWrittenMemoBytes are kept; what does not fit is read from its file.
  void keep_written() { keep_written_ = true; }
  void forget_written();
  static constexpr std::uint64_t kWrittenMemoBytes = 4 << 20;

 private:
  friend class SourceLoads;
  friend std::expected<RunStore, RunStoreError> open_run_store(const std::string& directory,
                                                               std::uint64_t max_record_bytes, platform::Env& env);

  RunStore(std::optional<std::string> directory, std::uint64_t max_record_bytes, platform::Env& env)
      : directory_(std::move(directory)), max_record_bytes_(max_record_bytes), env_(&env) {}

  // The path of the file `cid` is filed under.
  std::string path_of(const ipld::Cid& cid) const;
  // read_block_file of the file of `cid` in the directory, through the
  // read-ahead if set, else relative to `dir` when that is open; `proven` is
  // set when the read-ahead proved the bytes hash to `cid`.
  std::expected<std::vector<std::uint8_t>, platform::SysError> read_file(const ipld::Cid& cid,
                                                                         const platform::File* dir = nullptr,
                                                                         bool* proven = nullptr);
  // load_source, reading a file relative to `dir` when that is open.
  std::expected<std::vector<std::uint8_t>, RunStoreError> load_source_in(const ipld::Cid& cid,
                                                                         const platform::File* dir);
  void remember_written(const ipld::Cid& cid, std::span<const std::uint8_t> bytes);

  std::optional<std::string> directory_;
  std::map<ipld::Cid, std::vector<std::uint8_t>> blocks_;
  std::map<ipld::Cid, std::vector<std::uint8_t>> sources_;
  // Disk stores only: what keep_written describes, and its size.
  bool keep_written_ = false;
  std::map<ipld::Cid, std::vector<std::uint8_t>> written_;
  std::uint64_t written_bytes_ = 0;
  std::uint64_t max_record_bytes_;
  platform::Env* env_;
  std::shared_ptr<ReadAhead> read_ahead_;
};

// The source loads of one operation that reads many sources, a rendering
// say: what load_source gives, at less cost. A disk store's directory is
// opened on the first file read and each file is opened relative to it,
// which spares the walk of the whole path per source; and a source loaded
// again is taken from the bytes read and verified (hashed against its Cid)
// the first time, which its name makes safe for as long as those bytes are
// held. So every source is verified before its first use here, once; an
// edit of its file after that goes unseen by these loads and by no others.
// A failure is not kept: the next load of that Cid tries again. Lives no
// longer than the operation and its store.
class SourceLoads {
 public:
  explicit SourceLoads(RunStore& store) : store_(store) {}
  SourceLoads(const SourceLoads&) = delete;
  SourceLoads& operator=(const SourceLoads&) = delete;

  // Reads the sources `cids` point to before they are loaded, on a few
  // threads when they are many (kSourcesPerReader or more per thread) and the
  // store's Env allows concurrent reads; else it does nothing. Each file is
  // read and hashed against its Cid there, on the terms of a load. What could
  // not be read or did not verify is left to load, which reads it again on
  // the caller's thread and reports what load_source reports.
  void read_ahead(std::span<const ipld::Cid* const> cids);
  static constexpr std::size_t kSourcesPerReader = 128;
  static constexpr std::size_t kMaxReaders = 4;

  // The bytes of `cid`, valid as long as this object; errors as load_source.
  std::expected<std::span<const std::uint8_t>, RunStoreError> load(const ipld::Cid& cid);

 private:
  // The store directory, opened on first need; false when it cannot be.
  bool open_dir();

  RunStore& store_;
  platform::File dir_;  // not open: not yet needed, or could not be opened
  bool dir_tried_ = false;
  // Nothing where a read ahead of a source failed or a load of it did.
  std::unordered_map<ipld::Cid, std::optional<std::vector<std::uint8_t>>, ipld::CidDigestHash> loaded_;
};

// Creates `directory` (and missing parents) when needed and opens it as a
// store. Budget "record bytes limit must be positive" for a zero limit;
// step_failed "creating the directory" or "resolving the directory" with the
// system's text when it cannot be made or resolved. A path through a
// symbolic link records the link's target.
std::expected<RunStore, RunStoreError> open_run_store(const std::string& directory, std::uint64_t max_record_bytes,
                                                      platform::Env& env = platform::default_env());

// Removes the temporary files in the store directory and in "heads" that no
// live writer holds (see the layout above); returns how many. A memory store
// has none. Best effort: what it cannot remove stays for a later sweep.
std::size_t sweep_abandoned_temporaries(const RunStore& store);
// The same for the store directory `directory` (canonical) over `env`.
std::size_t sweep_abandoned_temporaries(platform::Env& env, const std::string& directory);

// A StoreError as a Storage error: Backend as "Get: {failure}" or
// "Insert: {failure}", every other kind as its display text.
RunStoreError wrap_store_error(const frame::StoreError& error);

// InvalidData "record bytes exceed limit {limit}" when `length` > `limit`.
std::expected<void, platform::SysError> check_record_size(std::uint64_t length, std::uint64_t limit);

// A regular file of at most `limit` bytes (platform::read_regular_file): a
// missing file is NotFound, anything else that is not a regular file
// "record is not a regular file", an oversized one
// "record bytes exceed limit {limit}".
std::expected<std::vector<std::uint8_t>, platform::SysError> read_block_file(platform::Env& env,
                                                                             const std::string& path,
                                                                             std::uint64_t limit);

// Publishes `bytes` at `path` without ever overwriting: the file is synced
// before its name is published, and the directory is left to its next sync
// (see the layout above). An existing file with the same bytes is success
// (and nothing is written), one with other bytes fails. Failures are
// step_failed (errors.hpp) in the parent directory, the step one of
// "reading", "storing" (other bytes in place), "creating a temporary file
// for", "writing", "syncing" or "publishing", then the file's name; except
// Storage "store has no parent".
std::expected<void, RunStoreError> write_block_file(platform::Env& env, const std::string& path,
                                                    std::span<const std::uint8_t> bytes, std::uint64_t limit);

}  // namespace sorv::run_store
