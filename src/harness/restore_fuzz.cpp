// Fuzzes restore and replay over a store directory the input describes.
//
// Input: a flags byte, then entries, each a tag byte, a u16 little-endian
// length and that many bytes:
//   tag 0  a block, filed as "<its dag-cbor Cid>.cbor"
//   tag 1  a source, filed as "<its raw Cid>"
//   tag 2  a file by name: "<name>\n<content>"; the name is one or two
//          components of [A-Za-z0-9._-] (not "." or ".."), a final "/" makes
//          it a directory ("heads/<run id>", "locks/", a forged block ...)
//   tag 3  the head file text to restore from (default: the last block's Cid)
// Flags: bit 0 restores with the default configuration given explicitly;
// bit 1 links the chain, so that the fuzzer can change records without
// computing hashes: every block that reads as a journal node gets the
// previous such node as its only parent (the first none), the last is the
// head, and the first names the run's head file, written before the files
// the input names.
// Entries are written in order into a fresh directory (under /dev/shm when
// there is one), the run is restored from the head without syncing, every
// request it holds is replayed, and the directory is removed.
//
// Properties: nothing crashes; a tampered file (named by a Cid its bytes do
// not hash to) is never accepted: whatever restores with the tampered files
// in place restores the same way, to the same head and state, without them;
// a restored session leaves no temporary file behind and releases its lock.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness/restore.hpp"
#include "journal/journal_read.hpp"
#include "platform/fault_env.hpp"
#include "run_store/writer_lock.hpp"

namespace {

using namespace sorv;
using harness::Cid;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::string_view kAuthority = "local-session";

void require(bool ok) {
  if (!ok) std::abort();
}

struct File {
  std::string name;  // relative; a trailing '/' names a directory
  Bytes content;
  bool tampered = false;
};

struct Store {
  std::vector<File> files;
  std::optional<Cid> head;
  bool explicit_config = false;
};

bool valid_component(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_name(std::string_view name) {
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) return valid_component(name);
  return valid_component(name.substr(0, slash)) && valid_component(name.substr(slash + 1));
}

// A file named by a Cid (with ".cbor" for a block) whose bytes hash to
// something else. Files under other names are never read as blocks.
bool is_tampered(std::string_view name, std::span<const std::uint8_t> content) {
  if (name.find('/') != std::string_view::npos) return false;
  if (name.ends_with(".cbor")) name.remove_suffix(5);
  auto cid = Cid::from_text(name);
  if (!cid) return false;
  if (cid->codec == ipld::kDagCborCodec) return ipld::cid_of_bytes(ipld::Codec::DagCbor, content) != *cid;
  if (cid->codec == ipld::kRawCodec) return ipld::cid_of_bytes(ipld::Codec::Raw, content) != *cid;
  return true;
}

void link_chain(Store& store) {
  std::optional<Cid> run, previous;
  for (File& file : store.files) {
    if (file.tampered || !file.name.ends_with(".cbor")) continue;
    auto node = journal::read_journal_node(file.content);
    if (!node) continue;
    node->parents.clear();
    if (previous) node->parents.insert(*previous);
    auto bytes = journal::encode_journal_node(*node);
    if (!bytes) continue;
    const Cid cid = ipld::cid_of_bytes(ipld::Codec::DagCbor, *bytes);
    file = File{cid.to_string() + ".cbor", std::move(*bytes)};
    if (!run) run = cid;
    previous = cid;
  }
  if (!run) return;
  store.head = previous;
  const std::string text = previous->to_string() + "\n";
  store.files.insert(store.files.begin(), File{"heads/" + run->to_string(), Bytes(text.begin(), text.end())});
}

std::optional<Store> parse(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::nullopt;
  Store store;
  store.explicit_config = data[0] & 1;
  std::optional<Cid> last_block;
  std::size_t pos = 1;
  while (pos + 3 <= size && store.files.size() < 64) {
    const std::uint8_t tag = data[pos] % 4;
    const std::size_t length = std::min<std::size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
    std::span<const std::uint8_t> body(data + pos + 3, length);
    pos += 3 + length;
    switch (tag) {
      case 0: {
        const Cid cid = ipld::cid_of_bytes(ipld::Codec::DagCbor, body);
        store.files.push_back({cid.to_string() + ".cbor", Bytes(body.begin(), body.end())});
        last_block = cid;
        break;
      }
      case 1:
        store.files.push_back(
            {ipld::cid_of_bytes(ipld::Codec::Raw, body).to_string(), Bytes(body.begin(), body.end())});
        break;
      case 2: {
        const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        const auto newline = text.find('\n');
        const std::string_view name = text.substr(0, newline);
        if (!valid_name(name)) break;
        File file{std::string(name), {}};
        if (newline != std::string_view::npos) file.content.assign(body.begin() + newline + 1, body.end());
        file.tampered = is_tampered(file.name, file.content);
        store.files.push_back(std::move(file));
        break;
      }
      default: {
        auto head = run_store::parse_head_file(body);
        if (!head) return std::nullopt;
        store.head = *head;
        break;
      }
    }
  }
  if (data[0] & 2) link_chain(store);
  if (!store.head) store.head = last_block;
  if (!store.head) return std::nullopt;
  return store;
}

// A fresh directory, preferably in memory.
std::string make_temp_dir() {
  static const std::string base = [] {
    if (fs::is_directory("/dev/shm")) return std::string("/dev/shm");
    return fs::temp_directory_path().string();
  }();
  std::string path = base + "/sorv_restore_fuzz.XXXXXX";
  require(::mkdtemp(path.data()) != nullptr);
  return path;
}

// Writes the files in order; one that cannot be made (a name under a file,
// a file over a directory) is left out.
void write_store(const std::string& dir, const Store& store, bool with_tampered) {
  for (const File& file : store.files) {
    if (file.tampered && !with_tampered) continue;
    const fs::path path = fs::path(dir) / file.name;
    std::error_code ignored;
    if (file.name.back() == '/') {
      fs::create_directories(path, ignored);
      continue;
    }
    fs::create_directories(path.parent_path(), ignored);
    if (fs::is_directory(path, ignored)) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.content.data()), static_cast<std::streamsize>(file.content.size()));
  }
}

