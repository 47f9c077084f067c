#include "run_store/read_ahead.hpp"

#include "frame/fields.hpp"
#include "frame/strict_read.hpp"
#include "platform/file_util.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace sorv::run_store {

namespace {

// Few: the reads are small and the disk is shared; more threads mostly wait
// on the same directory. Since the readers also check what they read, a
// couple more than the reads alone would need.
constexpr unsigned kMaxReaders = 6;
// What the readers may hold that nobody has taken yet; past it they leave
// files for the caller to read itself.
constexpr std::uint64_t kMaxHeldBytes = 64u << 20;
// What the caller may keep of the sources it read itself.
constexpr std::uint64_t kMaxKeptBytes = 16u << 20;
constexpr std::size_t kFilesPerReader = 256;
// Files a reader claims at once from the queue: the taker is woken once per
// claim, and waking it cost more than the wait for a larger batch.
constexpr std::size_t kFilesPerClaim = 48;
// Chain nodes read between two hand-overs to the walk.
constexpr std::size_t kChainNodesPerWake = 16;
// Room made for chain nodes before the chain reader starts.
constexpr std::uint64_t kChainSlotsUpFront = 1u << 16;
// Readers at work beside the chain reader, and the wants handed to them at
// once. They get the walk's first wants only: over a longer walk they slow
// the chain reader down by more than the replay gains.
constexpr unsigned kEarlyReaders = 2;
constexpr std::size_t kWantsPerHandOver = 64;
constexpr std::size_t kEarlyWants = 8192;

std::string file_name(const ipld::Cid& cid) {
  std::string name = cid.to_string();
  if (cid.codec == ipld::kDagCborCodec) name += ".cbor";
  return name;
}

// The checks fetch_block and load_source make: the bytes hash to `cid` in
// its own profile.
bool proves(const ipld::Cid& cid, std::span<const std::uint8_t> bytes) {
  const ipld::Codec codec = cid.codec == ipld::kDagCborCodec ? ipld::Codec::DagCbor : ipld::Codec::Raw;
  return ipld::cid_of_bytes(codec, bytes) == cid;
}

// The one parent a journal node names, its payload skipped: only to find the
// next node to read. The walk does every check, follows the parent it decodes
// itself, and stops at the genesis (which names none).
std::optional<ipld::Cid> sole_parent(std::span<const std::uint8_t> bytes) {
  ipld::CborReader in(bytes);
  auto entries = in.read_map_head();
  if (!entries) return std::nullopt;
  std::optional<ipld::Cid> parent;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    auto key = in.read_key();
    if (!key) return std::nullopt;
    if (*key == "parents") {
      auto parents = frame::read_cid_set(in);
      if (!parents || parents->size() != 1) return std::nullopt;
      parent = *parents->begin();
    } else if (!in.skip_nested()) {
      return std::nullopt;
    }
  }
  return parent;
}

// The rest of the checks of read_event_node and read_root_event, on proven
// bytes.
template <class T, class Decode, class Encode>
std::unique_ptr<ReadAhead::Proven> strict(std::span<const std::uint8_t> bytes, Decode&& decode, Encode&& encode) {
  auto record = frame::strict_decode(bytes, decode, encode);
  if (!record) return nullptr;
  return std::make_unique<ReadAhead::Proven>(std::in_place_type<T>, std::move(*record));
}

std::unique_ptr<ReadAhead::Proven> strict_event(std::span<const std::uint8_t> bytes) {
  return strict<frame::EventNode>(bytes, frame::decode_event_node, frame::encode_event_node);
}

std::unique_ptr<ReadAhead::Proven> strict_root(std::span<const std::uint8_t> bytes) {
  return strict<frame::RootEvent>(bytes, frame::decode_root_event, frame::encode_root_event);
}

}  // namespace

