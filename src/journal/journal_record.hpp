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
#include <variant>
#include <vector>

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
// Enumerations. A value's enumerator is its index in the name table; tables
// keep declaration order, the order in which refusals list the names.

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
inline constexpr std::array<std::string_view, 7> kTurnDispositionNames = {
    "continue", "tool_dispatch", "await_operator", "deliver", "incomplete", "cancelled", "failed"};

enum class ToolReturnKind : std::uint8_t { Observed, Failed, Retrieval, Host };
inline constexpr std::array<std::string_view, 4> kToolReturnKindNames = {"observed", "failed", "retrieval",
                                                                         "host"};

enum class ExecutionOutcome : std::uint8_t { Passed, Failed, Denied, TimedOut, Unavailable };
using ToolExecution = ExecutionOutcome;  // the harness's name for it
inline constexpr std::array<std::string_view, 5> kExecutionOutcomeNames = {"passed", "failed", "denied",
                                                                           "timed_out", "unavailable"};

constexpr std::string_view name_of(TurnDisposition v) { return kTurnDispositionNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(ToolReturnKind v) { return kToolReturnKindNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view name_of(ExecutionOutcome v) {
  return kExecutionOutcomeNames[static_cast<std::size_t>(v)];
}

// ---------------------------------------------------------------------------
// One change in the life of a tool call. Each alternative lists its map keys
// in declaration order (the order of missing-field checks and refusal lists).

namespace changes {

struct Started {
  static constexpr std::string_view kName = "started";
  friend bool operator==(const Started&, const Started&) = default;
};

struct Returned {
  static constexpr std::string_view kName = "returned";
  static constexpr std::array<std::string_view, 4> kFields = {"event", "sources", "kind", "execution"};
  Cid event;
  std::vector<Cid> sources;  // kept in order, repeats kept
  ToolReturnKind kind = ToolReturnKind::Observed;
  std::optional<ExecutionOutcome> execution;  // left out of the bytes when absent
  friend bool operator==(const Returned&, const Returned&) = default;
};

struct Sources {
  static constexpr std::string_view kName = "sources";
  static constexpr std::array<std::string_view, 1> kFields = {"sources"};
  std::vector<Cid> sources;
  friend bool operator==(const Sources&, const Sources&) = default;
};

struct Delivered {
  static constexpr std::string_view kName = "delivered";
  static constexpr std::array<std::string_view, 1> kFields = {"event"};
  Cid event;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};

struct Resolved {
  static constexpr std::string_view kName = "resolved";
  static constexpr std::array<std::string_view, 1> kFields = {"event"};
  Cid event;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

struct Closed {
  static constexpr std::string_view kName = "closed";
  static constexpr std::array<std::string_view, 2> kFields = {"event", "reason"};
  Cid event;
  std::string reason;
  friend bool operator==(const Closed&, const Closed&) = default;
};

}  // namespace changes

// The alternative's index is the variant's position in kToolCallChangeNames.
using ToolCallChange = std::variant<changes::Started, changes::Returned, changes::Sources, changes::Delivered,
                                    changes::Resolved, changes::Closed>;
inline constexpr std::array<std::string_view, 6> kToolCallChangeNames = {"started",   "returned", "sources",
                                                                         "delivered", "resolved", "closed"};

// ---------------------------------------------------------------------------
// The 25 record kinds. Every field is required. A field named `event` holds
// the Cid of a frame event node, `reply` that of the model reply concerned.

namespace records {

#define SORV_JOURNAL_KIND(Type, tag)                     \
  static constexpr std::string_view kTag = tag;           \
  friend bool operator==(const Type&, const Type&) = default

struct CompositionQueued {
  SORV_JOURNAL_KIND(CompositionQueued, "composition_queued");
  static constexpr std::array<std::string_view, 1> kFields = {"queued"};
  Cid queued;  // a stored Queued
};

struct CompositionPage {
  SORV_JOURNAL_KIND(CompositionPage, "composition_page");
  static constexpr std::array<std::string_view, 1> kFields = {"page"};
  Cid page;  // a stored Page
};

struct CompositionCatalog {
  SORV_JOURNAL_KIND(CompositionCatalog, "composition_catalog");
  static constexpr std::array<std::string_view, 1> kFields = {"catalog"};
  Cid catalog;  // a stored Catalog
};

struct CompositionProposed {
  SORV_JOURNAL_KIND(CompositionProposed, "composition_proposed");
  static constexpr std::array<std::string_view, 1> kFields = {"event"};
  Cid event;
};

struct Composition {
  SORV_JOURNAL_KIND(Composition, "composition");
  static constexpr std::array<std::string_view, 1> kFields = {"decision"};
  Cid decision;  // a stored Decision
};

struct SemanticPins {
  SORV_JOURNAL_KIND(SemanticPins, "semantic_pins");
  static constexpr std::array<std::string_view, 1> kFields = {"pins"};
  Pins pins;  // inline, not by Cid
};

struct Run {
  SORV_JOURNAL_KIND(Run, "run");
  static constexpr std::array<std::string_view, 3> kFields = {"schema", "config", "root"};
  std::uint32_t schema = 0;  // 2 for every run this system creates
  SessionConfig config;
  Cid root;  // the run's RootEvent
};

struct Observation {
  SORV_JOURNAL_KIND(Observation, "observation");
  static constexpr std::array<std::string_view, 1> kFields = {"event"};
  Cid event;
};

struct ToolOutput {
  SORV_JOURNAL_KIND(ToolOutput, "tool_output");
  static constexpr std::array<std::string_view, 2> kFields = {"event", "name"};
  Cid event;
  std::string name;
};

struct ToolBatch {
  SORV_JOURNAL_KIND(ToolBatch, "tool_batch");
  static constexpr std::array<std::string_view, 3> kFields = {"reply", "invocations", "entries"};
  Cid reply;
  std::vector<Cid> invocations;
  std::vector<Cid> entries;
};

struct ToolCall {
  SORV_JOURNAL_KIND(ToolCall, "tool_call");
  static constexpr std::array<std::string_view, 2> kFields = {"invocation", "change"};
  Cid invocation;
  ToolCallChange change;
};

struct Reply {
  SORV_JOURNAL_KIND(Reply, "reply");
  static constexpr std::array<std::string_view, 2> kFields = {"event", "request"};
  Cid event;
  Cid request;  // the RequestRecord answered
};

struct ModelMessage {
  SORV_JOURNAL_KIND(ModelMessage, "model_message");
  static constexpr std::array<std::string_view, 2> kFields = {"event", "reply"};
  Cid event;
  Cid reply;
};

struct Verdict {
  SORV_JOURNAL_KIND(Verdict, "verdict");
  static constexpr std::array<std::string_view, 3> kFields = {"event", "reply", "verdict"};
  Cid event;
  Cid reply;
  frame::ReplyVerdict verdict = frame::ReplyVerdict::Answer;
};

struct Failure {
  SORV_JOURNAL_KIND(Failure, "failure");
  static constexpr std::array<std::string_view, 2> kFields = {"event", "reply"};
  Cid event;
  Cid reply;
};

struct Intervention {
  SORV_JOURNAL_KIND(Intervention, "intervention");
  static constexpr std::array<std::string_view, 1> kFields = {"event"};
  Cid event;
};

struct RequestIntervention {
  SORV_JOURNAL_KIND(RequestIntervention, "request_intervention");
  static constexpr std::array<std::string_view, 2> kFields = {"request", "event"};
  Cid request;
  Cid event;
};

struct Unit {
  SORV_JOURNAL_KIND(Unit, "unit");
  static constexpr std::array<std::string_view, 1> kFields = {"unit"};
  Cid unit;  // a unit's Derivation
};

struct Packet {
  SORV_JOURNAL_KIND(Packet, "packet");
  static constexpr std::array<std::string_view, 2> kFields = {"packet", "events"};
  Cid packet;  // a stored packet node
  std::vector<Cid> events;
};

struct Projection {
  SORV_JOURNAL_KIND(Projection, "projection");
  static constexpr std::array<std::string_view, 1> kFields = {"projection"};
  Cid projection;  // a stored Projection
};

struct Request {
  SORV_JOURNAL_KIND(Request, "request");
  static constexpr std::array<std::string_view, 1> kFields = {"request"};
  Cid request;  // a stored RequestRecord
};

struct Resume {
  SORV_JOURNAL_KIND(Resume, "resume");
  static constexpr std::array<std::string_view, 2> kFields = {"starting", "authority"};
  Cid starting;  // the head the run was restored from
  std::string authority;
};

struct Transcript {
  SORV_JOURNAL_KIND(Transcript, "transcript");
  static constexpr std::array<std::string_view, 1> kFields = {"entries"};
  std::vector<Cid> entries;
};

struct Outcome {
  SORV_JOURNAL_KIND(Outcome, "outcome");
  static constexpr std::array<std::string_view, 3> kFields = {"event", "reply", "control"};
  Cid event;
  Cid reply;
  TurnDisposition control = TurnDisposition::Continue;
};

struct Retrieval {
  SORV_JOURNAL_KIND(Retrieval, "retrieval");
  static constexpr std::array<std::string_view, 1> kFields = {"receipt"};
  Cid receipt;  // a stored retrieval node
};

#undef SORV_JOURNAL_KIND

}  // namespace records

// The kind number is the alternative's index (record.index()).
using JournalRecord =
    std::variant<records::CompositionQueued, records::CompositionPage, records::CompositionCatalog,
                 records::CompositionProposed, records::Composition, records::SemanticPins, records::Run,
                 records::Observation, records::ToolOutput, records::ToolBatch, records::ToolCall, records::Reply,
                 records::ModelMessage, records::Verdict, records::Failure, records::Intervention,
                 records::RequestIntervention, records::Unit, records::Packet, records::Projection,
                 records::Request, records::Resume, records::Transcript, records::Outcome, records::Retrieval>;

inline constexpr std::array<std::string_view, 25> kJournalRecordTags = {
    "composition_queued", "composition_page", "composition_catalog", "composition_proposed", "composition",
    "semantic_pins",      "run",              "observation",         "tool_output",          "tool_batch",
    "tool_call",          "reply",            "model_message",       "verdict",              "failure",
    "intervention",       "request_intervention", "unit",            "packet",               "projection",
    "request",            "resume",           "transcript",          "outcome",              "retrieval"};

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
