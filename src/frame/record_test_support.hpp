// Shared by the record tests: an in-memory content store, the sample records
// that testdata/records.tsv was made from, and the same records as generic
// IPLD values, built without the record writers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "frame/records.hpp"
#include "ipld/cbor.hpp"

namespace sorv::frame::testing {

// Blocks in a map. Identical bytes under a taken name succeed, others
// collide; `fail_next` makes the next call fail with that error.
class MemoryStore : public ContentStore {
 public:
  std::expected<void, StoreError> store_block(const ipld::Cid& cid, std::span<const std::uint8_t> bytes) override {
    // Counts calls, not stored blocks: a repeat, a collision and a call failed through `fail_next`
    // each add one, so storing the same block twice gives 2 with one entry in `blocks`.
    ++inserts;
    // The exchange clears `fail_next` as it hands the error out, so one armed error fails one
    // call, and it does so before `blocks` is touched.
    if (fail_next) return std::unexpected(*std::exchange(fail_next, std::nullopt));
    // try_emplace copies the bytes only when the Cid is new; a taken name keeps its first block,
    // which the next line compares with the new bytes.
    auto [it, fresh] = blocks.try_emplace(cid, bytes.begin(), bytes.end());
    if (!fresh && !std::ranges::equal(it->second, bytes)) return std::unexpected(StoreError::collision(cid));
    return {};
  }

  std::expected<ipld::Bytes, StoreError> load_block(const ipld::Cid& cid) override {
    // Shares the slot with store_block, so an armed error goes to whichever of the two is called
    // first.
    if (fail_next) return std::unexpected(*std::exchange(fail_next, std::nullopt));
    auto it = blocks.find(cid);
    if (it == blocks.end()) return std::unexpected(StoreError::not_found(cid));
    // Hands back a copy, so a caller can edit the bytes without changing the stored block.
    return it->second;
  }

  // Files `bytes` under their own dag-cbor Cid, bypassing every check.
  ipld::Cid file(const ipld::Bytes& bytes) {
    const ipld::Cid cid = ipld::cid_of_bytes(ipld::Codec::DagCbor, bytes);
    // Assignment replaces a block already held under this Cid, and neither `inserts` nor
    // `fail_next` takes part.
    blocks[cid] = bytes;
    return cid;
  }

