/*
 * Decides whether an event node fits the events it names, and turns canonical bytes into nodes
 * that have passed that decision. A context is either an index that owns nodes or a map of
 * pointers to them; a finder hides the difference, so both run the same rules. Decoding comes
 * before admission, so an encoding fault is reported ahead of a structural one. Resolved nodes are
 * handed on as pointers into the context, not copies. Separate checks cover a recorded elision
 * against its unit and bytes, and the number of parents of a packet.
 */
#include "frame/admission.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/expected.hpp"
#include "frame/exact_decode.hpp"
#include "frame/strict_read.hpp"
#include "ipld/cbor.hpp"

namespace sorv::frame {

// The views refer to string literals, so they stay valid for the whole program. A value outside
// the enum gives an empty text.
std::string_view invalid_event_text(InvalidEvent rule) {
  switch (rule) {
    case InvalidEvent::SourcesNotParents: return "derivation sources must also be causal parents";
    case InvalidEvent::Observation: return "observations must be external and have no derivation sources";
    case InvalidEvent::GeneratedOrigin: return "generated interventions and verdicts must have harness origin";
    case InvalidEvent::VerdictParent: return "a verdict must name exactly one model reply observation as its parent";
    case InvalidEvent::PreserveOrigin: return "retrieval and elision must preserve source origin";
    case InvalidEvent::SoleSource: return "operation requires exactly one derivation source";
    case InvalidEvent::NotElision: return "event is not an elision";
    case InvalidEvent::ElisionMismatch: return "elision unit, source, or root does not match the event";
  }
  return {};
}

// Each factory sets just the fields its kind uses and leaves the rest at their defaults. The
// defaulted operator== compares every field, so stray values in an unused one would make equal
// errors differ. For the same reason `rule` means something only when the kind is Invalid.
EventError EventError::from_rederivation(RederivationError e) {
  return {.kind = EventErrorKind::Rederivation, .rederivation = std::move(e)};
}
EventError EventError::unresolved(const ipld::Cid& reference) {
  return {.kind = EventErrorKind::Unresolved, .reference = reference};
}
EventError EventError::resolves_to(const ipld::Cid& reference, const ipld::Cid& recomputed) {
  return {.kind = EventErrorKind::ResolvesTo, .reference = reference, .recomputed = recomputed};
}
EventError EventError::invalid(InvalidEvent rule) { return {.kind = EventErrorKind::Invalid, .rule = rule}; }
EventError EventError::depth_mismatch(std::uint32_t declared, std::uint32_t implied) {
  return {.kind = EventErrorKind::DepthMismatch, .declared = declared, .implied = implied};
}
EventError EventError::generation_depth(std::uint32_t implied) {
  return {.kind = EventErrorKind::GenerationDepth, .implied = implied};
}
EventError EventError::from_codec(ipld::CodecError e) { return {.kind = EventErrorKind::Codec, .codec = std::move(e)}; }

std::string EventError::display() const {
  switch (kind) {
    case EventErrorKind::Rederivation: return rederivation.display();
    case EventErrorKind::Unresolved: return "event reference is absent or unauthorized: " + reference.to_string();
    case EventErrorKind::ResolvesTo:
      return "event reference " + reference.to_string() + " resolves to " + recomputed.to_string();
    case EventErrorKind::Invalid: return "invalid event: " + std::string(invalid_event_text(rule));
    case EventErrorKind::DepthMismatch:
      return "event declares depth " + std::to_string(declared) + ", but its derivation implies " +
             std::to_string(implied);
    case EventErrorKind::GenerationDepth:
      return "event generation depth " + std::to_string(implied) + " exceeds the bound of one";
    case EventErrorKind::Codec: return codec.display();
  }
  return {};
}

namespace {

// Saturates instead of wrapping: a source declaring the largest depth would otherwise imply 0 and
// slip under the generation bound.
std::uint32_t one_more(std::uint32_t depth) {
  return depth == std::numeric_limits<std::uint32_t>::max() ? depth : depth + 1;
}

// `find(cid)` gives the context's node filed under `cid`, or nullptr.
template <class Find>
std::expected<const EventNode*, EventError> sole_source_with(const EventBody& body, Find&& find) {
  // The count is checked first because begin() of an empty set must not be dereferenced.
  if (body.sources.size() != 1) return std::unexpected(EventError::invalid(InvalidEvent::SoleSource));
  const ipld::Cid& source = *body.sources.begin();
  const EventNode* found = find(source);
  if (!found) return std::unexpected(EventError::unresolved(source));
  return found;
}

// The six rules; gives the implied depth. Each resolved parent goes into
// `resolved` when there is one.
template <class Find>
std::expected<std::uint32_t, EventError> admit_with(const EventNode& node, Find&& find, ContextKeys keys,
                                                    ResolvedParents* resolved) {
  const EventBody& body = node.payload;

  // 1. Derivation sources are causal parents.
  if (!std::ranges::includes(node.parents, body.sources))
    return std::unexpected(EventError::invalid(InvalidEvent::SourcesNotParents));

  // 2. Resolve every parent in Cid order, looked up, never created.
  // 3. The deepest source, found on the way: the sources are parents (rule 1)
  //    in the same order.
  std::uint32_t deepest = 0;
  const EventNode* source = nullptr;  // the last source's node
  // Walks parents and sources side by side, as in a merge. With parents A, B, C in order and
  // sources A, C, the cursor matches A, waits at C while B is resolved, then matches C; B does not
  // affect `deepest`.
  auto next_source = body.sources.begin();
  for (const ipld::Cid& parent : node.parents) {
    const EventNode* found = find(parent);
    if (!found) return std::unexpected(EventError::unresolved(parent));
    // Looking a node up by key proves only where it was filed, so it is hashed again and compared
    // with that key. With Known this cost is skipped and the key is taken at the caller's word.
    if (keys == ContextKeys::Recompute) {
      auto actual = event_cid(*found);
      if (!actual) return std::unexpected(EventError::from_codec(std::move(actual.error())));
      if (*actual != parent) return std::unexpected(EventError::resolves_to(parent, *actual));
    }
    // Parents arrive in ascending order, so the end is the right hint and each insertion takes
    // constant time on average. If a later rule fails, the entries already made stay in the map.
    if (resolved) resolved->emplace_hint(resolved->end(), parent, found);
    if (next_source != body.sources.end() && *next_source == parent) {
      source = found;
      deepest = std::max(deepest, found->payload.depth);
      ++next_source;
    }
  }
  // Leaving here with a source unmatched is what guarantees that `source` is not null below
  // whenever `sole` holds.
  if (next_source != body.sources.end()) return std::unexpected(EventError::unresolved(*next_source));
  const bool sole = body.sources.size() == 1;  // and `source` is its node

  // 4. The rule of the kind.
  std::uint32_t implied = 0;
  switch (body.kind.tag) {
    case EventKindTag::Observation:
      // Origin and sources share one error, so the text names both conditions.
      if (body.origin == Origin::Harness || !body.sources.empty())
        return std::unexpected(EventError::invalid(InvalidEvent::Observation));
      implied = 0;
      break;
    case EventKindTag::Intervention:
      if (body.origin != Origin::Harness) return std::unexpected(EventError::invalid(InvalidEvent::GeneratedOrigin));
      // Without sources `deepest` is 0, so an intervention that draws on nothing still implies
      // depth 1.
      implied = one_more(deepest);
      break;
    case EventKindTag::Verdict: {
      if (body.origin != Origin::Harness) return std::unexpected(EventError::invalid(InvalidEvent::GeneratedOrigin));
      // Must come before `source` is dereferenced: without sources it is null.
      if (!sole) return std::unexpected(EventError::invalid(InvalidEvent::SoleSource));
      const EventBody& reply = source->payload;
      // The single source is already known to be a parent, so requiring one parent makes the two
      // the same event.
      if (node.parents.size() != 1 || reply.origin != Origin::Model || reply.kind.tag != EventKindTag::Observation)
        return std::unexpected(EventError::invalid(InvalidEvent::VerdictParent));
      implied = one_more(deepest);
      break;
    }
    case EventKindTag::Retrieval:
    case EventKindTag::Elision:
      if (!sole) return std::unexpected(EventError::invalid(InvalidEvent::SoleSource));
      // Selecting or shortening content adds no generation: a source at depth 1 gives an implied
      // depth of 1, and the origin must carry over unchanged.
      if (body.origin != source->payload.origin)
        return std::unexpected(EventError::invalid(InvalidEvent::PreserveOrigin));
      implied = deepest;
      break;
  }

  // 5. The generation bound.
  if (body.kind.tag != EventKindTag::Observation && implied > kGenerationBound)
    return std::unexpected(EventError::generation_depth(implied));

  // 6. The declared depth.
  if (body.depth != implied) return std::unexpected(EventError::depth_mismatch(body.depth, implied));
  return implied;
}

// The lambda keeps a reference, so it must not outlive the context. The pointers it gives survive
// a rehash of the unordered_map, but not the erasure of their node.
auto finder(const EventIndex& context) {
  return [&context](const ipld::Cid& cid) -> const EventNode* {
    auto it = context.find(cid);
    return it == context.end() ? nullptr : &it->second;
  };
}

// A null pointer stored in the map reads the same as a missing key, so admission reports it as
// Unresolved.
auto finder(const ResolvedParents& context) {
  return [&context](const ipld::Cid& cid) -> const EventNode* {
    auto it = context.find(cid);
    return it == context.end() ? nullptr : it->second;
  };
}

template <class Find>
std::expected<AdmittedEvent, EventError> admitted_with(const EventNode& node, Find&& find, ContextKeys keys) {
  AdmittedEvent admitted;
  // Passing the map makes admit_with record each parent on the way, which spares a second lookup
  // later.
  admitted.depth = SORV_TRY(admit_with(node, find, keys, &admitted.parents));
  return admitted;
}

}  // namespace

std::expected<const EventNode*, EventError> sole_derivation_source(const EventBody& body,
                                                                   const ResolvedParents& parents) {
  // Looks the source up without hashing it again; that was settled, or vouched for, when `parents`
  // was built.
  return sole_source_with(body, finder(parents));
}

std::expected<AdmittedEvent, EventError> admit_event(const EventNode& node, const EventIndex& context,
                                                     ContextKeys keys) {
  return admitted_with(node, finder(context), keys);
}

std::expected<AdmittedEvent, EventError> admit_event(const EventNode& node, const ResolvedParents& context,
                                                     ContextKeys keys) {
  return admitted_with(node, finder(context), keys);
}

std::expected<DerivedRange, EventError> verify_elision(const EventBody& body, const RawUnit& unit,
                                                       const EventNode& source_event,
                                                       std::span<const std::uint8_t> source_bytes) {
  // The kind comes first because its `unit` is compared below and belongs to an elision. Depth,
  // origin and the parent list are not examined in this function.
  if (body.kind.tag != EventKindTag::Elision) return std::unexpected(EventError::invalid(InvalidEvent::NotElision));
  auto unit_id = unit_cid(unit);
  if (!unit_id) return std::unexpected(EventError::from_codec(std::move(unit_id.error())));
  // The unit is hashed here, so a unit altered after the event was recorded no longer matches the
  // identity the event names.
  if (*unit_id != body.kind.unit || unit.root != body.root)
    return std::unexpected(EventError::invalid(InvalidEvent::ElisionMismatch));
  auto source_id = event_cid(source_event);
  if (!source_id) return std::unexpected(EventError::from_codec(std::move(source_id.error())));
  // Two links are needed: the hash ties the given node to the event's sources, and the payload
  // ties that node to what the unit was cut from. Either alone would accept a mismatched pair.
  if (!body.sources.contains(*source_id) || source_event.payload.payload != unit.source)
    return std::unexpected(EventError::invalid(InvalidEvent::ElisionMismatch));
  // Comes last, so the bytes are read only once the unit and the source event are known to belong
  // to this elision.
  auto range = rederive_unit(unit.derivation(), source_bytes);
  if (!range) return std::unexpected(EventError::from_rederivation(std::move(range.error())));
  return *range;
}

namespace {

// check_canonical, the typed decode, re-encoding compared with the input.
std::expected<EventNode, EventError> full_codec_checks(std::span<const std::uint8_t> bytes) {
  if (auto ok = ipld::check_canonical(bytes); !ok)
    return std::unexpected(EventError::from_codec(std::move(ok.error())));
  auto node = decode_event_node(bytes);
  if (!node) return std::unexpected(EventError::from_codec(std::move(node.error())));
  auto again = encode_event_node(*node);
  if (!again) return std::unexpected(EventError::from_codec(std::move(again.error())));
  // Catches input that is well-formed canonical CBOR and decodes, yet would be written differently
  // from the node it gave. Accepting it would let one node have two encodings, and so two hashes.
  if (!std::ranges::equal(*again, bytes))
    return std::unexpected(EventError::from_codec(ipld::CodecError::typed_round_trip()));
  return std::move(*node);
}

// `admit` runs only on a node that decoded, and just its success or error is used; the implied
// depth is dropped.
template <class Admit>
std::expected<EventNode, EventError> decode_and_admit(std::span<const std::uint8_t> bytes, Admit&& admit) {
  // Bytes the one-pass read accepts are the canonical writer's output for the
  // node it gives, so every codec check would pass: the common case goes
  // straight to admission. Anything else takes the full sequence, so a fault
  // is reported by the first check that meets it. The node is read in place
  // and `node` is the only thing returned, so it is never moved.
  std::expected<EventNode, EventError> node;
  // A default-constructed std::expected holds a value, so `*node` is a real node to read into. If
  // the exact read refuses, whatever it left there is replaced by the result of the full checks.
  if (!decode_event_node_exact_into(bytes, *node)) node = full_codec_checks(bytes);
  if (node)
    if (auto admitted = admit(*node); !admitted) node = std::unexpected(std::move(admitted.error()));
  return node;
}

}  // namespace

// The resolved parents are not kept: the caller gets the node alone.
std::expected<EventNode, EventError> event_from_canonical(std::span<const std::uint8_t> bytes,
                                                          const EventIndex& context) {
  // This form takes no ContextKeys and so hashes every parent it resolves; the null map skips
  // recording them.
  return decode_and_admit(
      bytes, [&](const EventNode& node) { return admit_with(node, finder(context), ContextKeys::Recompute, nullptr); });
}

std::expected<EventNode, EventError> event_from_canonical(std::span<const std::uint8_t> bytes,
                                                          const ResolvedParents& context, ContextKeys keys) {
  // Here the caller may pass Known and save a hash per parent. The captured references are fine
  // because the lambda is used up before this function returns.
  return decode_and_admit(bytes,
                          [&](const EventNode& node) { return admit_with(node, finder(context), keys, nullptr); });
}

RetrievalNode build_retrieval_body(const RetrievalBody& body, const std::optional<ipld::Cid>& leading) {
  RetrievalNode node{body, {}};
  // Insertion into a set merges repeats and fixes the order: a leading A with parts from B, A and
  // B gives the parents A and B. Without a leading Cid or parts, the node has no parents.
  if (leading) node.parents.insert(*leading);
  for (const RetrievalPart& part : body.parts) node.parents.insert(part.event);
  return node;
}

std::string ChainShapeError::display() const {
  return "decoded packet has " + std::to_string(parents) +
         " parents: v0 mints a CHAIN, so a packet has zero parents (genesis) or exactly one. A node with several "
         "has no single `prior`, so it is neither genesis nor following — a third state no constructor "
         "can mint and no forensic reader can name.";
}

std::expected<void, ChainShapeError> check_chain_shape(const PacketNode& node) {
  // Zero and one parent both pass; two or more give an error carrying the count for its text.
  if (node.parents.size() > 1) return std::unexpected(ChainShapeError{node.parents.size()});
  return {};
}

}  // namespace sorv::frame
