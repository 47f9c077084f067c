// Journal records: the payload of every journal node, one of 25 kinds, and
// the canonical bytes and address of a journal node.
//
// Wire format. A journal node is
//   a2 67 "parents" [Cid...] 67 "payload" <record>
// with the parents in Cid order (an empty array, 0x80, for a run's first
// node). A record is externally tagged: a1 <tag as text> <content map>, the
// content holding every field of the kind, entries in canonical key order
// (shorter keys first, then bytewise); none of its fields is ever left out.
// Inside: a Cid is tag 42 (ipld/cid.hpp); a Cid sequence is an array in its own
// order; text, unsigned integers and booleans in their shortest heads;
// TurnDisposition, ToolReturnKind, ExecutionOutcome, ReplyVerdict and the
// `started` change are their bare names as text; every other change is
// {name: {fields}}, and `returned` leaves `execution` out when it has none;
// Pins is written inline (pins.hpp); SessionConfig is the 14-entry map of
// session_config.hpp. For example the run record is
//   a1 63 "run" a3 64 "root" Cid 66 "config" ae{...} 66 "schema" 02
// A node's Cid is the dag-cbor Cid of these bytes; the run id is that of the
// run's first node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/declared.hpp"
#include "base/enum_names.hpp"
#include "frame/content_store.hpp"
#include "frame/errors.hpp"
#include "frame/records.hpp"  // MerkleNode, ReplyVerdict
#include "ipld/cbor.hpp"
#include "ipld/cid.hpp"
#include "journal/pins.hpp"
#include "journal/session_config.hpp"

namespace sorv::journal {

using ipld::Cid;

// ---------------------------------------------------------------------------
// Enumerations. A value's name is base::EnumNames<E>::names[value]; the names
// keep declaration order, the order in which refusals list them.

// How a turn ends (the `control` of an outcome record); admission compares
// positions.
enum class TurnDisposition : std::uint8_t {
  Continue,
  ToolDispatch,
  AwaitOperator,
  Deliver,
  Incomplete,
  Cancelled,
  Failed,
};
enum class ToolReturnKind : std::uint8_t { Observed, Failed, Retrieval, Host };

enum class ExecutionOutcome : std::uint8_t { Passed, Failed, Denied, TimedOut, Unavailable };
using ToolExecution = ExecutionOutcome;  // the harness's name for it

using base::enum_names;
using base::name_of;

}  // namespace sorv::journal

namespace sorv::base {
template <>
struct EnumNames<journal::TurnDisposition> {
  static constexpr std::string_view names[] = {"continue",   "tool_dispatch", "await_operator", "deliver",
                                               "incomplete", "cancelled",     "failed"};
};
template <>
struct EnumNames<journal::ToolReturnKind> {
  static constexpr std::string_view names[] = {"observed", "failed", "retrieval", "host"};
};
template <>
struct EnumNames<journal::ExecutionOutcome> {
  static constexpr std::string_view names[] = {"passed", "failed", "denied", "timed_out", "unavailable"};
};
}  // namespace sorv::base

namespace sorv::journal {

// ---------------------------------------------------------------------------
// One change in the life of a tool call. Each alternative declares its fields
// (map key and member) in declaration order, the order of missing-field checks
// and refusal lists (base/declared.hpp).

namespace changes {

struct Started {
  static constexpr std::string_view kName = "started";
  friend bool operator==(const Started&, const Started&) = default;
};

struct Returned {
  static constexpr std::string_view kName = "returned";
  Cid event;
  std::vector<Cid> sources;  // kept in order, repeats kept
  ToolReturnKind kind = ToolReturnKind::Observed;
  std::optional<ExecutionOutcome> execution;  // left out of the bytes when absent
  friend bool operator==(const Returned&, const Returned&) = default;
  static constexpr auto kFields =
      std::tuple{base::field<&Returned::event>("event"), base::field<&Returned::sources>("sources"),
                 base::field<&Returned::kind>("kind"), base::field<&Returned::execution>("execution")};
};

struct Sources {
  static constexpr std::string_view kName = "sources";
  std::vector<Cid> sources;
  friend bool operator==(const Sources&, const Sources&) = default;
  static constexpr auto kFields = std::tuple{base::field<&Sources::sources>("sources")};
};

struct Delivered {
  static constexpr std::string_view kName = "delivered";
  Cid event;
  friend bool operator==(const Delivered&, const Delivered&) = default;
  static constexpr auto kFields = std::tuple{base::field<&Delivered::event>("event")};
};

struct Resolved {
  static constexpr std::string_view kName = "resolved";
  Cid event;
  friend bool operator==(const Resolved&, const Resolved&) = default;
  static constexpr auto kFields = std::tuple{base::field<&Resolved::event>("event")};
};

struct Closed {
  static constexpr std::string_view kName = "closed";
  Cid event;
  std::string reason;
  friend bool operator==(const Closed&, const Closed&) = default;
  static constexpr auto kFields =
      std::tuple{base::field<&Closed::event>("event"), base::field<&Closed::reason>("reason")};
};

}  // namespace changes

using ToolCallChange = std::variant<changes::Started, changes::Returned, changes::Sources, changes::Delivered,
                                    changes::Resolved, changes::Closed>;

// Each alternative's kName, by alternative index.
inline constexpr auto kToolCallChangeNames = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, ToolCallChange>::kName...};
}(std::make_index_sequence<std::variant_size_v<ToolCallChange>>());

