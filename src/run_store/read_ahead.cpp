#include "run_store/read_ahead.hpp"

#include "frame/fields.hpp"
#include "frame/strict_read.hpp"
#include "platform/file_util.hpp"
#include "platform/thread.hpp"
#include "run_store/run_store.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <new>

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
// Readers at work beside the chain reader, and the wants handed to them at
// once. The walk waits on the chain reader for most of its time, and what
// these read meanwhile the replay need not wait for; more of them slow the
// chain reader down by more than the replay gains.
constexpr unsigned kEarlyReaders = 2;
constexpr std::size_t kWantsPerHandOver = 64;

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

// The index position is taken from the low bits, the tag from the high ones.
std::uint64_t mixed_hash(const ipld::Cid& cid) { return ipld::CidDigestHash{}(cid); }

}  // namespace

ReadAhead::Entry* ReadAhead::Slots::find(const ipld::Cid& cid) const {
  if (size_ == 0) return nullptr;
  const Bucket& bucket = index_[bucket_of(cid, mixed_hash(cid))];
  return bucket.place == 0 ? nullptr : &at(bucket.place);
}

std::size_t ReadAhead::Slots::bucket_of(const ipld::Cid& cid, std::uint64_t hash) const {
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Bucket& bucket = index_[i];
    if (bucket.place == 0 || (bucket.tag == tag && at(bucket.place).cid == cid)) return i;
  }
}

std::pair<ReadAhead::Entry*, bool> ReadAhead::Slots::try_emplace(const ipld::Cid& cid) {
  // At most half full, so that probes stay short.
  if (2 * (size_ + 1) > index_.size()) grow_to(std::max<std::size_t>(64, 2 * index_.size()));
  const std::uint64_t hash = mixed_hash(cid);
  Bucket& bucket = index_[bucket_of(cid, hash)];
  if (bucket.place != 0) return {&at(bucket.place), false};
  if (size_ % kBlockEntries == 0) blocks_.push_back(std::make_unique<Entry[]>(kBlockEntries));
  ++size_;
  bucket = {static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(size_)};
  Entry& entry = at(bucket.place);
  entry.cid = cid;
  return {&entry, true};
}

void ReadAhead::Slots::reserve(std::size_t count) {
  std::size_t buckets = std::max<std::size_t>(64, index_.size());
  while (buckets < 2 * count) buckets *= 2;
  if (buckets > index_.size()) grow_to(buckets);
}

void ReadAhead::Slots::grow_to(std::size_t buckets) {
  std::vector<Bucket> old = std::exchange(index_, std::vector<Bucket>(buckets));
  const std::size_t mask = buckets - 1;
  for (const Bucket& moved : old) {
    if (moved.place == 0) continue;
    std::size_t i = mixed_hash(at(moved.place).cid) & mask;
    while (index_[i].place != 0) i = (i + 1) & mask;
    index_[i] = moved;
  }
}

std::span<const std::uint8_t> ReadAhead::Chunks::copy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::uint8_t* at = nullptr;
  if (bytes.size() > kChunkBytes / 8) {
    // A large source has a chunk of its own, and the current one stays open.
    at = chunks_.emplace_back(std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size())).get();
  } else {
    if (bytes.size() > room_) {
      current_ = chunks_.emplace_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes)).get();
      room_ = kChunkBytes;
    }
    at = current_ + (kChunkBytes - room_);
    room_ -= bytes.size();
  }
  std::memcpy(at, bytes.data(), bytes.size());
  return {at, bytes.size()};
}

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
  // Only the walk takes chain nodes, and it is over.
  std::lock_guard lock(mutex_);
  for (const ChainNode& node : chain_nodes_) held_bytes_ -= node.bytes.size();
  chain_nodes_.clear();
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
  for (Entry* entry : queue_) {
    if (entry->slot.state == State::Queued) entry->slot.state = State::Failed;
  }
  queue_.clear();
}

