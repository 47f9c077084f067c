// Fuzzes the unit decoders and the sealing arithmetic. The first byte picks
// what the rest is:
//   0  a Derivation's bytes        2  a packet node's bytes
//   1  a unit's wire bytes         3  a unit's JSON text
//   4  op, start and end (one byte, two u16 little-endian) then source bytes
//      to seal an elision over.
// Whatever decodes survives its writer (decode∘encode is the identity, the
// written bytes are a fixed point), the strict reads accept exactly the bytes
// the writer would produce, and a sealed unit re-derives against its own
// source and against no altered one, and an elision event over it checks
// against it and against nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "frame/admission.hpp"
#include "frame/json_forms.hpp"
#include "frame/record_test_support.hpp"
#include "frame/units.hpp"

namespace {

using namespace sorv::frame;
using namespace sorv::ipld;
using Input = std::span<const std::uint8_t>;

void require(bool ok) {
  if (!ok) std::abort();
}

bool same_bytes(const Bytes& a, Input b) { return std::ranges::equal(a, b); }

// decode∘encode is the identity on what decodes, the written form is a fixed
// point, and the store's strict read accepts the input exactly when it is
// canonical and the writer gives it back.
template <class Decode, class Encode, class StrictRead>
void round_trip(Input input, Decode decode, Encode encode, StrictRead strict_read) {
  auto record = decode(input);
  bool writer_form = false;
  if (record) {
    auto bytes = encode(*record);
    require(bytes.has_value() && check_canonical(*bytes).has_value());
    auto again = decode(Input(*bytes));
    require(again && *again == *record);
    auto bytes_again = encode(*again);
    require(bytes_again && *bytes_again == *bytes);
    writer_form = same_bytes(*bytes, input) && check_canonical(input).has_value();
  }
  testing::MemoryStore store;
  const Cid cid = store.file(Bytes(input.begin(), input.end()));
  auto strict = strict_read(store, cid);
  require(strict.has_value() == writer_form);
  if (strict) require(*strict == *record);
}

// Any unit at all: re-derivation against `bytes` passes only when they are
// the unit's source and its span is their elided range.
void rederive_any(const Derivation& unit, Input bytes) {
  auto derived = rederive_unit(unit, bytes);
  if (!derived) {
    require(!derived.error().display().empty());
    return;
  }
  require(cid_of_bytes(Codec::Raw, bytes) == unit.source);
  require(unit.span.start <= unit.span.end && unit.span.end <= bytes.size());
  require(cid_of_bytes(Codec::Raw, bytes.subspan(unit.span.start, unit.span.end - unit.span.start)) == unit.elided);
  require(derived->start == unit.span.start && derived->end == unit.span.end &&
          derived->length == unit.span.end - unit.span.start && derived->source_length == bytes.size());
}

// A unit from outside: its two ways in (JSON text, canonical bytes) agree.
void both_ways_in(const RawUnit& unit) {
  auto admitted = admit_unit(unit);
  require(admitted && *admitted == unit);
  auto from_json = admit_unit_json(unit_json_text(unit));
  require(from_json && *from_json == unit);
  auto wire = encode_unit_wire(unit);
  require(wire.has_value());
  auto from_bytes = unit_from_canonical(*wire);
  require(from_bytes && *from_bytes == unit);
  require(unit_cid(unit) == unit_cid(unit.derivation()));
}

void derivation(Input input) {
  round_trip(input, decode_derivation, encode_derivation,
             [](ContentStore& s, const Cid& c) { return read_stored_derivation(s, c); });
  if (auto unit = decode_derivation(input)) rederive_any(*unit, input);
}

void unit_wire(Input input) {
  round_trip(input, decode_unit_wire, encode_unit_wire,
             [](ContentStore& s, const Cid& c) { return strict_read(s, c, decode_unit_wire, encode_unit_wire); });
  auto unit = unit_from_canonical(input);
  auto strict = strict_decode(input, decode_unit_wire, encode_unit_wire);
  // Admission is the only step after the strict decode.
  require(unit.has_value() == (strict && admit_unit(*strict).has_value()));
  if (!unit) {
    require(!unit.error().display().empty());
    return;
  }
  require(*unit == *strict);
  both_ways_in(*unit);
}

void packet_node(Input input) {
  round_trip(input, decode_packet_node, encode_unit_node,
             [](ContentStore& s, const Cid& c) { return read_packet_node(s, c); });
  if (auto node = decode_packet_node(input)) {
    auto chain = check_chain_shape(*node);
    require(chain.has_value() == (node->parents.size() <= 1));
    if (!chain) require(chain.error().parents == node->parents.size());
  }
}

void unit_json(std::string_view text) {
  auto unit = admit_unit_json(text);
  if (!unit) {
    require(!unit.error().display().empty());
    return;
  }
  // Admission gives back what the plain JSON reader reads.
  auto raw = raw_unit_from_json(text);
  require(raw && *raw == *unit);
  both_ways_in(*unit);
}

void seal(Input input) {
  if (input.size() < 5) return;
  const auto op = static_cast<UnitOp>(input[0] % 3);
  const std::uint64_t start = input[1] | (input[2] << 8);
  const std::uint64_t end = input[3] | (input[4] << 8);
  const Input source = input.subspan(5);
  const Cid root = cid_of_bytes(Codec::DagCbor, std::string_view("root"));

  auto sealed = seal_elision(op, source, start, end, root);
  // The checks in their order, the first failure deciding.
  if (op != UnitOp::Elide) {
    require(!sealed && sealed.error().kind == MintErrorKind::UnsupportedOperation);
    return;
  }
  if (end <= start) {
    require(!sealed && sealed.error().kind == MintErrorKind::EmptySpan);
    return;
  }
  if (end > source.size()) {
    require(!sealed && sealed.error().kind == MintErrorKind::SpanOutsideSource);
    return;
  }
  require(sealed.has_value());
  const RawUnit& unit = *sealed;
  require(unit.op == UnitOp::Elide && unit.depth == 0 && unit.life == UnitLife::Live && unit.root == root);
  require(unit.span.start == start && unit.span.end == end);
  require(unit.source == cid_of_bytes(Codec::Raw, source));
  require(unit.elided == cid_of_bytes(Codec::Raw, source.subspan(start, end - start)));

  const Derivation d = unit.derivation();
  auto derived = rederive_unit(d, source);
  require(derived && derived->source == unit.source && derived->elided == unit.elided);
  rederive_any(d, source);
  both_ways_in(unit);
  auto address = unit_cid(d);
  require(address.has_value());
  auto resealed = reseal_derivation(d, source, *address);
  require(resealed && *resealed == unit);

  // Altered source bytes are another source.
  Bytes altered(source.begin(), source.end());
  altered[start] ^= 0x01;
  auto tampered = rederive_unit(d, altered);
  require(!tampered && tampered.error().kind == RederivationErrorKind::SourceMismatch);
  // Another span of the same source elides other bytes.
  Derivation shifted = d;
  shifted.span.start += 1;
  auto moved = rederive_unit(shifted, source);
  require(!moved && moved.error().kind == RederivationErrorKind::Mismatch);
  // Resealing under another address is a substitution.
  auto other = reseal_derivation(d, source, root);
  require(!other && other.error().kind == UnitReadError::Kind::Substitution);

  // An elision event over the unit checks against it, and against nothing
  // that differs from what it names.
  const EventNode source_event{{root, Origin::Tool, EventKind::observation(), unit.source, 0, {}, 0}, {}};
  const Cid source_cid = event_cid(source_event).value();
  const EventBody body{root, Origin::Tool, EventKind::elision(*address), unit.elided, 1, {source_cid}, 0};
  auto verified = verify_elision(body, unit, source_event, source);
  require(verified && *verified == *derived);
  auto elision_error = [&](const EventBody& b, const EventNode& e, Input bytes) {
    auto refused = verify_elision(b, unit, e, bytes);
    require(!refused);
    return refused.error();
  };
  require(elision_error(body, source_event, altered).kind == EventErrorKind::Rederivation);
  EventBody other_root = body;
  other_root.root = cid_of_bytes(Codec::DagCbor, std::string_view("another root"));
  require(elision_error(other_root, source_event, source).rule == InvalidEvent::ElisionMismatch);
  EventNode other_source = source_event;
  other_source.payload.seq = 1;
  require(elision_error(body, other_source, source).rule == InvalidEvent::ElisionMismatch);
  EventBody not_elision = body;
  not_elision.kind = EventKind::retrieval();
  require(elision_error(not_elision, source_event, source).rule == InvalidEvent::NotElision);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Input input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: derivation(input); break;
    case 1: unit_wire(input); break;
    case 2: packet_node(input); break;
    case 3: unit_json(std::string_view(reinterpret_cast<const char*>(input.data()), input.size())); break;
    default: seal(input); break;
  }
  return 0;
}