// ---------------------------------------------------------------------------
// The 25 record kinds. Every field is required. A field named `event` holds
// the Cid of a frame event node, `reply` that of the model reply concerned.

namespace records {

#define SORV_JOURNAL_KIND(Type, tag)            \
  static constexpr std::string_view kTag = tag; \
  friend bool operator==(const Type&, const Type&) = default

struct CompositionQueued {
  SORV_JOURNAL_KIND(CompositionQueued, "composition_queued");
  Cid queued;  // a stored Queued
  static constexpr auto kFields = std::tuple{base::field<&CompositionQueued::queued>("queued")};
};

struct CompositionPage {
  SORV_JOURNAL_KIND(CompositionPage, "composition_page");
  Cid page;  // a stored Page
  static constexpr auto kFields = std::tuple{base::field<&CompositionPage::page>("page")};
};

struct CompositionCatalog {
  SORV_JOURNAL_KIND(CompositionCatalog, "composition_catalog");
  Cid catalog;  // a stored Catalog
  static constexpr auto kFields = std::tuple{base::field<&CompositionCatalog::catalog>("catalog")};
};

struct CompositionProposed {
  SORV_JOURNAL_KIND(CompositionProposed, "composition_proposed");
  Cid event;
  static constexpr auto kFields = std::tuple{base::field<&CompositionProposed::event>("event")};
};

struct Composition {
  SORV_JOURNAL_KIND(Composition, "composition");
  Cid decision;  // a stored Decision
  static constexpr auto kFields = std::tuple{base::field<&Composition::decision>("decision")};
};

struct SemanticPins {
  SORV_JOURNAL_KIND(SemanticPins, "semantic_pins");
  Pins pins;  // inline, not by Cid
  static constexpr auto kFields = std::tuple{base::field<&SemanticPins::pins>("pins")};
};

struct Run {
  SORV_JOURNAL_KIND(Run, "run");
  std::uint32_t schema = 0;  // 2 for every run this system creates
  SessionConfig config;
  Cid root;  // the run's RootEvent
  static constexpr auto kFields = std::tuple{base::field<&Run::schema>("schema"), base::field<&Run::config>("config"),
                                             base::field<&Run::root>("root")};
};

struct Observation {
  SORV_JOURNAL_KIND(Observation, "observation");
  Cid event;
  static constexpr auto kFields = std::tuple{base::field<&Observation::event>("event")};
};

struct ToolOutput {
  SORV_JOURNAL_KIND(ToolOutput, "tool_output");
  Cid event;
  std::string name;
  static constexpr auto kFields =
      std::tuple{base::field<&ToolOutput::event>("event"), base::field<&ToolOutput::name>("name")};
};

struct ToolBatch {
  SORV_JOURNAL_KIND(ToolBatch, "tool_batch");
  Cid reply;
  std::vector<Cid> invocations;
  std::vector<Cid> entries;
  static constexpr auto kFields =
      std::tuple{base::field<&ToolBatch::reply>("reply"), base::field<&ToolBatch::invocations>("invocations"),
                 base::field<&ToolBatch::entries>("entries")};
};

struct ToolCall {
  SORV_JOURNAL_KIND(ToolCall, "tool_call");
  Cid invocation;
  ToolCallChange change;
  static constexpr auto kFields =
      std::tuple{base::field<&ToolCall::invocation>("invocation"), base::field<&ToolCall::change>("change")};
};

struct Reply {
  SORV_JOURNAL_KIND(Reply, "reply");
  Cid event;
  Cid request;  // the RequestRecord answered
  static constexpr auto kFields =
      std::tuple{base::field<&Reply::event>("event"), base::field<&Reply::request>("request")};
};

struct ModelMessage {
  SORV_JOURNAL_KIND(ModelMessage, "model_message");
  Cid event;
  Cid reply;
  static constexpr auto kFields =
      std::tuple{base::field<&ModelMessage::event>("event"), base::field<&ModelMessage::reply>("reply")};
};

struct Verdict {
  SORV_JOURNAL_KIND(Verdict, "verdict");
  Cid event;
  Cid reply;
  frame::ReplyVerdict verdict = frame::ReplyVerdict::Answer;
  static constexpr auto kFields =
      std::tuple{base::field<&Verdict::event>("event"), base::field<&Verdict::reply>("reply"),
                 base::field<&Verdict::verdict>("verdict")};
};

struct Failure {
  SORV_JOURNAL_KIND(Failure, "failure");
  Cid event;
  Cid reply;
  static constexpr auto kFields =
      std::tuple{base::field<&Failure::event>("event"), base::field<&Failure::reply>("reply")};
};

struct Intervention {
  SORV_JOURNAL_KIND(Intervention, "intervention");
  Cid event;
  static constexpr auto kFields = std::tuple{base::field<&Intervention::event>("event")};
};

struct RequestIntervention {
  SORV_JOURNAL_KIND(RequestIntervention, "request_intervention");
  Cid request;
  Cid event;
  static constexpr auto kFields = std::tuple{base::field<&RequestIntervention::request>("request"),
                                             base::field<&RequestIntervention::event>("event")};
};

struct Unit {
  SORV_JOURNAL_KIND(Unit, "unit");
  Cid unit;  // a unit's Derivation
  static constexpr auto kFields = std::tuple{base::field<&Unit::unit>("unit")};
};

struct Packet {
  SORV_JOURNAL_KIND(Packet, "packet");
  Cid packet;  // a stored packet node
  std::vector<Cid> events;
  static constexpr auto kFields =
      std::tuple{base::field<&Packet::packet>("packet"), base::field<&Packet::events>("events")};
};

struct Projection {
  SORV_JOURNAL_KIND(Projection, "projection");
  Cid projection;  // a stored Projection
  static constexpr auto kFields = std::tuple{base::field<&Projection::projection>("projection")};
};

struct Request {
  SORV_JOURNAL_KIND(Request, "request");
  Cid request;  // a stored RequestRecord
  static constexpr auto kFields = std::tuple{base::field<&Request::request>("request")};
};

struct Resume {
  SORV_JOURNAL_KIND(Resume, "resume");
  Cid starting;  // the head the run was restored from
  std::string authority;
  static constexpr auto kFields =
      std::tuple{base::field<&Resume::starting>("starting"), base::field<&Resume::authority>("authority")};
};

struct Transcript {
  SORV_JOURNAL_KIND(Transcript, "transcript");
  std::vector<Cid> entries;
  static constexpr auto kFields = std::tuple{base::field<&Transcript::entries>("entries")};
};

struct Outcome {
  SORV_JOURNAL_KIND(Outcome, "outcome");
  Cid event;
  Cid reply;
  TurnDisposition control = TurnDisposition::Continue;
  static constexpr auto kFields =
      std::tuple{base::field<&Outcome::event>("event"), base::field<&Outcome::reply>("reply"),
                 base::field<&Outcome::control>("control")};
};

struct Retrieval {
  SORV_JOURNAL_KIND(Retrieval, "retrieval");
  Cid receipt;  // a stored retrieval node
  static constexpr auto kFields = std::tuple{base::field<&Retrieval::receipt>("receipt")};
};

#undef SORV_JOURNAL_KIND

}  // namespace records

