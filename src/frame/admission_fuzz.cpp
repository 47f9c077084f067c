// Fuzzes event admission against a table of parents. The input is a flags
// byte, then event nodes, each as a u16 little-endian length and its bytes.
// The nodes are admitted in order, each against the ones admitted before it,
// which join the table under their Cid. Flags:
//   bit 0  rebind: a decodable node's parents and sources that the table
//          lacks are renamed to table entries (picked by the first digest
//          byte) and the node re-encoded, so the fuzzer reaches the rules
//          past resolution without computing hashes;
//   bit 1  forge: every second admitted node is filed under a false key.
// Properties: the three ways of admitting (an index, resolved parents with
// identities recomputed, resolved parents with identities vouched for when
// no key is false) agree; an admitted node is exactly its input bytes and
// satisfies the rules it was admitted by; no admitted node names a false key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "frame/admission.hpp"
#include "frame/exact_decode.hpp"

namespace {

using namespace sorv::frame;
using namespace sorv::ipld;
using Input = std::span<const std::uint8_t>;

void require(bool ok) {
  if (!ok) std::abort();
}

template <class T>
bool same(const std::expected<T, EventError>& a, const std::expected<T, EventError>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

// Renames every Cid the table lacks to one it holds, chosen in Cid order:
// the table's own order changes from one process to the next, and an input
// must do the same in each.
Cid rebind(const Cid& cid, const EventIndex& table) {
  if (table.empty() || table.contains(cid)) return cid;
  std::vector<Cid> held;
  held.reserve(table.size());
  for (const auto& [key, node] : table) held.push_back(key);
  std::sort(held.begin(), held.end());
  return held[cid.digest[0] % held.size()];
}

Bytes rebound(Input bytes, const EventIndex& table) {
  auto node = decode_event_node(bytes);
  if (!node) return Bytes(bytes.begin(), bytes.end());
  CidSet parents, sources;
  for (const Cid& c : node->parents) parents.insert(rebind(c, table));
  for (const Cid& c : node->payload.sources) sources.insert(rebind(c, table));
  node->parents = std::move(parents);
  node->payload.sources = std::move(sources);
  return encode_event_node(*node).value();
}

// What the rules promise of a node they let in.
void check_admitted(const EventNode& node, Input bytes, const EventIndex& table, const std::set<Cid>& forged) {
  auto written = encode_event_node(node);
  require(written && std::ranges::equal(*written, bytes));
  auto exact = decode_event_node_exact(bytes);
  require(exact && *exact == node);

  auto admitted = admit_event(node, table);
  require(admitted.has_value());
  require(admitted->depth == node.payload.depth);
  require(admitted->parents.size() == node.parents.size());
  for (const auto& [cid, parent] : admitted->parents) {
    require(node.parents.contains(cid) && !forged.contains(cid));
    require(event_cid(*parent) == cid);
  }
  for (const Cid& source : node.payload.sources) require(node.parents.contains(source));
  const EventBody& body = node.payload;
  switch (body.kind.tag) {
    case EventKindTag::Observation:
      require(body.origin != Origin::Harness && body.sources.empty() && body.depth == 0);
      break;
    case EventKindTag::Intervention: require(body.origin == Origin::Harness && body.depth <= kGenerationBound); break;
    case EventKindTag::Verdict:
    case EventKindTag::Retrieval:
    case EventKindTag::Elision: {
      require(body.depth <= kGenerationBound);
      auto source = sole_derivation_source(body, admitted->parents);
      require(source.has_value());
      require(*source == admitted->parents.at(*body.sources.begin()));
      if (body.kind.tag == EventKindTag::Verdict) {
        require(body.origin == Origin::Harness && node.parents.size() == 1);
        require((*source)->payload.kind.tag == EventKindTag::Observation && (*source)->payload.origin == Origin::Model);
      } else {
        require(body.origin == (*source)->payload.origin && body.depth == (*source)->payload.depth);
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool rebinding = data[0] & 1;
  const bool forging = data[0] & 2;
  EventIndex table;
  std::set<Cid> forged;
  std::size_t pos = 1;
  for (std::size_t index = 0; pos + 2 <= size && index < 16; ++index) {
    const std::size_t length = std::min<std::size_t>(data[pos] | (data[pos + 1] << 8), size - pos - 2);
    Input chunk(data + pos + 2, length);
    pos += 2 + length;
    const Bytes bytes = rebinding ? rebound(chunk, table) : Bytes(chunk.begin(), chunk.end());

    auto by_index = event_from_canonical(bytes, table);
    ResolvedParents resolved;
    for (const auto& [cid, node] : table) resolved.emplace(cid, &node);
    auto recomputed = event_from_canonical(bytes, resolved, ContextKeys::Recompute);
    require(same(by_index, recomputed));
    if (forged.empty()) require(same(by_index, event_from_canonical(bytes, resolved, ContextKeys::Known)));
    if (!by_index) {
      require(!by_index.error().display().empty());
      continue;
    }
    check_admitted(*by_index, bytes, table, forged);

    const Cid cid = event_cid(*by_index).value();
    if (forging && index % 2 == 1) {
      const Cid key = cid_of_bytes(Codec::DagCbor, "forged " + std::to_string(index));
      forged.insert(key);
      table.emplace(key, *by_index);
    } else {
      table.emplace(cid, *by_index);
    }
  }
  return 0;
}
