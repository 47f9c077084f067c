// Units: sealing an elision over source bytes, re-deriving a unit against
// supplied bytes, the admission boundary for units taken from outside, and
// strict reads of stored units and packet nodes.
//
// A unit names a source (raw Cid of all its bytes), a half-open byte range of
// it and the raw Cid of the bytes inside the range; its address is the
// dag-cbor Cid of its Derivation alone (records.hpp), never of depth or life.
// Only elide has a check that anyone can run (re-hash the source and the
// range), so it is the only operation minted or admitted.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/expected.hpp"
#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "frame/records.hpp"
#include "frame/strict_read.hpp"
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"
#include "json/json.hpp"

namespace sorv::frame {

// The kind of check a unit of an operation needs.
enum class VerificationClass : std::uint8_t { Rederive, Ground, GroundAttest };

// concise: Ground, elide: Rederive, generate: GroundAttest.
VerificationClass verification_class(UnitOp op);

// Names used in messages: "Concise", "Elide", "Generate" and "Rederive",
// "Ground", "GroundAttest" (the wire keeps the lower-case op names).
std::string_view display_name(UnitOp op);
std::string_view display_name(VerificationClass cls);

// The depth an elide unit over source material implies.
inline constexpr std::uint32_t kImpliedUnitDepth = 0;

// A re-derived range: the span, its length, the number of bytes supplied and
// the two raw Cids recomputed from them.
struct DerivedRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length = 0;
  std::uint64_t source_length = 0;
  ipld::Cid source;
  ipld::Cid elided;
  friend bool operator==(const DerivedRange&, const DerivedRange&) = default;
};

// ---------------------------------------------------------------------------
// Errors. Each kind has one display text; all numbers decimal, Cids in full.

enum class MintErrorKind : std::uint8_t {
  UnsupportedOperation,  // "v0 mints elision only: `{op}` has verification class `{class}`, ..."
  SpanOutsideSource,     // "span [{start}, {end}) does not lie within a source of {n} bytes"
  EmptySpan,             // "span [{start}, {end}) covers no bytes: ..."
};

struct MintError {
  MintErrorKind kind = MintErrorKind::EmptySpan;
  UnitOp op = UnitOp::Elide;  // UnsupportedOperation
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t source_length = 0;  // SpanOutsideSource

  std::string display() const;
  friend bool operator==(const MintError&, const MintError&) = default;
};

enum class RederivationErrorKind : std::uint8_t {
  SourceMismatch,     // "source mismatch (declared {}, recomputed {}) over {n} supplied bytes: ..."
  SpanOutsideSource,  // "span [{start}, {end}) does not lie within a source of {n} bytes: ..."
  Mismatch,           // "re-derivation mismatch over source[{start}..{end}] (declared {}, recomputed {})"
  SourceUnresolved,   // "source {cid} could not be resolved: {reason}"
};

struct RederivationError {
  RederivationErrorKind kind = RederivationErrorKind::Mismatch;
  ipld::Cid declared{};  // SourceMismatch, Mismatch; SourceUnresolved: the source asked for
  ipld::Cid recomputed{};  // SourceMismatch, Mismatch
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t source_length = 0;  // SourceMismatch, SpanOutsideSource
  std::string reason{};             // SourceUnresolved

  std::string display() const;
  friend bool operator==(const RederivationError&, const RederivationError&) = default;
};

enum class UnitDecodeErrorKind : std::uint8_t {
  NotAdmitted,    // "decoded unit declares `{op}` (verification class `{class}`), which v0 does not admit: ..."
  DepthMismatch,  // "decoded unit declares depth {}, but `{op}` over source material implies depth {}. ..."
  EmptySpan,      // "decoded unit's span [{start}, {end}) covers no bytes and so addresses nothing"
};

struct UnitDecodeError {
  UnitDecodeErrorKind kind = UnitDecodeErrorKind::EmptySpan;
  UnitOp op = UnitOp::Elide;
  std::uint32_t declared_depth = 0;
  std::uint32_t implied_depth = 0;
  Span span{};

  VerificationClass verification() const { return verification_class(op); }
  std::string display() const;
  friend bool operator==(const UnitDecodeError&, const UnitDecodeError&) = default;
};

// ---------------------------------------------------------------------------
// Sealing, re-derivation, admission. All pure.

// Checks, first failure returned: op is elide, end > start, end <= source
// length. Gives {elide, source, span, elided, root, depth 0, live}. The root
// is copied as given (callers pass a dag-cbor profile Cid).
std::expected<RawUnit, MintError> seal_elision(UnitOp op, std::span<const std::uint8_t> source, std::uint64_t start,
                                               std::uint64_t end, const ipld::Cid& root);

// Checks `bytes` against the unit: the raw Cid of all of them must be the
// unit's source, then start <= end <= size (an empty span passes), then the
// raw Cid of [start, end) must be its elided Cid. The op is not examined
// (admit_unit has done that).
std::expected<DerivedRange, RederivationError> rederive_unit(const Derivation& unit,
                                                             std::span<const std::uint8_t> bytes);

// The boundary every unit from outside crosses right after it is read: op
// elide, then depth 0, then start < end. The unit (life included) is given
// back unchanged.
std::expected<RawUnit, UnitDecodeError> admit_unit(const RawUnit& unit);

