/*
 * Turns decisions and byte-budget policies into canonical bytes, Cids and stored blocks and reads
 * them back, and handles changes and proposals as parts of other records. The layout comes from
 * each record's kFields, which the shared frame functions walk; only the outcome, a text or a
 * one-key map, is coded by hand. Addressing and storing both start from the same encode function,
 * so a computed Cid and a stored block rest on the same bytes.
 */
#include "journal/decision.hpp"

#include <utility>

#include "base/expected.hpp"
#include "base/messages.hpp"
#include "frame/records.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using frame::read_into;
using ipld::Bytes;
using ipld::CborReader;
using ipld::Cid;
using ipld::CodecError;
using ipld::write_text;

// A decision's outcome is written and read by hand; the records that hold
// one find these by argument-dependent lookup.
void write_field_value(Bytes& out, const DecisionOutcome& outcome) { write_decision_outcome(out, outcome); }
// This and the writer above must stay in the namespace of DecisionOutcome, or the lookup from the
// frame templates no longer finds them.
Read read_field_value(CborReader& in, DecisionOutcome& outcome) {
  return read_into(read_decision_outcome(in), outcome);
}

// ---------------------------------------------------------------------------
// Writers.

void write_decision_outcome(Bytes& out, const DecisionOutcome& outcome) {
  // An accepted outcome is a bare text and drops `refusal`, so outcomes that compare equal also
  // write equal bytes.
  if (outcome.tag == DecisionOutcomeTag::Accepted) {
    write_text(out, name_of(DecisionOutcomeTag::Accepted));
    return;
  }
  // A refusal for Capacity becomes a1, 67 "Refused", 68 "Capacity".
  ipld::write_map_head(out, 1);
  write_text(out, name_of(DecisionOutcomeTag::Refused));
  write_text(out, name_of(outcome.refusal));
}

void write_change(Bytes& out, const Change& change) { frame::write_declared(out, change, frame::WriteFrameValue{}); }

void write_proposal(Bytes& out, const Proposal& proposal) {
  frame::write_declared(out, proposal, frame::WriteFrameValue{});
}

void write_decision(Bytes& out, const Decision& d) { frame::write_declared(out, d, frame::WriteFrameValue{}); }

std::expected<Bytes, CodecError> encode_decision(const Decision& decision) {
  return frame::encode_with(decision, write_decision);
}

std::expected<Cid, CodecError> decision_cid(const Decision& decision) {
  return frame::address_encoded(encode_decision(decision));
}

std::expected<Cid, frame::StoreError> put_decision(frame::ContentStore& store, const Decision& decision) {
  return frame::put_encoded(store, encode_decision(decision));
}

// Takes the bare number and wraps it in the record: 1000 gives a1, 69 "max_bytes", 19 03e8.
std::expected<Bytes, CodecError> encode_policy(std::uint64_t max_bytes) {
  Bytes out;
  frame::write_declared(out, CompositionPolicy{max_bytes}, frame::WriteFrameValue{});
  return out;
}

std::expected<Cid, CodecError> policy_cid(std::uint64_t max_bytes) {
  return frame::address_encoded(encode_policy(max_bytes));
}

std::expected<Cid, frame::StoreError> put_policy(frame::ContentStore& store, std::uint64_t max_bytes) {
  return frame::put_encoded(store, encode_policy(max_bytes));
}

// ---------------------------------------------------------------------------
// Readers.

std::expected<DecisionOutcome, CodecError> read_decision_outcome(CborReader& in) {
  // The index is cast straight to the enum, so the name table and the enumerators must keep the
  // same order: "Refused" is entry 1 and has the value 1.
  const frame::VariantName name = SORV_TRY(frame::read_variant_name(in, enum_names<DecisionOutcomeTag>()));
  if (static_cast<DecisionOutcomeTag>(name.index) == DecisionOutcomeTag::Accepted) {
    // {"Accepted": null} is let through here; the byte comparison refuses it.
    if (name.has_content) SORV_TRY(in.read_null());
    return DecisionOutcome::accepted();
  }
  // A bare "Refused" text carries no kind, so it is an error and not a refusal with a default
  // kind.
  if (!name.has_content)
    return std::unexpected(CborReader::refuse(base::invalid_type("unit variant", "newtype variant")));
  const auto kind_name = SORV_TRY(in.read_text());
  // The same rule of order holds for the kinds: "Capacity" is entry 3 and is cast to the
  // enumerator of value 3.
  auto kind = frame::recognise_variant(kind_name, enum_names<RefusalKind>());
  if (!kind) return std::unexpected(std::move(kind.error()));
  return DecisionOutcome::refused(static_cast<RefusalKind>(*kind));
}

std::expected<Change, CodecError> read_change(CborReader& in) { return frame::read_frame_record<Change>(in); }

std::expected<Proposal, CodecError> read_proposal(CborReader& in) { return frame::read_frame_record<Proposal>(in); }

std::expected<Decision, CodecError> read_decision(CborReader& in) { return frame::read_frame_record<Decision>(in); }

std::expected<CompositionPolicy, CodecError> read_policy(CborReader& in) {
  return frame::read_frame_record<CompositionPolicy>(in);
}

// The lambda picks the reader overload, as read_decision also has a form that takes a store.
std::expected<Decision, CodecError> decode_decision(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_decision(in); });
}

std::expected<CompositionPolicy, CodecError> decode_policy(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_policy(in); });
}

// Passing the encoder along lets the strict read compare bytes, which is what refuses forms the
// decoder lets through, such as a null `queued`.
std::expected<Decision, frame::StoreError> read_decision(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_decision, encode_decision);
}

// The lambda unwraps the record because encode_policy takes a number. A failed read returns its
// error early; otherwise only max_bytes is handed on.
std::expected<std::uint64_t, frame::StoreError> read_policy(frame::ContentStore& store, const Cid& cid) {
  return SORV_TRY(frame::strict_read(store, cid, decode_policy,
                                     [](const CompositionPolicy& p) { return encode_policy(p.max_bytes); }))
      .max_bytes;
}

}  // namespace sorv::journal