void ReadAhead::want(const ipld::Cid& cid, Kind kind) {
  if (max_readers_ == 0 || flushed_) return;
  pending_.emplace_back(cid, kind);
  // Once the chain reader runs, the walk waits on it, and a few readers take
  // what it found so far beside it, a handful at a time so that the lock is
  // seldom taken.
  if (!early_ || pending_.size() < kWantsPerHandOver) return;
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
      slots_.reserve(slots_.size() + 2 * pending_.size());
      // The walk wants newest first; the replay takes oldest first. What was
      // handed over during the walk and is not read yet is newer than every
      // want still held, so it goes behind them, oldest first too.
      std::deque<Entry*> handed = std::move(queue_);
      queue_.clear();
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) want_locked(it->first, it->second);
      queue_.insert(queue_.end(), handed.rbegin(), handed.rend());
      in_replay_order_ = true;
    }
  }
  pending_.clear();
  queued_.notify_all();
  start_readers(readers);
}

void ReadAhead::start_readers(std::size_t count) {
  // A machine out of threads refuses some or all: the ones already started
  // read the queue, and what none reads the caller reads itself (take finds
  // it queued, or nothing to take from without a reader).
  readers_.reserve(count);
  while (readers_.size() < count) {
    auto reader = platform::start_thread([this] { run(); }, "read ahead of a restore");
    if (!reader) return;
    readers_.push_back(std::move(*reader));
  }
}

void ReadAhead::want_locked(const ipld::Cid& cid, Kind kind) {
  auto [entry, added] = slots_.try_emplace(cid);
  if (!added) return;
  entry->slot.kind = kind;
  queue_.push_back(entry);
}

void ReadAhead::follow_chain(const ipld::Cid& from, std::uint64_t nodes) {
  if (max_readers_ == 0 || chain_started_ || flushed_ || nodes == 0) return;
  chain_started_ = true;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    chain_running_ = true;
  }
  auto chain = platform::start_thread([this, from, nodes] { run_chain(from, nodes); }, "read ahead of a restore");
  if (!chain) {
    // Refused: the walk reads every node itself, and the wants wait for
    // flush, as for a short journal.
    std::lock_guard lock(mutex_);
    chain_running_ = false;
    return;
  }
  chain_ = std::move(*chain);
  readers_.reserve(max_readers_);
  start_readers(std::min<std::size_t>(kEarlyReaders, max_readers_));
  // Wants are handed over during the walk only to readers that run.
  early_ = !readers_.empty();
}

void ReadAhead::run_chain(ipld::Cid at, std::uint64_t nodes) {
  try {
    read_chain(at, nodes);
  } catch (const std::bad_alloc&) {
    // Ended where memory ran out: the walk reads the rest itself.
    {
      std::lock_guard lock(mutex_);
      chain_running_ = false;
    }
    chained_.notify_all();
  }
}

