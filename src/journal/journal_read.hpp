// Strict reading of journal nodes: a typed decoder over bytes, and a read by
// Cid that accepts a block only when it is exactly what encode_journal_node
// writes for the node it decodes to.
//
// The decoder (read_journal_node) accepts one node map and nothing after it
// ("TrailingData"). It refuses, as CodecError Decode with the refusal in the
// form Msg("..."):
//   - unknown, repeated and missing fields of every record, the node map
//     aside, whose unknown keys are skipped with their values;
//   - names outside their list (tags, changes, dispositions, return kinds,
//     outcomes, verdicts, pin kinds), listing the whole list;
//   - an enumeration that is neither text nor a one-entry map (byte a1):
//     TypeMismatch { name: "enum", .. };
//   - a link that is not tag 42 over 00 <binary Cid> ("Invalid CID",
//     "Failed to deserialize CID: {}") or lies outside the dag-cbor profile
//     ("CID is not the content-addressable profile: {}");
//   - a schema whose head is wider than four bytes;
//   - nesting past a budget of 255 levels: the payload, each record content,
//     enumeration, array and map, and each container inside a JSON value take
//     one level; the node map takes none ("DepthLimit").
// It tolerates what its writer never produces: an unknown node key, an absent
// configuration key (taken from the defaults), a null `execution`, unsorted or
// repeated parents, non-shortest heads. The reads below refuse those by
// re-encoding.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "journal/journal_record.hpp"

namespace sorv::journal {

inline constexpr unsigned kJournalNestingBudget = 255;

// The typed decoder alone: no identity, canonical or round-trip check.
std::expected<JournalNode, ipld::CodecError> read_journal_node(std::span<const std::uint8_t> bytes);

// The node filed under `cid`, read exactly:
//   1. fetch_block: the block must hash to `cid` (dag-cbor profile);
//   2. check_canonical;
//   3. read_journal_node;
//   4. encode_journal_node of the result must give the fetched bytes, else
//      TypedReadMismatch naming `cid`.
// A CodecError of steps 2-4 is returned as StoreError Codec.
std::expected<JournalNode, frame::StoreError> fetch_journal_node(frame::ContentStore& store, const Cid& cid);

// The same checks for bytes already in hand (steps 2-4): a re-encoding that
// differs is CodecError TypedRoundTrip.
std::expected<JournalNode, ipld::CodecError> read_exact_journal_node(std::span<const std::uint8_t> bytes);

}  // namespace sorv::journal
