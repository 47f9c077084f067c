#include "journal/journal_record.hpp"

#include <span>
#include <utility>

#include "frame/fields.hpp"

namespace sorv::journal {

using frame::Bytes;
using frame::CodecError;
using frame::SortedMapWriter;

namespace {

using Write = std::expected<void, CodecError>;

template <std::size_t... I>
constexpr bool tags_match_kinds(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, JournalRecord>::kTag == kJournalRecordTags[I]) && ...);
}
static_assert(tags_match_kinds(std::make_index_sequence<std::variant_size_v<JournalRecord>>()));

template <std::size_t... I>
constexpr bool names_match_changes(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, ToolCallChange>::kName == kToolCallChangeNames[I]) && ...);
}
static_assert(names_match_changes(std::make_index_sequence<std::variant_size_v<ToolCallChange>>()));

void write_cids(Bytes& out, const std::vector<Cid>& cids) { frame::write_cid_array(out, std::span<const Cid>(cids)); }

// ---- ToolCallChange: `started` bare, the others {name: {fields}}.

void write_change_fields(SortedMapWriter& m, const changes::Returned& c) {
  frame::write_link(m.entry("event"), c.event);
  write_cids(m.entry("sources"), c.sources);
  frame::write_text(m.entry("kind"), name_of(c.kind));
  if (c.execution) frame::write_text(m.entry("execution"), name_of(*c.execution));
}
void write_change_fields(SortedMapWriter& m, const changes::Sources& c) { write_cids(m.entry("sources"), c.sources); }
void write_change_fields(SortedMapWriter& m, const changes::Delivered& c) { frame::write_link(m.entry("event"), c.event); }
void write_change_fields(SortedMapWriter& m, const changes::Resolved& c) { frame::write_link(m.entry("event"), c.event); }
void write_change_fields(SortedMapWriter& m, const changes::Closed& c) {
  frame::write_link(m.entry("event"), c.event);
  frame::write_text(m.entry("reason"), c.reason);
}

void write_change(Bytes& out, const ToolCallChange& change) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, changes::Started>) {
          frame::write_text(out, C::kName);
        } else {
          frame::write_map_head(out, 1);
          frame::write_text(out, C::kName);
          SortedMapWriter fields;
          write_change_fields(fields, c);
          fields.finish(out);
        }
      },
      change);
}

// ---- Record contents, one overload per kind.

Write write_fields(SortedMapWriter& m, const records::CompositionQueued& r) {
  frame::write_link(m.entry("queued"), r.queued);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::CompositionPage& r) {
  frame::write_link(m.entry("page"), r.page);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::CompositionCatalog& r) {
  frame::write_link(m.entry("catalog"), r.catalog);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::CompositionProposed& r) {
  frame::write_link(m.entry("event"), r.event);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Composition& r) {
  frame::write_link(m.entry("decision"), r.decision);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::SemanticPins& r) {
  write_pins(m.entry("pins"), r.pins);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Run& r) {
  frame::write_uint(m.entry("schema"), r.schema);
  // The only way a well-formed record fails to encode: a NaN or infinite
  // float in the configuration's JSON values.
  if (!write_session_config(m.entry("config"), r.config))
    return std::unexpected(CodecError::encode("Struct value cannot be serialized."));
  frame::write_link(m.entry("root"), r.root);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Observation& r) {
  frame::write_link(m.entry("event"), r.event);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::ToolOutput& r) {
  frame::write_link(m.entry("event"), r.event);
  frame::write_text(m.entry("name"), r.name);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::ToolBatch& r) {
  frame::write_link(m.entry("reply"), r.reply);
  write_cids(m.entry("invocations"), r.invocations);
  write_cids(m.entry("entries"), r.entries);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::ToolCall& r) {
  frame::write_link(m.entry("invocation"), r.invocation);
  write_change(m.entry("change"), r.change);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Reply& r) {
  frame::write_link(m.entry("event"), r.event);
  frame::write_link(m.entry("request"), r.request);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::ModelMessage& r) {
  frame::write_link(m.entry("event"), r.event);
  frame::write_link(m.entry("reply"), r.reply);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Verdict& r) {
  frame::write_link(m.entry("event"), r.event);
  frame::write_link(m.entry("reply"), r.reply);
  frame::write_text(m.entry("verdict"), frame::name_of(r.verdict));
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Failure& r) {
  frame::write_link(m.entry("event"), r.event);
  frame::write_link(m.entry("reply"), r.reply);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Intervention& r) {
  frame::write_link(m.entry("event"), r.event);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::RequestIntervention& r) {
  frame::write_link(m.entry("request"), r.request);
  frame::write_link(m.entry("event"), r.event);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Unit& r) {
  frame::write_link(m.entry("unit"), r.unit);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Packet& r) {
  frame::write_link(m.entry("packet"), r.packet);
  write_cids(m.entry("events"), r.events);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Projection& r) {
  frame::write_link(m.entry("projection"), r.projection);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Request& r) {
  frame::write_link(m.entry("request"), r.request);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Resume& r) {
  frame::write_link(m.entry("starting"), r.starting);
  frame::write_text(m.entry("authority"), r.authority);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Transcript& r) {
  write_cids(m.entry("entries"), r.entries);
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Outcome& r) {
  frame::write_link(m.entry("event"), r.event);
  frame::write_link(m.entry("reply"), r.reply);
  frame::write_text(m.entry("control"), name_of(r.control));
  return {};
}
Write write_fields(SortedMapWriter& m, const records::Retrieval& r) {
  frame::write_link(m.entry("receipt"), r.receipt);
  return {};
}

}  // namespace

Write encode_journal_record(const JournalRecord& record, Bytes& out) {
  // Entries are gathered first and sorted on finish, so the order in which a
  // kind's fields are written above never reaches the bytes.
  SortedMapWriter content;
  if (auto ok = std::visit([&](const auto& r) { return write_fields(content, r); }, record); !ok) return ok;
  frame::write_map_head(out, 1);
  frame::write_text(out, tag_of(record));
  content.finish(out);
  return {};
}

std::expected<Bytes, CodecError> encode_journal_node(const JournalNode& node) {
  return frame::encode_node(node.parents, [&](Bytes& out) { return encode_journal_record(node.payload, out); });
}

std::expected<Cid, CodecError> journal_node_cid(const JournalNode& node) {
  return frame::address_encoded(encode_journal_node(node));
}

std::expected<Cid, frame::StoreError> put_journal_node(frame::ContentStore& store, const JournalNode& node) {
  return frame::put_encoded(store, encode_journal_node(node));
}

}  // namespace sorv::journal
