#include "run_store/read_ahead.hpp"

#include "frame/strict_read.hpp"
#include "journal/journal_read.hpp"
#include "platform/file_util.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace sorv::run_store {

namespace {

// Few: the reads are small and the disk is shared; more threads mostly wait
// on the same directory.
constexpr unsigned kMaxReaders = 4;
// What the readers may hold that nobody has taken yet; past it they leave
// files for the caller to read itself.
constexpr std::uint64_t kMaxHeldBytes = 64u << 20;
constexpr std::size_t kFilesPerReader = 256;
// Files a reader claims at once from the queue.
constexpr std::size_t kFilesPerClaim = 16;

std::string file_name(const ipld::Cid& cid) {
  std::string name = cid.to_string();
  if (cid.codec == ipld::kDagCborCodec) name += ".cbor";
  return name;
}

}  // namespace

std::size_t ReadAhead::CidHash::operator()(const ipld::Cid& cid) const {
  // Digests are uniform; their first bytes are hash enough.
  std::uint64_t h = 0;
  std::memcpy(&h, cid.digest.data(), sizeof h);
  return static_cast<std::size_t>(h ^ (cid.codec * 0x9E3779B97F4A7C15ull));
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
  // Held until the walk is over (flush, or the first take): readers in the
  // same directory slow the walk's own opens down more than they gain.
  pending_.emplace_back(cid, kind);
}

void ReadAhead::flush() {
  if (flushed_) return;
  flushed_ = true;
  // The walk is over: whatever the chain reader still does is of no use.
  stop_chain();
  // A short journal is read faster on the caller's thread than threads
  // start; a long one gets a reader per kFilesPerReader wanted files.
  const std::size_t readers = std::min<std::size_t>(max_readers_, pending_.size() / kFilesPerReader);
  if (readers == 0) {
    pending_.clear();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      // The walk wants newest first; the replay takes oldest first.
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) want_locked(it->first, it->second);
    }
  }
  pending_.clear();
  readers_.reserve(readers);
  for (std::size_t i = 0; i < readers; ++i) readers_.emplace_back([this] { run(); });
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
  }
  chain_ = std::thread([this, from, nodes] { run_chain(from, nodes); });
}

void ReadAhead::run_chain(ipld::Cid at, std::uint64_t nodes) {
  std::unique_lock lock(mutex_);
  for (; nodes > 0 && !stopping_ && !chain_stopping_; --nodes) {
    auto [entry, added] = slots_.try_emplace(at);
    // Seen before: a cycle, which the walk reports itself.
    if (!added) break;
    // Map nodes stay put, and none is erased.
    Slot& slot = entry->second;
    slot.chain = true;
    slot.state = State::Reading;
    lock.unlock();

    auto bytes = platform::read_regular_file_at(env_, dir_, file_name(at), limit_);
    std::optional<ipld::Cid> parent;
    if (bytes) {
      // Only to find the next node; the walk does every check, and follows
      // the parent it decodes itself.
      if (auto node = journal::read_journal_node(*bytes);
          node && !std::holds_alternative<journal::records::Run>(node->payload) && node->parents.size() == 1) {
        parent = *node->parents.begin();
      }
    }

    lock.lock();
    if (bytes && held_bytes_ + bytes->size() <= kMaxHeldBytes) {
      held_bytes_ += bytes->size();
      slot.bytes = std::move(*bytes);
      slot.state = State::Ready;
    } else {
      slot.state = State::Failed;
      parent.reset();
    }
    if (taker_waiting_) done_.notify_all();
    if (!parent) break;
    at = *parent;
  }
  chain_running_ = false;
  if (taker_waiting_) done_.notify_all();
}

std::optional<std::vector<std::uint8_t>> ReadAhead::take(const ipld::Cid& cid) {
  if (readers_.empty() && !chain_.joinable()) return std::nullopt;
  std::unique_lock lock(mutex_);
  auto found = slots_.find(cid);
  while (found == slots_.end() && chain_running_) {
    // The walk asks for the chain reader's next node, or one past where it
    // stopped.
    taker_waiting_ = true;
    done_.wait(lock);
    taker_waiting_ = false;
    found = slots_.find(cid);
  }
  if (found == slots_.end()) return std::nullopt;
  Slot& slot = found->second;
  if (slot.state == State::Queued) {
    // Waiting behind the whole queue would be slower than reading it now.
    slot.state = State::Failed;
    return std::nullopt;
  }
  taker_waiting_ = true;
  done_.wait(lock, [&slot] { return slot.state != State::Reading; });
  taker_waiting_ = false;
  if (slot.state != State::Ready) return std::nullopt;
  if (slot.chain) {
    held_bytes_ -= slot.bytes.size();
    slot.state = State::Failed;
    return std::move(slot.bytes);
  }
  // Kept, not moved out: a run's root and its configuration block are
  // named by most of its events.
  return slot.bytes;
}

void ReadAhead::run() {
  struct Read {
    ipld::Cid cid;
    Kind kind;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::vector<ipld::Cid> next;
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
        batch.push_back({cid, slot.kind, std::nullopt, {}});
      }
      if (batch.empty()) continue;
    }
    lock.unlock();

    for (Read& read : batch) {
      auto bytes = platform::read_regular_file_at(env_, dir_, file_name(read.cid), limit_);
      if (!bytes) continue;
      // Only to find what to read next; the taker does every check.
      if (read.kind == Kind::Event) {
        if (auto event = frame::decode_event_node(*bytes)) {
          read.next = {event->payload.root, event->payload.payload};
        }
      } else if (read.kind == Kind::Root) {
        if (auto root = frame::decode_root_event(*bytes)) read.next = {root->content};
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
        claimed.push_back({read.next[i], kind, std::nullopt, {}});
      }
    }
    batch = std::move(claimed);
    if (taker_waiting_) done_.notify_all();
  }
}

}  // namespace sorv::run_store