std::shared_ptr<ReadAhead> ReadAhead::open(platform::Env& env, const std::string& directory, std::uint64_t limit) {
  auto dir = env.open(directory, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return nullptr;
  return std::shared_ptr<ReadAhead>(new ReadAhead(env, std::move(*dir), limit));
}

ReadAhead::ReadAhead(platform::Env& env, platform::File dir, std::uint64_t limit)
    : env_(env),
      dir_(std::move(dir)),
      limit_(limit),
      max_readers_(env.concurrent_reads() ? std::clamp(std::thread::hardware_concurrency(), 1u, kMaxReaders) : 0) {}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::stop_chain() {
  if (!chain_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    chain_stopping_ = true;
  }
  chain_.join();
}

void ReadAhead::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  stop_chain();
  for (auto& reader : readers_) reader.join();
  readers_.clear();
  // Nothing will read what is still queued.
  std::lock_guard lock(mutex_);
  for (auto& [cid, slot] : slots_) {
    if (slot.state == State::Queued) slot.state = State::Failed;
  }
  queue_.clear();
}

void ReadAhead::want(const ipld::Cid& cid, Kind kind) {
  if (max_readers_ == 0 || flushed_) return;
  pending_.emplace_back(cid, kind);
  // Once the chain reader runs, the walk waits on it, and a few readers take
  // what it found so far beside it, a handful at a time so that the lock is
  // seldom taken.
  if (!early_ || pending_.size() < kWantsPerHandOver || handed_over_ >= kEarlyWants) return;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      for (const auto& [wanted, wanted_kind] : pending_) want_locked(wanted, wanted_kind);
    }
  }
  handed_over_ += pending_.size();
  pending_.clear();
  queued_.notify_all();
}

void ReadAhead::flush() {
  if (flushed_) return;
  flushed_ = true;
  // The walk is over: whatever the chain reader still does is of no use.
  stop_chain();
  // A short journal is read faster on the caller's thread than threads
  // start; a long one gets a reader per kFilesPerReader wanted files.
  const std::size_t readers = std::min<std::size_t>(max_readers_, (handed_over_ + pending_.size()) / kFilesPerReader);
  if (readers == 0 && readers_.empty()) {
    pending_.clear();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      // An event leads to its root and payload: room for those up front, so
      // that the table is not rebuilt under the lock while readers wait.
      slots_.reserve(slots_.size() + 3 * pending_.size());
      // The walk wants newest first; the replay takes oldest first. What was
      // handed over during the walk and is not read yet is newer than every
      // want still held, so it goes behind them, oldest first too.
      std::deque<ipld::Cid> handed = std::move(queue_);
      queue_.clear();
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) want_locked(it->first, it->second);
      queue_.insert(queue_.end(), handed.rbegin(), handed.rend());
    }
  }
  pending_.clear();
  queued_.notify_all();
  readers_.reserve(readers);
  while (readers_.size() < readers) readers_.emplace_back([this] { run(); });
}

void ReadAhead::want_locked(const ipld::Cid& cid, Kind kind) {
  auto [slot, added] = slots_.try_emplace(cid);
  if (!added) return;
  slot->second.kind = kind;
  queue_.push_back(cid);
}

void ReadAhead::follow_chain(const ipld::Cid& from, std::uint64_t nodes) {
  if (max_readers_ == 0 || chain_started_ || flushed_ || nodes == 0) return;
  chain_started_ = true;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    chain_running_ = true;
    slots_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nodes, kChainSlotsUpFront)));
  }
  chain_ = std::thread([this, from, nodes] { run_chain(from, nodes); });
  early_ = true;
  readers_.reserve(max_readers_);
  for (unsigned i = 0; i < std::min(kEarlyReaders, max_readers_); ++i) readers_.emplace_back([this] { run(); });
}

