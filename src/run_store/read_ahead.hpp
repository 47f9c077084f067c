// Reading a run's blocks and sources ahead of their use, for restore.
//
// Restore walks the journal chain in order, each node naming the next, and
// then admits every node again in order; the events, run roots and sources
// those nodes name are off the chain and can be read while the walk goes on.
// ReadAhead holds the store directory open (so each file costs one openat
// rather than a walk of its absolute path) and runs a few reader threads
// over a queue of wanted Cids. A read event names its root and payload, a
// read root its content, and the reader that found them reads them next.
//
// A reader also proves what it read, off the caller's thread: the bytes must
// hash to their Cid, and an event or root must pass the strict read of its
// record (canonical, decoding to exactly itself). What it proved is handed
// over proven (a block named by its hash, held by this restore, needs no
// second check); anything else is handed over as plain bytes, which the
// taker checks as for any read, and a file it could not read (or did not get
// to) is read again, on the caller's thread, by the ordinary path, which
// reports the failure. So every refusal is the ordinary path's.
// Reader threads run only over an Env that allows concurrent reads; over any
// other the read-ahead keeps only the directory descriptor. A thread the
// system refuses (a machine out of processes or memory) is not started: the
// walk reads the chain itself, and what no reader reads the caller reads.
// A reader that finds no memory for its work stops as if it had never
// started, and so does every reader's claim from then on: the caller reads
// it all by the ordinary path, which fails the call where memory is short
// there too. Nothing is refused to the restore.
#pragma once

#include "frame/records.hpp"
#include "ipld/cid.hpp"
#include "platform/env.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace sorv::run_store {

class ReadAhead {
 public:
  // What a wanted Cid names, which decides what its bytes lead to.
  enum class Kind : std::uint8_t { Event, Root, Other };

  // Opens `directory` (a store's canonical path); nothing when it cannot be
  // opened. Reads are bounded by `limit` like the store's own.
  static std::shared_ptr<ReadAhead> open(platform::Env& env, const std::string& directory, std::uint64_t limit);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The open store directory, for reads relative to it.
  const platform::File& dir() const { return dir_; }

  // Queues a block (dag-cbor Cid) or source (raw Cid) to be read; a Cid
  // already wanted is not queued again. Until the chain reader runs, wants
  // are held back until flush: many readers in the same directory slow down
  // the walk's own reads more than they gain. While it runs, two readers
  // read them beside it, in the order wanted, as the walk waits on the chain
  // reader anyway. Called on the taking thread.
  void want(const ipld::Cid& cid, Kind kind);
  // Starts the readers on the wants not read yet, in reverse order: a walk
  // wants newest first, the replay takes oldest first. Once only; later
  // wants are ignored. Too few wants to be worth a thread start none.
  void flush();

  // Starts a reader down the journal chain from `from`, at most `nodes`
  // nodes: it decodes each node it reads (unchecked) only to find the next,
  // so the walk behind it finds every node read and spends its time on the
  // checks. It stops at a genesis, a node that names no single parent, one it
  // could not read or decode, at the bound on held bytes, or at flush. Also
  // starts the readers that read the wants beside it. Once only, before
  // flush; nothing over an Env without concurrent reads.
  void follow_chain(const ipld::Cid& from, std::uint64_t nodes);

  // The bytes read ahead under `cid`, waiting for a read in progress. Nothing
  // when it was never wanted, could not be read, or was not started yet (it
  // is then dropped from the queue: the caller reads it itself). The chain
  // reader's nodes are handed over in chain order, each once, to a take of
  // that very node; while it runs with none read, take waits for its next.
  // What the caller kept is handed over first.
  struct Taken {
    std::vector<std::uint8_t> bytes;
    bool proven = false;  // the bytes hash to the Cid they were taken by
  };
  std::optional<Taken> take(const ipld::Cid& cid);
  // Keeps source bytes the caller read and proved to hash to `cid` itself,
  // so that a later take hands them over proven rather than the file being
  // read and hashed again: many events name the same material. Up to a
  // bound; called on the taking thread.
  void keep(const ipld::Cid& cid, std::span<const std::uint8_t> bytes);

  // The event (root) wanted as one, read and proven as read_event_node
  // (read_root_event) proves it, when its block is at most `limit` bytes;
  // nothing otherwise, and then the caller reads it the ordinary way. Each is
  // handed over once; its bytes stay for take.
  std::optional<frame::EventNode> take_event(const ipld::Cid& cid, std::uint64_t limit);
  std::optional<frame::RootEvent> take_root(const ipld::Cid& cid, std::uint64_t limit);

  // A record the readers read strictly from proven bytes.
  using Proven = std::variant<frame::EventNode, frame::RootEvent>;

  // Stops the readers and waits for them; what was read stays available.
  void stop();

 private:
  enum class State : std::uint8_t { Queued, Reading, Ready, Failed };
  struct Slot {
    State state = State::Queued;
    Kind kind = Kind::Other;
    bool proven = false;  // `bytes` hash to the slot's Cid
    std::span<const std::uint8_t> bytes;  // in chunks_
    // An event or root read strictly from `bytes`; held apart, as most slots
    // hold none.
    std::unique_ptr<Proven> record;
  };