// The kind number is the alternative's index (record.index()).
using JournalRecord =
    std::variant<records::CompositionQueued, records::CompositionPage, records::CompositionCatalog,
                 records::CompositionProposed, records::Composition, records::SemanticPins, records::Run,
                 records::Observation, records::ToolOutput, records::ToolBatch, records::ToolCall, records::Reply,
                 records::ModelMessage, records::Verdict, records::Failure, records::Intervention,
                 records::RequestIntervention, records::Unit, records::Packet, records::Projection, records::Request,
                 records::Resume, records::Transcript, records::Outcome, records::Retrieval>;

// Each kind's kTag, by kind number.
inline constexpr auto kJournalRecordTags = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, JournalRecord>::kTag...};
}(std::make_index_sequence<std::variant_size_v<JournalRecord>>());

constexpr std::string_view tag_of(const JournalRecord& record) { return kJournalRecordTags[record.index()]; }

using JournalNode = frame::MerkleNode<JournalRecord>;

// ---------------------------------------------------------------------------
// Canonical bytes and address.

// Appends the canonical bytes of one record (the node's payload). Fails only
// on a non-finite float inside the run record's configuration, as Encode
// "Struct value cannot be serialized.".
std::expected<void, ipld::CodecError> encode_journal_record(const JournalRecord& record, ipld::Bytes& out);

// The canonical bytes of a node; a writer failure is Encode.
std::expected<ipld::Bytes, ipld::CodecError> encode_journal_node(const JournalNode& node);

// The dag-cbor Cid of encode_journal_node's bytes (nothing checked, nothing
// stored); its error passed on.
std::expected<Cid, ipld::CodecError> journal_node_cid(const JournalNode& node);

// Encode, check, address and store; an encoding failure is Codec and stores
// nothing.
std::expected<Cid, frame::StoreError> put_journal_node(frame::ContentStore& store, const JournalNode& node);

}  // namespace sorv::journal
