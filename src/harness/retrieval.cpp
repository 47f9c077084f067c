/*
 * Serves bounded byte ranges of material named by a CID, which is either one event's payload or a
 * packet laid out as its units between brackets with commas. A live read computes the slice within
 * the remaining budgets, charges them, admits one retrieval event per source touched, stores the
 * page and a receipt, then journals the receipt. Admitting a journaled record runs the same slice
 * computation again and requires the stored range, bytes, parents and part events to match it.
 * Both paths render the result through the same page builder.
 */
#include "harness/retrieval.hpp"

#include "base/expected.hpp"
#include "base/utf8.hpp"
#include "frame/admission.hpp"
#include "frame/strict_read.hpp"
#include "harness/journal_admission.hpp"
#include "harness/side_records.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace sorv::harness {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

HarnessError absent() { return HarnessError::access("CID absent from authorized session closure"); }

// Loads the whole payload even for a small range, so both the allowance check and the charge use
// the full payload size, not the slice length.
std::expected<RetrievalSlice, HarnessError> event_slice(Session& session, const Cid& pointer,
                                                        const frame::EventNode& event, std::uint64_t offset,
                                                        std::uint64_t requested_end, std::uint64_t bytes_allowed,
                                                        std::uint64_t dereferences_allowed) {
  RunStore& store = session.store();
  const std::uint64_t size = SORV_TRY(store.source_size(event.payload.payload));
  // An offset equal to the size passes and gives an empty page; only offsets beyond the end are
  // refused.
  if (offset > size) return std::unexpected(HarnessError::proposal("retrieval offset exceeds material"));
  if (size > bytes_allowed || dereferences_allowed == 0) {
    return std::unexpected(HarnessError::budget("retrieval source bytes or dereferences"));
  }
  std::vector<std::uint8_t> payload = SORV_TRY(store.load_source(event.payload.payload));
  const std::uint64_t end = std::min<std::uint64_t>(payload.size(), requested_end);
  // Clamping start to end keeps the two iterators below in order even if fewer bytes load than the
  // size reported. With 10 bytes, offset 8 and requested end 12, the range is 8 to 10.
  const std::uint64_t start = std::min<std::uint64_t>(offset, end);
  RetrievalSlice slice;
  slice.page.assign(payload.begin() + static_cast<std::ptrdiff_t>(start),
                    payload.begin() + static_cast<std::ptrdiff_t>(end));
  // The part is added even when the range is empty, so an event slice has exactly one part.
  slice.parts.push_back({pointer, {start, end}, slice.page});
  slice.total = size;
  slice.charged = payload.size();
  return slice;
}

// Works in two passes: the first resolves the units and measures the full layout, the second walks
// it and loads only sources that overlap the requested range. units and the packet's events are
// matched by index.
std::expected<RetrievalSlice, HarnessError> packet_slice(Session& session, const Cid& packet,
                                                         const std::vector<Cid>& units, std::uint64_t offset,
                                                         std::uint64_t requested_end, std::uint64_t bytes_allowed,
                                                         std::uint64_t dereferences_allowed) {
  const EventIndexes& indexes = session.indexes();
  const std::vector<Cid>& events = indexes.packet_events().at(packet);
  std::vector<const frame::Derivation*> derivations;
  derivations.reserve(units.size());
  // Starts at 2 for the brackets. Units of 3 and 4 bytes give 2 + 3 + 1 + 4 = 10, the 1 being the
  // comma.
  std::uint64_t total = 2;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto found = indexes.units().find(units[i]);
    if (found == indexes.units().end() || i >= events.size()) {
      return std::unexpected(HarnessError::integrity("elision source span absent"));
    }
    const frame::Span& span = found->second.span;
    const std::uint64_t length = span.end < span.start ? 0 : span.end - span.start;
    const std::uint64_t add = length + (i > 0 ? 1 : 0);
    // The first test catches a wrap from adding the comma, the second a wrap of the running total.
    if (add < length || add > kMax - total) return std::unexpected(HarnessError::budget("packet size overflow"));
    total += add;
    derivations.push_back(&found->second);
  }
  if (offset > total) return std::unexpected(HarnessError::proposal("retrieval offset exceeds packet"));
  const std::uint64_t end = std::min(total, requested_end);

  RetrievalSlice slice;
  slice.total = total;
  // Emits a separator only if its position lies inside the requested range, so a page may begin or
  // end between units.
  auto punctuation = [&](std::uint64_t at, std::uint8_t c) {
    if (at >= offset && at < end) slice.page.push_back(c);
  };
  punctuation(0, '[');
  // Position in the packet layout of the next byte to place. The loop stops once it reaches end,
  // so later units are neither loaded nor charged.
  std::uint64_t at = 1;
  for (std::size_t i = 0; i < units.size() && at < end; ++i) {
    if (i > 0) punctuation(at++, ',');
    const frame::Derivation& unit = *derivations[i];
    const std::uint64_t length = unit.span.end < unit.span.start ? 0 : unit.span.end - unit.span.start;
    // Intersects the unit with the request. For units of 3 and 4 bytes and a request of 2 to 7,
    // the first gives 2 to 4 (unit bytes 1 to 3), the comma sits at 4, and the second gives 5 to 7
    // (unit bytes 0 to 2).
    const std::uint64_t from = std::max(at, offset);
    const std::uint64_t to = std::min(at + length, end);
    if (from < to) {
      if (slice.parts.size() >= dereferences_allowed) {
        return std::unexpected(HarnessError::budget("retrieval dereferences"));
      }
      const std::uint64_t size = SORV_TRY(session.store().source_size(unit.source));
      // Compares with what is left of the allowance before loading. The whole source counts, and a
      // source shared by two units counts twice.
      if (bytes_allowed - slice.charged < size) return std::unexpected(HarnessError::budget("retrieval source bytes"));
      const std::vector<std::uint8_t> source = SORV_TRY(session.store().load_source(unit.source));
      if (unit.span.end < unit.span.start || unit.span.end > source.size()) {
        return std::unexpected(HarnessError::integrity("elision source span absent"));
      }
      // Turns a packet position back into a source position: from - at is the offset within the
      // unit, and the span start moves it into the source.
      const auto first = source.begin() + static_cast<std::ptrdiff_t>(unit.span.start + (from - at));
      std::vector<std::uint8_t> copy(first, first + static_cast<std::ptrdiff_t>(to - from));
      slice.page.insert(slice.page.end(), copy.begin(), copy.end());
      slice.charged += source.size();
      slice.parts.push_back({events[i], {from - at, to - at}, std::move(copy)});
    }
    at += length;
  }
  // Must follow the loop because the page is built by appending in order. The total is at least 2,
  // so the subtraction cannot wrap.
  punctuation(total - 1, ']');
  return slice;
}

}  // namespace

