// Frame records, their canonical DAG-CBOR writers, hashers and the
// store-and-address operations.
//
// Wire format. Every record is a map with one text key per field, all fields
// always present, entries ordered by their encoded keys (shorter first, then
// bytewise); integers, lengths and counts in their shortest head; a Cid is
// tag 42 (ipld/cid.hpp); a CidSet is an array in Cid order, a sequence an array in
// its own order; an enumeration value without content is its name as text,
// one with content a one-entry map {name: {field: value}}. On the wire:
//
//   node           a2 "parents" [Cid..] "payload" {..}
//   EventBody      a7 "seq" "kind" "root" "depth" "origin" "payload" "sources"
//   RootEvent      a3 "seq" "kind" "content"
//   Derivation     a5 "op" "root" "span" "elided" "source"
//   RawUnit        a7 "op" "life" "root" "span" "depth" "elided" "source"
//   Span           a2 "end" "start"
//   RetrievalBody  a5 "span" "parts" "total" "payload" "pointer"
//   RetrievalPart  a3 "span" "event" "source"
//   PacketBody     a1 "units"
//   EventKind      "observation" | {"verdict": {"verdict": "answer"}} | {"elision": {"unit": Cid}} ...
//
// A record's Cid is the dag-cbor Cid of these bytes; a unit is addressed by
// its Derivation alone, never by its depth or life. Writers write any Cid they
// are given: profiles are checked when a record is read (strict_read.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/declared.hpp"
#include "base/enum_names.hpp"
#include "base/expected.hpp"
#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "frame/fields.hpp"  // Span, CidSet (a std::set<Cid>: Cid order, no duplicates)
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

namespace sorv::frame {

// ---------------------------------------------------------------------------
// Enumerations. Each value's name is base::EnumNames<E>::names[value]; the
// names keep declaration order, which is also the order in which readers list
// them in their refusals.

enum class Origin : std::uint8_t { Operator, Model, Tool, Historical, Harness };
enum class ReplyVerdict : std::uint8_t { Answer, Narration, Question };
enum class EventKindTag : std::uint8_t { Observation, Intervention, Verdict, Retrieval, Elision };
enum class RootKind : std::uint8_t { OperatorPrompt, UserAction, HarnessEvent };
enum class UnitOp : std::uint8_t { Concise, Elide, Generate };
enum class UnitLife : std::uint8_t { Live, Superseded, Withdrawn };

using base::enum_names;
using base::name_of;

}  // namespace sorv::frame

namespace sorv::base {
template <>
struct EnumNames<frame::Origin> {
  static constexpr std::string_view names[] = {"operator", "model", "tool", "historical", "harness"};
};
template <>
struct EnumNames<frame::ReplyVerdict> {
  static constexpr std::string_view names[] = {"answer", "narration", "question"};
};
template <>
struct EnumNames<frame::EventKindTag> {
  static constexpr std::string_view names[] = {"observation", "intervention", "verdict", "retrieval", "elision"};
};
template <>
struct EnumNames<frame::RootKind> {
  static constexpr std::string_view names[] = {"operator_prompt", "user_action", "harness_event"};
};
template <>
struct EnumNames<frame::UnitOp> {
  static constexpr std::string_view names[] = {"concise", "elide", "generate"};
};
template <>
struct EnumNames<frame::UnitLife> {
  static constexpr std::string_view names[] = {"live", "superseded", "withdrawn"};
};
}  // namespace sorv::base

namespace sorv::frame {

// The index of `name` in `names` (exact, case-sensitive), if any.
constexpr std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

// What an event is. `verdict` matters only for Verdict and `unit` (the
// dag-cbor Cid of the unit's Derivation) only for Elision; equality ignores
// the field a kind does not carry.
struct EventKind {
  EventKindTag tag = EventKindTag::Observation;
  ReplyVerdict verdict = ReplyVerdict::Answer;
  ipld::Cid unit;

  static EventKind observation() { return {EventKindTag::Observation, {}, {}}; }
  static EventKind intervention() { return {EventKindTag::Intervention, {}, {}}; }
  static EventKind verdict_of(ReplyVerdict v) { return {EventKindTag::Verdict, v, {}}; }
  static EventKind retrieval() { return {EventKindTag::Retrieval, {}, {}}; }
  static EventKind elision(const ipld::Cid& unit) { return {EventKindTag::Elision, {}, unit}; }

