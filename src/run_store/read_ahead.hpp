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
// It only reads: whoever takes the bytes still hashes and checks them as for
// any read, and a file it could not read (or did not get to) is read again,
// on the caller's thread, by the ordinary path, which reports the failure.
// Reader threads run only over an Env that allows concurrent reads; over any
// other the read-ahead keeps only the directory descriptor.
#pragma once

#include "ipld/cid.hpp"
#include "platform/env.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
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
  // already wanted is not queued again. Wants are held back until flush:
  // readers at work in the same directory slow down the caller's own reads
  // (the chain walk) more than they gain. Called on the taking thread.
  void want(const ipld::Cid& cid, Kind kind);
  // Starts the readers on the wants, in reverse order: a walk wants newest
  // first, the replay takes oldest first. Once only; later wants are
  // ignored. Too few wants to be worth a thread start none.
  void flush();

  // Starts a reader down the journal chain from `from`, at most `nodes`
  // nodes: it decodes each node it reads (unchecked) only to find the next,
  // so the walk behind it finds every node read and spends its time on the
  // checks. It stops at a genesis, a node that names no single parent, one it
  // could not read or decode, or a Cid it has seen. Once only, before flush;
  // nothing over an Env without concurrent reads.
  void follow_chain(const ipld::Cid& from, std::uint64_t nodes);

  // The bytes read ahead under `cid`, waiting for a read in progress. Nothing
  // when it was never wanted, could not be read, or was not started yet (it
  // is then dropped from the queue: the caller reads it itself). While the
  // chain reader runs, a Cid it has not come to yet is waited for. A chain
  // node is handed over once; the walk does not ask twice.
  std::optional<std::vector<std::uint8_t>> take(const ipld::Cid& cid);

  // Stops the readers and waits for them; what was read stays available.
  void stop();

 private:
  enum class State : std::uint8_t { Queued, Reading, Ready, Failed };
  struct Slot {
    State state = State::Queued;
    Kind kind = Kind::Other;
    bool chain = false;  // a journal node, read by the chain reader
    std::vector<std::uint8_t> bytes;
  };
  struct CidHash {
    std::size_t operator()(const ipld::Cid& cid) const;
  };

  ReadAhead(platform::Env& env, platform::File dir, std::uint64_t limit);
  void want_locked(const ipld::Cid& cid, Kind kind);
  void run();
  void run_chain(ipld::Cid at, std::uint64_t nodes);
  void stop_chain();

  platform::Env& env_;
  platform::File dir_;
  std::uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable done_;
  std::deque<ipld::Cid> queue_;
  std::unordered_map<ipld::Cid, Slot, CidHash> slots_;
  std::uint64_t held_bytes_ = 0;
  bool stopping_ = false;
  bool taker_waiting_ = false;
  const unsigned max_readers_;  // 0 over an Env without concurrent reads
  bool flushed_ = false;        // the caller's, like pending_
  std::vector<std::pair<ipld::Cid, Kind>> pending_;  // the caller's, not yet queued
  std::vector<std::thread> readers_;
  bool chain_running_ = false;  // guarded by mutex_
  bool chain_stopping_ = false;  // guarded by mutex_
  bool chain_started_ = false;  // the caller's
  std::thread chain_;
};

}  // namespace sorv::run_store
