#include "journal/decision.hpp"

#include <utility>

#include "base/messages.hpp"
#include "frame/records.hpp"
#include "journal/record_fields.hpp"

namespace sorv::journal {

using ipld::Bytes;
using ipld::CborReader;
using ipld::Cid;
using ipld::CodecError;
using frame::field_bit;
using frame::read_into;
using ipld::write_link;
using ipld::write_text;

namespace {

void write_elision(Bytes& out, const Elision& elision) {
  // Canonical order: unit (4), occurrence (10).
  ipld::write_map_head(out, 2);
  write_text(out, "unit");
  write_link(out, elision.unit);
  write_text(out, "occurrence");
  write_link(out, elision.occurrence);
}

std::expected<Elision, CodecError> read_elision(CborReader& in) {
  return frame::read_record<Elision>(in, kElisionFields, [&](Elision& elision, std::size_t field) -> Read {
    return link_into(in, field == 0 ? elision.occurrence : elision.unit);
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers.

void write_decision_outcome(Bytes& out, const DecisionOutcome& outcome) {
  if (outcome.tag == DecisionOutcomeTag::Accepted) {
    write_text(out, name_of(DecisionOutcomeTag::Accepted));
    return;
  }
  ipld::write_map_head(out, 1);
  write_text(out, name_of(DecisionOutcomeTag::Refused));
  write_text(out, name_of(outcome.refusal));
}

void write_change(Bytes& out, const Change& change) {
  // Canonical order: action, reason (6), occurrence (10).
  ipld::write_map_head(out, 3);
  write_text(out, "action");
  write_text(out, name_of(change.action));
  write_text(out, "reason");
  write_text(out, change.reason);
  write_text(out, "occurrence");
  write_link(out, change.occurrence);
}

void write_proposal(Bytes& out, const Proposal& proposal) {
  // Canonical order: changes, inverse (7), expected_head (13).
  ipld::write_map_head(out, 3);
  write_text(out, "changes");
  ipld::write_array_head(out, proposal.changes.size());
  for (const Change& change : proposal.changes) write_change(out, change);
  write_text(out, "inverse");
  write_optional_cid(out, proposal.inverse);
  write_text(out, "expected_head");
  write_optional_cid(out, proposal.expected_head);
}

void encode_proposal(const Proposal& proposal, ipld::SortedMapWriter& map) {
  write_proposal(map.entry("proposal"), proposal);
}

void write_decision(Bytes& out, const Decision& d) {
  // Keys in canonical order (length, then bytes), precomputed; the
  // independently encoded test fixtures hold the writer to it.
  ipld::write_map_head(out, d.queued ? 18 : 17);
  write_text(out, "run");
  write_link(out, d.run);
  write_text(out, "pins");
  write_optional_cid(out, d.pins);
  write_text(out, "root");
  write_link(out, d.root);
  write_text(out, "actor");
  write_link(out, d.actor);
  write_text(out, "after");
  write_optional_cid(out, d.after);
  write_text(out, "bytes");
  ipld::write_uint(out, d.bytes);
  write_text(out, "before");
  write_link(out, d.before);
  write_text(out, "policy");
  write_link(out, d.policy);
  if (d.queued) {
    write_text(out, "queued");
    write_link(out, *d.queued);
  }
  write_text(out, "catalog");
  write_link(out, d.catalog);
  write_text(out, "outcome");
  write_decision_outcome(out, d.outcome);
  write_text(out, "version");
  ipld::write_uint(out, d.version);
  write_text(out, "elisions");
  ipld::write_array_head(out, d.elisions.size());
  for (const Elision& elision : d.elisions) write_elision(out, elision);
  write_text(out, "proposal");
  write_link(out, d.proposal);
  write_text(out, "pin_revision");
  write_optional_cid(out, d.pin_revision);
  write_text(out, "expected_head");
  write_optional_cid(out, d.expected_head);
  write_text(out, "objective_ref");
  if (d.objective_ref)
    write_text(out, *d.objective_ref);
  else
    ipld::write_null(out);
  write_text(out, "context_revision");
  write_optional_cid(out, d.context_revision);
}

std::expected<Bytes, CodecError> encode_decision(const Decision& decision) {
  return frame::encode_with(decision, write_decision);
}

std::expected<Cid, CodecError> decision_cid(const Decision& decision) {
  return frame::address_encoded(encode_decision(decision));
}

std::expected<Cid, frame::StoreError> put_decision(frame::ContentStore& store, const Decision& decision) {
  return frame::put_encoded(store, encode_decision(decision));
}

std::expected<Bytes, CodecError> encode_policy(std::uint64_t max_bytes) {
  Bytes out;
  ipld::write_map_head(out, 1);
  write_text(out, "max_bytes");
  ipld::write_uint(out, max_bytes);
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
  auto name = frame::read_variant_name(in, kDecisionOutcomeNames);
  if (!name) return std::unexpected(std::move(name.error()));
  if (static_cast<DecisionOutcomeTag>(name->index) == DecisionOutcomeTag::Accepted) {
    // {"Accepted": null} is let through here; the byte comparison refuses it.
    if (name->has_content)
      if (auto unit = in.read_null(); !unit) return std::unexpected(std::move(unit.error()));
    return DecisionOutcome::accepted();
  }
  if (!name->has_content)
    return std::unexpected(CborReader::refuse(base::invalid_type("unit variant", "newtype variant")));
  auto kind_name = in.read_text();
  if (!kind_name) return std::unexpected(std::move(kind_name.error()));
  auto kind = frame::recognise_variant(*kind_name, kRefusalKindNames);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return DecisionOutcome::refused(static_cast<RefusalKind>(*kind));
}

std::expected<Change, CodecError> read_change(CborReader& in) {
  return frame::read_record<Change>(in, kChangeFields, [&](Change& change, std::size_t field) -> Read {
    switch (field) {
      case 0: return link_into(in, change.occurrence);
      case 1: return frame::read_unit_variant_into(in, kChangeActionNames, change.action);
      default: return text_into(in, change.reason);
    }
  });
}

std::expected<Proposal, CodecError> read_proposal(CborReader& in) {
  auto read_field = [&](Proposal& proposal, std::size_t field) -> Read {
    switch (field) {
      case 0: return optional_link_into(in, proposal.expected_head);
      case 1: return read_into(frame::read_array<Change>(in, read_change), proposal.changes);
      default: return optional_link_into(in, proposal.inverse);
    }
  };
  return frame::read_record<Proposal>(in, kProposalFields, read_field, {.optional = field_bit(0) | field_bit(2)});
}

std::expected<Decision, CodecError> read_decision(CborReader& in) {
  constexpr std::uint64_t kOptional = field_bit(0) | field_bit(4) | field_bit(8) | field_bit(9) | field_bit(10) |
                                      field_bit(11) | field_bit(14);
  auto read_field = [&](Decision& d, std::size_t field) -> Read {
    switch (field) {
      case 0: return optional_link_into(in, d.queued);
      case 1: return read_into(in.read_u32(), d.version);
      case 2: return link_into(in, d.run);
      case 3: return link_into(in, d.root);
      case 4: return optional_link_into(in, d.expected_head);
      case 5: return link_into(in, d.catalog);
      case 6: return link_into(in, d.proposal);
      case 7: return link_into(in, d.actor);
      case 8: return read_into(read_optional_text(in), d.objective_ref);
      case 9: return optional_link_into(in, d.context_revision);
      case 10: return optional_link_into(in, d.pin_revision);
      case 11: return optional_link_into(in, d.pins);
      case 12: return link_into(in, d.policy);
      case 13: return link_into(in, d.before);
      case 14: return optional_link_into(in, d.after);
      case 15: return read_into(read_decision_outcome(in), d.outcome);
      case 16: return read_into(frame::read_array<Elision>(in, read_elision), d.elisions);
      default: return read_into(in.read_u64(), d.bytes);
    }
  };
  return frame::read_record<Decision>(in, kDecisionFields, read_field, {.optional = kOptional});
}

std::expected<CompositionPolicy, CodecError> read_policy(CborReader& in) {
  return frame::read_record<CompositionPolicy>(
      in, kCompositionPolicyFields,
      [&](CompositionPolicy& policy, std::size_t) { return read_into(in.read_u64(), policy.max_bytes); });
}

std::expected<Decision, CodecError> decode_decision(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_decision(in); });
}

std::expected<CompositionPolicy, CodecError> decode_policy(std::span<const std::uint8_t> bytes) {
  return decode_whole(bytes, [](CborReader& in) { return read_policy(in); });
}

std::expected<Decision, frame::StoreError> read_decision(frame::ContentStore& store, const Cid& cid) {
  return frame::strict_read(store, cid, decode_decision, encode_decision);
}

std::expected<std::uint64_t, frame::StoreError> read_policy(frame::ContentStore& store, const Cid& cid) {
  auto policy = frame::strict_read(store, cid, decode_policy,
                                   [](const CompositionPolicy& p) { return encode_policy(p.max_bytes); });
  if (!policy) return std::unexpected(std::move(policy.error()));
  return policy->max_bytes;
}

}  // namespace sorv::journal