void ReadAhead::read_chain(ipld::Cid at, std::uint64_t nodes) {
  // Nodes are read without the lock and handed over a few at a time: the
  // walk checks a node faster than it is read here, and taking the lock (and
  // waking the walk) for each cost both threads more than the reads. Nothing
  // here checks for a cycle: only bytes filed under a name they do not hash
  // to could make one, and the walk refuses the first such node it takes,
  // which stops this reader.
  std::vector<ChainNode> batch;
  batch.reserve(kChainNodesPerWake);
  // follow_chain starts no reader for no nodes.
  bool more = true;
  while (more) {
    // A node that cannot be read ends the chain here; the walk reads it
    // itself and reports why.
    auto bytes = platform::read_regular_file_at(env_, dir_, file_name(at), limit_);
    std::optional<ipld::Cid> parent;
    if (bytes) {
      parent = sole_parent(*bytes);
      batch.push_back({at, std::move(*bytes)});
    }
    more = parent && --nodes > 0;
    if (more) at = *parent;
    if (more && batch.size() < kChainNodesPerWake) continue;

    bool wake_taker = false;
    {
      std::lock_guard lock(mutex_);
      for (ChainNode& node : batch) {
        if (held_bytes_ + node.bytes.size() > kMaxHeldBytes) {
          more = false;
          break;
        }
        held_bytes_ += node.bytes.size();
        chain_nodes_.push_back(std::move(node));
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

std::optional<ReadAhead::Taken> ReadAhead::take_chain_node(std::unique_lock<std::mutex>& lock, const ipld::Cid& cid) {
  // The walk asks for the chain reader's next node, or one past where it
  // stopped.
  while (chain_nodes_.empty() && chain_running_) {
    walk_waiting_ = true;
    chained_.wait(lock);
    walk_waiting_ = false;
  }
  if (chain_nodes_.empty() || chain_nodes_.front().cid != cid) return std::nullopt;
  ChainNode node = std::move(chain_nodes_.front());
  chain_nodes_.pop_front();
  held_bytes_ -= node.bytes.size();
  return Taken{std::move(node.bytes), false};
}

ReadAhead::Slot* ReadAhead::ready_slot(std::unique_lock<std::mutex>& lock, const ipld::Cid& cid) {
  Entry* found = slots_.find(cid);
  if (!found) return nullptr;
  Slot& slot = found->slot;
  if (slot.state == State::Queued) {
    // Waiting behind the whole queue would be slower than reading it now.
    slot.state = State::Failed;
    return nullptr;
  }
  taker_waiting_ = true;
  done_.wait(lock, [&] { return slot.state != State::Reading || short_of_memory_; });
  taker_waiting_ = false;
  return slot.state == State::Ready && !short_of_memory_ ? &slot : nullptr;
}

void ReadAhead::keep(const ipld::Cid& cid, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxKeptBytes - kept_bytes_) return;
  if (kept_.try_emplace(cid, bytes.begin(), bytes.end()).second) kept_bytes_ += bytes.size();
}

std::optional<ReadAhead::Taken> ReadAhead::take(const ipld::Cid& cid) {
  if (auto kept = kept_.find(cid); kept != kept_.end()) return Taken{kept->second, true};
  if (readers_.empty() && !chain_.joinable()) return std::nullopt;
  std::unique_lock lock(mutex_);
  if (auto node = take_chain_node(lock, cid)) return node;
  Slot* slot = ready_slot(lock, cid);
  if (!slot) return std::nullopt;
  // Kept, not moved out: a run's root and its configuration block are
  // named by most of its events.
  return Taken{std::vector<std::uint8_t>(slot->bytes.begin(), slot->bytes.end()), slot->proven};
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
  try {
    read_claimed();
  } catch (const std::bad_alloc&) {
    // What this reader claimed may be left half made (claimed, never
    // marked read), and the taker would wait for it: from here on the
    // taker reads everything itself.
    {
      std::lock_guard lock(mutex_);
      short_of_memory_ = true;
    }
    done_.notify_all();
  }
}

void ReadAhead::read_claimed() {
  struct Read {
    explicit Read(Entry* entry) : entry(entry), kind(entry->slot.kind) {}
    Entry* entry;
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
    if (stopping_ || short_of_memory_) {
      // The taker would wait for what this reader claimed.
      for (const Read& read : batch) read.entry->slot.state = State::Failed;
      if (!batch.empty() && taker_waiting_) done_.notify_all();
      return;
    }
    if (batch.empty()) {
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      while (batch.size() < kFilesPerClaim && !queue_.empty()) {
        // Beside the walk, the newest want is the oldest record found so
        // far: taken first, what the replay starts with is read by the time
        // it does. From flush on, the queue is in replay order.
        Entry* entry = in_replay_order_ ? queue_.front() : queue_.back();
        if (in_replay_order_) {
          queue_.pop_front();
        } else {
          queue_.pop_back();
        }
        if (entry->slot.state != State::Queued) continue;
        entry->slot.state = State::Reading;
        batch.emplace_back(entry);
      }
      if (batch.empty()) continue;
    }
    lock.unlock();

    for (Read& read : batch) {
      const ipld::Cid& cid = read.entry->cid;
      auto bytes = platform::read_regular_file_at(env_, dir_, file_name(cid), limit_);
      if (!bytes) continue;
      // The check fetch_block and load_source make.
      read.proven = hashes_to(cid, *bytes);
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
      Slot& slot = read.entry->slot;
      if (read.bytes && held_bytes_ + read.bytes->size() <= kMaxHeldBytes) {
        held_bytes_ += read.bytes->size();
        slot.bytes = chunks_.copy(*read.bytes);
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
        next->slot.kind = kind;
        next->slot.state = State::Reading;
        claimed.emplace_back(next);
      }
    }
    batch = std::move(claimed);
    if (taker_waiting_) done_.notify_all();
  }
}

}  // namespace sorv::run_store