// Picks the slicing method by looking the pointer up among events first, then packets. It leaves
// the session budgets alone; callers pass in limits and do any charging.
std::expected<RetrievalSlice, HarnessError> check_retrieval(Session& session, const Cid& pointer, std::uint64_t offset,
                                                            std::uint64_t max_bytes, std::uint64_t bytes_allowed,
                                                            std::uint64_t dereferences_allowed) {
  // Saturates instead of wrapping: with offset kMax - 1 and max_bytes 5 the end becomes kMax,
  // which the slicers then clamp to the real size.
  const std::uint64_t requested_end = max_bytes > kMax - offset ? kMax : offset + max_bytes;
  if (auto event = session.events().find(pointer); event != session.events().end()) {
    return event_slice(session, pointer, event->second, offset, requested_end, bytes_allowed, dereferences_allowed);
  }
  if (auto packet = session.indexes().packet_units().find(pointer); packet != session.indexes().packet_units().end()) {
    return packet_slice(session, pointer, packet->second, offset, requested_end, bytes_allowed, dereferences_allowed);
  }
  return std::unexpected(absent());
}

// Reads the page back from the store through the receipt body, so its output depends only on the
// receipt and the stored bytes.
std::expected<json::Value, HarnessError> build_retrieval_page(Session& session, const Cid& receipt,
                                                              const frame::RetrievalBody& body) {
  const std::vector<std::uint8_t> bytes = SORV_TRY(session.store().load_source(body.payload));
  json::Value::Array numbers;
  numbers.reserve(bytes.size());
  for (std::uint8_t b : bytes) numbers.emplace_back(b);
  json::Value::Object page;
  page.emplace("bytes", std::move(numbers));
  page.emplace("cid", body.pointer.to_string());
  page.emplace("complete", body.span.end == body.total);
  page.emplace("end", body.span.end);
  // Gives the offset to continue from, or null once the range reaches the end of the material.
  page.emplace("next_offset", body.span.end < body.total ? json::Value(body.span.end) : json::Value(nullptr));
  page.emplace("offset", body.span.start);
  page.emplace("retrieval", receipt.to_string());
  const std::string_view as_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A range may cut a multi-byte character in half; text is then null, while bytes still holds the
  // exact content.
  page.emplace("text", base::check_utf8(as_text) ? json::Value(as_text) : json::Value(nullptr));
  page.emplace("total_bytes", body.total);
  return json::Value(std::move(page));
}

