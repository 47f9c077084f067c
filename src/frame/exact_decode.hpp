// One-pass reading of an event node's canonical bytes.
//
// decode_event_node_exact gives the node only when `bytes` are exactly what
// encode_event_node writes for it, and nothing otherwise. Expected, byte for
// byte (records.hpp has the table; every head in its shortest form, every
// length definite):
//
//   a2 67"parents" [link..] 67"payload"
//     a7 63"seq" uint  64"kind" kind  64"root" link  65"depth" uint(<2^32)
//        66"origin" name  67"payload" link(raw)  67"sources" [link..]
//   kind: "observation" | "intervention" | "retrieval"
//       | a1 67"verdict" a1 67"verdict" ("answer" | "narration" | "question")
//       | a1 67"elision" a1 64"unit" link
//   link: d8 2a 58 25 00 01 <codec> 1e 20 <32-byte digest>, dag-cbor (71)
//         unless marked raw (55)
//   [link..]: array of dag-cbor links, strictly increasing in Cid order
//
// So it accepts `b` exactly when decode_event_node(b) succeeds and
// encode_event_node of that node is `b` again, and then gives the same node.
// It says nothing about why it refused: callers wanting the reason run the
// full strict sequence (check_canonical, decode_event_node, re-encode and
// compare), which has the texts. Nothing is reserved from counts the input
// announces; the only allocations are the node's own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "frame/records.hpp"

namespace sorv::frame {

std::optional<EventNode> decode_event_node_exact(std::span<const std::uint8_t> bytes);

// The same into `node`, which must be as made by default: true when the node
// was read, else false with `node` holding part of what was read.
bool decode_event_node_exact_into(std::span<const std::uint8_t> bytes, EventNode& node);

}  // namespace sorv::frame