  friend bool operator==(const EventKind& a, const EventKind& b) {
    if (a.tag != b.tag) return false;
    if (a.tag == EventKindTag::Verdict) return a.verdict == b.verdict;
    if (a.tag == EventKindTag::Elision) return a.unit == b.unit;
    return true;
  }
};

// ---------------------------------------------------------------------------
// Records, fields in declaration order. Each declares its fields (key and
// member) in that order, the order of missing-field checks and of refusal
// lists (base/declared.hpp).

struct EventBody {
  ipld::Cid root;  // dag-cbor Cid of the RootEvent
  Origin origin = Origin::Operator;
  EventKind kind;
  ipld::Cid payload;  // raw Cid of the content bytes
  std::uint64_t seq = 0;
  CidSet sources;  // dag-cbor Cids of the events drawn on
  std::uint32_t depth = 0;
  friend bool operator==(const EventBody&, const EventBody&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&EventBody::root>("root"),  base::field<&EventBody::origin>("origin"),
                 base::field<&EventBody::kind>("kind"),  base::field<&EventBody::payload, base::AsRawLink>("payload"),
                 base::field<&EventBody::seq>("seq"),    base::field<&EventBody::sources>("sources"),
                 base::field<&EventBody::depth>("depth")};
};
// The content maps of the kinds that carry data.
inline constexpr std::array<std::string_view, 1> kVerdictFields = {"verdict"};
inline constexpr std::array<std::string_view, 1> kElisionFields = {"unit"};

struct RootEvent {
  RootKind kind = RootKind::OperatorPrompt;
  ipld::Cid content;  // raw Cid of the material
  std::uint64_t seq = 0;
  friend bool operator==(const RootEvent&, const RootEvent&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&RootEvent::kind>("kind"), base::field<&RootEvent::content, base::AsRawLink>("content"),
                 base::field<&RootEvent::seq>("seq")};
};

// What a unit was derived from; its bytes alone define the unit's Cid.
struct Derivation {
  UnitOp op = UnitOp::Elide;
  ipld::Cid source;  // raw Cid of the whole source
  Span span;
  ipld::Cid elided;  // raw Cid of the bytes inside the span
  ipld::Cid root;  // dag-cbor Cid of the source's RootEvent
  friend bool operator==(const Derivation&, const Derivation&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Derivation::op>("op"), base::field<&Derivation::source, base::AsRawLink>("source"),
                 base::field<&Derivation::span>("span"), base::field<&Derivation::elided, base::AsRawLink>("elided"),
                 base::field<&Derivation::root>("root")};
};

// The wire form of a unit: its Derivation with depth and life.
struct RawUnit {
  UnitOp op = UnitOp::Elide;
  ipld::Cid source;
  Span span;
  ipld::Cid elided;
  ipld::Cid root;
  std::uint32_t depth = 0;
  UnitLife life = UnitLife::Live;

  Derivation derivation() const { return {op, source, span, elided, root}; }
  friend bool operator==(const RawUnit&, const RawUnit&) = default;

  // The Derivation's fields, then depth and life.
  static constexpr auto kFields =
      std::tuple{base::field<&RawUnit::op>("op"),     base::field<&RawUnit::source, base::AsRawLink>("source"),
                 base::field<&RawUnit::span>("span"), base::field<&RawUnit::elided, base::AsRawLink>("elided"),
                 base::field<&RawUnit::root>("root"), base::field<&RawUnit::depth>("depth"),
                 base::field<&RawUnit::life>("life")};
};

struct RetrievalPart {
  ipld::Cid source;  // dag-cbor Cid of a source the bytes came from
  Span span;
  ipld::Cid event;  // dag-cbor Cid of the event that carried the source
  friend bool operator==(const RetrievalPart&, const RetrievalPart&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&RetrievalPart::source>("source"), base::field<&RetrievalPart::span>("span"),
                 base::field<&RetrievalPart::event>("event")};
};

// The receipt of one bounded read of earlier material.
struct RetrievalBody {
  ipld::Cid pointer;  // dag-cbor Cid that was read
  Span span;
  std::uint64_t total = 0;
  ipld::Cid payload;  // raw Cid of the returned bytes
  std::vector<RetrievalPart> parts;
  friend bool operator==(const RetrievalBody&, const RetrievalBody&) = default;

