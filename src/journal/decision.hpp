// Adjudication records: proposals of changes to a request's composition, the
// decisions taken on them, and composition policies (a byte budget).
//
// Wire format, maps in canonical key order ("?" = key left out when absent,
// "|null" = null when absent):
//   Decision  b2 (b1 without queued)  "run" "pins"|null "root" "actor"
//             "after"|null "bytes" u64 "before" "policy" "queued"? "catalog"
//             "outcome" "version" u32 "elisions" [Elision..] "proposal"
//             "pin_revision"|null "expected_head"|null "objective_ref" text|null
//             "context_revision"|null
//   outcome   "Accepted" | a1 "Refused" <RefusalKind name>
//   Elision   a2 "unit" "occurrence"
//   Proposal  a3 "changes" [Change..] "inverse"|null "expected_head"|null
//   Change    a3 "action" <ChangeAction name> "reason" text "occurrence"
//   CompositionPolicy  a1 "max_bytes" u64
// Every Cid is a dag-cbor profile Cid. A Proposal has no Cid of its own: it
// is written inline in a Queued record or a Submission (catalog.hpp).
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
#include <vector>

#include "base/declared.hpp"
#include "base/enum_names.hpp"
#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"

namespace sorv::journal {

// Names keep declaration order: the order refusals list them in.
enum class RefusalKind : std::uint8_t { Stale, InvalidChange, RequiredInput, Capacity, NoProgress, Unsupported };
enum class DecisionOutcomeTag : std::uint8_t { Accepted, Refused };
enum class ChangeAction : std::uint8_t { Include, Park, Summarise };

using base::enum_names;
using base::name_of;

}  // namespace sorv::journal

namespace sorv::base {
template <>
struct EnumNames<journal::RefusalKind> {
  static constexpr std::string_view names[] = {"Stale",    "InvalidChange", "RequiredInput",
                                               "Capacity", "NoProgress",    "Unsupported"};
};
template <>
struct EnumNames<journal::DecisionOutcomeTag> {
  static constexpr std::string_view names[] = {"Accepted", "Refused"};
};
template <>
struct EnumNames<journal::ChangeAction> {
  static constexpr std::string_view names[] = {"Include", "Park", "Summarise"};
};
}  // namespace sorv::base

namespace sorv::journal {

// Accepted, or Refused with its kind; equality ignores `refusal` when accepted.
struct DecisionOutcome {
  DecisionOutcomeTag tag = DecisionOutcomeTag::Accepted;
  RefusalKind refusal = RefusalKind::Stale;

  static DecisionOutcome accepted() { return {}; }
  static DecisionOutcome refused(RefusalKind kind) { return {DecisionOutcomeTag::Refused, kind}; }
  friend bool operator==(const DecisionOutcome& a, const DecisionOutcome& b) {
    return a.tag == b.tag && (a.tag == DecisionOutcomeTag::Accepted || a.refusal == b.refusal);
  }
};

struct Elision {
  ipld::Cid occurrence;  // the elided occurrence
  ipld::Cid unit;        // the unit standing in its place
  friend bool operator==(const Elision&, const Elision&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Elision::occurrence>("occurrence"), base::field<&Elision::unit>("unit")};
};

struct Change {
  ipld::Cid occurrence;
  ChangeAction action = ChangeAction::Include;
  std::string reason;
  friend bool operator==(const Change&, const Change&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Change::occurrence>("occurrence"), base::field<&Change::action>("action"),
                 base::field<&Change::reason>("reason")};
};

struct Proposal {
  std::optional<ipld::Cid> expected_head;  // null when absent
  std::vector<Change> changes;
  std::optional<ipld::Cid> inverse;  // null when absent
  friend bool operator==(const Proposal&, const Proposal&) = default;

  static constexpr auto kFields = std::tuple{base::field<&Proposal::expected_head, base::AsNullable>("expected_head"),
                                             base::field<&Proposal::changes>("changes"),
                                             base::field<&Proposal::inverse, base::AsNullable>("inverse")};
};

struct Decision {
  std::optional<ipld::Cid> queued;  // key left out when absent
  std::uint32_t version = 0;
  ipld::Cid run;
  ipld::Cid root;
  std::optional<ipld::Cid> expected_head;  // null when absent, as every optional below
  ipld::Cid catalog;
  ipld::Cid proposal;  // event node whose payload material is the Submission
  ipld::Cid actor;
  std::optional<std::string> objective_ref;
  std::optional<ipld::Cid> context_revision;
  std::optional<ipld::Cid> pin_revision;
  std::optional<ipld::Cid> pins;
  ipld::Cid policy;
  ipld::Cid before;
  std::optional<ipld::Cid> after;
  DecisionOutcome outcome;
  std::vector<Elision> elisions;
  std::uint64_t bytes = 0;
  friend bool operator==(const Decision&, const Decision&) = default;