void ReadAhead::run_chain(ipld::Cid at, std::uint64_t nodes) {
  // Nodes are read without the lock and handed over a few at a time: the
  // walk checks a node faster than it is read here, and taking the lock (and
  // waking the walk) for each cost both threads more than the reads.
  struct Read {
    ipld::Cid cid;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  std::vector<Read> batch;
  batch.reserve(kChainNodesPerWake);
  // follow_chain starts no reader for no nodes.
  bool more = true;
  while (more) {
    auto bytes = platform::read_regular_file_at(env_, dir_, file_name(at), limit_);
    std::optional<ipld::Cid> parent;
    if (bytes) parent = sole_parent(*bytes);
    batch.push_back({at, bytes ? std::optional(std::move(*bytes)) : std::nullopt});
    more = parent && --nodes > 0;
    if (more) at = *parent;
    if (more && batch.size() < kChainNodesPerWake) continue;

    bool wake_taker = false;
    {
      std::lock_guard lock(mutex_);
      for (Read& read : batch) {
        auto [entry, added] = slots_.try_emplace(read.cid);
        // Seen before: a cycle, which the walk reports itself.
        if (!added) {
          more = false;
          break;
        }
        // Map nodes stay put, and none is erased.
        Slot& slot = entry->second;
        slot.chain = true;
        if (read.bytes && held_bytes_ + read.bytes->size() <= kMaxHeldBytes) {
          held_bytes_ += read.bytes->size();
          slot.bytes = std::move(*read.bytes);
          slot.state = State::Ready;
        } else {
          slot.state = State::Failed;
          more = false;
          break;
        }
      }
      if (stopping_ || chain_stopping_) more = false;
      if (!more) chain_running_ = false;
      wake_taker = walk_waiting_;
    }
    // Woken once the lock is free, so that it does not wait on it at once.
    if (wake_taker) chained_.notify_all();
    batch.clear();
  }
}

ReadAhead::Slot* ReadAhead::ready_slot(std::unique_lock<std::mutex>& lock, const ipld::Cid& cid) {
  auto found = slots_.find(cid);
  while (found == slots_.end() && chain_running_) {
    // The walk asks for the chain reader's next node, or one past where it
    // stopped.
    walk_waiting_ = true;
    chained_.wait(lock);
    walk_waiting_ = false;
    found = slots_.find(cid);
  }
  if (found == slots_.end()) return nullptr;
  Slot& slot = found->second;
  if (slot.state == State::Queued) {
    // Waiting behind the whole queue would be slower than reading it now.
    slot.state = State::Failed;
    return nullptr;
  }
  taker_waiting_ = true;
  done_.wait(lock, [&slot] { return slot.state != State::Reading; });
  taker_waiting_ = false;
  return slot.state == State::Ready ? &slot : nullptr;
}

void ReadAhead::keep(const ipld::Cid& cid, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxKeptBytes - kept_bytes_) return;
  if (kept_.try_emplace(cid, bytes.begin(), bytes.end()).second) kept_bytes_ += bytes.size();
}

std::optional<ReadAhead::Taken> ReadAhead::take(const ipld::Cid& cid) {
  if (auto kept = kept_.find(cid); kept != kept_.end()) return Taken{kept->second, true};
  if (readers_.empty() && !chain_.joinable()) return std::nullopt;
  std::unique_lock lock(mutex_);
  Slot* slot = ready_slot(lock, cid);
  if (!slot) return std::nullopt;
  if (slot->chain) {
    held_bytes_ -= slot->bytes.size();
    slot->state = State::Failed;
    return Taken{std::move(slot->bytes), slot->proven};
  }
  // Kept, not moved out: a run's root and its configuration block are
  // named by most of its events.
  return Taken{slot->bytes, slot->proven};
}

template <class T>
std::optional<T> ReadAhead::take_proven(const ipld::Cid& cid, std::uint64_t limit) {
  std::unique_lock lock(mutex_);
  Slot* slot = ready_slot(lock, cid);
  if (!slot || slot->state != State::Ready || !slot->record || !std::holds_alternative<T>(*slot->record) ||
      slot->bytes.size() > limit) {
    return std::nullopt;
  }
  T record = std::get<T>(std::move(*slot->record));
  slot->record.reset();
  return record;
}

