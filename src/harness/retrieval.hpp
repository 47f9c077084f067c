// Paging recorded material back: re_read and the admission of its receipt.
//
// The material of a Cid is an admitted event's payload, or a packet's virtual
// text "[" piece "," piece ... "]" where piece i is the elided span of unit i
// (the compact JSON array of the messages a projection dropped). Only the
// pieces a page overlaps are read; a packet's size comes from the recorded
// spans alone. Each source read is charged whole to the turn's fetch budget,
// and each counts one dereference (a page of brackets and commas only still
// costs one).
//
// A page is recorded: one retrieval event per part (the bytes copied from one
// source), the page bytes as a source, the receipt (a retrieval node naming
// the followed Cid, the span, the total and the parts), and a retrieval
// record. Admission of that record recomputes the page over the admitted
// material with the whole configured budgets, and keeps the page's JSON text
// so that a tool return quoting it can be tied to the part events.
#pragma once

#include "frame/records.hpp"
#include "harness/errors.hpp"
#include "harness/session.hpp"
#include "ipld/cid.hpp"
#include "journal/journal_record.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace sorv::harness {

struct RetrievalSlicePart {
  Cid source;  // the event whose material the bytes came from
  frame::Span span;
  std::vector<std::uint8_t> bytes;
};

struct RetrievalSlice {
  std::vector<std::uint8_t> page;
  std::vector<RetrievalSlicePart> parts;
  std::uint64_t total = 0;
  std::uint64_t charged = 0;  // whole sizes of the sources read
};

// The page [offset, offset + max_bytes) of the material of `pointer` within
// the budgets given; reads the store, changes nothing. Refusals: Proposal
// "retrieval offset exceeds material" / "retrieval offset exceeds packet",
// Budget "retrieval source bytes or dereferences" (an event),
// "packet size overflow", "retrieval dereferences", "retrieval source bytes"
// (a packet piece), Integrity "elision source span absent", Access "CID absent
// from authorized session closure".
std::expected<RetrievalSlice, HarnessError> check_retrieval(Session& session, const Cid& pointer, std::uint64_t offset,
                                                            std::uint64_t max_bytes, std::uint64_t bytes_allowed,
                                                            std::uint64_t dereferences_allowed);

// The page object: "bytes", "cid", "complete", "end", "next_offset",
// "offset", "retrieval", "text" (null unless the bytes are UTF-8),
// "total_bytes". Loads the body's payload.
std::expected<json::Value, HarnessError> build_retrieval_page(Session& session, const Cid& receipt,
                                                              const frame::RetrievalBody& body);

// A navigation operation without the call count. Budget "retrieval bounds"
// for max_bytes 0 or above max_slice_bytes or no dereference left; the codec's
// text (Integrity) for a `cid` that is not a dag-cbor Cid; Budget "retrieval
// bytes" once the turn fetched more than max_fetched_bytes. Charges stay once
// check_retrieval passed, whatever fails after.
std::expected<json::Value, HarnessError> re_read(Session& session, std::string_view cid, std::uint64_t offset,
                                                 std::uint64_t max_bytes);

std::expected<void, HarnessError> admit_retrieval_record(Session& session, const journal::records::Retrieval& record);

}  // namespace sorv::harness