  std::map<ipld::Cid, ipld::Bytes> blocks;
  std::size_t inserts = 0;
  std::optional<StoreError> fail_next;
};

inline ipld::Cid R(std::string_view s) { return ipld::cid_of_bytes(ipld::Codec::Raw, s); }
// Addresses the characters as they stand, without encoding them as a CBOR string first. The codec
// is part of a Cid, so R and D give different links for the same text.
inline ipld::Cid D(std::string_view s) { return ipld::cid_of_bytes(ipld::Codec::DagCbor, s); }

// The recipes of testdata/records.tsv (keep the two in step).
inline RootEvent sample_root_event() { return {RootKind::OperatorPrompt, R("prompt"), 0}; }
// 4294967296 is 2^32, one more than 32 bits can hold, so `seq` needs the eight-byte CBOR integer
// form.
inline RootEvent sample_root_event_harness() { return {RootKind::HarnessEvent, R("config"), 4294967296}; }
// The span ends take different integer widths: 24 is the smallest value that needs one extra byte
// after the CBOR head, and 300 needs two.
inline Derivation sample_derivation() { return {UnitOp::Elide, R("source bytes"), {24, 300}, R("elided"), D("root")}; }
// Repeats the five values of sample_derivation and adds depth and life, so the two samples
// describe the same derivation.
inline RawUnit sample_raw_unit() {
  return {UnitOp::Elide, R("source bytes"), {24, 300}, R("elided"), D("root"), 0, UnitLife::Superseded};
}
inline EventNode sample_event_observation() {
  return {{D("root"), Origin::Operator, EventKind::observation(), R("hello"), 0, {}, 0}, {}};
}
// A `seq` of 23 is the largest integer that fits inside the CBOR head byte; the elision sample
// uses 24, the first that does not. The sources mix both codecs, and the parents are given as p2,
// p1 to show that list order counts.
inline EventNode sample_event_verdict() {
  return {{D("root"),
           Origin::Model,
           EventKind::verdict_of(ReplyVerdict::Narration),
           R("reply"),
           23,
           {D("s"), R("raw-source")},
           1},
          {D("p2"), D("p1")}};
}
// The depth is the largest 32-bit value, 4294967295, and the kind carries a link of its own beside
// the root and payload links.
inline EventNode sample_event_elision() {
  return {{D("root"), Origin::Harness, EventKind::elision(D("unit")), R("elided"), 24, {D("p1")}, 4294967295u},
          {D("p1")}};
}
// `total` is 2^64 - 1, the top of the CBOR unsigned range. The part covering 2 to 5 comes before
// the one covering 0 to 2, so sorting the parts anywhere would change the bytes.
inline RetrievalNode sample_retrieval_node() {
  return {{D("ptr"),
           {0, 10},
           18446744073709551615u,
           R("page"),
           {{D("src1"), {2, 5}, D("ev1")}, {D("src0"), {0, 2}, D("ev0")}}},
          {D("ptr"), D("ev1"), D("ev0")}};
}
// Empty parts and parents still appear as empty lists. The span has its start, 5, past its end, 3,
// and to_value copies both numbers as they are.
inline RetrievalNode sample_retrieval_node_empty() { return {{D("ptr"), {5, 3}, 0, R(""), {}}, {}}; }
// u2 occurs twice on purpose of order and count: units form a list, so dropping the repeat would
// give a different record.
inline PacketNode sample_packet_node() { return {{{D("u2"), D("u1"), D("u2")}}, {D("prev")}}; }

// ---------------------------------------------------------------------------
// Generic values. Value::map sorts its entries, so these go through the
// generic canonical encoder's own ordering.

inline ipld::Value entry_map(std::vector<ipld::MapEntry> entries) { return ipld::Value::map(std::move(entries)); }

inline ipld::Value text(std::string_view s) { return ipld::Value::text(std::string(s)); }

inline ipld::Value to_value(const Span& s) {
  return entry_map({{"start", ipld::Value::uint(s.start)}, {"end", ipld::Value::uint(s.end)}});
}

// Keeps order and repeats, and turns an empty range into an empty list rather than leaving the key
// out.
template <class Cids>
ipld::Value links(const Cids& cids) {
  ipld::List items;
  for (const ipld::Cid& cid : cids) items.push_back(ipld::Value::link(cid));
  return ipld::Value::list(std::move(items));
}

// The keys are spelled out here, while write_event_kind takes them from name_of and its field
// constants, so a changed key there makes the two encodings differ. The names of plain kinds and
// verdicts come from name_of on both sides and get no such cross-check.
inline ipld::Value to_value(const EventKind& k) {
  switch (k.tag) {
    case EventKindTag::Verdict: return entry_map({{"verdict", entry_map({{"verdict", text(name_of(k.verdict))}})}});
    case EventKindTag::Elision: return entry_map({{"elision", entry_map({{"unit", ipld::Value::link(k.unit)}})}});
    default: return text(name_of(k.tag));
  }
}

inline ipld::Value to_value(const EventBody& b) {
  return entry_map({{"root", ipld::Value::link(b.root)},
                    {"origin", text(name_of(b.origin))},
                    {"kind", to_value(b.kind)},
                    {"payload", ipld::Value::link(b.payload)},
                    {"seq", ipld::Value::uint(b.seq)},
                    {"sources", links(b.sources)},
                    {"depth", ipld::Value::uint(b.depth)}});
}

inline ipld::Value to_value(const RootEvent& r) {
  return entry_map(
      {{"kind", text(name_of(r.kind))}, {"content", ipld::Value::link(r.content)}, {"seq", ipld::Value::uint(r.seq)}});
}

inline ipld::Value to_value(const Derivation& d) {
  return entry_map({{"op", text(name_of(d.op))},
                    {"source", ipld::Value::link(d.source)},
                    {"span", to_value(d.span)},
                    {"elided", ipld::Value::link(d.elided)},
                    {"root", ipld::Value::link(d.root)}});
}

// Has the five entries of a Derivation plus depth and life; the two overloads have to stay in step
// when a shared field changes.
inline ipld::Value to_value(const RawUnit& u) {
  return entry_map({{"op", text(name_of(u.op))},
                    {"source", ipld::Value::link(u.source)},
                    {"span", to_value(u.span)},
                    {"elided", ipld::Value::link(u.elided)},
                    {"root", ipld::Value::link(u.root)},
                    {"depth", ipld::Value::uint(u.depth)},
                    {"life", text(name_of(u.life))}});
}

inline ipld::Value to_value(const RetrievalPart& p) {
  return entry_map(
      {{"source", ipld::Value::link(p.source)}, {"span", to_value(p.span)}, {"event", ipld::Value::link(p.event)}});
}

inline ipld::Value to_value(const RetrievalBody& b) {
  ipld::List parts;
  for (const RetrievalPart& p : b.parts) parts.push_back(to_value(p));
  return entry_map({{"pointer", ipld::Value::link(b.pointer)},
                    {"span", to_value(b.span)},
                    {"total", ipld::Value::uint(b.total)},
                    {"payload", ipld::Value::link(b.payload)},
                    {"parts", ipld::Value::list(std::move(parts))}});
}

inline ipld::Value to_value(const PacketBody& b) { return entry_map({{"units", links(b.units)}}); }

// The overload for the payload must be declared above this template. Argument-dependent lookup
// searches the namespaces of the record types, not `testing`, so one added below would not be
// found.
template <class Payload>
ipld::Value to_value(const MerkleNode<Payload>& n) {
  return entry_map({{"payload", to_value(n.payload)}, {"parents", links(n.parents)}});
}

// ---------------------------------------------------------------------------
// Editing generic maps.

// `map` with `key` set to `value` (added when absent).
inline ipld::Value with(const ipld::Value& map, std::string_view key, ipld::Value value) {
  std::vector<ipld::MapEntry> entries;
  // `map` must hold a map, since the result of as_map is dereferenced unchecked. Skipping the old
  // entry keeps the key from appearing twice.
  for (const ipld::MapEntry& e : *map.as_map())
    if (e.key != key) entries.push_back(e);
  // Appending at the end is enough because entry_map sorts the entries again.
  entries.push_back({std::string(key), std::move(value)});
  return entry_map(std::move(entries));
}

// Returns an edited copy and leaves `map` alone; a key that is absent gives an equal map.
inline ipld::Value without(const ipld::Value& map, std::string_view key) {
  std::vector<ipld::MapEntry> entries;
  for (const ipld::MapEntry& e : *map.as_map())
    if (e.key != key) entries.push_back(e);
  return entry_map(std::move(entries));
}

// The item `v` alone, canonically encoded.
inline ipld::Bytes item(const ipld::Value& v) { return *ipld::encode_value(v); }

// A map written with its entries exactly as given: keys may repeat and come
// in any order.
inline ipld::Bytes raw_map(const std::vector<std::pair<std::string, ipld::Bytes>>& entries) {
  ipld::Bytes out;
  // The head counts entries, not distinct keys: two entries named "seq" give a head of 2 and both
  // are written.
  ipld::write_map_head(out, entries.size());
  for (const auto& [key, value] : entries) {
    ipld::write_text(out, key);
    // The value is spliced in as already encoded bytes and is not inspected, so it should be
    // exactly one item if the head count is to hold.
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// The entries of a generic map, each value encoded, in canonical order.
inline std::vector<std::pair<std::string, ipld::Bytes>> raw_entries(const ipld::Value& map) {
  // Passing the result to raw_map unchanged rebuilds the canonical map; reordering, repeating or
  // altering entries first yields a chosen departure from it.
  std::vector<std::pair<std::string, ipld::Bytes>> out;
  for (const ipld::MapEntry& e : *map.as_map()) out.emplace_back(e.key, item(e.value));
  return out;
}

}  // namespace sorv::frame::testing
