// Structural admission of events: an event node may join the frame only if it
// fits the events it names. Admission proves shape, not authority, and never
// looks at payload bytes.
//
// Rules, in order (the first failure decides):
//   1. every source is also a parent;
//   2. every parent resolves, in Cid order, to an admitted node that re-hashes
//      to it;
//   3. the greatest declared depth among the sources (0 without sources);
//   4. the rule of the kind:
//        kind          origin                 sources                        implied depth
//        observation   anything but harness   none                           0
//        intervention  harness                any                            max + 1
//        verdict       harness                one, the only parent, a        source + 1
//                                             model observation
//        retrieval     the source's           one                            the source's
//        elision       the source's           one                            the source's
//   5. the implied depth of any kind but observation is at most 1;
//   6. the declared depth is the implied depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "frame/errors.hpp"
#include "frame/records.hpp"
#include "frame/units.hpp"
#include "ipld/cid.hpp"

namespace sorv::frame {

// Admitted event nodes by their Cid: the parent events given to a Python
// constructor, or the run's event index. Every node re-hashes to its key.
// Hashed: a restore files every event of the run here, and a tree of full
// Cid comparisons cost it a dozen cache misses per event. Its order is
// nobody's business.
using EventIndex = std::unordered_map<ipld::Cid, EventNode, ipld::CidDigestHash>;

// The parents of an event, each resolved to the node the context holds for
// it. The pointers live as long as the context they were resolved in.
using ResolvedParents = std::map<ipld::Cid, const EventNode*>;

// No event may be derived more than one generation away from what it draws on.
inline constexpr std::uint32_t kGenerationBound = 1;

// The fixed rule texts of EventError Invalid.
enum class InvalidEvent : std::uint8_t {
  SourcesNotParents,       // "derivation sources must also be causal parents"
  Observation,             // "observations must be external and have no derivation sources"
  GeneratedOrigin,         // "generated interventions and verdicts must have harness origin"
  VerdictParent,           // "a verdict must name exactly one model reply observation as its parent"
  PreserveOrigin,          // "retrieval and elision must preserve source origin"
  SoleSource,              // "operation requires exactly one derivation source"
  NotElision,              // "event is not an elision"
  ElisionMismatch,         // "elision unit, source, or root does not match the event"
};

std::string_view invalid_event_text(InvalidEvent rule);

enum class EventErrorKind : std::uint8_t {
  Rederivation,     // the RederivationError's text
  Unresolved,       // "event reference is absent or unauthorized: {cid}"
  ResolvesTo,       // "event reference {cid} resolves to {recomputed}"
  Invalid,          // "invalid event: {rule text}"
  DepthMismatch,    // "event declares depth {declared}, but its derivation implies {implied}"
  GenerationDepth,  // "event generation depth {implied} exceeds the bound of one"
  Codec,            // the CodecError's text
};

struct EventError {
  EventErrorKind kind = EventErrorKind::Invalid;
  RederivationError rederivation{};  // Rederivation
  ipld::Cid reference{};             // Unresolved, ResolvesTo
  ipld::Cid recomputed{};            // ResolvesTo
  InvalidEvent rule = InvalidEvent::SourcesNotParents;  // Invalid
  std::uint32_t declared = 0;      // DepthMismatch
  std::uint32_t implied = 0;       // DepthMismatch, GenerationDepth
  ipld::CodecError codec{};          // Codec

  static EventError from_rederivation(RederivationError e);
  static EventError unresolved(const ipld::Cid& reference);
  static EventError resolves_to(const ipld::Cid& reference, const ipld::Cid& recomputed);
  static EventError invalid(InvalidEvent rule);
  static EventError depth_mismatch(std::uint32_t declared, std::uint32_t implied);
  static EventError generation_depth(std::uint32_t implied);
  static EventError from_codec(ipld::CodecError e);

  std::string display() const;
  friend bool operator==(const EventError&, const EventError&) = default;
};

struct AdmittedEvent {
  ResolvedParents parents;
  std::uint32_t depth = 0;  // the implied depth, equal to the declared one
};

// The six rules against `context`. Nothing is recorded: adding the admitted
// node to an index is the caller's business.
// Whether admission recomputes the identity of every node it resolves (rule
// 2), or the caller vouches that each key is its node's identity because it
// computed the key from the node itself (an immutable event that caches it),
// or filed the node only after reading it under that key from bytes that
// hash to it and decode to exactly the node.
enum class ContextKeys : std::uint8_t { Recompute, Known };
std::expected<AdmittedEvent, EventError> admit_event(const EventNode& node, const EventIndex& context,
                                                     ContextKeys keys = ContextKeys::Recompute);

// The same over a context that refers to nodes held elsewhere (the parent
// events given to a constructor), so they need not be copied.
std::expected<AdmittedEvent, EventError> admit_event(const EventNode& node, const ResolvedParents& context,
                                                     ContextKeys keys = ContextKeys::Recompute);

// The resolved node of the body's only source; Invalid SoleSource unless the
// body has exactly one. The source must be among `parents` (admit_event's
// order of rules guarantees it); one that is not is Unresolved, never a
// default.
std::expected<const EventNode*, EventError> sole_derivation_source(const EventBody& body,
                                                                   const ResolvedParents& parents);

// Checks a recorded elision event against its unit, its source's event node
// and the source bytes: the kind is elision; unit_cid(unit) is the kind's unit
// and the unit's root the event's root; the source event is one of the
// event's sources and its payload is the unit's source; then the unit
// re-derives against the bytes.
std::expected<DerivedRange, EventError> verify_elision(const EventBody& body, const RawUnit& unit,
                                                       const EventNode& source_event,
                                                       std::span<const std::uint8_t> source_bytes);

// Canonical bytes of an event node from outside: check_canonical, the typed
// decode, re-encoding compared with the input (TypedRoundTrip), then
// admit_event. Codec failures come back as EventError Codec, so a node that
// is both mis-encoded and inadmissible reports the encoding. Bytes that
// decode_event_node_exact accepts pass those checks by construction and go
// straight to admission.
std::expected<EventNode, EventError> event_from_canonical(std::span<const std::uint8_t> bytes,
                                                          const EventIndex& context);
std::expected<EventNode, EventError> event_from_canonical(std::span<const std::uint8_t> bytes,
                                                          const ResolvedParents& context,
                                                          ContextKeys keys = ContextKeys::Recompute);

// The node of a bounded re-read: `body` unchanged; parents the leading Cid
// (when given) and the event of every part, repeats merged.
RetrievalNode build_retrieval_body(const RetrievalBody& body, const std::optional<ipld::Cid>& leading);

// The frame mints chains: a decoded packet node has no parent or one.
struct ChainShapeError {
  std::size_t parents = 0;
  // "decoded packet has {} parents: v0 mints a CHAIN, ..."
  std::string display() const;
};
std::expected<void, ChainShapeError> check_chain_shape(const PacketNode& node);

}  // namespace sorv::frame