std::optional<frame::EventNode> ReadAhead::take_event(const ipld::Cid& cid, std::uint64_t limit) {
  if (readers_.empty()) return std::nullopt;
  return take_proven<frame::EventNode>(cid, limit);
}

std::optional<frame::RootEvent> ReadAhead::take_root(const ipld::Cid& cid, std::uint64_t limit) {
  if (readers_.empty()) return std::nullopt;
  return take_proven<frame::RootEvent>(cid, limit);
}

void ReadAhead::run() {
  struct Read {
    Read(const ipld::Cid& cid, Kind kind) : cid(cid), kind(kind) {}
    ipld::Cid cid;
    Kind kind;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::vector<ipld::Cid> next;
    bool proven = false;
    std::unique_ptr<Proven> record;
  };
  // Files are claimed and handed over a batch at a time, and what a file
  // names is claimed by the reader that found it and read in its next batch:
  // a lock per batch rather than two per file keeps the taker (and the other
  // readers) from waiting on the lock, which cost more than the reads gained.
  std::vector<Read> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) {
      // The taker would wait for what this reader claimed.
      for (const Read& read : batch) slots_.at(read.cid).state = State::Failed;
      if (!batch.empty() && taker_waiting_) done_.notify_all();
      return;
    }
    if (batch.empty()) {
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      while (batch.size() < kFilesPerClaim && !queue_.empty()) {
        const ipld::Cid cid = queue_.front();
        queue_.pop_front();
        Slot& slot = slots_.at(cid);
        if (slot.state != State::Queued) continue;
        slot.state = State::Reading;
        batch.emplace_back(cid, slot.kind);
      }
      if (batch.empty()) continue;
    }
    lock.unlock();

    for (Read& read : batch) {
      auto bytes = platform::read_regular_file_at(env_, dir_, file_name(read.cid), limit_);
      if (!bytes) continue;
      read.proven = proves(read.cid, *bytes);
      if (read.kind == Kind::Event) {
        if (read.proven) read.record = strict_event(*bytes);
        // What is not proven is still decoded to find what to read next;
        // the taker checks it.
        if (read.record) {
          const frame::EventBody& body = std::get<frame::EventNode>(*read.record).payload;
          read.next = {body.root, body.payload};
        } else if (auto event = frame::decode_event_node(*bytes)) {
          read.next = {event->payload.root, event->payload.payload};
        }
      } else if (read.kind == Kind::Root) {
        if (read.proven) read.record = strict_root(*bytes);
        if (read.record) {
          read.next = {std::get<frame::RootEvent>(*read.record).content};
        } else if (auto root = frame::decode_root_event(*bytes)) {
          read.next = {root->content};
        }
      }
      read.bytes = std::move(*bytes);
    }

    lock.lock();
    std::vector<Read> claimed;
    for (Read& read : batch) {
      // Map nodes stay put, and none is erased.
      Slot& slot = slots_.at(read.cid);
      if (read.bytes && held_bytes_ + read.bytes->size() <= kMaxHeldBytes) {
        held_bytes_ += read.bytes->size();
        slot.bytes = std::move(*read.bytes);
        slot.proven = read.proven;
        slot.record = std::move(read.record);
        slot.state = State::Ready;
      } else {
        slot.state = State::Failed;
      }
      for (std::size_t i = 0; i < read.next.size(); ++i) {
        const Kind kind = i == 0 && read.kind == Kind::Event ? Kind::Root : Kind::Other;
        auto [next, added] = slots_.try_emplace(read.next[i]);
        if (!added) continue;
        next->second.kind = kind;
        next->second.state = State::Reading;
        claimed.emplace_back(read.next[i], kind);
      }
    }
    batch = std::move(claimed);
    if (taker_waiting_) done_.notify_all();
  }
}

}  // namespace sorv::run_store