  static constexpr auto kFields = std::tuple{
      base::field<&RetrievalBody::pointer>("pointer"), base::field<&RetrievalBody::span>("span"),
      base::field<&RetrievalBody::total>("total"), base::field<&RetrievalBody::payload, base::AsRawLink>("payload"),
      base::field<&RetrievalBody::parts>("parts")};
};

// The payload of a packet node: unit Cids in the order given, repeats kept.
struct PacketBody {
  std::vector<ipld::Cid> units;
  friend bool operator==(const PacketBody&, const PacketBody&) = default;

  static constexpr auto kFields = std::tuple{base::field<&PacketBody::units>("units")};
};

// One node of a chain. The journal node is MerkleNode<JournalRecord>, whose
// payload writer lives with the journal codec and plugs into write_node.
template <class Payload>
struct MerkleNode {
  Payload payload;
  CidSet parents;  // dag-cbor Cids of the parent nodes
  friend bool operator==(const MerkleNode&, const MerkleNode&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&MerkleNode::payload>("payload"), base::field<&MerkleNode::parents>("parents")};
};

using EventNode = MerkleNode<EventBody>;
using RetrievalNode = MerkleNode<RetrievalBody>;
using PacketNode = MerkleNode<PacketBody>;

// A node following exactly one parent.
template <class Payload>
MerkleNode<Payload> node_with_parent(Payload payload, const ipld::Cid& parent) {
  return {std::move(payload), CidSet{parent}};
}

// ---------------------------------------------------------------------------
// Canonical writers. Each appends exactly one record to `out`.

void write_event_kind(ipld::Bytes& out, const EventKind& kind);
void write_event_body(ipld::Bytes& out, const EventBody& body);
void write_root_event(ipld::Bytes& out, const RootEvent& root);
void write_derivation(ipld::Bytes& out, const Derivation& unit);
void write_raw_unit(ipld::Bytes& out, const RawUnit& unit);
void write_retrieval_part(ipld::Bytes& out, const RetrievalPart& part);
void write_retrieval_body(ipld::Bytes& out, const RetrievalBody& body);
void write_packet_body(ipld::Bytes& out, const PacketBody& body);

// The values of record fields, by member type, for write_declared: the
// frame's records and the journal's session records.
struct WriteFrameValue {
  void operator()(ipld::Bytes& out, const ipld::Cid& cid, const auto&) const { ipld::write_link(out, cid); }
  void operator()(ipld::Bytes& out, const CidSet& cids, const auto&) const { write_cid_array(out, cids); }
  void operator()(ipld::Bytes& out, const std::vector<ipld::Cid>& cids, const auto&) const {
    write_cid_array(out, std::span<const ipld::Cid>(cids));
  }
  void operator()(ipld::Bytes& out, std::uint64_t n, const auto&) const { ipld::write_uint(out, n); }
  void operator()(ipld::Bytes& out, std::uint32_t n, const auto&) const { ipld::write_uint(out, n); }
  void operator()(ipld::Bytes& out, const std::string& text, const auto&) const { ipld::write_text(out, text); }
  void operator()(ipld::Bytes& out, bool flag, const auto&) const { ipld::write_bool(out, flag); }
  template <base::NamedEnum E>
  void operator()(ipld::Bytes& out, E value, const auto&) const {
    ipld::write_text(out, name_of(value));
  }
  void operator()(ipld::Bytes& out, const EventKind& kind, const auto&) const { write_event_kind(out, kind); }
  // A type with a codec of its own: write_field_value(out, value), found by
  // argument-dependent lookup.
  template <class T>
    requires requires(ipld::Bytes& out, const T& value) { write_field_value(out, value); }
  void operator()(ipld::Bytes& out, const T& value, const auto&) const {
    write_field_value(out, value);
  }
  // A record inside a record.
  template <base::Declared R>
  void operator()(ipld::Bytes& out, const R& record, const auto&) const {
    write_declared(out, record, *this);
  }
  // Present only: write_declared writes an empty one itself.
  template <class T>
  void operator()(ipld::Bytes& out, const std::optional<T>& value, const auto& field) const {
    (*this)(out, *value, field);
  }
  template <base::Declared R>
  void operator()(ipld::Bytes& out, const std::vector<R>& records, const auto&) const {
    ipld::write_array_head(out, records.size());
    for (const R& record : records) write_declared(out, record, *this);
  }
};

// A node map around any payload. `write_payload(out)` appends exactly one
// canonical item and returns std::expected<void, CodecError>; its failure is
// passed on. "parents" sorts before "payload", so no entry is buffered.
template <class WritePayload>
std::expected<void, ipld::CodecError> write_node(ipld::Bytes& out, const CidSet& parents,
                                                 WritePayload&& write_payload) {
  ipld::write_map_head(out, 2);
  ipld::write_text(out, "parents");
  write_cid_array(out, parents);
  ipld::write_text(out, "payload");
  return write_payload(out);
}

// The canonical bytes of a node: encode_node(parents, payload-writer).
template <class WritePayload>
std::expected<ipld::Bytes, ipld::CodecError> encode_node(const CidSet& parents, WritePayload&& write_payload) {
  ipld::Bytes out;
  SORV_TRY(write_node(out, parents, write_payload));
  return out;
}

// The bytes `write(out, record)` appends to an empty buffer with room for
// `estimate` bytes.
template <class Record, class Write>
std::expected<ipld::Bytes, ipld::CodecError> encode_with(const Record& record, Write&& write,
                                                         std::size_t estimate = 0) {
  ipld::Bytes out;
  out.reserve(estimate);
  write(out, record);
  return out;
}

// Whole records to canonical bytes. The frame records cannot fail to encode;
// the CodecError (Encode) is there for the shape every encoder shares.
std::expected<ipld::Bytes, ipld::CodecError> encode_event_node(const EventNode& node);
std::expected<ipld::Bytes, ipld::CodecError> encode_unit_node(const PacketNode& node);
std::expected<ipld::Bytes, ipld::CodecError> encode_retrieval_node(const RetrievalNode& node);
std::expected<ipld::Bytes, ipld::CodecError> encode_derivation(const Derivation& unit);
std::expected<ipld::Bytes, ipld::CodecError> encode_root_event(const RootEvent& root);
std::expected<ipld::Bytes, ipld::CodecError> encode_unit_wire(const RawUnit& unit);

// ---------------------------------------------------------------------------
// Hashers: the dag-cbor Cid of the writer's bytes (canonical by construction,
// so not checked again).

// The dag-cbor Cid of an encoder's bytes, or its failure.
std::expected<ipld::Cid, ipld::CodecError> address_encoded(std::expected<ipld::Bytes, ipld::CodecError> bytes);

std::expected<ipld::Cid, ipld::CodecError> event_cid(const EventNode& node);
std::expected<ipld::Cid, ipld::CodecError> unit_cid(const Derivation& unit);
// The unit's address is its Derivation's: depth and life never enter it.
std::expected<ipld::Cid, ipld::CodecError> unit_cid(const RawUnit& unit);
std::expected<ipld::Cid, ipld::CodecError> root_cid(const RootEvent& root);

// ---------------------------------------------------------------------------
// Store and address: check that `bytes` are canonical, address them, publish
// them under that Cid and return it. A failed check is Codec and stores
// nothing; a failed write is the store's own error. Storing identical bytes
// again returns the same Cid.
std::expected<ipld::Cid, StoreError> store_and_address(ContentStore& store, std::span<const std::uint8_t> bytes);

// store_and_address of an encoder's bytes; its failure is Codec.
std::expected<ipld::Cid, StoreError> put_encoded(ContentStore& store,
                                                 std::expected<ipld::Bytes, ipld::CodecError> bytes);

// Encode, then store_and_address; an encoding failure is Codec.
std::expected<ipld::Cid, StoreError> put_root_event(ContentStore& store, const RootEvent& root);
std::expected<ipld::Cid, StoreError> put_unit(ContentStore& store, const Derivation& unit);
std::expected<ipld::Cid, StoreError> put_retrieval_node(ContentStore& store, const RetrievalNode& node);

}  // namespace sorv::frame