// ---------------------------------------------------------------------------
// Typed decoders (CodecError Decode with the reader texts in the Msg form;
// TrailingData for bytes after the record).

// Keys op, source, span, elided, root; source and elided raw, root dag-cbor.
std::expected<Derivation, ipld::CodecError> decode_derivation(std::span<const std::uint8_t> bytes);
// The wire form: the Derivation keys plus depth (u32) and life.
std::expected<RawUnit, ipld::CodecError> decode_unit_wire(std::span<const std::uint8_t> bytes);
// A packet node: parents a dag-cbor CidSet, payload {units: [dag-cbor Cid..]}
// in order with repeats kept.
std::expected<PacketNode, ipld::CodecError> decode_packet_node(std::span<const std::uint8_t> bytes);

// Strict reads by Cid (fetch, canonical check, decode, re-encode, compare).
std::expected<Derivation, StoreError> read_stored_derivation(ContentStore& store, const ipld::Cid& unit);
std::expected<PacketNode, StoreError> read_packet_node(ContentStore& store, const ipld::Cid& cid);

// ---------------------------------------------------------------------------
// Units entering from outside.

// Why a unit from outside was refused: how it was read (its JSON text or its
// canonical bytes), or the admission boundary.
struct UnitInputError {
  std::variant<json::Error, ipld::CodecError, UnitDecodeError> error;
  std::string display() const;
};

// The unit JSON form (object or array, nothing after it), then admit_unit.
std::expected<RawUnit, UnitInputError> admit_unit_json(std::string_view text);

// check_canonical, the typed decode of the wire form, re-encoding compared
// with the input (TypedRoundTrip), then admit_unit.
std::expected<RawUnit, UnitInputError> unit_from_canonical(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------
// Reading a stored unit back and re-admitting it against its material.

// A failure of read_derivation that the frame itself finds. Store failures
// are those of the strict read (steps 1-4) and of the root event's read; the
// others are integrity failures of re-sealing.
struct UnitReadError {
  enum class Kind : std::uint8_t { Store, Mint, Codec, Substitution, Rederivation };
  Kind kind = Kind::Store;
  StoreError store;
  MintError mint;
  ipld::CodecError codec;
  RederivationError rederivation;

  static UnitReadError from_store(StoreError e) { return {Kind::Store, std::move(e), {}, {}, {}}; }
  static UnitReadError from_mint(MintError e) { return {Kind::Mint, {}, e, {}, {}}; }
  static UnitReadError from_codec(ipld::CodecError e) { return {Kind::Codec, {}, {}, std::move(e), {}}; }
  static UnitReadError substitution() { return {Kind::Substitution, {}, {}, {}, {}}; }
  static UnitReadError from_rederivation(RederivationError e) { return {Kind::Rederivation, {}, {}, {}, std::move(e)}; }

  // Everything but Store is a broken integrity rule.
  bool integrity() const { return kind != Kind::Store; }
  // The inner error's text; Substitution is "unit source substitution".
  std::string display() const;
};

// The last checks of read_derivation: seal `unit`'s span of `source` again
// with its op and root, require the sealed unit's Cid to be `requested`
// ("unit source substitution" otherwise), re-derive it, give it back (depth
// 0, life live).
std::expected<RawUnit, UnitReadError> reseal_derivation(const Derivation& unit, std::span<const std::uint8_t> source,
                                                        const ipld::Cid& requested);

// Reads the unit filed under `unit` and re-admits it against the stored
// material, in this order, stopping at the first failure
// (Units.ReadDerivationFailuresInCheckOrder pins it):
//   strict read of the Derivation       wrap(Store)
//   load_source(derivation.source)      the loader's own error
//   read_root_event(derivation.root)    wrap(Store)
//   load_source(root.content)           the loader's own error (bytes unused)
//   reseal_derivation                   wrap(Mint | Codec | Substitution | Rederivation)
// `wrap(const UnitReadError&)` gives an E; `load_source(const Cid&)` gives
// std::expected<B, L> with B a contiguous byte container and L an error that
// SORV_TRY passes on as an E. The harness passes its run store's load_source
// and maps Store as the run store's wrap_store_error does and the rest to
// Integrity with display().
template <class LoadSource, class Wrap>
auto read_derivation(ContentStore& store, const ipld::Cid& unit, LoadSource&& load_source, Wrap&& wrap)
    -> std::expected<RawUnit, std::remove_cvref_t<decltype(wrap(std::declval<const UnitReadError&>()))>> {
  auto derivation = read_stored_derivation(store, unit);
  if (!derivation) return std::unexpected(wrap(UnitReadError::from_store(std::move(derivation.error()))));
  const auto source = SORV_TRY(load_source(derivation->source));
  auto root = read_root_event(store, derivation->root);
  if (!root) return std::unexpected(wrap(UnitReadError::from_store(std::move(root.error()))));
  SORV_TRY(load_source(root->content));
  auto sealed = reseal_derivation(*derivation, std::span<const std::uint8_t>(source.data(), source.size()), unit);
  if (!sealed) return std::unexpected(wrap(sealed.error()));
  return std::move(*sealed);
}

}  // namespace sorv::frame