  struct Entry {
    ipld::Cid cid;
    Slot slot;
  };
  // The slots by Cid. Entries never move and none is erased, so the queue and
  // the readers hold them by pointer rather than looking a Cid up again under
  // the lock. A lookup touches one line of a compact open-addressing index
  // and the entry, and an insert allocates nothing but now and then a block:
  // a node map touched three scattered lines per lookup and allocated per
  // insert, both under the lock every reader and the taker share.
  class Slots {
   public:
    Entry* find(const ipld::Cid& cid) const;
    // The entry of `cid`, and whether it was added.
    std::pair<Entry*, bool> try_emplace(const ipld::Cid& cid);
    // Room for `count` entries in all without growing the index.
    void reserve(std::size_t count);
    std::size_t size() const { return size_; }

   private:
    // An entry's place in the blocks (plus one; zero marks a free bucket)
    // and the high half of its hash, which rules out most other entries
    // without touching them.
    struct Bucket {
      std::uint32_t tag = 0;
      std::uint32_t place = 0;
    };
    static constexpr std::size_t kBlockEntries = 1024;
    Entry& at(std::uint32_t place) const { return blocks_[(place - 1) / kBlockEntries][(place - 1) % kBlockEntries]; }
    // Where `cid`, with mixed hash `hash`, is or would go.
    std::size_t bucket_of(const ipld::Cid& cid, std::uint64_t hash) const;
    void grow_to(std::size_t buckets);
    std::vector<Bucket> index_;
    std::vector<std::unique_ptr<Entry[]>> blocks_;
    std::size_t size_ = 0;
  };
  // A node the chain reader read and the walk has not taken yet.
  struct ChainNode {
    ipld::Cid cid;
    std::vector<std::uint8_t> bytes;
  };

  // The bytes of the slots, copied into large chunks that are freed
  // together: a vector per slot cost a long restore tens of milliseconds of
  // frees at its end.
  class Chunks {
   public:
    std::span<const std::uint8_t> copy(std::span<const std::uint8_t> bytes);

   private:
    static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
    std::uint8_t* current_ = nullptr;
    std::size_t room_ = 0;  // free at the end of current_
  };

  ReadAhead(platform::Env& env, platform::File dir, std::uint64_t limit);
  void want_locked(const ipld::Cid& cid, Kind kind);
  // The chain reader's next node when it is `cid`, waiting for it to be read.
  std::optional<Taken> take_chain_node(std::unique_lock<std::mutex>& lock, const ipld::Cid& cid);
  // The record of type T proven under `cid`, moved out.
  template <class T>
  std::optional<T> take_proven(const ipld::Cid& cid, std::uint64_t limit);
  // The slot of `cid` once no reader is at it, waiting as take does; null
  // when there is nothing to wait for.
  Slot* ready_slot(std::unique_lock<std::mutex>& lock, const ipld::Cid& cid);
  // Starts readers until `count` run, or the system refuses one.
  void start_readers(std::size_t count);
  void run();
  void read_claimed();
  void run_chain(ipld::Cid at, std::uint64_t nodes);
  void read_chain(ipld::Cid at, std::uint64_t nodes);
  void stop_chain();

  platform::Env& env_;
  platform::File dir_;
  std::uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable done_;
  std::deque<Entry*> queue_;
  Slots slots_;
  Chunks chunks_;  // guarded by mutex_
  // Read by the chain reader, in chain order, and taken by the walk in the
  // same order: neither needs a lookup.
  std::deque<ChainNode> chain_nodes_;
  std::uint64_t held_bytes_ = 0;
  bool stopping_ = false;
  bool taker_waiting_ = false;
  // A reader found no memory for what it read or kept: nothing of what the
  // readers claimed is handed over from then on, and the taker reads it
  // itself, as for a reader the system refused.
  bool short_of_memory_ = false;
  // The walk waits on the chain reader alone, so that the readers' hand-overs
  // beside it do not wake it.
  std::condition_variable chained_;
  bool walk_waiting_ = false;
  const unsigned max_readers_;  // 0 over an Env without concurrent reads
  bool flushed_ = false;        // the caller's, like pending_
  std::vector<std::pair<ipld::Cid, Kind>> pending_;  // the caller's, not yet queued
  std::vector<std::thread> readers_;
  // The caller's: what keep kept, and its size.
  std::unordered_map<ipld::Cid, std::vector<std::uint8_t>, ipld::CidDigestHash> kept_;
  std::uint64_t kept_bytes_ = 0;
  bool chain_running_ = false;  // guarded by mutex_
  bool chain_stopping_ = false;  // guarded by mutex_
  bool chain_started_ = false;  // the caller's
  bool early_ = false;          // the caller's: readers run beside the chain reader
  bool in_replay_order_ = false;  // guarded by mutex_: flush put the queue in replay order
  std::size_t handed_over_ = 0;  // the caller's: wants queued before flush
  std::thread chain_;
};

}  // namespace sorv::run_store