  static constexpr auto kFields =
      std::tuple{base::field<&Decision::queued>("queued"),
                 base::field<&Decision::version>("version"),
                 base::field<&Decision::run>("run"),
                 base::field<&Decision::root>("root"),
                 base::field<&Decision::expected_head, base::AsNullable>("expected_head"),
                 base::field<&Decision::catalog>("catalog"),
                 base::field<&Decision::proposal>("proposal"),
                 base::field<&Decision::actor>("actor"),
                 base::field<&Decision::objective_ref, base::AsNullable>("objective_ref"),
                 base::field<&Decision::context_revision, base::AsNullable>("context_revision"),
                 base::field<&Decision::pin_revision, base::AsNullable>("pin_revision"),
                 base::field<&Decision::pins, base::AsNullable>("pins"),
                 base::field<&Decision::policy>("policy"),
                 base::field<&Decision::before>("before"),
                 base::field<&Decision::after, base::AsNullable>("after"),
                 base::field<&Decision::outcome>("outcome"),
                 base::field<&Decision::elisions>("elisions"),
                 base::field<&Decision::bytes>("bytes")};
};

struct CompositionPolicy {
  std::uint64_t max_bytes = 0;  // the largest composition the policy allows
  friend bool operator==(const CompositionPolicy&, const CompositionPolicy&) = default;

  static constexpr auto kFields = std::tuple{base::field<&CompositionPolicy::max_bytes>("max_bytes")};
};

// ---------------------------------------------------------------------------
// Writers, hashers, stores.

void write_decision_outcome(ipld::Bytes& out, const DecisionOutcome& outcome);
void write_change(ipld::Bytes& out, const Change& change);
void write_proposal(ipld::Bytes& out, const Proposal& proposal);
void write_decision(ipld::Bytes& out, const Decision& decision);

std::expected<ipld::Bytes, ipld::CodecError> encode_decision(const Decision& decision);
std::expected<ipld::Cid, ipld::CodecError> decision_cid(const Decision& decision);
std::expected<ipld::Cid, frame::StoreError> put_decision(frame::ContentStore& store, const Decision& decision);

std::expected<ipld::Bytes, ipld::CodecError> encode_policy(std::uint64_t max_bytes);
std::expected<ipld::Cid, ipld::CodecError> policy_cid(std::uint64_t max_bytes);
std::expected<ipld::Cid, frame::StoreError> put_policy(frame::ContentStore& store, std::uint64_t max_bytes);

// ---------------------------------------------------------------------------
// Readers: one value at the cursor, strictly; failures are CodecError Decode.

std::expected<DecisionOutcome, ipld::CodecError> read_decision_outcome(ipld::CborReader& in);
std::expected<Change, ipld::CodecError> read_change(ipld::CborReader& in);
std::expected<Proposal, ipld::CodecError> read_proposal(ipld::CborReader& in);
std::expected<Decision, ipld::CodecError> read_decision(ipld::CborReader& in);
std::expected<CompositionPolicy, ipld::CodecError> read_policy(ipld::CborReader& in);

// Exactly one record and nothing after it.
std::expected<Decision, ipld::CodecError> decode_decision(std::span<const std::uint8_t> bytes);
std::expected<CompositionPolicy, ipld::CodecError> decode_policy(std::span<const std::uint8_t> bytes);

// Strict reads by Cid: fetch, canonical check, decode, re-encoding identical.
std::expected<Decision, frame::StoreError> read_decision(frame::ContentStore& store, const ipld::Cid& cid);
// The policy's max_bytes.
std::expected<std::uint64_t, frame::StoreError> read_policy(frame::ContentStore& store, const ipld::Cid& cid);
inline std::expected<std::uint64_t, frame::StoreError> read_composition_policy(frame::ContentStore& store,
                                                                               const ipld::Cid& cid) {
  return read_policy(store, cid);
}

}  // namespace sorv::journal
