/*
 * Seals elision units, re-derives them from source bytes, and decodes and admits units that come
 * from storage or outside. A sealed unit names its whole source and the elided range by raw Cids,
 * so rederive_unit can check both again from the bytes alone. Units from JSON or canonical bytes
 * are decoded first and then pass admit_unit, which judges the declared fields without seeing the
 * source. reseal_derivation combines these steps: it seals the stored span afresh, compares the
 * address with the one requested and then re-derives. The functions share no state, and failures
 * come back as error values whose display() gives the text.
 */
#include "frame/units.hpp"

#include <algorithm>
#include <string>

#include "frame/fields.hpp"
#include "frame/json_forms.hpp"

namespace sorv::frame {

namespace {

// Writes the span as half-open, with `end` as the first byte not covered: [2, 5) is three bytes.
std::string span_text(std::uint64_t start, std::uint64_t end) {
  return "span [" + std::to_string(start) + ", " + std::to_string(end) + ")";
}

// Requires start <= end <= bytes.size(), since subspan does not check its arguments. Both callers
// test the bounds first, which also means the narrowing to size_t loses nothing. For start 2 and
// end 5 it gives three bytes from offset 2.
std::span<const std::uint8_t> range_of(std::span<const std::uint8_t> bytes, std::uint64_t start, std::uint64_t end) {
  return bytes.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

VerificationClass verification_class(UnitOp op) {
  switch (op) {
    case UnitOp::Concise: return VerificationClass::Ground;
    case UnitOp::Elide: return VerificationClass::Rederive;
    case UnitOp::Generate: return VerificationClass::GroundAttest;
  }
  // Reached only by a value that is none of the enumerators, as each of them returns above.
  return VerificationClass::Ground;
}

std::string_view display_name(UnitOp op) {
  switch (op) {
    case UnitOp::Concise: return "Concise";
    case UnitOp::Elide: return "Elide";
    case UnitOp::Generate: return "Generate";
  }
  return "";
}

std::string_view display_name(VerificationClass cls) {
  switch (cls) {
    case VerificationClass::Rederive: return "Rederive";
    case VerificationClass::Ground: return "Ground";
    case VerificationClass::GroundAttest: return "GroundAttest";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Error texts.

std::string MintError::display() const {
  // The kind decides which fields carry meaning: seal_elision fills `op` for an unsupported
  // operation and `source_length` only for a span outside the source.
  switch (kind) {
    case MintErrorKind::UnsupportedOperation:
      return "v0 mints elision only: `" + std::string(display_name(op)) + "` has verification class `" +
             std::string(display_name(verification_class(op))) +
             "`, which has no implementation and no calibrated threshold. Minting it would produce a unit whose "
             "check nobody can run.";
    case MintErrorKind::SpanOutsideSource:
      return span_text(start, end) + " does not lie within a source of " + std::to_string(source_length) + " bytes";
    case MintErrorKind::EmptySpan:
      return span_text(start, end) + " covers no bytes: a unit that addresses nothing cannot be re-derived";
  }
  return {};
}

std::string RederivationError::display() const {
  // `declared` is what the unit claims and `recomputed` what the supplied bytes gave. A span error
  // uses the offsets instead, and an unresolved source has just its declared Cid and a reason.
  switch (kind) {
    case RederivationErrorKind::SourceMismatch:
      return "source mismatch (" + declared_recomputed(declared, recomputed) + ") over " +
             std::to_string(source_length) + " supplied bytes: this is not the material the unit was derived from";
    case RederivationErrorKind::SpanOutsideSource:
      return span_text(start, end) + " does not lie within a source of " + std::to_string(source_length) +
             " bytes: the address does not resolve, so there is nothing to re-derive";
    case RederivationErrorKind::Mismatch:
      return "re-derivation mismatch over source[" + std::to_string(start) + ".." + std::to_string(end) + "] (" +
             declared_recomputed(declared, recomputed) + ")";
    case RederivationErrorKind::SourceUnresolved:
      return "source " + declared.to_string() + " could not be resolved: " + reason;
  }
  return {};
}

std::string UnitDecodeError::display() const {
  switch (kind) {
    case UnitDecodeErrorKind::NotAdmitted:
      return "decoded unit declares `" + std::string(display_name(op)) + "` (verification class `" +
             std::string(display_name(verification_class(op))) +
             "`), which v0 does not admit: its check has no implementation, so the unit would be unverifiable "
             "evidence";
    case UnitDecodeErrorKind::DepthMismatch:
      return "decoded unit declares depth " + std::to_string(declared_depth) + ", but `" +
             std::string(display_name(op)) + "` over source material implies depth " + std::to_string(implied_depth) +
             ". This is the check the old `Deserialize` derive bypassed.";
    case UnitDecodeErrorKind::EmptySpan:
      return "decoded unit's " + span_text(span.start, span.end) + " covers no bytes and so addresses nothing";
  }
  return {};
}

std::string UnitInputError::display() const {
  // Each alternative of the variant must offer display(), because the generic lambda is compiled
  // for all of them; a new input error type needs that method too.
  return std::visit([](const auto& e) { return e.display(); }, error);
}

std::string UnitReadError::display() const {
  // The kind selects the one nested error that is reported; a substitution has no nested error and
  // uses a fixed text.
  switch (kind) {
    case Kind::Store: return store.display();
    case Kind::Mint: return mint.display();
    case Kind::Codec: return codec.display();
    case Kind::Substitution: return "unit source substitution";
    case Kind::Rederivation: return rederivation.display();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Sealing, re-derivation, admission.

std::expected<RawUnit, MintError> seal_elision(UnitOp op, std::span<const std::uint8_t> source, std::uint64_t start,
                                               std::uint64_t end, const ipld::Cid& root) {
  // The order of the checks decides which error a caller sees. With a 10-byte source, [12, 12) is
  // reported as empty although it also lies outside, while [8, 12) is reported as outside the
  // source.
  if (op != UnitOp::Elide)
    return std::unexpected(
        MintError{.kind = MintErrorKind::UnsupportedOperation, .op = op, .start = start, .end = end});
  if (end <= start) return std::unexpected(MintError{.kind = MintErrorKind::EmptySpan, .start = start, .end = end});
  // Together with start < end from the check before, this bounds both offsets, as range_of
  // requires.
  if (end > source.size())
    return std::unexpected(MintError{
        .kind = MintErrorKind::SpanOutsideSource, .start = start, .end = end, .source_length = source.size()});
  // The source Cid covers all the bytes and the elided Cid just the span, both under the raw
  // codec. The initialisers go by position, so they must follow the field order of RawUnit. `root`
  // is taken as given.
  return RawUnit{UnitOp::Elide, ipld::cid_of_bytes(ipld::Codec::Raw, source),
                 {start, end},  ipld::cid_of_bytes(ipld::Codec::Raw, range_of(source, start, end)),
                 root,          kImpliedUnitDepth,
                 UnitLife::Live};
}

std::expected<DerivedRange, RederivationError> rederive_unit(const Derivation& unit,
                                                             std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  // The source is identified before the span is looked at, because offsets mean something only in
  // the bytes they were taken from. Wrong material is therefore reported as a source mismatch,
  // even if the span would not fit it either.
  const ipld::Cid source = ipld::cid_of_bytes(ipld::Codec::Raw, bytes);
  if (source != unit.source)
    return std::unexpected(RederivationError{.kind = RederivationErrorKind::SourceMismatch,
                                             .declared = unit.source,
                                             .recomputed = source,
                                             .source_length = n});
  const auto [start, end] = unit.span;
  // An empty span passes here, unlike in seal_elision and admit_unit; it then has to match the Cid
  // of zero bytes.
  if (end < start || end > n)
    return std::unexpected(RederivationError{
        .kind = RederivationErrorKind::SpanOutsideSource, .start = start, .end = end, .source_length = n});
  const ipld::Cid elided = ipld::cid_of_bytes(ipld::Codec::Raw, range_of(bytes, start, end));
  if (elided != unit.elided)
    return std::unexpected(RederivationError{.kind = RederivationErrorKind::Mismatch,
                                             .declared = unit.elided,
                                             .recomputed = elided,
                                             .start = start,
                                             .end = end});
  // The result holds the recomputed Cids, which at this point equal the declared ones. Span [2, 5)
  // of a 10-byte source gives length 3 and source length 10.
  return DerivedRange{start, end, end - start, n, source, elided};
}

// Works on the declared fields alone, so an admitted unit may still fail rederive_unit. The
// operation is checked first, since the implied depth compared next is that of an elision.
std::expected<RawUnit, UnitDecodeError> admit_unit(const RawUnit& unit) {
  if (unit.op != UnitOp::Elide)
    return std::unexpected(UnitDecodeError{.kind = UnitDecodeErrorKind::NotAdmitted, .op = unit.op});
  if (unit.depth != kImpliedUnitDepth)
    return std::unexpected(UnitDecodeError{.kind = UnitDecodeErrorKind::DepthMismatch,
                                           .op = UnitOp::Elide,
                                           .declared_depth = unit.depth,
                                           .implied_depth = kImpliedUnitDepth});
  // Refuses a reversed span as well as one with equal ends. Whether the span fits the source
  // cannot be told here, as the source is not at hand.
  if (unit.span.start >= unit.span.end)
    return std::unexpected(UnitDecodeError{.kind = UnitDecodeErrorKind::EmptySpan, .op = unit.op, .span = unit.span});
  return unit;
}

// ---------------------------------------------------------------------------
// Typed decoders.

namespace {

// Keys beyond the seven are passed over here and refused by the byte
// comparison that follows every read of a unit's wire form, as a round-trip
// mismatch.
std::expected<RawUnit, ipld::CodecError> read_unit_wire(ipld::CborReader& in) {
  return read_declared<RawUnit>(in, ReadFrameValue{in}, {.skip_unknown = true});
}

}  // namespace

std::expected<Derivation, ipld::CodecError> decode_derivation(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, read_frame_record<Derivation>);
}

// Success means the fields could be read, not that the unit is admissible: another operation or
// depth still decodes and is left to admit_unit.
std::expected<RawUnit, ipld::CodecError> decode_unit_wire(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](ipld::CborReader& in) { return read_unit_wire(in); });
}

// Does not limit the number of parents; a node with two of them decodes, and check_chain_shape is
// the separate step that refuses it.
std::expected<PacketNode, ipld::CodecError> decode_packet_node(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes,
                      [](ipld::CborReader& in) { return read_node<PacketBody>(in, read_frame_record<PacketBody>); });
}

std::expected<Derivation, StoreError> read_stored_derivation(ContentStore& store, const ipld::Cid& unit) {
  // Passing the encoder along with the decoder lets strict_read write the record again and refuse
  // a block that differs from the writer's form.
  return strict_read(
      store, unit, [](std::span<const std::uint8_t> b) { return decode_derivation(b); },
      [](const Derivation& d) { return encode_derivation(d); });
}

std::expected<PacketNode, StoreError> read_packet_node(ContentStore& store, const ipld::Cid& cid) {
  return strict_read(
      store, cid, [](std::span<const std::uint8_t> b) { return decode_packet_node(b); },
      [](const PacketNode& n) { return encode_unit_node(n); });
}

// ---------------------------------------------------------------------------
// Units from outside.

std::expected<RawUnit, UnitInputError> admit_unit_json(std::string_view text) {
  auto unit = raw_unit_from_json(text);
  // A text that cannot be read as a unit keeps the JSON reader's own error; admission errors arise
  // only for units that were read.
  if (!unit) return std::unexpected(UnitInputError{std::move(unit.error())});
  auto admitted = admit_unit(*unit);
  if (!admitted) return std::unexpected(UnitInputError{admitted.error()});
  return *admitted;
}

std::expected<RawUnit, UnitInputError> unit_from_canonical(std::span<const std::uint8_t> bytes) {
  // The strict decode must come before admission: read_unit_wire skips unknown keys, and the
  // comparison with encode_unit_wire is what refuses them.
  auto unit = strict_decode(bytes, decode_unit_wire, encode_unit_wire);
  if (!unit) return std::unexpected(UnitInputError{std::move(unit.error())});
  auto admitted = admit_unit(*unit);
  if (!admitted) return std::unexpected(UnitInputError{admitted.error()});
  return *admitted;
}

std::expected<RawUnit, UnitReadError> reseal_derivation(const Derivation& unit, std::span<const std::uint8_t> source,
                                                        const ipld::Cid& requested) {
  // Takes the operation, span and root from the stored unit but computes both Cids from `source`.
  // A span that does not fit these bytes ends here as a mint error.
  auto sealed = seal_elision(unit.op, source, unit.span.start, unit.span.end, unit.root);
  if (!sealed) return std::unexpected(UnitReadError::from_mint(sealed.error()));
  // The address depends on the recomputed Cids, so other source bytes or a false stored elided Cid
  // lead to a different address and are reported as a substitution.
  auto cid = unit_cid(*sealed);
  if (!cid) return std::unexpected(UnitReadError::from_codec(std::move(cid.error())));
  // The decisive check: the stored elided Cid is not trusted; only sealing the
  // span of the actual source again may reproduce the unit that was asked for.
  if (*cid != requested) return std::unexpected(UnitReadError::substitution());
  // Runs after the address has matched, so a substitution is reported ahead of a re-derivation
  // error.
  if (auto range = rederive_unit(sealed->derivation(), source); !range)
    return std::unexpected(UnitReadError::from_rederivation(std::move(range.error())));
  return std::move(*sealed);
}

}  // namespace sorv::frame