std::set<std::string> temporary_files(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".tmp")) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// The lock file is free again once the session is gone.
bool lock_is_free(const std::string& dir, const Cid& run) {
  const std::string path = dir + "/locks/" + run.to_string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// What a restore came to: the error, or the new head, the run, the state
// admission folded and the replays of every request.
struct Outcome {
  std::optional<harness::HarnessError> error;
  Cid run, head;
  std::uint64_t length = 0;
  std::vector<Cid> events, transcript;
  std::vector<std::optional<Bytes>> replays;
};

Outcome run_restore(const Store& store, bool with_tampered) {
  const std::string dir = make_temp_dir();
  write_store(dir, store, with_tampered);
  const auto before = temporary_files(dir);
  static platform::NoSyncEnv fast{platform::default_env()};
  const std::optional<journal::SessionConfig> config =
      store.explicit_config ? std::optional(journal::default_session_config()) : std::nullopt;

  Outcome outcome;
  {
    auto session = harness::restore(dir, *store.head, kAuthority, config, fast);
    if (!session) {
      require(!session.error().message.empty());
      outcome.error = session.error();
    } else {
      outcome.run = session->run_id();
      outcome.head = session->head();
      outcome.length = session->journal_length();
      for (const auto& [cid, node] : session->events()) outcome.events.push_back(cid);
      std::sort(outcome.events.begin(), outcome.events.end());
      outcome.transcript = session->transcript();
      for (const Cid& request : session->requests()) {
        auto bytes = harness::replay(*session, request);
        outcome.replays.push_back(bytes ? std::optional(*bytes) : std::nullopt);
      }
      // Nothing outside the session replays.
      auto foreign = harness::replay(*session, *store.head);
      require(session->requests().contains(*store.head) || !foreign);
    }
  }
  if (!outcome.error) {
    // Its own writes are all published; a sweep may only ever remove files.
    const auto after = temporary_files(dir);
    require(std::includes(before.begin(), before.end(), after.begin(), after.end()));
    require(lock_is_free(dir, outcome.run));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  require(!ec);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = parse(data, size);
  if (!store) return 0;
  const Outcome outcome = run_restore(*store, true);
  bool tampered = false;
  for (const File& file : store->files) tampered = tampered || file.tampered;
  if (outcome.error || !tampered) return 0;
  // Restored with tampered files present: none of them can have been used.
  const Outcome clean = run_restore(*store, false);
  require(!clean.error);
  require(clean.run == outcome.run && clean.head == outcome.head && clean.length == outcome.length);
  require(clean.events == outcome.events && clean.transcript == outcome.transcript);
  require(clean.replays == outcome.replays);
  return 0;
}