std::expected<json::Value, HarnessError> re_read(Session& session, std::string_view cid, std::uint64_t offset,
                                                 std::uint64_t max_bytes) {
  return navigation_guard(session, false, [&]() -> std::expected<json::Value, HarnessError> {
    const SessionConfig& config = session.config();
    TurnBudgets& budgets = session.budgets();
    if (max_bytes == 0 || max_bytes > config.max_slice_bytes || budgets.dereferences() >= config.max_dereferences) {
      return std::unexpected(HarnessError::budget("retrieval bounds"));
    }
    const Cid pointer = SORV_TRY(ipld::parse_dag_cbor_cid(cid));
    // Keeps the subtraction in the call below from wrapping. Equality passes and leaves an
    // allowance of zero.
    if (budgets.fetched_bytes() > config.max_fetched_bytes) {
      return std::unexpected(HarnessError::budget("retrieval bytes"));
    }
    const RetrievalSlice slice = SORV_TRY(check_retrieval(session, pointer, offset, max_bytes,
                                                          config.max_fetched_bytes - budgets.fetched_bytes(),
                                                          config.max_dereferences - budgets.dereferences()));
    budgets.count_fetched_bytes(slice.charged);
    // A page holding only punctuation, such as the first byte of a packet, has no parts but still
    // costs one dereference.
    budgets.count_dereferences(std::max<std::uint64_t>(slice.parts.size(), 1));

    frame::RetrievalBody body;
    body.pointer = pointer;
    for (const RetrievalSlicePart& part : slice.parts) {
      // A copy: admitting the retrieval event may move the map's nodes.
      const frame::EventNode source = session.events().at(part.source);
      // Each part becomes its own event, inheriting origin and depth from the event it was cut
      // from and naming that event as its source.
      const Cid event = SORV_TRY(admit_event(session, source.payload.origin, frame::EventKind::retrieval(), part.bytes,
                                             {part.source}, {part.source}, source.payload.depth));
      body.parts.push_back({part.source, part.span, event});
    }
    body.payload = SORV_TRY(session.store().put_source(slice.page));
    // Records the range actually served, which is shorter than requested when the material ends
    // first.
    body.span = {offset, offset + slice.page.size()};
    body.total = slice.total;
    const Cid receipt =
        SORV_TRY(frame::put_retrieval_node(session.store(), frame::build_retrieval_body(body, pointer)));
    // Appended after the receipt is stored, so the journal entry refers to a node that already
    // exists.
    SORV_TRY(append_journal_record(session, journal::records::Retrieval{receipt}));
    return build_retrieval_page(session, receipt, body);
  });
}

// Trusts nothing declared in the receipt: the slice is recomputed from the pointer and compared
// field by field before the retrieved text is recorded.
std::expected<void, HarnessError> admit_retrieval_record(Session& session, const journal::records::Retrieval& record) {
  RunStore& store = session.store();
  const frame::RetrievalNode node = SORV_TRY(frame::read_retrieval_node(store, record.receipt));
  const frame::RetrievalBody& body = node.payload;
  const SessionConfig& config = session.config();
  // The ordering test comes first so that the length subtraction cannot wrap.
  if (body.span.start > body.span.end || body.span.end > body.total ||
      body.span.end - body.span.start > config.max_slice_bytes) {
    return std::unexpected(HarnessError::integrity("retrieval receipt declares an invalid or oversized range"));
  }
  // Uses the full configured limits rather than what remains of the turn budgets, and charges
  // nothing.
  const RetrievalSlice slice =
      SORV_TRY(check_retrieval(session, body.pointer, body.span.start, body.span.end - body.span.start,
                               config.max_fetched_bytes, config.max_dereferences));
  const HarnessError differ = HarnessError::integrity("retrieval range or retained bytes differ");
  if (slice.total != body.total) return std::unexpected(differ);
  const std::vector<std::uint8_t> page = SORV_TRY(store.load_source(body.payload));
  // Equal part counts are also what makes indexing slice.parts by the receipt's part index valid
  // below.
  if (page != slice.page || body.parts.size() != slice.parts.size()) return std::unexpected(differ);

  // The parents must be exactly the pointer plus the part events, with nothing extra or left out.
  frame::CidSet parents{body.pointer};
  for (const frame::RetrievalPart& part : body.parts) parents.insert(part.event);
  if (node.parents != parents) {
    return std::unexpected(HarnessError::integrity("retrieval receipt parents differ from followed pointer"));
  }

  const HarnessError provenance = HarnessError::integrity("retrieval artifact provenance differs");
  std::vector<Cid> events;
  for (std::size_t i = 0; i < body.parts.size(); ++i) {
    const frame::RetrievalPart& part = body.parts[i];
    const RetrievalSlicePart& recomputed = slice.parts[i];
    frame::EventNode event = SORV_TRY(admit_record_event(session, part.event));
    // Refers into event, so it must not be used once event is moved into the indexes below.
    const frame::EventBody& b = event.payload;
    if (part.source != recomputed.source || part.span != recomputed.span ||
        b.kind.tag != frame::EventKindTag::Retrieval || b.sources != frame::CidSet{recomputed.source}) {
      return std::unexpected(provenance);
    }
    if (SORV_TRY(store.load_source(b.payload)) != recomputed.bytes) return std::unexpected(provenance);
    session.indexes().admit(part.event, std::move(event));
    events.push_back(part.event);
  }
  const json::Value text = SORV_TRY(build_retrieval_page(session, record.receipt, body));
  session.indexes().record_retrieved_text(json::write(text), std::move(events));
  return {};
}

}  // namespace sorv::harness
