#include "harness/read_ahead.hpp"

#include "frame/strict_read.hpp"
#include "platform/file_util.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

namespace sorv::harness {

namespace {

// Few: the reads are small and the disk is shared; more threads mostly wait
// on the same directory.
constexpr unsigned kMaxReaders = 4;
// What the readers may hold that nobody has taken yet; past it they leave
// files for the caller to read itself.
constexpr std::uint64_t kMaxHeldBytes = 64u << 20;
constexpr std::size_t kFilesPerReader = 256;

std::string file_name(const frame::Cid& cid) {
  std::string name = cid.to_string();
  if (cid.codec == frame::kDagCborCodec) name += ".cbor";
  return name;
}

}  // namespace

std::size_t ReadAhead::CidHash::operator()(const frame::Cid& cid) const {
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

void ReadAhead::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& reader : readers_) reader.join();
  readers_.clear();
  // Nothing will read what is still queued.
  std::lock_guard lock(mutex_);
  for (auto& [cid, slot] : slots_) {
    if (slot.state == State::Queued) slot.state = State::Failed;
  }
  queue_.clear();
}

void ReadAhead::want(const frame::Cid& cid, Kind kind) {
  if (max_readers_ == 0 || flushed_) return;
  // Held until the walk is over (flush, or the first take): readers in the
  // same directory slow the walk's own opens down more than they gain.
  pending_.emplace_back(cid, kind);
}

void ReadAhead::flush() {
  if (flushed_) return;
  flushed_ = true;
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
      for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) want_locked(it->first, it->second, false);
    }
  }
  pending_.clear();
  readers_.reserve(readers);
  for (std::size_t i = 0; i < readers; ++i) readers_.emplace_back([this] { run(); });
}

void ReadAhead::want_locked(const frame::Cid& cid, Kind kind, bool first) {
  auto [slot, added] = slots_.try_emplace(cid);
  if (!added) return;
  slot->second.kind = kind;
  if (first) {
    queue_.push_front(cid);
  } else {
    queue_.push_back(cid);
  }
}

std::optional<std::vector<std::uint8_t>> ReadAhead::take(const frame::Cid& cid) {
  if (readers_.empty()) return std::nullopt;
  std::unique_lock lock(mutex_);
  auto found = slots_.find(cid);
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
  // Kept, not moved out: a run's root and its configuration block are
  // named by most of its events.
  return slot.bytes;
}

void ReadAhead::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const frame::Cid cid = queue_.front();
    queue_.pop_front();
    Slot* slot = &slots_.at(cid);
    if (slot->state != State::Queued) continue;
    slot->state = State::Reading;
    const Kind kind = slot->kind;
    lock.unlock();

    auto bytes = platform::read_regular_file_at(env_, dir_, file_name(cid), limit_);
    std::vector<frame::Cid> next;
    if (bytes) {
      // Only to find what to read next; the taker does every check.
      if (kind == Kind::Event) {
        if (auto event = frame::decode_event_node(*bytes)) {
          next = {event->payload.root, event->payload.payload};
        }
      } else if (kind == Kind::Root) {
        if (auto root = frame::decode_root_event(*bytes)) next = {root->content};
      }
    }

    lock.lock();
    // `slot` still points at it: map nodes stay put, and none is erased.
    if (bytes && held_bytes_ + bytes->size() <= kMaxHeldBytes) {
      held_bytes_ += bytes->size();
      slot->bytes = std::move(*bytes);
      slot->state = State::Ready;
    } else {
      slot->state = State::Failed;
    }
    for (std::size_t i = 0; i < next.size(); ++i) {
      want_locked(next[i], i == 0 && kind == Kind::Event ? Kind::Root : Kind::Other, true);
    }
    if (taker_waiting_) done_.notify_all();
  }
}

}  // namespace sorv::harness
